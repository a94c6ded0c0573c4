#!/usr/bin/env bash
# check-clocks passes on the repository as it is and fails, naming the line, on a read of the steady
# clock planted in the product's code, directly or through a name given to it; the places it allows
# (the clock itself, the waiting mechanism, the sockets' deadlines, tests, comments, a read through
# base::MonotonicClock) stay allowed; a pending place that no longer reads the clock is named.
# It runs on a copy so that nothing is planted in the repository.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-clocks libs apps plugins

expect pass "the repository as it is"

while IFS='|' read -r what planted line code; do
  printf 'void f() {\n%b\n}\n' "$code" > "$copy/$planted"
  expect fail "$what" "$planted:$line:"
  rm "$copy/$planted"
done <<'CASES'
a read in a library|libs/plugin_host/audition/src/planted.cpp|2|  const auto now = std::chrono::steady_clock::now();
a read in a program, named without std|apps/knobcaster/src/planted.cpp|2|  auto t = steady_clock::now() + 1s;
a read in a header through an alias of its own|apps/daemon/transport/src/planted.hpp|3|  using Ticks = std::chrono::steady_clock;\n  return Ticks::now();
a read in libs/net beside the sockets' deadlines|libs/net/src/planted.cpp|2|  deadline = std::chrono::steady_clock::now() + limit;
CASES

# A name given to the steady clock in one file counts where another file reads through it.
printf 'using StepClock = std::chrono::steady_clock;\n' > "$copy/libs/state_core/include/planted_clock.hpp"
printf 'void f() {\n  return StepClock::now();\n}\n' > "$copy/libs/state_core/src/planted.cpp"
expect fail "a read through a name given in another file" "libs/state_core/src/planted.cpp:2:"
rm "$copy/libs/state_core/include/planted_clock.hpp" "$copy/libs/state_core/src/planted.cpp"

printf 'void f() { (void)std::chrono::steady_clock::now(); }\n' > "$copy/libs/platform/src/linux/planted.cpp"
printf 'void f() { (void)std::chrono::steady_clock::now(); }\n' > "$copy/libs/net/src/tcp.cpp"
printf 'void f() { (void)std::chrono::steady_clock::now(); }\n' > "$copy/apps/daemon/tests/planted_test.cpp"
printf 'void f() { (void)std::chrono::steady_clock::now(); }\n' > "$copy/libs/test_support/include/planted.hpp"
printf 'void f(const base::MonotonicClock& clock) {\n  // not std::chrono::steady_clock::now()\n  (void)clock.now();\n  std::chrono::steady_clock::time_point at{};\n}\n' \
  > "$copy/apps/daemon/process/src/planted.cpp"
expect pass "the platform, the sockets, a test, a test-only library, a comment and a read through the clock"
rm "$copy/libs/platform/src/linux/planted.cpp" "$copy/apps/daemon/tests/planted_test.cpp" \
  "$copy/libs/test_support/include/planted.hpp" "$copy/apps/daemon/process/src/planted.cpp"

# A place listed as pending that no longer reads the clock must leave the list.
pending=$(grep -m1 -A1 '^pending=(' "$copy/scripts/check-clocks" | tail -1 | tr -d ' "')
if [ -n "$pending" ] && [ "$pending" != ")" ]; then
  printf 'void f() {}\n' > "$copy/$pending"
  expect fail "a pending place that reads the clock no more" "$pending"
fi

[ $failures = 0 ]
