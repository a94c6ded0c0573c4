/*
 * Turns what a CLAP plugin reports through its params extension into a checked parameter model,
 * and derives from it the lists used to expose and automate parameters. The build walks the
 * plugin's indices once: it validates the info, reads the current value, normalizes, classifies
 * steps and choices, fetches texts and applies flags, and the first hard error discards the whole
 * model. Milder inconsistencies are counted in the model and later told as one notice. Other entry
 * points read values and texts live from the plugin, or filter the model into entries, from which
 * proxies and mailbox slots follow in the same order.
 */
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/number_text.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

// The mask covers the 17 low bits, up to and including CLAP_PARAM_IS_ENUM. A single parameter with
// a higher bit set makes the whole model build fail, so a further flag has to be added here before
// it is accepted.
constexpr std::uint32_t kKnownParameterFlags = 0x1FFFF;
// Room for 256 bytes of text and the terminating NUL.
constexpr std::size_t kDisplayTextCapacity = 257;

using Kind = ParameterModelError::Kind;

// Functions with different value types can return this directly, because std::unexpected converts
// to each Result that has this error type.
std::unexpected<ParameterModelError> fail(Kind kind, std::string message) {
  return std::unexpected(ParameterModelError{kind, std::move(message)});
}

std::string number(double value) { return base::shortest_text(value); }

// The offset counts bytes, not characters. Callers come here after the validity check has failed,
// so the 0 is merely a fallback for an empty optional.
std::string utf8_error(std::string_view text) {
  return "invalid sequence at byte " + std::to_string(base::first_invalid_utf8(text).value_or(0));
}

// A fixed text field of the plugin: NUL within it, then UTF-8.
base::Result<std::string, ParameterModelError> read_field(const char* field, std::size_t size, const char* label) {
  // The search is limited to the field's size, so a field without a terminator is reported rather
  // than read past its end.
  const void* end = std::memchr(field, 0, size);
  if (end == nullptr) {
    return fail(Kind::invalid_text, std::string(label) + " is not NUL-terminated within " + std::to_string(size) + " bytes");
  }
  const std::string_view text(field, static_cast<std::size_t>(static_cast<const char*>(end) - field));
  if (!base::is_valid_utf8(text)) {
    return fail(Kind::invalid_text, std::string(label) + " is not UTF-8: " + utf8_error(text));
  }
  return std::string(text);
}

// Drops blank components, so "Osc//Wave/" gives "Osc" and "Wave", and an empty module gives an
// empty path. The components that are kept are not trimmed.
std::vector<std::string> split_module(std::string_view module) {
  std::vector<std::string> path;
  std::size_t start = 0;
  // The bound is inclusive so that the part after the last slash is handled too. With no slash
  // left, find gives npos, min turns that into the size, and start becomes size + 1, which ends
  // the loop.
  while (start <= module.size()) {
    const std::size_t end = std::min(module.find('/', start), module.size());
    const std::string_view component = module.substr(start, end - start);
    if (!base::is_blank(component)) {
      path.emplace_back(component);
    }
    start = end + 1;
  }
  return path;
}

// Tags are emitted in table order, so reordering the rows reorders semantic_tags. Flags that have
// a field of their own in the parameter, such as hidden and read-only, are not listed here.
constexpr struct {
  std::uint32_t flag;
  const char* tag;
} kSemanticTags[] = {
    {CLAP_PARAM_IS_BYPASS, "bypass"},
    {CLAP_PARAM_IS_PERIODIC, "periodic"},
    {CLAP_PARAM_REQUIRES_PROCESS, "requires_process"},
    {CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID, "automation.per_note_id"},
    {CLAP_PARAM_IS_AUTOMATABLE_PER_KEY, "automation.per_key"},
    {CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL, "automation.per_channel"},
    {CLAP_PARAM_IS_AUTOMATABLE_PER_PORT, "automation.per_port"},
    {CLAP_PARAM_IS_MODULATABLE, "modulation.global"},
    {CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID, "modulation.per_note_id"},
    {CLAP_PARAM_IS_MODULATABLE_PER_KEY, "modulation.per_key"},
    {CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL, "modulation.per_channel"},
    {CLAP_PARAM_IS_MODULATABLE_PER_PORT, "modulation.per_port"},
};

// Stops at the largest value instead of wrapping to 0, since the notice picks its wording by
// whether projected_values is above 0.
void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) {
    ++counter;
  }
}

// NaN gives false because it equals nothing, but an infinity gives true because trunc leaves it
// unchanged, so finiteness has to be settled before.
bool is_integer(double value) { return value == std::trunc(value); }

// The stepped check: the step count, or the detail that makes the metadata inconsistent.
base::Result<std::uint32_t, std::string> stepped_count(double minimum, double maximum, double default_value,
                                                       double current) {
  // The order decides which value is named when several are fractional: with minimum 0.5 and
  // current 1.2 the message speaks of the minimum.
  const std::pair<const char*, double> values[] = {
      {"minimum", minimum}, {"maximum", maximum}, {"default", default_value}, {"current", current}};
  for (const auto& [which, value] : values) {
    if (!is_integer(value)) {
      return std::unexpected("declared stepped but has non-integer " + std::string(which) + " value " + number(value));
    }
  }
  // This counts intervals, not positions: 2 to 5 gives 3 steps but four valid values. The maximum
  // must not be below the minimum, because casting a negative double to an unsigned type has no
  // defined result; the test below rules out the same problem at the upper end.
  const double span = maximum - minimum;
  if (span > 4294967295.0) {
    return std::unexpected(std::string("declared stepped but its interval exceeds the canonical u32 step count"));
  }
  return static_cast<std::uint32_t>(span);
}

}  // namespace

// Binary search, so the index must be sorted by native_id, as the model build leaves it. Among
// equal ids the first entry is returned. The pointer refers to the caller's storage and is null
// when the id is absent.
const ParameterLookupEntry* parameter_lookup(std::span<const ParameterLookupEntry> index, clap_id native_id) noexcept {
  const auto found = std::ranges::lower_bound(index, native_id, {}, &ParameterLookupEntry::native_id);
  return found != index.end() && found->native_id == native_id ? &*found : nullptr;
}

base::Result<double, ParameterModelError> clap_param_value(const clap_plugin_t& plugin,
                                                           const clap_plugin_params_t& params, clap_id id) {
  if (params.get_value == nullptr) {
    return fail(Kind::missing_callback, "params extension has no get_value callback");
  }
  // Seeded with NaN so that a plugin that reports success without writing a value can be told
  // apart from one that reports 0. Finiteness is not checked here, so a caller may receive NaN or
  // infinity and has to test for it.
  double value = std::numeric_limits<double>::quiet_NaN();
  if (!params.get_value(&plugin, id, &value)) {
    return fail(Kind::call_rejected, "params get_value rejected parameter " + std::to_string(id));
  }
  return value;
}

// There are three outcomes: a text, no text, or an error. A plugin that declines to format and a
// text that is blank both count as no text, while a missing callback, a missing terminator or bad
// UTF-8 is an error.
base::Result<std::optional<std::string>, ParameterModelError> clap_param_value_text(const clap_plugin_t& plugin,
                                                                                    const clap_plugin_params_t& params,
                                                                                    clap_id id, double value) {
  if (params.value_to_text == nullptr) {
    return fail(Kind::missing_callback, "params extension has no value_to_text callback");
  }
  // Zeroed, so a plugin that returns true without writing leaves an empty string, which ends as no
  // text.
  char buffer[kDisplayTextCapacity] = {};
  if (!params.value_to_text(&plugin, id, value, buffer, kDisplayTextCapacity)) {
    return std::optional<std::string>();
  }
  const void* end = std::memchr(buffer, 0, kDisplayTextCapacity);
  if (end == nullptr) {
    return fail(Kind::invalid_text, "parameter display text is not NUL-terminated within 256 bytes");
  }
  const std::string_view text(buffer, static_cast<std::size_t>(static_cast<const char*>(end) - buffer));
  if (!base::is_valid_utf8(text)) {
    return fail(Kind::invalid_text, "parameter display text is not UTF-8: " + utf8_error(text));
  }
  // The trimmed view still points into the local buffer, which is why the result below has to be a
  // copy.
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(trimmed));
}

// A successful result is never null. A flush needs the extension, whereas the model build accepts
// a plugin without it and returns an empty model.
base::Result<const clap_plugin_params_t*, ParameterModelError> clap_params_for_flush(const clap_plugin_t& plugin) {
  const auto* params = static_cast<const clap_plugin_params_t*>(plugin_extension(plugin, CLAP_EXT_PARAMS));
  if (params == nullptr) {
    return fail(Kind::missing_callback, "nested CLAP parameter flush lost clap.params");
  }
  return params;
}

// Values come back in the order of ids, one for each, exactly as the plugin gave them: not clamped
// and possibly not finite. The first failing id discards the values already read.
base::Result<std::vector<double>, ParameterModelError> clap_params_read_values(const clap_plugin_t& plugin,
                                                                               std::span<const clap_id> ids) {
  if (ids.size() > kMaximumNestedParameters) {
    return fail(Kind::bound, "current CLAP parameter read exceeds the hosted parameter bound");
  }
  const auto* params = static_cast<const clap_plugin_params_t*>(plugin_extension(plugin, CLAP_EXT_PARAMS));
  if (params == nullptr) {
    return fail(Kind::missing_callback, "nested CLAP parameter refresh lost clap.params");
  }
  std::vector<double> values;
  values.reserve(ids.size());
  for (clap_id id : ids) {
    auto value = clap_param_value(plugin, *params, id);
    if (!value) {
      return std::unexpected(value.error());
    }
    values.push_back(*value);
  }
  return values;
}

// Brings a raw reading into the declared range, as the build does for current values: 1.2 over [0,
// 1] gives 1. An infinity gives nullopt rather than an end of the range. The clamp requires that
// minimum is not above maximum.
std::optional<double> clap_param_project_value(double minimum, double maximum, double value) {
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return std::clamp(value, minimum, maximum);
}

namespace {

// The first compatibility notice is the one the model keeps.
void note_once(NestedClapParameterModel& model, const std::string& message) {
  // Later causes show up only in the counters.
  if (!model.notice_message) {
    model.notice_message = message;
  }
}

// A stepped parameter's steps, or an enumerated one's labelled choices.
base::Result<void, ParameterModelError> describe_steps(const clap_plugin_t& plugin, const clap_plugin_params_t& params,
                                                       const clap_param_info_t& info, double current, const std::string& who,
                                                       NestedClapParameter& parameter, NestedClapParameterModel& model) {
  const bool bypass = (info.flags & CLAP_PARAM_IS_BYPASS) != 0;
  const bool stepped = (info.flags & CLAP_PARAM_IS_STEPPED) != 0;
  const bool enumerated = (info.flags & CLAP_PARAM_IS_ENUM) != 0;
  // The parameter's value_kind and step_count are written only when the metadata is consistent. On
  // the fallback paths they keep their initial values, and the counter and the notice record the
  // downgrade.
  if (stepped) {
    auto steps = stepped_count(info.min_value, info.max_value, info.default_value, current);
    if (!steps) {
      // A bypass gets no fallback because it has to be a two-state switch. The build has already
      // insisted on stepped and [0, 1], so what can still fail here is a fractional default or
      // current value such as 0.5.
      if (bypass) {
        return fail(Kind::invalid_info, who + " " + steps.error());
      }
      saturating_increment(model.discrete_fallbacks);
      note_once(model, who + " " + steps.error());
    } else if (enumerated) {
      // Widened to 64 bits because 4294967295 + 1 would wrap to 0 in 32 bits and pass the bound.
      // Passing it also limits how many labels are requested and guarantees that the inclusive
      // loop below ends.
      if (std::uint64_t{*steps} + 1 > kMaximumChoices) {
        return fail(Kind::bound, "enumerated parameter " + std::to_string(info.id) + " has " + std::to_string(std::uint64_t{*steps} + 1) +
                    " choices; maximum is 4096");
      }
      parameter.value_kind = ParameterValueKind::enumerated;
      // The end is inclusive because n steps have n + 1 values: a range of 0 to 3 asks for the
      // labels of 0, 1, 2 and 3.
      for (std::uint32_t step = 0; step <= *steps; ++step) {
        const double value = info.min_value + step;
        auto label = clap_param_value_text(plugin, params, info.id, value);
        if (!label) {
          return std::unexpected(label.error());
        }
        // A missing label is fatal for a choice, whereas parameters of the other kinds may go
        // without texts.
        if (!*label) {
          return fail(Kind::invalid_text, "enumerated parameter " + std::to_string(info.id) + " returned no label for native value " +
                      number(value));
        }
        auto normalized = hosted_bridge::native_parameter_normalize(info.min_value, info.max_value, value);
        if (!normalized) {
          return fail(Kind::invalid_info, "CLAP " + who + " choice: " + normalized.error().text());
        }
        // Choices are stored by rising native value, so a choice's position is its step number and
        // nested_parameter_list_entry can derive the step count from the size.
        parameter.choices.push_back(ParameterChoice{std::move(**label), *normalized});
      }
    } else {
      parameter.value_kind = ParameterValueKind::stepped;
      parameter.step_count = *steps;
    }
  } else if (enumerated) {
    // A bypass does not get here, since the build refuses one that is not stepped.
    saturating_increment(model.discrete_fallbacks);
    note_once(model, who + " declared enum without stepped");
  }
  return {};
}

// The texts of the default and current values, formatted alike or not at all.
base::Result<void, ParameterModelError> read_value_texts(const clap_plugin_t& plugin, const clap_plugin_params_t& params,
                                                         const clap_param_info_t& info, double current, const std::string& at,
                                                         NestedClapParameter& parameter) {
  // The default is formatted as the plugin declared it, but the current value is the clamped one,
  // so both lie in the range the plugin says it can format.
  auto default_text = clap_param_value_text(plugin, params, info.id, info.default_value);
  if (!default_text) {
    return std::unexpected(default_text.error());
  }
  auto current_text = clap_param_value_text(plugin, params, info.id, current);
  if (!current_text) {
    return std::unexpected(current_text.error());
  }
  // A text for one value and none for the other means the plugin formats only some of its valid
  // values. Once this test has passed, looking at default_text alone speaks for both.
  if (default_text->has_value() != current_text->has_value()) {
    return fail(Kind::invalid_text, "parameter index " + at + " inconsistently formats valid values");
  }
  if (!default_text->has_value() && parameter.value_kind == ParameterValueKind::enumerated) {
    return fail(Kind::invalid_text, "enumerated parameter index " + at + " did not format its default/current values");
  }
  parameter.default_text = std::move(*default_text);
  parameter.current_text = std::move(*current_text);
  return {};
}

// The control hint, the semantic tags and the access the flags give.
void apply_flags(const clap_param_info_t& info, NestedClapParameter& parameter) {
  const bool bypass = (info.flags & CLAP_PARAM_IS_BYPASS) != 0;
  // A bypass is a toggle even when it is also enumerated. A two-choice enumeration that is not a
  // bypass gets a selector, because the one-step test applies to the stepped kind only. Remaining
  // parameters keep their initial hint.
  if (bypass || (parameter.value_kind == ParameterValueKind::stepped && parameter.step_count == 1)) {
    parameter.control_hint = ParameterControlHint::toggle;
  } else if (parameter.value_kind == ParameterValueKind::enumerated) {
    parameter.control_hint = ParameterControlHint::selector;
  }
  for (const auto& [flag, tag] : kSemanticTags) {
    if ((info.flags & flag) != 0) {
      parameter.semantic_tags.emplace_back(tag);
    }
  }
  const bool read_only = (info.flags & CLAP_PARAM_IS_READONLY) != 0;
  parameter.writable = !read_only;
  // Read-only wins over automatable: with both flags set the parameter is neither writable nor
  // automatable, which also keeps it out of the automation list.
  parameter.automatable = (info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0 && !read_only;
  parameter.hidden = (info.flags & CLAP_PARAM_IS_HIDDEN) != 0;
}

}  // namespace

// A plugin without the params extension gives an empty model, not an error. The parameters stay in
// plugin index order while lookup_index is sorted by id, so a position in one says nothing about a
// position in the other.
base::Result<NestedClapParameterModel, ParameterModelError> nested_clap_parameter_model_build(
    const clap_plugin_t& plugin) {
  NestedClapParameterModel model;
  const auto* params = static_cast<const clap_plugin_params_t*>(plugin_extension(plugin, CLAP_EXT_PARAMS));
  if (params == nullptr) {
    return model;
  }
  if (params->count == nullptr) {
    return fail(Kind::missing_callback, "params extension has no count callback");
  }
  const std::uint32_t count = params->count(&plugin);
  // Checked before the reserve, so an excessive count fails before memory is requested for it.
  if (count > kMaximumNestedParameters) {
    return fail(Kind::bound, "plugin advertised more than 16384 parameters");
  }
  model.parameters.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::string at = std::to_string(index);
    // Tested inside the loop, so a plugin that reports zero parameters may leave get_info null.
    if (params->get_info == nullptr) {
      return fail(Kind::missing_callback, "params extension has no get_info callback");
    }
    clap_param_info_t info{};
    // Preset so that a plugin that returns true but leaves the id untouched is refused below
    // instead of being taken for id 0.
    info.id = CLAP_INVALID_ID;
    if (!params->get_info(&plugin, index, &info)) {
      return fail(Kind::call_rejected, "params get_info rejected index " + at);
    }
    if (info.id == CLAP_INVALID_ID) {
      return fail(Kind::invalid_info, "parameter index " + at + " returned CLAP_INVALID_ID");
    }
    // The inverted mask leaves just the unknown bits, so flags of 0x20001 are reported by the
    // 0x20000 part alone.
    if ((info.flags & ~kKnownParameterFlags) != 0) {
      return fail(Kind::invalid_info, "parameter index " + at + " returned unknown flags 0x" + base::hex_number(info.flags & ~kKnownParameterFlags));
    }
    auto name = read_field(info.name, CLAP_NAME_SIZE, "parameter name");
    if (!name) {
      return std::unexpected(name.error());
    }
    auto module = read_field(info.module, CLAP_PATH_SIZE, "parameter module");
    if (!module) {
      return std::unexpected(module.error());
    }
    // This comes before the clamp, the step count and the normalization, which all compute with
    // these bounds.
    if (auto range = hosted_bridge::native_parameter_range_check(info.min_value, info.max_value); !range) {
      return fail(Kind::invalid_info, range.error().text());
    }
    const bool bypass = (info.flags & CLAP_PARAM_IS_BYPASS) != 0;
    const bool stepped = (info.flags & CLAP_PARAM_IS_STEPPED) != 0;
    // The bounds are compared exactly, so a bypass over [0, 127] is refused. This is what lets
    // describe_steps and apply_flags treat a bypass as two-state.
    if (bypass && (!stepped || info.min_value != 0.0 || info.max_value != 1.0)) {
      return fail(Kind::invalid_info, "bypass parameter index " + at + " must be stepped over [0, 1]");
    }
    auto reported = clap_param_value(plugin, *params, info.id);
    if (!reported) {
      return std::unexpected(reported.error());
    }
    const std::string who = "parameter index " + at + " ('" + *name + "', id " + std::to_string(info.id) + ")";
    // This must precede the clamp, which would pass NaN through and turn an infinity into an
    // ordinary end of the range.
    if (!std::isfinite(*reported)) {
      return fail(Kind::invalid_info, "CLAP " + who + " current value is not finite");
    }
    // A finite value outside the range is tolerated: 1.3 over [0, 1] is modelled as 1 and noted.
    // Only the model's copy changes, and nothing is written back to the plugin.
    const double current = std::clamp(*reported, info.min_value, info.max_value);
    if (current != *reported) {
      saturating_increment(model.projected_values);
      note_once(model, who + " reported " + number(*reported) + " outside [" + number(info.min_value) + ", " +
           number(info.max_value) + "]");
    }

    NestedClapParameter parameter;
    parameter.index = index;
    parameter.native_id = info.id;
    parameter.cookie = info.cookie;
    // The name is moved out here, so later messages have to use who, which was built from it
    // beforehand.
    parameter.name = std::move(*name);
    parameter.module_path = split_module(*module);
    parameter.minimum = info.min_value;
    parameter.maximum = info.max_value;
    parameter.native_default = info.default_value;
    parameter.native_current = current;
    // Unlike the current value, the default is not clamped first, so a default that the
    // normalization refuses fails the whole build.
    auto normalized_default = hosted_bridge::native_parameter_normalize(info.min_value, info.max_value, info.default_value);
    if (!normalized_default) {
      return fail(Kind::invalid_info, "CLAP " + who + " default: " + normalized_default.error().text());
    }
    auto normalized_current = hosted_bridge::native_parameter_normalize(info.min_value, info.max_value, current);
    if (!normalized_current) {
      return fail(Kind::invalid_info, "CLAP " + who + " current value: " + normalized_current.error().text());
    }
    parameter.normalized_default = *normalized_default;
    parameter.normalized_current = *normalized_current;

    // The order of these three calls matters: describe_steps sets value_kind and step_count, and
    // read_value_texts and apply_flags then decide by them.
    if (auto described = describe_steps(plugin, *params, info, current, who, parameter, model); !described) {
      return std::unexpected(described.error());
    }
    if (auto texts = read_value_texts(plugin, *params, info, current, at, parameter); !texts) {
      return std::unexpected(texts.error());
    }
    apply_flags(info, parameter);
    model.lookup_index.push_back(ParameterLookupEntry{info.cookie, info.id, info.min_value, info.max_value});
    model.parameters.push_back(std::move(parameter));
  }
  // Sorted for the binary search in parameter_lookup. Equal ids are not refused, and the stable
  // sort keeps them in plugin order, so a lookup finds the one with the lowest index.
  std::ranges::stable_sort(model.lookup_index, {}, &ParameterLookupEntry::native_id);
  return model;
}

// Each rise of a counter during the build also goes through note_once, so a missing message means
// there is nothing to tell.
std::optional<std::string> clap_param_compatibility_notice(const NestedClapParameterModel& model) {
  if (!model.notice_message) {
    return std::nullopt;
  }
  const std::string fallbacks = std::to_string(model.discrete_fallbacks);
  // Projected values decide the wording, and the fallback count is then added even when it is 0.
  // In a built model the second form is reached only with no projections, so at least one discrete
  // fallback lies behind it.
  if (model.projected_values > 0) {
    return "Compatibility: " + std::to_string(model.projected_values) +
           " CLAP current-value reading(s) projected to their declared range for controls only; plugin state "
           "unchanged; " +
           fallbacks + " discrete metadata fallback(s); " + *model.notice_message;
  }
  const bool one = model.discrete_fallbacks == 1;
  return "Compatibility: " + fallbacks + " CLAP parameter" + (one ? "" : "s") +
         " with inconsistent discrete metadata " + (one ? "was" : "were") + " exposed as continuous; " +
         *model.notice_message;
}

std::optional<NestedParameterEntry> nested_parameter_list_entry(const NestedClapParameter& parameter) {
  if (!parameter.writable || !parameter.automatable) {
    return std::nullopt;
  }
  // Zero means continuous; otherwise this is the number of intervals. Four choices give 3, the
  // same as a stepped range from 0 to 3.
  std::uint32_t steps = 0;
  switch (parameter.value_kind) {
    case ParameterValueKind::continuous: break;
    case ParameterValueKind::stepped: steps = parameter.step_count; break;
    case ParameterValueKind::enumerated:
      // Guards the size() - 1 below, which would wrap round on an empty list.
      if (!parameter.choices.empty()) {
        steps = static_cast<std::uint32_t>(
            std::min<std::size_t>(parameter.choices.size() - 1, std::numeric_limits<std::uint32_t>::max()));
      }
      break;
  }
  std::optional<std::string> module;
  // Rebuilds the path that split_module took apart, without its blank parts: "Osc" and "Wave" give
  // "Osc/Wave". An empty path leaves nullopt rather than an empty string.
  for (const std::string& component : parameter.module_path) {
    module = module ? *module + "/" + component : component;
  }
  return NestedParameterEntry{parameter.name,
                              parameter.minimum,
                              parameter.maximum,
                              parameter.normalized_default,
                              parameter.normalized_current,
                              parameter.native_id,
                              steps,
                              std::move(module)};
}

// Appends without clearing, so several calls can fill one destination, with start as the number of
// the first entry: start 10 and three entries give 10, 11 and 12. The sum is cut to 16 bits, so
// the caller has to keep it at or below 65535.
void nested_parameter_proxy_collect(std::span<const NestedParameterEntry> entries, std::uint32_t start,
                                    std::vector<NestedParameterProxy>& destination) {
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const NestedParameterEntry& entry = entries[position];
    destination.push_back(NestedParameterProxy{entry.name, entry.module, entry.native_id, entry.step_count,
                                               static_cast<float>(entry.normalized_default),
                                               static_cast<float>(entry.normalized_current),
                                               static_cast<std::uint16_t>(start + position)});
  }
}

std::vector<NestedParameterEntry> nested_parameter_list_build(std::span<const NestedClapParameter> parameters) {
  std::vector<NestedParameterEntry> entries;
  // The cap applies before the filter, so parameters that are skipped count towards it too. The
  // min is needed because first() must not be asked for more than the span holds.
  for (const NestedClapParameter& parameter : parameters.first(std::min<std::size_t>(parameters.size(), kMaximumNestedParameters))) {
    if (auto entry = nested_parameter_list_entry(parameter)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

// Slot i and exposed[i] describe the same parameter because the slots are made by walking exposed.
// Filtering or reordering one without the other would send automation to the wrong parameter.
NestedAutomationProxy nested_automation_proxy_build(std::span<const NestedClapParameter> parameters) {
  NestedAutomationProxy proxy;
  proxy.exposed = nested_parameter_list_build(parameters);
  std::vector<MailboxParameter> slots;
  slots.reserve(proxy.exposed.size());
  for (const NestedParameterEntry& entry : proxy.exposed) {
    slots.push_back(MailboxParameter{entry.minimum, entry.maximum, entry.native_id, entry.normalized_current});
  }
  proxy.mailbox = ParameterMailbox::make(slots);
  return proxy;
}

}  // namespace brindlex::plugin_host::nested_clap
