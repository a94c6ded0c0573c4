/*
 * Creates nested instances from the in-process fixture bundle and checks which requests are
 * accepted, which plugin is chosen, and what the instance then reports about itself. Most tests go
 * through create, which arms a script for the next fixture plugin, loads it and flattens the
 * result into an instance or an error text with its kind. The script changes what the plugin
 * offers, such as its ports, parameters or extensions, before the instance reads them. The
 * teardown test builds its instance by hand instead, because it needs its own entry and library
 * owner to record the order of release.
 */
#include "brindlex/plugin_host/nested_clap/instance.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureScript;

// The result of create in a form that is easy to compare. On success the instance is set, error
// reads "ok" and kind is empty; on failure the instance is null and the other two come from the
// error.
struct Created {
  std::unique_ptr<NestedClapInstance> instance;
  std::string error;
  std::optional<NestedClapError::Kind> kind;
};

// Loads one instance from the fixture entry, optionally after a script has changed the fixture. A
// plugin_id of nullopt leaves the choice to the loader, and insert asks for the stricter rules of
// an effect insert.
Created create(const std::string& key, std::optional<std::string> plugin_id, bool insert,
               const std::function<void(FixtureScript&)>& script = {}, bool runtime = false) {
  if (script) {
    test_plugins::script_next_fixture(script);
  }
  auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
  EXPECT_TRUE(entry.has_value());
  auto instance = NestedClapInstance::create_with_entry(std::move(*entry),
                                                        NestedClapLoadRequest{"fixtures", key, plugin_id, runtime, std::nullopt},
                                                        insert, "fixtures");
  // Disarms the script whatever the outcome. A request refused before a plugin is made, such as
  // one with an empty key, would otherwise leave its script for the next test's plugin.
  test_plugins::script_next_fixture(nullptr);
  if (!instance) {
    return {nullptr, instance.error().text(), instance.error().kind};
  }
  return {std::move(*instance), "ok", std::nullopt};
}

// Builds a port description from zeroed memory, so fields not set here, the port type among them,
// stay zero or null. CLAP_INVALID_ID says the port has no in-place partner.
clap_audio_port_info_t port(clap_id id, std::uint32_t channels, bool main) {
  clap_audio_port_info_t info{};
  info.id = id;
  std::snprintf(info.name, sizeof(info.name), "Port %u", id);
  info.flags = main ? std::uint32_t{CLAP_AUDIO_PORT_IS_MAIN} : 0U;
  info.channel_count = channels;
  info.in_place_pair = CLAP_INVALID_ID;
  return info;
}

TEST(NestedInstance, BoundsTheInstanceKeyBeforeAnythingElse) {
  EXPECT_EQ(create("", test_plugins::kEffectId, false).error, "nested CLAP instance key must contain 1..=512 bytes");
  // Two things are wrong here, a key of 513 bytes and an unknown plugin, and the key's error wins.
  // The key is therefore checked before a plugin is looked for; 512 bytes is the longest that
  // passes.
  EXPECT_EQ(create(std::string(513, 'k'), "no such plugin", false).error,
            "nested CLAP instance key must contain 1..=512 bytes");
  EXPECT_EQ(create(std::string(512, 'k'), test_plugins::kEffectId, false).error, "ok");
}

// Callers act on the kind and show the text: each class of failure carries its own.
TEST(NestedInstance, FailuresCarryTheirKind) {
  using Kind = NestedClapError::Kind;
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> plugin_id;
    bool insert;
    std::function<void(FixtureScript&)> script;
    Kind kind;
  };
  const Case cases[] = {
      {"empty key", "", test_plugins::kEffectId, false, {}, Kind::invalid_argument},
      {"unknown plugin", "key", std::string("org.brindlex.test.EFFECT"), false, {}, Kind::load},
      {"ambiguous insert", "key", std::nullopt, true, {}, Kind::load},
      {"too many parameters", "key", test_plugins::kEffectId, false,
       [](FixtureScript& s) { s.parameter_count = 16385; }, Kind::plugin},
  };
  for (const Case& test : cases) {
    Created created = create(test.key, test.plugin_id, test.insert, test.script);
    // Ends the test at the first case that loads after all, since the kind would then be empty and
    // the comparison below would say little.
    ASSERT_FALSE(created.instance) << test.name;
    EXPECT_EQ(created.kind, test.kind) << test.name << ": " << created.error;
  }
}

// Without an id a normal load settles on kEffectId, while an insert refuses to choose because the
// bundle holds more than one effect. An instrument can be loaded normally but not as an insert,
// and ids are matched by case, so "EFFECT" does not find "effect".
TEST(NestedInstance, ChoosesItsPluginAsTheCallerAsked) {
  struct Case {
    std::optional<std::string> plugin_id;
    bool insert;
    std::string outcome;  // the chosen id or the error
  };
  const Case cases[] = {
      {std::nullopt, false, test_plugins::kEffectId},
      {std::nullopt, true, "Ambiguous CLAP effect bundle; select a single-effect bundle."},
      {std::string(test_plugins::kSecondEffectId), true, test_plugins::kSecondEffectId},
      {std::string(test_plugins::kInstrumentId), true, "Select a CLAP audio effect, not an instrument or Brindlex itself."},
      {std::string(test_plugins::kInstrumentId), false, test_plugins::kInstrumentId},
      {std::string("org.brindlex.test.EFFECT"), false, "selected native CLAP plugin ID is not in this bundle"},
  };
  for (const Case& test : cases) {
    Created created = create("key", test.plugin_id, test.insert);
    // One column serves both outcomes: the chosen id if an instance was made, the error text if
    // not. An unexpected failure thus shows its message in place of the id.
    EXPECT_EQ(created.instance ? created.instance->plugin_id() : created.error, test.outcome)
        << test.plugin_id.value_or("(none)") << (test.insert ? " insert" : "");
  }
  // The second effect has an empty name and no version. The name falls back to the id, while the
  // version stays absent instead of becoming an empty string.
  Created unnamed = create("key", std::string(test_plugins::kSecondEffectId), false);
  ASSERT_TRUE(unnamed.instance);
  EXPECT_EQ(unnamed.instance->plugin_name(), test_plugins::kSecondEffectId) << "an empty name shows the id";
  EXPECT_FALSE(unnamed.instance->plugin_version().has_value());
  EXPECT_FALSE(unnamed.instance->instrument());
  Created instrument = create("key", std::string(test_plugins::kInstrumentId), false);
  ASSERT_TRUE(instrument.instance);
  EXPECT_TRUE(instrument.instance->instrument());
  EXPECT_EQ(instrument.instance->plugin_version(), std::optional<std::string>("1.0.0"));
}

// An insert needs one main input and one main output, each with two channels. Ports not marked
// main do not count, so the extra 1-channel and 6-channel ports in the first case do no harm,
// while a second main output does.
TEST(NestedInstance, AnInsertNeedsStereoMainPorts) {
  struct Case {
    std::string name;
    std::vector<clap_audio_port_info_t> inputs;
    std::vector<clap_audio_port_info_t> outputs;
    bool accepted;
  };
  const Case cases[] = {
      {"stereo pair with extra non-main ports", {port(1, 2, true), port(2, 1, false)}, {port(3, 2, true), port(4, 6, false)}, true},
      {"mono main output", {port(1, 2, true)}, {port(3, 1, true)}, false},
      {"two main outputs", {port(1, 2, true)}, {port(3, 2, true), port(4, 2, true)}, false},
      {"no main input", {port(1, 2, false)}, {port(3, 2, true)}, false},
  };
  for (const Case& test : cases) {
    // The script holds a reference to the loop's case. That holds because create disarms the
    // script before it returns.
    Created created = create("key", std::string(test_plugins::kEffectId), true, [&test](FixtureScript& s) {
      s.audio_inputs = test.inputs;
      s.audio_outputs = test.outputs;
    });
    EXPECT_EQ(created.error, test.accepted ? "ok" : "The insert needs a stereo main input and stereo main output.")
        << test.name;
  }
}

TEST(NestedInstance, DiagnosticsNameTheNoticeAndTheMissingBridge) {
  // With clap.params hidden the plugin still loads. The text then blames the lack of parameters
  // rather than the lack of a runtime, although no runtime was given here either.
  Created no_params = create("key", std::string(test_plugins::kEffectId), false,
                             [](FixtureScript& s) { s.hidden_extensions = {CLAP_EXT_PARAMS}; });
  ASSERT_TRUE(no_params.instance);
  EXPECT_EQ(no_params.instance->nested_clap_diagnostics_text(),
            std::optional<std::string>("Bridge: nested plugin exposes no bridgeable parameters"));
  Created main = create("key", std::string(test_plugins::kEffectId), false);
  EXPECT_EQ(main.instance->nested_clap_diagnostics_text(),
            std::optional<std::string>("Bridge: daemon runtime was not available at nested load"));
  Created insert = create("key", std::string(test_plugins::kEffectId), true);
  EXPECT_EQ(insert.instance->nested_clap_diagnostics_text(), std::nullopt) << "an insert simply has no bridge";

  // Zeroed memory gives a minimum of 0, and the maximum of 0.5 contradicts the stepped flag. The
  // parameter is kept as a continuous one and the mismatch becomes a notice, which comes before
  // the bridge text with a space between them.
  clap_param_info_t mix{};
  mix.id = 7;
  mix.flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE;
  std::snprintf(mix.name, sizeof(mix.name), "Mix");
  mix.max_value = 0.5;
  Created noticed = create("key", std::string(test_plugins::kEffectId), false,
                           [&mix](FixtureScript& s) { s.parameter_infos = {mix}; });
  ASSERT_TRUE(noticed.instance) << noticed.error;
  EXPECT_EQ(noticed.instance->nested_clap_diagnostics_text(),
            std::optional<std::string>(
                "Compatibility: 1 CLAP parameter with inconsistent discrete metadata was exposed as continuous; "
                "parameter index 0 ('Mix', id 7) declared stepped but has non-integer maximum value 0.5 Bridge: "
                "daemon runtime was not available at nested load"));
}

TEST(NestedInstance, ReadsTheBaselineAndFailsOnARefusedRead) {
  Created created = create("key", std::string(test_plugins::kEffectId), false);
  ASSERT_TRUE(created.instance);
  // The baseline has seven values but only five parameters are exposed, so positions in one list
  // must not be used as positions in the other.
  EXPECT_EQ(created.instance->value_baseline(), (std::vector<double>{0.0, 2.0, 0.0, 0.0, 0.5, 0.0, 90.0}));
  EXPECT_TRUE(created.instance->clap_state_usable());
  EXPECT_EQ(created.instance->exposed_parameters().size(), 5U);
  // A plugin that offers state without a way to load it back still gives an instance. Only its
  // state is marked unusable.
  Created refused = create("key", std::string(test_plugins::kEffectId), false,
                           [](FixtureScript& s) { s.state_without_load = true; });
  ASSERT_TRUE(refused.instance);
  EXPECT_FALSE(refused.instance->clap_state_usable());
}

// Shared by the callbacks below, which are plain C function pointers and so cannot capture a log
// of their own. The log outlives a single test, hence the clear at the start of the teardown test.
std::vector<std::string>& teardown_log() {
  static std::vector<std::string> log;
  return log;
}

// The fixture entry, with a deinit that is logged.
const clap_plugin_entry_t kLoggedEntry = {
    CLAP_VERSION_INIT,
    [](const char* path) { return test_plugins::fixture_entry().init(path); },
    [] {
      teardown_log().emplace_back("entry deinit");
      test_plugins::fixture_entry().deinit();
    },
    [](const char* id) { return test_plugins::fixture_entry().get_factory(id); },
};

TEST(NestedInstance, TeardownDestroysThePluginBeforeTheEntryAndUnloadsLast) {
  teardown_log().clear();
  // The library's owner logs its release, as unloading would.
  std::shared_ptr<void> library(static_cast<void*>(&teardown_log()),
                                [](void*) { teardown_log().emplace_back("library unloaded"); });
  test_plugins::script_next_fixture(
      [](FixtureScript& s) { s.on_destroy = [] { teardown_log().emplace_back("plugin destroyed"); }; });
  // Moving the owner in leaves the test without a reference of its own. The library's release is
  // then logged when the loaded entry lets go, not when the test ends.
  auto entry = LoadedClapEntry::initialise(kLoggedEntry, "fixtures", std::move(library));
  ASSERT_TRUE(entry.has_value());
  auto instance = NestedClapInstance::create_with_entry(
      std::move(*entry), NestedClapLoadRequest{"fixtures", "key", std::string(test_plugins::kEffectId), false, std::nullopt}, false,
      "fixtures");
  ASSERT_TRUE(instance.has_value());
  // A processor still running keeps the plugin, its entry and its library alive past the instance.
  auto processor = nested_clap_activate(**instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  // Destroys the instance while its processor is still there. Nothing may be logged yet, because
  // the processor shares ownership of the plugin and of what lies beneath it.
  instance->reset();
  EXPECT_TRUE(teardown_log().empty());
  processor->reset();
  // CLAP wants its plugins destroyed before the entry's deinit, and the library must still be
  // loaded while both run, so the release of the library has to come last.
  EXPECT_EQ(teardown_log(), (std::vector<std::string>{"plugin destroyed", "entry deinit", "library unloaded"}));
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
