// The suite as a user has it: scripts/install-build puts this build into an empty home, and every
// program runs from there with an environment that holds HOME, PATH, TMPDIR and LC_ALL only (no
// BRINDLEX_* variable), so each program one of ours starts is found where it was installed. The
// headless host stands for the DAW, Node.js (npm "ws") for the browsers and the voice client; the
// fixture bundle stands for a third-party plugin with its own preset discovery.
#include "road.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brindlex/test_support/project_document.hpp"
#include "brindlex/test_support/virtual_display.hpp"
#include "signals.hpp"

namespace brindlex::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::RunningProgram;

constexpr const char* kZamEffect = "/usr/lib/clap/ZamEQ2.clap";
constexpr const char* kFixtureInstrument = "org.brindlex.test.instrument";

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test_support::TemporaryFolder("brindlex-installed");
    fs::create_directories(home_->path() / "tmp");
    RunningProgram install("/bin/bash", {BRINDLEX_INSTALL_SCRIPT, "--home", home_->path().string(), BRINDLEX_BUILD_FOLDER},
                           environment());
    install_status_ = install.wait_for_exit(120s).value_or(-1);
    install_log_ = install.stdout_text() + install.stderr_text();
    // A screen of the suite's own, where the host shows Brindlex's editor and presses its controls.
    display_ = new test_support::VirtualDisplayServer();
    display_name_ = display_->start();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(install_status_, 0) << install_log_;
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
    for (const fs::path& program : {brindlex(), murmelin(), native_host(), indexer(), daemon_program()}) {
      ASSERT_TRUE(fs::is_regular_file(program)) << program << " was not installed:\n" << install_log_;
    }
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->send_signal(SIGTERM);
      (void)daemon_->wait_for_exit(10s);
    }
  }

  // Nothing of the test's own environment, above all no BRINDLEX_* variable.
  static std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables{{"HOME", home_->path().string()},
                                                 {"TMPDIR", (home_->path() / "tmp").string()},
                                                 {"LC_ALL", "C"}};
    if (const char* path = std::getenv("PATH"); path != nullptr) variables["PATH"] = path;
    if (!display_name_.empty()) {
      variables["DISPLAY"] = display_name_;
      variables["XAUTHORITY"] = display_->authority_file().string();
    }
    return variables;
  }
  static fs::path home() { return home_->path(); }
  static fs::path brindlex() { return home() / ".clap" / "Brindlex.clap"; }
  static fs::path murmelin() { return home() / ".clap" / "Murmelin.clap"; }
  static fs::path indexer() { return home() / ".clap" / "sharing" / "brindlex-preset-indexer"; }
  static fs::path native_host() { return home() / ".local" / "share" / "Brindlex" / "sharing" / "brindlex-native-host"; }
  static fs::path daemon_program() { return home() / ".local" / "bin" / "brindlex-daemon"; }
  static fs::path runtime() { return home() / ".local" / "share" / "Brindlex" / "run"; }

  // The installed daemon on its default runtime folder; only the port is its own, through its
  // configuration file, so that tests running beside this one keep theirs.
  void start_daemon() {
    const fs::path config = home() / "daemon.toml";
    test_support::write_file_content(config, "[daemon]\nport = " + std::to_string(port_) + "\n");
    daemon_ = std::make_unique<RunningProgram>(daemon_program().string(), std::vector<std::string>{"--config", config.string()},
                                               environment());
    ASSERT_TRUE(daemon_->wait_for_stdout("\"daemon_ready\"", 15s)) << daemon_->stderr_text();
  }

  std::unique_ptr<LineProgram> start_host() {
    auto host = std::make_unique<LineProgram>(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{brindlex().string()},
                                              environment(), "event ");
    EXPECT_TRUE(host->ask("create").ok);
    return host;
  }

  // A project of the host's instance with the nested plugin named: the empty project it saves,
  // with the attributes a DAW's saved project would hold.
  fs::path project(LineProgram& host, const std::string& name, const std::string& attributes) {
    const fs::path empty = home() / (name + ".empty");
    EXPECT_TRUE(host.ask("save 0 " + empty.string()).ok);
    const std::string text = file_text(empty);
    const auto bytes = test_support::with_root_attributes(std::vector<std::uint8_t>(text.begin(), text.end()), attributes);
    EXPECT_FALSE(bytes.empty());
    const fs::path path = home() / (name + ".bin");
    test_support::write_file_content(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  // Loads a project with rendering stopped and starts again once Brindlex lists the nested
  // plugin's parameter, as a DAW takes the rescan before the track plays.
  void load_and_play(LineProgram& host, const fs::path& project, const std::string& parameter) {
    (void)host.ask("stop");
    const auto loaded = host.ask("load 0 " + project.string(), 60s);
    ASSERT_TRUE(loaded.ok) << loaded.text << "\n" << log_text(host);
    ASSERT_TRUE(lists_parameter(host, parameter, 30s)) << "Brindlex never listed " << parameter << "\n" << log_text(host);
    ASSERT_TRUE(host.ask("start").ok);
  }

  // The output's rms once two blocks in a row agree: the input is a sine with whole periods in
  // each block, so a plugin that settled gives every block the same level.
  static double settled_output(LineProgram& host) {
    std::optional<HostLevel> last;
    double settled = -1;
    (void)eventually(
        [&] {
          const auto level = host_level(host);
          if (level && last && level->block > last->block + 4 && level->output_rms > 1e-3 &&
              std::abs(level->output_rms - last->output_rms) < 1e-6) {
            settled = level->output_rms;
            return true;
          }
          if (level && (!last || level->block > last->block + 4)) last = level;
          return false;
        },
        20s, 10ms);
    return settled;
  }

  // What is in the programs' temporary folder: the folder of a native host while one runs.
  static std::vector<std::string> temporary_entries() {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(home() / "tmp")) entries.push_back(entry.path().filename().string());
    return entries;
  }

  static std::string log_text(LineProgram& host) {
    std::string text;
    for (const auto& line : host.ask("log 0").data) text += line + "\n";
    return text;
  }

  static std::string nested_instance(LineProgram& host) {
    const fs::path saved = home() / "saved.bin";
    EXPECT_TRUE(host.ask("save 0 " + saved.string()).ok);
    RunningProgram reader(BRINDLEX_FAVOURITES_PROJECT, {"nested-instance", saved.string()}, environment());
    EXPECT_EQ(reader.wait_for_exit(30s), 0) << reader.stderr_text();
    return reader.stdout_text();
  }

  static inline test_support::TemporaryFolder* home_ = nullptr;
  static inline test_support::VirtualDisplayServer* display_ = nullptr;
  static inline std::string display_name_;
  static inline int install_status_ = -1;
  static inline std::string install_log_;
  std::uint16_t port_ = test_support::free_loopback_port();
  std::unique_ptr<RunningProgram> daemon_;
};

TEST_F(InstalledTree, ANestedZamEffectTakesABrowsersCommandAndSoundsTheSameSharedAndDirect) {
  if (!fs::exists(kZamEffect)) GTEST_SKIP() << kZamEffect << " is not installed";
  start_daemon();
  auto host = start_host();
  const std::string nested = std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + kZamEffect + "\"";
  load_and_play(*host, project(*host, "direct", nested + " brindlexNestedPrivateEditor=\"0\""), "Master Gain");
  const double unchanged = settled_output(*host);
  ASSERT_GT(unchanged, 0.01) << "the sine comes through the effect";

  // A browser turns the effect's master gain down through the daemon.
  RunningProgram browser(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_HOSTED_BROWSER_SCRIPT, std::to_string(port_), "ZamEQ2", "Master Gain", "0.3", "1", "20000"},
                         environment());
  ASSERT_EQ(browser.wait_for_exit(30s).value_or(-1), 0) << browser.stdout_text() << browser.stderr_text();
  EXPECT_NE(browser.stdout_text().find("ACK ACKNOWLEDGEMENT_STATUS_APPLIED"), std::string::npos) << browser.stdout_text();
  const double direct = settled_output(*host);
  ASSERT_GT(direct, 0.0);
  EXPECT_LT(direct, unchanged * 0.9) << "the command turned the effect down";

  // The user presses the mode control of Brindlex's editor: the effect moves into the installed
  // brindlex-native-host with the sound it had; pressed again, it is back in "Direct", the same again.
  ASSERT_FALSE(display_name_.empty()) << "no Xvfb for the editor";
  const auto to_shared = host->ask("mode 0", 60s);
  ASSERT_TRUE(to_shared.ok) << to_shared.text << "\n" << log_text(*host);
  EXPECT_EQ(to_shared.text, "Shared");
  EXPECT_NEAR(settled_output(*host), direct, 1e-5) << "Shared sounds as Direct did\n" << log_text(*host);
  EXPECT_EQ(temporary_entries().size(), 1u) << "the native host runs, in a temporary folder of its own";
  const auto to_direct = host->ask("mode 0", 60s);
  ASSERT_TRUE(to_direct.ok) << to_direct.text << "\n" << log_text(*host);
  EXPECT_EQ(to_direct.text, "Direct");
  EXPECT_NEAR(settled_output(*host), direct, 1e-5) << "and Direct again as before";
  EXPECT_EQ(temporary_entries(), std::vector<std::string>{}) << "the native host went and left nothing behind";
  EXPECT_TRUE(host->ask("quit").ok);
}

TEST_F(InstalledTree, TheNestedPluginsPresetsAndItsOwnListComeThroughTheDaemonsRelay) {
  start_daemon();
  auto host = start_host();
  load_and_play(*host,
                project(*host, "fixture",
                        std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + BRINDLEX_TEST_PLUGINS_BUNDLE +
                            "\" brindlexNestedPluginId=\"" + kFixtureInstrument + "\""),
                "Gain");
  const std::string instance = nested_instance(*host);
  ASSERT_EQ(instance.size(), 32u) << instance;
  RunningProgram browser(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_PRESETS_BROWSER_SCRIPT, std::to_string(port_), instance, "lists"}, environment());
  ASSERT_TRUE(browser.wait_for_exit(60s).has_value());
  EXPECT_EQ(browser.stdout_text(), "OK lists\n") << browser.stderr_text() << log_text(*host);
  EXPECT_TRUE(host->ask("quit").ok);
}

TEST_F(InstalledTree, MurmelinNestedInTheInstalledBrindlexMakesASungTakeIntoNotesThatPlay) {
  auto host = start_host();
  load_and_play(*host, project(*host, "murmelin", "brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"" + murmelin().string() + "\""),
                "Voice Monitor");
  const auto ids = parameter_ids_by_name(host->ask("params 0").data);
  ASSERT_TRUE(host->ask("set 0 " + ids.at("Voice Monitor") + " 0").ok);

  const std::vector<float> phrase = voice_core::testing::phrase({57.0f, 60.0f, 64.0f}, 0.8f, 0.25f, 48000);
  const fs::path take = home() / "take.f32";
  {
    std::FILE* file = std::fopen(take.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(phrase.data(), sizeof(float), phrase.size(), file), phrase.size());
    std::fclose(file);
  }
  // Brindlex's voice service announces itself in the installed runtime folder.
  std::optional<fs::path> discovery;
  (void)eventually(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(runtime() / "voice-instruments", error)) {
          if (entry.path().extension() == ".json") discovery = entry.path();
        }
        return discovery.has_value();
      },
      15s, 20ms);
  ASSERT_TRUE(discovery.has_value()) << "no voice service under " << runtime() << "\n" << log_text(*host);
  LineProgram client(BRINDLEX_NODE_EXECUTABLE, {BRINDLEX_VOICE_SESSION_SCRIPT}, environment(), "event ");
  const auto opened = client.ask("open " + discovery->string());
  ASSERT_TRUE(opened.ok) << opened.text << client.process().stderr_text();
  const auto taken = client.ask("take " + take.string() + " 48000");
  ASSERT_TRUE(taken.ok) << taken.text;
  std::string status;
  (void)eventually(
      [&] {
        status = client.ask("status").text;
        return status.rfind("state=3 ", 0) == 0 || status.rfind("state=4 ", 0) == 0;
      },
      120s, 50ms);
  ASSERT_EQ(status.rfind("state=3 ", 0), 0u) << status;
  ASSERT_TRUE(client.ask("note 60 100").ok);
  double loudest = 0;
  (void)eventually(
      [&] {
        if (const auto level = host_level(*host)) loudest = std::max(loudest, level->output_rms);
        return loudest >= 0.01;
      },
      10s, 5ms);
  EXPECT_GE(loudest, 0.01) << "the sung note plays";
  EXPECT_TRUE(client.ask("quit").ok);
  EXPECT_TRUE(host->ask("quit").ok);
}

// With a program taken away, the host's log (and the status line, whose text it is) names the
// place Brindlex looked.
TEST_F(InstalledTree, AMissingNativeHostOrIndexerIsNamedWithThePathLookedAt) {
  if (!fs::exists(kZamEffect)) GTEST_SKIP() << kZamEffect << " is not installed";
  struct Removed {
    fs::path program;
    fs::path aside;
    explicit Removed(fs::path path) : program(std::move(path)), aside(program.string() + ".aside") { fs::rename(program, aside); }
    ~Removed() { fs::rename(aside, program); }
  };
  {
    const Removed gone(native_host());
    auto host = start_host();
    const auto direct = project(*host, "no-host",
                                std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + kZamEffect +
                                    "\" brindlexNestedPrivateEditor=\"0\"");
    load_and_play(*host, direct, "Master Gain");
    ASSERT_FALSE(display_name_.empty()) << "no Xvfb for the editor";
    // Pressing "Shared" in the editor is refused, and the answer gives the status line's text.
    const auto refused = host->ask("mode 0", 60s);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("The matching isolated native host is not installed. Brindlex looked for it at " +
                                native_host().string() + "."),
              std::string::npos)
        << refused.text << "\n" << log_text(*host);
    EXPECT_GT(settled_output(*host), 0.0) << "the effect still plays in Direct";
    EXPECT_TRUE(host->ask("quit").ok);
  }
  {
    const Removed gone(indexer());
    auto host = start_host();
    const auto fixture = project(*host, "no-indexer",
                                 std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") +
                                     BRINDLEX_TEST_PLUGINS_BUNDLE + "\" brindlexNestedPluginId=\"" + kFixtureInstrument + "\"");
    ASSERT_TRUE(host->ask("load 0 " + fixture.string(), 30s).ok);
    EXPECT_NE(log_text(*host).find("The preset indexer is not installed: Brindlex looked for " + indexer().string()),
              std::string::npos)
        << log_text(*host);
    EXPECT_TRUE(host->ask("quit").ok);
  }
}

}  // namespace
}  // namespace brindlex::e2e
