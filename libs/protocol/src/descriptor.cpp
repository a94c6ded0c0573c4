/*
 * Checks parameter descriptors and converts them to and from their wire messages.
 * parameter_descriptor_from_wire checks what only the message can get wrong, such as absent fields
 * and unknown tags, copies the text into owned strings and hands the result to
 * parameter_descriptor_validate, which applies the rules between fields.
 * parameter_descriptor_to_wire goes the other way and fills a message with views into the
 * descriptor. Native identities, choices, control hints and display text have small checks of
 * their own, and the grid and choice tests serve both a descriptor's default and values tested
 * against it later.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/descriptor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "brindlex/base/number_text.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::protocol {
namespace {

// Absolute tolerance. Choices are compared with it directly, in normalized units; for stepped
// grids it is the lower bound of stepped_grid_tolerance, in units of one step.
constexpr double kValueTolerance = 1e-12;

// The position of a name is the number of its ControlHint::Kind: control_hint_parse casts the
// index to a kind, and control_hint_text uses the kind as an index. Reordering or inserting a name
// without the same change in the enumeration would swap hints silently.
constexpr std::array<std::string_view, 7> kHintNames = {"automatic", "rotary",   "linear",     "toggle",
                                                         "selector",  "momentary", "file_picker"};

// Scales the value to steps and measures the distance to the nearest whole step. With 4 steps,
// 0.25 becomes 1.0 and is on the grid, while 0.3 becomes 1.2, which is 0.2 of a step away. Both
// ends count, so 4 steps give five positions from 0 to 1. NaN fails, because its comparison is
// false.
bool on_grid(std::uint32_t step_count, double value) {
  const double scaled = static_cast<double>(step_count) * value;
  return std::fabs(scaled - std::round(scaled)) <= stepped_grid_tolerance(step_count);
}

// Tests the distance to the choices one by one, so it does not depend on their order. An empty
// list matches nothing, and neither does NaN.
bool near_a_choice(const EnumeratedKind& kind, double value) {
  return std::any_of(kind.choices.begin(), kind.choices.end(), [&](const ParameterChoice& choice) {
    return std::fabs(choice.normalized_value() - value) <= kValueTolerance;
  });
}

using DescriptorKind = ParameterDescriptorError::Kind;

// Serves the kinds that need at most a position. Errors that also carry a default, a step count or
// a tag are filled in where they are found.
std::unexpected<ParameterDescriptorError> refuse(DescriptorKind kind, std::size_t index = 0) {
  ParameterDescriptorError error{};
  error.kind = kind;
  error.index = index;
  return std::unexpected(std::move(error));
}

// The blank and NUL rules that names, paths, units and tags share.
std::optional<bool> text_fault(std::string_view text) {  // true: blank, false: NUL, none: fine
  // Blank is tested before NUL, so text that fails both is reported as blank.
  if (base::is_blank(text)) return true;
  if (base::contains_nul(text)) return false;
  return std::nullopt;
}

// The caller passes the two kinds to report, so one test can name the field at fault. The index
// matters for list entries and stays zero for single fields.
base::Result<void, ParameterDescriptorError> check_text(std::string_view text, DescriptorKind blank,
                                                         DescriptorKind nul, std::size_t index = 0) {
  if (const auto fault = text_fault(text)) return refuse(*fault ? blank : nul, index);
  return {};
}

// Checks that the kind is sound and that the default fits it. A continuous kind matches none of
// the branches and passes, so this function puts no range on its default;
// parameter_descriptor_from_wire checks the range before it validates.
base::Result<void, ParameterDescriptorError> check_value_kind(const ParameterDescriptorFields& fields) {
  const double default_value = fields.normalized_default;
  if (const auto* stepped = std::get_if<SteppedKind>(&fields.value_kind)) {
    // A grid of zero steps cannot travel on the wire, so it is refused here too.
    if (stepped->step_count == 0) return refuse(DescriptorKind::zero_step_count);
    if (!on_grid(stepped->step_count, default_value)) {
      ParameterDescriptorError error{};
      error.kind = DescriptorKind::default_off_grid;
      error.normalized_default = default_value;
      error.step_count = stepped->step_count;
      return std::unexpected(error);
    }
  } else if (const auto* enumerated = std::get_if<EnumeratedKind>(&fields.value_kind)) {
    if (enumerated->choices.size() < 2) return refuse(DescriptorKind::too_few_choices);
    // Starts at 1 and compares each choice with the one before it. The reported index is that of
    // the later choice: 0, 0.5, 0.5 is refused with index 2. Equal values are refused because a
    // value could not tell the two choices apart.
    for (std::size_t index = 1; index < enumerated->choices.size(); ++index) {
      if (enumerated->choices[index - 1].normalized_value() >= enumerated->choices[index].normalized_value()) {
        return refuse(DescriptorKind::choice_not_increasing, index);
      }
    }
    if (!near_a_choice(*enumerated, default_value)) {
      ParameterDescriptorError error{};
      error.kind = DescriptorKind::default_not_a_choice;
      error.normalized_default = default_value;
      return std::unexpected(error);
    }
  } else if (std::holds_alternative<ActionKind>(fields.value_kind)) {
    // An exact comparison, without the tolerance used for grids and choices.
    if (default_value != 0.0) return refuse(DescriptorKind::action_default_not_zero);
    if (fields.flags.automatable) return refuse(DescriptorKind::action_automatable);
  }
  return {};
}

}  // namespace

// The prefix keeps the two forms apart: the number 7 gives "u32:7" and the text "7" gives
// "text:7".
std::string native_parameter_id_display(const NativeParameterId& id) {
  if (const auto* number = std::get_if<std::uint32_t>(&id)) return "u32:" + std::to_string(*number);
  return "text:" + std::get<std::string>(id);
}

std::string NativeParameterIdError::text() const {
  switch (kind) {
    case Kind::empty_text: return "native parameter identity cannot be empty";
    case Kind::text_contains_nul: return "native parameter identity cannot contain NUL";
    case Kind::number_out_of_range: return "native numeric parameter identity must contain a u32";
  }
  return {};
}

// Looser than the rule for names: only empty text and NUL are refused, so an identity made of
// spaces passes and is kept unchanged.
base::Result<NativeParameterId, NativeParameterIdError> protocol_check_native_parameter_id(std::string_view text) {
  if (text.empty()) return std::unexpected(NativeParameterIdError{NativeParameterIdError::Kind::empty_text});
  if (base::contains_nul(text)) {
    return std::unexpected(NativeParameterIdError{NativeParameterIdError::Kind::text_contains_nul});
  }
  return NativeParameterId{std::string(text)};
}

// Takes 64 bits so that a number that is too large is refused, not cut down: 4294967295 passes,
// while 4294967296 would wrap to 0 in the cast below.
base::Result<NativeParameterId, NativeParameterIdError> native_parameter_id_from_number(std::uint64_t number) {
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(NativeParameterIdError{NativeParameterIdError::Kind::number_out_of_range});
  }
  return NativeParameterId{static_cast<std::uint32_t>(number)};
}

std::string ParameterChoiceLabelError::text() const {
  return kind == Kind::blank ? "parameter choice label cannot be blank" : "parameter choice label cannot contain NUL";
}

// Checks only the label. The number is stored as given, so a caller with untested input has to
// check it first, as parameter_descriptor_from_wire does.
base::Result<ParameterChoice, ParameterChoiceLabelError> parameter_choice_new(double normalized_value,
                                                                               std::string_view label) {
  if (const auto fault = text_fault(label)) {
    return std::unexpected(ParameterChoiceLabelError{*fault ? ParameterChoiceLabelError::Kind::blank
                                                            : ParameterChoiceLabelError::Kind::contains_nul});
  }
  return ParameterChoice(normalized_value, std::string(label));
}

base::Result<ParameterValueKind, StepCountError> parameter_value_kind_stepped(std::uint32_t step_count) {
  if (step_count == 0) return std::unexpected(StepCountError{});
  return SteppedKind{step_count};
}

std::string ControlHintError::text() const {
  return kind == Kind::blank ? "control hint cannot be blank" : "control hint cannot contain NUL";
}

// A known name must match exactly. Other text that is neither blank nor holds NUL is not an error:
// "Rotary" becomes an unknown hint that keeps its spelling, so a hint this code does not know
// survives a round trip.
base::Result<ControlHint, ControlHintError> control_hint_parse(std::string_view text) {
  if (const auto fault = text_fault(text)) {
    return std::unexpected(ControlHintError{*fault ? ControlHintError::Kind::blank : ControlHintError::Kind::contains_nul});
  }
  for (std::size_t index = 0; index < kHintNames.size(); ++index) {
    if (kHintNames[index] == text) return ControlHint{static_cast<ControlHint::Kind>(index), {}};
  }
  return ControlHint::unknown(std::string(text));
}

// For an unknown hint the view points into the hint itself and is valid only while that hint lives
// unchanged. The other names are constants.
std::string_view control_hint_text(const ControlHint& hint) {
  if (hint.kind == ControlHint::Kind::unknown) return hint.unknown_text;
  return kHintNames[static_cast<std::size_t>(hint.kind)];
}

std::string ParameterDisplayTextError::text() const {
  switch (kind) {
    case Kind::empty: return "parameter display text cannot be empty";
    case Kind::surrounding_whitespace: return "parameter display text cannot have surrounding whitespace";
    case Kind::control_characters: return "parameter display text cannot contain control characters";
    case Kind::too_long:
      return "parameter display text is " + std::to_string(length) + " UTF-8 bytes; maximum is " +
             std::to_string(kMaxDisplayTextBytes);
  }
  return {};
}

// The first rule broken decides the error, and the length comes last, so overlong text with a
// control character is reported for the character.
base::Result<void, ParameterDisplayTextError> parameter_display_text_validate(std::string_view text) {
  using Kind = ParameterDisplayTextError::Kind;
  if (text.empty()) return std::unexpected(ParameterDisplayTextError{Kind::empty});
  // Trimming serves only as a test: if it would remove anything, the sizes differ and the text is
  // refused. The caller's text is not changed.
  if (base::trim_white_space(text).size() != text.size()) {
    return std::unexpected(ParameterDisplayTextError{Kind::surrounding_whitespace});
  }
  if (base::contains_control(text)) {  // NUL is a control character too
    return std::unexpected(ParameterDisplayTextError{Kind::control_characters});
  }
  // Counts bytes, not characters, so a character that takes three bytes in UTF-8 uses up three of
  // the maximum. This is the one kind that passes a length on.
  if (text.size() > kMaxDisplayTextBytes) return std::unexpected(ParameterDisplayTextError{Kind::too_long, text.size()});
  return {};
}

std::string ParameterDescriptorError::text() const {
  const auto at = std::to_string(index);
  switch (kind) {
    case Kind::blank_name: return "parameter name cannot be blank";
    case Kind::name_contains_nul: return "parameter name cannot contain NUL";
    case Kind::blank_short_name: return "parameter short name cannot be blank";
    case Kind::short_name_contains_nul: return "parameter short name cannot contain NUL";
    case Kind::blank_module_path_segment: return "module path segment " + at + " cannot be blank";
    case Kind::module_path_segment_contains_nul: return "module path segment " + at + " cannot contain NUL";
    case Kind::blank_semantic_path_segment: return "semantic path must contain non-blank slash-separated segments";
    case Kind::semantic_path_contains_nul: return "semantic path cannot contain NUL";
    case Kind::blank_unit: return "parameter unit cannot be blank";
    case Kind::unit_contains_nul: return "parameter unit cannot contain NUL";
    case Kind::automatable_not_writable: return "an automatable parameter must be writable";
    // Borrows the wording of ControlHintError, so a bad hint reads the same whether it was parsed
    // alone or within a descriptor.
    case Kind::invalid_control_hint: return "invalid control hint: " + ControlHintError{hint_error}.text();
    case Kind::known_hint_as_unknown: return "a known control hint cannot be represented as an unknown control hint";
    case Kind::default_off_grid:
      return "normalized default " + base::plain_decimal_text(normalized_default) + " is not on the " +
             std::to_string(step_count) + "-step grid";
    case Kind::too_few_choices: return "an enumerated parameter needs at least two choices";
    case Kind::choice_not_increasing: return "enumerated choice " + at + " is not after the preceding normalized value";
    case Kind::default_not_a_choice:
      return "normalized default " + base::plain_decimal_text(normalized_default) + " is not an enumerated choice";
    case Kind::action_default_not_zero: return "an action descriptor must use normalized default zero";
    case Kind::action_automatable: return "an action descriptor cannot be automatable";
    case Kind::blank_semantic_tag: return "semantic tag " + at + " cannot be blank";
    case Kind::semantic_tag_contains_nul: return "semantic tag " + at + " cannot contain NUL";
    case Kind::duplicate_semantic_tag: return "semantic tag '" + tag + "' is duplicated";
    case Kind::zero_step_count: return StepCountError{}.text();
    case Kind::invalid_native_range:
      return "parameter native range must be finite, with its minimum below its maximum";
  }
  return {};
}

// Takes the fields by value and moves them into the descriptor only when all checks have passed.
// The checks hold references and views into the fields, so the move has to stay last. Only the
// first fault is returned, which makes the order of the checks visible to callers.
base::Result<ParameterDescriptor, ParameterDescriptorError> parameter_descriptor_validate(
    ParameterDescriptorFields fields) {
  if (auto checked = check_text(fields.name, DescriptorKind::blank_name, DescriptorKind::name_contains_nul); !checked) {
    return std::unexpected(checked.error());
  }
  // An absent short name is fine, but one that is present may not be blank. The semantic path and
  // the unit are treated the same way.
  if (fields.short_name) {
    if (auto checked = check_text(*fields.short_name, DescriptorKind::blank_short_name,
                                  DescriptorKind::short_name_contains_nul);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  for (std::size_t index = 0; index < fields.module_path.size(); ++index) {
    if (auto checked = check_text(fields.module_path[index], DescriptorKind::blank_module_path_segment,
                                  DescriptorKind::module_path_segment_contains_nul, index);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (fields.semantic_path) {
    const std::string_view path = *fields.semantic_path;
    if (base::contains_nul(path)) return refuse(DescriptorKind::semantic_path_contains_nul);
    std::size_t start = 0;
    // Cuts the path at the slashes: "osc/1/pitch" gives "osc", "1" and "pitch". A doubled, leading
    // or trailing slash gives an empty segment, which goes through the same blank test.
    while (true) {
      const auto slash = path.find('/', start);
      const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (base::is_blank(segment)) return refuse(DescriptorKind::blank_semantic_path_segment);
      // Leaves only after the last segment has been tested, so a path without a slash is still
      // checked once.
      if (slash == std::string_view::npos) break;
      // After a trailing slash, start equals the length of the path. find and substr both accept
      // that position, and substr then gives an empty segment.
      start = slash + 1;
    }
  }
  if (fields.unit) {
    if (auto checked = check_text(*fields.unit, DescriptorKind::blank_unit, DescriptorKind::unit_contains_nul);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (fields.flags.automatable && !fields.flags.writable) return refuse(DescriptorKind::automatable_not_writable);
  // Turns the hint into text and parses it again, which catches a hint whose kind and text
  // disagree. An unknown hint with the text "rotary" comes back as the known kind and is refused
  // below, so one hint cannot have two representations.
  const auto hint = control_hint_parse(control_hint_text(fields.control_hint));
  if (!hint) {
    ParameterDescriptorError error{};
    error.kind = DescriptorKind::invalid_control_hint;
    error.hint_error = hint.error().kind;
    return std::unexpected(error);
  }
  if (hint->kind != fields.control_hint.kind) return refuse(DescriptorKind::known_hint_as_unknown);
  if (auto checked = check_value_kind(fields); !checked) return std::unexpected(checked.error());
  for (std::size_t index = 0; index < fields.semantic_tags.size(); ++index) {
    const auto& tag = fields.semantic_tags[index];
    if (auto checked = check_text(tag, DescriptorKind::blank_semantic_tag, DescriptorKind::semantic_tag_contains_nul,
                                  index);
        !checked) {
      return std::unexpected(checked.error());
    }
    // Searches only the tags before this one, so a tag is not compared with itself. For "a", "b",
    // "a" the error has index 2, the later copy. The cost grows with the square of the number of
    // tags.
    if (std::find(fields.semantic_tags.begin(), fields.semantic_tags.begin() + static_cast<std::ptrdiff_t>(index),
                  tag) != fields.semantic_tags.begin() + static_cast<std::ptrdiff_t>(index)) {
      ParameterDescriptorError error{};
      error.kind = DescriptorKind::duplicate_semantic_tag;
      error.index = index;
      error.tag = tag;
      return std::unexpected(error);
    }
  }
  // The width has to be finite as well as both ends: -1e308 to 1.7e308 has finite ends, but the
  // difference of 2.7e308 overflows a double to infinity. Scaling by such a width would give no
  // usable number.
  if (const auto& range = fields.native_range;
      range && !(std::isfinite(range->minimum) && std::isfinite(range->maximum) && range->minimum < range->maximum &&
                 std::isfinite(range->maximum - range->minimum))) {
    return refuse(DescriptorKind::invalid_native_range);
  }
  return ParameterDescriptor(std::move(fields));
}

// Rounding error in step_count * value grows with the step count, so the tolerance grows with it.
// Up to 562 steps the fixed 1e-12 is larger; from 563 steps the second term takes over, and at
// 1000000 steps it is about 1.8e-9 of a step.
double stepped_grid_tolerance(std::uint32_t step_count) {
  return std::max(kValueTolerance, 8.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(step_count));
}

// Tests how a value fits the kind, not whether it lies in the normalized range: a continuous kind
// accepts any double. An action reaches the last line and accepts no value.
bool parameter_value_kind_accepts_value(const ParameterValueKind& kind, double value) {
  if (std::holds_alternative<ContinuousKind>(kind)) return true;
  if (const auto* stepped = std::get_if<SteppedKind>(&kind)) return !std::isnan(value) && on_grid(stepped->step_count, value);
  if (const auto* enumerated = std::get_if<EnumeratedKind>(&kind)) return near_a_choice(*enumerated, value);
  return false;
}

bool parameter_descriptor_accepts_value(const ParameterDescriptor& descriptor, double value) {
  return parameter_value_kind_accepts_value(descriptor.value_kind(), value);
}

// Returns the first fault as a PayloadError. Absent fields, unknown tags, bad identities and bad
// normalized values keep a kind of their own; the other faults share invalid_descriptor with the
// index of the descriptor.
base::Result<ParameterDescriptor, PayloadError> parameter_descriptor_from_wire(std::size_t index,
                                                                                const ParameterDescriptorMessage& message) {
  using Kind = PayloadError::Kind;
  // The detail names the absent field, because missing_descriptor_field alone does not say which
  // one it was.
  auto missing = [&](std::string_view field) {
    PayloadError error = PayloadError::of(Kind::missing_descriptor_field, index);
    error.detail = field;
    return std::unexpected(error);
  };
  const auto invalid = std::unexpected(PayloadError::of(Kind::invalid_descriptor, index));

  // An identity that is present but has neither a text nor a number counts as missing, just like
  // an absent one. This also means that the else branch below can rely on finding a number.
  if (!message.native_id || std::holds_alternative<std::monostate>(message.native_id->value)) return missing("native_id");
  NativeParameterId native_id;
  if (const auto* text = std::get_if<std::string_view>(&message.native_id->value)) {
    if (text->empty() || base::contains_nul(*text)) return invalid;
    native_id = std::string(*text);
  } else {
    native_id = std::get<std::uint32_t>(message.native_id->value);
  }

  if (!message.value_kind) return missing("value_kind");
  const auto& kind = *message.value_kind;
  ParameterValueKind value_kind;
  // The numbers 1 to 4 are the wire tags for continuous, stepped, enumerated and action. Data that
  // does not belong to the kind is refused, not ignored: a continuous kind with step_count 5 is
  // invalid.
  switch (kind.kind) {
    case 1:
      if (kind.step_count != 0 || !kind.choices.empty()) return invalid;
      value_kind = ContinuousKind{};
      break;
    case 2:
      if (!kind.choices.empty() || kind.step_count == 0) return invalid;
      value_kind = SteppedKind{kind.step_count};
      break;
    // Only the choices themselves are checked here. That there are at least two and that they rise
    // is left to parameter_descriptor_validate.
    case 3: {
      if (kind.step_count != 0) return invalid;
      EnumeratedKind enumerated;
      enumerated.choices.reserve(kind.choices.size());
      for (const auto& choice : kind.choices) {
        // Tested before the choice is built, because parameter_choice_new does not look at the
        // number. This error carries no descriptor index, and neither does the one for the default
        // below.
        if (!protocol_check_normalized_value(choice.normalized_value)) {
          return std::unexpected(PayloadError::of(Kind::invalid_normalized_value));
        }
        auto built = parameter_choice_new(choice.normalized_value, choice.label);
        if (!built) return invalid;
        enumerated.choices.push_back(std::move(*built));
      }
      value_kind = std::move(enumerated);
      break;
    }
    case 4:
      if (kind.step_count != 0 || !kind.choices.empty()) return invalid;
      value_kind = ActionKind{};
      break;
    default: return std::unexpected(PayloadError::of(Kind::unknown_value_kind, index, kind.kind));
  }

  if (!message.flags) return missing("flags");
  // The tag has the two values 0 and 1. A 2 is reported as unknown and not read as true.
  if (message.display_text > 1) {
    return std::unexpected(PayloadError::of(Kind::unknown_display_text_tag, index, message.display_text));
  }
  auto hint = control_hint_parse(message.control_hint);
  if (!hint) return invalid;
  auto instance_id = Identity::from_bytes(message.instance_id, IdentityField::instance_id);
  if (!instance_id) return std::unexpected(PayloadError::identity(instance_id.error()));
  auto parameter_id = Identity::from_bytes(message.parameter_id, IdentityField::parameter_id);
  if (!parameter_id) return std::unexpected(PayloadError::identity(parameter_id.error()));
  // The range of the default has to be tested here, as parameter_descriptor_validate only tests
  // how it fits the value kind.
  if (!protocol_check_normalized_value(message.normalized_default)) {
    return std::unexpected(PayloadError::of(Kind::invalid_normalized_value));
  }

  // Makes an owned string from a view, so the descriptor does not depend on the buffer behind the
  // message. Absent text stays absent and does not become an empty string.
  auto copy = [](const std::optional<std::string_view>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  // The values are matched to the fields by position. Several neighbours have the same type, so a
  // changed order could still compile and put text into the wrong field.
  ParameterDescriptorFields fields{
      *instance_id,
      *parameter_id,
      std::move(native_id),
      std::string(message.name),
      copy(message.short_name),
      std::vector<std::string>(message.module_path.begin(), message.module_path.end()),
      copy(message.semantic_path),
      message.normalized_default,
      std::move(value_kind),
      *message.flags,
      copy(message.unit),
      message.display_text == 1,
      std::move(*hint),
      std::vector<std::string>(message.semantic_tags.begin(), message.semantic_tags.end()),
      message.native_range,
  };
  auto descriptor = parameter_descriptor_validate(std::move(fields));
  // The precise ParameterDescriptorError is dropped here; the caller learns only which descriptor
  // was invalid.
  if (!descriptor) return invalid;
  return std::move(*descriptor);
}

// The message borrows its text from the descriptor, so the descriptor must outlive the message and
// stay unchanged until it has been encoded. Nothing is checked, because a ParameterDescriptor has
// already been through validation.
ParameterDescriptorMessage parameter_descriptor_to_wire(const ParameterDescriptor& descriptor) {
  const auto& d = descriptor.fields();
  // Takes the optional by reference on purpose: a view into a by-value copy would dangle as soon
  // as the lambda returned.
  const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  ParameterDescriptorMessage message;
  message.instance_id = d.instance_id.bytes();
  message.parameter_id = d.parameter_id.bytes();
  if (const auto* number = std::get_if<std::uint32_t>(&d.native_id)) {
    message.native_id = NativeParameterIdMessage{*number};
  } else {
    message.native_id = NativeParameterIdMessage{std::string_view(std::get<std::string>(d.native_id))};
  }
  message.name = d.name;
  message.short_name = view(d.short_name);
  message.module_path.assign(d.module_path.begin(), d.module_path.end());
  message.semantic_path = view(d.semantic_path);
  message.normalized_default = d.normalized_default;
  ParameterValueKindMessage kind;
  // The wire tag is the position in the variant plus one, so a stepped kind at index 1 gets tag 2.
  // The order of the alternatives has to match the switch in parameter_descriptor_from_wire;
  // moving one would change the wire format.
  kind.kind = static_cast<std::uint32_t>(d.value_kind.index() + 1);
  // Step count and choices are set only for their own kind, since the reader refuses them on any
  // other.
  if (const auto* stepped = std::get_if<SteppedKind>(&d.value_kind)) kind.step_count = stepped->step_count;
  if (const auto* enumerated = std::get_if<EnumeratedKind>(&d.value_kind)) {
    for (const auto& choice : enumerated->choices) kind.choices.push_back({choice.normalized_value(), choice.label()});
  }
  message.value_kind = std::move(kind);
  message.flags = d.flags;
  message.unit = view(d.unit);
  message.display_text = d.display_text ? 1 : 0;
  message.control_hint = control_hint_text(d.control_hint);
  message.semantic_tags.assign(d.semantic_tags.begin(), d.semantic_tags.end());
  message.native_range = d.native_range;
  return message;
}

}  // namespace brindlex::protocol
