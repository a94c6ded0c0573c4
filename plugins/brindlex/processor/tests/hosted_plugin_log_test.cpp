// What a hosted plugin's faults reach the host's log with. zam-plugins' own checks on the events
// Brindlex hands them: a plugin built on their framework prints "assertion failure" to standard
// error for an event it takes for malformed (one whose size is not its type's, say). And a fault of
// the hosted plugin that Brindlex's host side works around, told once in clap.log. Each case runs in
// a child process whose standard error is read whole; the test process loads neither Brindlex nor a
// plugin before it forks.
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/project_document.hpp"

BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::clap_test_host {
namespace {

constexpr const char* kZamEq = "/usr/lib/clap/ZamEQ2.clap";
constexpr uint32_t kFrames = 256;

BlockAudio stereo(float level) { return {PortAudio(2, std::vector<float>(kFrames, level))}; }

// The lines of `text` that hold "assertion failure", joined.
std::string assertion_lines(const std::string& text) {
  std::string found;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (line.find("assertion failure") != std::string::npos) found += line + "\n";
    start = end + 1;
  }
  return found;
}

// The blocks a case plays: each with its parameter changes (the hosted plugin's own parameter,
// found by name) and its notes.
struct Played {
  std::function<std::vector<ParamChange>(clap_id parameter, int block)> changes;
  std::vector<NoteEvent> notes;  // in every block
};

// Exit codes of the child: 0 when every block was processed.
enum Failure : int { kOpened = 10, kCreated, kLoaded, kFound, kActivated, kProcessed };

// In the child: the plugin `plugin_id` of `bundle_path` (Brindlex nesting ZamEQ2 when it is
// Brindlex), 16 blocks played.
int play(const char* bundle_path, const char* plugin_id, const Played& played) {
  auto bundle = Bundle::open(bundle_path);
  if (!bundle) return kOpened;
  auto created = Instance::create(**bundle, plugin_id, HostOptions{});
  if (!created) return kCreated;
  Instance& plugin = **created;
  std::string parameter_name = "Master Gain";
  if (std::string_view(plugin_id) == "audio.tovik.brindlex") {
    const auto empty = plugin.save_state();
    if (!empty) return kLoaded;
    const auto project =
        test_support::with_root_attributes(*empty, std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + kZamEq + "\"");
    if (!plugin.load_state(project)) return kLoaded;
  }
  clap_id parameter = CLAP_INVALID_ID;
  for (const auto& info : plugin.params()) {
    if (info.name == parameter_name) parameter = info.id;
  }
  if (parameter == CLAP_INVALID_ID) return kFound;
  if (!plugin.activate(48000, 32, kFrames) || !plugin.start_processing()) return kActivated;
  for (int block = 0; block < 16; ++block) {
    const auto result = plugin.process(stereo(0.25F), kFrames, played.changes(parameter, block), played.notes);
    if (result.status != CLAP_PROCESS_CONTINUE) return kProcessed;
  }
  plugin.stop_processing();
  plugin.deactivate();
  return 0;
}

std::vector<ParamChange> automation(clap_id parameter, int block) {
  return {{parameter, 0.25 + 0.03 * block, 0}, {parameter, 0.5, kFrames / 2}};
}
std::vector<ParamChange> gestured_automation(clap_id parameter, int block) {
  auto changes = automation(parameter, block);
  changes.insert(changes.begin(), ParamChange{parameter, 0, 0, CLAP_EVENT_PARAM_GESTURE_BEGIN});
  changes.push_back({parameter, 0, kFrames - 1, CLAP_EVENT_PARAM_GESTURE_END});
  return changes;
}

// Notes and automation, through Brindlex's note input and its hosted parameter, reach ZamEQ2 with
// nothing its checks refuse, as they do when a host hands them to it directly.
TEST(HostedPluginLog, ZamPluginsFindNothingMalformedInWhatBrindlexHandsThem) {
  struct Case {
    const char* name;
    const char* bundle;
    const char* plugin_id;
    Played played;
  };
  const std::vector<NoteEvent> notes = {{60, 0.8, true, 0}, {64, 0.5, true, 10}, {60, 0.0, false, 200}};
  const Case cases[] = {
      {"ZamEQ2 on its own, automated", kZamEq, "ZamAudio-ZamEQ2", {automation, notes}},
      {"ZamEQ2 nested in Brindlex, automated, with the host's notes", BRINDLEX_CLAP_BUNDLE, "audio.tovik.brindlex",
       {automation, notes}},
  };
  for (const auto& test : cases) {
    const auto outcome = test_support::run_in_child([&] { return play(test.bundle, test.plugin_id, test.played); });
    EXPECT_EQ(outcome.status, 0) << test.name << "\n" << outcome.standard_error;
    EXPECT_EQ(assertion_lines(outcome.standard_error), "") << test.name;
  }
}

// The parameter gestures around automation: zam-plugins' CLAP code takes a gesture event (of its
// own size, 20 bytes) for a MIDI event of the wrong size and says so, once for each it is handed.
// Nested in Brindlex it says the same, about gestures only and never more often than to a host that
// sends it the same blocks directly: the plugin's check misreading a well-formed event, not a
// malformed event of ours.
TEST(HostedPluginLog, GesturesDrawTheSameMisreadingNestedAsDirect) {
  const Played gestured{gestured_automation, {}};
  const auto direct = test_support::run_in_child([&] { return play(kZamEq, "ZamAudio-ZamEQ2", gestured); });
  const auto nested = test_support::run_in_child([&] { return play(BRINDLEX_CLAP_BUNDLE, "audio.tovik.brindlex", gestured); });
  ASSERT_EQ(direct.status, 0) << direct.standard_error;
  ASSERT_EQ(nested.status, 0) << nested.standard_error;
  const std::string misreading = "\"event->size == sizeof(clap_event_midi_t)\"";
  const std::string sizes =
      "v1 " + std::to_string(sizeof(clap_event_param_gesture_t)) + ", v2 " + std::to_string(sizeof(clap_event_midi_t));
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  };
  const auto direct_lines = lines_of(assertion_lines(direct.standard_error));
  const auto nested_lines = lines_of(assertion_lines(nested.standard_error));
  EXPECT_FALSE(direct_lines.empty()) << "the plugin's check speaks up: the harness hears it";
  EXPECT_LE(nested_lines.size(), direct_lines.size());
  for (const auto& line : nested_lines) {
    EXPECT_NE(line.find(misreading), std::string::npos) << line;
    EXPECT_NE(line.find(sizes), std::string::npos) << line;
  }
}

// A hosted plugin that registers a descriptor without offering on_fd (here a pipe that stays
// readable) is told once in the host's log, however many times the main thread is served after.
TEST(HostedPluginLog, ADescriptorWithoutOnFdIsToldOnce) {
  const auto outcome = test_support::run_in_child([]() -> int {
    setenv("BRINDLEX_FIXTURE_OWN_PIPE", "without-on-fd", 1);
    auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
    if (!bundle) return kOpened;
    auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{});
    if (!created) return kCreated;
    Instance& plugin = **created;
    const auto empty = plugin.save_state();
    if (!empty) return kLoaded;
    const auto project = test_support::with_root_attributes(
        *empty, std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + BRINDLEX_TEST_PLUGINS_BUNDLE +
                    "\" brindlexNestedPluginId=\"org.brindlex.test.effect\"");
    if (!plugin.load_state(project)) return kLoaded;
    const std::string fault = "nested plugin registered descriptors without clap.posix-fd-support on_fd";
    const auto told = [&] {
      int count = 0;
      for (const auto& [severity, message] : plugin.log_messages()) {
        if (message.find(fault) != std::string::npos) ++count;
      }
      return count;
    };
    for (int turn = 0; turn < 200 && told() == 0; ++turn) plugin.pump(std::chrono::milliseconds(10));
    if (told() == 0) return kFound;
    plugin.pump(std::chrono::milliseconds(300));  // many more turns of the main thread
    for (const auto& [severity, message] : plugin.log_messages()) std::fprintf(stderr, "log %d %s\n", severity, message.c_str());
    return told() == 1 ? 0 : kProcessed;
  });
  EXPECT_EQ(outcome.status, 0) << outcome.standard_error;
  EXPECT_NE(outcome.standard_error.find("log 3 Brindlex's hosted plugin " + std::string(BRINDLEX_TEST_PLUGINS_BUNDLE) +
                                        ": nested plugin registered descriptors without clap.posix-fd-support on_fd"),
            std::string::npos)
      << outcome.standard_error;
}

}  // namespace
}  // namespace brindlex::clap_test_host
