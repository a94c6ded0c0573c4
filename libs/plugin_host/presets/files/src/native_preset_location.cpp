/*
 * Decides from text alone whether a preset location is well formed. The kind selects which of the
 * two optional strings must be present and what it must look like, and a failure doesn't say which
 * rule was broken. The Windows path rules are compiled on every platform, but the general path
 * test uses them only on Windows.
 */
#include "brindlex/plugin_host/presets/native_preset_location.hpp"

#include <string_view>

#include "brindlex/base/hex.hpp"

namespace brindlex::plugin_host::presets {
namespace {

constexpr std::size_t kMaximumLocationText = 4096;
constexpr std::string_view kManagedPrefix = "qx:managed:";

// Absent text passes, because each kind decides for itself what is required.
bool text_ok(const std::optional<std::string>& text) {
  return !text || (text->size() <= kMaximumLocationText && text->find('\0') == std::string::npos);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool path_text_is_absolute(std::string_view path) {
#if defined(_WIN32)
  return windows_path_is_absolute(path);
#else
  return path.starts_with('/');
#endif
}

bool windows_path_is_absolute(std::string_view path) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // "C:\x" passes; "C:x" doesn't, as it depends on the drive's current folder.
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return true;
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return false;
  // "\\.\" and "\\?\": a device or a verbatim path.
  if (path.size() >= 4 && (path[2] == '.' || path[2] == '?') && path[3] == '\\') return true;
  // UNC: \\server\share, both names non-empty.
  const std::string_view rest = path.substr(2);
  std::size_t server_end = 0;
  while (server_end < rest.size() && !is_separator(rest[server_end])) ++server_end;
  // Refuses "\\server" with nothing after it and "\\\share" with an empty server. For "\\a\b" the
  // server ends at 1 and the share starts at 2.
  if (server_end == 0 || server_end == rest.size()) return false;
  const std::size_t share_start = server_end + 1;
  return share_start < rest.size() && !is_separator(rest[share_start]);
}

base::Result<void, PresetLocationError> native_preset_location_check(const NativePresetLocation& location) {
  bool valid = text_ok(location.location) && text_ok(location.load_key);
  if (valid) {
    switch (location.kind) {
      // A load key may accompany the path; the other two kinds forbid a location.
      case 0:
        // The path is only looked at as text here; nothing is opened.
        valid = location.location && path_text_is_absolute(*location.location);
        break;
      case 1:
        valid = !location.location && location.load_key && !location.load_key->empty();
        break;
      case 2: {
        const std::string_view key = location.load_key ? std::string_view(*location.load_key) : std::string_view();
        // The prefix test must come first, since substr throws when the key is shorter than the
        // prefix. A valid key is 11 + 64 = 75 bytes.
        valid = !location.location && key.starts_with(kManagedPrefix) &&
                base::is_hex_text(key.substr(kManagedPrefix.size()), 64, base::HexCase::either);
        break;
      }
      default:
        valid = false;
    }
  }
  if (!valid) {
    return std::unexpected(PresetLocationError{});
  }
  return {};
}

}  // namespace brindlex::plugin_host::presets
