/*
 * Checks that a preset location carries the fields its kind calls for, with every refusal reported
 * as the same plain error.
 */
#include "brindlex/plugin_host/presets/native_preset_location.hpp"

#include <filesystem>
#include <string_view>

#include "brindlex/base/hex.hpp"

namespace brindlex::plugin_host::presets {
namespace {

constexpr std::size_t kMaximumLocationText = 4096;
constexpr std::string_view kManagedPrefix = "qx:managed:";

// Absent text passes, because the kinds decide below which fields must be there. A NUL is refused
// since C interfaces would end the text at it.
bool text_ok(const std::optional<std::string>& text) {
  return !text || (text->size() <= kMaximumLocationText && text->find('\0') == std::string::npos);
}

}  // namespace

base::Result<void, PresetLocationError> native_preset_location_check(const NativePresetLocation& location) {
  bool valid = text_ok(location.location) && text_ok(location.load_key);
  if (valid) {
    switch (location.kind) {
      case 0:
        // The path is only looked at as text here; nothing is opened.
        valid = location.location && std::filesystem::path(*location.location).is_absolute();
        break;
      case 1:
        // This kind has no path and is named by its load key alone, whereas kind 0 may come
        // without a load key.
        valid = !location.location && location.load_key && !location.load_key->empty();
        break;
      case 2: {
        // An absent key becomes an empty view, which fails the prefix test. That test also has to
        // run before substr, which throws when its start lies past the end. A valid key has 11 +
        // 64 = 75 characters.
        const std::string_view key = location.load_key ? std::string_view(*location.load_key) : std::string_view();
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
