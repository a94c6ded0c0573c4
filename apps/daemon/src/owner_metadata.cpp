#include "brindlex/daemon/owner_metadata.hpp"

#include <limits>
#include <optional>

#include "brindlex/base/number_text.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"

namespace brindlex::daemon {
namespace {

constexpr std::array<std::string_view, 12> kKeys = {
    "contract", "version",       "instance_id", "pid",      "ownership_scope", "profile",
    "bind_address", "port",      "endpoint",    "config_source", "started_unix_ms", "capabilities",
};

// How a decoding error names the value it did not expect.
std::string described(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::null:
      return "null";
    case json::Value::Kind::boolean:
      return std::string("boolean `") + (*value.if_bool() ? "true" : "false") + "`";
    case json::Value::Kind::unsigned_integer:
      return "integer `" + std::to_string(*value.if_unsigned()) + "`";
    case json::Value::Kind::signed_integer:
      return "integer `" + std::to_string(*value.if_signed()) + "`";
    case json::Value::Kind::floating:
      return "floating point `" + json::number_text(*value.if_floating()) + "`";
    case json::Value::Kind::string: {
      std::string quoted;
      json::append_string(quoted, *value.if_string());
      return "string " + quoted;
    }
    case json::Value::Kind::array:
      return "sequence";
    case json::Value::Kind::object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const json::Value& value, std::string_view expected) {
  return "invalid type: " + described(value) + ", expected " + std::string(expected);
}

base::Result<std::string, std::string> text_field(const json::Value& value) {
  if (const auto* text = value.if_string()) {
    return *text;
  }
  return std::unexpected(invalid_type(value, "a string"));
}

template <class Unsigned>
base::Result<Unsigned, std::string> unsigned_field(const json::Value& value, std::string_view type_name) {
  if (const auto* number = value.if_unsigned()) {
    if (*number > std::numeric_limits<Unsigned>::max()) {
      return std::unexpected("invalid value: integer `" + std::to_string(*number) + "`, expected " +
                             std::string(type_name));
    }
    return static_cast<Unsigned>(*number);
  }
  if (const auto* negative = value.if_signed()) {
    return std::unexpected("invalid value: integer `" + std::to_string(*negative) + "`, expected " +
                           std::string(type_name));
  }
  return std::unexpected(invalid_type(value, type_name));
}

base::Result<std::vector<std::string>, std::string> text_list_field(const json::Value& value) {
  const auto* items = value.if_array();
  if (items == nullptr) {
    return std::unexpected(invalid_type(value, "a sequence"));
  }
  std::vector<std::string> texts;
  for (const auto& item : *items) {
    auto text = text_field(item);
    if (!text) {
      return std::unexpected(text.error());
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Fills the record from the twelve values in field order.
base::Result<OwnerMetadata, std::string> from_values(const std::array<const json::Value*, 12>& values) {
  OwnerMetadata metadata;
  std::string failure;
  auto take = [&failure](auto result, auto& target) {
    if (!failure.empty()) {
      return;
    }
    if (!result) {
      failure = result.error();
      return;
    }
    target = std::move(*result);
  };
  take(text_field(*values[0]), metadata.contract);
  take(unsigned_field<std::uint16_t>(*values[1], "u16"), metadata.version);
  take(text_field(*values[2]), metadata.instance_id);
  take(unsigned_field<std::uint32_t>(*values[3], "u32"), metadata.pid);
  take(text_field(*values[4]), metadata.ownership_scope);
  take(text_field(*values[5]), metadata.profile);
  take(text_field(*values[6]), metadata.bind_address);
  take(unsigned_field<std::uint16_t>(*values[7], "u16"), metadata.port);
  take(text_field(*values[8]), metadata.endpoint);
  take(text_field(*values[9]), metadata.config_source);
  take(unsigned_field<std::uint64_t>(*values[10], "u64"), metadata.started_unix_ms);
  take(text_list_field(*values[11]), metadata.capabilities);
  if (!failure.empty()) {
    return std::unexpected(failure);
  }
  return metadata;
}

}  // namespace

std::string serialize_owner_metadata(const OwnerMetadata& metadata) {
  json::Writer writer(json::kPluginRules, json::Layout::pretty);
  writer.begin_object();
  writer.key("contract");
  writer.string(metadata.contract);
  writer.key("version");
  writer.integer(metadata.version);
  writer.key("instance_id");
  writer.string(metadata.instance_id);
  writer.key("pid");
  writer.integer(metadata.pid);
  writer.key("ownership_scope");
  writer.string(metadata.ownership_scope);
  writer.key("profile");
  writer.string(metadata.profile);
  writer.key("bind_address");
  writer.string(metadata.bind_address);
  writer.key("port");
  writer.integer(metadata.port);
  writer.key("endpoint");
  writer.string(metadata.endpoint);
  // The path given to --config need not be UTF-8; the file holds it with replacements.
  writer.key("config_source");
  writer.lossy_string(metadata.config_source);
  writer.key("started_unix_ms");
  writer.integer(metadata.started_unix_ms);
  writer.key("capabilities");
  writer.begin_array();
  for (const auto& capability : metadata.capabilities) {
    writer.string(capability);
  }
  writer.end_array();
  writer.end_object();
  return writer.take() + "\n";
}

base::Result<OwnerMetadata, std::string> parse_owner_metadata(std::string_view bytes) {
  auto document = json::parse_value(bytes, json::kPluginRules, json::RepeatedKeys::keep);
  if (!document) {
    return std::unexpected(document.error().text());
  }
  std::array<const json::Value*, 12> values{};
  if (const auto* members = document->if_object()) {
    for (const auto& member : *members) {
      for (std::size_t index = 0; index < kKeys.size(); ++index) {
        if (member.key == kKeys[index]) {
          if (values[index] != nullptr) {
            return std::unexpected("duplicate field `" + member.key + "`");
          }
          values[index] = &member.value;
        }
      }
    }
    for (std::size_t index = 0; index < kKeys.size(); ++index) {
      if (values[index] == nullptr) {
        return std::unexpected("missing field `" + std::string(kKeys[index]) + "`");
      }
    }
    return from_values(values);
  }
  if (const auto* items = document->if_array()) {
    if (items->size() != kKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(items->size()) +
                             ", expected struct OwnerMetadata with 12 elements");
    }
    for (std::size_t index = 0; index < kKeys.size(); ++index) {
      values[index] = &(*items)[index];
    }
    return from_values(values);
  }
  return std::unexpected(invalid_type(*document, "struct OwnerMetadata"));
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
