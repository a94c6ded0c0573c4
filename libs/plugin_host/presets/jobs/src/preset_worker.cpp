/*
 * Finds the preset indexer program through the platform's helper lookup and words a failed lookup
 * for the user. preset_worker_path feeds the lookup with values its caller already holds, then
 * copies the reason and the places searched into a PresetWorkerError, from which text() builds the
 * message.
 */
#include "brindlex/plugin_host/presets/preset_worker.hpp"

#include <string_view>

#include "brindlex/platform/helper_programs.hpp"
#include "brindlex/platform/path_text.hpp"

namespace brindlex::plugin_host::presets {

std::string PresetWorkerError::text() const {
  constexpr std::string_view kUnlisted = " The plugin's own presets are not listed.";
  switch (kind) {
    case Kind::no_place: return "The preset indexer cannot be found: " + reason + "." + std::string(kUnlisted);
    case Kind::untrusted: {
      // One that is there but unsafe to run is named with its reason, so that the user can mend it.
      const std::string named = looked_for.empty() ? std::string() : platform::path_text(looked_for.front());
      return "The preset indexer " + named + " is not used: " + reason + "." + std::string(kUnlisted);
    }
    // Leaves the switch for the text below, which joins the places, so two of them read as "A and
    // B".
    case Kind::not_installed: break;
  }
  std::string text = "The preset indexer is not installed: Brindlex looked for ";
  for (std::size_t index = 0; index < looked_for.size(); ++index) {
    if (index > 0) text += " and ";
    text += platform::path_text(looked_for[index]);
  }
  return text + "." + std::string(kUnlisted);
}

base::Result<std::filesystem::path, PresetWorkerError> preset_worker_path(
    const std::optional<std::string>& variable_value, const std::optional<std::filesystem::path>& own_binary_folder) {
  platform::HelperPlaces places;
  // Answers for the worker variable with the value passed in and gives nothing for other names. It
  // captures by reference, so places must not outlive this call.
  places.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == kPresetWorkerVariable) return variable_value;
    return std::nullopt;
  };
  places.plugin_folder = own_binary_folder;
  auto found = platform::find_helper_program(platform::HelperProgram::preset_indexer, places);
  if (found) return found->program;
  const auto& error = found.error();
  PresetWorkerError refused;
  refused.reason = error.reason;
  refused.looked_for = error.looked_for;
  switch (error.kind) {
    case platform::HelperLookupError::Kind::no_place: refused.kind = PresetWorkerError::Kind::no_place; break;
    case platform::HelperLookupError::Kind::untrusted: refused.kind = PresetWorkerError::Kind::untrusted; break;
    case platform::HelperLookupError::Kind::not_installed: refused.kind = PresetWorkerError::Kind::not_installed; break;
  }
  return std::unexpected(std::move(refused));
}

}  // namespace brindlex::plugin_host::presets
