#pragma once
// The text rules of preset discovery: how the texts a plugin hands over are read, and how names,
// creators, tags and folders are cleaned before they enter a catalogue. Control characters are
// U+0000 to U+001F and U+007F to U+009F; white space is Unicode's White_Space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex::plugin_host::clap_presets {

inline constexpr std::size_t kPluginTextBytes = 4096;
inline constexpr std::size_t kLabelBytes = 96;
inline constexpr std::size_t kTagBytes = 48;

struct PluginText {
  enum class State : std::uint8_t { absent, unreadable, readable };
  State state = State::absent;
  std::string_view text;  // readable only: valid UTF-8, at most 4,096 bytes
  [[nodiscard]] bool readable() const { return state == State::readable; }
};

// A C string from the plugin: NULL is absent; the bytes before the first NUL, which must stand
// within the first 4,097 bytes and be valid UTF-8, or unreadable. Reads no byte past that NUL.
[[nodiscard]] PluginText read_plugin_text(const char* text);

// The shared preset text rules (presets/preset_text.hpp) under the names discovery uses:
// preset_text_sanitize and preset_display_text.
[[nodiscard]] std::string clean_text(std::string_view text);
[[nodiscard]] std::string clean_label(std::string_view text);
// Control characters removed, then cut to at most `max_bytes` bytes at a character boundary.
[[nodiscard]] std::string strip_controls_truncate(std::string_view text, std::size_t max_bytes);
// The folders between `root` and the file, joined with " / " and cleaned; empty when the file is
// not below the root or lies directly in it. Components that are not UTF-8 are left out.
[[nodiscard]] std::string relative_folder_label(std::string_view root, std::string_view file);
// The folder shown for a preset of a soundpack: "<pack> / <base>", unless the base already begins
// with the pack's name or one of the two is empty.
[[nodiscard]] std::string soundpack_folder_label(std::string_view pack_name, std::string_view base);
// The creator after one more add_creator call: `addition` cleaned, appended after ", " unless a
// piece of `creator` already equals it, and the whole cut to 96 bytes.
[[nodiscard]] std::string add_creator_text(std::string_view creator, std::string_view addition);

}  // namespace brindlex::plugin_host::clap_presets
