/*
 * Drives a nested plugin instance from the main-thread side and checks how it picks up what the
 * plugin reports: parameter lists, values, ports and saved state. Each test builds an instance on
 * a scripted fixture, edits the script to change the plugin's answers, then calls a refresh or
 * restore and looks at the mailbox, the exposed parameters and the host's request flags. Metadata
 * refresh and state restore need inactive audio, so the order of activation and deactivation
 * matters, while value refreshes also run during activation and then feed a bounded queue.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "drained_event.hpp"
#include "fixture_nested_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureScript;

std::unique_ptr<NestedClapInstance> make_instance(const std::function<void(FixtureScript&)>& script = {}) {
  return make_fixture_instance(test_plugins::kEffectId, script);
}

FixtureScript& script_of(const NestedClapInstance& instance) { return *test_plugins::fixture_script(&instance.plugin()); }

// The structure starts zeroed, so the minimum is 0.0 and the range is 0 to 1. A test that needs an
// invalid range changes the result afterwards.
clap_param_info_t info(clap_id id, const char* name, double default_value = 0.0) {
  clap_param_info_t result{};
  result.id = id;
  result.flags = CLAP_PARAM_IS_AUTOMATABLE;
  std::snprintf(result.name, sizeof(result.name), "%s", name);
  result.max_value = 1.0;
  result.default_value = default_value;
  return result;
}

// Makes a new reader on each call and reads until no event is left. A position is the parameter's
// place in the list, not its plugin id: id 1 in the first test is position 0.
std::vector<std::uint64_t> drained_positions(NestedClapInstance& instance) {
  auto reader = instance.mailbox()->make_reader();
  std::vector<std::uint64_t> positions;
  while (const auto event = drained_event(*instance.mailbox(), reader)) {
    positions.push_back(event->position);
  }
  return positions;
}

TEST(NestedRefresh, SameParametersSendOnlyChangedValuesAndClearTheRescanRequest) {
  auto instance = make_instance([](FixtureScript& s) { s.parameter_infos = {info(1, "A", 0.25), info(2, "B", 0.5)}; });
  const auto* mailbox = instance->mailbox().get();
  instance->host_shared().parameter_rescan_requested.store(1);
  EXPECT_TRUE(instance->nested_clap_needs_metadata_refresh());
  script_of(*instance).reported_value = 0.5;  // A moved from 0.25, B stays at 0.5
  ASSERT_TRUE(instance->nested_clap_refresh_metadata(false).has_value());
  EXPECT_EQ(instance->host_shared().parameter_rescan_requested.load(), 0);
  EXPECT_FALSE(instance->metadata_changed());
  // The address is compared, not the contents: a reader made from the old mailbox keeps working
  // only if the object was not replaced.
  EXPECT_EQ(instance->mailbox().get(), mailbox) << "unchanged metadata keeps the proxy";
  EXPECT_EQ(drained_positions(*instance), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(instance->exposed_parameters()[0].normalized_current, 0.5);
  // While active, resending all pushes every value toward the audio side: with room for exactly
  // two, the queue takes both; the next resend finds it full and asks for another pass.
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  // Nothing takes entries out here, since no block or flush runs on the processor, so the fill
  // level stays exactly where this loop leaves it.
  for (std::uint64_t i = 0; i < kValueRefreshCapacity - 2; ++i) {
    ASSERT_FALSE(instance->value_refresh_producer().push(ValueRefresh{0.0, 1}).has_value());
  }
  ASSERT_TRUE(instance->nested_clap_refresh_values(true).has_value());
  EXPECT_EQ(instance->host_shared().parameter_flush_requested.load(), 0);
  ASSERT_TRUE(instance->nested_clap_refresh_values(true).has_value());
  EXPECT_EQ(instance->host_shared().parameter_flush_requested.load(), 1);
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedRefresh, AChangedListRebuildsTheProxyAndFlagsIt) {
  auto instance = make_instance([](FixtureScript& s) { s.parameter_infos = {info(1, "A")}; });
  const auto* mailbox = instance->mailbox().get();
  // Edits the list the plugin will report next; the instance keeps its old view until the refresh
  // asks again.
  script_of(*instance).parameter_infos->push_back(info(2, "Added"));
  ASSERT_TRUE(instance->nested_clap_refresh_metadata(false).has_value());
  EXPECT_TRUE(instance->metadata_changed());
  // Still true after a successful refresh, so this cannot serve as a check that a refresh has run.
  EXPECT_TRUE(instance->nested_clap_needs_metadata_refresh());
  EXPECT_NE(instance->mailbox().get(), mailbox);
  EXPECT_EQ(instance->exposed_parameters().size(), 2U);
  EXPECT_EQ(instance->mailbox()->parameter_count(), 2U);
  // The next activation takes the new reader and clears the flag.
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  EXPECT_FALSE(instance->metadata_changed());
  // While a processor exists its reader belongs to the present mailbox, so a refresh that might
  // replace the mailbox is turned down as an error.
  auto refused = instance->nested_clap_refresh_metadata(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "nested CLAP metadata refresh requires inactive audio");
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());

  // Clearing leaves a scripted list with no entries, which is a valid answer: the refresh succeeds
  // and the missing parameters show up only in the diagnostics text.
  script_of(*instance).parameter_infos->clear();
  ASSERT_TRUE(instance->nested_clap_refresh_metadata(false).has_value());
  EXPECT_EQ(instance->nested_clap_diagnostics_text(),
            std::optional<std::string>("Bridge: nested plugin exposes no bridgeable parameters"));
}

TEST(NestedRefresh, AFailedRefreshChangesNothing) {
  auto instance = make_instance([](FixtureScript& s) { s.parameter_infos = {info(1, "A")}; });
  const auto* mailbox = instance->mailbox().get();
  const auto ports_before = instance->audio_ports().size();
  // Mid-refresh the plugin reports a new port layout and a new list whose second entry is broken.
  FixtureScript& script = script_of(*instance);
  clap_audio_port_info_t mono{};
  mono.id = 9;
  std::snprintf(mono.name, sizeof(mono.name), "Mono");
  mono.flags = CLAP_AUDIO_PORT_IS_MAIN;
  mono.channel_count = 1;
  mono.in_place_pair = CLAP_INVALID_ID;
  // This layout is valid by itself, yet it must be dropped too, because the parameter list read in
  // the same refresh fails.
  script.audio_outputs = {mono};
  clap_param_info_t broken = info(2, "Broken");
  // The minimum is also 0.0, and the two must differ, so an empty range is refused.
  broken.max_value = 0.0;
  // The good new entry stands before the broken one, so a refresh that stored entries as it read
  // them would be caught by the size checks below.
  script.parameter_infos = {info(1, "A"), info(3, "New"), broken};
  auto refreshed = instance->nested_clap_refresh_metadata(false);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().text(), "native parameter range minimum must be less than its maximum");
  EXPECT_EQ(instance->mailbox().get(), mailbox);
  EXPECT_EQ(instance->exposed_parameters().size(), 1U);
  EXPECT_EQ(instance->parameter_model().parameters.size(), 1U);
  EXPECT_EQ(instance->audio_ports().size(), ports_before);
  EXPECT_FALSE(instance->metadata_changed());
}

TEST(NestedRefresh, ValueRefreshStopsAtANonFiniteValueAndQuietlyOnAFullQueue) {
  auto instance = make_instance([](FixtureScript& s) { s.parameter_infos = {info(3, "A"), info(4, "B")}; });
  script_of(*instance).reported_value = std::numeric_limits<double>::infinity();
  auto refreshed = instance->nested_clap_refresh_values(false);
  ASSERT_FALSE(refreshed.has_value());
  // The number is the plugin's id of the first parameter, not its position 0. Both parameters
  // report infinity, so naming 3 shows that the pass ended at the first bad value.
  EXPECT_EQ(refreshed.error().text(), "nested CLAP parameter 3 readback is not finite");

  script_of(*instance).reported_value = 0.5;
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  for (std::uint64_t i = 0; i < kValueRefreshCapacity; ++i) {
    ASSERT_FALSE(instance->value_refresh_producer().push(ValueRefresh{0.0, 3}).has_value());
  }
  // Both defaults are 0.0 and the plugin now reports 0.5, so there are changed values to push even
  // without asking for a full resend. The full queue refuses them, and the flush request is what
  // remains to signal another pass.
  EXPECT_TRUE(instance->nested_clap_refresh_values(false).has_value()) << "a full queue is no error";
  EXPECT_EQ(instance->host_shared().parameter_flush_requested.load(), 1);
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedRefresh, StateRestoreLoadsRefreshesAndOpensTheSettleWindow) {
  auto source = make_instance();
  script_of(*source).parameter_infos.reset();
  auto saved = clap_state_save(source->plugin());
  ASSERT_TRUE(saved.has_value());
  auto target = make_instance();
  auto processor = nested_clap_activate(*target, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  auto refused = target->nested_clap_state_restore(*saved);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "nested CLAP state can only be restored while deactivated");
  // The refusal has to come before the plugin's load is called; otherwise the plugin would hold
  // the new state while the host reports an error.
  EXPECT_TRUE(script_of(*target).loaded_bytes.empty()) << "the plugin was not touched";
  ASSERT_TRUE(nested_clap_deactivate(*target, std::move(*processor)).has_value());
  // Taken before the restore, so the bound of two seconds holds however long the load takes. Only
  // the lower limit is checked.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(target->nested_clap_state_restore(*saved).has_value());
  EXPECT_EQ(script_of(*target).loaded_bytes, *saved);
  ASSERT_TRUE(target->settle_deadline().has_value());
  EXPECT_GE(*target->settle_deadline(), before + std::chrono::seconds(2));
  // Equal baselines show that the values were read back after the load and not just the bytes
  // handed over.
  EXPECT_EQ(target->value_baseline(), source->value_baseline());
}

TEST(NestedRefresh, FingerprintsChangeWithCountersAndValues) {
  auto instance = make_instance([](FixtureScript& s) { s.parameter_infos = {info(3, "A", 0.25)}; });
  auto first = instance->nested_clap_sound_fingerprint();
  // Taken with nothing changed in between, which shows that asking for a fingerprint does not
  // itself alter it.
  auto second = instance->nested_clap_sound_fingerprint();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  (*script_of(*instance).parameter_infos)[0].default_value = 0.5;
  EXPECT_NE(*instance->nested_clap_sound_fingerprint(), *first);
  (*script_of(*instance).parameter_infos)[0].default_value = 0.25;
  // Going back to 0.25 gives the first fingerprint again, so it depends on the present values and
  // not on how often they changed.
  EXPECT_EQ(*instance->nested_clap_sound_fingerprint(), *first);
  // The values are as at the start here, so the counter alone makes the difference: a preset load
  // that leaves every parameter where it was is still noticed.
  instance->host_shared().preset_loaded_notifications.fetch_add(1);
  EXPECT_NE(*instance->nested_clap_sound_fingerprint(), *first);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
