#include "brindlex/plugin_host/presets/preset_worker.hpp"

#include <string_view>

#include "brindlex/platform/helper_programs.hpp"
#include "brindlex/platform/path_text.hpp"

namespace brindlex::plugin_host::presets {

base::Result<std::filesystem::path, std::string> preset_worker_path(const std::optional<std::string>& variable_value,
                                                                    const std::optional<std::filesystem::path>& own_binary_folder) {
  platform::HelperPlaces places;
  places.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == kPresetWorkerVariable) return variable_value;
    return std::nullopt;
  };
  places.plugin_folder = own_binary_folder;
  auto found = platform::find_helper_program(platform::HelperProgram::preset_indexer, places);
  if (found) return found->program;
  constexpr std::string_view kUnlisted = " The plugin's own presets are not listed.";
  const auto& error = found.error();
  if (error.kind == platform::HelperLookupError::Kind::no_place) {
    return std::unexpected("The preset indexer cannot be found: " + error.reason + "." + std::string(kUnlisted));
  }
  if (error.kind == platform::HelperLookupError::Kind::untrusted) {
    // One that is there but unsafe to run is named with its reason, so that the user can mend it.
    return std::unexpected("The preset indexer " + platform::path_text(error.looked_for.front()) + " is not used: " +
                           error.reason + "." + std::string(kUnlisted));
  }
  std::string text = "The preset indexer is not installed: Brindlex looked for ";
  for (std::size_t index = 0; index < error.looked_for.size(); ++index) {
    if (index > 0) text += " and ";
    text += platform::path_text(error.looked_for[index]);
  }
  return std::unexpected(text + "." + std::string(kUnlisted));
}

}  // namespace brindlex::plugin_host::presets
