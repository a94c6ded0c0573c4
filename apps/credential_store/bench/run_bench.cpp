// One run of brindlex-credential-store reading a stored record, beside a `secret-tool lookup` of the
// same entry (the floor: a process that asks the vault for one item). The goal is at most 1.5x.
// Both need a Secret Service; run inside a session of its own, for example:
//
//   dbus-run-session -- sh -c 'printf %s pw | gnome-keyring-daemon --unlock --components=secrets
//     >/dev/null; exec build/default/apps/credential_store/credential_store_bench'   (one line)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "brindlex/platform/signals.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/child_process.hpp"

namespace {

using namespace brindlex;
using namespace std::chrono_literals;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kTarget = "Brindlex/service/v1/" + kKey;

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out{{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name)) out[name] = value;
  }
  return out;
}

std::string run(const std::string& program, const std::vector<std::string>& arguments, const std::string& input) {
  test_support::RunningProgram child(program, arguments, environment());
  child.write_stdin(input);
  child.close_stdin();
  if (child.wait_for_exit(60s) != 0) std::abort();
  return child.stdout_text();
}

void BM_ReadBesideSecretTool(benchmark::State& state) {
  (void)platform::ignore_broken_pipe_signal();
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    state.SkipWithError("no session bus: run inside dbus-run-session with an unlocked keyring");
    return;
  }
  const std::string record = R"({"action":"write","service_key":")" + kKey +
                             R"(","device":{"deviceId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","credential":")" +
                             std::string(64, 'a') + R"("}})";
  (void)run(BRINDLEX_CREDENTIAL_STORE, {}, record);
  const std::string read = R"(["read",")" + kKey + R"("])";
  test_support::compare(
      state, [&] { benchmark::DoNotOptimize(run(BRINDLEX_CREDENTIAL_STORE, {}, read)); },
      [&] { benchmark::DoNotOptimize(run("/usr/bin/secret-tool", {"lookup", "target", kTarget}, "")); });
}
BENCHMARK(BM_ReadBesideSecretTool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
