/*
 * Drives the queue that carries plugin state requests from a sender to the plugin's side and their
 * replies back, then the start and shutdown of the provider threads. A request is sent in a lane,
 * received by a poll, handed over by a take and ended by a finish, while the sender watches a
 * shared phase and a reply channel. A state-changing success is held back until an expire call
 * reports that the controls reconnected or six seconds have passed. The port tests pass every
 * instant in by hand, so deadlines are checked without sleeping.
 */
#include "brindlex/plugin_host/presets/state_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/test_support/threads.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using namespace std::chrono_literals;
using Lane = PresetJobSender::Lane;
using Wait = PluginStateReplyReceiver::Wait;

// Any instant: the port reads no clock of its own.
const base::MonotonicInstant t0 = base::ManualClock().now();

// Builds a port directly from default start values, without going through preset_provider_start;
// the tests then play both the sender and the plugin's side on one thread.
PresetProviderPort make_port() { return PresetProviderPort(PresetProviderStart{}); }

// The phase is an atomic number shared by the sender's handle and the port, so it must be cast
// back to the enum.
PluginStatePhase phase_of(const PresetJobSender::Sent& sent) { return static_cast<PluginStatePhase>(sent.phase->load()); }

TEST(PluginStateJobs, TakenJobsMoveThroughTheirPhasesAndAreAnswered) {
  PresetProviderPort port = make_port();
  auto sent = port.sender().send(InspectEdits{}, Lane::user, t0);
  ASSERT_TRUE(sent);
  // The first request has not been polled yet and still occupies the user lane, so a second one is
  // refused at once rather than queued.
  const auto busy = port.sender().send(CaptureState{}, Lane::user, t0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, PluginStateFailure::Kind::busy);
  EXPECT_EQ(busy.error().text(), "plugin state service is busy");
  // A poll receives the request and leaves it pending, where it can be looked at; the take is what
  // hands it over and moves the phase to dispatched.
  ASSERT_TRUE(port.native_preset_load_poll(t0 + 1ms));
  ASSERT_NE(port.pending_request(), nullptr);
  EXPECT_TRUE(std::holds_alternative<InspectEdits>(*port.pending_request()));
  auto job = port.native_preset_load_take(t0 + 1ms);
  ASSERT_TRUE(job);
  EXPECT_EQ(phase_of(*sent), PluginStatePhase::dispatched);
  native_preset_load_mark_applying(*job);
  EXPECT_EQ(phase_of(*sent), PluginStatePhase::applying);
  port.native_preset_load_finish(std::move(*job), std::vector<std::uint8_t>{1}, t0 + 2ms);
  EXPECT_EQ(phase_of(*sent), PluginStatePhase::applied) << "an inspection is answered at once";
  // No other thread is at work on this port, so waiting until t0 simply shows what the port has
  // already done: replied, closed or still open.
  ASSERT_EQ(sent->reply.wait_until(t0), Wait::replied);
  EXPECT_EQ(sent->reply.take(), PluginStateReply(std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(port.native_preset_load_poll(t0 + 3ms));
}

TEST(PluginStateJobs, StateChangingSuccessWaitsForTheControlsToReconnect) {
  PresetProviderPort port = make_port();
  auto first = port.sender().send(ApplyState{{1, 2}}, Lane::user, t0);
  ASSERT_TRUE(first);
  // No poll comes first: a take also receives a request that is still waiting in its lane.
  auto job = port.native_preset_load_take(t0);
  ASSERT_TRUE(job);
  // Finishing an ApplyState with success does not answer it. The phase becomes refreshing and the
  // reply stays open until the controls are back.
  port.native_preset_load_finish(std::move(*job), std::vector<std::uint8_t>{9}, t0);
  EXPECT_EQ(phase_of(*first), PluginStatePhase::refreshing);
  EXPECT_EQ(first->reply.wait_until(t0), Wait::timed_out);
  // While it waits nothing new is received, even with both lanes full.
  auto user = port.sender().send(CaptureState{}, Lane::user, t0);
  // The two lanes are separate, so both sends succeed during the refresh; it is the poll that
  // holds them back.
  auto inspection = port.sender().send(InspectEdits{}, Lane::inspection, t0);
  ASSERT_TRUE(user && inspection);
  EXPECT_FALSE(port.native_preset_load_poll(t0 + 1s));
  // The first argument says whether the controls have reconnected. With false the six-second limit
  // decides, and 5 s is too early; with true the reply is sent at once.
  port.native_preset_load_expire(false, t0 + 5s);
  EXPECT_EQ(first->reply.wait_until(t0), Wait::timed_out) << "under six seconds";
  port.native_preset_load_expire(true, t0 + 5s);
  ASSERT_EQ(first->reply.wait_until(t0), Wait::replied);
  EXPECT_EQ(first->reply.take(), PluginStateReply(std::vector<std::uint8_t>{})) << "the success bytes are dropped";
  EXPECT_EQ(phase_of(*first), PluginStatePhase::applied);

  // Without the refresh, six seconds end it with a failure.
  ASSERT_TRUE(port.native_preset_load_poll(t0 + 1s));
  auto load = port.native_preset_load_take(t0 + 1s);
  ASSERT_TRUE(load);
  EXPECT_TRUE(std::holds_alternative<CaptureState>(load->request())) << "the user's lane comes first";
  // A failure is answered straight away with the adapter's own error, with no wait for a refresh,
  // and the phase ends as failed.
  port.native_preset_load_finish(std::move(*load), std::unexpected(PluginStateFailure::of_adapter("nope")), t0 + 1s);
  EXPECT_EQ(user->reply.take(), PluginStateReply(std::unexpected(PluginStateFailure::of_adapter("nope"))));
  EXPECT_EQ(phase_of(*user), PluginStatePhase::failed);
  auto second = port.sender().send(LoadNative{{1, std::nullopt, "k"}}, Lane::user, t0 + 1s);
  auto native = port.native_preset_load_take(t0 + 1s);
  ASSERT_TRUE(second && native);
  // A job that was pending before the refresh began is not reported, but a take still hands it over.
  ASSERT_TRUE(port.sender().send(CaptureState{}, Lane::user, t0 + 1s));
  // The LoadNative job has been taken but not finished, and the port can still receive another
  // request meanwhile. This one becomes pending before the finish below starts the refresh.
  ASSERT_TRUE(port.native_preset_load_poll(t0 + 1s));
  port.native_preset_load_finish(std::move(*native), std::vector<std::uint8_t>{}, t0 + 1s);
  EXPECT_FALSE(port.native_preset_load_poll(t0 + 1s));
  auto held = port.native_preset_load_take(t0 + 1s);
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::holds_alternative<CaptureState>(held->request()));
  // The refresh began at t0 + 1s, when the job was finished, so its six seconds end at t0 + 7s:
  // one millisecond earlier the reply is still open, and at exactly 7 s it fails.
  port.native_preset_load_expire(false, t0 + 7s - 1ms);
  EXPECT_EQ(second->reply.wait_until(t0), Wait::timed_out);
  port.native_preset_load_expire(false, t0 + 7s);
  auto unreconnected = second->reply.take();
  // Two layers are checked: the outer value says that a reply arrived, the inner one that this
  // reply is an error.
  ASSERT_TRUE(unreconnected && !*unreconnected);
  EXPECT_EQ(unreconnected->error().kind, PluginStateFailure::Kind::controls_not_reconnected);
  EXPECT_EQ(unreconnected->error().text(),
            "Sound may have changed, but controls did not reconnect. Check the plug-in before trying again.");
}

TEST(PluginStateJobs, ExpiredDisplacedAndDroppedJobsCloseUnanswered) {
  {
    PresetProviderPort port = make_port();
    auto late = port.sender().send(InspectEdits{}, Lane::user, t0);
    ASSERT_TRUE(late);
    // The deadline counts from the instant given to send, so a request that nobody polled in time
    // is discarded on the first poll. Its reply channel closes without a value, which the sender
    // sees as closed and not as a failure.
    EXPECT_FALSE(port.native_preset_load_poll(t0 + 3s)) << "the pickup deadline passed before any poll";
    EXPECT_EQ(late->reply.wait_until(t0), Wait::closed);
    auto taken_late = port.sender().send(InspectEdits{}, Lane::inspection, t0);
    ASSERT_TRUE(taken_late);
    // Being received does not stop the clock: at 799 ms the job becomes pending, and at exactly
    // 800 ms the take still refuses it.
    EXPECT_TRUE(port.native_preset_load_poll(t0 + 799ms));
    EXPECT_FALSE(port.native_preset_load_take(t0 + 800ms)) << "the inspection's deadline is 800 ms";
    EXPECT_EQ(taken_late->reply.wait_until(t0), Wait::closed);
    // Never dispatched, so the provider's own swap to expired still succeeds.
    auto accepted = static_cast<std::uint8_t>(PluginStatePhase::accepted);
    // The exchange needs a variable for the expected value, as it writes the phase it found there
    // when the swap fails.
    EXPECT_TRUE(taken_late->phase->compare_exchange_strong(accepted, static_cast<std::uint8_t>(PluginStatePhase::expired)));
  }
  {
    PresetProviderPort port = make_port();
    auto inspection = port.sender().send(InspectEdits{}, Lane::inspection, t0);
    ASSERT_TRUE(port.native_preset_load_poll(t0));
    auto user = port.sender().send(ConfirmSaved{}, Lane::user, t0);
    ASSERT_TRUE(inspection && user);
    // The inspection is already pending from the earlier poll. This poll receives the user's
    // operation and puts it in that place, which closes the inspection's reply.
    ASSERT_TRUE(port.native_preset_load_poll(t0));
    EXPECT_TRUE(std::holds_alternative<ConfirmSaved>(*port.pending_request()));
    EXPECT_EQ(inspection->reply.wait_until(t0), Wait::closed) << "displaced by the user's operation";
    // The provider expired the job first: the take loses the swap.
    user->phase->store(static_cast<std::uint8_t>(PluginStatePhase::expired));
    EXPECT_FALSE(port.native_preset_load_take(t0));
  }
  // The returned handle is built before the lambda's port is destroyed, so it outlives the port
  // and can see its reply being closed.
  PresetJobSender::Sent kept = [] {
    PresetProviderPort port = make_port();
    auto sent = port.sender().send(CaptureState{}, Lane::user, t0);
    EXPECT_TRUE(port.native_preset_load_poll(t0));
    return std::move(*sent);
  }();
  EXPECT_EQ(kept.reply.wait_until(t0), Wait::closed) << "a dropped port closes what it held";
}

TEST(PluginStateJobs, PublishingTheCurrentPresetReplacesOrClearsTheSlot) {
  PresetProviderPort port = make_port();
  port.native_preset_publish_current(NativePresetLocation{1, std::nullopt, "factory/Bass"});
  // A publish overwrites the whole slot, so there is no history: after the nullopt below, the
  // earlier location is gone.
  EXPECT_EQ(port.current_native()->current, (NativePresetLocation{1, std::nullopt, "factory/Bass"}));
  port.native_preset_publish_current(std::nullopt);
  EXPECT_FALSE(port.current_native()->current.has_value());
}

TEST(PresetProviderStart, ChecksTheIdentityAndMakesThePrivateLibraryFolder) {
  test_support::TemporaryFolder base;
  PresetProviderStart start{base.path().string(), std::string(32, 'a'), 0, "org.example", std::nullopt, std::nullopt, true};
  // One character short, one too long, a capital letter and the first letter past the hex digits.
  // The identity of 32 times a in start is accepted further down.
  for (const std::string& identity : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'), std::string(32, 'g')}) {
    PresetProviderStart bad = start;
    bad.instance_identity = identity;
    auto refused = preset_provider_start(bad);
    ASSERT_FALSE(refused) << identity;
    EXPECT_EQ(refused.error().text(), "invalid preset instance identity");
  }
  EXPECT_FALSE(std::filesystem::exists(base.path() / "preset-library")) << "refused before touching the disk";
  auto port = preset_provider_start(start);
  ASSERT_TRUE(port) << port.error().text();
  // The comparison is exact, so any permission bit for group or others would fail it.
  EXPECT_EQ(std::filesystem::status(base.path() / "preset-library").permissions(), std::filesystem::perms::owner_all);
  // Something that is not a folder where the library belongs refuses the start.
  test_support::TemporaryFolder other;
  std::filesystem::create_directories(other.path());
  { std::ofstream(other.path() / "preset-library") << "x"; }
  // The identity in start has already been accepted, so the refusal must come from the plain file
  // that stands in the library folder's place.
  start.base_folder = other.path().string();
  auto blocked = preset_provider_start(start);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, PresetProviderError::Kind::library);
}

// A joined thread can stay listed for a moment, until the kernel has reaped it.
bool no_thread_named_within(const std::string& name, std::chrono::milliseconds limit) {
  // Asks again until the count of threads with that name is zero or the limit runs out; a single
  // check could still see a thread that has just ended.
  return test_support::eventually([&] { return test_support::threads_named(name) == 0; }, limit);
}

// The bundle's unload joins every provider thread, also one whose port is still held.
TEST(PresetProviderStart, JoiningAllEndsEveryProviderThread) {
  // A dropped port's thread ends on its own, a moment later: one of an earlier test, still listed,
  // would be counted as one of these two while theirs have not yet named themselves.
  ASSERT_TRUE(no_thread_named_within("brindlex-presets", std::chrono::seconds(10))) << "an earlier provider still runs";
  // Declared before both providers, so it is destroyed after them and their folder is there as
  // long as they are.
  test_support::TemporaryFolder base;
  PresetProviderStart start{base.path().string(), std::string(32, 'b'), 0, "org.example", std::nullopt, std::nullopt, true};
  auto kept = preset_provider_start(start);
  ASSERT_TRUE(kept) << kept.error().text();
  // The second provider shares the base folder but has an identity of its own.
  start.instance_identity = std::string(32, 'c');
  auto dropped = preset_provider_start(start);
  ASSERT_TRUE(dropped) << dropped.error().text();
  (void)test_support::eventually([] { return test_support::threads_named("brindlex-presets") >= 2; });
  // The wait above gives the new threads time to name themselves and its result is ignored; this
  // check then fails with the actual count.
  ASSERT_GE(test_support::threads_named("brindlex-presets"), 2) << "both providers run";
  { auto gone = std::move(*dropped); }
  // One port has just been destroyed and the other is still held in kept, so the join has to deal
  // with both situations.
  preset_providers_join_all();
  EXPECT_TRUE(no_thread_named_within("brindlex-presets", std::chrono::seconds(10)));
  EXPECT_TRUE(no_thread_named_within("preset-tag-index", std::chrono::seconds(10)));
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
