#pragma once
// The plugin's runtime directory: the one folder where the plugin meets the daemon and the other
// processes of the suite through files. It only names the folder; callers create what they write.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/user_folders.hpp"

namespace brindlex::plugin_core {

inline constexpr std::string_view kRuntimeDirVariable = "BRINDLEX_RUNTIME_DIR";

using CurrentDirectory = std::function<base::Result<std::filesystem::path, std::string>()>;
base::Result<std::filesystem::path, std::string> process_current_directory();

// Why the folder cannot be named: the current directory (for a relative BRINDLEX_RUNTIME_DIR)
// cannot be read, or no variable names the per-user data folder.
struct RuntimeDirError {
  enum class Kind : std::uint8_t { current_directory, no_user_folder };
  Kind kind;
  std::string detail;  // the system's text, or the user-folder error's text

  [[nodiscard]] std::string text() const { return detail; }
};

// BRINDLEX_RUNTIME_DIR when set and not empty (an empty value counts as unset; a relative value is
// joined to the current directory, as the daemon joins it), else the suite's per-user runtime
// folder. Nothing is normalised or looked up on disk.
base::Result<std::filesystem::path, RuntimeDirError> runtime_dir_locate(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment,
    const CurrentDirectory& current_directory = process_current_directory);

// Why the folder cannot be named, as the user reads it on the status line; nothing when it can.
std::optional<std::string> runtime_dir_problem(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment,
    const CurrentDirectory& current_directory = process_current_directory);

// The same rule where only presence matters.
std::optional<std::filesystem::path> runtime_dir_resolve(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment,
    const CurrentDirectory& current_directory = process_current_directory);

}  // namespace brindlex::plugin_core
