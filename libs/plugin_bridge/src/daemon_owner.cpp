#include "brindlex/plugin_bridge/daemon_owner.hpp"

#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_bridge {

// Keys in the order the file holds them. Unknown keys are skipped so that a newer daemon's file
// still names its endpoint to an older reader.
auto json_description(json::TypeTag<OwnerMetadata>) {
  using json::field;
  return json::record<OwnerMetadata>(
      "OwnerMetadata", json::UnknownKeys::skip, field("contract", &OwnerMetadata::contract),
      field("version", &OwnerMetadata::version), field("instance_id", &OwnerMetadata::instance_id),
      field("pid", &OwnerMetadata::pid), field("ownership_scope", &OwnerMetadata::ownership_scope),
      field("profile", &OwnerMetadata::profile), field("bind_address", &OwnerMetadata::bind_address),
      field("port", &OwnerMetadata::port), field("endpoint", &OwnerMetadata::endpoint),
      // The path given to --config need not be UTF-8; the file holds it with replacements.
      field("config_source", &OwnerMetadata::config_source).with_codec<json::LossyTextCodec>(),
      field("started_unix_ms", &OwnerMetadata::started_unix_ms),
      field("capabilities", &OwnerMetadata::capabilities).defaulted());
}

std::string OwnerMetadataError::text() const {
  return "metadata exceeds the " + std::to_string(kOwnerMetadataMaxBytes) + "-byte bound";
}

base::Result<std::string, OwnerMetadataError> owner_metadata_to_json(const OwnerMetadata& metadata) {
  std::string document = json::to_json(metadata, json::kPluginRules, json::Layout::pretty);
  document += '\n';
  if (document.size() > kOwnerMetadataMaxBytes) {
    return std::unexpected(OwnerMetadataError{OwnerMetadataError::Kind::too_large, document.size()});
  }
  return document;
}

base::Result<OwnerMetadata, json::DecodeError> owner_metadata_from_json(std::string_view bytes) {
  return json::from_json<OwnerMetadata>(bytes, json::kPluginRules);
}

json::Value capability_list_to_json(std::span<const std::string_view> capabilities) {
  json::Value list = json::Value::array();
  for (const auto capability : capabilities) list.push_back(json::Value(capability));
  return list;
}

std::string capability_document() {
  json::Value document = json::Value::object();
  document.set("capabilities", capability_list_to_json(daemon_capabilities));
  document.set("schema_version", json::Value(1));
  // Ascending key order puts "capabilities" before "schema_version".
  return json::value_to_json(document);
}

}  // namespace brindlex::plugin_bridge
