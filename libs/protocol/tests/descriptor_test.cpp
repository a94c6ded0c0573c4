/*
 * Checks the rules for parameter descriptors, both when built from fields and when converted from
 * a wire message, along with the small types they are made of. The two large tables work alike:
 * each row alters a fresh, valid object and names the exact error expected, or null when the
 * change is allowed. Rows that break two rules at once fix which check comes first. Other tests
 * cover which values a kind accepts, how far a value may lie from a step or choice, and the limits
 * on native identities and display texts.
 */
#include "brindlex/protocol/descriptor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::continuous_fields;
using testing::numbered;

// Unwraps the checked constructor, so the label has to be valid; the default serves rows where
// only the value matters.
ParameterChoice choice(double value, std::string_view label = "c") { return parameter_choice_new(value, label).value(); }

struct ValidateCase {
  // Printed with a failing expectation, to tell which row it was.
  const char* name;
  std::function<void(ParameterDescriptorFields&)> change;
  const char* error;  // nullptr: valid
};

TEST(ParameterDescriptor, ValidatesInOrder) {
  // Texts containing NUL are built with an explicit length, because a std::string made from a
  // plain literal would stop at the first NUL. "a//\0" with length 4 breaks two rules and proves
  // that NUL is reported before empty segments. Segment and tag numbers in the messages count from
  // 0, so the empty entry in {"Osc", ""} is segment 1.
  const std::vector<ValidateCase> cases = {
      {"space name", [](auto& f) { f.name = " "; }, "parameter name cannot be blank"},
      {"no-break space name", [](auto& f) { f.name = "\u00a0"; }, "parameter name cannot be blank"},
      {"NUL name", [](auto& f) { f.name = std::string("a\0b", 3); }, "parameter name cannot contain NUL"},
      {"blank short name before module path", [](auto& f) {
         // Two faults in one row: the short name must be reported and the module path not reached.
         f.short_name = "";
         f.module_path = {""};
       }, "parameter short name cannot be blank"},
      {"NUL short name", [](auto& f) { f.short_name = std::string("\0", 1); }, "parameter short name cannot contain NUL"},
      {"empty second segment", [](auto& f) { f.module_path = {"Osc", ""}; }, "module path segment 1 cannot be blank"},
      {"NUL segment", [](auto& f) { f.module_path = {std::string("a\0", 2)}; }, "module path segment 0 cannot contain NUL"},
      {"empty semantic path", [](auto& f) { f.semantic_path = ""; },
       "semantic path must contain non-blank slash-separated segments"},
      {"trailing slash", [](auto& f) { f.semantic_path = "filter/"; },
       "semantic path must contain non-blank slash-separated segments"},
      {"leading slash", [](auto& f) { f.semantic_path = "/filter"; },
       "semantic path must contain non-blank slash-separated segments"},
      {"double slash", [](auto& f) { f.semantic_path = "filter//cutoff"; },
       "semantic path must contain non-blank slash-separated segments"},
      {"NUL before empty segment", [](auto& f) { f.semantic_path = std::string("a//\0", 4); },
       "semantic path cannot contain NUL"},
      {"blank unit", [](auto& f) { f.unit = "\t"; }, "parameter unit cannot be blank"},
      {"NUL unit", [](auto& f) { f.unit = std::string("H\0z", 3); }, "parameter unit cannot contain NUL"},
      {"automatable action not writable", [](auto& f) {
         // Automatable but not writable. The action kind with its default left at 0.5 breaks a
         // further rule, so this row also shows that the flags are compared before the kind is
         // examined.
         f.flags = {true, false, true, false};
         f.value_kind = ActionKind{};
       }, "an automatable parameter must be writable"},
      {"blank unknown hint", [](auto& f) { f.control_hint = ControlHint::unknown(""); },
       "invalid control hint: control hint cannot be blank"},
      {"NUL unknown hint", [](auto& f) { f.control_hint = ControlHint::unknown(std::string("x\0", 2)); },
       "invalid control hint: control hint cannot contain NUL"},
      {"known name as unknown", [](auto& f) { f.control_hint = ControlHint::unknown("rotary"); },
       "a known control hint cannot be represented as an unknown control hint"},
      {"capitalised unknown passes", [](auto& f) { f.control_hint = ControlHint::unknown("Rotary"); }, nullptr},
      {"0.75 on 4 steps", [](auto& f) {
         // 0.75 * 4 = 3, a whole step.
         f.value_kind = SteppedKind{4};
         f.normalized_default = 0.75;
       }, nullptr},
      {"0.3 off 4 steps", [](auto& f) {
         // 0.3 * 4 = 1.2, which lies between steps 1 and 2.
         f.value_kind = SteppedKind{4};
         f.normalized_default = 0.3;
       }, "normalized default 0.3 is not on the 4-step grid"},
      {"within tolerance", [](auto& f) {
         // Multiplied by the 4 steps, the offset is 8e-13, below the 1e-12 that
         // stepped_grid_tolerance(4) returns.
         f.value_kind = SteppedKind{4};
         f.normalized_default = 0.25 + 2e-13;
       }, nullptr},
      {"beyond tolerance", [](auto& f) {
         // Here the scaled offset is 2e-12 and exceeds the tolerance, although 5e-13 by itself
         // would not. The message prints enough digits to show the deviation.
         f.value_kind = SteppedKind{4};
         f.normalized_default = 0.25 + 5e-13;
       }, "normalized default 0.2500000000005 is not on the 4-step grid"},
      {"zero steps", [](auto& f) { f.value_kind = SteppedKind{0}; }, "step count must be greater than zero"},
      {"one choice", [](auto& f) { f.value_kind = EnumeratedKind{{choice(0.5)}}; },
       "an enumerated parameter needs at least two choices"},
      {"repeated choice value", [](auto& f) { f.value_kind = EnumeratedKind{{choice(0), choice(0.5), choice(0.5)}}; },
       "enumerated choice 2 is not after the preceding normalized value"},
      {"default between choices", [](auto& f) { f.value_kind = EnumeratedKind{{choice(0), choice(1)}}; },
       "normalized default 0.5 is not an enumerated choice"},
      {"default near a choice", [](auto& f) {
         // The default misses the choice 1 by 1e-13, so choices are matched with a tolerance, not
         // by equality.
         f.value_kind = EnumeratedKind{{choice(0), choice(1)}};
         f.normalized_default = 1.0 - 1e-13;
       }, nullptr},
      {"action default", [](auto& f) {
         // The default stays at 0.5 while the automatable flag is cleared, which leaves the
         // default as the only fault.
         f.value_kind = ActionKind{};
         f.flags = {true, true, false, false};
       }, "an action descriptor must use normalized default zero"},
      {"action automatable", [](auto& f) {
         // The counterpart: the default is now zero, and the automatable flag from
         // continuous_fields remains.
         f.value_kind = ActionKind{};
         f.normalized_default = 0.0;
       }, "an action descriptor cannot be automatable"},
      {"action at negative zero", [](auto& f) {
         // -0.0 == 0.0 holds for doubles, so negative zero meets the zero-default rule.
         f.value_kind = ActionKind{};
         f.normalized_default = -0.0;
         f.flags = {true, true, false, false};
       }, nullptr},
      {"blank tag", [](auto& f) { f.semantic_tags = {"a", " "}; }, "semantic tag 1 cannot be blank"},
      {"NUL tag", [](auto& f) { f.semantic_tags = {std::string("\0", 1)}; }, "semantic tag 0 cannot contain NUL"},
      {"duplicate tag", [](auto& f) { f.semantic_tags = {"a", "b", "a"}; }, "semantic tag 'a' is duplicated"},
      {"tags differing in case", [](auto& f) { f.semantic_tags = {"a", "A"}; }, nullptr},
      {"native range in dB", [](auto& f) { f.native_range = NativeValueRange{-60.0, 6.0}; }, nullptr},
      {"native range reversed", [](auto& f) { f.native_range = NativeValueRange{20.0, 20.0}; },
       "parameter native range must be finite, with its minimum below its maximum"},
      {"native range infinite", [](auto& f) {
         // The infinite end does satisfy minimum < maximum, so finiteness needs its own check. The
         // next row has two finite ends whose difference, 3.4e308, exceeds the largest double of
         // about 1.8e308, so the span must be finite too.
         f.native_range = NativeValueRange{0.0, std::numeric_limits<double>::infinity()};
       }, "parameter native range must be finite, with its minimum below its maximum"},
      {"native range span overflows", [](auto& f) { f.native_range = NativeValueRange{-1.7e308, 1.7e308}; },
       "parameter native range must be finite, with its minimum below its maximum"},
      {"native range NaN", [](auto& f) { f.native_range = NativeValueRange{std::nan(""), 1.0}; },
       "parameter native range must be finite, with its minimum below its maximum"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, as the change edits it in place.
    auto fields = continuous_fields(numbered(1), numbered(2));
    c.change(fields);
    const auto result = parameter_descriptor_validate(fields);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    } else {
      // Stops the test if the descriptor was accepted, since the next line reads its error.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
  }
}

TEST(ParameterDescriptor, AcceptsValuesByKind) {
  auto fields = continuous_fields(numbered(1), numbered(2));
  // Writable but not automatable, together with the zero default below, makes one set of fields
  // valid for all four kinds: 0 is a grid point, one of the choices and the only default an action
  // may have.
  fields.flags = {true, true, false, false};
  fields.normalized_default = 0.0;
  const auto with_kind = [&](ParameterValueKind kind) {
    // Works on a copy, so the kinds do not affect one another.
    auto copy = fields;
    copy.value_kind = std::move(kind);
    return parameter_descriptor_validate(copy).value();
  };
  const auto continuous = with_kind(ContinuousKind{});
  const auto stepped = with_kind(SteppedKind{4});
  const auto enumerated = with_kind(EnumeratedKind{{choice(0), choice(0.3)}});
  const auto action = with_kind(ActionKind{});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A continuous kind takes 2.0, so this function judges the fit to the kind and not the range
  // from 0 to 1. A caller that needs the range has to check it separately.
  EXPECT_TRUE(parameter_descriptor_accepts_value(continuous, 2.0));
  EXPECT_TRUE(parameter_descriptor_accepts_value(stepped, 0.5));
  // 0.4 * 4 = 1.6, which is no whole step.
  EXPECT_FALSE(parameter_descriptor_accepts_value(stepped, 0.4));
  // NaN compares false with everything, so a test written as "refuse if the distance is greater"
  // would let it through.
  EXPECT_FALSE(parameter_descriptor_accepts_value(stepped, nan));
  // For choices the distance itself is compared. The same 5e-13 is refused on the 4-step grid
  // above, where it is scaled by the step count.
  EXPECT_TRUE(parameter_descriptor_accepts_value(enumerated, 0.3 + 5e-13));
  EXPECT_FALSE(parameter_descriptor_accepts_value(enumerated, 0.31));
  // An action accepts no value at all, not even 0.0, its own default.
  for (const double value : {0.0, 0.5, 1.0}) EXPECT_FALSE(parameter_descriptor_accepts_value(action, value));
}

TEST(ParameterDescriptor, AcceptsEveryGridPointOfLargeStepCounts) {
  // k / n computed in doubles can miss the grid by more than 1e-12 once n is large; the tolerance
  // grows with n so that real plugins' fine grids are accepted, and off-grid values still are not.
  for (const std::uint32_t steps : {4U, 1000U, 100000U, 16777216U}) {
    const ParameterValueKind kind = SteppedKind{steps};
    // The largest grid is sampled at every 97th point, about 173,000 checks in place of nearly 17
    // million; the smaller grids are tested in full.
    const std::uint32_t stride = steps > 100000 ? 97 : 1;
    // Misses are counted and asserted once per grid, so a bad tolerance gives one failure with a
    // total and not thousands of lines.
    std::size_t refused = 0;
    for (std::uint32_t k = 0; k <= steps; k += stride) {
      // The cast makes this a floating-point division; with two integers the quotient would be 0
      // for every k below steps.
      if (!parameter_value_kind_accepts_value(kind, static_cast<double>(k) / steps)) ++refused;
    }
    EXPECT_EQ(refused, 0U) << steps;
    // The midpoint between two neighbouring steps is as far off the grid as a value can be. For 4
    // steps it is 2.5 / 4 = 0.625, between 0.5 and 0.75. It guards against a tolerance that grows
    // so far that it accepts everything.
    EXPECT_FALSE(parameter_value_kind_accepts_value(kind, (steps / 2 + 0.5) / steps)) << steps;
  }
  // Small grids keep the base tolerance exactly, which the near-miss rows of ValidatesInOrder rely
  // on.
  EXPECT_EQ(stepped_grid_tolerance(4), 1e-12);
  EXPECT_GT(stepped_grid_tolerance(100000), 1e-12);
}

TEST(ParameterDescriptor, SmallPartsCheckTheirTexts) {
  EXPECT_EQ(control_hint_parse("file_picker")->kind, ControlHint::Kind::file_picker);
  // Names are matched without trimming: a leading space makes the hint unknown, and the next line
  // shows that its text is kept as it came.
  EXPECT_EQ(control_hint_parse(" rotary")->kind, ControlHint::Kind::unknown);
  EXPECT_EQ(control_hint_text(*control_hint_parse(" rotary")), " rotary");
  EXPECT_EQ(control_hint_parse("  ").error().text(), "control hint cannot be blank");
  EXPECT_EQ(control_hint_parse(std::string("a\0", 2)).error().text(), "control hint cannot contain NUL");
  // Each known name must survive parsing and printing unchanged. A new hint kind needs its name
  // added here.
  for (const auto* name : {"automatic", "rotary", "linear", "toggle", "selector", "momentary", "file_picker"}) {
    EXPECT_EQ(control_hint_text(*control_hint_parse(name)), name);
  }
  EXPECT_EQ(parameter_choice_new(0.5, " ").error().text(), "parameter choice label cannot be blank");
  EXPECT_EQ(parameter_choice_new(0.5, std::string("\0", 1)).error().text(), "parameter choice label cannot contain NUL");
  EXPECT_EQ(parameter_value_kind_stepped(0).error().text(), "step count must be greater than zero");
  EXPECT_EQ(std::get<SteppedKind>(*parameter_value_kind_stepped(3)).step_count, 3U);
  // The prefix tells the two alternatives apart, so the number 7 and the text "7" display
  // differently.
  EXPECT_EQ(native_parameter_id_display(NativeParameterId{std::uint32_t{7}}), "u32:7");
  EXPECT_EQ(native_parameter_id_display(NativeParameterId{std::string("gain")}), "text:gain");
}

TEST(NativeParameterIdentity, ChecksTextAndNumber) {
  // Text identities are returned unchanged, dots included.
  EXPECT_EQ(protocol_check_native_parameter_id("brindlex.connection").value(),
            NativeParameterId{std::string("brindlex.connection")});
  // A text of white space is an identity: only emptiness and NUL are refused.
  EXPECT_EQ(protocol_check_native_parameter_id(" ").value(), NativeParameterId{std::string(" ")});
  EXPECT_EQ(protocol_check_native_parameter_id("").error().text(), "native parameter identity cannot be empty");
  EXPECT_EQ(protocol_check_native_parameter_id(std::string("a\0b", 3)).error().text(),
            "native parameter identity cannot contain NUL");
  // The largest and the smallest u32 are both valid, so 0 cannot serve as a marker for a missing
  // identity.
  EXPECT_EQ(native_parameter_id_from_number(4294967295U).value(), NativeParameterId{std::uint32_t{4294967295U}});
  EXPECT_EQ(native_parameter_id_from_number(0).value(), NativeParameterId{std::uint32_t{0}});
  // One past the largest u32. The number has to arrive in a wider type, because narrowed to 32
  // bits it would become 0, a valid identity.
  EXPECT_EQ(native_parameter_id_from_number(4294967296U).error().text(),
            "native numeric parameter identity must contain a u32");
}

TEST(ParameterDisplayText, ChecksInOrder) {
  // Blank text is reported as surrounding white space, not as empty. The tab inside "5\tHz" shows
  // that inner white space can still be a control character. In the five-byte text the NUL must be
  // found although the byte 0xff before it is not valid UTF-8, and U+0085 is a control character
  // that takes two bytes.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "parameter display text cannot be empty"},
      {"   ", "parameter display text cannot have surrounding whitespace"},
      {" 5 Hz", "parameter display text cannot have surrounding whitespace"},
      {"5\tHz", "parameter display text cannot contain control characters"},
      {std::string("5\xff\0Hz", 5), "parameter display text cannot contain control characters"},
      {"5\u0085Hz", "parameter display text cannot contain control characters"},
      {std::string(257, 'x'), "parameter display text is 257 UTF-8 bytes; maximum is 256"},
  };
  for (const auto& [text, error] : cases) {
    const auto result = parameter_display_text_validate(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), error);
  }
  // The limit is inclusive and counts bytes, not characters: 256 pass, 257 do not.
  EXPECT_TRUE(parameter_display_text_validate(std::string(256, 'x')).has_value());
  EXPECT_TRUE(parameter_display_text_validate("-12.5 dB").has_value());
}

struct WireCase {
  const char* name;
  // Edits the raw message before conversion, so a row can express states that a checked descriptor
  // cannot hold, such as an absent field or an unknown tag.
  std::function<void(ParameterDescriptorMessage&)> change;
  const char* error;  // nullptr: converts
};

TEST(ParameterDescriptorWire, ConvertsInOrder) {
  const auto instance = numbered(1);
  const auto parameter = numbered(2);
  // Declared ahead of the table because rows capture them by reference, so they must outlive it.
  // One is a byte too short for an identity; the other has the right length but is the nil UUID.
  const std::vector<std::uint8_t> fifteen(15, 3);
  const std::vector<std::uint8_t> zeros(16, 0);
  // The 3 in the messages is the index passed to parameter_descriptor_from_wire. An absent field
  // is named, while a field that is present but breaks a rule mostly gives the general "is
  // invalid". Tag 4294967295 is what -1 looks like when read as unsigned. Presence and value are
  // kept apart: a native id without content counts as missing, but an empty text id counts as
  // present and invalid.
  const std::vector<WireCase> cases = {
      {"no native id", [](auto& m) { m.native_id.reset(); }, "parameter descriptor 3 requires field native_id"},
      {"empty native id", [](auto& m) { m.native_id = NativeParameterIdMessage{}; },
       "parameter descriptor 3 requires field native_id"},
      {"space text id", [](auto& m) { m.native_id = NativeParameterIdMessage{std::string_view(" ")}; }, nullptr},
      {"empty text id", [](auto& m) { m.native_id = NativeParameterIdMessage{std::string_view("")}; },
       "parameter descriptor 3 is invalid"},
      {"NUL text id", [](auto& m) { m.native_id = NativeParameterIdMessage{std::string_view("a\0", 2)}; },
       "parameter descriptor 3 is invalid"},
      {"no value kind", [](auto& m) { m.value_kind.reset(); }, "parameter descriptor 3 requires field value_kind"},
      {"tag 0 before missing flags", [](auto& m) {
         // An unknown kind tag together with missing flags: the tag must be reported, so the kind
         // is converted first.
         m.value_kind->kind = 0;
         m.flags.reset();
       }, "parameter descriptor 3 has unknown value-kind tag 0"},
      {"tag -1", [](auto& m) { m.value_kind->kind = 4294967295U; },
       "parameter descriptor 3 has unknown value-kind tag 4294967295"},
      {"continuous with steps", [](auto& m) { m.value_kind->step_count = 3; }, "parameter descriptor 3 is invalid"},
      {"stepped with zero steps", [](auto& m) { m.value_kind->kind = 2; }, "parameter descriptor 3 is invalid"},
      {"stepped with a choice", [](auto& m) {
         // The step count of 2 is valid, so the choice is what makes this fail: a kind may not
         // carry data that belongs to another kind.
         m.value_kind = ParameterValueKindMessage{2, 2, {{0.5, "a"}}};
       }, "parameter descriptor 3 is invalid"},
      {"enumerated with steps", [](auto& m) { m.value_kind = ParameterValueKindMessage{3, 2, {}}; },
       "parameter descriptor 3 is invalid"},
      {"action with a choice", [](auto& m) { m.value_kind = ParameterValueKindMessage{4, 0, {{0.0, "a"}}}; },
       "parameter descriptor 3 is invalid"},
      {"choice out of range before its blank label", [](auto& m) {
         // The second choice has both a value above 1 and a blank label. The range error must win,
         // so the value is checked before the label.
         m.value_kind = ParameterValueKindMessage{3, 0, {{0.0, "a"}, {1.5, " "}}};
       }, "payload contains an invalid normalized value"},
      {"NaN choice", [](auto& m) {
         m.value_kind = ParameterValueKindMessage{3, 0, {{0.0, "a"}, {std::nan(""), "b"}}};
       }, "payload contains an invalid normalized value"},
      {"blank label", [](auto& m) { m.value_kind = ParameterValueKindMessage{3, 0, {{0.0, " "}, {1.0, "b"}}}; },
       "parameter descriptor 3 is invalid"},
      {"one valid choice", [](auto& m) { m.value_kind = ParameterValueKindMessage{3, 0, {{0.5, "a"}}}; },
       "parameter descriptor 3 is invalid"},
      {"no flags", [](auto& m) { m.flags.reset(); }, "parameter descriptor 3 requires field flags"},
      {"display text tag 2", [](auto& m) { m.display_text = 2; },
       "parameter descriptor 3 has unknown display-text tag 2"},
      {"empty hint", [](auto& m) { m.control_hint = ""; }, "parameter descriptor 3 is invalid"},
      {"capitalised hint", [](auto& m) { m.control_hint = "Rotary"; }, nullptr},
      {"blank hint before short id", [&](auto& m) {
         // The hint is refused before the identity length is looked at.
         m.control_hint = " ";
         m.instance_id = fifteen;
       }, "parameter descriptor 3 is invalid"},
      {"short instance id", [&](auto& m) { m.instance_id = fifteen; }, "instance_id has 15 bytes; expected 16"},
      {"nil parameter id", [&](auto& m) { m.parameter_id = zeros; },
       "invalid parameter_id: nil UUID is not a valid identity"},
      {"default above 1", [](auto& m) { m.normalized_default = 1.0000001; },
       "payload contains an invalid normalized value"},
      {"absent default on stepped", [](auto& m) {
         // Proto3 does not send a zero double without explicit presence, so an absent default
         // reads as 0.0. With 3 steps that is a grid point, and the message converts.
         m.normalized_default = 0.0;
         m.value_kind = ParameterValueKindMessage{2, 3, {}};
       }, nullptr},
      {"absent default off the choices", [](auto& m) {
         // Here the same 0.0 matches neither 0.5 nor 1.0, so leaving out the default is an error
         // for these choices.
         m.normalized_default = 0.0;
         m.value_kind = ParameterValueKindMessage{3, 0, {{0.5, "a"}, {1.0, "b"}}};
       }, "parameter descriptor 3 is invalid"},
      {"empty short name", [](auto& m) { m.short_name = ""; }, "parameter descriptor 3 is invalid"},
      {"native range", [](auto& m) { m.native_range = NativeValueRange{20.0, 14000.0}; }, nullptr},
      {"native range of one point", [](auto& m) { m.native_range = NativeValueRange{}; },
       "parameter descriptor 3 is invalid"},
  };
  for (const auto& c : cases) {
    ParameterDescriptorMessage message;
    // The identities live outside the loop, so the bytes the message refers to remain available
    // during conversion.
    message.instance_id = instance.bytes();
    message.parameter_id = parameter.bytes();
    // A native id of 0 is present and valid; the first row removes it with reset, not by setting
    // it to zero.
    message.native_id = NativeParameterIdMessage{std::uint32_t{0}};
    message.name = "Cutoff";
    message.normalized_default = 0.5;
    // Tag 1 is the continuous kind, which must come with zero steps and no choices. Rows that set
    // only the tag or only the step count build on this.
    message.value_kind = ParameterValueKindMessage{1, 0, {}};
    message.flags = ParameterFlags{true, true, true, false};
    message.control_hint = "rotary";
    c.change(message);
    // Any index would do, but the expected messages above contain this one.
    const auto result = parameter_descriptor_from_wire(3, message);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::protocol
