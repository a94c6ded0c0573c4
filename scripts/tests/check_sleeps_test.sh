#!/usr/bin/env bash
# check-sleeps passes on the repository as it is and fails, naming the line, on a sleep_for planted
# in the product's code; the places it allows (platform, a clock's wait, a test) stay allowed. It
# runs on a copy so that nothing is planted in the repository.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-sleeps libs apps plugins

expect pass "the repository as it is"

planted=libs/plugin_host/presets/provider/src/planted.cpp
printf 'void f() {\n  std::this_thread::sleep_for(std::chrono::milliseconds(5));\n}\n' > "$copy/$planted"
expect fail "a sleep in a library" "$planted:2:"
rm "$copy/$planted"
planted=apps/knobcaster/include/brindlex/knobcaster/planted.hpp
printf '#pragma once\ninline void f() { sleep_for(kPause); }\n' > "$copy/$planted"
expect fail "a sleep in a program's header, named without std" "$planted:2:"
rm "$copy/$planted"

printf 'void f() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }\n' > "$copy/libs/platform/src/linux/planted.cpp"
printf 'void f() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }\n' > "$copy/apps/daemon/tests/planted_test.cpp"
printf 'void f(const base::MonotonicClock& clock) { clock.sleep_for(kPause); }\n' > "$copy/apps/daemon/process/src/planted.cpp"
expect pass "the platform, a test and a wait through a clock"
rm "$copy/libs/platform/src/linux/planted.cpp" "$copy/apps/daemon/tests/planted_test.cpp" "$copy/apps/daemon/process/src/planted.cpp"

[ $failures = 0 ]
