// Brindlex.clap in the headless test host, with a zam-plugins VST3 effect as its nested plugin, and
// the real brindlex-daemon: the effect's parameters reach a browser-side client (Node.js on ws) and
// the browser's command reaches the effect, which plays it; the DAW's automation of the effect's
// parameter reaches the browser.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/daemon_home.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/project_document.hpp"
#include "brindlex/test_support/spawned_program.hpp"

namespace brindlex::e2e {
namespace {

using namespace std::chrono_literals;
using clap_test_host::BlockAudio;
using clap_test_host::Bundle;
using clap_test_host::Instance;
using clap_test_host::PortAudio;
using test_support::RunningProgram;

constexpr double kRate = 48000;
constexpr uint32_t kFrames = 256;
constexpr const char* kEffect = "/usr/lib/vst3/ZamCompX2.vst3";

BlockAudio quietSine(uint32_t block) {
  PortAudio port(2, std::vector<float>(kFrames));
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    const double t = static_cast<double>(block * kFrames + frame) / kRate;
    port[0][frame] = port[1][frame] = 0.05f * static_cast<float>(std::sin(2 * 3.141592653589793 * 440 * t));
  }
  return {port};
}

class NestedVst3WithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
    if (!std::filesystem::is_directory(kEffect)) GTEST_SKIP() << "zam-plugins' VST3 bundles are not installed";
    // Brindlex runs inside this process: it finds the daemon through this process's environment.
    for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
    daemon = daemonHome.start_daemon(BRINDLEX_DAEMON_PROGRAM);
    ASSERT_FALSE(HasFailure()) << "the daemon did not get ready";

    auto opened = Bundle::open(BRINDLEX_CLAP_BUNDLE);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
    auto created = Instance::create(*bundle, "audio.tovik.brindlex");
    ASSERT_TRUE(created.has_value()) << created.error().text();
    host = std::move(*created);
    const auto empty = host->save_state();
    ASSERT_TRUE(empty.has_value());
    ASSERT_NO_FATAL_FAILURE(
        run(test_support::with_root_attributes(*empty, std::string("brindlexNestedFormat=\"vst3\" brindlexNestedBundle=\"") + kEffect + "\"")));
  }
  void TearDown() override { stop(); }

  // Brindlex restores the project and renders.
  void run(const std::vector<uint8_t>& project) {
    if (host == nullptr) {
      auto created = Instance::create(*bundle, "audio.tovik.brindlex");
      ASSERT_TRUE(created.has_value()) << created.error().text();
      host = std::move(*created);
    }
    ASSERT_TRUE(host->load_state(project));
    ASSERT_TRUE(host->activate(kRate, 32, kFrames));
    ASSERT_TRUE(host->start_processing());
  }
  void stop() {
    if (host == nullptr) return;
    if (host->is_active()) {
      host->stop_processing();
      host->deactivate();
    }
    host.reset();
  }

  std::map<std::string, std::string> environment() const { return daemonHome.environment(); }

  // One block of the quiet sine through Brindlex, then the main thread's due work; the output's
  // peak, or -1 for a failed block.
  double block(const std::vector<clap_test_host::ParamChange>& changes = {}) {
    const auto result = host->process(quietSine(blocks), kFrames, changes);
    ++blocks;
    host->pump(2ms);
    if (result.status == CLAP_PROCESS_ERROR) return -1;
    double peak = 0;
    for (const auto& channel : result.outputs[0]) {
      for (const float sample : channel) peak = std::max(peak, static_cast<double>(std::abs(sample)));
    }
    return peak;
  }
  double peakOver(int count) {
    double peak = 0;
    for (int index = 0; index < count; ++index) peak = std::max(peak, block());
    return peak;
  }

  // Runs the browser-side client while Brindlex renders and serves its main thread; its lines. A
  // client that comes before the hosted instance registered is started again.
  std::vector<std::string> browse(const std::string& value, int changes) {
    std::vector<std::string> lines;
    // The host renders between looks: each look runs a block, and the client's read waits for it.
    (void)test_support::eventually(
        [&] {
          lines.clear();
          test_support::SpawnedProgram browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_HOSTED_BROWSER_SCRIPT,
                                                std::to_string(daemonHome.port()), "ZamCompX2", "Makeup", value,
                                                std::to_string(changes)});
          if (!browser.started()) return true;
          bool missing = false;
          // The client's last line says how it ended; a client that dies says nothing and runs out the time.
          (void)test_support::eventually(
              [&] {
                (void)block();
                const auto line = browser.read_line(5ms);
                if (!line) return false;
                lines.push_back(*line);
                missing = line->rfind("MISSING", 0) == 0;
                return missing || line->rfind("CLOSED", 0) == 0 || line->rfind("TIMEOUT", 0) == 0;
              },
              25s, 0ms);
          (void)browser.wait(2000ms);
          if (!missing) return true;
          for (int index = 0; index < 50; ++index) (void)block();
          return false;
        },
        20s, 0ms);
    return lines;
  }

  static std::optional<std::string> lineAfter(const std::vector<std::string>& lines, const std::string& head) {
    for (const auto& line : lines) {
      if (line.rfind(head, 0) == 0) return line.substr(head.size());
    }
    return std::nullopt;
  }

  test_support::DaemonHome daemonHome{"brindlex-vst3-bridge-e2e"};
  std::unique_ptr<RunningProgram> daemon;
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> host;
  uint32_t blocks = 0;
};

TEST_F(NestedVst3WithDaemon, ABrowsersCommandReachesTheNestedVst3EffectWhichPlaysIt) {
  const double before = peakOver(40);
  ASSERT_GT(before, 0.01) << "the quiet sine comes through the effect";

  const auto lines = browse("1", 1);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  const auto found = lineAfter(lines, "FOUND ");
  ASSERT_TRUE(found.has_value()) << text;
  EXPECT_NE(found->find("VST3"), std::string::npos) << *found;
  std::vector<std::string> acknowledgements;
  for (const auto& line : lines) {
    if (line.rfind("ACK ", 0) == 0) acknowledgements.push_back(line.substr(4));
  }
  ASSERT_EQ(acknowledgements.size(), 2U) << text;
  EXPECT_EQ(acknowledgements[0].rfind("ACKNOWLEDGEMENT_STATUS_FORWARDED ", 0), 0U) << text;
  EXPECT_EQ(acknowledgements[1], "ACKNOWLEDGEMENT_STATUS_APPLIED 1") << "the effect's bridge confirmed it";
  EXPECT_EQ(lineAfter(lines, "DELTA "), "1") << text;

  // The makeup gain at its top: the effect plays the sine far louder.
  const double after = peakOver(40);
  EXPECT_GT(after, before * 5) << "before " << before << ", after " << after;
}

// The project keeps the effect's identities: the next session's Brindlex publishes the parameter under
// the same id, and the browser's command to that id reaches the new effect.
TEST_F(NestedVst3WithDaemon, TheNextSessionPublishesTheEffectsParameterUnderTheSameIdentity) {
  const auto idOf = [](const std::optional<std::string>& found) {
    return found ? found->substr(0, found->find(' ')) : std::string();
  };
  const std::string first = idOf(lineAfter(browse("-", 0), "FOUND "));
  ASSERT_EQ(first.size(), 36U);
  const auto project = host->save_state();
  ASSERT_TRUE(project.has_value());
  stop();

  ASSERT_NO_FATAL_FAILURE(run(*project));
  const double before = peakOver(40);
  const auto lines = browse("1", 1);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  EXPECT_EQ(idOf(lineAfter(lines, "FOUND ")), first) << text;
  EXPECT_EQ(lineAfter(lines, "DELTA "), "1") << text;
  EXPECT_GT(peakOver(40), before * 5) << "the restored effect plays the command";
}

// The daemon killed and started again: the effect's bridge registers with the new daemon by itself,
// and the browser's command reaches the effect once more.
TEST_F(NestedVst3WithDaemon, AfterTheDaemonIsKilledAndRestartedTheEffectIsPublishedAgain) {
  ASSERT_TRUE(lineAfter(browse("-", 0), "FOUND ").has_value());
  daemon->send_signal(SIGKILL);
  (void)daemon->wait_for_exit(5s);
  for (int index = 0; index < 20; ++index) (void)block();
  daemon = daemonHome.start_daemon(BRINDLEX_DAEMON_PROGRAM);
  ASSERT_FALSE(HasFailure()) << "the daemon did not get ready again";

  const double before = peakOver(40);
  const auto lines = browse("1", 1);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  ASSERT_TRUE(lineAfter(lines, "FOUND ").has_value()) << text;
  EXPECT_EQ(lineAfter(lines, "DELTA "), "1") << text;
  EXPECT_GT(peakOver(40), before * 5);
}

TEST_F(NestedVst3WithDaemon, TheDawsAutomationOfTheEffectsParameterReachesTheBrowser) {
  // The effect's parameter as Brindlex publishes it to the DAW.
  std::optional<clap_id> makeup;
  for (const auto& info : host->params()) {
    if (info.name.find("Makeup") != std::string::npos) makeup = info.id;
  }
  if (!makeup) GTEST_SKIP() << "Brindlex does not publish the hosted plugin's parameters to the DAW in this build";
  const auto registered = browse("-", 0);
  ASSERT_TRUE(lineAfter(registered, "FOUND ").has_value());

  // The browser waits for a change while the DAW moves the parameter to three quarters.
  std::vector<std::string> lines;
  {
    test_support::SpawnedProgram browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_HOSTED_BROWSER_SCRIPT, std::to_string(daemonHome.port()),
                                          "ZamCompX2", "Makeup", "-", "1"});
    ASSERT_TRUE(browser.started());
    bool moved = false;
    (void)test_support::eventually(
        [&] {
          const bool found = lineAfter(lines, "FOUND ").has_value();
          (void)block(found && !moved ? std::vector<clap_test_host::ParamChange>{{*makeup, 0.75}}
                                      : std::vector<clap_test_host::ParamChange>{});
          moved = moved || found;
          const auto line = browser.read_line(5ms);
          if (!line) return false;
          lines.push_back(*line);
          return line->rfind("CLOSED", 0) == 0 || line->rfind("TIMEOUT", 0) == 0;
        },
        20s, 0ms);
    (void)browser.wait(2000ms);
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  EXPECT_EQ(lineAfter(lines, "DELTA "), "0.75") << text;
}

}  // namespace
}  // namespace brindlex::e2e
