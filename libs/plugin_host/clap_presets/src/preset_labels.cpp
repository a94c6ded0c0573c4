/*
 * Turns texts and paths that come with presets into the labels shown for them. A raw C string
 * first goes through read_plugin_text, which bounds and checks it; the other functions take string
 * views. The folder label built from a root and a file is joined with " / ", the same separator
 * soundpack_folder_label looks for when it puts a pack name in front. No function keeps state
 * between calls.
 */
#include "brindlex/plugin_host/clap_presets/preset_labels.hpp"

#include <vector>

#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/presets/preset_text.hpp"

namespace brindlex::plugin_host::clap_presets {
namespace {

// The components of a path text split at "/", without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in "/" still ends cleanly: its last part is empty
  // and is dropped. The parts are views into path, whose storage must outlive them.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

PluginText read_plugin_text(const char* text) {
  if (text == nullptr) return {};
  // Reads at most kPluginTextBytes + 1 bytes, so a missing terminator cannot run the scan on. A
  // text of exactly kPluginTextBytes passes. The view returned borrows the caller's memory.
  std::size_t length = 0;
  while (length <= kPluginTextBytes && text[length] != '\0') ++length;
  if (length > kPluginTextBytes) return {PluginText::State::unreadable, {}};
  const std::string_view view(text, length);
  if (!base::is_valid_utf8(view)) return {PluginText::State::unreadable, {}};
  return {PluginText::State::readable, view};
}

std::string clean_text(std::string_view text) { return presets::preset_text_sanitize(text); }

std::string clean_label(std::string_view text) { return presets::preset_display_text(text); }

std::string strip_controls_truncate(std::string_view text, std::size_t max_bytes) {
  std::string stripped;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto decoded = base::decode_utf8_at(text, offset);
    if (!decoded) {
      // Not reached with the plugin's texts, which are read as UTF-8 first; kept as bytes.
      stripped.push_back(text[offset]);
      ++offset;
      continue;
    }
    if (!base::is_control(decoded->code_point)) stripped.append(text.substr(offset, decoded->length));
    offset += decoded->length;
  }
  // Cut after stripping, so removed control characters use up none of max_bytes.
  return std::string(base::truncate_utf8(stripped, max_bytes));
}

std::string relative_folder_label(std::string_view root, std::string_view file) {
  const std::vector<std::string_view> root_parts = components(root);
  const std::vector<std::string_view> file_parts = components(file);
  // At least one folder must lie between root and file. For root "/a/b", "/a/b/c/x.fxp" has 4
  // parts against 2 and gives "c"; "/a/b/x.fxp" has 3 and gives an empty label.
  if (file_parts.size() < root_parts.size() + 2) return {};
  for (std::size_t index = 0; index < root_parts.size(); ++index) {
    if (root_parts[index] != file_parts[index]) return {};
  }
  std::string joined;
  for (std::size_t index = root_parts.size(); index + 1 < file_parts.size(); ++index) {
    const std::string_view part = file_parts[index];
    if (part == ".." || !base::is_valid_utf8(part)) continue;
    if (!joined.empty()) joined.append(" / ");
    joined.append(part);
  }
  return clean_text(joined);
}

std::string soundpack_folder_label(std::string_view pack_name, std::string_view base) {
  if (pack_name.empty()) return clean_text(base);
  const std::size_t first = base.find(" / ");
  const std::string_view head = first == std::string_view::npos ? base : base.substr(0, first);
  // A base that already starts with the pack is not prefixed again: "Factory" with "Factory / c"
  // stays as it is, while "Factory" with "c" becomes "Factory / c".
  if (head == pack_name) return clean_text(base);
  if (base.empty()) return clean_text(pack_name);
  std::string joined(pack_name);
  joined.append(" / ").append(base);
  return clean_text(joined);
}

std::string add_creator_text(std::string_view creator, std::string_view addition) {
  const std::string cleaned = clean_label(addition);
  if (cleaned.empty()) return std::string(creator);
  std::size_t start = 0;
  while (start <= creator.size() && !creator.empty()) {
    std::size_t end = creator.find(", ", start);
    if (end == std::string_view::npos) end = creator.size();
    // Compares whole entries, so "Ann" is still added to "Anna, Bo", but "Bo" is not.
    if (creator.substr(start, end - start) == cleaned) return std::string(creator);
    start = end + 2;
  }
  std::string joined(creator);
  if (!joined.empty()) joined.append(", ");
  joined.append(cleaned);
  return strip_controls_truncate(joined, kLabelBytes);
}

}  // namespace brindlex::plugin_host::clap_presets
