#!/usr/bin/env bash
# check-sleeps passes on the repository as it is and fails, naming the line, on a sleep_for planted
# in the product's code; the places it allows (platform, a clock's wait, a test) stay allowed. It
# fails too on a test that waits on the clock by hand, in each form, and lets a test measure time.
# It runs on a copy so that nothing is planted in the repository.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-sleeps scripts/lib/hand-waits.py libs apps plugins tests

expect pass "the repository as it is"

planted=libs/plugin_host/presets/provider/src/planted.cpp
printf 'void f() {\n  std::this_thread::sleep_for(std::chrono::milliseconds(5));\n}\n' > "$copy/$planted"
expect fail "a sleep in a library" "$planted:2:"
rm "$copy/$planted"
planted=apps/knobcaster/include/brindlex/knobcaster/planted.hpp
printf '#pragma once\ninline void f() { sleep_for(kPause); }\n' > "$copy/$planted"
expect fail "a sleep in a program's header, named without std" "$planted:2:"
rm "$copy/$planted"

# Each other form of a sleep, and each wait on nothing, named at its line.
planted=libs/plugin_host/audition/src/planted.cpp
while IFS='|' read -r what code; do
  printf 'void f() {\n%b\n}\n' "$code" > "$copy/$planted"
  expect fail "$what" "$planted:2:"
done <<'CASES'
a sleep until an instant|  std::this_thread::sleep_until(deadline);
the sleep of JUCE's threads|  juce::Thread::sleep(1);
JUCE's sleep from within a thread|  if (!busy) Thread::sleep (5);
a sleep of the C library|  usleep(1000);
a sleep of the system|  nanosleep(&pause, nullptr);
a wake wait on no event|  (void)platform::wait_for_wake(std::nullopt, kPause);
a wake wait on an empty event|  (void)wait_for_wake({}, kPause);
a poll of no entries|  (void)platform::poll({}, kPause);
a poll of no descriptors|  ::poll(nullptr, 0, 10);
a select on no descriptors|  select(0, nullptr, nullptr, nullptr, &pause);
CASES
rm "$copy/$planted"
printf 'void f() {\n  (void)platform::wait_for_wake(wake_, kPause);\n  (void)platform::poll(entries, kPause);\n  clock->sleep_for(kPause);\n}\n' \
  > "$copy/libs/plugin_host/audition/src/planted.cpp"
expect pass "a wait on an event, a poll of entries and a pause through the clock"
rm "$copy/libs/plugin_host/audition/src/planted.cpp"

printf 'void f() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }\n' > "$copy/libs/platform/src/linux/planted.cpp"
printf 'void f() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }\n' > "$copy/apps/daemon/tests/planted_test.cpp"
printf 'void f(const base::MonotonicClock& clock) { clock.sleep_for(kPause); }\n' > "$copy/apps/daemon/process/src/planted.cpp"
expect pass "the platform, a test and a wait through a clock"
rm "$copy/libs/platform/src/linux/planted.cpp" "$copy/apps/daemon/tests/planted_test.cpp" "$copy/apps/daemon/process/src/planted.cpp"

# The tests' rule: no wait on the clock by hand, in any of its forms, in a library's tests or among
# the end-to-end tests.
planted=apps/daemon/tests/planted_test.cpp
while IFS='|' read -r what code; do
  printf 'void f() {\n%b\n}\n' "$code" > "$copy/$planted"
  expect fail "$what" "$planted:2: waits on the clock by hand"
done <<'CASES'
a while on now() < deadline|  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
a condition and the clock on two lines|  for (const auto until = Clock::now() + 5s;\n       !done && Clock::now() < until;) {}
time since a start|  while (!done && Clock::now() - started < 3s) poll();
a deadline before the clock|  while (deadline > std::chrono::steady_clock::now()) poll();
the millisecond counter of JUCE|  while (juce::Time::getMillisecondCounterHiRes() < deadline) juce::Thread::sleep(1);
an if that leaves the loop|  if (std::chrono::steady_clock::now() >= deadline) return false;
CASES
printf 'void f() {\n  do {\n  } while (!done && Clock::now() <= until);\n}\n' > "$copy/$planted"
expect fail "a do-while ending on the clock" "$planted:3: waits on the clock by hand"
rm "$copy/$planted"
planted=tests/e2e/daemon/planted_e2e_test.cpp
printf 'bool f() {\n  for (int turn = 0; turn < 100 && !done(); ++turn) {\n    std::this_thread::sleep_for(5ms);\n  }\n}\n' \
  > "$copy/$planted"
expect fail "a count of sleeps for the limit" "$planted:2: polls with a count of sleeps"
rm "$copy/$planted"

printf 'void f() {\n  // while (now() < deadline) in a comment\n  EXPECT_LT(Clock::now() - started, 4s);\n  if (Clock::now() - started > 1s) ADD_FAILURE();\n  for (int block = 0; block < 10; ++block) std::this_thread::sleep_for(5ms);\n  say("while (now() < deadline)");\n}\n' \
  > "$copy/apps/daemon/tests/planted_test.cpp"
printf 'void f() { while (Clock::now() < until) run(); }\n' > "$copy/tests/e2e/main_road/bench/planted_bench.cpp"
printf 'void f() { while (Clock::now() < until) run(); }\n' > "$copy/apps/daemon/process/src/planted.cpp"
expect pass "a test that measures time, a paced loop, a benchmark and the product's own deadline"
rm "$copy/apps/daemon/tests/planted_test.cpp" "$copy/tests/e2e/main_road/bench/planted_bench.cpp" "$copy/apps/daemon/process/src/planted.cpp"

[ $failures = 0 ]
