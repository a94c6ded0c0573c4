/*
 * Gathers what is needed to locate the preset indexer from the process environment and this
 * binary's folder, and tells which plugin jobs need deactivation.
 */
#include "brindlex/plugin_host/presets/preset_service.hpp"

#include <variant>

#include "brindlex/platform/shared_library.hpp"
#include "brindlex/platform/user_folders.hpp"
#include "brindlex/plugin_host/presets/preset_worker.hpp"

namespace brindlex::plugin_host::presets {

PresetServiceSetting preset_service_setting_of_process(std::string runtime_directory) {
  // Any function of this library serves: its address lies in the binary that holds the library.
  return PresetServiceSetting{std::move(runtime_directory), platform::read_process_environment(kPresetWorkerVariable),
                              platform::folder_of_code(reinterpret_cast<const void*>(&preset_service_setting_of_process))};
}

base::Result<std::filesystem::path, PresetWorkerError> preset_service_worker(const PresetServiceSetting& setting) {
  return preset_worker_path(setting.worker_variable, setting.own_binary_folder);
}

// Only the edit check and the saved confirmation are exempt; a request type added later counts as
// needing deactivation until it is listed here.
bool preset_job_needs_deactivation(const PluginStateRequest& request) {
  return !std::holds_alternative<InspectEdits>(request) && !std::holds_alternative<ConfirmSaved>(request);
}

}  // namespace brindlex::plugin_host::presets
