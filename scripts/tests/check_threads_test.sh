#!/usr/bin/env bash
# check-threads passes on the repository as it is and fails, naming the file and the thread, on a
# thread named in the code but not in the threads table: by a text, by a constant, by a text and a
# number, through a ThreadSet, and through the loopback server's options; and on two names that are
# one to the system, which keeps 15 bytes of a name. It runs on a copy so that nothing is planted in
# the repository.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-threads docs/architecture.md libs apps plugins

expect pass "the repository as it is"

planted=libs/plugin_host/presets/files/src/planted.cpp
printf 'void f() {\n  auto t = platform::start_named_thread(\n      "planted-thread", [] {});\n}\n' > "$copy/$planted"
expect fail "a thread named by a text" "$planted:2 starts thread \"planted-thread\""
printf 'inline constexpr char kPlantedName[] = "planted-constant";\nvoid f() { (void)platform::start_named_thread(kPlantedName, [] {}); }\n' \
  > "$copy/$planted"
expect fail "a thread named by a constant" "starts thread \"planted-constant\""
printf 'void f(int n) { (void)platform::start_named_thread("planted-" + std::to_string(n), [] {}); }\n' > "$copy/$planted"
expect fail "a thread named by a text and a number" "starts thread \"planted-<n>\""
printf 'void f(std::string name) { (void)platform::start_named_thread(name, [] {}); }\n' > "$copy/$planted"
expect fail "a thread whose name cannot be read" "$planted:1 starts a thread whose name this check cannot read"
printf 'platform::ThreadSet pool;\nvoid f() { (void)pool.start("planted-in-a-set", [] {}); }\n' > "$copy/$planted"
expect fail "a thread of a ThreadSet" "$planted:2 starts thread \"planted-in-a-set\""
printf 'void f(net::LoopbackServerOptions& options) {\n  options.accept_thread_name = "planted-accept";\n}\n' > "$copy/$planted"
expect fail "a loopback server's accept thread" "$planted:2 starts thread \"planted-accept\""
printf 'void f(net::LoopbackServerOptions& options) {\n  options.worker_name = [](std::uint64_t id) { return "planted-worker-" + std::to_string(id); };\n}\n' \
  > "$copy/$planted"
expect fail "a loopback server's workers" "$planted:2 starts thread \"planted-worker-<n>\""
rm "$copy/$planted"

# Names the table has a row for, but that the system cannot tell from a name already given: the
# planted code, its row, and the name it meets.
while IFS='|' read -r code row met; do
  printf 'void f(int n) { (void)n; (void)platform::start_named_thread(%s, [] {}); }\n' "$code" > "$copy/$planted"
  sed -i "s/^| \`bx-preset-tags\` |/| \`$row\` | planted | - | - |\n&/" "$copy/docs/architecture.md"
  expect fail "a name one with \"$met\" to the system: $code" "are one name to the system"
  expect fail "the collision names both threads: $code" "\"$met\""
  cp "$source/docs/architecture.md" "$copy/docs/architecture.md"
done <<'PLANTS'
"bx-audition-srv2"|bx-audition-srv2|bx-audition-srv
"bx-ws-7"|bx-ws-7|bx-ws-<n>
"bx-audition-srv" + std::to_string(n)|bx-audition-srv<n>|bx-audition-srv
"bx-ws-1" + std::to_string(n)|bx-ws-1<n>|bx-ws-<n>
PLANTS
# Within the 15 bytes, a name that only begins another, or a numbered name whose prefix leaves room
# for a digit after a shorter name, is its own.
printf 'void f(int n) { (void)platform::start_named_thread("bx-preset-tag", [] {}); (void)platform::start_named_thread("bx-preset-tags" + std::to_string(n), [] {}); }\n' > "$copy/$planted"
sed -i "s/^| \`bx-preset-tags\` |/| \`bx-preset-tag\` | planted | - | - |\n| \`bx-preset-tags<n>\` | planted | - | - |\n&/" "$copy/docs/architecture.md"
expect pass "names that differ within the 15 bytes"
rm "$copy/$planted"
cp "$source/docs/architecture.md" "$copy/docs/architecture.md"

sed -i '/^| `bx-preset-tags` |/d' "$copy/docs/architecture.md"
expect fail "a row taken out of the table, named" "starts thread \"bx-preset-tags\""
cp "$source/docs/architecture.md" "$copy/docs/architecture.md"

expect pass "the copy once everything planted is gone"
[ $failures = 0 ]
