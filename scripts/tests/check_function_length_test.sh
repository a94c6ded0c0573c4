#!/usr/bin/env bash
# check-function-length passes on the repository as it is and fails, naming the function's file and
# line, on a body of 121 lines planted in the product's code; 120 lines, a long body in a test, and
# what only looks like a long body (a class, a table, braces in comments and texts) stay allowed.
# It runs on a copy so that nothing is planted in the repository.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-function-length scripts/lib/function-lengths.py libs apps plugins

expect pass "the repository as it is"

# plant FILE LINES HEAD [FILLER]: a body of LINES lines (braces included) opened by HEAD.
plant() {
  local file=$1 lines=$2 head=$3 filler=${4:-'  step();'}
  {
    echo "$head {"
    for ((line = 2; line < lines; ++line)); do echo "$filler"; done
    echo "}"
  } > "$copy/$file"
}

planted=libs/plugin_host/presets/provider/src/planted.cpp
while IFS='|' read -r want what lines head filler; do
  plant "$planted" "$lines" "$head" "$filler"
  expect "$want" "$what" "$planted:1: "
done <<'CASES'
fail|a function of 121 lines|121|void planted_step(int frames)|
pass|a function of 120 lines|120|void planted_step(int frames)|
fail|a member function whose body holds a lambda|121|bool Planted::run() const|  auto f = [] { return 1; };
fail|a body whose comments and texts hold braces|121|int planted()|  say("}"); /* } */ char c = '}'; // }
pass|a class of short functions|121|class Planted|  int f() { return 1; }
pass|a table|121|const int kTable[] =|  1,
pass|a namespace|121|namespace planted|  int f();
CASES
rm "$copy/$planted"

planted=apps/knobcaster/src/planted.cpp
{
  echo 'Planted::Planted(int a) : a_{a}, b_(a) {'
  for ((line = 2; line < 121; ++line)); do echo '  step();'; done
  echo '}'
} > "$copy/$planted"
expect fail "a constructor with its members initialised in braces" "$planted:1: Planted::Planted is 121 lines"
rm "$copy/$planted"

plant apps/knobcaster/tests/planted_test.cpp 300 'TEST(Planted, Long)'
plant libs/json/fuzz/planted_fuzzer.cpp 300 'int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)'
expect pass "a long test and a long fuzz target"

if [ "$failures" != 0 ]; then
  echo "check_function_length_test: $failures failed"
  exit 1
fi
echo "check_function_length_test: passed"
