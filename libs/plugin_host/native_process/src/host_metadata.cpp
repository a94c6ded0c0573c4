/*
 * Turns a host's metadata reply into checked metadata or one of three fixed refusals, and compares
 * parameter lists. read_host_metadata tests the state, then the two routing texts, the parameters
 * and the epoch; the first test that fails picks the error. One bad parameter refuses the whole
 * list. The two comparisons take lists that are already read: one answers yes or no, the other
 * words a refusal. Nothing is kept between calls.
 */
#include "brindlex/plugin_host/native_process/host_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "message_records.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

// The finite test refuses NaN and infinities. The bound refuses values such as 1e39, which no
// float can hold, before anything is cast.
bool fits_float(double value) { return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max(); }

// The entries of "parameters" by their declaration, each inside the ranges the mapping can carry.
std::optional<std::vector<ParameterInfo>> parameters_of(const json::Value& value) {
  // Each entry is an object: the declaration's other form, the values in order, is not the protocol's.
  const json::Value::Array& list = *value.if_array();
  if (!std::all_of(list.begin(), list.end(), [](const json::Value& entry) { return entry.if_object() != nullptr; })) {
    return std::nullopt;
  }
  auto parameters = json::from_value<std::vector<ParameterInfo>>(value);
  if (!parameters) return std::nullopt;
  // One entry out of range refuses the list instead of being skipped, so the positions of the
  // others never shift.
  for (ParameterInfo& parameter : *parameters) {
    if (!fits_float(parameter.default_value) || !fits_float(parameter.value) || parameter.steps < 0 ||
        parameter.steps > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    // What is kept is what a float can hold: 0.1 is stored as about 0.10000000149.
    parameter.default_value = static_cast<float>(parameter.default_value);
    parameter.value = static_cast<float>(parameter.value);
  }
  return std::move(*parameters);
}

}  // namespace

std::string HostMetadataError::text() const {
  switch (kind) {
    case Kind::metadata_invalid: return std::string(kMetadataInvalid);
    case Kind::routing_identity_missing: return std::string(kRoutingIdentityMissing);
    case Kind::manifest_incomplete: return std::string(kManifestIncomplete);
  }
  return std::string(kMetadataInvalid);
}

base::Result<HostMetadata, HostMetadataError> read_host_metadata(const json::Value& reply) {
  using Kind = HostMetadataError::Kind;
  const auto read = read_reply<MetadataMessage>(reply);
  HostMetadata metadata;
  std::optional<NativeInstrumentState> decoded = read.state ? native_state_from_var(*read.state) : std::nullopt;
  // Metadata describes the instrument but must not carry its saved bytes, so a decoded state with
  // a non-empty plugin_state is refused too.
  if (!decoded || !decoded->plugin_state.empty()) return std::unexpected(HostMetadataError{Kind::metadata_invalid});
  metadata.state = std::move(*decoded);
  metadata.canonical = read.canonical.value_or(std::string());
  metadata.source = read.source.value_or(std::string());
  // A missing text was turned into an empty one above, so both cases end here.
  if (metadata.canonical.empty() || metadata.source.empty()) {
    return std::unexpected(HostMetadataError{Kind::routing_identity_missing});
  }
  const json::Value::Array* list = read.parameters ? read.parameters->if_array() : nullptr;
  // The size is tested before the entries are converted. An empty list passes.
  if (list == nullptr || list->size() > kParameterCount) {
    return std::unexpected(HostMetadataError{Kind::manifest_incomplete});
  }
  auto parameters = parameters_of(*read.parameters);
  if (!parameters) return std::unexpected(HostMetadataError{Kind::manifest_incomplete});
  metadata.parameters = std::move(*parameters);
  // The range is tested before the narrowing cast: 2147483648 is refused, not wrapped.
  if (!read.epoch || *read.epoch < std::numeric_limits<std::int32_t>::min() ||
      *read.epoch > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(HostMetadataError{Kind::metadata_invalid});
  }
  metadata.epoch = static_cast<std::int32_t>(*read.epoch);
  return metadata;
}

// Compares slot by slot, so the same parameters in another order count as a change. Values and
// defaults are not compared.
bool parameter_layout_changed(const std::vector<ParameterInfo>& before, const std::vector<ParameterInfo>& after) {
  if (before.size() != after.size()) return true;
  for (std::size_t index = 0; index < before.size(); ++index) {
    if (before[index].id != after[index].id || before[index].name != after[index].name ||
        before[index].steps != after[index].steps) {
      return true;
    }
  }
  return false;
}

// Nothing returned means no objection. An empty restored list gives nothing to compare with and is
// accepted. Only the count and the ids decide; a changed name or step count alone does not refuse.
std::optional<std::string> restored_layout_refusal(const std::vector<ParameterInfo>& restored,
                                                   const std::vector<ParameterInfo>& reported) {
  if (restored.empty()) return std::nullopt;
  const std::size_t common = std::min(restored.size(), reported.size());
  std::optional<std::size_t> differing;
  for (std::size_t index = 0; index < common && !differing; ++index) {
    if (restored[index].id != reported[index].id) differing = index;
  }
  if (restored.size() == reported.size() && !differing) return std::nullopt;
  std::string text = "Restored instrument changed its control layout (" + std::to_string(restored.size()) + " -> " +
                     std::to_string(reported.size()) + " controls";
  // Lists that differ only in length name no slot: 3 against 5 with equal leading ids reads "(3 ->
  // 5 controls)".
  if (differing) {
    const std::size_t at = *differing;
    text += ", slot " + std::to_string(at) + " id " + std::to_string(restored[at].id) + " -> " +
            std::to_string(reported[at].id) + ", steps " + std::to_string(restored[at].steps) + " -> " +
            std::to_string(reported[at].steps);
  }
  return text + "). Its saved state is retained.";
}

}  // namespace brindlex::plugin_host::native_process
