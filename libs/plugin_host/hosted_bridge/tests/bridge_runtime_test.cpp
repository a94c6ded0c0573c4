/*
 * Checks how a hosted bridge runtime starts, stops, lends out its audio bridge, refreshes its
 * metadata and values, and recovers from a failed exchange. Each test hands start() the body of a
 * FakeConnector, which the runtime runs on a thread of its own and which counts its runs, so a
 * test can tell a restart from a refresh done in place. The fake is declared before the runtime in
 * each test, because the body uses its members until the runtime has ended it. running() is the
 * meeting point of the two threads: it has to come before the test uses the exchange of a run.
 */
#include "brindlex/plugin_host/hosted_bridge/bridge_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "brindlex/net/tcp.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "registration_fixture.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Has to be absolute, since the runtime refuses a relative directory before it starts anything.
const std::filesystem::path kRuntimeDirectory = std::filesystem::temp_directory_path() / "brindlex-runtime";

// Stands in for the daemon link's connector: it records what it was given, reports when asked to,
// then does what a real opening step does, a read from a daemon that does not answer, bounded by
// 2 s and ended by the stop signal.
class FakeConnector {
 public:
  explicit FakeConnector(std::optional<HostedTopology> report = std::nullopt) : report_(report) {
    // Port 0 lets the system pick a free port. The listener never accepts, yet a connection still
    // completes in its backlog, which gives the body a peer that stays silent.
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    EXPECT_TRUE(listener.has_value());
    listener_.emplace(std::move(*listener));
  }

  HostedConnectorBody body() {
    return [this](HostedConnectorContext& context) {
      {
        const std::lock_guard lock(mutex_);
        ++runs_;
        exchange_ = &context.exchange;
        thread_name_ = std::string(platform::current_thread_name());
      }
      changed_.notify_all();
      // The first count is taken from the manifest, so a manifest of two parameters is
      // acknowledged with 2. Without a topology nothing is sent and the starting side uses up its
      // whole wait.
      if (report_) context.report->send(HostedConnectorReport{*report_, context.manifest.bindings().size(), 1, 1, 1});
      auto stream = net::TcpStream::connect(*listener_->local_address(), 2000ms, context.stop);
      bool stopped = false;
      // Until the runtime stops it (a slow run may outlast one time-out), so that the exchange the
      // test reaches stays alive.
      while (stream && !stopped) {
        stream->set_read_timeout(2000ms);
        std::array<std::uint8_t, 16> buffer{};
        const auto read = stream->read(buffer);
        // The flag, read after the wake-up, orders the test's own use of the exchange before the
        // thread's end (the wake-up itself is a descriptor, which ThreadSanitizer does not see).
        stopped = !read && read.error().kind == net::IoErrorKind::stopped && context.stop->stop_requested();
        // Zero bytes mean that the peer closed the stream; further reads would return at once and
        // turn the loop into a busy one. A time-out is an error instead and leads to another
        // round.
        if (read && *read == 0) break;
      }
      const std::lock_guard lock(mutex_);
      ended_by_stop_ = stopped;
      // The exchange reference ends with this run. Clearing it makes running() wait for the next
      // run's exchange after a restart.
      exchange_ = nullptr;
    };
  }

  // Waits until the body has run `count` times and runs now; the exchange it was given.
  HostedParameterExchange& running(int count = 1) {
    std::unique_lock lock(mutex_);
    // Both conditions are needed: the run count alone may be met by a body that has already ended,
    // and a non-null pointer alone may still belong to the run before a restart.
    changed_.wait_for(lock, 2s, [&] { return runs_ >= count && exchange_ != nullptr; });
    EXPECT_GE(runs_, count);
    return *exchange_;
  }
  int runs() {
    const std::lock_guard lock(mutex_);
    return runs_;
  }
  std::string thread_name() {
    const std::lock_guard lock(mutex_);
    return thread_name_;
  }
  bool ended_by_stop() {
    const std::lock_guard lock(mutex_);
    return ended_by_stop_;
  }

 private:
  std::optional<HostedTopology> report_;
  std::optional<net::TcpListener> listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  HostedParameterExchange* exchange_ = nullptr;
  std::string thread_name_;
  bool ended_by_stop_ = false;
};

HostedBridgeRuntime start(FakeConnector& connector, const HostedBridgeManifest& manifest,
                          std::chrono::nanoseconds wait = kVst3StartWait) {
  auto runtime = HostedBridgeRuntime::start_in_runtime_dir(kRuntimeDirectory, manifest, wait, connector.body());
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // runtime that did start.
  EXPECT_TRUE(runtime.has_value()) << runtime.error().text();
  return std::move(*runtime);
}

TEST(HostedBridgeRuntime, RefusesARelativeDirectoryWithoutStartingAThread) {
  FakeConnector connector;
  const auto runtime =
      HostedBridgeRuntime::start_in_runtime_dir("relative/runtime", manifest_of({1}), kVst3StartWait, connector.body());
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().text(), "hosted bridge runtime directory must be absolute");
  EXPECT_EQ(connector.runs(), 0);
}

TEST(HostedBridgeRuntime, StartsWithoutADaemonAfterTheWait) {
  FakeConnector connector;
  const auto started = Clock::now();
  // No report arrives, so the start lasts the full wait and still succeeds. The registration stays
  // empty, and the identity falls back to the one in the manifest.
  auto runtime = start(connector, manifest_of({9, 3, 5}));
  EXPECT_GE(Clock::now() - started, kVst3StartWait);
  EXPECT_FALSE(runtime.registration().has_value());
  EXPECT_EQ(runtime.registered_identity(), kTopology);
  EXPECT_TRUE(runtime.connector_running());
  // The start can return before the body has recorded its thread name, so the test waits for the
  // run first.
  connector.running();
  EXPECT_EQ(connector.thread_name(), "brindlex-hosted-plugin-bridge");
  EXPECT_EQ(runtime.slots().size(), 3u);
  EXPECT_FALSE(runtime.registration_current());
}

TEST(HostedBridgeRuntime, KeepsAReportThatArrivesDuringTheWait) {
  HostedTopology acknowledged = kTopology;
  // Differs from the manifest's identity, so the last check can only pass if the identity was
  // taken from the report.
  acknowledged.source_id = test_identity(1, 2);
  FakeConnector connector(acknowledged);
  const auto started = Clock::now();
  auto runtime = start(connector, manifest_of({1, 2}), kClapStartWait);
  // The wait is an upper limit: the report ends it early.
  EXPECT_LT(Clock::now() - started, kClapStartWait);
  ASSERT_TRUE(runtime.registration().has_value());
  EXPECT_EQ(runtime.registration()->parameter_count, 2u);
  EXPECT_EQ(runtime.registered_identity(), acknowledged);
}

// Stopping wakes the connector's wait at once instead of after its 2 s time-out.
TEST(HostedBridgeRuntime, StoppingInterruptsTheConnectorsWait) {
  FakeConnector connector;
  // Held in an optional so that reset() destroys the runtime in the middle of the test, where the
  // time it takes can be measured.
  std::optional<HostedBridgeRuntime> runtime(start(connector, manifest_of({1})));
  connector.running();
  const auto stopping = Clock::now();
  runtime.reset();
  // 500 ms leaves room for a slow machine but stays well below the 2 s read time-out, so it cannot
  // pass by waiting that out.
  EXPECT_LT(Clock::now() - stopping, 500ms);
  // The flag is set in the body's last steps, so reading it here also relies on the destruction
  // having waited for the thread to finish.
  EXPECT_TRUE(connector.ended_by_stop());
}

TEST(HostedBridgeRuntime, TakesAndReturnsTheAudioBridgeOnce) {
  FakeConnector connector;
  auto runtime = start(connector, manifest_of({1}));
  auto audio = runtime.take_audio();
  ASSERT_TRUE(audio.has_value());
  EXPECT_FALSE(runtime.holds_audio_bridge());
  EXPECT_EQ(runtime.take_audio().error().text(), "hosted parameter audio bridge was already taken");
  ASSERT_TRUE(runtime.return_audio(std::move(*audio)));
  // A second bridge (of another runtime) cannot be returned into a full place; it is dropped.
  FakeConnector other_connector;
  auto other = start(other_connector, manifest_of({1}));
  EXPECT_EQ(runtime.return_audio(*other.take_audio()).error().text(), "hosted parameter audio bridge was returned twice");
  EXPECT_TRUE(runtime.holds_audio_bridge());
}

TEST(HostedBridgeRuntime, RefusesAMetadataRefreshFromAnotherOwner) {
  FakeConnector connector;
  auto runtime = start(connector, manifest_of({1, 2}));
  auto audio = runtime.take_audio();
  ASSERT_TRUE(audio.has_value());
  // The manifest has the same owner and layout; the refusal comes only from the audio bridge being
  // out, which counts as an active owner.
  EXPECT_EQ(runtime.refresh_metadata(kRuntimeDirectory, manifest_of({1, 2})).error().text(),
            "metadata refresh requires the same inactive native owner");
  ASSERT_TRUE(runtime.return_audio(std::move(*audio)));

  HostedTopology other = kTopology;
  // Only the plugin id changes. The audio bridge is back by now, so the same error text here stems
  // from the identity alone.
  other.plugin_id = test_identity(2, 7);
  auto set = hosted_parameter_registrations_new(kTopology.instance_id, registrations({1, 2}));
  auto foreign = hosted_manifest_build(other, "Source", "Plugin", "Instance", std::move(*set));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(runtime.refresh_metadata(kRuntimeDirectory, std::move(*foreign)).error().text(),
            "metadata refresh requires the same inactive native owner");
  EXPECT_TRUE(runtime.connector_running());
  // A single run shows that neither refusal stopped or restarted the connector.
  EXPECT_EQ(connector.runs(), 1);
}

TEST(HostedBridgeRuntime, AValueOnlyRefreshPublishesChangesAndKeepsTheEpoch) {
  FakeConnector connector;
  auto runtime = start(connector, manifest_of({1, 2}));
  auto& exchange = connector.running();
  const auto epoch = exchange.begin_epoch();
  ASSERT_TRUE(epoch.has_value());

  auto list = registrations({1, 2});
  // Native and normalized value are changed together, 2.0 being 1.0 on the normalized scale. Ids
  // and their order stay the same, which keeps the layout and allows a refresh in place.
  list[1].native_current = 2.0;
  list[1].normalized_current = 1.0;
  auto set = hosted_parameter_registrations_new(kTopology.instance_id, std::move(list));
  ASSERT_TRUE(runtime.refresh_metadata(kRuntimeDirectory, *hosted_manifest_build(kTopology, "Source", "Plugin",
                                                                                 "Instance", std::move(*set))));
  EXPECT_EQ(connector.runs(), 1);
  EXPECT_TRUE(runtime.registration_current());
  // A restart would have put the epoch back to 0, as the layout test below shows.
  EXPECT_EQ(runtime.slots().connection_epoch(), epoch->second);
  const auto changes = exchange.collect_changes();
  // Parameter 1 kept its value and is not published; the one change is slot 1, native id 2, with
  // generation 1 as its first publication.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].slot_index, 1u);
  EXPECT_EQ(changes[0].value, 1.0);
  EXPECT_EQ(changes[0].generation, 1u);
}

TEST(HostedBridgeRuntime, ALayoutRefreshRestartsWithFreshSlots) {
  FakeConnector connector;
  auto runtime = start(connector, manifest_of({1, 2}));
  auto& first = connector.running();
  // The epoch and the native write below leave marks on the old slots; without them the zeros
  // checked after the refresh would prove nothing. The reference to the first exchange must not be
  // used after the restart.
  ASSERT_TRUE(first.begin_epoch().has_value());
  auto audio = runtime.take_audio();
  ASSERT_TRUE(audio->set_native(1, 2.0));
  // A refresh is refused while the audio bridge is out, so it has to go back first.
  ASSERT_TRUE(runtime.return_audio(std::move(*audio)));

  // A third parameter changes the layout, so the slots cannot be kept: the connector runs a second
  // time, and the runtime holds an audio bridge again.
  ASSERT_TRUE(runtime.refresh_metadata(kRuntimeDirectory, manifest_of({1, 2, 3})));
  connector.running(2);
  EXPECT_EQ(connector.runs(), 2);
  EXPECT_EQ(runtime.slots().size(), 3u);
  EXPECT_EQ(runtime.slots().read(0).first, 0u);
  EXPECT_EQ(runtime.slots().connection_epoch(), 0u);
  EXPECT_TRUE(runtime.holds_audio_bridge());
  EXPECT_EQ(runtime.manifest().bindings().size(), 3u);
}

TEST(HostedBridgeRuntime, InactiveValueRefresh) {
  FakeConnector connector;
  auto runtime = start(connector, manifest_of({1, 2}));
  // Turns the result into text, so that a failed check prints the runtime's own message.
  const auto text_of = [&](std::uint32_t native_id, double value) {
    const auto result = runtime.refresh_value(native_id, value);
    return result ? std::string("ok") : result.error().text();
  };
  EXPECT_EQ(text_of(2, 1.5), "ok");
  // Native id 2 sits in slot 1, and 1.5 on a scale where 2.0 is 1.0 gives 0.75.
  EXPECT_EQ(runtime.slots().read(1).second, 0.75);
  EXPECT_EQ(text_of(77, 1.5), "ok");  // no binding: nothing changes
  EXPECT_EQ(runtime.slots().counters().changes_published, 1u);
  // A value outside the range is refused to the owner, but no longer fails the exchange.
  EXPECT_EQ(text_of(2, 3.0), "hosted parameter refresh contains an invalid native value");
  EXPECT_FALSE(runtime.slots().failed());
  EXPECT_EQ(text_of(2, 0.5), "ok");

  auto audio = runtime.take_audio();
  // The same value was accepted just before, so only the audio bridge being out can cause this
  // refusal.
  EXPECT_EQ(text_of(2, 0.5), "hosted parameter audio bridge is active during an inactive refresh");
  ASSERT_TRUE(runtime.return_audio(std::move(*audio)));
}

HostedParameterCommand command_of_epoch(std::uint64_t epoch) {
  HostedParameterCommand command;
  command.epoch = epoch;
  command.native_id = 1;
  return command;
}

// Breaks the exchange the way an owner that never clears its pending list does.
void break_exchange(HostedBridgeRuntime& runtime) {
  auto audio = runtime.take_audio();
  // The bound is inclusive: one command more than the queue capacity is handed over, each with the
  // current epoch, and nothing clears them in between.
  for (std::size_t index = 0; index <= kHostedQueueCapacity; ++index) {
    audio->accept_command(command_of_epoch(runtime.slots().connection_epoch()));
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(runtime.return_audio(std::move(*audio)));
  ASSERT_TRUE(runtime.slots().failed());
}

// A failed exchange is started again with fresh slots, at once the first time and then after a
// delay that doubles while the same fault returns; until then every refresh fails.
TEST(HostedBridgeRuntime, RecoversAFailedExchangeWithBackOff) {
  FakeConnector connector;
  auto runtime = start(connector, manifest_of({1, 2}));
  // The delays run 50 ms, then 100 ms, then 150 ms, where doubling would give 200 ms but the cap
  // holds.
  runtime.set_recovery_backoff(base::BackoffPolicy::doubling(50ms, 150ms));
  // Recovery takes the time as an argument, so the test moves this clock by hand and never sleeps
  // through a delay.
  const base::ManualClock clock;
  const auto now = clock.now();
  EXPECT_EQ(runtime.recover_if_failed(now), RecoveryOutcome::healthy);

  break_exchange(runtime);
  EXPECT_EQ(runtime.refresh_value(1, 1.0).error().text(), "hosted parameter refresh contains an invalid native value");
  EXPECT_FALSE(runtime.registration_current());
  auto audio = runtime.take_audio();
  // A restart is due at once here, but it cannot happen while the owner holds the audio bridge.
  // The same moment succeeds after the return, so this attempt costs no delay.
  EXPECT_EQ(runtime.recover_if_failed(now), RecoveryOutcome::audio_bridge_out);
  ASSERT_TRUE(runtime.return_audio(std::move(*audio)));
  EXPECT_EQ(runtime.recover_if_failed(now), RecoveryOutcome::restarted);
  EXPECT_FALSE(runtime.slots().failed());
  // The fault text outlives the restart, although the fresh slots no longer count as failed. The
  // parameter it names is the native id set in command_of_epoch.
  EXPECT_EQ(runtime.last_fault_text(), "hosted parameter pending commands exceeded 64 (native parameter 1)");
  connector.running(2);
  EXPECT_TRUE(runtime.refresh_value(1, 1.0).has_value());

  const struct {
    std::chrono::milliseconds delay;
  } rounds[] = {{50ms}, {100ms}, {150ms}, {150ms}};
  int runs = 2;
  for (const auto& round : rounds) {
    break_exchange(runtime);
    // One second exceeds the longest delay, so a delay counted from the last restart would already
    // be over. The waiting result that follows shows that it counts from the moment the new fault
    // is first seen.
    clock.advance(1s);
    const auto seen = clock.now();
    EXPECT_EQ(runtime.recover_if_failed(seen), RecoveryOutcome::waiting);
    // Tests both sides of the limit: in the second round, 99 ms after the fault was seen still
    // waits, and 100 ms restarts.
    EXPECT_EQ(runtime.recover_if_failed(seen + round.delay - 1ms), RecoveryOutcome::waiting);
    EXPECT_EQ(runtime.recover_if_failed(seen + round.delay), RecoveryOutcome::restarted) << round.delay.count();
    // Each round adds one run, from 3 up to 6. Waiting for it makes sure that the new body is
    // running before the next round breaks its exchange.
    connector.running(++runs);
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
