#pragma once
// Where a native preset lives, as a hosted plugin reports or loads it, and the rules it must obey.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::presets {

// Kinds: 0 a preset file, 1 a preset inside the plugin, 2 a managed preset of our library.
struct NativePresetLocation {
  std::uint32_t kind = 0;
  std::optional<std::string> location;
  std::optional<std::string> load_key;
  friend bool operator==(const NativePresetLocation&, const NativePresetLocation&) = default;
};

// A leading "/" here; on Windows, windows_path_is_absolute.
[[nodiscard]] bool path_text_is_absolute(std::string_view path);
// A drive letter, ":" and a separator (a backslash or "/"); a UNC path (two separators, a server
// and a share name); or a device or verbatim prefix (two backslashes, "." or "?", a backslash).
// "C:x", a path that begins with a single separator and relative paths are not.
[[nodiscard]] bool windows_path_is_absolute(std::string_view path);

struct PresetLocationError {
  [[nodiscard]] std::string text() const { return "invalid native preset location"; }
};

// Each present text at most 4096 bytes without NUL; kind 0 needs an absolute location (the
// platform's rule), kind 1 no location and a non-empty load key, kind 2 no location and "qx:managed:" with 64 hexadecimal
// digits of either case.
[[nodiscard]] base::Result<void, PresetLocationError> native_preset_location_check(
    const NativePresetLocation& location);

}  // namespace brindlex::plugin_host::presets
