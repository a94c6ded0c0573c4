/*
 * Exercises the CLAP host that a nested plugin sees, calling it as a plugin would: through
 * get_extension and the function pointers in the returned tables. The callbacks leave their effect
 * in a NestedHostShared, as flags, counters, a timer list and a slot for the last loaded preset,
 * and the tests read it back from there. Flags stay set until someone clears them, so tests store
 * 0 or use exchange(0) between steps. The thread that builds the shared state passes its own id
 * and counts as the main thread; short-lived workers play the wrong thread. Storing 0 in active
 * stands for teardown, after which callbacks are refused and counted as ignored.
 */
#include "brindlex/plugin_host/nested_clap/host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "brindlex/audio_engine/realtime_guard.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

// GoogleTest builds a new fixture for each test on the thread that runs it, so counters start
// afresh and timer ids begin at 1 again.
class NestedHostTest : public testing::Test {
 protected:
  // The table comes back as an untyped pointer, so nothing checks that Extension belongs to the
  // id; the caller has to pair them correctly.
  template <class Extension>
  const Extension& extension(const char* id) {
    const void* found = clap_host().get_extension(&clap_host(), id);
    EXPECT_NE(found, nullptr) << id;
    return *static_cast<const Extension*>(found);
  }
  const clap_host_t& clap_host() { return *host_.clap_host(); }
  NestedHostShared& shared() { return *shared_; }

  // Declared before host_, because host_ is initialised from it and members are built in
  // declaration order.
  std::shared_ptr<NestedHostShared> shared_ = std::make_shared<NestedHostShared>(std::this_thread::get_id());
  NestedClapHost host_{shared_};
};

TEST_F(NestedHostTest, AnnouncesItsDescriptor) {
  EXPECT_STREQ(clap_host().name, "Brindlex DAW Container");
  EXPECT_STREQ(clap_host().vendor, "Brindlex");
  EXPECT_STREQ(clap_host().version, "0.1.0");
  EXPECT_EQ(clap_host().clap_version.major, 1U);
  EXPECT_EQ(clap_host().clap_version.minor, 2U);
  EXPECT_EQ(clap_host().clap_version.revision, 2U);
  // The C callbacks receive only the clap_host pointer and find their object through host_data, so
  // it must point at the host itself.
  EXPECT_EQ(clap_host().host_data, &host_);
}

// Ids are matched as whole strings. The refused list holds near misses, such as another case, a
// trailing space, a missing last letter and an added digit, which a prefix or case-blind
// comparison would let through.
TEST_F(NestedHostTest, AnswersExactlyItsExtensionIds) {
  const char* answered[] = {"clap.gui",           "clap.params", "clap.note-ports",
                            "clap.thread-check",  "clap.timer-support", "clap.state",
                            "clap.preset-load/2", "clap.preset-load.draft/2", "clap.latency"};
  std::set<const void*> tables;
  for (const char* id : answered) {
    const void* table = clap_host().get_extension(&clap_host(), id);
    EXPECT_NE(table, nullptr) << id;
    tables.insert(table);
  }
  EXPECT_EQ(tables.size(), 8U) << "the two preset-load ids share one table, the rest have their own";
  EXPECT_EQ(clap_host().get_extension(&clap_host(), "clap.preset-load/2"),
            clap_host().get_extension(&clap_host(), "clap.preset-load.draft/2"));
  const char* refused[] = {"clap.GUI", "clap.gui2", "clap.gui ", "clap.gu", "", "clap.log", "clap.latency2",
                           "clap.preset-load", "clap.audio-ports"};
  for (const char* id : refused) {
    EXPECT_EQ(clap_host().get_extension(&clap_host(), id), nullptr) << id;
  }
  EXPECT_EQ(clap_host().get_extension(&clap_host(), nullptr), nullptr);
}

TEST_F(NestedHostTest, ResizeRequestsStayWithinTheEditorBounds) {
  const auto& gui = extension<clap_host_gui_t>(CLAP_EXT_GUI);
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool accepted;
  };
  // Side and area are both limited. 8192 x 4096 is 33554432 pixels and passes, in either
  // orientation; 8192 x 4097 fails although 8192 is allowed as a side. 8193 x 1 fails on its width
  // alone, and a zero side is refused.
  const Case cases[] = {
      {8192, 4096, true}, {8192, 4097, false}, {0, 100, false}, {8193, 1, false},
      {1, 1, true},       {1, 8192, true},     {100, 0, false}, {4096, 8192, true},
  };
  // Kept across the cases on purpose: after a refusal the stored size must still be the one
  // accepted last.
  std::uint64_t expected_size = 0;
  for (const Case& test : cases) {
    shared().gui_requests.store(0);
    EXPECT_EQ(gui.request_resize(&clap_host(), test.width, test.height), test.accepted)
        << test.width << " x " << test.height;
    if (test.accepted) {
      // Width sits in the upper 32 bits and height in the lower, so one atomic load gives a
      // matching pair. The width is widened to 64 bits before the shift; shifting a 32-bit value
      // by 32 would be undefined.
      expected_size = std::uint64_t{test.width} << 32 | test.height;
    }
    EXPECT_EQ(shared().requested_editor_size.load(), expected_size) << test.width << " x " << test.height;
    EXPECT_EQ(shared().gui_requests.load(), test.accepted ? kGuiResizeRequested : 0U);
  }
  // A refused size is an answer to a valid call, so it does not count as an ignored callback.
  EXPECT_EQ(shared().ignored_callbacks.load(), 0U);
}

TEST_F(NestedHostTest, GuiRequestsSetTheirBitsAndAreRefusedAfterTeardown) {
  const auto& gui = extension<clap_host_gui_t>(CLAP_EXT_GUI);
  gui.resize_hints_changed(&clap_host());
  EXPECT_TRUE(gui.request_show(&clap_host()));
  EXPECT_TRUE(gui.request_hide(&clap_host()));
  gui.closed(&clap_host(), false);
  // Four calls leave four separate bits, 29 in total, so none overwrites another. exchange(0) also
  // empties the mask for the next step.
  EXPECT_EQ(shared().gui_requests.exchange(0), 1U | 4U | 8U | 16U);
  // Only a close that reports the editor as destroyed sets this flag; the plain close above left
  // it at 0.
  EXPECT_EQ(shared().closed_and_destroyed.load(), 0);
  gui.closed(&clap_host(), true);
  EXPECT_EQ(shared().closed_and_destroyed.load(), 1);

  shared().active.store(0);
  // Cleared after the closes above, so that the 0 expected below shows the late calls added
  // nothing.
  shared().gui_requests.store(0);
  EXPECT_FALSE(gui.request_show(&clap_host()));
  EXPECT_EQ(shared().ignored_callbacks.load(), 1U);
  EXPECT_FALSE(gui.request_resize(&clap_host(), 100, 100));
  gui.resize_hints_changed(&clap_host());
  clap_host().request_callback(&clap_host());
  // request_show, request_resize, resize_hints_changed and request_callback each add one: 4 after
  // teardown.
  EXPECT_EQ(shared().ignored_callbacks.load(), 4U);
  EXPECT_EQ(shared().gui_requests.load(), 0U);
  EXPECT_EQ(shared().callback_requested.load(), 0);
}

TEST_F(NestedHostTest, RescanFlagsChooseTheParameterRequests) {
  const auto& params = extension<clap_host_params_t>(CLAP_EXT_PARAMS);
  struct Case {
    std::uint32_t flags;
    bool flush;
    bool rescan;
  };
  // A change of values asks for a flush, a change of text or info for a metadata rescan, and
  // RESCAN_ALL for both. Combined flags add up, and no flags ask for nothing.
  const Case cases[] = {
      {CLAP_PARAM_RESCAN_ALL, true, true},   {CLAP_PARAM_RESCAN_TEXT, false, true},
      {CLAP_PARAM_RESCAN_VALUES, true, false}, {CLAP_PARAM_RESCAN_INFO, false, true},
      {CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_INFO, true, true},
      {1U << 5, false, true},  // an unknown higher bit asks for a rescan too
      {0, false, false},
  };
  for (const Case& test : cases) {
    // Both flags are cleared for every case, since a callback only ever raises them and an earlier
    // 1 would hide a missing one.
    shared().parameter_flush_requested.store(0);
    shared().parameter_rescan_requested.store(0);
    params.rescan(&clap_host(), test.flags);
    EXPECT_EQ(shared().parameter_flush_requested.load(), test.flush ? 1 : 0) << test.flags;
    EXPECT_EQ(shared().parameter_rescan_requested.load(), test.rescan ? 1 : 0) << test.flags;
  }
  // A clear, a restart and a note-port rescan each ask for a metadata rescan.
  const auto& note_ports = extension<clap_host_note_ports_t>(CLAP_EXT_NOTE_PORTS);
  for (int request = 0; request < 3; ++request) {
    shared().parameter_rescan_requested.store(0);
    if (request == 0) {
      params.clear(&clap_host(), 5, CLAP_PARAM_CLEAR_ALL);
    } else if (request == 1) {
      clap_host().request_restart(&clap_host());
    } else {
      note_ports.rescan(&clap_host(), CLAP_NOTE_PORTS_RESCAN_ALL);
    }
    EXPECT_EQ(shared().parameter_rescan_requested.load(), 1) << request;
  }
  params.request_flush(&clap_host());
  clap_host().request_process(&clap_host());
  // The flag was last cleared before the final case, whose flags are 0. It still being 0 shows
  // that the clear, the restart, the note-port rescan, request_flush and request_process all leave
  // it alone.
  EXPECT_EQ(shared().parameter_flush_requested.load(), 0);
}

TEST_F(NestedHostTest, LatencyChangesAreRecordedWhileActive) {
  const auto& latency = extension<clap_host_latency_t>(CLAP_EXT_LATENCY);
  latency.changed(&clap_host());
  EXPECT_EQ(shared().latency_changed.exchange(0), 1);
  shared().active.store(0);
  latency.changed(&clap_host());
  EXPECT_EQ(shared().latency_changed.load(), 0);
  EXPECT_EQ(shared().ignored_callbacks.load(), 1U);
}

TEST_F(NestedHostTest, OffersClapMidiAndMpeNoteDialects) {
  const auto& note_ports = extension<clap_host_note_ports_t>(CLAP_EXT_NOTE_PORTS);
  // 7 is 1 + 2 + 4, the CLAP, MIDI and MIDI MPE bits; the MIDI 2 bit, 8, is not offered.
  EXPECT_EQ(note_ports.supported_dialects(&clap_host()), 7U);
}

TEST_F(NestedHostTest, TimersKeepTheirBoundsAndTheirThread) {
  const auto& timers = extension<clap_host_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  clap_id id = CLAP_INVALID_ID;
  struct Case {
    std::uint32_t period_ms;
    bool accepted;
  };
  // Periods from 1 to 60000 ms are accepted, both ends included. The two accepted here receive ids
  // 1 and 2, as the unregister calls below rely on; refusals use up no id.
  for (const Case& test : {Case{0, false}, Case{60001, false}, Case{60000, true}, Case{1, true}}) {
    EXPECT_EQ(timers.register_timer(&clap_host(), test.period_ms, &id), test.accepted) << test.period_ms;
  }
  EXPECT_FALSE(timers.register_timer(&clap_host(), 10, nullptr));
  EXPECT_TRUE(timers.unregister_timer(&clap_host(), 1));
  EXPECT_TRUE(timers.unregister_timer(&clap_host(), 2));
  // The id was given back on the line before, so a second unregister finds nothing.
  EXPECT_FALSE(timers.unregister_timer(&clap_host(), 2));

  // From a worker thread: refused, counted as misplaced and ignored.
  bool worker_registered = true;
  // Joined at once, so the worker has written its answer before the test reads it. It starts as
  // true so that a call that never ran would fail the check.
  std::jthread([&] { worker_registered = timers.register_timer(&clap_host(), 10, &id); }).join();
  EXPECT_FALSE(worker_registered);
  EXPECT_EQ(host_.misplaced_calls(), 1U);
  EXPECT_EQ(shared().ignored_callbacks.load(), 1U);

  // Inside a real-time section nothing locks: refused, the refusal counted by the guard.
  {
    audio_engine::RealtimeSection section;
    EXPECT_FALSE(timers.register_timer(&clap_host(), 10, &id));
    // No timer is registered at this point, so the empty list alone proves little. The count of 2
    // below shows that this call and the registration each tried for the lock and were refused.
    EXPECT_TRUE(shared().nested_host_due_timers(shared().clock->now() + std::chrono::hours(1)).empty());
    EXPECT_EQ(section.leave().refused_locks, 2U);
  }

  // 64 at once; the 65th fails; ids go on from the last one given.
  std::vector<clap_id> ids;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(timers.register_timer(&clap_host(), 10 + i, &id)) << i;
    ids.push_back(id);
  }
  // Ids 1 and 2 are free again but not reused. The 64 new timers take 3 to 66, as 3 + 63 = 66, and
  // the refused registrations left no gap.
  EXPECT_EQ(ids.front(), 3U);
  EXPECT_EQ(ids.back(), 66U);
  EXPECT_FALSE(timers.register_timer(&clap_host(), 10, &id));
  EXPECT_EQ(shared().timer_count(), 64U);
}

TEST(NestedHost, FreshInstanceGivesTimerOneAndFiresDueTimersOncePerCall) {
  // A timer is due one period after its registration on the instance's clock.
  auto clock = std::make_shared<base::ManualClock>();
  // The manual clock stays at its start, so due times are exact: 10 ms and 1000 ms after it. Later
  // moments are passed to nested_host_due_timers directly, without moving the clock.
  auto shared = std::make_shared<NestedHostShared>(std::this_thread::get_id(), clock);
  NestedClapHost host(shared);
  const auto& timers = *static_cast<const clap_host_timer_support_t*>(
      host.clap_host()->get_extension(host.clap_host(), CLAP_EXT_TIMER_SUPPORT));
  clap_id fast = 0;
  clap_id slow = 0;
  const auto start = clock->now();
  ASSERT_TRUE(timers.register_timer(host.clap_host(), 10, &fast));
  ASSERT_TRUE(timers.register_timer(host.clap_host(), 1000, &slow));
  EXPECT_EQ(fast, 1U);
  EXPECT_EQ(slow, 2U);
  EXPECT_TRUE(shared->nested_host_due_timers(start + std::chrono::milliseconds(9)).empty());
  // Due exactly at the period's end: nothing at 9 ms, the fast timer at 10 ms.
  EXPECT_EQ(shared->nested_host_due_timers(start + std::chrono::milliseconds(10)), (std::vector<clap_id>{1}));
  // Long past both periods: each fires once, in id order, missed periods are not caught up.
  const auto later = start + std::chrono::seconds(5);
  EXPECT_EQ(shared->nested_host_due_timers(later), (std::vector<clap_id>{1, 2}));
  EXPECT_TRUE(shared->nested_host_due_timers(later).empty());
  // A timer's next due time counts from the call that fired it. Fired at 5000 ms, the fast one is
  // due again at 5010 and the slow one not before 6000.
  EXPECT_EQ(shared->nested_host_due_timers(later + std::chrono::milliseconds(10)), (std::vector<clap_id>{1}));
}

// The two answers have different sources: the main thread is recognised by the id given to the
// shared state, the audio thread by an AudioThreadScope being open. The test's own thread can
// therefore answer yes to the audio question while a scope lasts.
TEST_F(NestedHostTest, ThreadCheckAnswersTheMainThreadAndTheAudioMark) {
  const auto& check = extension<clap_host_thread_check_t>(CLAP_EXT_THREAD_CHECK);
  EXPECT_TRUE(check.is_main_thread(&clap_host()));
  EXPECT_FALSE(check.is_audio_thread(&clap_host()));
  {
    AudioThreadScope outer;
    EXPECT_TRUE(check.is_audio_thread(&clap_host()));
    { AudioThreadScope inner; }
    EXPECT_TRUE(check.is_audio_thread(&clap_host())) << "an inner scope restores the mark it found";
  }
  EXPECT_FALSE(check.is_audio_thread(&clap_host()));
  // Both start as the opposite of what is expected, so a worker that never wrote them would fail
  // the test.
  bool worker_main = true;
  bool worker_audio = false;
  std::jthread([&] {
    AudioThreadScope scope;
    worker_main = check.is_main_thread(&clap_host());
    worker_audio = check.is_audio_thread(&clap_host());
  }).join();
  EXPECT_FALSE(worker_main);
  EXPECT_TRUE(worker_audio);
}

TEST_F(NestedHostTest, StateNotificationsCountOnlyOnTheMainThreadWhileActive) {
  const auto& state = extension<clap_host_state_t>(CLAP_EXT_STATE);
  const auto& presets = extension<clap_host_preset_load_t>(CLAP_EXT_PRESET_LOAD);
  state.mark_dirty(&clap_host());
  presets.on_error(&clap_host(), 0, "/x", nullptr, 2, "missing");
  // A dirty mark and a preset load error go into the same counter, one each.
  EXPECT_EQ(shared().state_changed_notifications.load(), 2U);
  std::jthread([&] { state.mark_dirty(&clap_host()); }).join();
  EXPECT_EQ(shared().state_changed_notifications.load(), 2U);
  // This differs from registering a timer, where a call from the wrong thread is counted as
  // ignored.
  EXPECT_EQ(shared().ignored_callbacks.load(), 0U) << "from another thread it has no effect";
  shared().active.store(0);
  state.mark_dirty(&clap_host());
  EXPECT_EQ(shared().state_changed_notifications.load(), 2U);
  EXPECT_EQ(shared().ignored_callbacks.load(), 1U);
}

TEST_F(NestedHostTest, LoadedPresetReportsAreCheckedBeforeTheyAreKept) {
  const auto& presets = extension<clap_host_preset_load_t>(CLAP_EXT_PRESET_LOAD);
  // The accepted form of a managed key is the prefix followed by 64 characters; the short
  // "qx:managed:abc" below is refused.
  const std::string managed = "qx:managed:" + std::string(64, 'A');
  presets.loaded(&clap_host(), 0, "/presets/a.fxp", nullptr);
  presets.loaded(&clap_host(), 2, nullptr, managed.c_str());
  // There is a single slot, not a queue: the second report has replaced the first before anything
  // was taken.
  EXPECT_EQ(shared().nested_host_take_loaded_preset(), (presets::NativePresetLocation{2, std::nullopt, managed}));
  EXPECT_EQ(shared().nested_host_take_loaded_preset(), std::nullopt) << "taking empties the slot";

  struct Case {
    std::string name;
    std::uint32_t kind;
    const char* location;
    const char* load_key;
  };
  // A slash and 4096 letters make 4097 characters, which puts the NUL in byte 4098, one past the
  // range searched for it.
  const std::string long_location = "/" + std::string(4096, 'l');
  // In the first case 0xC3 opens a two-byte UTF-8 sequence, but "(" is not a continuation byte.
  // The others break the rules per kind: 0 wants an absolute path, 1 a non-empty key and no
  // location, 2 a full managed key.
  const Case invalid[] = {
      {"load key not UTF-8", 1, nullptr, "\xC3("},
      {"location without NUL within 4097 bytes", 0, long_location.c_str(), nullptr},
      {"relative file", 0, "presets/a.fxp", nullptr},
      {"plugin preset with a location", 1, "/a", "key"},
      {"plugin preset with an empty key", 1, nullptr, ""},
      {"managed key too short", 2, nullptr, "qx:managed:abc"},
      {"unknown kind", 3, nullptr, "key"},
  };
  for (const Case& test : invalid) {
    // A valid report fills the slot first, so the empty slot afterwards shows that a bad report
    // clears it and does not merely fail to store.
    presets.loaded(&clap_host(), 1, nullptr, "kept until a bad report");
    presets.loaded(&clap_host(), test.kind, test.location, test.load_key);
    EXPECT_EQ(shared().nested_host_take_loaded_preset(), std::nullopt) << test.name;
  }
  // Invalid reports are counted too: 2 from the start and 2 for each of the 7 cases make 16.
  EXPECT_EQ(shared().preset_loaded_notifications.load(), 2U + 2U * std::size(invalid));

  // From a worker, or after teardown: ignored, and the slot keeps what it had.
  presets.loaded(&clap_host(), 1, nullptr, "main");
  std::jthread([&] { presets.loaded(&clap_host(), 1, nullptr, "worker"); }).join();
  shared().active.store(0);
  presets.loaded(&clap_host(), 1, nullptr, "late");
  // One for the worker and one for the late call. The slot can still be taken after teardown and
  // holds "main".
  EXPECT_EQ(shared().ignored_callbacks.load(), 2U);
  EXPECT_EQ(shared().nested_host_take_loaded_preset(), (presets::NativePresetLocation{1, std::nullopt, "main"}));
}

TEST_F(NestedHostTest, APluginsOwnPresetReportReachesTheSlot) {
  // Here the fixture plugin is given this host and makes the report itself, so the path runs from
  // from_location through the plugin and back into the host's loaded callback.
  test_plugins::FixtureInstance instrument(test_plugins::kInstrumentId, &clap_host());
  const auto* preset_load = static_cast<const clap_plugin_preset_load_t*>(
      instrument.plugin().get_extension(&instrument.plugin(), CLAP_EXT_PRESET_LOAD));
  ASSERT_NE(preset_load, nullptr);
  ASSERT_TRUE(preset_load->from_location(&instrument.plugin(), 1, nullptr, "factory/Bass 1"));
  EXPECT_EQ(shared().nested_host_take_loaded_preset(), (presets::NativePresetLocation{1, std::nullopt, "factory/Bass 1"}));
}

TEST(NestedHost, CallbacksWithoutTheirHostReportAHostError) {
  auto shared = std::make_shared<NestedHostShared>(std::this_thread::get_id());
  NestedClapHost host(shared);
  // A copy, so that clearing host_data leaves the real host usable. The tables below must come
  // from the real one, because the detached copy answers get_extension with null.
  clap_host_t detached = *host.clap_host();
  detached.host_data = nullptr;
  const auto& gui = *static_cast<const clap_host_gui_t*>(host.clap_host()->get_extension(host.clap_host(), CLAP_EXT_GUI));
  const auto& note_ports = *static_cast<const clap_host_note_ports_t*>(
      host.clap_host()->get_extension(host.clap_host(), CLAP_EXT_NOTE_PORTS));
  testing::internal::CaptureStderr();
  EXPECT_EQ(detached.get_extension(&detached, CLAP_EXT_GUI), nullptr);
  EXPECT_FALSE(gui.request_show(&detached));
  EXPECT_FALSE(gui.request_show(nullptr));
  // A callback that cannot find its host still has to return something, so it gives the empty
  // answer: null, false or 0.
  EXPECT_EQ(note_ports.supported_dialects(nullptr), 0U);
  const std::string errors = testing::internal::GetCapturedStderr();
  // Missing host data and a null host pointer are reported with separate messages, and neither
  // call may leave a trace in the shared state.
  EXPECT_THAT(errors, testing::HasSubstr("[CLAP_HOST_ERROR] nested CLAP callback received a host without its host data\n"));
  EXPECT_THAT(errors, testing::HasSubstr("[CLAP_HOST_ERROR] nested CLAP callback received a null host pointer\n"));
  EXPECT_EQ(shared->gui_requests.load(), 0U);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
