/*
 * Chooses the daemon's runtime directory: an explicit path wins, then the environment variable,
 * then a folder derived from the local data folder. A relative choice is joined to the current
 * directory, which comes from a function passed in, so it is asked for only when needed. Failures
 * return as errors, and the directory is neither created nor checked here.
 */
#include "brindlex/daemon/process/runtime_dir.hpp"

namespace brindlex::daemon {

base::Result<std::filesystem::path, base::SystemError> process_current_directory() {
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (error) {
    return std::unexpected(base::SystemError{"current directory", error.value()});
  }
  return current;
}

base::Result<std::filesystem::path, LifecycleError> resolve_daemon_runtime_dir(
    const std::optional<std::filesystem::path>& explicit_directory, const platform::EnvironmentLookup& lookup,
    const CurrentDirectory& current_directory) {
  static constexpr std::string_view kSelect = "select the per-user runtime directory";
  std::filesystem::path candidate;
  if (explicit_directory) {
    candidate = *explicit_directory;
  } else if (auto variable = lookup(kRuntimeDirVariable)) {
    candidate = *variable;  // even when empty: that is refused below, not skipped
  } else {
    auto local_data = platform::local_data_folder(lookup);
    if (!local_data) {
      return std::unexpected(LifecycleError::operation_failed(
          std::string(kSelect), "environment variable `" + local_data.error().variable +
                                    "` is unavailable; set BRINDLEX_RUNTIME_DIR explicitly"));
    }
    candidate = platform::runtime_folder(*local_data);
  }
  if (candidate.empty()) {
    return std::unexpected(LifecycleError::operation_failed(std::string(kSelect), "the selected path is empty"));
  }
  // An absolute choice returns before the current directory is looked up, so a failure there
  // cannot affect it.
  if (candidate.is_absolute()) {
    return candidate;
  }
  auto current = current_directory();
  if (!current) {
    return std::unexpected(
        LifecycleError::operation_failed("resolve the per-user runtime directory", current.error().detail()));
  }
  // Joined but not normalized: `../run` under `/home/u` gives `/home/u/../run`.
  return *current / candidate;
}

}  // namespace brindlex::daemon
