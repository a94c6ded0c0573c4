// The voice instrument service against an independent client: Node.js with the npm "ws" package.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::voice {
namespace {

using namespace std::chrono_literals;

// The client program prints one line per answer, and the test matches those lines in the order
// they come. The server does not answer operations by itself: the thread below plays the owner and
// delivers a value for each.
TEST(VoiceInstrumentInterop, ANodeClientAuthenticatesAsksPlaysReleasesAndHandsOverATakeWhileAPageIsRefused) {
  if (std::string_view(BRINDLEX_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "Node.js is not installed";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "ws"));
  test_support::TemporaryFolder runtime;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto server = voice_instrument_server_start(runtime.path(), *base::Uuid::random_v4(), *base::Uuid::random_v4(),
                                              platform::current_process_id(), release);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  std::vector<VoiceOperation> seen;
  // Declared after the server and the list, so an early return from a failed assertion stops and
  // joins this thread before either is destroyed.
  std::jthread owner([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto request = server->take_request()) {
        // Written without a lock, which is why the list is read only after the join.
        seen.push_back(request->operation);
        json::Value value = json::Value::object();
        if (std::holds_alternative<VoiceStatusOperation>(request->operation)) {
          value.set("notes", json::Value::array());
          value.set("status", json::Value::object());
        } else if (std::holds_alternative<VoiceReleaseOperation>(request->operation)) {
          value.set("released", true);
        } else {
          value.set("accepted", true);
        }
        request->reply.deliver(std::move(value));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  test_support::SpawnedProgram node(
      {BRINDLEX_NODE_EXECUTABLE, std::string(BRINDLEX_VOICE_INTEROP_DIR) + "/voice_client.mjs",
       server->discovery_file().string()});
  ASSERT_TRUE(node.started());
  // This first wait also covers the start of Node.js, hence the longer limit.
  EXPECT_EQ(node.read_line(10000ms), R"({"ok":true,"version":1})");
  EXPECT_EQ(node.read_line(5000ms), R"({"ok":true,"value":{"notes":[],"status":{}}})");
  EXPECT_EQ(node.read_line(5000ms), R"({"ok":true,"value":{"accepted":true}})") << "the note";
  EXPECT_EQ(node.read_line(5000ms), R"({"ok":true,"value":{"released":true}})");
  EXPECT_EQ(node.read_line(5000ms), R"({"ok":true,"value":{"accepted":true}})") << "the take";
  EXPECT_EQ(node.read_line(5000ms), "REFUSED 403 Local instrument clients only");
  owner.request_stop();
  owner.join();
  // Status, note, release and take make four; neither the authentication nor the refused page
  // reaches the owner.
  ASSERT_EQ(seen.size(), 4u);
  const auto& note = std::get<VoiceNoteOperation>(seen[1]);
  EXPECT_EQ(note.note, 60);
  EXPECT_EQ(note.velocity, 100);
  EXPECT_TRUE(std::holds_alternative<VoiceReleaseOperation>(seen[2]));
  const auto& take = std::get<VoiceTakeOperation>(seen[3]);
  EXPECT_EQ(take.sample_rate, 8000u);
  // At 8,000 Hz, 1,200 samples last 0.15 s.
  EXPECT_EQ(take.samples.size(), 1200u);
  // 0.25 has an exact binary form, so it survives the transfer bit for bit and plain equality
  // holds.
  EXPECT_EQ(take.samples[0], 0.25F);
}

}  // namespace
}  // namespace brindlex::plugin_host::voice
