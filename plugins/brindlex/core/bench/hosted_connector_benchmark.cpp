// Registering a 16,384-parameter hosted plugin over loopback, with the real brindlex-daemon and with
// the scripted daemon of the tests, beside a baseline measured in the same run: building and
// splitting the same registration without any network.
#include <benchmark/benchmark.h>

#include <fstream>

#include "../../../../libs/plugin_host/hosted_bridge/tests/registration_fixture.hpp"
#include "../tests/fake_daemon.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_core/hosted_connector.hpp"
#include "brindlex/plugin_core/registration.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_core {
namespace {

namespace hosted = plugin_host::hosted_bridge;
// Used by each of the three benchmarks, so their times and byte counts can be compared.
constexpr std::uint32_t kParameters = 16384;

// Ids run from 1 to 16384; 0 is not used.
std::vector<std::uint32_t> native_ids() {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id <= kParameters; ++id) ids.push_back(id);
  return ids;
}

// The manifest, the snapshot and the session identity are made before the loop. What is timed is
// checking the snapshot into a registration, splitting that into messages and adding up their
// sizes.
void BM_BuildAndSplitOnly(benchmark::State& state) {
  const auto manifest = hosted::testing::manifest_of(native_ids());
  auto ends = hosted::hosted_parameter_ends_new(manifest.bindings()).value();
  const auto snapshot = ends.exchange.snapshot().value();
  const auto session = protocol::protocol_parse_identity("5e551011-0000-4000-8000-000000000001").value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto registration = hosted::hosted_parameter_snapshot_check(manifest, session, snapshot).value();
    auto messages = hosted_registration_messages(registration).value();
    // Reset on each pass, so the counter reports one registration and not the sum of five.
    bytes = 0;
    for (const auto& message : messages) bytes += message.payload.size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.SetLabel("baseline: build and split, no network");
}
BENCHMARK(BM_BuildAndSplitOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RegisterOverLoopback(benchmark::State& state) {
  test_support::TemporaryFolder runtime("brindlex-connector-bench");
  testing::FakeDaemon daemon;
  plugin_bridge::OwnerMetadata owner;
  owner.contract = std::string(plugin_bridge::kOwnerContract);
  owner.version = plugin_bridge::kOwnerVersion;
  owner.endpoint = daemon.target().endpoint_text;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a bridge is started. The bridge is given just the folder, and this file there holds the
  // endpoint.
  std::ofstream(runtime.path() / "brindlex-daemon-owner.json") << plugin_bridge::owner_metadata_to_json(owner).value();
  const auto manifest = hosted::testing::manifest_of(native_ids());
  std::size_t bytes = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    auto bridge = hosted::HostedBridgeRuntime::start(runtime.path(), manifest, std::chrono::seconds(10),
                                                     hosted_connector_body())
                      .value();
    // The clock stops once start() has returned, so reading the daemon's side and adding up the
    // payloads is not charged to the registration. Both totals are reset and describe the last
    // pass.
    state.PauseTiming();
    if (!bridge.registration()) state.SkipWithError("no registration");
    auto session = daemon.next_session();
    bytes = 0;
    messages = 0;
    if (session) {
      for (const auto& message : session->registration()) bytes += message.payload.size();
      messages = session->registration().size();
    }
    state.ResumeTiming();
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.counters["messages"] = static_cast<double>(messages);
  state.SetLabel("start to acknowledged registration (target below 200 ms)");
}
// Wall time is used because the work is largely waiting on a socket and on the daemon, which CPU
// time of this thread would not show.
BENCHMARK(BM_RegisterOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The bytes of the registration's payloads, as the connector sends them (the session only changes
// identities of fixed length).
std::size_t registration_bytes(const hosted::HostedBridgeManifest& manifest) {
  // Rebuilds the registration outside the timed loop, for the benchmark that has no scripted
  // daemon to read the payloads from.
  auto ends = hosted::hosted_parameter_ends_new(manifest.bindings()).value();
  const auto session = protocol::protocol_parse_identity("5e551011-0000-4000-8000-000000000001").value();
  auto registration = hosted::hosted_parameter_snapshot_check(manifest, session, ends.exchange.snapshot().value()).value();
  const auto messages = hosted_registration_messages(registration).value();
  std::size_t bytes = 0;
  for (const auto& message : messages) bytes += message.payload.size();
  return bytes;
}

void BM_RegisterWithTheRealDaemon(benchmark::State& state) {
  // Declared before the daemon, so it is destroyed after it and the folder outlives the process
  // that works in it.
  test_support::TemporaryFolder home("brindlex-connector-bench-daemon");
  const auto runtime = home.path() / "run";
  const std::uint16_t port = test_support::free_loopback_port();
  // HOME and the runtime folder both point into the temporary folder, and the port is one found
  // free just before, so a daemon already running for the user is not disturbed. The bridge below
  // is given the same runtime folder and no port.
  test_support::RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, {"--runtime-dir", runtime.string()},
                                      {{"HOME", home.path().string()},
                                       {"BRINDLEX_DAEMON_PORT", std::to_string(port)},
                                       {"BRINDLEX_RUNTIME_DIR", runtime.string()}});
  // Waiting for the ready line keeps the daemon's start-up out of the measured time. Without it
  // the first pass could reach a folder the daemon has not set up yet.
  if (!daemon.wait_for_stdout("\"daemon_ready\"", std::chrono::seconds(10))) {
    state.SkipWithError("brindlex-daemon did not start");
    return;
  }
  const auto manifest = hosted::testing::manifest_of(native_ids());
  std::uint64_t messages = 0;
  for (auto _ : state) {
    auto bridge = hosted::HostedBridgeRuntime::start(runtime, manifest, std::chrono::seconds(10),
                                                     hosted_connector_body())
                      .value();
    state.PauseTiming();
    if (!bridge.registration()) {
      // The error is recorded before the break, as the library expects a loop that ends early to
      // have been marked as skipped.
      state.SkipWithError("the daemon did not acknowledge the registration");
      break;
    }
    const auto& report = *bridge.registration();
    // The setup, manifest and snapshot messages together make one registration. The sum is
    // assigned, not added, so it holds the last pass.
    messages = report.setup_messages + report.manifest_messages + report.snapshot_messages;
    state.ResumeTiming();
  }
  state.counters["payload_bytes"] = static_cast<double>(registration_bytes(manifest));
  state.counters["messages"] = static_cast<double>(messages);
  state.SetLabel("real daemon: start to acknowledged registration (target below 200 ms)");
}
BENCHMARK(BM_RegisterWithTheRealDaemon)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace brindlex::plugin_core
