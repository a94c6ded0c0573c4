/*
 * Checks how CLAP parameter descriptors become a parameter model, and how that model becomes the
 * list and automation proxy shown to the host. Most tests follow one path: build a fixture plugin,
 * change its script, run the builder on it, then compare the result or the exact error text.
 * Scripts must be set before the builder runs, because it queries the plugin during the call. The
 * list tests skip the plugin and feed hand-made records straight to the list and proxy functions.
 * Exact message text is part of what is checked, so rewording an error breaks cases here.
 */
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureInstance;
using test_plugins::FixtureScript;
using test_plugins::kEffectId;

// The descriptor starts zeroed, so fields not set here are null or zero. snprintf cuts overlong
// text and still writes a NUL, which means the name and module made here are terminated whatever
// the caller passes.
clap_param_info_t info(clap_id id, const char* name, double minimum, double maximum, double default_value,
                       std::uint32_t flags = CLAP_PARAM_IS_AUTOMATABLE, const char* module = "") {
  clap_param_info_t result{};
  result.id = id;
  result.flags = flags;
  std::snprintf(result.name, sizeof(result.name), "%s", name);
  std::snprintf(result.module, sizeof(result.module), "%s", module);
  result.min_value = minimum;
  result.max_value = maximum;
  result.default_value = default_value;
  return result;
}

// Folds success and failure into one string so that a table row needs a single comparison. A clean
// build of one parameter gives "ok 1 no notice"; a build that had to adapt something gives "ok 1 "
// followed by the compatibility notice; a refusal gives the bare error text.
std::string build_outcome(const FixtureInstance& fixture) {
  auto model = nested_clap_parameter_model_build(fixture.plugin());
  if (!model) {
    return model.error().text();
  }
  return "ok " + std::to_string(model->parameters.size()) + " " +
         clap_param_compatibility_notice(*model).value_or("no notice");
}

TEST(ParameterModel, ModelsEveryKindOfTheEffectFixture) {
  FixtureInstance fixture(kEffectId);
  auto model = nested_clap_parameter_model_build(fixture.plugin());
  ASSERT_TRUE(model.has_value()) << model.error().text();
  ASSERT_EQ(model->parameters.size(), 7U);
  const auto& gain = model->parameters[0];
  EXPECT_EQ(gain.name, "Gain");
  EXPECT_EQ(gain.value_kind, ParameterValueKind::continuous);
  // EXPECT_EQ compares doubles bit for bit in effect, so the expectation is written as the
  // division itself rather than as a rounded decimal.
  EXPECT_EQ(gain.normalized_default, 24.0 / 30.0);
  EXPECT_EQ(gain.default_text, std::optional<std::string>("0.000"));
  const auto& steps = model->parameters[1];
  EXPECT_EQ(steps.value_kind, ParameterValueKind::stepped);
  EXPECT_EQ(steps.step_count, 8U);
  const auto& mode = model->parameters[2];
  EXPECT_EQ(mode.value_kind, ParameterValueKind::enumerated);
  EXPECT_EQ(mode.control_hint, ParameterControlHint::selector);
  // This must be an ASSERT: the checks below index up to choices[3] and would read past the end of
  // a shorter vector.
  ASSERT_EQ(mode.choices.size(), 4U);
  EXPECT_EQ(mode.choices[3].label, "Broken");
  EXPECT_EQ(mode.choices[3].normalized_value, 1.0);
  // Choices are spread evenly over [0, 1] as index / (count - 1). With four choices, index 1 lands
  // on 1/3 and index 3 on 1.0.
  EXPECT_EQ(mode.choices[1].normalized_value, 1.0 / 3.0);
  const auto& bypass = model->parameters[3];
  EXPECT_EQ(bypass.control_hint, ParameterControlHint::toggle);
  EXPECT_EQ(bypass.semantic_tags, (std::vector<std::string>{"bypass"}));
  EXPECT_TRUE(model->parameters[4].hidden);
  EXPECT_FALSE(model->parameters[5].writable);
  EXPECT_FALSE(model->parameters[5].automatable);
  EXPECT_EQ(model->parameters[6].semantic_tags, (std::vector<std::string>{"periodic"}));
  EXPECT_FALSE(clap_param_compatibility_notice(*model).has_value());
  ASSERT_EQ(model->lookup_index.size(), 7U);
  // Lookup goes by native id, not by position, and an id that the model does not hold gives a null
  // pointer rather than an error.
  EXPECT_NE(parameter_lookup(model->lookup_index, test_plugins::kPhase), nullptr);
  EXPECT_EQ(parameter_lookup(model->lookup_index, 99), nullptr);

  // The proxy exposes what the host may automate: not the hidden one (not automatable here) nor
  // the read-only meter.
  const auto proxy = nested_automation_proxy_build(model->parameters);
  std::vector<clap_id> exposed;
  for (const auto& parameter : proxy.exposed) {
    exposed.push_back(parameter.native_id);
  }
  EXPECT_EQ(exposed, (std::vector<clap_id>{1, 2, 3, 4, 7}));
  EXPECT_EQ(proxy.exposed[1].step_count, 8U);
  // Steps count the intervals between positions, so the four choices of the enumerated parameter
  // become 3 steps, while the stepped parameter passes its 8 through.
  EXPECT_EQ(proxy.exposed[2].step_count, 3U);
  EXPECT_EQ(proxy.mailbox->parameter_count(), 5U);
  // Slots follow the order of the exposed list, so slot 0 belongs to the gain parameter with id 1.
  // The slot stores a float; without the cast the double 0.8 would not compare equal to it.
  EXPECT_EQ(proxy.mailbox->from_plugin_slot(0)->value, static_cast<float>(24.0 / 30.0));
}

// Makes a model record without any plugin. Default and current value differ on purpose (0.25 and
// 0.75), so an entry that swaps the two fails the comparison. The choices are left blank because
// only their number matters to the list.
NestedClapParameter record(clap_id id, bool writable, bool automatable, ParameterValueKind kind = ParameterValueKind::continuous,
                           std::uint32_t steps = 0, std::size_t choices = 0) {
  NestedClapParameter parameter;
  parameter.native_id = id;
  parameter.name = "P" + std::to_string(id);
  parameter.minimum = -2.0;
  parameter.maximum = 6.0;
  parameter.normalized_default = 0.25;
  parameter.normalized_current = 0.75;
  parameter.writable = writable;
  parameter.automatable = automatable;
  parameter.value_kind = kind;
  parameter.step_count = steps;
  parameter.choices.resize(choices);
  return parameter;
}

TEST(ParameterList, EntryFollowsTheFlagsAndTheValueKind) {
  using Kind = ParameterValueKind;
  struct Case {
    std::string name;
    NestedClapParameter parameter;
    std::optional<std::uint32_t> steps;  // nothing: not listed
  };
  // Hiding alone does not keep a parameter off the list. The fixture's hidden parameter is left
  // out of the proxy because it is not automatable; this one is, and it is listed.
  NestedClapParameter hidden = record(1, true, true);
  hidden.hidden = true;
  // The enumerated rows pass a step count of 0, which shows that their steps come from the
  // choices: two choices give 2 - 1 = 1. With one choice or none the result is 0, so the unsigned
  // subtraction must not wrap for an empty list.
  const Case cases[] = {
      {"read-only", record(1, false, false), std::nullopt},
      {"writable, not automatable", record(1, true, false), std::nullopt},
      {"hidden, writable and automatable", hidden, 0},
      {"continuous", record(1, true, true), 0},
      {"stepped 8", record(1, true, true, Kind::stepped, 8), 8},
      {"stepped 0", record(1, true, true, Kind::stepped, 0), 0},
      {"two choices", record(1, true, true, Kind::enumerated, 0, 2), 1},
      {"one choice", record(1, true, true, Kind::enumerated, 0, 1), 0},
      {"no choices", record(1, true, true, Kind::enumerated, 0, 0), 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto entry = nested_parameter_list_entry(test.parameter);
    // Stops the test on a mismatch, which guarantees that test.steps holds a value whenever the
    // entry below is dereferenced.
    ASSERT_EQ(entry.has_value(), test.steps.has_value());
    if (entry) {
      // The range ends travel in native units while default and current stay normalized. For the
      // range -2 to 6 the entry holds 0.25 and 0.75, not the native 0 and 4 they stand for.
      EXPECT_EQ(*entry, (NestedParameterEntry{"P1", -2.0, 6.0, 0.25, 0.75, 1, *test.steps, std::nullopt}));
    }
  }
}

TEST(ParameterList, KeepsOrderWithoutGapsAndStopsAtTheBound) {
  std::vector<NestedClapParameter> five;
  for (clap_id id = 1; id <= 5; ++id) {
    // Only odd ids are automatable, so ids 2 and 4 drop out and the entries close up to 1, 3, 5.
    five.push_back(record(id, true, id % 2 == 1));
  }
  std::vector<clap_id> ids;
  for (const NestedParameterEntry& entry : nested_parameter_list_build(five)) {
    ids.push_back(entry.native_id);
  }
  EXPECT_EQ(ids, (std::vector<clap_id>{1, 3, 5}));

  // Records past the bound get no entry even when they qualify; the proxy's mailbox agrees.
  std::vector<NestedClapParameter> many;
  // Makes two records more than the bound, with id 0 not automatable. The bound applies to records
  // looked at, not to entries produced: ids 0 to the bound minus 1 are examined and id 0 is
  // dropped, leaving one entry fewer than the bound. If it counted entries, the next record would
  // fill the free place.
  for (clap_id id = 0; id < kMaximumNestedParameters + 2; ++id) {
    many.push_back(record(id, true, id != 0));
  }
  const auto proxy = nested_automation_proxy_build(many);
  ASSERT_EQ(proxy.exposed.size(), kMaximumNestedParameters - 1);
  EXPECT_EQ(proxy.exposed.back().native_id, kMaximumNestedParameters - 1);
  EXPECT_EQ(proxy.mailbox->parameter_count(), kMaximumNestedParameters - 1);
}

TEST(ParameterModel, RefusesBrokenMetadataAndFallsBackOnHarmlessOnes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The enumerated flags include the stepped bit as well. The enum bit on its own counts as
  // inconsistent metadata, which the "two fallbacks" row relies on for its second parameter.
  const auto stepped = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE;
  const auto bypass = stepped | CLAP_PARAM_IS_BYPASS;
  const auto enumerated = stepped | CLAP_PARAM_IS_ENUM;
  struct Case {
    std::string name;
    std::function<void(FixtureScript&)> script;
    std::string outcome;
  };
  // Captures the descriptors by value, since the returned function is stored in the table and runs
  // long after the argument is gone.
  auto list = [](std::vector<clap_param_info_t> infos) {
    return [infos](FixtureScript& s) { s.parameter_infos = infos; };
  };
  // Ids start at 100 to stay clear of the small ids used by the parameters under test.
  auto filler = [](int count) {
    std::vector<clap_param_info_t> infos;
    for (int i = 0; i < count; ++i) {
      infos.push_back(info(static_cast<clap_id>(100 + i), "Filler", 0, 1, 0));
    }
    return infos;
  };
  // Puts the tested parameter at index 3 behind three harmless ones, so the message proves that it
  // reports the real index rather than 0.
  auto with_mix = [&filler](clap_param_info_t mix) {
    auto infos = filler(3);
    infos.push_back(mix);
    return infos;
  };
  // Rows fall into two groups: metadata that ends the build with an error, and metadata that still
  // yields a model plus a notice. The unknown flags 1 << 17 and 1 << 20 add up to 0x120000. With
  // two fallbacks the notice counts both but describes only the first. A bypass parameter gets no
  // fallback: a range that would turn a stepped parameter continuous is refused here. An
  // enumerated range of 0 to 4095 has 4096 choices because both ends count, so a maximum of 4096
  // is one too many.
  const Case cases[] = {
      {"16384 parameters", [](FixtureScript& s) { s.parameter_count = 16384; }, "ok 16384 no notice"},
      {"16385 parameters", [](FixtureScript& s) { s.parameter_count = 16385; },
       "plugin advertised more than 16384 parameters"},
      {"empty range", list({info(1, "Flat", 0, 0, 0)}), "native parameter range minimum must be less than its maximum"},
      {"empty stepped range", list({info(1, "Flat", 0, 0, 0, stepped)}),
       "native parameter range minimum must be less than its maximum"},
      {"infinite range", list({info(1, "Wide", 0, std::numeric_limits<double>::infinity(), 0)}),
       "native parameter range endpoints must be finite"},
      {"invalid id", list({info(1, "A", 0, 1, 0), info(CLAP_INVALID_ID, "B", 0, 1, 0)}),
       "parameter index 1 returned CLAP_INVALID_ID"},
      {"unknown flags", list({info(1, "A", 0, 1, 0, 1U << 17 | 1U << 20)}),
       "parameter index 0 returned unknown flags 0x120000"},
      {"stepped over a fraction", list(with_mix(info(7, "Mix", 0, 0.5, 0, stepped))),
       "ok 4 Compatibility: 1 CLAP parameter with inconsistent discrete metadata was exposed as continuous; "
       "parameter index 3 ('Mix', id 7) declared stepped but has non-integer maximum value 0.5"},
      {"two fallbacks", list({info(7, "Mix", 0, 0.5, 0, stepped), info(8, "Kind", 0, 3, 0, CLAP_PARAM_IS_ENUM)}),
       "ok 2 Compatibility: 2 CLAP parameters with inconsistent discrete metadata were exposed as continuous; "
       "parameter index 0 ('Mix', id 7) declared stepped but has non-integer maximum value 0.5"},
      {"bypass over a fraction", list({info(4, "Bypass", 0, 0.5, 0, bypass)}),
       "bypass parameter index 0 must be stepped over [0, 1]"},
      {"bypass not stepped", list({info(4, "Bypass", 0, 1, 0, CLAP_PARAM_IS_BYPASS)}),
       "bypass parameter index 0 must be stepped over [0, 1]"},
      {"bypass with a fractional default", list({info(4, "Bypass", 0, 1, 0.5, bypass)}),
       "parameter index 0 ('Bypass', id 4) declared stepped but has non-integer default value 0.5"},
      {"current value projected",
       [](FixtureScript& s) {
         s.parameter_infos = {info(3, "Level", 0, 1, 0)};
         // A finite reading outside the range does not fail the build. It is moved to the nearest
         // end, here 1, for the controls, and the notice names the reading.
         s.reported_value = 1.5;
       },
       "ok 1 Compatibility: 1 CLAP current-value reading(s) projected to their declared range for controls only; "
       "plugin state unchanged; 0 discrete metadata fallback(s); parameter index 0 ('Level', id 3) reported 1.5 "
       "outside [0, 1]"},
      {"current value NaN",
       [nan](FixtureScript& s) {
         s.parameter_infos = {info(3, "Level", 0, 1, 0)};
         // NaN has no nearest end of the range, so unlike 1.5 above it is an error.
         s.reported_value = nan;
       },
       "CLAP parameter index 0 ('Level', id 3) current value is not finite"},
      {"4096 choices", list({info(9, "Wave", 0, 4095, 0, enumerated)}), "ok 1 no notice"},
      {"4097 choices", list({info(9, "Wave", 0, 4096, 0, enumerated)}),
       "enumerated parameter 9 has 4097 choices; maximum is 4096"},
      {"default out of range", list({info(3, "Level", 0, 1, 2)}),
       "CLAP parameter index 0 ('Level', id 3) default: native parameter value 2 is outside [0, 1]"},
  };
  for (const Case& test : cases) {
    // Each row gets a new fixture, so one row's script cannot leak into the next.
    FixtureInstance fixture(kEffectId);
    test.script(fixture.script());
    EXPECT_EQ(build_outcome(fixture), test.outcome) << test.name;
  }
}

TEST(ParameterModel, DisplayTextsAreBoundedAndConsistent) {
  struct Case {
    std::string name;
    // Stands in for the plugin's value formatter. The return value says whether it produced text,
    // and the capacity is the size of the buffer including room for the NUL.
    std::function<bool(clap_id, double, char*, std::uint32_t)> value_to_text;
    std::string outcome;
  };
  const Case cases[] = {
      {"256 bytes and a NUL",
       [](clap_id, double, char* out, std::uint32_t capacity) {
         // Writes no NUL of its own. The text ends at 256 bytes only if the byte after it was
         // already zero before the call, so the builder has to clear its buffer.
         std::memset(out, 'a', 256);
         return capacity == 257;
       },
       "ok"},
      {"257 bytes without a NUL",
       [](clap_id, double, char* out, std::uint32_t capacity) {
         // Fills the whole buffer and leaves no NUL, so the builder must limit its search for the
         // end to the buffer instead of using an unbounded strlen.
         std::memset(out, 'a', capacity);
         return true;
       },
       "parameter display text is not NUL-terminated within 256 bytes"},
      {"only the default formats",
       [](clap_id, double value, char* out, std::uint32_t capacity) {
         std::snprintf(out, capacity, "%g", value);
         // Succeeds for the default and fails for the other values. A parameter must format its
         // valid values either consistently or not at all, and this mixture is refused.
         return value == 0.25;
       },
       "parameter index 0 inconsistently formats valid values"},
      {"white space only counts as none", [](clap_id, double, char* out, std::uint32_t) {
         std::strcpy(out, " \t ");
         return true;
       },
       "ok"},
      {"not UTF-8", [](clap_id, double, char* out, std::uint32_t) {
         // The byte 0xC3 opens a two-byte sequence, but the string ends there. The reported offset
         // is where the broken sequence starts, after the "x" at byte 0.
         std::strcpy(out, "x\xC3");
         return true;
       },
       "parameter display text is not UTF-8: invalid sequence at byte 1"},
  };
  for (const Case& test : cases) {
    FixtureInstance fixture(kEffectId);
    fixture.script().parameter_infos = {info(3, "Level", 0, 1, 0.25)};
    // The reported value differs from the default of 0.25, which gives the builder a second valid
    // value to format.
    fixture.script().reported_value = 0.75;
    fixture.script().value_to_text = test.value_to_text;
    auto model = nested_clap_parameter_model_build(fixture.plugin());
    EXPECT_EQ(model ? std::string("ok") : model.error().text(), test.outcome) << test.name;
  }
  // An enumerated parameter that formats nothing has no labels.
  FixtureInstance fixture(kEffectId);
  fixture.script().parameter_infos = {info(9, "Wave", 0, 2, 0, CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM)};
  // For a continuous parameter missing text is acceptable, but here the texts are the choice
  // labels. The build fails at the first choice, native value 0.
  fixture.script().value_to_text = [](clap_id, double, char*, std::uint32_t) { return false; };
  auto model = nested_clap_parameter_model_build(fixture.plugin());
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().text(), "enumerated parameter 9 returned no label for native value 0");
  EXPECT_EQ(model.error().kind, ParameterModelError::Kind::invalid_text);
}

TEST(ParameterModel, ModulePathsDropBlankComponents) {
  FixtureInstance fixture(kEffectId);
  // Splitting at the slashes gives an empty part, "Filter", an empty part, a blank one, "Env 1"
  // and an empty part. Only the two with visible text remain, and the space inside "Env 1" is
  // kept.
  fixture.script().parameter_infos = {info(1, "Cutoff", 0, 1, 0, CLAP_PARAM_IS_AUTOMATABLE, "/Filter// \t/Env 1/")};
  auto model = nested_clap_parameter_model_build(fixture.plugin());
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->parameters[0].module_path, (std::vector<std::string>{"Filter", "Env 1"}));
}

TEST(ParameterModel, ReadsValuesOfGivenIdsAndProjectsValues) {
  FixtureInstance fixture(kEffectId);
  const std::vector<clap_id> ids{test_plugins::kGain, test_plugins::kPhase};
  // Values come back in the order of the ids and in native units, hence 90.0 rather than a
  // fraction.
  auto values = clap_params_read_values(fixture.plugin(), ids);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<double>{0.0, 90.0}));
  const std::vector<clap_id> unknown{42};
  auto refused = clap_params_read_values(fixture.plugin(), unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "params get_value rejected parameter 42");
  EXPECT_EQ(refused.error().kind, ParameterModelError::Kind::call_rejected);
  // One id more than the bound. Repeating the valid id 1 leaves the length as the reason for the
  // refusal.
  const std::vector<clap_id> too_many(16385, 1);
  EXPECT_EQ(clap_params_read_values(fixture.plugin(), too_many).error().text(),
            "current CLAP parameter read exceeds the hosted parameter bound");
  EXPECT_EQ(clap_params_read_values(fixture.plugin(), too_many).error().kind, ParameterModelError::Kind::bound);
  // Hides the extension for the rest of the test, so the successful reads have to come first.
  // Reading and flushing now fail, because they expect parameters that were there before, whereas
  // building a model accepts the absence and returns an empty one.
  fixture.script().hidden_extensions = {CLAP_EXT_PARAMS};
  EXPECT_EQ(clap_params_read_values(fixture.plugin(), ids).error().text(),
            "nested CLAP parameter refresh lost clap.params");
  EXPECT_EQ(clap_params_read_values(fixture.plugin(), ids).error().kind, ParameterModelError::Kind::missing_callback);
  EXPECT_EQ(clap_params_for_flush(fixture.plugin()).error().text(), "nested CLAP parameter flush lost clap.params");
  auto empty = nested_clap_parameter_model_build(fixture.plugin());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->parameters.empty()) << "a plugin without clap.params has no parameters";

  EXPECT_EQ(clap_param_project_value(0, 1, 1.5), std::optional<double>(1.0));
  EXPECT_EQ(clap_param_project_value(0, 1, -2), std::optional<double>(0.0));
  // Infinity is not clamped to the upper end: projection applies to finite values, and others
  // yield nothing.
  EXPECT_EQ(clap_param_project_value(0, 1, std::numeric_limits<double>::infinity()), std::nullopt);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
