// As many unfinished plugin registrations as the real daemon takes at once, each pushing dense
// parameter.manifest chunks towards its bound: every one is closed with its reason, the daemon's
// resident memory stays within its stated figure, and a plugin registering beside them is answered.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "live_topology_client.hpp"

namespace brindlex::e2e {
namespace {

using Json = nlohmann::json;
using protocol::MessageType;
using namespace std::chrono_literals;

// What the daemon's registrations in progress may hold together by default (128 MiB shared, 1 MiB
// of its own for each of the 32 live-topology connections), and what the allocator keeps around
// it: the figure the daemon's resident memory stays within, above what it held before.
constexpr std::uint64_t kRegistrationFigureBytes = std::uint64_t{224} << 20;
constexpr std::size_t kLiveTopologyConnections = 32;

protocol::Identity numbered(std::string_view group, std::uint32_t number) {
  char text[40];
  std::snprintf(text, sizeof text, "%s000000-0000-4000-8000-%012x", std::string(group).c_str(), number);
  return protocol::protocol_parse_identity(text).value();
}

// Kilobytes of one field of /proc/<pid>/status ("VmRSS", "VmHWM").
std::uint64_t status_bytes(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// About 2 KiB of small descriptors: the chunk that decodes to the most per wire byte among ordinary ones.
std::vector<std::uint8_t> dense_manifest_chunk(const protocol::Identity& instance) {
  std::vector<protocol::ParameterDescriptor> descriptors;
  for (std::uint32_t number = 1;; ++number) {
    descriptors.push_back(protocol::parameter_descriptor_validate(
                              protocol::ParameterDescriptorFields{instance,
                                                                  numbered("7c", number),
                                                                  protocol::NativeParameterId{number},
                                                                  "P" + std::to_string(number),
                                                                  std::nullopt,
                                                                  {},
                                                                  std::nullopt,
                                                                  0.5,
                                                                  protocol::ContinuousKind{},
                                                                  protocol::ParameterFlags{true, true, true, false},
                                                                  std::nullopt,
                                                                  false,
                                                                  protocol::ControlHint{},
                                                                  {}})
                              .value());
    auto payload =
        protocol::protocol_encode_parameter_manifest(protocol::parameter_manifest_new({1, 5}, descriptors).value());
    if (payload.size() > 1900) return payload;
  }
}

TEST(RegistrationMemory, UnfinishedRegistrationsAreClosedWithinTheFigureWhileAnOrdinaryOneIsAnswered) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer the daemon runs several times slower and its allocator keeps freed memory
  // in quarantine, so neither the figure nor which bound stops a registration first is what this
  // test measures; the default build runs it.
  GTEST_SKIP() << "memory bounds are measured in the default build";
#endif
  test_support::TemporaryFolder home{"brindlex-registration-memory-e2e"};
  const std::uint16_t port = test_support::free_loopback_port();
  test_support::RunningProgram daemon(
      BRINDLEX_DAEMON_PROGRAM, std::vector<std::string>{"--runtime-dir", (home.path() / "run").string()},
      std::map<std::string, std::string>{{"HOME", home.path().string()}, {"BRINDLEX_DAEMON_PORT", std::to_string(port)}});
  ASSERT_TRUE(daemon.wait_for_stdout("\"daemon_ready\"", 10s)) << daemon.stderr_text();
  const std::uint64_t before = status_bytes(daemon.pid(), "VmRSS");

  // The ordinary plugin takes its connection first, so that the others fill the class.
  TestLiveTopologyClient ordinary(port);
  ASSERT_TRUE(ordinary.ok()) << ordinary.failure();

  const std::size_t unfinished = kLiveTopologyConnections - 1;
  std::atomic<std::size_t> closed{0};
  std::atomic<std::uint64_t> chunks_sent{0};
  std::vector<std::jthread> peers;
  for (std::uint32_t index = 0; index < unfinished; ++index) {
    peers.emplace_back([&, index] {
      TestLiveTopologyClient peer(port);
      if (!peer.ok()) return;
      const auto instance = numbered("73", 0x100 + index);
      const auto registration =
          plugin_bridge::build_plugin_bridge_registration(peer.session_id(), instance, "Instance", 0.5).value();
      auto chunks = plugin_bridge::chunk_plugin_registration(registration, 2048).value();
      if (!peer.send(chunks.front().message_type, std::move(chunks.front().payload))) return;
      const auto manifest = dense_manifest_chunk(instance);
      // Up to the wire bound (64 MiB) and a little past it: the daemon must have closed before.
      for (std::size_t sent = 0; sent < (std::size_t{64} << 20) / manifest.size() + 16; ++sent) {
        if (!peer.send(MessageType::ParameterManifest, manifest)) {
          closed.fetch_add(1);
          return;
        }
        chunks_sent.fetch_add(1);
      }
    });
  }

  // Beside them, once they hold memory, a whole registration is answered.
  (void)test_support::eventually(
      [&] { return status_bytes(daemon.pid(), "VmRSS") >= before + (std::uint64_t{32} << 20) || closed.load() >= unfinished; },
      60s, 5ms);
  const auto expected =
      plugin_bridge::build_plugin_bridge_registration(ordinary.session_id(), numbered("73", 1), "Ordinary", 0.5).value();
  ASSERT_TRUE(ordinary.send_registration(expected).has_value());
  const auto reply = ordinary.next_frame(30s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message_type, MessageType::SessionSetup);
  EXPECT_EQ(protocol::protocol_decode_session_setup(reply->payload).value(), expected.session());

  peers.clear();  // joins
  EXPECT_EQ(closed.load(), unfinished);
  const std::uint64_t peak = status_bytes(daemon.pid(), "VmHWM");
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own allocator keeps freed memory in quarantine
  EXPECT_LE(peak, before + kRegistrationFigureBytes)
      << "resident before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB, after "
      << chunks_sent.load() << " chunks";
#endif
  std::cout << "registration memory: resident before " << (before >> 20) << " MiB, peak " << (peak >> 20)
            << " MiB after " << chunks_sent.load() << " dense manifest chunks from " << unfinished << " connections\n";

  ordinary.close();
  daemon.send_signal(SIGINT);
  ASSERT_EQ(daemon.wait_for_exit(20s), 0) << daemon.stderr_text();
  std::map<std::string, std::size_t> reasons;
  std::istringstream output(daemon.stdout_text());
  for (std::string line; std::getline(output, line);) {
    const auto fields = Json::parse(line)["fields"];
    if (fields.contains("websocket_close_code") && fields.contains("detail")) ++reasons[fields["detail"]];
  }
  const std::size_t held = reasons["plugin registration exceeded its bounded memory"];
  const std::size_t shared = reasons["plugin registrations in progress exceeded the daemon's shared memory bound"];
  EXPECT_EQ(held + shared, unfinished) << [&] {
    std::string all;
    for (const auto& [detail, count] : reasons) all += detail + " x" + std::to_string(count) + "\n";
    return all;
  }();
  EXPECT_GT(shared, 0U) << "the shared bound, not each registration's own, must have stopped some";
}

}  // namespace
}  // namespace brindlex::e2e
