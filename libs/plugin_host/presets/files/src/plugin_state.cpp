/*
 * Packs a plugin's opaque state into a binary document that can detect damage to its payload, and
 * unpacks it again. A document is a fixed little-endian header, the native plugin id, an optional
 * version and the payload, whose SHA-256 sits in the header. A PluginState comes either from
 * separate parts, where the digest is computed, or from decoding, where the stored digest must
 * match. Encoding repeats the limit and digest checks before it writes, and decoding tests lengths
 * before using them and accepts neither missing nor extra bytes.
 */
#include "brindlex/plugin_host/presets/plugin_state.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "brindlex/base/byte_order.hpp"

namespace brindlex::plugin_host::presets {
namespace {

// The closing zero makes this eight bytes long, which puts the schema version at offset 8, where
// decoding looks for it.
constexpr std::array<std::uint8_t, 8> kMagic{'Q', 'X', 'S', 'T', 'A', 'T', 'E', 0};
constexpr std::uint32_t kSchemaVersion = 1;

using Kind = PluginStateError::Kind;

// For length errors, value is the length found and maximum its limit. An unsupported schema or
// format tag fills only value, and the remaining kinds leave both at zero.
std::unexpected<PluginStateError> fail(Kind kind, std::uint64_t value = 0, std::uint64_t maximum = 0) {
  return std::unexpected(PluginStateError{kind, value, maximum});
}

// The checks shared by the constructor and the encoder, in their order.
base::Result<void, PluginStateError> check_parts(std::uint64_t id_length,
                                                 const std::optional<PluginState::Bytes>& version,
                                                 std::uint64_t payload_length) {
  if (id_length == 0) {
    return fail(Kind::native_id_empty);
  }
  if (id_length > kMaximumNativePluginIdBytes) {
    return fail(Kind::native_id_too_long, id_length, kMaximumNativePluginIdBytes);
  }
  // An empty version would be written with its flag set and a length of zero, a pair that decoding
  // refuses. A missing version must be nullopt instead.
  if (version && version->empty()) {
    return fail(Kind::version_empty);
  }
  if (version && version->size() > kMaximumPluginVersionBytes) {
    return fail(Kind::version_too_long, version->size(), kMaximumPluginVersionBytes);
  }
  if (payload_length > kMaximumPluginStatePayloadBytes) {
    return fail(Kind::payload_too_long, payload_length, kMaximumPluginStatePayloadBytes);
  }
  return {};
}

}  // namespace

std::string PluginStateError::text() const {
  const auto number = [](std::uint64_t n) { return std::to_string(n); };
  switch (kind) {
    case Kind::native_id_empty:
      return "native plugin ID cannot be empty";
    case Kind::native_id_too_long:
      return "native plugin ID is " + number(value) + " bytes; maximum is " + number(maximum);
    case Kind::version_empty:
      return "present plugin version cannot be empty";
    case Kind::version_too_long:
      return "plugin version is " + number(value) + " bytes; maximum is " + number(maximum);
    case Kind::payload_too_long:
      return "opaque plugin state is " + number(value) + " bytes; maximum is " + number(maximum);
    case Kind::document_too_long:
      return "plugin state document is " + number(value) + " bytes; maximum is " + number(maximum);
    case Kind::magic_invalid:
      return "plugin state document magic is invalid";
    case Kind::schema_version_unsupported:
      return "unsupported plugin state schema version " + number(value);
    case Kind::format_tag_unsupported:
      return "unsupported plugin state format tag " + number(value);
    case Kind::header_flags_or_reserved_invalid:
      return "plugin state header flags or reserved bytes are invalid";
    case Kind::version_flag_length_disagree:
      return "plugin state version flag and length disagree";
    case Kind::lengths_overflow:
      return "plugin state lengths overflow the size type";
    case Kind::truncated:
      return "plugin state document is truncated";
    case Kind::trailing_bytes:
      return "plugin state document contains trailing bytes";
    case Kind::digest_mismatch:
      return "plugin state payload SHA-256 does not match";
    case Kind::other_format:
      return "plugin state belongs to another plugin format";
    case Kind::other_native_id:
      return "plugin state belongs to another native plugin ID";
    case Kind::digest_text_invalid:
      return "state payload digest must be 64 hexadecimal characters";
  }
  return {};
}

// Nothing is checked here: callers must have tested the limits and must pass the digest of this
// very payload. The id and the payload have the same type and stand next to each other, so
// swapping them would still compile.
PluginState::PluginState(Bytes native_plugin_id, Bytes payload, std::optional<Bytes> plugin_version,
                         base::Sha256Digest payload_digest, PluginFormat format)
    : native_plugin_id_(std::move(native_plugin_id)),
      payload_(std::move(payload)),
      plugin_version_(std::move(plugin_version)),
      payload_digest_(payload_digest),
      format_(format) {}

base::Result<PluginState, PluginStateError> plugin_state_new(PluginFormat format,
                                                            PluginStateBytes native_plugin_id,
                                                            std::optional<PluginStateBytes> plugin_version,
                                                            PluginStateBytes payload) {
  // Runs before hashing, so an oversized payload is refused without the cost of a digest.
  if (auto checked = check_parts(native_plugin_id.size(), plugin_version, payload.size()); !checked) {
    return std::unexpected(checked.error());
  }
  // Must be taken before the next statement, which moves the payload away.
  const base::Sha256Digest digest = base::sha256(payload);
  return PluginState(std::move(native_plugin_id), std::move(payload), std::move(plugin_version), digest,
                     format);
}

// The result is the head followed directly by the payload, so writing those two one after the
// other gives the same bytes without the joined copy.
base::Result<PluginStateBytes, PluginStateError> plugin_state_encode(const PluginState& state) {
  auto document = plugin_state_encode_head(state);
  if (!document) return document;
  // Room for the payload is made in one step, so the insert doesn't have to grow the buffer again.
  document->reserve(document->size() + state.payload().size());
  document->insert(document->end(), state.payload().begin(), state.payload().end());
  return document;
}

// Produces all that precedes the payload. The payload's length and digest are already part of it,
// so exactly this state's payload has to follow.
base::Result<PluginStateBytes, PluginStateError> plugin_state_encode_head(const PluginState& state) {
  const auto& native_plugin_id = state.native_plugin_id_;
  const auto& plugin_version = state.plugin_version_;
  const auto& payload = state.payload_;
  const auto& payload_digest = state.payload_digest_;
  if (auto checked = check_parts(native_plugin_id.size(), plugin_version, payload.size()); !checked) {
    return std::unexpected(checked.error());
  }
  // The digest is computed again so that a payload that no longer matches is reported now, not
  // when the document is next decoded.
  if (base::sha256(payload) != payload_digest) {
    return fail(Kind::digest_mismatch);
  }
  const std::uint64_t version_length = plugin_version ? plugin_version->size() : 0;
  PluginStateBytes document;
  document.reserve(kPluginStateHeaderBytes + native_plugin_id.size() + version_length);
  // The writer appends to the same vector as the direct inserts, so the order of these statements
  // is the file layout. Offsets are schema 8, format tag 12, version flag 13, reserved 14, id
  // length 16, version length 20, payload length 24, digest 32 and id 64. Changing the order or a
  // width means changing the fixed offsets in plugin_state_decode.
  base::ByteWriter writer(document);
  document.insert(document.end(), kMagic.begin(), kMagic.end());
  writer.le<std::uint32_t>(kSchemaVersion);
  // The tag is the enumerator's value plus one, so a zero byte is never a valid format. Decoding
  // subtracts the one again, and renumbering the enumerators would change the meaning of stored
  // documents.
  document.push_back(static_cast<std::uint8_t>(std::to_underlying(state.format_) + 1));
  document.push_back(plugin_version ? 1 : 0);
  writer.le<std::uint16_t>(0);
  // Both lengths passed check_parts above, before being narrowed to 32 bits.
  writer.le<std::uint32_t>(static_cast<std::uint32_t>(native_plugin_id.size()));
  writer.le<std::uint32_t>(static_cast<std::uint32_t>(version_length));
  writer.le<std::uint64_t>(payload.size());
  document.insert(document.end(), payload_digest.begin(), payload_digest.end());
  document.insert(document.end(), native_plugin_id.begin(), native_plugin_id.end());
  if (plugin_version) {
    document.insert(document.end(), plugin_version->begin(), plugin_version->end());
  }
  return document;
}

// The checks run from the outside in: total size, header fields, lengths, exact size, and the
// digest last. Each relies on those before it, so moving one up may read past the end.
base::Result<PluginState, PluginStateError> plugin_state_decode(std::span<const std::uint8_t> document) {
  if (document.size() > kMaximumPluginStateDocumentBytes) {
    return fail(Kind::document_too_long, document.size(), kMaximumPluginStateDocumentBytes);
  }
  // The reads at fixed offsets below need a complete header.
  if (document.size() < kPluginStateHeaderBytes) {
    return fail(Kind::truncated);
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), document.begin())) {
    return fail(Kind::magic_invalid);
  }
  const auto schema = base::read_le<std::uint32_t>(document, 8);
  if (schema != kSchemaVersion) {
    return fail(Kind::schema_version_unsupported, schema);
  }
  const std::uint8_t tag = document[12];
  if (tag < 1 || tag > 3) {
    return fail(Kind::format_tag_unsupported, tag);
  }
  const std::uint8_t flags = document[13];
  // Only the lowest flag bit has a meaning. Any other bit, or a reserved field that isn't zero,
  // refuses the document instead of being ignored.
  if (flags > 1 || base::read_le<std::uint16_t>(document, 14) != 0) {
    return fail(Kind::header_flags_or_reserved_invalid);
  }
  // The 32-bit lengths are widened here so that the sum below is done in 64 bits.
  const std::uint64_t id_length = base::read_le<std::uint32_t>(document, 16);
  const std::uint64_t version_length = base::read_le<std::uint32_t>(document, 20);
  const std::uint64_t payload_length = base::read_le<std::uint64_t>(document, 24);
  if (id_length == 0) {
    return fail(Kind::native_id_empty);
  }
  if (id_length > kMaximumNativePluginIdBytes) {
    return fail(Kind::native_id_too_long, id_length, kMaximumNativePluginIdBytes);
  }
  if (version_length > kMaximumPluginVersionBytes) {
    return fail(Kind::version_too_long, version_length, kMaximumPluginVersionBytes);
  }
  if (payload_length > kMaximumPluginStatePayloadBytes) {
    return fail(Kind::payload_too_long, payload_length, kMaximumPluginStatePayloadBytes);
  }
  // Refuses both mismatches: a set flag with length 0, and a clear flag with, say, length 5.
  if ((flags == 1) != (version_length != 0)) {
    return fail(Kind::version_flag_length_disagree);
  }
  // Every length is bounded above, so the sum fits 64 bits; it can only overflow a narrower size.
  const std::uint64_t total = kPluginStateHeaderBytes + id_length + version_length + payload_length;
  // Can't be true where size_t has 64 bits; it matters on 32-bit platforms.
  if (total > std::numeric_limits<std::size_t>::max()) {
    return fail(Kind::lengths_overflow);
  }
  // With an id of 10 bytes, a version of 3 and a payload of 100, the total is 64 + 10 + 3 + 100 =
  // 177. A document of 176 bytes is truncated and one of 178 has trailing bytes.
  if (document.size() < total) {
    return fail(Kind::truncated);
  }
  if (document.size() > total) {
    return fail(Kind::trailing_bytes);
  }
  // Copies a range without testing it, so it may be called only once the total is known to equal
  // the document's size.
  auto part = [&document](std::uint64_t offset, std::uint64_t length) {
    const auto begin = document.begin() + static_cast<std::ptrdiff_t>(offset);
    return PluginStateBytes(begin, begin + static_cast<std::ptrdiff_t>(length));
  };
  PluginStateBytes native_plugin_id = part(kPluginStateHeaderBytes, id_length);
  std::optional<PluginStateBytes> version;
  if (flags == 1) {
    version = part(kPluginStateHeaderBytes + id_length, version_length);
  }
  PluginStateBytes payload = part(kPluginStateHeaderBytes + id_length + version_length, payload_length);
  base::Sha256Digest stored{};
  std::copy_n(document.begin() + 32, stored.size(), stored.begin());
  // The digest covers the payload alone; a changed id or version of the same length isn't noticed
  // here.
  if (base::sha256(payload) != stored) {
    return fail(Kind::digest_mismatch);
  }
  // The stored digest has just been shown to match, so it is reused instead of hashing again. The
  // tag is 1 to 3, which gives format values 0 to 2.
  return PluginState(std::move(native_plugin_id), std::move(payload), std::move(version), stored,
                     static_cast<PluginFormat>(tag - 1));
}

}  // namespace brindlex::plugin_host::presets
