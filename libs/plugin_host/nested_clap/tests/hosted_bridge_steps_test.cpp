// The nested instance's hosted bridge: started with the model's manifest, its plugin side carried by
// the processor while active, daemon commands turned into the plugin's parameter events in their
// block and confirmed, and the plugin's and the host's changes published as slot changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../../hosted_bridge/tests/bridge_fixture.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "drained_event.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using hosted_bridge::testing::StandInConnector;
using test_plugins::FixtureScript;
using test_plugins::fixture_script;

// A value the plugin reports for one of its parameters.
clap_event_param_value_t value_event(clap_id id, double v) {
  clap_event_param_value_t value{};
  value.header = {sizeof(value), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
  value.param_id = id;
  value.value = v;
  return value;
}

class NestedBridge : public ::testing::Test {
 protected:
  NestedBridgeServices services() {
    NestedBridgeServices services;
    services.connector = connector_.body();
    services.source_display_name = "Test DAW · hosted CLAP";
    services.instance_display_name = [](std::string_view plugin, std::string_view key) {
      return std::string(plugin) + " / " + std::string(key);
    };
    services.start_wait = std::chrono::nanoseconds(0);
    return services;
  }

  base::Result<std::unique_ptr<NestedClapInstance>, NestedClapError> create(
      std::optional<std::filesystem::path> directory, std::optional<std::string> document = std::nullopt,
      const std::function<void(FixtureScript&)>& script = {}) {
    if (script) test_plugins::script_next_fixture(script);
    auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
    EXPECT_TRUE(entry.has_value());
    const NestedClapLoadRequest request{"fixtures", "bridge-key", std::string(test_plugins::kEffectId),
                                        directory.has_value(), std::move(document)};
    std::optional<NestedBridgeStart> start;
    if (directory) start.emplace(NestedBridgeStart{*directory, services()});
    auto created = NestedClapInstance::create_with_entry(std::move(*entry), request, false, "fixtures",
                                                         start ? &*start : nullptr);
    test_plugins::script_next_fixture(nullptr);
    return created;
  }

  std::unique_ptr<NestedClapInstance> running() {
    auto created = create(runtime_.path());
    EXPECT_TRUE(created.has_value()) << created.error().text();
    EXPECT_NE((*created)->hosted_bridge(), nullptr);
    return std::move(*created);
  }

  // One stereo block of 64 frames.
  static base::Result<std::uint8_t, NestedClapError> block(NestedAudioProcessor& processor) {
    std::vector<float> left(64, 0.0F), right(64, 0.0F), out_left(64), out_right(64);
    const std::array<InputChannel, 2> in{InputChannel{left.data(), 64}, InputChannel{right.data(), 64}};
    const std::array<OutputChannel, 2> out{OutputChannel{out_left.data(), 64}, OutputChannel{out_right.data(), 64}};
    return processor.nested_clap_process_block(in, out, {}, BlockTransport{});
  }

  // The daemon's side: a fresh epoch with the connector's exchange.
  std::uint64_t begin_epoch() {
    auto epoch = connector_.exchange().begin_epoch();
    EXPECT_TRUE(epoch.has_value());
    return epoch ? epoch->second : 0;
  }

  static const hosted_bridge::HostedParameterBinding& binding_of(const NestedClapInstance& instance, clap_id id) {
    const auto& bindings = instance.hosted_bridge()->manifest().bindings();
    return *std::ranges::find(bindings, id, &hosted_bridge::HostedParameterBinding::native_id);
  }

  test_support::TemporaryFolder runtime_{"brindlex-nested-bridge"};
  StandInConnector connector_;
};

TEST_F(NestedBridge, PublishesEveryModelledParameterUnderIdentitiesThatSurviveAReload) {
  auto instance = running();
  const auto& model = instance->parameter_model().parameters;
  const auto& manifest = connector_.manifest();
  ASSERT_EQ(manifest.descriptors().size(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    const auto& fields = manifest.descriptors()[i].descriptor.fields();
    EXPECT_EQ(fields.native_id, protocol::NativeParameterId{std::uint32_t{model[i].native_id}});
    EXPECT_EQ(fields.name, model[i].name);
    EXPECT_EQ(fields.flags.writable, model[i].writable);
    // The plugin's own range goes with the descriptor, for a page to show values as its user knows them.
    EXPECT_EQ(fields.native_range, (protocol::NativeValueRange{model[i].minimum, model[i].maximum})) << fields.name;
    EXPECT_DOUBLE_EQ(manifest.descriptors()[i].current_value, model[i].normalized_current);
  }
  EXPECT_EQ(manifest.topology().instance_id, instance->identities().instance_id);
  EXPECT_EQ(manifest.source_name(), "Test DAW · hosted CLAP");
  EXPECT_EQ(manifest.instance_name(), instance->plugin_name() + " / bridge-key");
  const auto mode = std::ranges::find(manifest.descriptors(), protocol::NativeParameterId{std::uint32_t{test_plugins::kMode}},
                                      [](const auto& entry) { return entry.descriptor.fields().native_id; });
  ASSERT_NE(mode, manifest.descriptors().end());
  EXPECT_TRUE(std::holds_alternative<protocol::EnumeratedKind>(mode->descriptor.fields().value_kind));
  EXPECT_EQ(instance->bridge_unavailable_reason(), std::nullopt);

  // The saved document gives the next load of the project the same parameter identities.
  std::set<std::string> first;
  for (const auto& binding : manifest.bindings()) first.insert(binding.parameter_id.text());
  auto document = instance->nested_clap_identity_document();
  ASSERT_TRUE(document.has_value());
  instance.reset();
  auto reloaded = create(runtime_.path(), *document);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text();
  std::set<std::string> second;
  for (const auto& binding : (*reloaded)->hosted_bridge()->manifest().bindings()) second.insert(binding.parameter_id.text());
  EXPECT_EQ(first, second);
}

// The daemon asks for the plugin's text of a value: the main thread's service asks the plugin in its
// own range and answers; a parameter the plugin does not have gets an answer without a text.
TEST_F(NestedBridge, TheDaemonsTextRequestsAreFormattedByThePluginOnTheMainThread) {
  auto instance = running();
  auto& texts = connector_.texts();
  const auto& mode = *std::ranges::find(instance->parameter_model().parameters, clap_id{test_plugins::kMode},
                                        &NestedClapParameter::native_id);
  const auto asked = texts.ask(test_plugins::kMode, 1.0);
  const auto unknown = texts.ask(0xFFFF, 0.5);
  ASSERT_TRUE(asked && unknown);
  EXPECT_FALSE(texts.take_answer().has_value()) << "answered only by the main thread's service";
  (void)instance->nested_clap_bridge_service();
  const auto* params = static_cast<const clap_plugin_params_t*>(
      instance->plugin().get_extension(&instance->plugin(), CLAP_EXT_PARAMS));
  ASSERT_NE(params, nullptr);
  const auto expected = clap_param_value_text(instance->plugin(), *params, mode.native_id, mode.maximum);
  ASSERT_TRUE(expected.has_value() && expected->has_value());
  const auto answer = texts.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->token, *asked);
  EXPECT_EQ(answer->text, **expected);
  const auto none = texts.take_answer();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->token, *unknown);
  EXPECT_EQ(none->text, std::nullopt);
}

TEST_F(NestedBridge, WithoutAUsableRuntimeDirectoryThePluginLoadsAndSaysWhy) {
  struct Case {
    std::optional<std::filesystem::path> directory;
    std::function<void(FixtureScript&)> script;
    std::string reason;
  };
  const Case cases[] = {
      {std::filesystem::path("relative/run"), {}, "hosted bridge runtime directory must be absolute"},
      {std::nullopt, {}, "daemon runtime was not available at nested load"},
      {runtime_.path(), [](FixtureScript& script) { script.parameter_infos.emplace(); },
       "nested plugin exposes no bridgeable parameters"},
  };
  for (const Case& test : cases) {
    auto created = create(test.directory, std::nullopt, test.script);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ((*created)->hosted_bridge(), nullptr) << test.reason;
    EXPECT_EQ((*created)->bridge_unavailable_reason(), test.reason);
    EXPECT_EQ((*created)->nested_clap_diagnostics_text(), "Bridge: " + test.reason);
  }
}

TEST_F(NestedBridge, TheProcessorCarriesThePluginSideWhileActive) {
  auto instance = running();
  EXPECT_TRUE(instance->hosted_bridge()->holds_audio_bridge());
  for (int round = 0; round < 2; ++round) {
    auto processor = nested_clap_activate(*instance, NestedActivation{});
    ASSERT_TRUE(processor.has_value()) << processor.error().text();
    EXPECT_FALSE(instance->hosted_bridge()->holds_audio_bridge());
    ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
    EXPECT_TRUE(instance->hosted_bridge()->holds_audio_bridge());
  }
}

TEST_F(NestedBridge, DaemonCommandsBecomeTheirBlocksParameterEventsAndAreConfirmed) {
  using Seen = std::vector<std::pair<std::uint16_t, double>>;  // event type, value (0 for gestures)
  const double gain = -24.0 + 0.75 * 30.0;  // the gain's native value at 0.75
  struct Case {
    GesturePhase phase;
    std::optional<double> value;
    Seen events;
  };
  const Case cases[] = {
      {GesturePhase::begin, 0.75, {{CLAP_EVENT_PARAM_GESTURE_BEGIN, 0.0}, {CLAP_EVENT_PARAM_VALUE, gain}}},
      {GesturePhase::update, 0.75, {{CLAP_EVENT_PARAM_VALUE, gain}}},
      {GesturePhase::end, 0.75, {{CLAP_EVENT_PARAM_VALUE, gain}, {CLAP_EVENT_PARAM_GESTURE_END, 0.0}}},
      {GesturePhase::cancel, std::nullopt, {{CLAP_EVENT_PARAM_GESTURE_END, 0.0}}},
  };
  auto instance = running();
  const auto& binding = binding_of(*instance, test_plugins::kGain);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  auto& exchange = connector_.exchange();
  const std::uint64_t epoch = begin_epoch();
  FixtureScript& script = *fixture_script(&instance->plugin());
  for (const Case& test : cases) {
    const std::uint64_t changes = instance->parameter_change_counter().load();
    auto token = exchange.enqueue({test.value, binding.instance_id, binding.parameter_id, test.phase}, epoch);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    ASSERT_TRUE(block(**processor).has_value());
    Seen seen;
    for (const auto& event : script.seen_events) {
      if (event.subject == test_plugins::kGain) {
        seen.emplace_back(event.type, event.type == CLAP_EVENT_PARAM_VALUE ? event.value : 0.0);
      }
    }
    EXPECT_EQ(seen, test.events) << "phase " << gesture_phase_number(test.phase);
    EXPECT_EQ(instance->parameter_change_counter().load(), changes + 1);
    const auto confirmation = exchange.take_confirmation();
    ASSERT_TRUE(confirmation.has_value()) << "phase " << gesture_phase_number(test.phase);
    EXPECT_EQ(confirmation->token, *token);
    EXPECT_EQ(confirmation->epoch, epoch);
    EXPECT_NEAR(confirmation->value, 0.75, 1e-12);
  }
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

// A CLAP plugin does not report the values its host gives it, so the host side writes a command's
// value to the plugin's own half of the mailbox: the DAW's parameter follows it as it follows the
// plugin's own changes. The message thread may read only after several blocks, when the slot has
// kept only the last change: an end then still carries the value.
TEST_F(NestedBridge, ACommandsValueReachesTheHostSideAsThePluginsOwnChange) {
  struct Step {
    GesturePhase phase;
    std::optional<double> value;
    bool read_after;  // the message thread reads the mailbox after this step's block
    std::optional<std::pair<GesturePhase, float>> seen;  // kind, normalized value
    std::optional<float> daw = std::nullopt;              // the DAW moves the parameter in the same block
  };
  using enum GesturePhase;
  const Step steps[] = {
      {update, 0.25, true, std::pair{update, 0.25F}},
      {begin, 0.5, true, std::pair{begin, 0.5F}},
      {update, std::nullopt, true, std::nullopt},  // no value: nothing to report
      {end, std::nullopt, true, std::pair{end, 0.5F}},
      {begin, 0.625, false, std::nullopt},
      {cancel, std::nullopt, true, std::pair{end, 0.625F}},  // begin and end merged in one read
      // The command's events follow the DAW's in the block, so the plugin keeps the command's value.
      {update, 0.875, true, std::pair{update, 0.875F}, 0.3F},
  };
  auto instance = running();
  const auto& binding = binding_of(*instance, test_plugins::kGain);
  const auto& exposed = instance->exposed_parameters();
  const auto position =
      static_cast<std::uint64_t>(std::ranges::find(exposed, test_plugins::kGain, &NestedParameterEntry::native_id) - exposed.begin());
  std::optional<MailboxReader> reader = instance->take_proxy_reader();
  ASSERT_TRUE(reader.has_value());
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  auto& exchange = connector_.exchange();
  const std::uint64_t epoch = begin_epoch();
  for (const Step& step : steps) {
    auto token = exchange.enqueue({step.value, binding.instance_id, binding.parameter_id, step.phase}, epoch);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    if (step.daw) {
      ASSERT_TRUE(instance->mailbox()->param_mailbox_write(position, *step.daw, GesturePhase::update));
    }
    ASSERT_TRUE(block(**processor).has_value());
    if (!step.read_after) continue;
    std::vector<HostedParameterEvent> events;
    while (const auto event = drained_event(*instance->mailbox(), *reader)) events.push_back(*event);
    if (!step.seen) {
      EXPECT_TRUE(events.empty()) << "phase " << gesture_phase_number(step.phase);
      continue;
    }
    ASSERT_EQ(events.size(), 1U) << "phase " << gesture_phase_number(step.phase);
    EXPECT_EQ(events[0].position, position);
    EXPECT_EQ(events[0].kind, step.seen->first) << "phase " << gesture_phase_number(step.phase);
    EXPECT_NEAR(events[0].value, step.seen->second, 1e-6) << "phase " << gesture_phase_number(step.phase);
  }
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST_F(NestedBridge, ThePluginsAndTheHostsChangesArePublishedAsSlotChanges) {
  auto instance = running();
  const auto& mode = binding_of(*instance, test_plugins::kMode);
  const auto& gain = binding_of(*instance, test_plugins::kGain);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  auto& exchange = connector_.exchange();
  (void)begin_epoch();
  FixtureScript& script = *fixture_script(&instance->plugin());
  // The plugin moves its mode to 2 of 0..3 (as its editor would); the host automates the gain to 0.5.
  clap_event_param_value_t value{};
  value.header = {sizeof(value), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, CLAP_EVENT_IS_LIVE};
  value.param_id = test_plugins::kMode;
  value.value = 2.0;
  script.output_values = {value};
  const auto& exposed = instance->exposed_parameters();
  const auto position = std::ranges::find(exposed, test_plugins::kGain, &NestedParameterEntry::native_id) - exposed.begin();
  ASSERT_TRUE(instance->mailbox()->param_mailbox_write(static_cast<std::uint64_t>(position), 0.5F, GesturePhase::update));
  ASSERT_TRUE(block(**processor).has_value());
  script.output_values.clear();

  std::vector<std::pair<std::string, double>> changes;
  for (const auto& change : exchange.collect_changes()) changes.emplace_back(change.parameter_id.text(), change.value);
  std::ranges::sort(changes);
  std::vector<std::pair<std::string, double>> expected{{mode.parameter_id.text(), 2.0 / 3.0},
                                                       {gain.parameter_id.text(), 0.5}};
  std::ranges::sort(expected);
  ASSERT_EQ(changes.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(changes[i].first, expected[i].first);
    EXPECT_NEAR(changes[i].second, expected[i].second, 1e-7);
  }
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

// What the plugin sends back in an active flush, with a bridge: a value above the maximum is taken
// as the maximum; a value for no parameter, or NaN, fails the exchange, which that flush reports
// and no later one does, until the bridge restarts (after deactivation, by its recovery or by a
// layout rebuild) with a healthy exchange.
TEST_F(NestedBridge, AnActiveFlushReportsAnUnplaceableValueOnceUntilTheBridgeRestarts) {
  struct Case {
    std::string name;
    clap_event_param_value_t sent;
    std::string first_flush;
    bool rebuild_layout;  // restart through a layout rebuild rather than the bridge's recovery
  };
  const Case cases[] = {
      {"above the maximum", value_event(test_plugins::kGain, 50.0), "ok", false},
      {"unknown id", value_event(999, 1.0), "nested hosted-parameter bridge failed after parameter flush", false},
      {"NaN", value_event(test_plugins::kGain, std::nan("")), "nested hosted-parameter bridge failed after parameter flush",
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto instance = running();
    auto outcome = [](const base::Result<bool, NestedClapError>& flushed) {
      return flushed ? std::string("ok") : flushed.error().text();
    };
    auto flush_with_pending = [&](NestedAudioProcessor& processor) {
      EXPECT_TRUE(instance->mailbox()->param_mailbox_write(1, 0.25F, GesturePhase::update));  // something for the plugin
      return outcome(processor.nested_processor_flush_parameters());
    };
    auto processor = nested_clap_activate(*instance, NestedActivation{});
    ASSERT_TRUE(processor.has_value()) << processor.error().text();
    FixtureScript& script = *fixture_script(&instance->plugin());
    script.output_values = {test.sent};
    EXPECT_EQ(flush_with_pending(**processor), test.first_flush);
    script.output_values.clear();
    const auto& slots = instance->hosted_bridge()->slots();
    const bool failed = test.first_flush != "ok";
    EXPECT_EQ(slots.failed(), failed);
    EXPECT_EQ(slots.failure_count(), failed ? 1U : 0U);
    if (!failed) {
      auto reader = instance->mailbox()->make_reader();
      std::optional<float> gain;
      while (const auto changed = drained_event(*instance->mailbox(), reader)) {
        if (changed->position == 0) gain = changed->value;
      }
      EXPECT_EQ(gain, std::optional<float>(1.0F)) << "stored as the maximum";
    }
    // Reported once: the flag stays, but later flushes and blocks go on.
    EXPECT_EQ(flush_with_pending(**processor), "ok");
    EXPECT_TRUE(block(**processor).has_value());
    EXPECT_EQ(slots.failed(), failed);
    ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
    if (test.rebuild_layout) {
      script.parameter_count = 3;
      ASSERT_TRUE(instance->nested_clap_refresh_metadata(false).has_value());
    } else {
      (void)instance->nested_clap_bridge_service(std::chrono::steady_clock::now());
    }
    EXPECT_FALSE(instance->hosted_bridge()->slots().failed());
    processor = nested_clap_activate(*instance, NestedActivation{});
    ASSERT_TRUE(processor.has_value()) << processor.error().text();
    EXPECT_EQ(flush_with_pending(**processor), "ok");
    ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
  }
}

// One value the exchange cannot place (NaN, an unknown id), sent by the plugin in the middle of
// play, fails the exchange; the main thread's service restarts it while the plugin goes on playing.
// The next block carries the fresh exchange (the daemon's commands reach the plugin and are
// confirmed); a deactivation before any block gives the fresh side back, not the stale one.
TEST_F(NestedBridge, AFailedExchangeRestartsWhileThePluginPlays) {
  auto instance = running();
  const hosted_bridge::HostedParameterBinding gain = binding_of(*instance, test_plugins::kGain);
  FixtureScript& script = *fixture_script(&instance->plugin());
  // The daemon's command reaches the plugin in the next block and is confirmed.
  auto command_arrives = [&](NestedAudioProcessor& processor, double value) {
    auto& exchange = connector_.exchange();
    const std::uint64_t epoch = begin_epoch();
    auto token = exchange.enqueue({value, gain.instance_id, gain.parameter_id, GesturePhase::update}, epoch);
    if (!token) return false;
    script.seen_events.clear();
    if (!block(processor)) return false;
    const auto confirmation = exchange.take_confirmation();
    const bool seen = std::ranges::any_of(script.seen_events, [](const auto& event) {
      return event.subject == test_plugins::kGain && event.type == CLAP_EVENT_PARAM_VALUE;
    });
    return seen && confirmation && confirmation->token == *token;
  };
  // Two different faults: the same one again would wait out the recovery's back-off.
  auto fail_mid_play = [&](NestedAudioProcessor& processor, clap_event_param_value_t sent) {
    script.output_values = {sent};
    const auto failed = block(processor);
    script.output_values.clear();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "nested hosted-parameter bridge failed in process");
    EXPECT_TRUE(instance->hosted_bridge()->slots().failed());
    (void)instance->nested_clap_bridge_service(std::chrono::steady_clock::now());
    EXPECT_FALSE(instance->hosted_bridge()->slots().failed()) << "restarted while the plugin plays";
    EXPECT_FALSE(instance->hosted_bridge()->holds_audio_bridge()) << "its plugin side is on its way to the audio thread";
  };

  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  ASSERT_TRUE(command_arrives(**processor, 0.25));
  fail_mid_play(**processor, value_event(test_plugins::kGain, std::nan("")));
  EXPECT_TRUE(command_arrives(**processor, 0.75)) << "the next block carries the fresh exchange";
  EXPECT_TRUE(block(**processor).has_value()) << "and reports nothing more";

  fail_mid_play(**processor, value_event(999, 1.0));
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
  EXPECT_TRUE(instance->hosted_bridge()->holds_audio_bridge());
  EXPECT_FALSE(instance->hosted_bridge()->slots().failed());
  processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  EXPECT_TRUE(command_arrives(**processor, 0.5)) << "the fresh side, not the stale one, came back";
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST_F(NestedBridge, AnActiveFlushWithoutTheFlushCallbackFailsTheBridge) {
  auto created = create(runtime_.path(), std::nullopt, [](FixtureScript& s) { s.params_without_flush = true; });
  ASSERT_TRUE(created.has_value()) << created.error().text();
  auto& instance = **created;
  auto processor = nested_clap_activate(instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  ASSERT_TRUE(instance.mailbox()->param_mailbox_write(1, 0.25F, GesturePhase::update));
  const auto flushed = (*processor)->nested_processor_flush_parameters();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().text(), "nested CLAP active parameter flush failed: params extension has no flush callback");
  EXPECT_TRUE(instance.hosted_bridge()->slots().failed());
  EXPECT_EQ(instance.hosted_bridge()->slots().failure_count(), 1U);
  ASSERT_TRUE(nested_clap_deactivate(instance, std::move(*processor)).has_value());
}

TEST_F(NestedBridge, AValueReadBackWhileInactiveIsPublished) {
  auto instance = running();
  const auto& gain = binding_of(*instance, test_plugins::kGain);
  auto& exchange = connector_.exchange();
  (void)begin_epoch();
  ASSERT_TRUE(exchange.collect_changes().empty());
  // The plugin's gain moves without an event (as a preset or its own editor would move it): the
  // main thread's value refresh reads it back and the bridge publishes it.
  fixture_script(&instance->plugin())->reported_value = -12.0;  // dB, on the -24..6 range
  ASSERT_TRUE(instance->nested_clap_refresh_values(false).has_value());
  std::optional<double> published;
  for (const auto& change : exchange.collect_changes()) {
    if (change.parameter_id == gain.parameter_id) published = change.value;
  }
  ASSERT_TRUE(published.has_value());
  EXPECT_NEAR(*published, 12.0 / 30.0, 1e-12);
}

TEST_F(NestedBridge, EveryZamPluginIsPublishedWholeThroughItsBridge) {
  const auto bundles = clap_test_host::find_bundles(clap_test_host::system_clap_folders());
  std::size_t seen = 0;
  std::size_t bridged = 0;
  for (const auto& path : bundles) {
    if (path.filename().string().rfind("Za", 0) != 0) continue;  // ZaMaximX2, ZamComp, ...
    ++seen;
    const NestedBridgeStart start{runtime_.path(), services()};
    auto created = NestedClapInstance::nested_clap_instance_create(
        NestedClapLoadRequest{path.string(), "zam", std::nullopt, true, std::nullopt}, false, &start);
    ASSERT_TRUE(created.has_value()) << path << ": " << created.error().text();
    if ((*created)->parameter_model().parameters.empty()) {  // ZamAutoSat, for one, has none
      EXPECT_EQ((*created)->bridge_unavailable_reason(), "nested plugin exposes no bridgeable parameters");
      continue;
    }
    ASSERT_NE((*created)->hosted_bridge(), nullptr) << path << ": " << (*created)->bridge_unavailable_reason().value_or("");
    EXPECT_EQ((*created)->hosted_bridge()->manifest().descriptors().size(),
              (*created)->parameter_model().parameters.size())
        << path;
    ++bridged;
  }
  EXPECT_GE(seen, 17U);
  EXPECT_GE(bridged, 10U);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
