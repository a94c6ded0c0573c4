// "Shared" mode end to end, with the real programs: brindlex-daemon in a temporary runtime folder,
// the headless host rendering Brindlex.clap whose nested zam-plugins ZamGate (its CLAP build, then
// its VST3 build) runs in brindlex-native-host, a page in headless Chromium that opens the editor's
// mirror page from its session descriptor, takes control and drags the Attack knob, and a
// browser-side client of the daemon (Node.js on ws) that is told of the parameter's change.
#include "../main_road/road.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/test_support/daemon_home.hpp"
#include "brindlex/test_support/project_document.hpp"
#include "brindlex/test_support/spawned_program.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;
using test_support::SpawnedProgram;

// ZamGate's Attack knob, centred at (50, 66) of its 644 x 107 editor, follows a drag at a 200th of
// its range per pixel: 40 pixels up are a fifth of the range.
constexpr double kKnobX = 50.0 / 643.0, kKnobY = 66.0 / 106.0, kRise = 40.0 / 106.0;
constexpr double kDraggedChange = 40.0 / 200.0;

struct SharedCase {
  const char* name;
  const char* format;  // as the project names it
  const char* bundle;
};

class SharedEditorEndToEnd : public ::testing::TestWithParam<SharedCase> {
 protected:
  void SetUp() override {
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
    if (!test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE)) GTEST_SKIP() << "Chromium is not installed";
    if (!std::filesystem::exists(GetParam().bundle)) GTEST_SKIP() << GetParam().bundle << " is not installed";
    // The Node peers are started with this process's environment (put back when the test ends).
    for (const auto& [name, value] : environment()) {
      if (const char* was = std::getenv(name.c_str()); was != nullptr) {
        saved_environment_.emplace_back(name, std::string(was));
      } else {
        saved_environment_.emplace_back(name, std::nullopt);
      }
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    daemon_ = home_.start_daemon(BRINDLEX_DAEMON_PROGRAM);
    ASSERT_FALSE(HasFailure()) << "the daemon did not get ready";

    host_ = std::make_unique<LineProgram>(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE},
                                          environment(), "event ");
    const auto created = host_->ask("create");
    ASSERT_TRUE(created.ok) << created.text;
    // The project of a track whose nested plugin was set to "Shared".
    const auto empty = home_.home() / "empty.bin";
    const auto saved = host_->ask("save 0 " + empty.string());
    ASSERT_TRUE(saved.ok) << saved.text;
    const std::string text = file_text(empty);
    const auto project = test_support::with_root_attributes(
        std::vector<std::uint8_t>(text.begin(), text.end()),
        std::string("brindlexNestedFormat=\"") + GetParam().format + "\" brindlexNestedBundle=\"" + GetParam().bundle +
            "\" brindlexNestedPrivateEditor=\"1\"");
    ASSERT_FALSE(project.empty());
    const auto project_path = home_.home() / "project.bin";
    std::ofstream(project_path, std::ios::binary).write(reinterpret_cast<const char*>(project.data()),
                                                        static_cast<std::streamsize>(project.size()));
    const auto loaded = host_->ask("load 0 " + project_path.string(), 60s);
    ASSERT_TRUE(loaded.ok) << loaded.text;
    // The shared plugin comes up on its own time; the host starts rendering once Brindlex lists its
    // parameters, as a DAW takes a parameter rescan before the track plays. Brindlex holds its
    // activation until then, and the daemon hears of values only from processed blocks.
    ASSERT_TRUE(lists_parameter(*host_, "Attack", 30s)) << "Brindlex never listed the shared ZamGate's Attack";
    const auto started = host_->ask("start");
    ASSERT_TRUE(started.ok) << started.text;
  }
  void TearDown() override {
    if (host_) (void)host_->ask("quit");
    host_.reset();
    watcher_.reset();
    daemon_.reset();
    for (const auto& [name, value] : saved_environment_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::map<std::string, std::string> environment() const {
    auto variables = home_.environment();
    variables["BRINDLEX_NATIVE_HOST_EXECUTABLE"] = BRINDLEX_NATIVE_HOST;
    // The browser is killed with its group when a test ends, before Playwright can remove its
    // profile: keep it in the test's folder.
    variables["TMPDIR"] = home_.home().string();
    if (const char* path = std::getenv("PATH"); path != nullptr) variables["PATH"] = path;
    return variables;
  }

  // The page address of the shared editor's mirror session, once its descriptor is there. The page
  // takes control on this link: a client of the control link is answered input results, not frames.
  std::optional<std::string> mirror_page() const {
    const auto folder = home_.runtime_dir() / "daw-mirrors";
    std::optional<std::string> page;
    (void)eventually(
        [&] {
          std::error_code error;
          for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
            const std::string descriptor = file_text(item.path());
            constexpr std::string_view kKey = "\"url\":\"";
            const auto start = descriptor.find(kKey);
            if (start == std::string::npos) continue;
            const auto end = descriptor.find('"', start + kKey.size());
            if (end != std::string::npos) page = descriptor.substr(start + kKey.size(), end - start - kKey.size());
          }
          return page.has_value();
        },
        60s, 20ms);
    return page;
  }

  // The daemon's client on the knob's parameter, once the hosted instance is registered: its value
  // then. A client that comes before the registration is started again.
  std::optional<double> watch_attack() {
    std::optional<double> found;
    (void)eventually(
        [&] {
          watcher_ = std::make_unique<SpawnedProgram>(std::vector<std::string>{
              BRINDLEX_NODE_EXECUTABLE, BRINDLEX_HOSTED_BROWSER_SCRIPT, std::to_string(home_.port()), "ZamGate", "Attack", "-",
              "100000", "150000"});
          if (!watcher_->started()) return true;
          while (auto line = watcher_->read_line(20s)) {
            watcher_lines_.push_back(*line);
            if (line->rfind("FOUND ", 0) == 0) {
              found = std::stod(line->substr(line->rfind(' ') + 1));
              return true;
            }
            if (line->rfind("MISSING", 0) == 0) break;
          }
          (void)watcher_->wait(2000ms);
          return false;
        },
        60s, 200ms);
    return found;
  }

  test_support::DaemonHome home_{"shared-ui"};
  std::unique_ptr<RunningProgram> daemon_;
  std::unique_ptr<LineProgram> host_;
  std::unique_ptr<SpawnedProgram> watcher_;
  std::vector<std::string> watcher_lines_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

TEST_P(SharedEditorEndToEnd, APageTakesControlOfTheSharedEditorAndItsDragReachesTheDaemonsClient) {
  const auto page = mirror_page();
  ASSERT_TRUE(page.has_value()) << "the shared editor's session wrote no descriptor";
  const auto before = watch_attack();
  std::string seen;
  for (const auto& line : watcher_lines_) seen += line + "\n";
  ASSERT_TRUE(before.has_value()) << "the daemon never published ZamGate's Attack:\n" << seen;
  seen.clear();

  SpawnedProgram browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MIRROR_PAGE_SCRIPT, BRINDLEX_CHROMIUM_EXECUTABLE, *page,
                          std::to_string(kKnobX), std::to_string(kKnobY), std::to_string(kRise)},
                         SpawnedProgram::Input::pipe);
  ASSERT_TRUE(browser.started());
  std::vector<std::string> shown;
  while (auto line = browser.read_line(90s)) {
    shown.push_back(*line);
    if (*line == "dragged" || line->rfind("error", 0) == 0) break;
  }
  std::string page_lines;
  for (const auto& line : shown) page_lines += line + "\n";
  ASSERT_FALSE(shown.empty()) << "the page said nothing";
  EXPECT_EQ(shown.front(), "frame 644 107") << page_lines;
  ASSERT_EQ(shown.back(), "dragged") << page_lines;

  // The knob's value reaches the daemon's client; the drag's last one is a fifth of the range on.
  std::optional<double> last;
  (void)eventually(
      [&] {
        if (auto line = watcher_->read_line(100ms)) {
          watcher_lines_.push_back(*line);
          if (line->rfind("DELTA ", 0) == 0) last = std::stod(line->substr(6));
        }
        return last && std::abs(*last - *before - kDraggedChange) < 0.01;
      },
      20s);
  for (const auto& line : watcher_lines_) seen += line + "\n";
  ASSERT_TRUE(last.has_value()) << "the daemon's client was told of no change:\n" << seen << page_lines;
  EXPECT_NEAR(*last - *before, kDraggedChange, 0.01) << "a 200th of the range per pixel";
  (void)browser.write_line("quit");
  (void)browser.wait(10000ms);
}

INSTANTIATE_TEST_SUITE_P(ZamGate, SharedEditorEndToEnd,
                         ::testing::Values(SharedCase{"Clap", "clap", "/usr/lib/clap/ZamGate.clap"},
                                           SharedCase{"Vst3", "vst3", "/usr/lib/vst3/ZamGate.vst3"}),
                         [](const ::testing::TestParamInfo<SharedCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace brindlex::e2e
