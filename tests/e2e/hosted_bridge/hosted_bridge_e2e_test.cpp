// A hosted CLAP plugin published to a browser through the real brindlex-daemon: the nested host,
// with the hosted bridge this plugin gives it, hosts a zam-plugins compressor and processes it in
// real time on a thread of its own, as a DAW's audio thread would; a Node.js browser moves one of
// its parameters and watches another, which the host side then edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/plugin_core/nested_clap_open.h"
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/daemon_home.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::e2e {
namespace {

using namespace std::chrono_literals;
using plugin_host::nested_clap::NestedClapInstance;
using test_support::RunningProgram;

std::optional<std::filesystem::path> zam_bundle(std::string_view name) {
  for (const auto& path : clap_test_host::find_bundles(clap_test_host::system_clap_folders())) {
    if (path.filename() == name) return path;
  }
  return std::nullopt;
}

// Blocks of 256 frames at 48 kHz, one every 5 ms, until stopped.
class AudioThread {
 public:
  explicit AudioThread(plugin_host::nested_clap::NestedAudioProcessor& processor)
      : thread_([this, &processor](const std::stop_token& stop) {
          std::vector<float> left(256, 0.0F), right(256, 0.0F), out_left(256), out_right(256);
          const std::array<plugin_host::nested_clap::InputChannel, 2> in{
              plugin_host::nested_clap::InputChannel{left.data(), 256},
              plugin_host::nested_clap::InputChannel{right.data(), 256}};
          const std::array<plugin_host::nested_clap::OutputChannel, 2> out{
              plugin_host::nested_clap::OutputChannel{out_left.data(), 256},
              plugin_host::nested_clap::OutputChannel{out_right.data(), 256}};
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            if (!processor.nested_clap_process_block(in, out, {}, BlockTransport{})) {
              failures_.fetch_add(1);
            }
            next += 5ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  [[nodiscard]] int failures() const { return failures_.load(); }

 private:
  std::atomic<int> failures_{0};
  std::jthread thread_;
};

class HostedPluginWithDaemon : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const { return daemon_home_.environment(); }
  std::filesystem::path runtime_dir() const { return daemon_home_.runtime_dir(); }
  std::unique_ptr<RunningProgram> start_daemon() const { return daemon_home_.start_daemon(BRINDLEX_DAEMON_PROGRAM); }

  test_support::DaemonHome daemon_home_{"brindlex-hosted-e2e"};
  std::uint16_t port_ = daemon_home_.port();
};

TEST_F(HostedPluginWithDaemon, ABrowserMovesAHostedParameterAndSeesTheHostSidesEdit) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  const auto bundle = zam_bundle("ZamComp.clap");
  if (!bundle) GTEST_SKIP() << "zam-plugins is not installed";
  auto daemon = start_daemon();

  // The creation path Brindlex takes for its nested plugin, with its runtime directory named.
  const plugin_host::nested_clap::NestedBridgeStart start{runtime_dir(), plugin_core::nested_clap_bridge_services()};
  auto created = NestedClapInstance::nested_clap_instance_create(
      {bundle->string(), "7e57da7a-0000-4000-8000-0000000000c1", std::nullopt, true, std::nullopt}, false, &start);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  NestedClapInstance& instance = **created;
  ASSERT_NE(instance.hosted_bridge(), nullptr) << instance.bridge_unavailable_reason().value_or("");
  ASSERT_TRUE(test_support::eventually([&] { return instance.nested_clap_bridge_service(); }, 10s, 20ms))
      << daemon->stderr_text();

  // Two of its automatable parameters: one the browser moves, one the host side edits.
  const auto& exposed = instance.exposed_parameters();
  ASSERT_GE(exposed.size(), 2U);
  const auto& bindings = instance.hosted_bridge()->manifest().bindings();
  auto parameter_id = [&bindings](clap_id id) {
    return std::ranges::find(bindings, id, &plugin_host::hosted_bridge::HostedParameterBinding::native_id)
        ->parameter_id.text();
  };
  const auto& moved = exposed[0];
  const auto& edited = exposed[1];

  auto processor = plugin_host::nested_clap::nested_clap_activate(instance, {48000.0, 1, 256, 2, 2, false});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  std::optional<AudioThread> audio(std::in_place, **processor);

  test_support::SpawnedProgram browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_HOSTED_BROWSER_SCRIPT, std::to_string(port_),
                                        parameter_id(moved.native_id), "0.25", parameter_id(edited.native_id)});
  ASSERT_TRUE(browser.started());
  std::vector<std::string> lines;
  std::optional<double> plugin_value;
  while (auto line = browser.read_line(20000ms)) {
    lines.push_back(*line);
    if (*line == "WAITING") {
      const auto* params =
          static_cast<const clap_plugin_params_t*>(instance.plugin().get_extension(&instance.plugin(), CLAP_EXT_PARAMS));
      double value = 0.0;
      if (params->get_value(&instance.plugin(), moved.native_id, &value)) plugin_value = value;
      // The host side moves the other parameter, as the DAW's automation of the nested plugin does.
      EXPECT_TRUE(instance.mailbox()->param_mailbox_write(1, 0.75F, GesturePhase::update));
    }
  }
  EXPECT_EQ(browser.wait(10000ms), 0);
  audio.reset();

  std::string transcript;
  for (const auto& line : lines) transcript += line + "\n";
  auto find = [&lines](std::string_view prefix) -> std::optional<std::string> {
    const auto found = std::ranges::find_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
    if (found == lines.end()) return std::nullopt;
    return found->substr(prefix.size());
  };
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("SOURCE ") && line.find("hosted CLAP") != std::string::npos;
  })) << transcript;
  EXPECT_NE(find("ACK ACKNOWLEDGEMENT_STATUS_APPLIED "), std::nullopt) << transcript;
  ASSERT_NE(find("DELTA "), std::nullopt) << transcript;
  EXPECT_NEAR(std::stod(*find("DELTA ")), 0.25, 1e-6) << transcript;
  // The plugin itself took the browser's value.
  ASSERT_TRUE(plugin_value.has_value()) << transcript;
  EXPECT_NEAR(*plugin_value, plugin_host::hosted_bridge::native_parameter_denormalize(moved.minimum, moved.maximum, 0.25),
              1e-4 * (moved.maximum - moved.minimum));
  // The host side's edit came back to the browser as an observation.
  ASSERT_NE(find("OBSERVED "), std::nullopt) << transcript;
  EXPECT_NEAR(std::stod(*find("OBSERVED ")), 0.75, 1e-6) << transcript;

  ASSERT_TRUE(plugin_host::nested_clap::nested_clap_deactivate(instance, std::move(*processor)).has_value());
}

}  // namespace
}  // namespace brindlex::e2e
