/*
 * Works out Brindlex's runtime folder from the environment and explains when it cannot be named.
 * runtime_dir_locate makes the decision; runtime_dir_resolve keeps only its path and
 * runtime_dir_problem only its error, and the C entry copies that text into a caller's buffer.
 */
#include "brindlex/plugin_core/runtime_dir.hpp"

#include "brindlex/plugin_core/daemon_link.h"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/text_out.hpp"

namespace brindlex::plugin_core {

base::Result<std::filesystem::path, std::string> process_current_directory() {
  // The error_code form reports a failed lookup as a value instead of throwing a filesystem error.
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
    // An absolute value is used as it is, without asking for the current directory, so a failure
    // there matters only to relative values.
    if (candidate.is_absolute()) return candidate;
    auto current = current_directory();
    if (!current) return std::unexpected(RuntimeDirError{RuntimeDirError::Kind::current_directory, current.error()});
    // With the current directory /home/u, the value data gives /home/u/data.
    return *current / candidate;
  }
  // Used when the variable is unset or empty.
  auto local_data = platform::local_data_folder(lookup);
  if (!local_data) {
    return std::unexpected(RuntimeDirError{RuntimeDirError::Kind::no_user_folder, local_data.error().text()});
  }
  return platform::runtime_folder(*local_data);
}

// Nothing means the folder can be named; it does not say that the folder exists.
std::optional<std::string> runtime_dir_problem(const platform::EnvironmentLookup& lookup,
                                               const CurrentDirectory& current_directory) {
  auto located = runtime_dir_locate(lookup, current_directory);
  if (located) return std::nullopt;
  // Only a current-directory failure needs the variable named; the other error's text is used
  // alone.
  const std::string why = located.error().kind == RuntimeDirError::Kind::current_directory
                              ? "the current folder for the relative " + std::string(kRuntimeDirVariable) +
                                    " cannot be read (" + located.error().text() + ")"
                              : located.error().text();
  return "Brindlex's runtime folder cannot be named: " + why +
         ". The daemon link and the hosted plugin's presets and voice service are off.";
}

std::optional<std::filesystem::path> runtime_dir_resolve(const platform::EnvironmentLookup& lookup,
                                                         const CurrentDirectory& current_directory) {
  auto located = runtime_dir_locate(lookup, current_directory);
  // The reason is dropped here; runtime_dir_problem gives it for the same lookup.
  if (!located) return std::nullopt;
  return std::move(*located);
}

}  // namespace brindlex::plugin_core

extern "C" uint64_t brindlex_runtime_folder_problem(char* destination, uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    const std::optional<std::string> problem = brindlex::plugin_core::runtime_dir_problem();
    // Returns 0 with the destination untouched when there is no problem to report.
    if (!problem) return 0;
    return brindlex::c_abi::copy_cut_text(*problem, destination, static_cast<std::size_t>(capacity));
  });
}
