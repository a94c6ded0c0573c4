/*
 * Writes an instrument's state as a JSON object and reads it back, with byte blocks as text of six
 * bits to a character. The writer stores a small plugin state as it is and tries zlib on a larger
 * one, adding the raw length and an FNV-1a checksum. The reader bounds the decompression by that
 * length, then compares the checksum, and refuses the whole state if one part fails. Both
 * directions share the StateObject description, so a change there alters what is written and what
 * is accepted.
 */
#include "brindlex/plugin_host/native_process/instrument_state.hpp"

#include <zlib.h>

#include <array>
#include <charconv>
#include <limits>

#include "message_records.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

// A character's position is its six-bit value: '.' is 0, 'A' is 1 and '+' is 63. The order belongs
// to the saved format; changing it would make stored blocks read as other bytes.
constexpr std::string_view kTable = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

// The inverse of kTable, built at compile time. The entries are signed so that -1 can mark
// characters outside the table.
constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t index = 0; index < kTable.size(); ++index) {
    table[static_cast<unsigned char>(kTable[index])] = static_cast<std::int8_t>(index);
  }
  return table;
}
constexpr auto kDecoding = decoding_table();

// Sixteen digits are the most a 64-bit value needs. The text is lower case without leading zeros,
// so 10 gives "a"; stored checksums are compared in just this form.
std::string hex_text(std::uint64_t value) {
  char digits[17];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return std::string(digits, end);
}

// zlib stream (RFC 1950), fastest level, default window; nothing when zlib refuses.
std::optional<Bytes> compress(std::span<const std::uint8_t> raw) {
  // compressBound gives the worst case, so the buffer is large enough whatever the input.
  // compress2 then puts the real length into the same variable.
  uLongf bound = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(bound);
  if (compress2(out.data(), &bound, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK) return std::nullopt;
  out.resize(bound);
  return out;
}

// Exactly `expected` bytes out of one whole zlib stream that ends where the input ends.
std::optional<Bytes> decompress_exactly(std::span<const std::uint8_t> stream, std::size_t expected) {
  Bytes out(expected + 1);  // one byte more shows a stream that holds too much
  z_stream inflater{};
  if (inflateInit(&inflater) != Z_OK) return std::nullopt;
  inflater.next_in = const_cast<Bytef*>(stream.data());
  inflater.avail_in = static_cast<uInt>(stream.size());
  inflater.next_out = out.data();
  inflater.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&inflater, Z_FINISH);
  const std::size_t produced = out.size() - inflater.avail_out;
  // Each test catches another fault: a cut-off or damaged stream, bytes after its end, and a wrong
  // length. With 100 bytes expected there is room for 101, so a stream of 101 shows up as produced
  // 101.
  const bool whole = status == Z_STREAM_END && inflater.avail_in == 0 && produced == expected;
  // Has to run on both outcomes once inflateInit has succeeded, so it comes before the result is
  // judged.
  inflateEnd(&inflater);
  if (!whole) return std::nullopt;
  out.resize(expected);
  return out;
}

// A text member that, when present, must be a text (null included is refused).
struct TextWhenPresent {
  template <class Source>
  static bool decode(Source& source, std::optional<std::string>& out) {
    // The optional is filled before decoding, so a null reaches the plain text codec instead of
    // counting as absent.
    return json::Codec<std::string>::decode(source, out.emplace());
  }
  static void encode(json::Writer& writer, const std::optional<std::string>& value) {
    json::Codec<std::optional<std::string>>::encode(writer, value);
  }
};

// The instrument state object as it travels, declared once for the end that writes it and the end
// that reads it; the byte blocks are in their text form. The three members of a compressed state
// are written only with it. A reader ignores "state_bytes" and "state_checksum" of another kind
// unless the state is compressed, which then needs them.
struct StateObject {
  std::string format;
  std::string path;
  std::string id;
  std::string name;
  std::string version;
  std::string identities;
  std::string favorites;
  std::string state;
  std::optional<std::string> state_encoding;
  std::optional<std::int64_t> state_bytes;
  std::optional<std::string> state_checksum;
};
auto json_description(json::TypeTag<StateObject>) {
  // Unknown members are skipped, so a state with additional members can still be read.
  return json::record<StateObject>(
      "NativeInstrumentState", json::UnknownKeys::skip, json::field("format", &StateObject::format),
      json::field("path", &StateObject::path), json::field("id", &StateObject::id),
      json::field("name", &StateObject::name), json::field("version", &StateObject::version),
      json::field("identities", &StateObject::identities), json::field("favorites", &StateObject::favorites),
      json::field("state", &StateObject::state),
      json::field("state_encoding", &StateObject::state_encoding).with_codec<TextWhenPresent>().omit_when_absent(),
      json::field("state_bytes", &StateObject::state_bytes).with_codec<IntegerOrNone>().omit_when_absent(),
      json::field("state_checksum", &StateObject::state_checksum).with_codec<TextOrNone>().omit_when_absent());
}

json::Value value_of(const StateObject& object) {
  json::Writer writer(json::kPluginRules);
  json::write(writer, object);
  return *json::parse_value(writer.text());
}

}  // namespace

// The exclusive or comes before the multiplication, which is what makes this FNV-1a; stored
// checksums depend on that order. The product wraps modulo 2^64, and empty input gives the
// starting value.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 14'695'981'039'346'656'037ULL;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 1'099'511'628'211ULL;
  }
  return hash;
}

// Writes the byte count, a dot and the characters. The single byte 0xFF needs (8 + 5) / 6 = 2
// characters: its low six bits are 63, '+', and the two left over are 3, 'C', so the text is
// "1.+C". No bytes give "0.".
std::string native_block_to_text(std::span<const std::uint8_t> bytes) {
  const std::size_t characters = (bytes.size() * 8 + 5) / 6;
  std::string text = std::to_string(bytes.size()) + ".";
  text.reserve(text.size() + characters);
  // Six bits at a time from bit 0 of the first byte upward, as the MemoryBlock takes them.
  for (std::size_t index = 0; index < characters; ++index) {
    const std::size_t bit = index * 6;
    const std::size_t byte = bit / 8;
    const std::size_t shift = bit % 8;
    unsigned value = bytes[byte] >> shift;
    // Up to shift 2 the six bits lie within one byte. At shift 6 this byte gives two bits, and the
    // next one fills in from bit 2 upward.
    if (shift > 2 && byte + 1 < bytes.size()) value |= static_cast<unsigned>(bytes[byte + 1]) << (8 - shift);
    text += kTable[value & 63U];
  }
  return text;
}

std::optional<Bytes> native_block_from_text(const json::Value& value, std::uint64_t limit) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::nullopt;
  return native_block_from_text(std::string_view(*text), limit);
}

std::optional<Bytes> native_block_from_text(std::string_view text, std::uint64_t limit) {
  const auto stop = text.find('.');
  // One to ten digits keep the count below 10^10, so neither the sum below nor count * 8 can
  // overflow 64 bits.
  if (stop == std::string::npos || stop < 1 || stop > 10) return std::nullopt;
  std::uint64_t count = 0;
  for (std::size_t index = 0; index < stop; ++index) {
    const char digit = text[index];
    if (digit < '0' || digit > '9') return std::nullopt;
    count = count * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  // Tested before the buffer is allocated, so a length claimed in the text cannot ask for more
  // than the limit.
  if (count > limit) return std::nullopt;
  const std::string_view characters = text.substr(stop + 1);
  // Exactly as many characters as the writer makes: 3 bytes need (24 + 5) / 6 = 4. This also keeps
  // each byte index in the loop inside the buffer.
  if (characters.size() != (count * 8 + 5) / 6) return std::nullopt;
  Bytes bytes(count, 0);
  for (std::size_t index = 0; index < characters.size(); ++index) {
    const int six = kDecoding[static_cast<unsigned char>(characters[index])];
    if (six < 0) return std::nullopt;
    // Bits past the last byte are dropped, as the MemoryBlock drops them.
    const std::size_t bit = index * 6;
    const std::size_t byte = bit / 8;
    const std::size_t shift = bit % 8;
    // The cast cuts off what lies above this byte; the branch below puts those bits into the next
    // one.
    bytes[byte] = static_cast<std::uint8_t>(bytes[byte] | (six << shift));
    if (shift > 2 && byte + 1 < bytes.size()) {
      bytes[byte + 1] = static_cast<std::uint8_t>(bytes[byte + 1] | (six >> (8 - shift)));
    }
  }
  return bytes;
}

// Gives nothing when the path is empty, a part is over its limit or the state cannot be packed
// small enough.
std::optional<json::Value> native_state_to_var(const NativeInstrumentState& state) {
  if (state.bundle_path.empty() || state.plugin_state.size() > kMaxPluginStateBytes ||
      state.bridge_identities.size() > kMaxIdentitiesBytes || state.preset_favorites.size() > kMaxFavoritesBytes) {
    return std::nullopt;
  }
  StateObject object;
  // Zero is written as clap and any other number as vst3; the reader gives back 0 or 1.
  object.format = state.format == 0 ? "clap" : "vst3";
  object.path = state.bundle_path;
  object.id = state.plugin_id;
  object.name = state.plugin_name;
  object.version = state.plugin_version;
  object.identities = native_block_to_text(state.bridge_identities);
  object.favorites = native_block_to_text(state.preset_favorites);
  const std::size_t raw = state.plugin_state.size();
  // Stored raw, without state_encoding, which the reader takes to mean raw.
  if (raw <= kCompressAboveBytes) {
    object.state = native_block_to_text(state.plugin_state);
    return value_of(object);
  }
  auto compressed = compress(state.plugin_state);
  if (!compressed) return std::nullopt;
  // If compression saved nothing, the raw bytes are stored, but only when they fit the limit the
  // reader sets for this block. A larger state must travel compressed.
  if (raw <= kMaxStateTextBytes && compressed->size() >= raw) {
    object.state = native_block_to_text(state.plugin_state);
    return value_of(object);
  }
  if (compressed->size() > kMaxStateTextBytes) return std::nullopt;
  object.state = native_block_to_text(*compressed);
  object.state_encoding = "zlib";
  // Length and checksum describe the raw bytes, so the reader can check the result of the
  // decompression.
  object.state_bytes = static_cast<std::int64_t>(raw);
  object.state_checksum = hex_text(fnv1a_64(state.plugin_state));
  return value_of(object);
}

std::optional<NativeInstrumentState> native_state_from_var(const json::Value& value) {
  // A record can also be read from its values in order; only the object form is accepted here.
  if (value.kind() != json::Value::Kind::object) return std::nullopt;
  auto object = json::from_value<StateObject>(value);
  if (!object || (object->format != "clap" && object->format != "vst3") || object->path.empty()) return std::nullopt;
  NativeInstrumentState state;
  state.format = object->format == "clap" ? 0 : 1;
  state.bundle_path = std::move(object->path);
  state.plugin_id = std::move(object->id);
  state.plugin_name = std::move(object->name);
  state.plugin_version = std::move(object->version);
  // Not part of the stored object, so each state that is read starts with it set.
  state.private_editor = true;
  auto block = native_block_from_text(std::string_view(object->state), kMaxStateTextBytes);
  auto identity_bytes = native_block_from_text(std::string_view(object->identities), kMaxIdentitiesBytes);
  auto favorite_bytes = native_block_from_text(std::string_view(object->favorites), kMaxFavoritesBytes);
  if (!block || !identity_bytes || !favorite_bytes) return std::nullopt;
  state.bridge_identities = std::move(*identity_bytes);
  state.preset_favorites = std::move(*favorite_bytes);
  // A missing or empty encoding means raw bytes; the length and the checksum are then not looked
  // at.
  if (!object->state_encoding || object->state_encoding->empty()) {
    state.plugin_state = std::move(*block);
    return state;
  }
  if (*object->state_encoding != "zlib") return std::nullopt;
  const auto& length = object->state_bytes;
  // The test for at least 1 comes before the unsigned cast, which would turn a negative length
  // into a huge one. The upper limit bounds what decompress_exactly allocates.
  if (!length || *length < 1 || static_cast<std::uint64_t>(*length) > kMaxPluginStateBytes || !object->state_checksum) {
    return std::nullopt;
  }
  auto raw = decompress_exactly(*block, static_cast<std::size_t>(*length));
  // Compared as text, so a checksum in upper case or with leading zeros is refused.
  if (!raw || hex_text(fnv1a_64(*raw)) != *object->state_checksum) return std::nullopt;
  state.plugin_state = std::move(*raw);
  return state;
}

}  // namespace brindlex::plugin_host::native_process
