// Brindlex.clap on the audio thread: a block with the host's parameter events takes no mutex and
// makes no system call but a non-blocking wake of each thread it feeds, at most once per block,
// and the change still reaches the audio in that block. The program counts pthread_mutex_lock and
// _trylock calls made inside process (see lock_counter.hpp) and, with the blocks run on a thread
// of test_support's system call probe, every system call made inside process.
#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "brindlex/test_support/code_symbols.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/system_call_probe.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();
// The bundles bind to this program's operator new, so their allocations inside process count too.
BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::clap_test_host {
namespace {

// The system calls of each probed stretch (one process call each) of the audio thread, and the
// allocations and frees of all of them.
std::vector<test_support::SystemCallLog> g_stretches;
test_support::RealtimeProbeCounts g_heap;
thread_local std::optional<test_support::SystemCallProbe> t_system_calls;
thread_local std::optional<test_support::RealtimeProbe> t_heap;

void probe(bool entering) noexcept {
  lock_counter::process_probe(entering);
  if (entering) {
    t_system_calls.emplace();
    t_heap.emplace();
  } else if (t_system_calls) {
    const auto heap = t_heap->counts();
    t_heap.reset();
    g_heap.allocations += heap.allocations;
    g_heap.frees += heap.frees;
    const auto log = t_system_calls->log();
    t_system_calls.reset();
    g_stretches.push_back(log);  // after the stretch: what this allocates is not the block's
  }
}

// Every probed stretch since `from`: filtered, with no system call but wakes, each wake's event
// written at most once in it. Empty when so; otherwise what was wrong.
std::string audio_system_calls_fault(std::size_t from) {
  if (g_stretches.size() <= from) return "no block was probed";
  for (std::size_t block = from; block < g_stretches.size(); ++block) {
    const auto& log = g_stretches[block];
    if (!log.filtered) return "block " + std::to_string(block) + " ran on a thread without the filter";
    if (log.count > log.recorded().size()) return "block " + std::to_string(block) + " made " + std::to_string(log.count) + " system calls";
    std::set<long> woken;
    for (const auto& call : log.recorded()) {
      if (test_support::system_call_from_sanitizer(call)) continue;
      if (!test_support::system_call_is_wake(call)) {
        return "block " + std::to_string(block) + " made system call " + std::to_string(call.number) + " in " +
               test_support::system_call_site(call);
      }
      if (!woken.insert(call.arguments[0]).second) return "block " + std::to_string(block) + " woke one thread twice";
    }
  }
  return {};
}

clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

TEST(BrindlexOnTheAudioThread, TakesNoMutexForBlocksWithParameterEvents) {
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{.process_probe = probe, .audio_on_calling_thread = true});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  ASSERT_TRUE(plugin.activate(48000, 32, 256));
  ASSERT_TRUE(plugin.start_processing());
  const BlockAudio input{PortAudio(2, std::vector<float>(256, 0.5f))};
  lock_counter::reset();
  // Wet to 0 %, dry to 100 %, gain moving: every parameter, in several blocks.
  const std::vector<std::vector<ParamChange>> blocks = {
      {{id_of("wet"), 0.0}},
      {{id_of("dry"), 1.0}, {id_of("gain"), 40.0 / 66.0}},
      {{id_of("gain"), 60.0 / 66.0, 100}},
      {},
  };
  BlockResult last;
  if (test_support::dynamic_type_checks_loaded()) {
    for (const auto& changes : blocks) static_cast<void>(plugin.process(input, 256, changes));
    lock_counter::reset();
  }
  const auto from = g_stretches.size();
  bool continued = true;
  const auto ran = test_support::run_counting_system_calls([&] {
    for (const auto& changes : blocks) {
      last = plugin.process(input, 256, changes);
      continued = continued && last.status == CLAP_PROCESS_CONTINUE;
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_TRUE(continued);
  EXPECT_EQ(lock_counter::counted(), 0u);
  EXPECT_EQ(audio_system_calls_fault(from), "");
  EXPECT_GT(std::abs(last.outputs[0][0][255]), 0.0f) << "the dry path carries the input";
  EXPECT_NEAR(plugin.param_value(id_of("wet")).value_or(-1), 0.0, 1e-6);
}

// The same for the DAW's automation of a hosted plugin's parameter, which goes on to that plugin
// inside the block: the fixture effect (a plugin that itself never locks) named by the project.
TEST(BrindlexOnTheAudioThread, TakesNoMutexPassingHostedAutomationOn) {
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{.process_probe = probe, .audio_on_calling_thread = true});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto empty = plugin.save_state();
  ASSERT_TRUE(empty.has_value() && empty->size() > 9);
  // The project document is JUCE's binary XML: a magic word, the text's size, the text and a NUL.
  std::string text(empty->begin() + 8, empty->end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto root = text.find("<PARAMETERS");
  ASSERT_NE(root, std::string::npos);
  text.insert(root + 11, std::string(" brindlexNestedFormat=\"clap\" brindlexNestedPluginId=\"org.brindlex.test.effect\" "
                                     "brindlexNestedBundle=\"") + BRINDLEX_TEST_PLUGINS_BUNDLE + "\"");
  std::vector<uint8_t> project(empty->begin(), empty->begin() + 4);
  const auto size = static_cast<uint32_t>(text.size() + 1);
  for (int shift = 0; shift < 32; shift += 8) project.push_back(static_cast<uint8_t>(size >> shift));
  project.insert(project.end(), text.begin(), text.end());
  project.push_back(0);
  ASSERT_TRUE(plugin.load_state(project));
  clap_id hostedGain = CLAP_INVALID_ID;
  for (const auto& info : plugin.params()) {
    if (info.name == "Gain") hostedGain = info.id;
  }
  ASSERT_NE(hostedGain, CLAP_INVALID_ID) << "the hosted effect's parameters are published";

  ASSERT_TRUE(plugin.activate(48000, 32, 256));
  ASSERT_TRUE(plugin.start_processing());
  const BlockAudio input{PortAudio(2, std::vector<float>(256, 0.5f))};
  ASSERT_EQ(plugin.process(input, 256).status, CLAP_PROCESS_CONTINUE);  // the plugin's first block
  lock_counter::reset();
  const std::vector<std::vector<ParamChange>> blocks = {
      {{hostedGain, 0, 0, CLAP_EVENT_PARAM_GESTURE_BEGIN}, {hostedGain, 0.6}},
      {{hostedGain, 0.8, 64}},
      {{hostedGain, 0.9}, {hostedGain, 0, 0, CLAP_EVENT_PARAM_GESTURE_END}},
  };
  const auto from = g_stretches.size();
  bool continued = true;
  const auto ran = test_support::run_counting_system_calls([&] {
    for (const auto& changes : blocks) continued = continued && plugin.process(input, 256, changes).status == CLAP_PROCESS_CONTINUE;
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_TRUE(continued);
  EXPECT_EQ(lock_counter::counted(), 0u);
  EXPECT_EQ(audio_system_calls_fault(from), "");
  EXPECT_NEAR(plugin.param_value(hostedGain).value_or(-1), 0.9, 1e-6);
  plugin.stop_processing();
  plugin.deactivate();
}

// The whole road of a project: Brindlex with a nested zam-plugins CLAP effect (ZamEQ2) and a VST3
// rack insert (ZamCompX2, hosted through JUCE), the host automating Brindlex's own gain and a
// parameter of each hosted plugin. Brindlex's own code takes no lock, allocates nothing and makes
// no system call but wakes. Each lock call is named by the function that made it: the hosted
// plugins' own (their libraries) and JUCE's VST3 hosting (inside the Brindlex bundle) are counted
// apart; the case without the insert shows that nothing of JUCE locks on the CLAP road.
struct RoadCase {
  const char* name;
  bool withInsert;
  friend void PrintTo(const RoadCase& road, std::ostream* out) { *out << road.name; }
};

class WholeRoad : public ::testing::TestWithParam<RoadCase> {};

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LockOwners {
  uint64_t hostedPlugins = 0;    // inside a zam-plugins library
  uint64_t juceVst3Hosting = 0;  // JUCE's VST3 hosting, inside the Brindlex bundle
  // A lock wrapper as the caller (JUCE's CriticalSection::enter, std::mutex::lock): an optimised
  // build inlines or tail-calls it, so the caller named is the code that locked; a debug build does
  // not, and that code is lost.
  uint64_t lockWrapper = 0;
  std::vector<std::string> others;  // anything else: Brindlex's own code, or a library it calls
};

LockOwners ownersOf(const std::vector<const void*>& callers) {
  const std::filesystem::path brindlex = std::filesystem::canonical(BRINDLEX_CLAP_BUNDLE);
  LockOwners owners;
  for (const void* caller : callers) {
    const auto site = test_support::code_site_of(caller);
    const std::string& name = site.function;
    std::error_code failed;
    if (site.file.starts_with("/usr/lib/clap/") || site.file.starts_with("/usr/lib/vst3/")) {
      ++owners.hostedPlugins;
    } else if (std::filesystem::equivalent(site.file, brindlex, failed) &&
               (name == "_ZNK4juce15CriticalSection5enterEv" || name == "_ZNSt5mutex4lockEv" ||
                name == "_ZL20__gthread_mutex_lockP15pthread_mutex_t")) {
      ++owners.lockWrapper;
    } else if (std::filesystem::equivalent(site.file, brindlex, failed) &&
               (name.starts_with("_ZN4juce") || name.starts_with("_ZNK4juce")) &&
               // The event lists of each block, and the message-thread check of a parameter the
               // plugin reports (JUCE's controller dispatcher asks it on every push).
               (name.find("VST3") != std::string::npos || name.find("MidiEventList") != std::string::npos ||
                name.find("isThisTheMessageThread") != std::string::npos)) {
      ++owners.juceVst3Hosting;
    } else {
      owners.others.push_back(site.file + " " + (name.empty() ? "an unnamed function" : name));
    }
  }
  return owners;
}

TEST_P(WholeRoad, BrindlexsOwnCodeNeitherLocksNorAllocatesNorEntersTheKernel) {
  const RoadCase& road = GetParam();
  const test_support::TemporaryFolder folder("brindlex-realtime-road");
  const auto projectPath = folder.path() / "project.bin";
  std::vector<std::string> maker{BRINDLEX_MAIN_ROAD_PROJECT, projectPath.string(), "/usr/lib/clap/ZamEQ2.clap"};
  if (road.withInsert) maker.emplace_back("/usr/lib/vst3/ZamCompX2.vst3");
  test_support::SpawnedProgram making(maker);
  ASSERT_TRUE(making.started());
  ASSERT_EQ(making.wait(std::chrono::seconds(120)), 0) << "the project maker failed";
  const auto project = file_bytes(projectPath);
  ASSERT_FALSE(project.empty());

  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{.process_probe = probe, .audio_on_calling_thread = true});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  ASSERT_TRUE(plugin.load_state(project));
  clap_id masterGain = CLAP_INVALID_ID;
  clap_id makeup = CLAP_INVALID_ID;
  for (const auto& info : plugin.params()) {
    if (info.name == "Master Gain") masterGain = info.id;
    if (info.name.starts_with("FX ZamCompX2") && info.name.ends_with("/ Makeup")) makeup = info.id;
  }
  ASSERT_NE(masterGain, CLAP_INVALID_ID) << "the nested effect's parameters are published";
  ASSERT_EQ(makeup != CLAP_INVALID_ID, road.withInsert) << "the insert's parameters are published with it";
  ASSERT_TRUE(plugin.activate(48000, 32, 256));
  ASSERT_TRUE(plugin.start_processing());
  const BlockAudio input{PortAudio(2, std::vector<float>(256, 0.25f))};
  // The first blocks start the plugins and settle their bridges.
  for (int block = 0; block < 16; ++block) ASSERT_EQ(plugin.process(input, 256).status, CLAP_PROCESS_CONTINUE);

  std::vector<std::vector<ParamChange>> blocks = {
      {{id_of("gain"), 40.0 / 66.0}, {masterGain, 0.6}},
      {{id_of("gain"), 50.0 / 66.0, 128}},
      {{masterGain, 0.7, 64}},
      {{id_of("wet"), 0.5}},
  };
  if (road.withInsert) {
    blocks[1].push_back({makeup, 0.4, 32});
    blocks[3].push_back({makeup, 0.2});
  }
  constexpr int kRounds = 8;
  lock_counter::reset();
  g_heap = {};
  const auto from = g_stretches.size();
  bool continued = true;
  const auto ran = test_support::run_counting_system_calls([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& changes : blocks) continued = continued && plugin.process(input, 256, changes).status == CLAP_PROCESS_CONTINUE;
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_TRUE(continued);
  EXPECT_EQ(audio_system_calls_fault(from), "");
  EXPECT_EQ(g_heap, test_support::RealtimeProbeCounts{}) << g_heap.allocations << " allocations, " << g_heap.frees << " frees";

  const auto callers = lock_counter::callers();
  ASSERT_EQ(callers.size(), lock_counter::counted()) << "every lock call is named";
  const LockOwners owners = ownersOf(callers);
  EXPECT_TRUE(owners.others.empty()) << owners.others.size() << " lock calls of Brindlex's own, the first in " << owners.others.front();
  if (!road.withInsert) {
    EXPECT_EQ(owners.juceVst3Hosting, 0u);
    EXPECT_EQ(owners.lockWrapper, 0u) << "nothing locks on the road without a VST3 insert";
  }
#ifdef NDEBUG
  EXPECT_EQ(owners.lockWrapper, 0u) << "an optimised build names the code behind every lock";
#endif
  const auto blockCount = static_cast<double>(kRounds * blocks.size());
  RecordProperty("hosted_plugin_locks_per_block", std::to_string(static_cast<double>(owners.hostedPlugins) / blockCount));
  RecordProperty("juce_vst3_hosting_locks_per_block", std::to_string(static_cast<double>(owners.juceVst3Hosting) / blockCount));
  std::printf("%s: per block, %.2f locks of the hosted plugins, %.2f of JUCE's VST3 hosting\n", road.name,
              static_cast<double>(owners.hostedPlugins) / blockCount, static_cast<double>(owners.juceVst3Hosting) / blockCount);
  plugin.stop_processing();
  plugin.deactivate();
}

INSTANTIATE_TEST_SUITE_P(Projects, WholeRoad,
                         ::testing::Values(RoadCase{"NestedClapEffect", false}, RoadCase{"NestedClapEffectAndVst3Insert", true}),
                         [](const ::testing::TestParamInfo<RoadCase>& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace brindlex::clap_test_host
