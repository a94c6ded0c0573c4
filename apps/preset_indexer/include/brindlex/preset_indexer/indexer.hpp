#pragma once
// brindlex-preset-indexer: lists the presets of one CLAP plugin in a process of its own, so that a
// plugin that crashes, hangs or floods its output while listing presets ends only this process. The
// mode is chosen by the number of arguments and the exact bytes of the first:
//
//   --capabilities                      the capability line
//   --check bundle native-plugin-id     the catalogue scan run on this program, a one-line summary
//   bundle native-plugin-id [module]    the catalogue, one line of JSON on standard output
//
// Exit status 0 after a report, 2 after any failure the program reports (one line on standard error).

#include <span>
#include <string>
#include <string_view>

#include "brindlex/plugin_host/presets/native_catalog.hpp"

namespace brindlex::preset_indexer {

inline constexpr std::string_view kCapabilityLine =
    "{\"schema_version\":1,\"clap_preset_discovery\":true,\"preset_index_v2\":true}\n";
inline constexpr std::string_view kUsageLine =
    "expected absolute CLAP bundle, native plugin ID, and optional hosted module\n";

enum class IndexerMode : std::uint8_t { capabilities, self_test, discovery, usage };
[[nodiscard]] IndexerMode indexer_mode(std::span<const std::string> arguments);

// "supported=S partial=P presets=N first=F described=D metadata_sample=[...]" and a line feed: F
// is the first item's name as a JSON string (none: "(none)"), D the items with a tag or a folder,
// the sample the first four items with their names and metadata, every text a JSON string.
[[nodiscard]] std::string self_test_summary(const plugin_host::presets::NativePresetCatalog& catalog);

// The whole program after its name's argument; returns the exit status. The discovery run ends the
// process itself once its result is written, without unloading the plugin.
[[nodiscard]] int indexer_main(std::span<const std::string> arguments);

}  // namespace brindlex::preset_indexer
