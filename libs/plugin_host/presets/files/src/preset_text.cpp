/*
 * Turns outside text into short display strings and tag lists. Tags are split at "|", each piece
 * goes through the display step, which reduces a path to its last part, and that step ends in
 * sanitizing, which trims, drops control characters and limits the length.
 */
#include "brindlex/plugin_host/presets/preset_text.hpp"

#include <algorithm>

#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::presets {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 characters stay
// intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace

std::string preset_text_sanitize(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  std::string cleaned;
  std::size_t offset = 0;
  while (offset < trimmed.size()) {
    const auto decoded = base::decode_utf8_at(trimmed, offset);
    if (!decoded) break;  // the texts are UTF-8 by the time they get here; stop at anything else
    if (!base::is_control(decoded->code_point)) {
      // The limit applies to the bytes kept, so dropped control characters don't count. A two-byte
      // character with one byte left ends the text rather than being split.
      if (cleaned.size() + decoded->length > kPresetTextBytes) break;
      cleaned.append(trimmed.substr(offset, decoded->length));
    }
    offset += decoded->length;
  }
  return cleaned;
}

std::string preset_display_text(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  // "C:\Banks\Warm" becomes "Warm", while "Bass/Lead" has no path start and stays whole.
  const bool path_like = (!trimmed.empty() && is_separator(trimmed.front())) || (trimmed.size() > 1 && trimmed[1] == ':');
  if (path_like) {
    const std::size_t last = trimmed.find_last_of("/\\");
    // For "C:Warm" no separator is found; npos + 1 wraps to 0 and the text is kept whole.
    trimmed = trimmed.substr(last + 1);
  }
  return preset_text_sanitize(trimmed);
}

// Adds to the tags already present, which count towards the limit and as duplicates.
// "Bass|bass||Pad" adds "Bass" and "Pad".
void preset_tags_parse(std::string_view text, std::vector<std::string>& tags) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('|', start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = preset_display_text(text.substr(start, end - start));
    // Must move on before the continue below, or a skipped piece would be read forever.
    start = end + 1;
    if (piece.empty() || piece.size() > kPresetTagBytes || tags.size() >= kPresetTagLimit) continue;
    const bool known = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
      return equal_ignoring_ascii_case(tag, piece);
    });
    if (!known) tags.push_back(std::move(piece));
  }
}

}  // namespace brindlex::plugin_host::presets
