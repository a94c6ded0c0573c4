#!/usr/bin/env bash
# check-parameter-casts passes on the repository as it is and fails, naming the line, on a cast
# between the gesture phase and a number planted in the product's code: to the phase, from a phase
# or kind to a number, across lines, through std::to_underlying; the mapping header, tests,
# comments and the mapping's own functions stay allowed; a listed cast of another kind that is no
# longer there is named. It runs on a copy so that nothing is planted in the repository.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-parameter-casts scripts/lib/parameter-casts.py libs apps plugins

expect pass "the repository as it is"

while IFS='|' read -r what planted line code; do
  printf 'void f() {\n%b\n}\n' "$code" > "$copy/$planted"
  expect fail "$what" "$planted:$line:"
  rm "$copy/$planted"
done <<'CASES'
a number cast to the phase|libs/plugin_host/nested_clap/src/planted.cpp|2|  const auto kind = static_cast<GesturePhase>(reading.kind);
the phase cast to a byte|plugins/brindlex/core/src/planted.cpp|2|  request.phase = static_cast<std::uint8_t>(command->phase);
a kind cast to an int, in a header|plugins/brindlex/kinds/include/planted.hpp|3|  int n = 0;\n  n = static_cast<int>(event.kind);
the C phase from a number, across lines|apps/native_host/src/planted.cpp|2|  out.kind = static_cast<\n      brindlex_gesture_phase>(number);
a qualified phase from a number|libs/protocol/src/planted.cpp|2|  return static_cast<brindlex::GesturePhase>(message.phase);
a phase's underlying number|libs/plugin_host/native_process/src/planted.cpp|2|  return std::to_underlying(change.kind) > 3;
a phase's accessor cast|apps/daemon/authority/src/planted.cpp|2|  log(static_cast<std::uint32_t>(ack.phase()));
CASES

printf 'void f() { (void)static_cast<GesturePhase>(5); }\n' > "$copy/libs/plugin_host/nested_clap/tests/planted_test.cpp"
printf 'void f() { (void)static_cast<GesturePhase>(5); }\n' > "$copy/libs/plugin_host/native_process/bench/planted_bench.cpp"
printf 'void f(GesturePhase kind) {\n  // not static_cast<int>(kind)\n  /* nor static_cast<GesturePhase>(2) */\n  (void)gesture_phase_number(kind);\n  (void)gesture_phase_from_number(2);\n  (void)static_cast<std::uint32_t>(kind_count + 1);\n}\n' \
  > "$copy/plugins/brindlex/processor/src/planted.cpp"
expect pass "a test, a benchmark, comments and the mapping's own functions"
rm "$copy/libs/plugin_host/nested_clap/tests/planted_test.cpp" "$copy/libs/plugin_host/native_process/bench/planted_bench.cpp" \
  "$copy/plugins/brindlex/processor/src/planted.cpp"

# The listed cast of another kind still matches as listed; gone from its file, the list names it.
printf 'float wrap_phase(float phase) { return phase; }\n' > "$copy/libs/voice_core/src/sampler.cpp"
expect fail "a listed cast that is no longer there" "libs/voice_core/src/sampler.cpp|static_cast<std::uint64_t>(phase)"

[ $failures = 0 ]
