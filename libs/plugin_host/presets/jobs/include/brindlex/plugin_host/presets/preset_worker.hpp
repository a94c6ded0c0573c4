#pragma once
// The program that lists a hosted plugin's own presets in a process of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/helper_programs.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::string_view kPresetWorkerVariable = platform::kPresetIndexerVariable;
inline constexpr std::string_view kPresetWorkerProgram = platform::kPresetIndexerProgram;

// Why no indexer serves; text() is the user's text, which names the paths tried and why none serves.
struct PresetWorkerError {
  enum class Kind : std::uint8_t {
    no_place,       // no folder to look in: `reason`
    untrusted,      // the one at looked_for[0] could be replaced by others: `reason`
    not_installed,  // none at any of `looked_for`
  };
  Kind kind = Kind::not_installed;
  std::string reason;
  std::vector<std::filesystem::path> looked_for;

  [[nodiscard]] std::string text() const;
};

// By the install table (platform::HelperProgram::preset_indexer):
// the value of BRINDLEX_PRESET_WORKER when it is set and not empty, unchanged; else the indexer installed in the
// folder of Brindlex's own binary, "sharing/brindlex-preset-indexer" and then
// "bin/brindlex-preset-indexer", each only when nobody but the user (or root) could have put it
// there. Nothing under the runtime folder is ever started: that folder is data, not programs.
// Without one, why none serves.
[[nodiscard]] base::Result<std::filesystem::path, PresetWorkerError> preset_worker_path(
    const std::optional<std::string>& variable_value, const std::optional<std::filesystem::path>& own_binary_folder);

}  // namespace brindlex::plugin_host::presets
