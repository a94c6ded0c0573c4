#pragma once
// The managed preset library: the sounds a user saves from one hosted plugin, one folder of
// managed preset files per plugin identity (format and native plugin ID) under a common root.
// Every operation is a short file-system transaction under "library.lock", taken without waiting;
// nothing is cached between calls. Failures are user-facing texts that the preset provider
// forwards as they stand.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/presets/managed_preset.hpp"
#include "brindlex/plugin_host/presets/plugin_state.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kManagedLibraryEntryLimit = 257;  // the lock file included
inline constexpr std::size_t kManagedLibraryPresetLimit = 128;
inline constexpr std::uint64_t kManagedLibraryByteLimit = 268435456;
inline constexpr std::uint64_t kManagedPresetStateBytes = 8409152;

// Why the library refused; text() is the user's text.
struct ManagedLibraryError {
  enum class Kind : std::uint8_t {
    io,                   // the system refused a step: its reason in `detail`
    busy,                 // another holds the library's lock
    lock_failed,          // the lock could not be taken for an I/O error
    other_format,         // the state belongs to another plugin format
    other_plugin,         // the state belongs to another native plugin ID
    relative_root,        // the library's root is not absolute
    entry_limit,          // more than kManagedLibraryEntryLimit entries
    unexpected_entry,     // something other than a file in the folder
    byte_limit,           // the folder holds more than kManagedLibraryByteLimit bytes
    count_limit,          // the folder holds more than kManagedLibraryPresetLimit presets
    state_too_large,      // a stored state above kManagedPresetStateBytes
    full,                 // a save would pass the preset count limit
    full_of_bytes,        // a save would pass the byte limit
    clock_before_1970,
    preset,               // the preset's own check: its text in `detail`
    state,                // the plugin state's own check: its text in `detail`
  };
  Kind kind = Kind::io;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

class ManagedPresetLibrary {
 public:
  // "<root>/<SHA-256 hex of '<format name>:<SHA-256 hex of the native plugin ID>'>".
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] PluginFormat format() const { return format_; }
  [[nodiscard]] const PluginStateBytes& native_plugin_id() const { return native_plugin_id_; }

 private:
  friend base::Result<ManagedPresetLibrary, ManagedLibraryError> managed_library_open(const std::filesystem::path&,
                                                                                      PluginFormat,
                                                                                      std::span<const std::uint8_t>);
  ManagedPresetLibrary(std::filesystem::path directory, PluginFormat format, PluginStateBytes native_plugin_id)
      : directory_(std::move(directory)), format_(format), native_plugin_id_(std::move(native_plugin_id)) {}
  std::filesystem::path directory_;
  PluginFormat format_;
  PluginStateBytes native_plugin_id_;
};

// Creates nothing on disk. The root must be absolute and the identity one a plugin state can carry.
[[nodiscard]] base::Result<ManagedPresetLibrary, ManagedLibraryError> managed_library_open(
    const std::filesystem::path& root, PluginFormat format, std::span<const std::uint8_t> native_plugin_id);

// The saved sounds, ordered by the full lower-case form of their names, then by id. A library
// whose folder does not exist is empty, and nothing is created or locked. Any bad file fails the
// whole list.
[[nodiscard]] base::Result<std::vector<ManagedPresetSummary>, ManagedLibraryError> managed_library_list(
    const ManagedPresetLibrary& library);

// The plugin state saved under `id`, which must belong to the library's plugin. An id that is not
// 64 lower-case hexadecimal digits is refused before any file is touched.
[[nodiscard]] base::Result<PluginState, ManagedLibraryError> managed_library_load(const ManagedPresetLibrary& library,
                                                                                 std::string_view id);

// Saves a new preset under a fresh id and the trimmed name. The file comes into being whole: it
// is written as "<id>.partial", flushed, and renamed into place, and the folder is flushed.
[[nodiscard]] base::Result<ManagedPresetSummary, ManagedLibraryError> managed_library_save(
    const ManagedPresetLibrary& library, std::string_view name, const PluginState& state);

// The id a save made from these three values: SHA-256 hex of "<process id>:<nanoseconds>:<counter>".
[[nodiscard]] std::string managed_preset_id(std::uint32_t process_id, std::uint64_t nanoseconds_since_1970,
                                            std::uint64_t counter);

}  // namespace brindlex::plugin_host::presets
