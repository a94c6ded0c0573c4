#pragma once
// What starts a hosted instance's preset service, whatever kind of plugin it hosts: where the
// service and its indexer come from, and which jobs wait for the plugin to be inactive.

#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/presets/preset_worker.hpp"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::presets {

struct PresetServiceSetting {
  std::string runtime_directory;
  std::optional<std::string> worker_variable;  // the value of BRINDLEX_PRESET_WORKER, when set
  std::optional<std::filesystem::path> own_binary_folder;  // the folder of the file this code runs from
};

// The setting as this process has it: its environment, and the folder of the binary that holds
// the core library (the plugin's file, or a program that links the library).
[[nodiscard]] PresetServiceSetting preset_service_setting_of_process(std::string runtime_directory);

// The indexer the setting leads to (preset_worker_path's rules), or why none.
[[nodiscard]] base::Result<std::filesystem::path, PresetWorkerError> preset_service_worker(
    const PresetServiceSetting& setting);

// Every job but inspecting edits and confirming a save changes the plugin's state, so it waits
// until the plugin is inactive.
[[nodiscard]] bool preset_job_needs_deactivation(const PluginStateRequest& request);

}  // namespace brindlex::plugin_host::presets
