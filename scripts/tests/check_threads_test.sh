#!/usr/bin/env bash
# check-threads passes on the repository as it is and fails, naming the file and the thread, on a
# thread named in the code but not in the threads table: by a text, by a constant, by a text and a
# number, through a ThreadSet, and through the loopback server's options. It runs on a copy so that nothing is planted in the repository.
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

sed -i '/^| `preset-tag-index` |/d' "$copy/docs/architecture.md"
expect fail "a row taken out of the table, named" "starts thread \"preset-tag-index\""
cp "$source/docs/architecture.md" "$copy/docs/architecture.md"

expect pass "the copy once everything planted is gone"
[ $failures = 0 ]
