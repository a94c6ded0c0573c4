#pragma once
// Parameter manifests: every published parameter of a session, in canonical address order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/payload_error.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

inline constexpr std::size_t kMaxManifestDescriptors = 65536;
inline constexpr std::size_t kMaxManifestNameBytes = 256;

enum class ManifestNameKind : std::uint8_t { Source, Plugin, Instance };
std::string_view manifest_name_kind_text(ManifestNameKind kind);  // "source", "plugin", "instance"

struct ManifestError {
  enum class Kind : std::uint8_t {
    unsupported_version,
    blank_name,
    name_contains_nul,
    name_too_long,
    duplicate_source,
    duplicate_plugin,
    duplicate_instance,
    source_manifest_mismatch,
    plugin_manifest_mismatch,
    instance_manifest_mismatch,
    instance_source_mismatch,
    too_many_descriptors,
    duplicate_parameter,
  };
  Kind kind;
  ProtocolVersion version;                        // unsupported_version
  ManifestNameKind name_kind = ManifestNameKind::Source;  // the name errors
  std::size_t actual = 0;                         // name_too_long, too_many_descriptors
  std::size_t maximum = 0;                        // name_too_long, too_many_descriptors
  std::optional<Identity> id;                     // the duplicate_* and instance_source_mismatch ids
  std::optional<ParameterAddress> address;        // duplicate_parameter

  [[nodiscard]] std::string text() const;
};
inline std::string protocol_display_manifest_error(const ManifestError& error) { return error.text(); }

class ParameterManifest {
 public:
  [[nodiscard]] ProtocolVersion protocol_version() const { return version_; }
  [[nodiscard]] const std::vector<ParameterDescriptor>& parameters() const { return parameters_; }
  // Hands the descriptors to a caller done with this manifest (one assembling a larger manifest).
  [[nodiscard]] std::vector<ParameterDescriptor> take_parameters() && { return std::move(parameters_); }
  friend bool operator==(const ParameterManifest&, const ParameterManifest&) = default;

 private:
  friend base::Result<ParameterManifest, ManifestError> parameter_manifest_new(ProtocolVersion,
                                                                               std::vector<ParameterDescriptor>);
  ParameterManifest(ProtocolVersion version, std::vector<ParameterDescriptor> parameters)
      : version_(version), parameters_(std::move(parameters)) {}
  ProtocolVersion version_;
  std::vector<ParameterDescriptor> parameters_;
};

// Version 1.0 to 1.5, at most 65536 descriptors, sorted (stably) by address, no address twice.
base::Result<ParameterManifest, ManifestError> parameter_manifest_new(ProtocolVersion version,
                                                                       std::vector<ParameterDescriptor> parameters);

// Not blank, no NUL, at most 256 bytes.
base::Result<void, ManifestError> manifest_name_validate(std::string_view name, ManifestNameKind kind);

base::Result<ParameterManifest, PayloadError> protocol_decode_parameter_manifest(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> protocol_encode_parameter_manifest(const ParameterManifest& manifest);
// The encoding of the manifest made of `count` descriptors of `manifest` from index `first` on (a run
// of a sorted manifest is sorted), without copying them into one; the run is cut to the manifest.
std::vector<std::uint8_t> protocol_encode_parameter_manifest_run(const ParameterManifest& manifest, std::size_t first,
                                                                 std::size_t count);
std::size_t protocol_encoded_parameter_manifest_size(const ParameterManifest& manifest);
// The bytes one descriptor adds to a parameter.manifest payload (its whole field record).
std::size_t protocol_encoded_descriptor_record_size(const ParameterDescriptor& descriptor);

}  // namespace brindlex::protocol
