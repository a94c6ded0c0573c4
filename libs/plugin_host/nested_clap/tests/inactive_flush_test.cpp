// The main-thread service's flush while the plugin is inactive: daemon commands reach the plugin
// through clap.params flush and come back confirmed, and what the plugin reads back is published.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "../../hosted_bridge/tests/bridge_fixture.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureScript;

// Loads the effect fixture with a hosted bridge around a connector the test owns, so a test can
// play both ends. It opens an epoch and enqueues commands as the daemon would, runs the
// main-thread service, then reads what the plugin saw through script() and what came back through
// the connector's exchange.
class InactiveFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    NestedBridgeServices services;
    services.connector = connector_.body();
    services.source_display_name = "Test DAW";
    services.instance_display_name = [](std::string_view plugin, std::string_view) { return std::string(plugin); };
    services.start_wait = std::chrono::nanoseconds(0);
    auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
    ASSERT_TRUE(entry.has_value());
    const NestedClapLoadRequest request{"fixtures", "flush-key", std::string(test_plugins::kEffectId), true,
                                        std::nullopt};
    const NestedBridgeStart start{runtime_.path(), services};
    auto created = NestedClapInstance::create_with_entry(std::move(*entry), request, false, "fixtures", &start);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    instance_ = std::move(*created);
    ASSERT_NE(instance_->hosted_bridge(), nullptr);
    const auto& bindings = instance_->hosted_bridge()->manifest().bindings();
    // The search result is dereferenced at once, so the effect must have a binding for kGain. The
    // pointer leads into the manifest held by the instance's bridge and is valid only while
    // instance_ lives.
    gain_ = &*std::ranges::find(bindings, test_plugins::kGain, &hosted_bridge::HostedParameterBinding::native_id);
  }

  // Opens a new command epoch and returns its number. A failure is recorded as a test failure and
  // yields 0, so the empty result is not dereferenced.
  std::uint64_t begin_epoch() {
    auto epoch = connector_.exchange().begin_epoch();
    EXPECT_TRUE(epoch.has_value());
    return epoch ? epoch->second : 0;
  }
  // Enqueues one gain change for the given epoch. The value is the normalised one, not the
  // plugin's own unit: 0.75 arrives at the plugin as -1.5.
  base::Result<std::uint64_t, hosted_bridge::HostedExchangeError> command(std::uint64_t epoch, double value) {
    return connector_.exchange().enqueue({value, gain_->instance_id, gain_->parameter_id, GesturePhase::update}, epoch);
  }
  FixtureScript& script() { return *test_plugins::fixture_script(&instance_->plugin()); }
  // Picks the gain's value events out of what the plugin has seen, in arrival order. Events of
  // other types or for other parameters are skipped, so a test can compare the whole list.
  std::vector<double> gain_values_flushed() {
    std::vector<double> values;
    for (const auto& event : script().seen_events) {
      if (event.subject == test_plugins::kGain && event.type == CLAP_EVENT_PARAM_VALUE) values.push_back(event.value);
    }
    return values;
  }

  // Members are destroyed in reverse order, so the instance goes first, while the connector and
  // the runtime folder it was started with still exist.
  hosted_bridge::testing::StandInConnector connector_;
  test_support::TemporaryFolder runtime_;
  std::unique_ptr<NestedClapInstance> instance_;
  const hosted_bridge::HostedParameterBinding* gain_ = nullptr;
};

TEST_F(InactiveFlush, CommandsReachTheInactivePluginAndComeBackConfirmed) {
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  EXPECT_EQ(script().flush_calls.load(), 0) << "nothing registered, nothing to flush";
  const std::uint64_t epoch = begin_epoch();
  const std::uint64_t changes = instance_->parameter_change_counter().load();
  auto token = command(epoch, 0.75);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  auto served = nested_clap_main_thread_service(*instance_);
  ASSERT_TRUE(served.has_value()) << served.error().text();
  EXPECT_EQ(script().flush_calls.load(), 1);
  // The gain spans 30 from -24, so 0.75 becomes -24 + 22.5 = -1.5. These numbers are exact in
  // binary, which is why plain equality holds.
  EXPECT_EQ(gain_values_flushed(), std::vector<double>{-24.0 + 0.75 * 30.0});
  EXPECT_EQ(instance_->parameter_change_counter().load(), changes + 1);
  const auto confirmation = connector_.exchange().take_confirmation();
  ASSERT_TRUE(confirmation.has_value());
  EXPECT_EQ(confirmation->token, *token);
  // The confirmation speaks the command's normalised scale again, not the -1.5 the plugin was
  // given. The tolerance leaves room for rounding on the way back.
  EXPECT_NEAR(confirmation->value, 0.75, 1e-12);
  EXPECT_TRUE(instance_->hosted_bridge()->holds_audio_bridge()) << "the plugin side is back in the bridge";

  // Without commands the plugin is not flushed again; the values are still read back.
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  EXPECT_EQ(script().flush_calls.load(), 1);
}

TEST_F(InactiveFlush, NothingIsFlushedWhileProcessingOrWhileMetadataIsOwed) {
  const std::uint64_t epoch = begin_epoch();
  auto processor = nested_clap_activate(*instance_, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  ASSERT_TRUE(command(epoch, 0.5).has_value());
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  EXPECT_EQ(script().flush_calls.load(), 0) << "the processor carries the commands while active";
  // No block was processed, so the command enqueued above is still waiting after deactivation. The
  // same command serves the rest of the test.
  ASSERT_TRUE(nested_clap_deactivate(*instance_, std::move(*processor)).has_value());

  // The flag is raised by hand, as a plugin's rescan request would leave it, and lowered by hand
  // below. The waiting command must survive the service call in between, since the last call still
  // flushes it.
  instance_->host_shared().parameter_rescan_requested.store(1);
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  EXPECT_EQ(script().flush_calls.load(), 0) << "a rescan is owed first";
  instance_->host_shared().parameter_rescan_requested.store(0);
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  EXPECT_EQ(script().flush_calls.load(), 1);
}

TEST_F(InactiveFlush, AReadbackThatIsNotFiniteEndsTheServiceCallWithItsParameter) {
  (void)begin_epoch();
  // Makes the plugin report infinity for its parameters. No command was enqueued, so the failure
  // can only come from reading values back, and the error names the first parameter of the model
  // because the readback stops there.
  script().reported_value = std::numeric_limits<double>::infinity();
  auto served = nested_clap_main_thread_service(*instance_);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "nested CLAP parameter " + std::to_string(instance_->parameter_model().parameters.front().native_id) +
                                       " inactive readback is not finite");
  EXPECT_TRUE(instance_->hosted_bridge()->holds_audio_bridge()) << "returned after a failure too";
  // With its own values reported again the next service call succeeds, so one failed readback does
  // not leave the instance unusable.
  script().reported_value.reset();
  EXPECT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
