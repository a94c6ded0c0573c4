#pragma once
// The program that lists a hosted plugin's own presets in a process of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/helper_programs.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::string_view kPresetWorkerVariable = platform::kPresetIndexerVariable;
inline constexpr std::string_view kPresetWorkerProgram = platform::kPresetIndexerProgram;

// By the install table (platform::HelperProgram::preset_indexer):
// the value of BRINDLEX_PRESET_WORKER when it is set and not empty, unchanged; else the indexer installed in the
// folder of Brindlex's own binary, "sharing/brindlex-preset-indexer" and then
// "bin/brindlex-preset-indexer", each only when nobody but the user (or root) could have put it
// there. Nothing under the runtime folder is ever started: that folder is data, not programs.
// Without one, the user's text: which paths were tried and why none serves.
[[nodiscard]] base::Result<std::filesystem::path, std::string> preset_worker_path(
    const std::optional<std::string>& variable_value, const std::optional<std::filesystem::path>& own_binary_folder);

}  // namespace brindlex::plugin_host::presets
