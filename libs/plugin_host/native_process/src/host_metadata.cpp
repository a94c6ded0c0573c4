#include "brindlex/plugin_host/native_process/host_metadata.hpp"

#include <cmath>
#include <limits>

#include "brindlex/plugin_host/native_process/audio_mapping.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

std::optional<std::int64_t> integer_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* number = value->if_unsigned(); number != nullptr && *number <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*number);
  }
  if (const auto* number = value->if_signed()) return *number;
  return std::nullopt;
}

std::optional<float> float_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  const std::optional<double> number = value->as_double();
  if (!number || !std::isfinite(*number) || std::fabs(*number) > std::numeric_limits<float>::max()) return std::nullopt;
  return static_cast<float>(*number);
}

std::optional<ParameterInfo> parameter_of(const json::Value& entry) {
  const auto id = integer_of(entry.find("id"));
  const auto default_value = float_of(entry.find("default"));
  const auto value = float_of(entry.find("value"));
  const auto steps = integer_of(entry.find("steps"));
  const json::Value* name = entry.find("name");
  const json::Value* unit = entry.find("unit");
  if (!id || *id < 0 || *id > 0xFFFF'FFFF || !default_value || !value || !steps || *steps < 0 ||
      *steps > std::numeric_limits<std::int32_t>::max() || name == nullptr || name->if_string() == nullptr ||
      unit == nullptr || unit->if_string() == nullptr) {
    return std::nullopt;
  }
  ParameterInfo parameter;
  parameter.id = static_cast<std::uint32_t>(*id);
  parameter.default_value = *default_value;
  parameter.value = *value;
  parameter.steps = *steps;
  parameter.name = *name->if_string();
  parameter.unit = *unit->if_string();
  return parameter;
}

}  // namespace

base::Result<HostMetadata, std::string> read_host_metadata(const json::Value& reply) {
  HostMetadata metadata;
  const json::Value* state = reply.find("state");
  std::optional<NativeInstrumentState> decoded = state != nullptr ? native_state_from_var(*state) : std::nullopt;
  if (!decoded || !decoded->plugin_state.empty()) return std::unexpected(std::string(kMetadataInvalid));
  metadata.state = std::move(*decoded);
  metadata.canonical = std::string(text_member(reply, "canonical"));
  metadata.source = std::string(text_member(reply, "source"));
  if (metadata.canonical.empty() || metadata.source.empty()) return std::unexpected(std::string(kRoutingIdentityMissing));
  const json::Value* parameters = reply.find("parameters");
  const json::Value::Array* list = parameters != nullptr ? parameters->if_array() : nullptr;
  if (list == nullptr || list->size() > kParameterCount) return std::unexpected(std::string(kManifestIncomplete));
  metadata.parameters.reserve(list->size());
  for (const json::Value& entry : *list) {
    auto parameter = parameter_of(entry);
    if (!parameter) return std::unexpected(std::string(kManifestIncomplete));
    metadata.parameters.push_back(std::move(*parameter));
  }
  const auto epoch = integer_of(reply.find("epoch"));
  if (!epoch || *epoch < std::numeric_limits<std::int32_t>::min() || *epoch > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(std::string(kMetadataInvalid));
  }
  metadata.epoch = static_cast<std::int32_t>(*epoch);
  return metadata;
}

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
  if (differing) {
    const std::size_t at = *differing;
    text += ", slot " + std::to_string(at) + " id " + std::to_string(restored[at].id) + " -> " +
            std::to_string(reported[at].id) + ", steps " + std::to_string(restored[at].steps) + " -> " +
            std::to_string(reported[at].steps);
  }
  return text + "). Its saved state is retained.";
}

}  // namespace brindlex::plugin_host::native_process
