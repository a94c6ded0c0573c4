#pragma once
// The host's "metadata" reply as the adapter takes it in: the instrument's record without its
// plugin data, its two identities, its control manifest and the parameter epoch, each checked, and
// the comparison of a restored project's control layout with the first manifest the host reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"

namespace brindlex::plugin_host::native_process {

inline constexpr std::string_view kMetadataInvalid = "Native control metadata is invalid.";
inline constexpr std::string_view kRoutingIdentityMissing = "Native routing identity is missing.";
inline constexpr std::string_view kManifestIncomplete = "Native instrument did not supply a complete control manifest.";

// Why a "metadata" reply is refused; text() is the user text.
struct HostMetadataError {
  enum class Kind : std::uint8_t {
    metadata_invalid,          // the record is missing, carries plugin data, or the epoch is out of range
    routing_identity_missing,  // either identity is empty
    manifest_incomplete,       // the control list is missing, too long, or has an entry out of range
  };
  Kind kind = Kind::metadata_invalid;

  [[nodiscard]] std::string text() const;
};

struct HostMetadata {
  NativeInstrumentState state;  // its plugin data is always empty
  std::string canonical;        // the plugin's identity
  std::string source;           // this instance's identity
  std::vector<ParameterInfo> parameters;
  std::int32_t epoch = 0;
};

// The checked reply, or the first check it fails.
base::Result<HostMetadata, HostMetadataError> read_host_metadata(const json::Value& reply);

// Whether two manifests differ in length or, at any position, in id, name or steps.
bool parameter_layout_changed(const std::vector<ParameterInfo>& before, const std::vector<ParameterInfo>& after);

// For the first manifest of a restored instrument: the text that refuses it when its length or any
// id at a common position differs from the layout saved with the project; nothing when it matches.
std::optional<std::string> restored_layout_refusal(const std::vector<ParameterInfo>& restored,
                                                   const std::vector<ParameterInfo>& reported);

}  // namespace brindlex::plugin_host::native_process
