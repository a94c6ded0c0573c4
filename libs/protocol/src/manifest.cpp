/*
 * Builds, checks, encodes and decodes parameter manifests, and checks the names used in manifests.
 * Decoding gathers raw fields into a ManifestMessage, converts the version and then the
 * descriptors, and ends in parameter_manifest_new, the same factory direct callers use, so a
 * decoded manifest obeys the same rules: an accepted version, a bounded count, and descriptors
 * sorted by address with no address twice. Encoding and size measuring share write_manifest, which
 * keeps the two in step. Failures start as ManifestError values, and the decoder passes them on as
 * text inside a PayloadError.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/manifest.hpp"

#include <algorithm>

#include "brindlex/base/text.hpp"
#include "descriptor_wire.hpp"
#include "wire.hpp"

namespace brindlex::protocol {
namespace {

// Value-initializes the rest, so a caller fills in just the fields that ManifestError::text()
// reads for that kind.
ManifestError manifest_error(ManifestError::Kind kind) {
  ManifestError error{};
  error.kind = kind;
  return error;
}

// Raw fields as read from the payload, before any check. The optional version lets the decoder
// tell a missing version from one whose numbers are zero.
struct ManifestMessage {
  std::optional<wire::Version> version;
  std::vector<ParameterDescriptorMessage> parameters;
};

// Takes the sink as a template parameter so that the encoder and the size counter run the same
// code; a field added here changes the bytes and the computed size together. The version is field
// 1 and each descriptor is its own record of field 2, written in the order of the span.
template <class Sink>
void write_manifest(Sink& sink, ProtocolVersion version, std::span<const ParameterDescriptor> parameters) {
  wire::write_version(sink, 1, version);
  for (const auto& descriptor : parameters) {
    sink.message(2, [&](auto& inner) { wire::write_descriptor(inner, descriptor); });
  }
}

}  // namespace

std::string_view manifest_name_kind_text(ManifestNameKind kind) {
  switch (kind) {
    case ManifestNameKind::Source: return "source";
    case ManifestNameKind::Plugin: return "plugin";
    case ManifestNameKind::Instance: return "instance";
  }
  return {};
}

std::string ManifestError::text() const {
  const std::string name(manifest_name_kind_text(name_kind));
  // The identity and the address are optional in the error, so an error built without them still
  // gives a sentence, with an empty gap where the identity would stand.
  const std::string identity = id ? id->text() : std::string();
  switch (kind) {
    case Kind::unsupported_version: return "manifest protocol version " + version.text() + " is unsupported";
    case Kind::blank_name: return name + " name cannot be blank";
    case Kind::name_contains_nul: return name + " name cannot contain NUL";
    case Kind::name_too_long:
      return name + " name is " + std::to_string(actual) + " UTF-8 bytes; maximum is " + std::to_string(maximum);
    case Kind::duplicate_source: return "source " + identity + " is duplicated";
    case Kind::duplicate_plugin: return "plugin " + identity + " is duplicated";
    case Kind::duplicate_instance: return "instance " + identity + " is duplicated";
    case Kind::source_manifest_mismatch: return "source manifest does not exactly cover the handle table";
    case Kind::plugin_manifest_mismatch: return "plugin manifest does not exactly cover referenced plugin definitions";
    case Kind::instance_manifest_mismatch: return "instance manifest does not exactly cover the handle table";
    case Kind::instance_source_mismatch: return "instance " + identity + " names a source different from its handle assignment";
    case Kind::too_many_descriptors:
      return "parameter manifest contains " + std::to_string(actual) + " descriptors; maximum is " +
             std::to_string(maximum);
    case Kind::duplicate_parameter: return "parameter manifest duplicates " + (address ? address->text() : std::string());
  }
  return {};
}

// Takes the descriptors in whatever order they come and sorts its own copy, so callers need not
// sort. The checks run from cheap to costly: version, count, then order and duplicates. The first
// failure is returned and no manifest is built.
base::Result<ParameterManifest, ManifestError> parameter_manifest_new(ProtocolVersion version,
                                                                       std::vector<ParameterDescriptor> parameters) {
  // Accepts major version 1 with a minor from 0 up to the newest known one; a later minor is
  // refused, not treated as compatible.
  if (version.major != 1 || version.minor > kNewestProtocolVersion.minor) {
    ManifestError error = manifest_error(ManifestError::Kind::unsupported_version);
    error.version = version;
    return std::unexpected(error);
  }
  if (parameters.size() > kMaxManifestDescriptors) {
    ManifestError error = manifest_error(ManifestError::Kind::too_many_descriptors);
    error.actual = parameters.size();
    error.maximum = kMaxManifestDescriptors;
    return std::unexpected(error);
  }
  // Orders by instance first and by parameter within an instance, so the parameters of one
  // instance end up side by side. With instances A < B, the pair (A, 9) comes before (B, 1).
  const auto by_address = [](const ParameterDescriptor& left, const ParameterDescriptor& right) {
    if (left.instance_id() != right.instance_id()) return left.instance_id() < right.instance_id();
    return left.parameter_id() < right.parameter_id();
  };
  // Registrations usually arrive sorted already; the check spares the sort's buffer.
  if (!std::is_sorted(parameters.begin(), parameters.end(), by_address)) {
    std::stable_sort(parameters.begin(), parameters.end(), by_address);
  }
  // Comparing neighbours is enough only because the list is sorted by the same two identities:
  // (A,1), (B,1), (A,1) becomes (A,1), (A,1), (B,1), and the first two match.
  const auto duplicate = std::adjacent_find(parameters.begin(), parameters.end(),
                                            [](const ParameterDescriptor& left, const ParameterDescriptor& right) {
                                              return left.instance_id() == right.instance_id() &&
                                                     left.parameter_id() == right.parameter_id();
                                            });
  if (duplicate != parameters.end()) {
    ManifestError error = manifest_error(ManifestError::Kind::duplicate_parameter);
    error.address = duplicate->address();
    return std::unexpected(error);
  }
  return ParameterManifest(version, std::move(parameters));
}

// Reports the first failing rule in the order blank, NUL, length. The length is counted in bytes,
// not characters, so a name of ten two-byte UTF-8 characters counts as 20. A name of exactly
// kMaxManifestNameBytes passes.
base::Result<void, ManifestError> manifest_name_validate(std::string_view name, ManifestNameKind kind) {
  ManifestError error{};
  error.name_kind = kind;
  if (base::is_blank(name)) {
    error.kind = ManifestError::Kind::blank_name;
    return std::unexpected(error);
  }
  if (base::contains_nul(name)) {
    error.kind = ManifestError::Kind::name_contains_nul;
    return std::unexpected(error);
  }
  if (name.size() > kMaxManifestNameBytes) {
    error.kind = ManifestError::Kind::name_too_long;
    error.actual = name.size();
    error.maximum = kMaxManifestNameBytes;
    return std::unexpected(error);
  }
  return {};
}

base::Result<ParameterManifest, PayloadError> protocol_decode_parameter_manifest(std::span<const std::uint8_t> payload) {
  ManifestMessage message;
  auto decoded = wire::read(payload, kMaxStructuredPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read_message(message.version, wire::read_version);
      case 2: return field.read_message(message.parameters, wire::read_descriptor);
      // Unknown field numbers count as success, so a payload with added fields still decodes.
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (!message.version) return std::unexpected(PayloadError::of(PayloadError::Kind::missing_version));
  auto version = wire::to_version(*message.version);
  if (!version) return std::unexpected(version.error());
  // The factory makes this check too, but making it here refuses an oversized list before any
  // descriptor is converted or memory is reserved for the result.
  if (message.parameters.size() > kMaxManifestDescriptors) {
    ManifestError error = manifest_error(ManifestError::Kind::too_many_descriptors);
    error.actual = message.parameters.size();
    error.maximum = kMaxManifestDescriptors;
    return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_manifest, error.text()));
  }
  std::vector<ParameterDescriptor> parameters;
  parameters.reserve(message.parameters.size());
  for (std::size_t index = 0; index < message.parameters.size(); ++index) {
    // The index is the descriptor's position in the payload, taken before sorting, so an error
    // points at the record as it was sent.
    auto descriptor = parameter_descriptor_from_wire(index, message.parameters[index]);
    if (!descriptor) return std::unexpected(descriptor.error());
    parameters.push_back(std::move(*descriptor));
  }
  auto manifest = parameter_manifest_new(*version, std::move(parameters));
  if (!manifest) return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_manifest, manifest.error().text()));
  return std::move(*manifest);
}

std::vector<std::uint8_t> protocol_encode_parameter_manifest(const ParameterManifest& manifest) {
  return proto3::encode([&](auto& sink) { write_manifest(sink, manifest.protocol_version(), manifest.parameters()); });
}

// Encodes a slice of the manifest as a payload of its own: the version is written again in front,
// and the slice keeps the manifest's sorted order.
std::vector<std::uint8_t> protocol_encode_parameter_manifest_run(const ParameterManifest& manifest, std::size_t first,
                                                                 std::size_t count) {
  const std::span<const ParameterDescriptor> parameters = manifest.parameters();
  first = std::min(first, parameters.size());
  // The start must be clamped first, or this subtraction could wrap. With 10 descriptors, first 8
  // and count 5 give the last 2; first 12 becomes 10 and the count 0, which leaves just the
  // version.
  count = std::min(count, parameters.size() - first);
  return proto3::encode(
      [&](auto& sink) { write_manifest(sink, manifest.protocol_version(), parameters.subspan(first, count)); });
}

std::size_t protocol_encoded_parameter_manifest_size(const ParameterManifest& manifest) {
  return proto3::encoded_size(
      [&](auto& sink) { write_manifest(sink, manifest.protocol_version(), manifest.parameters()); });
}

// Measures the descriptor as a complete field 2 record, with its tag and length prefix, not just
// the inner message. These sizes can therefore be added up to find how many descriptors fit in a
// run, with the version record counted separately.
std::size_t protocol_encoded_descriptor_record_size(const ParameterDescriptor& descriptor) {
  return proto3::encoded_size(
      [&](auto& sink) { sink.message(2, [&](auto& inner) { wire::write_descriptor(inner, descriptor); }); });
}

}  // namespace brindlex::protocol
