/*
 * Finds the preset indexer program: a given value decides alone, otherwise the first of two places
 * below the plugin's own folder where the program exists. Failures come back as whole sentences
 * for the user.
 */
#include "brindlex/plugin_host/presets/preset_worker.hpp"

#include <array>
#include <string_view>

#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/private_files.hpp"

namespace brindlex::plugin_host::presets {

base::Result<std::filesystem::path, std::string> preset_worker_path(const std::optional<std::string>& variable_value,
                                                                    const std::filesystem::path& own_binary_folder) {
  if (variable_value) {
    // Going through a u8string makes the path read the bytes as UTF-8 and not in the system's
    // narrow encoding.
    return std::filesystem::path(std::u8string(variable_value->begin(), variable_value->end()));
  }
  const std::array candidates = {own_binary_folder / "sharing" / kPresetWorkerProgram,
                                 own_binary_folder / "bin" / kPresetWorkerProgram};
  constexpr std::string_view kUnlisted = " The plugin's own presets are not listed.";
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code ignored;
    // The error_code overload does not throw on a file system error but answers false, so a
    // candidate that cannot be examined is passed over like an absent one.
    if (!std::filesystem::exists(candidate, ignored)) continue;
    // The first candidate that exists settles the result: if the one in `sharing` fails this
    // check, the one in `bin` is not tried.
    auto trusted = platform::check_trusted_program(candidate);
    if (trusted) return candidate;
    // One that is there but unsafe to run is named with its reason, so that the user can mend it.
    return std::unexpected("The preset indexer " + platform::path_text(candidate) + " is not used: " +
                           trusted.error().text() + "." + std::string(kUnlisted));
  }
  return std::unexpected("The preset indexer is not installed: Brindlex looked for " + platform::path_text(candidates[0]) +
                         " and " + platform::path_text(candidates[1]) + "." + std::string(kUnlisted));
}

}  // namespace brindlex::plugin_host::presets
