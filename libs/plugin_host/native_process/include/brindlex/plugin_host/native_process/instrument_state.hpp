#pragma once
// The instrument state object that travels in "load", "captured" and "metadata": which plugin the
// host creates and with which saved data. Byte blocks travel in the text form of a JUCE
// MemoryBlock's base-64 encoding; plugin data above 256 KiB is zlib-compressed (level 1) when that
// makes it smaller or when raw it would pass 8 MiB, with its length and FNV-1a 64 checksum.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/json/value.hpp"

namespace brindlex::plugin_host::native_process {

inline constexpr std::size_t kMaxPluginStateBytes = 67'108'864;  // 64 MiB
inline constexpr std::size_t kMaxStateTextBytes = 8'388'608;     // 8 MiB, raw or compressed, as sent
inline constexpr std::size_t kMaxIdentitiesBytes = 8'388'608;
inline constexpr std::size_t kMaxFavoritesBytes = 1'048'576;
inline constexpr std::size_t kCompressAboveBytes = 262'144;

using Bytes = std::vector<std::uint8_t>;

// The fields of a nested plugin's saved record that travel.
struct NativeInstrumentState {
  std::uint32_t format = 0;  // 0 CLAP, 1 VST3
  std::string bundle_path;
  std::string plugin_id;
  std::string plugin_name;
  std::string plugin_version;
  Bytes plugin_state;
  Bytes bridge_identities;
  Bytes preset_favorites;
  bool private_editor = false;  // not sent; always true once decoded
  friend bool operator==(const NativeInstrumentState&, const NativeInstrumentState&) = default;
};

// The object, or nothing when the record cannot be sent (no bundle path, a block over its limit,
// plugin data that is over 8 MiB even compressed).
std::optional<json::Value> native_state_to_var(const NativeInstrumentState& state);
// The record, or nothing when anything about the object is wrong.
std::optional<NativeInstrumentState> native_state_from_var(const json::Value& value);

// "<count>.<characters>", JUCE's MemoryBlock text; "0." for an empty block.
std::string native_block_to_text(std::span<const std::uint8_t> bytes);
// The validating decoder of one block text of at most `limit` bytes; a value that is no text is
// refused.
std::optional<Bytes> native_block_from_text(std::string_view text, std::uint64_t limit);
std::optional<Bytes> native_block_from_text(const json::Value& text, std::uint64_t limit);

// FNV-1a with 64 bits, the published basis and prime.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes);

}  // namespace brindlex::plugin_host::native_process
