#pragma once
// The daemon's runtime directory: --runtime-dir, else BRINDLEX_RUNTIME_DIR, else the suite's
// per-user runtime folder (the same one the plugin looks in). Only names a path; ownership creates
// and checks it.

#include <filesystem>
#include <functional>
#include <optional>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/logging/failure.hpp"
#include "brindlex/platform/user_folders.hpp"

namespace brindlex::daemon {

inline constexpr std::string_view kRuntimeDirVariable = "BRINDLEX_RUNTIME_DIR";

using CurrentDirectory = std::function<base::Result<std::filesystem::path, base::SystemError>()>;
base::Result<std::filesystem::path, base::SystemError> process_current_directory();

// An absolute path, not normalised: "." and ".." and doubled separators stay as given.
base::Result<std::filesystem::path, LifecycleError> resolve_daemon_runtime_dir(
    const std::optional<std::filesystem::path>& explicit_directory,
    const platform::EnvironmentLookup& lookup = platform::read_process_environment,
    const CurrentDirectory& current_directory = process_current_directory);

}  // namespace brindlex::daemon
