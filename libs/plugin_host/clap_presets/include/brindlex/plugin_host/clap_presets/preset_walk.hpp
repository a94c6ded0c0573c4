#pragma once
// The walk of one declared preset folder: depth first, in byte order of the names within each
// folder, never following a link below the declared root, and bounded in depth, in visits and in
// the paths it holds at once. Whatever a bound or a read failure leaves out sets `partial`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::plugin_host::clap_presets {

inline constexpr std::uint32_t kWalkVisitBudget = 32768;
inline constexpr std::size_t kWalkDepthLimit = 16;       // folders this deep below the root are not read
inline constexpr std::size_t kWalkPendingLimit = 4095;   // paths taken from a folder plus those waiting

// Whether a file matches the declared extensions (lower case, without the dot): none declared
// matches nothing, an empty one matches everything, otherwise the text after the last "." of the
// name (a name whose only "." is its first character has none), compared ASCII case-insensitively.
[[nodiscard]] bool preset_file_matches(std::string_view file_name, std::span<const std::string> extensions);

// The matching files under `root` (or `root` itself when it is a file), as path texts in the
// system's bytes. Every visited path, folders and the root included, takes one from `budget`, which
// is shared by all walks of a run. A root that is a link is followed; nothing below it is.
[[nodiscard]] std::vector<std::string> walk_preset_location(std::string_view root, std::span<const std::string> extensions,
                                                            std::uint32_t& budget, bool& partial);

}  // namespace brindlex::plugin_host::clap_presets
