#pragma once
// Per-user folders. The plugin and the daemon both name their folders through these functions, so
// they always meet in the same place.
//
// The local data folder is $XDG_DATA_HOME when it is set to an absolute path, else ~/.local/share
// (from $HOME). It holds durable data as well as the runtime files, so nothing of ours lives
// under $XDG_RUNTIME_DIR, which is emptied at logout.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// Reads one environment variable; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup that reads this process's environment.
std::optional<std::string> read_process_environment(std::string_view name);

inline constexpr std::string_view kDataHomeVariable = "XDG_DATA_HOME";
inline constexpr std::string_view kHomeVariable = "HOME";

// The local data folder cannot be named: the variable that would have named it is unset or empty.
struct UserFolderError {
  std::string variable;

  [[nodiscard]] std::string text() const;  // "environment variable `HOME` is unavailable"
};

// The user's local data folder (absolute; not created, not examined).
base::Result<std::filesystem::path, UserFolderError> local_data_folder(
    const EnvironmentLookup& lookup = read_process_environment);

// The user's own programs folder, ~/.local/bin (absolute; not created, not examined).
base::Result<std::filesystem::path, UserFolderError> user_programs_folder(
    const EnvironmentLookup& lookup = read_process_environment);

// Folders of the suite inside the local data folder; each only names a path.
std::filesystem::path suite_folder(const std::filesystem::path& local_data);        // .../Brindlex
std::filesystem::path runtime_folder(const std::filesystem::path& local_data);      // .../Brindlex/run
std::filesystem::path audition_library_folder(const std::filesystem::path& local_data);  // .../Brindlex/library

}  // namespace brindlex::platform
