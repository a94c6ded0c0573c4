#pragma once
// The folders where plug-ins install their factory presets for the user: the user's documents
// folder, the machine-wide program data folder that a PROGRAMDATA variable names, and the system's
// shared data folders.

#include <filesystem>
#include <optional>
#include <vector>

#include "brindlex/platform/user_folders.hpp"

namespace brindlex::platform {

// The XDG documents folder: $XDG_DOCUMENTS_DIR when absolute, else the XDG_DOCUMENTS_DIR line of
// "user-dirs.dirs" in $XDG_CONFIG_HOME (or ~/.config), else $HOME/Documents. Nothing without HOME
// when HOME would be needed. Only names a path.
[[nodiscard]] std::optional<std::filesystem::path> documents_folder(
    const EnvironmentLookup& lookup = read_process_environment);

// $PROGRAMDATA when it is set to an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> program_data_folder(
    const EnvironmentLookup& lookup = read_process_environment);

// The shared data folders, most important first: the absolute entries of $XDG_DATA_DIRS, or
// /usr/local/share and /usr/share when it is unset or empty. Only names paths.
[[nodiscard]] std::vector<std::filesystem::path> shared_data_folders(
    const EnvironmentLookup& lookup = read_process_environment);

}  // namespace brindlex::platform
