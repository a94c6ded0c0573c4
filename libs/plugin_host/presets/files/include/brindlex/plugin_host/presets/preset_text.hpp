#pragma once
// The text rules every preset reader shares: display texts (names, creators, folders) and tag
// lists taken from files and plugins. White space is Unicode's White_Space; control characters are
// U+0000 to U+001F and U+007F to U+009F.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kPresetTextBytes = 96;
inline constexpr std::size_t kPresetTagBytes = 48;
inline constexpr std::size_t kPresetTagLimit = 8;

// Trimmed, control characters dropped, cut before the first character that would pass 96 bytes.
[[nodiscard]] std::string preset_text_sanitize(std::string_view text);
// preset_text_sanitize of the last path component when the trimmed text looks like a path (it
// begins with "/" or a backslash, or its second byte is ":"), else of the whole trimmed text.
[[nodiscard]] std::string preset_display_text(std::string_view text);
// Adds the pieces of `text` split at "|", each trimmed and taken as display text, that are 1 to 48
// bytes and not yet in the list ignoring ASCII case, while the list holds fewer than 8.
void preset_tags_parse(std::string_view text, std::vector<std::string>& tags);

}  // namespace brindlex::plugin_host::presets
