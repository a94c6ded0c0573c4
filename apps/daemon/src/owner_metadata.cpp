#include "brindlex/daemon/owner_metadata.hpp"

#include "brindlex/json/codec.hpp"

namespace brindlex::daemon {

// Keys in the order the file holds them. Unknown keys are skipped so that a newer daemon's file
// still names its endpoint to an older reader.
auto json_description(json::TypeTag<OwnerMetadata>) {
  return json::record<OwnerMetadata>(
      "OwnerMetadata", json::UnknownKeys::skip, json::field("contract", &OwnerMetadata::contract),
      json::field("version", &OwnerMetadata::version), json::field("instance_id", &OwnerMetadata::instance_id),
      json::field("pid", &OwnerMetadata::pid), json::field("ownership_scope", &OwnerMetadata::ownership_scope),
      json::field("profile", &OwnerMetadata::profile), json::field("bind_address", &OwnerMetadata::bind_address),
      json::field("port", &OwnerMetadata::port), json::field("endpoint", &OwnerMetadata::endpoint),
      // The path given to --config need not be UTF-8; the file holds it with replacements.
      json::field("config_source", &OwnerMetadata::config_source).with_codec<json::LossyTextCodec>(),
      json::field("started_unix_ms", &OwnerMetadata::started_unix_ms),
      json::field("capabilities", &OwnerMetadata::capabilities));
}

std::string serialize_owner_metadata(const OwnerMetadata& metadata) {
  return json::to_json(metadata, json::kPluginRules, json::Layout::pretty) + "\n";
}

base::Result<OwnerMetadata, json::DecodeError> parse_owner_metadata(std::string_view bytes) {
  return json::from_json<OwnerMetadata>(bytes, json::kPluginRules);
}

std::string capability_document() {
  json::Writer writer;
  writer.begin_object();
  writer.key("capabilities");
  writer.begin_array();
  for (const auto capability : kDaemonCapabilities) {
    writer.string(capability);
  }
  writer.end_array();
  writer.key("schema_version");
  writer.integer(1);
  writer.end_object();
  return writer.take();
}

}  // namespace brindlex::daemon
