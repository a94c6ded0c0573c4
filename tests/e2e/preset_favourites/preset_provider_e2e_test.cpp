// Presets end to end: a browser (the npm "ws" package) on the daemon's "/presets/v1", the real
// brindlex-daemon relaying to the preset provider of Brindlex's nested fixture plugin in
// brindlex-headless-host. The browser saves, lists, loads, native-loads and favourites sounds; a note
// played on a native-loaded sound (a saved one, then one of the instrument's own presets) is
// captured and its sound tags become the preset's knowledge record; after the daemon is killed and started again, the provider connects again and serves the
// next request. With a zam-plugins VST3 as the nested plugin, the browser selects one of its
// programs and applies a .vstpreset, each answered through the VST3 kind's bridge, and the
// favourite it sets is saved with the project.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/test_support/daemon_home.hpp"
#include "brindlex/test_support/project_document.hpp"
#include "road.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;

constexpr const char* kFixtureInstrument = "org.brindlex.test.instrument";
constexpr const char* kVst3Effect = "/usr/lib/vst3/ZamCompX2.vst3";
constexpr int kSoundTagPlucky = 1;
constexpr int kSoundTagSustained = 2;
constexpr int kSoundTagDark = 8;
constexpr int kSoundTagTonal = 32;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of the hosted plugin's parameter of that name, as Brindlex shows it to the DAW:
// "param <id> <min> <max> <default> <value> <name>".
std::string parameter_value(LineProgram& host, const std::string& name) {
  for (const auto& line : host.ask("params 0").data) {
    std::istringstream words(line);
    std::string word;
    std::string value;
    words >> word >> word >> word >> word >> word >> value;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (rest == name) return value;
  }
  return "(no " + name + ")";
}

// Plays a note on the instance while its capture is armed, and reads the sound tags of the knowledge
// record the capture made for the native preset: {"stamp":[size,modified],"key":null,"local":tags},
// where a saved sound or a plug-in preset has no file to stamp. -1 when no record came.
int captured_tags(LineProgram& host, const test_support::DaemonHome& home, const std::string& native_id) {
  EXPECT_TRUE(host.ask("note 0 60 0.8 on").ok);
  const auto record_file = home.runtime_dir() / "preset-index-v2" / "records" / native_id;
  (void)eventually([&] { return std::filesystem::exists(record_file); }, 10s, 50ms);
  EXPECT_TRUE(host.ask("note 0 60 0 off").ok);
  const std::string record = file_text(record_file);
  std::smatch local;
  if (!std::regex_match(record, local, std::regex(R"(\{"stamp":\[0,0\],"key":null,"local":([0-9]+)\})"))) {
    ADD_FAILURE() << "no knowledge record for " << native_id << ": " << record;
    return -1;
  }
  return std::stoi(local[1].str());
}

std::string run_tool(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
  RunningProgram program(BRINDLEX_FAVOURITES_PROJECT, arguments, environment);
  EXPECT_EQ(program.wait_for_exit(60s), 0) << program.stderr_text();
  return program.stdout_text();
}

std::string browse(const std::map<std::string, std::string>& environment, std::uint16_t port,
                   const std::string& instance, const std::string& scenario) {
  RunningProgram browser(BRINDLEX_NODE_EXECUTABLE, {BRINDLEX_PRESETS_BROWSER_SCRIPT, std::to_string(port), instance, scenario},
                         environment);
  EXPECT_TRUE(browser.wait_for_exit(60s).has_value());
  return browser.stdout_text() + browser.stderr_text();
}

TEST(PresetProvider, ServesABrowserThroughTheDaemonAndAgainAfterTheDaemonRestarts) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "no Node.js";
  test_support::DaemonHome home("brindlex-presets");
  auto environment = home.environment();
  if (const char* path = std::getenv("PATH"); path != nullptr) environment["PATH"] = path;
  environment["BRINDLEX_PRESET_WORKER"] = BRINDLEX_PRESET_INDEXER;
  // The project is made before any daemon runs, so that the instance that writes it registers nowhere.
  const auto project = home.home() / "project.bin";
  const auto favourites = home.home() / "favourites.json";
  test_support::write_file_content(favourites, R"({"native":[],"managed":[]})");
  (void)run_tool({"write", project.string(), BRINDLEX_TEST_PLUGINS_BUNDLE, favourites.string(), kFixtureInstrument},
                 environment);
  const std::string instance = run_tool({"nested-instance", project.string()}, environment);
  ASSERT_EQ(instance.size(), 32U) << instance;

  auto daemon = home.start_daemon(BRINDLEX_DAEMON_PROGRAM);
  LineProgram host(BRINDLEX_HEADLESS_HOST, {BRINDLEX_CLAP_BUNDLE}, environment, "event ");
  ASSERT_TRUE(host.ask("create").ok);
  const auto loaded = host.ask("load 0 " + project.string(), 30s);
  ASSERT_TRUE(loaded.ok) << loaded.text;
  ASSERT_TRUE(host.ask("start").ok);

  const std::string session = browse(environment, home.port(), instance, "session");
  const auto native = session.find("NATIVE ");
  ASSERT_NE(native, std::string::npos) << session;
  const std::string native_id = session.substr(native + 7, 64);
  EXPECT_EQ(session.substr(native + 7 + 64), "\nOK session\n") << session;

  // The native load armed the capture: the next note's preview is analysed once the edit check
  // says the sound is the one loaded, and its tags are the preset's record.
  EXPECT_EQ(captured_tags(host, home, native_id), kSoundTagSustained | kSoundTagDark | kSoundTagTonal)
      << "a held middle C of the fixture's sine";
  // The instrument's own preset, found by its indexer, makes it pluck: the record says so.
  const std::string plugin_preset = browse(environment, home.port(), instance, "plugin-preset");
  const auto plucked = plugin_preset.find("NATIVE ");
  ASSERT_NE(plucked, std::string::npos) << plugin_preset;
  EXPECT_EQ(captured_tags(host, home, plugin_preset.substr(plucked + 7, 64)),
            kSoundTagPlucky | kSoundTagDark | kSoundTagTonal)
      << "a middle C of the fixture's plucked tone";

  daemon->send_signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_for_exit(10s).has_value());
  daemon = home.start_daemon(BRINDLEX_DAEMON_PROGRAM);
  EXPECT_EQ(browse(environment, home.port(), instance, "after-restart"), "OK after-restart\n");
  EXPECT_TRUE(host.ask("quit").ok);
}

TEST(PresetProvider, OverANestedVst3AProgramAndAPresetFileAreAppliedThroughItsBridge) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "no Node.js";
  if (!std::filesystem::is_directory(kVst3Effect)) GTEST_SKIP() << "zam-plugins' VST3 bundles are not installed";
  test_support::DaemonHome home("brindlex-presets-vst3");
  auto environment = home.environment();
  if (const char* path = std::getenv("PATH"); path != nullptr) environment["PATH"] = path;
  // A factory preset in the user's VST3 preset folder: the effect with its makeup gain at the top.
  (void)run_tool({"vstpreset", kVst3Effect, "Makeup", "1", (home.home() / ".vst3/presets/Zam/ZamCompX2/Loud.vstpreset").string()},
                 environment);

  auto daemon = home.start_daemon(BRINDLEX_DAEMON_PROGRAM);
  LineProgram host(BRINDLEX_HEADLESS_HOST, {BRINDLEX_CLAP_BUNDLE}, environment, "event ");
  ASSERT_TRUE(host.ask("create").ok);
  const auto empty = home.home() / "empty.bin";
  ASSERT_TRUE(host.ask("save 0 " + empty.string()).ok);
  const std::string empty_text = file_text(empty);
  const auto project_bytes = test_support::with_root_attributes(
      std::vector<std::uint8_t>(empty_text.begin(), empty_text.end()),
      std::string("brindlexNestedFormat=\"vst3\" brindlexNestedBundle=\"") + kVst3Effect + "\"");
  const auto project = home.home() / "project.bin";
  test_support::write_file_content(project, std::string(project_bytes.begin(), project_bytes.end()));
  const auto loaded = host.ask("load 0 " + project.string(), 30s);
  ASSERT_TRUE(loaded.ok) << loaded.text;
  ASSERT_TRUE(host.ask("start").ok);
  // The saved project names the effect's instance as its bridge's preset provider does.
  const auto saved = home.home() / "saved.bin";
  ASSERT_TRUE(host.ask("save 0 " + saved.string()).ok);
  const std::string instance = run_tool({"nested-instance", saved.string()}, environment);
  ASSERT_EQ(instance.size(), 32U) << instance;
  ASSERT_EQ(parameter_value(host, "Current Program"), "0");
  ASSERT_EQ(parameter_value(host, "Makeup"), "0");

  const std::string session = browse(environment, home.port(), instance, "vst3");
  const auto favourite = session.find("FAVOURITE ");
  ASSERT_NE(favourite, std::string::npos) << session;
  const std::string favourite_id = session.substr(favourite + 10, 64);
  EXPECT_EQ(session.substr(favourite + 10 + 64), "\nOK vst3\n") << session;
  // The program moved off the first one, and the file brought its makeup gain.
  EXPECT_NE(parameter_value(host, "Current Program"), "0");
  EXPECT_EQ(parameter_value(host, "Makeup"), "1");
  // The favourite is the project's: the effect's bridge saves it with the project.
  const auto after = home.home() / "after.bin";
  ASSERT_TRUE(host.ask("save 0 " + after.string()).ok);
  EXPECT_EQ(run_tool({"read", after.string()}, environment), R"({"native":[")" + favourite_id + R"("],"managed":[]})");
  EXPECT_TRUE(host.ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
