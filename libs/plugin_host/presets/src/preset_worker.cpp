#include "brindlex/plugin_host/presets/preset_worker.hpp"

#include "brindlex/platform/private_files.hpp"

namespace brindlex::plugin_host::presets {

std::optional<std::filesystem::path> preset_worker_path(const std::optional<std::string>& variable_value,
                                                                    const std::filesystem::path& own_binary_folder) {
  if (variable_value) {
    return std::filesystem::path(std::u8string(variable_value->begin(), variable_value->end()));
  }
  const std::filesystem::path installed = own_binary_folder / kPresetWorkerProgram;
  if (platform::check_trusted_program(installed)) {
    return installed;
  }
  return std::nullopt;
}

}  // namespace brindlex::plugin_host::presets
