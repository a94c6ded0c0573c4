#pragma once
// Parameter descriptors: what one published parameter is, which values it takes and how it is shown.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/payload_error.hpp"

namespace brindlex::protocol {

// The parameter's identifier inside the plugin: a number or a text.
using NativeParameterId = std::variant<std::uint32_t, std::string>;
// "u32:42" or "text:cutoff".
std::string native_parameter_id_display(const NativeParameterId& id);

struct NativeParameterIdError {
  enum class Kind : std::uint8_t { empty_text, text_contains_nul, number_out_of_range };
  Kind kind;
  [[nodiscard]] std::string text() const;
  friend bool operator==(const NativeParameterIdError&, const NativeParameterIdError&) = default;
};

// A text identity: not empty and without NUL.
base::Result<NativeParameterId, NativeParameterIdError> protocol_check_native_parameter_id(std::string_view text);
// A numeric identity read from a wider number: it must fit an unsigned 32-bit value.
base::Result<NativeParameterId, NativeParameterIdError> native_parameter_id_from_number(std::uint64_t number);

struct ParameterChoiceLabelError {
  enum class Kind : std::uint8_t { blank, contains_nul };
  Kind kind;
  [[nodiscard]] std::string text() const;
};

class ParameterChoice {
 public:
  [[nodiscard]] double normalized_value() const { return normalized_value_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  friend bool operator==(const ParameterChoice&, const ParameterChoice&) = default;

 private:
  friend base::Result<ParameterChoice, ParameterChoiceLabelError> parameter_choice_new(double, std::string_view);
  ParameterChoice(double value, std::string label) : normalized_value_(value), label_(std::move(label)) {}
  double normalized_value_;
  std::string label_;
};

// The label must not be blank or contain NUL; the value is not checked here.
base::Result<ParameterChoice, ParameterChoiceLabelError> parameter_choice_new(double normalized_value,
                                                                               std::string_view label);

struct ContinuousKind {
  friend bool operator==(const ContinuousKind&, const ContinuousKind&) = default;
};
struct SteppedKind {
  std::uint32_t step_count = 0;
  friend bool operator==(const SteppedKind&, const SteppedKind&) = default;
};
struct EnumeratedKind {
  std::vector<ParameterChoice> choices;
  friend bool operator==(const EnumeratedKind&, const EnumeratedKind&) = default;
};
struct ActionKind {
  friend bool operator==(const ActionKind&, const ActionKind&) = default;
};
using ParameterValueKind = std::variant<ContinuousKind, SteppedKind, EnumeratedKind, ActionKind>;

struct StepCountError {
  [[nodiscard]] std::string text() const { return "step count must be greater than zero"; }
};
base::Result<ParameterValueKind, StepCountError> parameter_value_kind_stepped(std::uint32_t step_count);

struct ParameterFlags {
  bool readable = false;
  bool writable = false;
  bool automatable = false;
  bool hidden = false;
  friend bool operator==(const ParameterFlags&, const ParameterFlags&) = default;
};

struct ControlHint {
  enum class Kind : std::uint8_t { automatic, rotary, linear, toggle, selector, momentary, file_picker, unknown };
  Kind kind = Kind::automatic;
  std::string unknown_text;  // the hint's own text, for unknown only

  static ControlHint unknown(std::string text) { return ControlHint{Kind::unknown, std::move(text)}; }
  friend bool operator==(const ControlHint&, const ControlHint&) = default;
};

struct ControlHintError {
  enum class Kind : std::uint8_t { blank, contains_nul };
  Kind kind;
  [[nodiscard]] std::string text() const;
};

base::Result<ControlHint, ControlHintError> control_hint_parse(std::string_view text);
std::string_view control_hint_text(const ControlHint& hint);

inline constexpr std::size_t kMaxDisplayTextBytes = 256;

struct ParameterDisplayTextError {
  enum class Kind : std::uint8_t { empty, surrounding_whitespace, control_characters, too_long };
  Kind kind;
  std::size_t length = 0;  // too_long
  [[nodiscard]] std::string text() const;
};

// Not empty, no surrounding White_Space, no control characters, at most 256 bytes.
base::Result<void, ParameterDisplayTextError> parameter_display_text_validate(std::string_view text);

// The parameter's own values, in its unit, that its normalized values map onto linearly: 0 is the
// minimum and 1 the maximum. A client shows a value as its user knows it from this when the source
// formats no text for it.
struct NativeValueRange {
  double minimum = 0.0;
  double maximum = 0.0;
  friend bool operator==(const NativeValueRange&, const NativeValueRange&) = default;
};

// Every field of a descriptor, unchecked.
struct ParameterDescriptorFields {
  Identity instance_id;
  Identity parameter_id;
  NativeParameterId native_id;
  std::string name;
  std::optional<std::string> short_name;
  std::vector<std::string> module_path;
  std::optional<std::string> semantic_path;
  double normalized_default = 0.0;
  ParameterValueKind value_kind;
  ParameterFlags flags;
  std::optional<std::string> unit;
  bool display_text = false;
  ControlHint control_hint;
  std::vector<std::string> semantic_tags;
  // None where the parameter's values are only its normalized ones.
  std::optional<NativeValueRange> native_range = std::nullopt;

  friend bool operator==(const ParameterDescriptorFields&, const ParameterDescriptorFields&) = default;
};

struct ParameterDescriptorError {
  enum class Kind : std::uint8_t {
    blank_name,
    name_contains_nul,
    blank_short_name,
    short_name_contains_nul,
    blank_module_path_segment,
    module_path_segment_contains_nul,
    blank_semantic_path_segment,
    semantic_path_contains_nul,
    blank_unit,
    unit_contains_nul,
    automatable_not_writable,
    invalid_control_hint,
    known_hint_as_unknown,
    default_off_grid,
    too_few_choices,
    choice_not_increasing,
    default_not_a_choice,
    action_default_not_zero,
    action_automatable,
    blank_semantic_tag,
    semantic_tag_contains_nul,
    duplicate_semantic_tag,
    zero_step_count,
    invalid_native_range,
  };
  Kind kind;
  std::size_t index = 0;         // segment, choice or tag index
  double normalized_default = 0;  // default_off_grid, default_not_a_choice
  std::uint32_t step_count = 0;   // default_off_grid
  std::string tag;                // duplicate_semantic_tag
  ControlHintError::Kind hint_error = ControlHintError::Kind::blank;  // invalid_control_hint

  [[nodiscard]] std::string text() const;
};

class ParameterDescriptor {
 public:
  [[nodiscard]] const ParameterDescriptorFields& fields() const { return fields_; }
  [[nodiscard]] const Identity& instance_id() const { return fields_.instance_id; }
  [[nodiscard]] const Identity& parameter_id() const { return fields_.parameter_id; }
  [[nodiscard]] ParameterAddress address() const { return {fields_.instance_id, fields_.parameter_id}; }
  [[nodiscard]] const ParameterValueKind& value_kind() const { return fields_.value_kind; }
  [[nodiscard]] const ParameterFlags& flags() const { return fields_.flags; }
  friend bool operator==(const ParameterDescriptor&, const ParameterDescriptor&) = default;

 private:
  friend base::Result<ParameterDescriptor, ParameterDescriptorError> parameter_descriptor_validate(
      ParameterDescriptorFields);
  explicit ParameterDescriptor(ParameterDescriptorFields fields) : fields_(std::move(fields)) {}
  ParameterDescriptorFields fields_;
};

// Checks every rule in a fixed order and returns the first failure.
base::Result<ParameterDescriptor, ParameterDescriptorError> parameter_descriptor_validate(
    ParameterDescriptorFields fields);

// Whether the value is legal for the descriptor's value kind (nothing else is looked at).
bool parameter_descriptor_accepts_value(const ParameterDescriptor& descriptor, double value);
bool parameter_value_kind_accepts_value(const ParameterValueKind& kind, double value);

// The largest distance of n·v from a whole number that still counts as on an n-step grid. 1e-12 for
// small step counts; it grows with n so that every k/n computed in doubles is accepted.
double stepped_grid_tolerance(std::uint32_t step_count);

// ---- Wire form ----------------------------------------------------------------------------------
// The `ParameterDescriptor` message as read; texts and bytes are views into the payload.

struct NativeParameterIdMessage {
  std::variant<std::monostate, std::uint32_t, std::string_view> value;  // the one-of member read last
};
struct ParameterChoiceMessage {
  double normalized_value = 0.0;
  std::string_view label;
};
struct ParameterValueKindMessage {
  std::uint32_t kind = 0;
  std::uint32_t step_count = 0;
  std::vector<ParameterChoiceMessage> choices;
};
struct ParameterDescriptorMessage {
  std::span<const std::uint8_t> instance_id;
  std::span<const std::uint8_t> parameter_id;
  std::optional<NativeParameterIdMessage> native_id;
  std::string_view name;
  std::optional<std::string_view> short_name;
  std::vector<std::string_view> module_path;
  std::optional<std::string_view> semantic_path;
  double normalized_default = 0.0;
  std::optional<ParameterValueKindMessage> value_kind;
  std::optional<ParameterFlags> flags;
  std::optional<std::string_view> unit;
  std::uint32_t display_text = 0;
  std::string_view control_hint;
  std::vector<std::string_view> semantic_tags;
  std::optional<NativeValueRange> native_range;
};

// The message of a descriptor; its texts and bytes are views into the descriptor.
ParameterDescriptorMessage parameter_descriptor_to_wire(const ParameterDescriptor& descriptor);

// Converts the message of the descriptor at `index` of its manifest, checking in a fixed order.
base::Result<ParameterDescriptor, PayloadError> parameter_descriptor_from_wire(std::size_t index,
                                                                                const ParameterDescriptorMessage& message);

}  // namespace brindlex::protocol
