#pragma once
// A hosted plugin's opaque state as a self-describing document ("QXSTATE"): a 64-byte header with
// the plugin format, the native plugin ID, an optional plugin version, the payload and its SHA-256.
// Pure: no files, no threads. The managed preset library and the audition drafts keep a hosted
// plugin's state in this document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::presets {

enum class PluginFormat : std::uint8_t { Clap = 0, Vst3 = 1, Vst2 = 2 };

inline constexpr std::uint64_t kPluginStateHeaderBytes = 64;
inline constexpr std::uint64_t kMaximumNativePluginIdBytes = 16384;
inline constexpr std::uint64_t kMaximumPluginVersionBytes = 4096;
inline constexpr std::uint64_t kMaximumPluginStatePayloadBytes = 8388608;
inline constexpr std::uint64_t kMaximumPluginStateDocumentBytes =
    kPluginStateHeaderBytes + kMaximumNativePluginIdBytes + kMaximumPluginVersionBytes +
    kMaximumPluginStatePayloadBytes;

struct PluginStateError {
  // In the order of their checks; readers that compare a decoded state with the plugin asking for
  // it use the last three.
  enum class Kind : std::uint8_t {
    native_id_empty,
    native_id_too_long,
    version_empty,
    version_too_long,
    payload_too_long,
    document_too_long,
    magic_invalid,
    schema_version_unsupported,
    format_tag_unsupported,
    header_flags_or_reserved_invalid,
    version_flag_length_disagree,
    lengths_overflow,
    truncated,
    trailing_bytes,
    digest_mismatch,
    other_format,
    other_native_id,
    digest_text_invalid,
  };
  Kind kind;
  std::uint64_t value = 0;    // the length, version or tag the text names
  std::uint64_t maximum = 0;  // the bound the text names

  [[nodiscard]] std::string text() const;
};

class PluginState;
using PluginStateBytes = std::vector<std::uint8_t>;

// The checking constructor: takes the three buffers; checks the ID, then the version, then the
// payload, and computes the payload's digest.
[[nodiscard]] base::Result<PluginState, PluginStateError> plugin_state_new(
    PluginFormat format, PluginStateBytes native_plugin_id,
    std::optional<PluginStateBytes> plugin_version, PluginStateBytes payload);
[[nodiscard]] base::Result<PluginStateBytes, PluginStateError> plugin_state_encode(const PluginState& state);
// The same document without its payload (header, ID, version), after the same checks: the document
// is this followed by state.payload(), for a writer that sends the payload from where it is.
[[nodiscard]] base::Result<PluginStateBytes, PluginStateError> plugin_state_encode_head(const PluginState& state);
[[nodiscard]] base::Result<PluginState, PluginStateError> plugin_state_decode(
    std::span<const std::uint8_t> document);

// Only ever built by plugin_state_new or plugin_state_decode, so its bounds hold and its digest
// matches its payload.
class PluginState {
 public:
  using Bytes = PluginStateBytes;

  [[nodiscard]] PluginFormat format() const { return format_; }
  [[nodiscard]] const Bytes& native_plugin_id() const { return native_plugin_id_; }
  [[nodiscard]] const std::optional<Bytes>& plugin_version() const { return plugin_version_; }
  [[nodiscard]] const Bytes& payload() const { return payload_; }
  // The payload moved out of a state that is used up, for a caller that keeps only the payload.
  [[nodiscard]] Bytes take_payload() && { return std::move(payload_); }
  [[nodiscard]] const base::Sha256Digest& payload_digest() const { return payload_digest_; }

 private:
  friend base::Result<PluginState, PluginStateError> plugin_state_new(PluginFormat, Bytes,
                                                                      std::optional<Bytes>, Bytes);
  friend base::Result<PluginState, PluginStateError> plugin_state_decode(std::span<const std::uint8_t>);
  friend base::Result<PluginStateBytes, PluginStateError> plugin_state_encode_head(const PluginState&);
  PluginState(Bytes native_plugin_id, Bytes payload, std::optional<Bytes> plugin_version,
              base::Sha256Digest payload_digest, PluginFormat format);

  Bytes native_plugin_id_;
  Bytes payload_;
  std::optional<Bytes> plugin_version_;
  base::Sha256Digest payload_digest_;
  PluginFormat format_;
};

}  // namespace brindlex::plugin_host::presets
