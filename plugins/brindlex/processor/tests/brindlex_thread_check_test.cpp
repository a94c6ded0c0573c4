// Every entry point of Brindlex.clap checks the thread it is called on: a call from the wrong
// thread reaches the host's log as the host's misbehaviour, once, naming the entry; the same call
// on its own thread is not reported.
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace brindlex::clap_test_host {
namespace {

// Calls each row of a table of CLAP entries twice on one plugin instance, first on the thread the
// row names and then on another, and compares what the test host recorded with a text derived from
// the same row. The fixture opens the bundle, creates an instance and brings it to the row's state
// before the test body runs, so rows share no plugin state. Every row runs under two hosts, one
// with the thread check and one without. Init and destroy belong to creating and ending the
// instance itself, so they have a test of their own that changes the claimed main thread instead.
enum class Belongs { main, audio, main_or_audio, any };

// The call runs twice on the same instance, on the right thread and then on the wrong one, so the
// expectations inside it must hold both times: a misplaced call is expected to give the same
// answer as a proper one.
struct EntryCase {
  // This is the exact start of the expected report and, with dots replaced, the start of the
  // test's name, so it has to match the plugin's spelling and be unique in the table.
  const char* entry;
  Belongs belongs;
  // Brought about on the right threads before the call.
  bool active = false;
  // Needs active as well: SetUp activates first and only then starts processing, and no row sets
  // this flag alone.
  bool processing = false;
  std::function<void(Instance&)> call;
};

const clap_plugin_t* plugin_of(Instance& instance) { return &instance.plugin(); }
// This accessor and the ones below dereference the table directly, so the plugin has to offer the
// extension. The lookup runs on whichever thread runs the row, and since exactly one report is
// expected afterwards, it must not add one.
const clap_plugin_params_t& params(Instance& i) { return *i.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS); }
const clap_plugin_gui_t& gui(Instance& i) { return *i.extension<clap_plugin_gui_t>(CLAP_EXT_GUI); }
const clap_plugin_audio_ports_t& audio_ports(Instance& i) { return *i.extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS); }
const clap_plugin_note_ports_t& note_ports(Instance& i) { return *i.extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS); }
const clap_plugin_render_t& render(Instance& i) { return *i.extension<clap_plugin_render_t>(CLAP_EXT_RENDER); }

// The block has zero frames, no audio ports and no event lists, as everything else in the struct
// is zeroed. The status must be CLAP_PROCESS_CONTINUE from the wrong thread too, so a misplaced
// call is reported but not turned into an error.
void process_empty_block(Instance& i) {
  clap_process_t process{};
  // In CLAP -1 means that no steady time is available; the zeroed value would claim a block at
  // time 0.
  process.steady_time = -1;
  const auto status = i.plugin().process(plugin_of(i), &process);
  EXPECT_EQ(status, CLAP_PROCESS_CONTINUE);
}

// The two flags after the thread are active and processing, and they describe the state before the
// first call: start_processing begins active but not yet processing, while stop_processing and
// process need both.
const EntryCase kEntries[] = {
    {"plugin.activate", Belongs::main, false, false,
     [](Instance& i) { static_cast<void>(i.plugin().activate(plugin_of(i), 48000, 1, 256)); }},
    {"plugin.deactivate", Belongs::main, true, false, [](Instance& i) { i.plugin().deactivate(plugin_of(i)); }},
    {"plugin.start_processing", Belongs::audio, true, false,
     [](Instance& i) { EXPECT_TRUE(i.plugin().start_processing(plugin_of(i))); }},
    {"plugin.stop_processing", Belongs::audio, true, true, [](Instance& i) { i.plugin().stop_processing(plugin_of(i)); }},
    {"plugin.reset", Belongs::audio, true, false, [](Instance& i) { i.plugin().reset(plugin_of(i)); }},
    {"plugin.process", Belongs::audio, true, true, process_empty_block},
    {"plugin.on_main_thread", Belongs::main, false, false, [](Instance& i) { i.plugin().on_main_thread(plugin_of(i)); }},
    {"plugin.get_extension", Belongs::any, false, false,
     [](Instance& i) { EXPECT_NE(i.plugin().get_extension(plugin_of(i), CLAP_EXT_PARAMS), nullptr); }},
    {"params.count", Belongs::main, false, false, [](Instance& i) { EXPECT_EQ(params(i).count(plugin_of(i)), 3u); }},
    {"params.get_info", Belongs::main, false, false,
     [](Instance& i) {
       clap_param_info_t info{};
       EXPECT_TRUE(params(i).get_info(plugin_of(i), 0, &info));
     }},
    {"params.get_value", Belongs::main, false, false,
     [](Instance& i) {
       double value = 0;
       // get_info above takes an index, but this call takes a parameter id. Index 0 exists while
       // id 0 is expected to be refused, and a refusal on the right thread must not count as
       // misbehaviour.
       EXPECT_FALSE(params(i).get_value(plugin_of(i), 0, &value));
     }},
    {"params.value_to_text", Belongs::main, false, false,
     [](Instance& i) {
       char text[64];
       EXPECT_FALSE(params(i).value_to_text(plugin_of(i), 0, 0.5, text, sizeof text));
     }},
    {"params.text_to_value", Belongs::main, false, false,
     [](Instance& i) {
       double value = 0;
       EXPECT_FALSE(params(i).text_to_value(plugin_of(i), 0, "1", &value));
     }},
    {"params.flush", Belongs::main_or_audio, false, false, [](Instance& i) { EXPECT_TRUE(i.flush_params({}).empty()); }},
    {"state.save", Belongs::main, false, false, [](Instance& i) { EXPECT_TRUE(i.save_state().has_value()); }},
    {"state.load", Belongs::main, false, false, [](Instance& i) { static_cast<void>(i.load_state({})); }},
    {"audio_ports.count", Belongs::main, false, false, [](Instance& i) { EXPECT_EQ(audio_ports(i).count(plugin_of(i), true), 1u); }},
    {"audio_ports.get", Belongs::main, false, false,
     [](Instance& i) {
       clap_audio_port_info_t info{};
       // The false asks for the first output port, while the count row above asks about inputs, so
       // between them the rows touch both directions.
       EXPECT_TRUE(audio_ports(i).get(plugin_of(i), 0, false, &info));
     }},
    {"note_ports.count", Belongs::main, false, false, [](Instance& i) { EXPECT_EQ(note_ports(i).count(plugin_of(i), true), 1u); }},
    {"note_ports.get", Belongs::main, false, false,
     [](Instance& i) {
       clap_note_port_info_t info{};
       EXPECT_TRUE(note_ports(i).get(plugin_of(i), 0, true, &info));
     }},
    {"latency.get", Belongs::main, false, false,
     [](Instance& i) { EXPECT_EQ(i.extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY)->get(plugin_of(i)), 0u); }},
    {"tail.get", Belongs::main_or_audio, false, false,
     [](Instance& i) { EXPECT_EQ(i.extension<clap_plugin_tail_t>(CLAP_EXT_TAIL)->get(plugin_of(i)), 0u); }},
    {"render.has_hard_realtime_requirement", Belongs::main, false, false,
     [](Instance& i) { EXPECT_FALSE(render(i).has_hard_realtime_requirement(plugin_of(i))); }},
    {"render.set", Belongs::main, false, false, [](Instance& i) { EXPECT_TRUE(render(i).set(plugin_of(i), CLAP_RENDER_REALTIME)); }},
    {"gui.is_api_supported", Belongs::main, false, false,
     [](Instance& i) { EXPECT_TRUE(gui(i).is_api_supported(plugin_of(i), CLAP_WINDOW_API_X11, false)); }},
    {"gui.get_preferred_api", Belongs::main, false, false,
     [](Instance& i) {
       const char* api = nullptr;
       bool floating = true;
       // Only the success of the call is checked; the API name and the floating flag that come
       // back are not compared.
       EXPECT_TRUE(gui(i).get_preferred_api(plugin_of(i), &api, &floating));
     }},
    {"gui.create", Belongs::main, false, false,
     [](Instance& i) { EXPECT_TRUE(gui(i).create(plugin_of(i), CLAP_WINDOW_API_X11, false)); }},
    {"gui.destroy", Belongs::main, false, false, [](Instance& i) { gui(i).destroy(plugin_of(i)); }},
    {"gui.set_scale", Belongs::main, false, false, [](Instance& i) { EXPECT_FALSE(gui(i).set_scale(plugin_of(i), 2.0)); }},
    {"gui.get_size", Belongs::main, false, false,
     [](Instance& i) {
       uint32_t width = 0, height = 0;
       // The instance is new and this row creates no gui, so there is no size to give and false is
       // the expected answer.
       EXPECT_FALSE(gui(i).get_size(plugin_of(i), &width, &height));
     }},
    {"gui.can_resize", Belongs::main, false, false, [](Instance& i) { EXPECT_FALSE(gui(i).can_resize(plugin_of(i))); }},
    {"gui.get_resize_hints", Belongs::main, false, false,
     [](Instance& i) {
       clap_gui_resize_hints_t hints{};
       // The hints call succeeds even though can_resize answers false in the row above.
       EXPECT_TRUE(gui(i).get_resize_hints(plugin_of(i), &hints));
     }},
    {"gui.adjust_size", Belongs::main, false, false,
     [](Instance& i) {
       uint32_t width = 100, height = 100;
       EXPECT_FALSE(gui(i).adjust_size(plugin_of(i), &width, &height));
     }},
    {"gui.set_size", Belongs::main, false, false, [](Instance& i) { EXPECT_FALSE(gui(i).set_size(plugin_of(i), 100, 100)); }},
    {"gui.set_parent", Belongs::main, false, false,
     [](Instance& i) {
       clap_window_t window{};
       window.api = CLAP_WINDOW_API_X11;
       // The API name is one the plugin supports, but no gui was created on this instance, so the
       // parent is refused.
       EXPECT_FALSE(gui(i).set_parent(plugin_of(i), &window));
     }},
    {"gui.set_transient", Belongs::main, false, false,
     [](Instance& i) {
       clap_window_t window{};
       EXPECT_FALSE(gui(i).set_transient(plugin_of(i), &window));
     }},
    {"gui.suggest_title", Belongs::main, false, false, [](Instance& i) { gui(i).suggest_title(plugin_of(i), "Brindlex"); }},
    {"gui.show", Belongs::main, false, false, [](Instance& i) { EXPECT_FALSE(gui(i).show(plugin_of(i))); }},
    {"gui.hide", Belongs::main, false, false, [](Instance& i) { EXPECT_FALSE(gui(i).hide(plugin_of(i))); }},
    {"timer_support.on_timer", Belongs::main, false, false,
     [](Instance& i) { i.extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT)->on_timer(plugin_of(i), 12345); }},
    {"posix_fd_support.on_fd", Belongs::main, false, false,
     [](Instance& i) {
       // No open descriptor is ever -1, so the call reaches the entry without naming a real file.
       i.extension<clap_plugin_posix_fd_support_t>(CLAP_EXT_POSIX_FD_SUPPORT)->on_fd(plugin_of(i), -1, CLAP_POSIX_FD_READ);
     }},
};

// The name becomes the suffix of the test's name; the flag goes to HostOptions and also decides in
// the test body whether a stray thread can be told from the audio thread.
struct HostCase {
  const char* name;
  bool thread_check;
};

class EntryThreads : public ::testing::TestWithParam<std::tuple<EntryCase, HostCase>> {
 protected:
  // A fatal assertion here keeps the test body from running, so the body may use the plugin
  // without checking it. The order is fixed: bundle, instance, activation, processing.
  void SetUp() override {
    auto opened = Bundle::open(BRINDLEX_CLAP_BUNDLE);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
    const auto& host = std::get<1>(GetParam());
    auto created = Instance::create(*bundle, "audio.tovik.brindlex", HostOptions{.thread_check = host.thread_check});
    ASSERT_TRUE(created.has_value()) << created.error().text();
    plugin = std::move(*created);
    const auto& entry = std::get<0>(GetParam());
    if (entry.active) {
      ASSERT_TRUE(plugin->activate(48000, 1, 256));
    }
    if (entry.processing) {
      ASSERT_TRUE(plugin->start_processing());
    }
  }
  // Declared before the plugin, so it is destroyed after it: the instance runs code that the
  // bundle holds.
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> plugin;
};

// Without the host's thread check the plugin can only tell its main thread (init's) from the rest,
// which all count as audio: a stray thread then passes for the audio thread.
TEST_P(EntryThreads, AWrongThreadIsReportedOnceAndTheRightOneNever) {
  const auto& [entry, host] = GetParam();
  Instance& instance = *plugin;
  // The test's own thread is the main one, so entries of the main thread, of either thread or of
  // any thread are called directly, and only audio entries are handed over.
  const auto on_right_thread = [&] {
    if (entry.belongs == Belongs::audio) {
      instance.run_on_audio_thread([&] { entry.call(instance); });
    } else {
      entry.call(instance);
    }
  };
  // For an audio entry the main thread is already wrong. The others need a stray thread, because
  // the audio thread would be a proper caller for those that belong to main or audio.
  const auto on_wrong_thread = [&] {
    if (entry.belongs == Belongs::audio) {
      entry.call(instance);
    } else {
      instance.run_on_stray_thread([&] { entry.call(instance); });
    }
  };
  // Where the first call changes the plugin's state (activate, stop processing), the second is a
  // no-op apart from its check.
  on_right_thread();
  // Fatal, since a report made here would be mixed with the one the wrong call is meant to cause.
  ASSERT_EQ(instance.requests().host_misbehaving, 0) << "called on its own thread";
  on_wrong_thread();

  // Without the thread check only main_or_audio rows change their outcome: the stray thread counts
  // as audio there. A main row is still reported because the stray thread is not init's, and an
  // audio row because its wrong thread is init's.
  const bool stray_passes = entry.belongs == Belongs::any || (!host.thread_check && entry.belongs == Belongs::main_or_audio);
  if (stray_passes) {
    EXPECT_TRUE(instance.misbehaving_reports().empty());
    return;
  }
  // Rows that belong to any thread have returned by now, so the last branch stands for main alone.
  const char* where = entry.belongs == Belongs::audio           ? " called outside the audio thread"
                      : entry.belongs == Belongs::main_or_audio ? " called outside the main and audio threads"
                                                                : " called outside the main thread";
  // The whole list is compared, so a second report or one from another entry fails too. For
  // params.flush with the thread check it must be just "params.flush called outside the main and
  // audio threads".
  EXPECT_EQ(instance.misbehaving_reports(), std::vector<std::string>{std::string(entry.entry) + where});
}

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, EntryThreads,
                         ::testing::Combine(::testing::ValuesIn(kEntries),
                                            ::testing::Values(HostCase{"WithThreadCheck", true}, HostCase{"WithoutThreadCheck", false})),
                         [](const auto& test) {
                           // A GoogleTest name may not hold a dot, so plugin.activate under the
                           // first host becomes plugin_activate_WithThreadCheck.
                           std::string name = std::string(std::get<0>(test.param).entry) + "_" + std::get<1>(test.param).name;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

// Init and destroy cannot be moved to another thread in a running host, so the host names another
// thread as its main one instead: then both are called off the main thread, as the host sees it.
TEST(LifeEntryThreads, InitAndDestroyOffTheMainThreadAreReported) {
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  std::thread::id elsewhere;
  // The join makes the write to the id visible here before it is read. Only the id is needed, as a
  // value that differs from this thread's own.
  std::thread([&] { elsewhere = std::this_thread::get_id(); }).join();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{.claimed_main_thread = elsewhere});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto reports = plugin.misbehaving_reports();
  ASSERT_FALSE(reports.empty());
  // Creating the instance can bring about further main-thread calls that are reported as well, so
  // only the first report is compared here and only the last one after destroy.
  EXPECT_EQ(reports.front(), "plugin.init called outside the main thread");
  plugin.destroy_plugin();
  // The instance keeps its reports after the plugin is destroyed, which is what lets destroy's own
  // report be read.
  EXPECT_EQ(plugin.misbehaving_reports().back(), "plugin.destroy called outside the main thread");

  // A host that says this thread is main hears nothing of either.
  auto welcome = Instance::create(**bundle, "audio.tovik.brindlex");
  ASSERT_TRUE(welcome.has_value()) << welcome.error().text();
  (*welcome)->destroy_plugin();
  EXPECT_TRUE((*welcome)->misbehaving_reports().empty());
}

}  // namespace
}  // namespace brindlex::clap_test_host
