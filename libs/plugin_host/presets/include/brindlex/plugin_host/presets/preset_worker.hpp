#pragma once
// The program that lists a hosted plugin's own presets in a process of its own.

#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr char kPresetWorkerVariable[] = "BRINDLEX_PRESET_WORKER";
inline constexpr char kPresetWorkerProgram[] = "brindlex-preset-indexer";

// The value of BRINDLEX_PRESET_WORKER when it is set, unchanged; else the indexer installed in the
// folder of Brindlex's own binary, "sharing/brindlex-preset-indexer" and then
// "bin/brindlex-preset-indexer", each only when nobody but the user (or root) could have put it
// there. Nothing under the runtime folder is ever started: that folder is data, not programs.
// Without one, the user's text: which paths were tried and why none serves.
[[nodiscard]] base::Result<std::filesystem::path, std::string> preset_worker_path(
    const std::optional<std::string>& variable_value, const std::filesystem::path& own_binary_folder);

}  // namespace brindlex::plugin_host::presets
