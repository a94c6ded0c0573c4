#pragma once
// Factory preset files of known plug-ins, listed as native catalogue entries and loaded by handing
// their bytes to the hosting side: VST3 preset files of any hosted VST3 plug-in in the VST3 preset
// folders, Vital presets for the Vital synthesizer as a CLAP plug-in, and Valhalla DSP presets for
// two known VST3 plug-ins. A scan is bounded by visits, depth, listing size and entry count, and
// reads a preset's contents only through the scan cache, so an unchanged library costs one
// attribute read per file. Every preset file is opened from its root's folder without following a
// link or stepping outside the root.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/plugin_host/presets/native_catalog.hpp"
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"
#include "brindlex/plugin_host/presets/plugin_state.hpp"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kFactoryVisitLimit = 32768;
inline constexpr std::size_t kFactoryDepthLimit = 15;
inline constexpr std::size_t kFactoryPendingLimit = 4095;
inline constexpr std::size_t kFactoryBankLimit = 4096;
inline constexpr std::uint64_t kFactoryPresetBytes = 8388608;
inline constexpr std::size_t kVitalFirstReadBytes = 8192;
inline constexpr std::size_t kVitalNestingLimit = 128;
inline constexpr std::size_t kVendorPresetTextBytes = 131072;

enum class FactoryFormat : std::uint8_t { vstpreset, vital, valhalla };
// "qx:factory:vstpreset:1", "qx:factory:vital-json:1", "qx:factory:valhalla-xml:1".
[[nodiscard]] std::string_view factory_source_id(FactoryFormat format);

// Where factory presets are looked for on this machine.
struct FactoryFolders {
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> program_data;
  // Where Valhalla's folder is looked for without a program data folder, most important first.
  std::vector<std::filesystem::path> shared_data;
  // VST3 preset folders after the two of the documents and program data folders: on Linux
  // ~/.vst3/presets, /usr/share/vst3/presets and /usr/local/share/vst3/presets.
  std::vector<std::filesystem::path> more_vst3_roots;
  [[nodiscard]] static FactoryFolders of_process();
};

struct FactorySource {
  std::string native_plugin_id;
  FactoryFormat format = FactoryFormat::vstpreset;
  std::vector<std::filesystem::path> vst3_roots;  // for vstpreset
  // For the others: the banks of every folder, in order (one per shared data folder for Valhalla).
  std::vector<std::filesystem::path> vendor_folders;
  std::optional<std::filesystem::path> cache_folder;
  std::shared_ptr<Vst3ClassIdentity> class_identity = std::make_shared<Vst3ClassIdentity>();
};
// The primary source first, then its fallback (the VST3 roots behind a Valhalla vendor folder).
struct FactorySourceChain {
  std::vector<FactorySource> sources;
};

// The chain for a hosted plugin: Vital for the CLAP "audio.vital.synth", Valhalla for the two known
// VST3 plug-ins (in the program data folder, else in each shared data folder), the VST3 roots for
// any other VST3 plug-in.
[[nodiscard]] std::optional<FactorySourceChain> factory_source_select(PluginFormat format,
                                                                      std::string_view native_plugin_id,
                                                                      const FactoryFolders& folders);
// Every source caches its scans in "<base>/preset-index-v2" and, when a holder is given, shares it.
void factory_source_attach(FactorySourceChain& chain, const std::filesystem::path& base_folder,
                           std::shared_ptr<Vst3ClassIdentity> class_identity = nullptr);

// "VST3-<name>-<hex>-<hex>", split from the right: the name and the last number (the unique id).
struct Vst3NativeId {
  std::string name;
  std::uint32_t unique_id = 0;
};
[[nodiscard]] std::optional<Vst3NativeId> vst3_native_id_parse(std::string_view native_plugin_id);
// 1 to 128 bytes, not "." or "..", no control character, no '/', ':' or '\'.
[[nodiscard]] bool safe_path_component(std::string_view name);

struct FactoryScanRoot {
  std::filesystem::path path;
  std::string label;
  friend bool operator==(const FactoryScanRoot&, const FactoryScanRoot&) = default;
};
// VST3 roots once the class id is known; a vendor folder's banks, "Factory" first, then by label.
[[nodiscard]] std::vector<FactoryScanRoot> factory_source_roots(const FactorySource& source);

// Receives a copy of the entries found so far, after the 1st, 7th, 32nd and 128th.
using FactoryProgressSink = std::function<void(const std::vector<NativePreset>&)>;
// What a scan did, for tests and benchmarks.
struct FactoryScanCounters {
  std::uint64_t metadata_reads = 0;  // preset files opened because the cache could not answer
};
// The entries of the whole chain, sorted by folder, name and id, or a failure text; a set cancel
// flag gives "Preset scan stopped.".
[[nodiscard]] CatalogOutcome factory_source_scan(const FactorySourceChain& chain, const std::atomic<bool>& cancel,
                                                 const FactoryProgressSink& progress = {},
                                                 FactoryScanCounters* counters = nullptr);
// The scan as the catalogue supervisor runs it.
[[nodiscard]] FactoryFileScan factory_source_file_scan(FactorySourceChain chain, FactoryProgressSink progress = {});

// The metadata readers of the scan.
// The creator ("author") and tags ("preset_style") of a Vital preset, read from its first 8 KiB and,
// when they come later, up to 8 MiB; a malformed or truncated document keeps what was found.
[[nodiscard]] PresetMetadata vital_metadata_parse(std::string_view document, bool* both_found = nullptr);

// What a load of a location found.
struct NotFactoryPreset {};
struct VitalState {
  std::vector<std::uint8_t> bytes;  // the document re-serialised, with a trailing zero byte
};
struct Vst3PresetBytes {
  std::vector<std::uint8_t> bytes;
};
struct VendorPresetText {
  std::string text;
};
// Why a factory preset could not be loaded; text() is the text the page shows.
struct FactoryLoadFailure {
  enum class Kind : std::uint8_t {
    missing_location,         // the entry names no file
    library_changed,          // the file lies under none of the source's roots now
    location_changed,         // the path below the root is not plain, or a step of it is a link
    library_missing,          // the root folder is gone
    file_missing,             // the file is gone
    outside_library,          // the open would step outside the root
    not_a_file,               // the path is no regular file
    empty_or_oversized,       // the file is empty or larger than kFactoryPresetBytes
    unopenable,               // the file could not be opened
    read_failed,              // the file could not be read
    oversized,                // the bytes read, or the Vital document written again, are too large
    class_mismatch,           // a .vstpreset of another class than the plug-in's
    invalid_vendor_document,  // vendor text too large or not UTF-8
    invalid_vital_document,   // the Vital document does not parse
    not_vital,                // a document without Vital's settings and version
    unknown_loader,           // no loader for the source's format
  };
  Kind kind = Kind::unknown_loader;

  [[nodiscard]] std::string text() const;
};
using FactoryPresetLoad = std::variant<NotFactoryPreset, VitalState, Vst3PresetBytes, VendorPresetText, FactoryLoadFailure>;
[[nodiscard]] FactoryPresetLoad factory_preset_load(const FactorySourceChain& chain,
                                                    const NativePresetLocation& location);

// Vital's own form of a preset document: parsed (nesting limit 128), "preset_name" set, written
// again compactly with sorted keys and shortest numbers, and a zero byte after it.
[[nodiscard]] std::variant<VitalState, FactoryLoadFailure> vital_state_of(std::string_view document,
                                                                         std::string_view preset_name);

}  // namespace brindlex::plugin_host::presets
