// The wrapper seen from a host, around a processor that changes its parameters, latency and values
// on its own.
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace brindlex::clap_test_host {
namespace {

// The tests address parameters by text id, so the wrapper has to number them with this same hash
// or no change sent here would find its parameter. Each step multiplies by 31 and adds the next
// byte, wrapping modulo 2^32: "ab" gives 97 * 31 + 98 = 3105, and an empty text gives 0.
clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  // The cast keeps a byte above 127 positive; where char is signed it would otherwise be
  // sign-extended and give another id.
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

// AudioParameterInt 0..5 normalized.
double command(int value) { return value / 5.0; }

// Gives each test a fresh bundle and an instance that is not yet activated, so request counts
// start from zero and a test can compare them with exact numbers.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Bundle::open(WRAPPER_TEST_BUNDLE);
    // A fatal failure here ends SetUp and skips the test body, so no test runs with a null plugin.
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
    auto created = Instance::create(*bundle, "org.brindlex.wrapper-test");
    ASSERT_TRUE(created.has_value()) << created.error().text();
    plugin = std::move(*created);
  }
  void TearDown() override {
    // TearDown runs even after SetUp failed, when there is no instance to ask.
    if (plugin != nullptr) {
      EXPECT_EQ(plugin->requests().off_main_thread, 0);
      EXPECT_EQ(plugin->requests().host_misbehaving, 0) << "every call here is on its own thread";
    }
  }
  // Delivers one command through a params flush, then serves the main thread for 30 ms so that
  // timers and requested callbacks can run. What the flush itself reports is dropped. As the
  // checks below show, 1 adds "Extra", 2 removes it, 3 changes the latency, 4 moves "level" to
  // 0.25 and 5 adds "Extra" without announcing it.
  void send(int value) {
    plugin->flush_params({{id_of("command"), command(value)}});
    plugin->pump(std::chrono::milliseconds(30));
  }
  // Reads the list from the plugin again at each call, so it shows what a host would see at that
  // moment.
  bool has_param(std::string_view name) const {
    const auto params = plugin->params();
    return std::any_of(params.begin(), params.end(), [&](const ParamInfo& info) { return info.name == name; });
  }
  // Declared before the instance because members are destroyed in reverse order: the plugin has to
  // go before the bundle that made it.
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> plugin;
};

TEST_F(Wrapper, AParameterListChangeWhileDeactivatedIsRescannedAtOnce) {
  ASSERT_EQ(plugin->params().size(), 2u);
  send(1);
  EXPECT_TRUE(has_param("Extra"));
  // A copy of the counts at this moment; later requests do not show in it, so tests that go on
  // call requests() again.
  const auto requests = plugin->requests();
  EXPECT_EQ(requests.params_rescan, 1);
  EXPECT_NE(requests.params_rescan_flags & CLAP_PARAM_RESCAN_ALL, 0u);
  // CLAP lets the whole list be rescanned while the plugin is inactive, so no restart is needed to
  // get there.
  EXPECT_EQ(requests.restart, 0);
  EXPECT_TRUE(plugin->param_value(id_of("extra")).has_value());
}

TEST_F(Wrapper, AnUnannouncedListChangeIsFoundByThePoll) {
  send(5);
  EXPECT_TRUE(has_param("Extra"));
  EXPECT_EQ(plugin->requests().params_rescan, 1);
}

TEST_F(Wrapper, AParameterListChangeWhileActiveWaitsForARestart) {
  // "Extra" is added while still inactive, which already uses up one rescan. The removal under
  // test is therefore the second one counted at the end.
  send(1);
  ASSERT_TRUE(has_param("Extra"));
  ASSERT_TRUE(plugin->activate(48000, 1, 256));
  send(2);
  EXPECT_TRUE(has_param("Extra")) << "the list must not change while the host runs the plugin";
  EXPECT_EQ(plugin->requests().restart, 1);
  EXPECT_EQ(plugin->requests().params_clear, 0);
  plugin->deactivate();
  // The held-back list takes effect within deactivate itself, before any pump; the notices to the
  // host follow later, from the main-thread service.
  EXPECT_FALSE(has_param("Extra"));
  EXPECT_EQ(plugin->requests().params_clear, 0) << "not from inside the host's deactivate";
  plugin->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(plugin->cleared_param_ids(), std::vector<clap_id>{id_of("extra")});
  EXPECT_EQ(plugin->requests().params_rescan, 2);
}

TEST_F(Wrapper, LatencyChangesGoThroughARestartWhileActive) {
  const auto* latency = plugin->extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
  ASSERT_NE(latency, nullptr);
  EXPECT_EQ(latency->get(&plugin->plugin()), 0u);
  ASSERT_TRUE(plugin->activate(48000, 1, 256));
  send(3);
  EXPECT_EQ(plugin->requests().restart, 1);
  EXPECT_EQ(plugin->requests().latency_changed, 0);
  // The plugin already answers with the new value although the host has not been told of it; the
  // restart request is the sole sign so far.
  EXPECT_EQ(latency->get(&plugin->plugin()), 64u);
  const auto* tail = plugin->extension<clap_plugin_tail_t>(CLAP_EXT_TAIL);
  ASSERT_NE(tail, nullptr);
  // Tail is counted in samples: 24000 at 48000 Hz is half a second.
  EXPECT_EQ(tail->get(&plugin->plugin()), 24000u);
}

TEST_F(Wrapper, ANewLatencyIsAnnouncedOnceActivated) {
  send(3);
  EXPECT_EQ(plugin->requests().latency_changed, 0) << "a deactivated plugin waits for its activate";
  ASSERT_TRUE(plugin->activate(48000, 1, 256));
  EXPECT_EQ(plugin->requests().latency_changed, 0) << "not from inside the host's activate";
  plugin->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(plugin->requests().latency_changed, 1);
  // A second round with the latency still at 64. The count has to stay at 1, so the notice depends
  // on a changed value and not on each activation.
  plugin->deactivate();
  ASSERT_TRUE(plugin->activate(48000, 1, 256));
  plugin->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(plugin->requests().latency_changed, 1) << "the same latency again needs no notice";
}

TEST_F(Wrapper, PluginSideChangesReachTheHostThroughAFlush) {
  send(4);
  EXPECT_GT(plugin->requests().params_flush, 0);
  // A flush with no input changes, used purely to collect what the plugin has waiting to report.
  const auto reported = plugin->flush_params({});
  ASSERT_FALSE(reported.empty());
  // The last entry is checked because it is the value a host ends up with, whatever was reported
  // before it.
  EXPECT_EQ(reported.back().id, id_of("level"));
  EXPECT_NEAR(reported.back().value, 0.25, 1e-6);
  EXPECT_TRUE(plugin->flush_params({}).empty()) << "each change is reported once";
  // Every flush reached the processor's hook.
  const auto state = plugin->save_state();
  ASSERT_TRUE(state.has_value());
  // Three flushes: the one inside send and the two empty ones above.
  EXPECT_EQ(std::string(state->begin(), state->end()), "flushes=3");
}

TEST_F(Wrapper, TheHostsOwnChangesAreNotReportedBack) {
  // Reported back, they would reach the host as the plugin's edits (automation writing itself).
  EXPECT_TRUE(plugin->flush_params({{id_of("level"), 0.75}}).empty());
  // If the value cannot be read, -1 stands in for it, which is far enough from 0.75 to fail the
  // check.
  EXPECT_NEAR(plugin->param_value(id_of("level")).value_or(-1), 0.75, 1e-6);
  ASSERT_TRUE(plugin->activate(48000, 1, 64));
  ASSERT_TRUE(plugin->start_processing());
  const auto result = plugin->process(BlockAudio{PortAudio{std::vector<float>(64, 0.8f)}}, 64, {{id_of("level"), 0.5}});
  EXPECT_TRUE(result.output_param_values.empty());
  EXPECT_EQ(plugin->requests().params_flush, 0);
  // The plugin's own changes still go out.
  plugin->stop_processing();
  plugin->deactivate();
  send(4);
  const auto reported = plugin->flush_params({});
  // Exactly one entry also shows that neither of the host's earlier values, 0.75 and 0.5, was left
  // queued as a report.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].id, id_of("level"));
}

// A processor that drives something of its own (a hosted plugin) must hear the host's changes and
// gestures before the block they come with, not afterwards on the message thread.
TEST_F(Wrapper, TheHostsChangesAndGesturesReachTheProcessorBeforeTheirBlock) {
  ASSERT_TRUE(plugin->activate(48000, 1, 64));
  ASSERT_TRUE(plugin->start_processing());
  const clap_id level = id_of("level");
  // All three events have time 0, so their order in the list is all that places the value inside
  // the gesture.
  const auto result = plugin->process(BlockAudio{PortAudio{std::vector<float>(64, 0.8f)}}, 64,
                                      {{level, 0, 0, CLAP_EVENT_PARAM_GESTURE_BEGIN}, {level, 0.5}, {level, 0, 0, CLAP_EVENT_PARAM_GESTURE_END}});
  ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
  plugin->stop_processing();
  plugin->deactivate();
  const auto state = plugin->save_state();
  ASSERT_TRUE(state.has_value());
  // The hooks are recorded in the order sent, with the block after them. No flush is counted
  // because the changes came in through process.
  EXPECT_EQ(std::string(state->begin(), state->end()), "flushes=0 hooks=bveP");
}

TEST_F(Wrapper, ChangesTheProcessorMakesWhileProcessingGoOutWithTheBlock) {
  ASSERT_TRUE(plugin->activate(48000, 1, 64));
  ASSERT_TRUE(plugin->start_processing());
  const auto result = plugin->process(BlockAudio{PortAudio{std::vector<float>(64, 0.8f)}}, 64, {{id_of("command"), command(4)}});
  ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
  ASSERT_EQ(result.output_param_values.size(), 1u);
  EXPECT_EQ(result.output_param_values[0].id, id_of("level"));
  EXPECT_NEAR(result.output_param_values[0].value, 0.25, 1e-6);
  // 0.8 in times the new level 0.25 gives 0.2, so the command already took effect in the block
  // that carried it.
  EXPECT_FLOAT_EQ(result.outputs[0][0][10], 0.2f);
  EXPECT_EQ(plugin->requests().params_flush, 0) << "a change made while processing needs no flush";
  EXPECT_TRUE(plugin->process(BlockAudio{PortAudio{std::vector<float>(64, 0.8f)}}, 64).output_param_values.empty())
      << "each change is reported once";
  plugin->stop_processing();
}

TEST_F(Wrapper, ProcessesMonoThroughTheProcessorAndRefusesOversizedBlocks) {
  EXPECT_EQ(plugin->ports().input_channels, std::vector<uint32_t>{1});
  ASSERT_TRUE(plugin->activate(48000, 1, 64));
  ASSERT_TRUE(plugin->start_processing());
  const BlockAudio input{PortAudio{std::vector<float>(64, 0.8f)}};
  const auto result = plugin->process(input, 64, {{id_of("level"), 0.5}});
  ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
  // 0.8 in times a level of 0.5 gives 0.4.
  EXPECT_FLOAT_EQ(result.outputs[0][0][10], 0.4f);
  // One frame more than the 64 promised to activate, so the call has to fail rather than process
  // part of the block.
  EXPECT_EQ(plugin->process(BlockAudio{PortAudio{std::vector<float>(65, 0.8f)}}, 65).status, CLAP_PROCESS_ERROR);
}

// Only what the processor has is offered: it has no editor and no MIDI; the host's loop drives
// JUCE's only where the host offers timers or descriptors.
TEST(WrapperExtensions, AreOfferedOnlyWhereTheProcessorAndHostHaveThem) {
  auto bundle = Bundle::open(WRAPPER_TEST_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  const struct {
    HostOptions host;
    bool timer_support;
    bool fd_support;
  } hosts[] = {
      {HostOptions{}, true, true},
      {HostOptions{.timer_support = true, .posix_fd_support = false}, true, false},
      {HostOptions{.timer_support = false, .posix_fd_support = false}, false, false},
  };
  for (const auto& host : hosts) {
    // The options are fixed when an instance is created, so each row needs an instance of its own.
    auto created = Instance::create(**bundle, "org.brindlex.wrapper-test", host.host);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    const Instance& plugin = **created;
    const struct {
      const char* id;
      bool offered;
    } extensions[] = {
        {CLAP_EXT_PARAMS, true},  {CLAP_EXT_STATE, true},  {CLAP_EXT_AUDIO_PORTS, true},
        {CLAP_EXT_LATENCY, true}, {CLAP_EXT_TAIL, true},   {CLAP_EXT_RENDER, true},
        {CLAP_EXT_GUI, false},    {CLAP_EXT_NOTE_PORTS, false}, {"org.example.unknown", false},
        {CLAP_EXT_TIMER_SUPPORT, host.timer_support}, {CLAP_EXT_POSIX_FD_SUPPORT, host.fd_support},
    };
    for (const auto& extension : extensions) {
      // The type does not matter here, as the table is compared with null and never read.
      EXPECT_EQ(plugin.extension<void>(extension.id) != nullptr, extension.offered) << extension.id;
    }
  }
}

// A host that never answers request_callback but drives the wrapper's timer (qtractor does so)
// still hears of a list change while active, from the timer, and never from inside its own calls;
// it is told to reread the whole list only once it leaves the plugin inactive.
TEST(WrapperWithoutCallbacks, TellsTheHostFromItsTimer) {
  auto bundle = Bundle::open(WRAPPER_TEST_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "org.brindlex.wrapper-test", HostOptions{.strict = true, .serves_callback_requests = false});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  ASSERT_TRUE(plugin.activate(48000, 1, 256));
  plugin.flush_params({{id_of("command"), command(1)}});
  // The wait ends as soon as a rescan arrives and gives up after 250 turns of 20 ms, about five
  // seconds. Running out is not a failure by itself; the checks below catch it.
  for (int attempt = 0; attempt < 250 && plugin.requests().params_rescan == 0; ++attempt) plugin.pump(std::chrono::milliseconds(20));
  // The strict host answered the restart at once: deactivated, rebuilt, activated again.
  auto requests = plugin.requests();
  EXPECT_EQ(requests.restart, 1);
  EXPECT_TRUE(plugin.is_active());
  EXPECT_EQ(requests.params_rescan, 1);
  // Compared for equality, unlike the later check, so that a RESCAN_ALL slipped in while the
  // plugin is active would fail.
  EXPECT_EQ(requests.params_rescan_flags, uint32_t{CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO})
      << "what may be told while active";
  plugin.deactivate();
  for (int attempt = 0; attempt < 250 && plugin.requests().params_rescan == 1; ++attempt) plugin.pump(std::chrono::milliseconds(20));
  requests = plugin.requests();
  EXPECT_EQ(requests.params_rescan, 2);
  EXPECT_NE(requests.params_rescan_flags & CLAP_PARAM_RESCAN_ALL, 0u) << "the whole list, now that it is inactive";
  EXPECT_EQ(requests.reentered, 0);
  // Turns each recorded notice into a failure of its own, so the output names the call it was
  // given from.
  for (const auto& reentry : plugin.reentries()) ADD_FAILURE() << reentry;
}

// A host without a thread check still has calls on the wrong thread reported to it.
TEST(WrapperWithoutThreadCheck, ReportsCallsOnTheWrongThread) {
  auto bundle = Bundle::open(WRAPPER_TEST_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "org.brindlex.wrapper-test", HostOptions{.thread_check = false});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  ASSERT_TRUE(plugin.activate(48000, 1, 64));
  ASSERT_TRUE(plugin.start_processing());
  plugin.stop_processing();
  // The zero here is the baseline for the final count: what is logged after it comes from the two
  // direct calls.
  EXPECT_EQ(plugin.requests().log_messages, 0) << "the audio calls came from another thread";
  // The plugin's own table is called directly because Instance would move these calls to its audio
  // thread.
  const clap_plugin_t* p = &plugin.plugin();
  ASSERT_TRUE(p->start_processing(p));  // on the main thread: wrong
  p->stop_processing(p);
  // One message for each of the two misplaced calls.
  EXPECT_EQ(plugin.requests().log_messages, 2);
}

// Without timers or descriptors from the host, JUCE runs on a thread of the wrapper's own; the host
// must still hear everything on its main thread, and a list change nobody announced is still found.
TEST(WrapperOnItsOwnThread, TalksToTheHostOnlyOnTheMainThread) {
  auto bundle = Bundle::open(WRAPPER_TEST_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "org.brindlex.wrapper-test", HostOptions{.timer_support = false, .posix_fd_support = false});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto has_extra = [&] {
    const auto params = plugin.params();
    return std::any_of(params.begin(), params.end(), [](const ParamInfo& info) { return info.name == "Extra"; });
  };
  const auto pump_until = [&](const auto& done) {
    // Polls up to 100 times for 20 ms, about two seconds, since the wrapper's thread works at its
    // own pace and a fixed wait could be too short. It returns silently on a timeout, so each use
    // is followed by a check.
    for (int attempt = 0; attempt < 100 && !done(); ++attempt) plugin.pump(std::chrono::milliseconds(20));
  };
  plugin.flush_params({{id_of("command"), command(5)}});  // unannounced
  pump_until(has_extra);
  EXPECT_TRUE(has_extra());
  ASSERT_TRUE(plugin.activate(48000, 1, 256));
  plugin.flush_params({{id_of("command"), command(2)}});
  pump_until([&] { return plugin.requests().restart > 0; });
  EXPECT_EQ(plugin.requests().restart, 1);
  plugin.deactivate();
  // No pump comes between: the new list has to be in place when deactivate returns, while the
  // clear notice is waited for below.
  EXPECT_FALSE(has_extra());
  pump_until([&] { return !plugin.cleared_param_ids().empty(); });
  EXPECT_EQ(plugin.cleared_param_ids(), std::vector<clap_id>{id_of("extra")});
  EXPECT_EQ(plugin.requests().off_main_thread, 0);
}

}  // namespace
}  // namespace brindlex::clap_test_host
