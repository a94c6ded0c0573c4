#include "brindlex/plugin_core/runtime_dir.hpp"

namespace brindlex::plugin_core {

base::Result<std::filesystem::path, std::string> process_current_directory() {
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (error) return std::unexpected(error.message());
  return current;
}

base::Result<std::filesystem::path, RuntimeDirError> runtime_dir_locate(const platform::EnvironmentLookup& lookup,
                                                                        const CurrentDirectory& current_directory) {
  // An empty value would name the DAW's working directory, which the daemon never uses.
  if (auto value = lookup(kRuntimeDirVariable); value && !value->empty()) {
    std::filesystem::path candidate(*value);
    if (candidate.is_absolute()) return candidate;
    auto current = current_directory();
    if (!current) return std::unexpected(RuntimeDirError{RuntimeDirError::Kind::current_directory, current.error()});
    return *current / candidate;
  }
  auto local_data = platform::local_data_folder(lookup);
  if (!local_data) {
    return std::unexpected(RuntimeDirError{RuntimeDirError::Kind::no_user_folder, local_data.error().text()});
  }
  return platform::runtime_folder(*local_data);
}

std::optional<std::filesystem::path> runtime_dir_resolve(const platform::EnvironmentLookup& lookup,
                                                         const CurrentDirectory& current_directory) {
  auto located = runtime_dir_locate(lookup, current_directory);
  if (!located) return std::nullopt;
  return std::move(*located);
}

}  // namespace brindlex::plugin_core
