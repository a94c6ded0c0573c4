#pragma once
// A nested plugin's parameters as the host models them from clap.params: the plugin's metadata,
// checked hard, with harmless discrete inconsistencies turned into continuous parameters and a
// compatibility notice; the lookup index the audio side addresses the plugin by; and the
// selection of parameters that the automation proxy (the mailbox) exposes.

#include <clap/clap.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_mailbox.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::uint32_t kMaximumNestedParameters = 16384;
inline constexpr std::uint64_t kMaximumChoices = 4096;

// A failure of the model or of a clap.params call: its kind and its exact text (which names the
// parameter, the call and the plugin's values, so the kind alone cannot render it).
struct ParameterModelError {
  enum class Kind : std::uint8_t {
    missing_callback,  // clap.params, or one of its callbacks, is missing
    call_rejected,     // a clap.params call returned false
    invalid_text,      // a name, a module or a display text is not NUL-terminated, not UTF-8 or not consistent
    invalid_info,      // an id, flags, a range, a value or a choice outside the rules
    bound,             // more parameters or choices than the host takes
  };
  Kind kind;
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

enum class ParameterValueKind : std::uint8_t { continuous, stepped, enumerated };
enum class ParameterControlHint : std::uint8_t { automatic, toggle, selector };

struct ParameterChoice {
  std::string label;
  double normalized_value = 0.0;
};

struct NestedClapParameter {
  std::uint32_t index = 0;
  clap_id native_id = CLAP_INVALID_ID;
  void* cookie = nullptr;
  std::string name;
  std::vector<std::string> module_path;
  double minimum = 0.0;
  double maximum = 1.0;
  double native_default = 0.0;
  double native_current = 0.0;  // projected into the range
  double normalized_default = 0.0;
  double normalized_current = 0.0;
  ParameterValueKind value_kind = ParameterValueKind::continuous;
  std::uint32_t step_count = 0;  // stepped: the steps between minimum and maximum
  std::vector<ParameterChoice> choices;
  ParameterControlHint control_hint = ParameterControlHint::automatic;
  std::vector<std::string> semantic_tags;
  bool writable = true;
  bool automatable = false;
  bool hidden = false;
  std::optional<std::string> default_text;
  std::optional<std::string> current_text;
};

// What the audio side needs of one parameter, sorted by native id.
struct ParameterLookupEntry {
  void* cookie = nullptr;
  clap_id native_id = CLAP_INVALID_ID;
  double minimum = 0.0;
  double maximum = 1.0;
};
// Binary search by id; null when absent.
[[nodiscard]] const ParameterLookupEntry* parameter_lookup(std::span<const ParameterLookupEntry> index,
                                                           clap_id native_id) noexcept;  // real-time

struct NestedClapParameterModel {
  std::vector<NestedClapParameter> parameters;
  std::vector<ParameterLookupEntry> lookup_index;
  std::optional<std::string> notice_message;
  std::uint32_t discrete_fallbacks = 0;
  std::uint32_t projected_values = 0;
};

[[nodiscard]] base::Result<NestedClapParameterModel, ParameterModelError> nested_clap_parameter_model_build(
    const clap_plugin_t& plugin);
[[nodiscard]] std::optional<std::string> clap_param_compatibility_notice(const NestedClapParameterModel& model);

// The small clap.params operations other parts use.
[[nodiscard]] base::Result<double, ParameterModelError> clap_param_value(const clap_plugin_t& plugin,
                                                                         const clap_plugin_params_t& params,
                                                                         clap_id id);
[[nodiscard]] base::Result<std::optional<std::string>, ParameterModelError> clap_param_value_text(
    const clap_plugin_t& plugin, const clap_plugin_params_t& params, clap_id id, double value);
[[nodiscard]] base::Result<const clap_plugin_params_t*, ParameterModelError> clap_params_for_flush(
    const clap_plugin_t& plugin);
[[nodiscard]] base::Result<std::vector<double>, ParameterModelError> clap_params_read_values(
    const clap_plugin_t& plugin, std::span<const clap_id> ids);
[[nodiscard]] std::optional<double> clap_param_project_value(double minimum, double maximum, double value);

// One entry of a nested instance's parameter list: what the automation proxy exposes and the
// private audition pages through. An entry's slot is its position in the list.
struct NestedParameterEntry {
  std::string name;
  double minimum = 0.0;
  double maximum = 1.0;
  double normalized_default = 0.0;
  double normalized_current = 0.0;
  clap_id native_id = CLAP_INVALID_ID;
  std::uint32_t step_count = 0;  // 0 continuous; the step count; or choices - 1
  std::optional<std::string> module;  // the module path joined by '/', when it has one
  friend bool operator==(const NestedParameterEntry&, const NestedParameterEntry&) = default;
};

// One parameter of the list as the processor sees it through the C ABI: the values narrowed to
// single precision, without the native range.
struct NestedParameterProxy {
  std::string name;
  std::optional<std::string> module;
  clap_id native_id = CLAP_INVALID_ID;
  std::uint32_t steps = 0;
  float normalized_default = 0.0F;
  float normalized_current = 0.0F;
  std::uint16_t index = 0;  // start + the entry's position
  friend bool operator==(const NestedParameterProxy&, const NestedParameterProxy&) = default;
};
// Appends one proxy per entry, in order. The caller keeps start + entries.size() within 65536 (the
// list holds at most 16384 entries).
void nested_parameter_proxy_collect(std::span<const NestedParameterEntry> entries, std::uint32_t start,
                                    std::vector<NestedParameterProxy>& destination);

// The entry of one parameter, or nothing when the host may not automate it (read-only, or not
// marked automatable). The hidden flag plays no part.
[[nodiscard]] std::optional<NestedParameterEntry> nested_parameter_list_entry(const NestedClapParameter& parameter);
// The entries of the first 16384 parameters, in order and without gaps.
[[nodiscard]] std::vector<NestedParameterEntry> nested_parameter_list_build(
    std::span<const NestedClapParameter> parameters);

// The parameter list and the mailbox over its entries.
struct NestedAutomationProxy {
  std::vector<NestedParameterEntry> exposed;
  std::shared_ptr<ParameterMailbox> mailbox;
};
[[nodiscard]] NestedAutomationProxy nested_automation_proxy_build(std::span<const NestedClapParameter> parameters);

}  // namespace brindlex::plugin_host::nested_clap
