#include "brindlex/plugin_host/native_process/instrument_state.hpp"

#include <zlib.h>

#include <array>
#include <charconv>
#include <limits>

namespace brindlex::plugin_host::native_process {
namespace {

constexpr std::string_view kTable = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t index = 0; index < kTable.size(); ++index) {
    table[static_cast<unsigned char>(kTable[index])] = static_cast<std::int8_t>(index);
  }
  return table;
}
constexpr auto kDecoding = decoding_table();

std::string hex_text(std::uint64_t value) {
  char digits[17];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return std::string(digits, end);
}

// zlib stream (RFC 1950), fastest level, default window; nothing when zlib refuses.
std::optional<Bytes> compress(std::span<const std::uint8_t> raw) {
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
  const bool whole = status == Z_STREAM_END && inflater.avail_in == 0 && produced == expected;
  inflateEnd(&inflater);
  if (!whole) return std::nullopt;
  out.resize(expected);
  return out;
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member != nullptr ? member->if_string() : nullptr;
}

}  // namespace

std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 14'695'981'039'346'656'037ULL;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 1'099'511'628'211ULL;
  }
  return hash;
}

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
    if (shift > 2 && byte + 1 < bytes.size()) value |= static_cast<unsigned>(bytes[byte + 1]) << (8 - shift);
    text += kTable[value & 63U];
  }
  return text;
}

std::optional<Bytes> native_block_from_text(const json::Value& value, std::uint64_t limit) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::nullopt;
  const auto stop = text->find('.');
  if (stop == std::string::npos || stop < 1 || stop > 10) return std::nullopt;
  std::uint64_t count = 0;
  for (std::size_t index = 0; index < stop; ++index) {
    const char digit = (*text)[index];
    if (digit < '0' || digit > '9') return std::nullopt;
    count = count * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  if (count > limit) return std::nullopt;
  const std::string_view characters = std::string_view(*text).substr(stop + 1);
  if (characters.size() != (count * 8 + 5) / 6) return std::nullopt;
  Bytes bytes(count, 0);
  for (std::size_t index = 0; index < characters.size(); ++index) {
    const int six = kDecoding[static_cast<unsigned char>(characters[index])];
    if (six < 0) return std::nullopt;
    // Bits past the last byte are dropped, as the MemoryBlock drops them.
    const std::size_t bit = index * 6;
    const std::size_t byte = bit / 8;
    const std::size_t shift = bit % 8;
    bytes[byte] = static_cast<std::uint8_t>(bytes[byte] | (six << shift));
    if (shift > 2 && byte + 1 < bytes.size()) {
      bytes[byte + 1] = static_cast<std::uint8_t>(bytes[byte + 1] | (six >> (8 - shift)));
    }
  }
  return bytes;
}

std::optional<json::Value> native_state_to_var(const NativeInstrumentState& state) {
  if (state.bundle_path.empty() || state.plugin_state.size() > kMaxPluginStateBytes ||
      state.bridge_identities.size() > kMaxIdentitiesBytes || state.preset_favorites.size() > kMaxFavoritesBytes) {
    return std::nullopt;
  }
  json::Value::Object members;
  members.push_back({"format", state.format == 0 ? "clap" : "vst3"});
  members.push_back({"path", state.bundle_path});
  members.push_back({"id", state.plugin_id});
  members.push_back({"name", state.plugin_name});
  members.push_back({"version", state.plugin_version});
  members.push_back({"identities", native_block_to_text(state.bridge_identities)});
  members.push_back({"favorites", native_block_to_text(state.preset_favorites)});
  const std::size_t raw = state.plugin_state.size();
  if (raw <= kCompressAboveBytes) {
    members.push_back({"state", native_block_to_text(state.plugin_state)});
    return json::Value(std::move(members));
  }
  auto compressed = compress(state.plugin_state);
  if (!compressed) return std::nullopt;
  if (raw <= kMaxStateTextBytes && compressed->size() >= raw) {
    members.push_back({"state", native_block_to_text(state.plugin_state)});
    return json::Value(std::move(members));
  }
  if (compressed->size() > kMaxStateTextBytes) return std::nullopt;
  members.push_back({"state", native_block_to_text(*compressed)});
  members.push_back({"state_encoding", "zlib"});
  members.push_back({"state_bytes", static_cast<std::int64_t>(raw)});
  members.push_back({"state_checksum", hex_text(fnv1a_64(state.plugin_state))});
  return json::Value(std::move(members));
}

std::optional<NativeInstrumentState> native_state_from_var(const json::Value& value) {
  if (value.kind() != json::Value::Kind::object) return std::nullopt;
  NativeInstrumentState state;
  const std::string* format = string_member(value, "format");
  if (format == nullptr || (*format != "clap" && *format != "vst3")) return std::nullopt;
  state.format = *format == "clap" ? 0 : 1;
  const std::string* path = string_member(value, "path");
  const std::string* id = string_member(value, "id");
  const std::string* name = string_member(value, "name");
  const std::string* version = string_member(value, "version");
  if (path == nullptr || path->empty() || id == nullptr || name == nullptr || version == nullptr) return std::nullopt;
  state.bundle_path = *path;
  state.plugin_id = *id;
  state.plugin_name = *name;
  state.plugin_version = *version;
  state.private_editor = true;
  const json::Value* state_text = value.find("state");
  const json::Value* identities = value.find("identities");
  const json::Value* favorites = value.find("favorites");
  if (state_text == nullptr || identities == nullptr || favorites == nullptr) return std::nullopt;
  auto block = native_block_from_text(*state_text, kMaxStateTextBytes);
  auto identity_bytes = native_block_from_text(*identities, kMaxIdentitiesBytes);
  auto favorite_bytes = native_block_from_text(*favorites, kMaxFavoritesBytes);
  if (!block || !identity_bytes || !favorite_bytes) return std::nullopt;
  state.bridge_identities = std::move(*identity_bytes);
  state.preset_favorites = std::move(*favorite_bytes);
  const json::Value* encoding_member = value.find("state_encoding");
  const std::string* encoding = encoding_member != nullptr ? encoding_member->if_string() : nullptr;
  if (encoding_member != nullptr && encoding == nullptr) return std::nullopt;
  if (encoding == nullptr || encoding->empty()) {
    state.plugin_state = std::move(*block);
    return state;
  }
  if (*encoding != "zlib") return std::nullopt;
  const json::Value* length_member = value.find("state_bytes");
  const std::uint64_t* length = length_member != nullptr ? length_member->if_unsigned() : nullptr;
  const std::string* checksum = string_member(value, "state_checksum");
  if (length == nullptr || *length < 1 || *length > kMaxPluginStateBytes || checksum == nullptr) return std::nullopt;
  auto raw = decompress_exactly(*block, static_cast<std::size_t>(*length));
  if (!raw || hex_text(fnv1a_64(*raw)) != *checksum) return std::nullopt;
  state.plugin_state = std::move(*raw);
  return state;
}

}  // namespace brindlex::plugin_host::native_process
