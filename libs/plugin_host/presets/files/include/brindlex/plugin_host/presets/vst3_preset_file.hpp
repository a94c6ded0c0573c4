#pragma once
// What preset indexing reads of a ".vstpreset" file: the 48-byte header (which plugin class the
// file belongs to and where its chunk list lies) and the optional "Info" chunk, an XML document of
// attribute records that gives the preset a creator and tags. The preset payload is never read.
// Nothing here fails loudly: a bad header is not a preset, a bad list or "Info" chunk leaves the
// preset without metadata.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/plugin_bridge/presets.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kVstPresetHeaderBytes = 48;
inline constexpr std::uint32_t kVstPresetListEntryLimit = 256;
inline constexpr std::uint64_t kVstPresetInfoChunkLimit = 131072;

struct VstPresetHeader {
  std::string class_id;  // 32 hexadecimal digits as written, either case
  std::uint64_t chunk_list_offset = 0;
  friend bool operator==(const VstPresetHeader&, const VstPresetHeader&) = default;
};

// "VST3", version 1 and 32 hexadecimal digits; nothing for anything else or fewer than 48 bytes.
[[nodiscard]] std::optional<VstPresetHeader> vstpreset_header_parse(std::string_view first_bytes);

// The file belongs to the plugin when the class ids are equal ignoring ASCII case.
[[nodiscard]] bool vst3_class_id_matches(std::string_view file_class_id, std::string_view plugin_class_id);

// The metadata of the first "Info" chunk of the file's chunk list (at most 256 entries, a chunk of
// at most 131,072 bytes inside the file); nothing when there is none or any of it is malformed.
[[nodiscard]] std::optional<plugin_bridge::PresetMetadata> vst3_meta_info_read(std::istream& file,
                                                                              const VstPresetHeader& header);

// The "Info" document itself: UTF-8 XML without a document type declaration. Every element with
// both an "id" and a "value" attribute is a record: "Author" and "Musician" set the creator (the
// later one wins), "MusicalStyle", "MusicalCharacter" and "MusicalInstrument" add tags.
[[nodiscard]] std::optional<plugin_bridge::PresetMetadata> vst3_meta_info_parse(std::string_view document);

}  // namespace brindlex::plugin_host::presets
