/*
 * Calls nested_clap_load_preset directly, without the service or its queue, and checks what each
 * kind of request answers and how the modified query follows the sound. The fixture's script acts
 * as the plug-in's hidden side: tests change the value it reports or make it refuse a state, then
 * ask the instance again. A load or a commit sets the reference that the query compares with, and
 * for a while after a load the instance also takes over changes the plug-in makes by itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "fixture_nested_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureScript;

// Returns the live script of the plug-in and not a copy, so a change made through it counts from
// the next call into the plug-in.
FixtureScript& script_of(const NestedClapInstance& instance) { return *test_plugins::fixture_script(&instance.plugin()); }

// Gives the error text or "ok" with the number of bytes, and the byte itself when there is just
// one. An unmodified sound reads "ok 1 0", a modified one "ok 1 1", and a load without data "ok
// 0".
std::string reply_of(const PresetLoadOutcome& outcome) {
  if (!outcome.reply) {
    return outcome.reply.error().text();
  }
  return "ok " + std::to_string(outcome.reply->size()) + (outcome.reply->size() == 1 ? " " + std::to_string((*outcome.reply)[0]) : "");
}

TEST(PresetLoad, LocationLoadsRunThroughThePluginsPresetLoad) {
  auto instrument = make_fixture_instance(test_plugins::kInstrumentId);
  const presets::NativePresetLocation factory{1, std::nullopt, "factory/Bass 1"};
  EXPECT_EQ(reply_of(instrument->nested_clap_load_preset(presets::LoadNative{factory})), "ok 0");
  // A successful load opens the settle window, which the last test follows to its end.
  EXPECT_TRUE(instrument->settle_deadline().has_value());
  EXPECT_EQ(reply_of(instrument->nested_clap_load_preset(presets::InspectEdits{})), "ok 1 0") << "right after a load";
  EXPECT_EQ(instrument->nested_clap_load_preset(presets::LoadNative{{1, "/not/for/kind/1", "k"}}).reply.error().text(),
            "Preset load failed; current sound may have changed. invalid native preset location");
  // The location is the one the instrument accepted above, so the refusal comes from the effect
  // having no preset loading.
  auto effect = make_fixture_instance(test_plugins::kEffectId);
  EXPECT_EQ(effect->nested_clap_load_preset(presets::LoadNative{factory}).reply.error().text(),
            "Preset load failed; current sound may have changed. Native preset loading unavailable");
}

TEST(PresetLoad, StateLoadsCapturesAndTheModifiedQuery) {
  auto instance = make_fixture_instance(test_plugins::kEffectId);
  FixtureScript& script = script_of(*instance);
  const PresetLoadOutcome captured = instance->nested_clap_load_preset(presets::CaptureState{});
  ASSERT_TRUE(captured.reply.has_value());
  // The bytes are kept: they are the reference for the commit and the state applied again further
  // down.
  EXPECT_EQ(captured.reply->size(), 56U);
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::InspectEdits{})), "ok 1 0");
  // The sound moves; a commit of the capture taken before makes that the reference again.
  script.reported_value = 0.5;
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::InspectEdits{})), "ok 1 1");
  // The commit confirms the captured state and not the current sound, so it succeeds here without
  // clearing the modified answer.
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::ConfirmSaved{})), "ok 0");
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::InspectEdits{})), "ok 1 1") << "the capture predates the move";
  script.reported_value.reset();
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::ApplyState{*captured.reply})), "ok 0");
  // The bytes reached the plug-in unchanged.
  EXPECT_EQ(script.loaded_bytes, *captured.reply);
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::InspectEdits{})), "ok 1 0");
  // From here the plug-in refuses any state. Even the bytes it has just accepted now give an
  // error, and its text warns that the sound may have changed.
  script.load_result = false;
  EXPECT_EQ(instance->nested_clap_load_preset(presets::ApplyState{*captured.reply}).reply.error().text(),
            "Preset load failed; current sound may have changed. plugin rejected clap.state load");
}

TEST(PresetLoad, TheSettleWindowAbsorbsThePluginsOwnChangesButNotTheUsers) {
  // The window is kept on the instance's clock, which moves only as the test says.
  auto clock = std::make_shared<base::ManualClock>();
  // The instance takes the test's clock, so the deadline is counted from a time the test knows.
  auto instance = make_fixture_instance(test_plugins::kInstrumentId, {}, clock);
  FixtureScript& script = script_of(*instance);
  const auto loaded = clock->now();
  ASSERT_TRUE(instance->nested_clap_load_preset(presets::LoadNative{{1, std::nullopt, "factory/Lead"}}).reply.has_value());
  const auto soon = loaded + std::chrono::milliseconds(100);
  // The plugin settles its volume by itself and asks for a value rescan: absorbed.
  script.reported_value = 0.3;
  // Stands for the plug-in's request; nothing happens until the service pass below handles it.
  instance->host_shared().parameter_flush_requested.store(1);
  ASSERT_TRUE(nested_clap_main_thread_service(*instance, soon).has_value());
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::InspectEdits{})), "ok 1 0");

  // Loading again takes the moved sound as the new reference and opens a new window. The clock has
  // not moved, so this one is also counted from `loaded`.
  ASSERT_TRUE(instance->nested_clap_load_preset(presets::LoadNative{{1, std::nullopt, "factory/Lead"}}).reply.has_value());
  // The user turns a knob (a parameter change), then the plugin moves too: no longer absorbed.
  instance->parameter_change_counter().fetch_add(1);
  script.reported_value = 0.6;
  instance->host_shared().parameter_flush_requested.store(1);
  // The same moment as in the first pass, well inside the window: the parameter change alone makes
  // the difference.
  ASSERT_TRUE(nested_clap_main_thread_service(*instance, soon).has_value());
  EXPECT_EQ(reply_of(instance->nested_clap_load_preset(presets::InspectEdits{})), "ok 1 1");
  // Two seconds after the load the window closes.
  ASSERT_TRUE(nested_clap_main_thread_service(*instance, loaded + std::chrono::milliseconds(1999)).has_value());
  // Still open at 1999 ms and gone at 2000 ms: the deadline itself no longer belongs to the
  // window.
  EXPECT_TRUE(instance->settle_deadline().has_value());
  ASSERT_TRUE(nested_clap_main_thread_service(*instance, loaded + std::chrono::seconds(2)).has_value());
  EXPECT_FALSE(instance->settle_deadline().has_value());
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
