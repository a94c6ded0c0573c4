/*
 * Reads descriptive metadata out of a VST3 preset file. The caller first parses the opening bytes
 * into a header, then passes it with the stream to vst3_meta_info_read, which walks the chunk list
 * to the first "Info" entry and gives its XML to the parser. Offsets and lengths come from the
 * file, so they are held against its real size and fixed limits before use. Any failure gives
 * nothing rather than partial metadata.
 */
#include "brindlex/plugin_host/presets/vst3_preset_file.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <limits>
#include <span>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/presets/preset_text.hpp"

namespace brindlex::plugin_host::presets {
namespace {

// The explicit length is needed because the text contains zero bytes, at which an ordinary string
// conversion would stop.
constexpr std::string_view kMagic("VST3\x01\x00\x00\x00", 8);

// A little-endian integer of the file at `offset` in bytes read from it.
template <std::unsigned_integral T>
std::uint64_t little_endian(std::string_view bytes, std::size_t offset) {
  return base::read_le<T>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), offset);
}

// Exactly `size` bytes at `offset`, or nothing.
std::optional<std::string> read_at(std::istream& file, std::uint64_t offset, std::size_t size) {
  // An earlier read that hit the end leaves error flags set, and seeking would fail while they
  // remain.
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file) return std::nullopt;
  std::string bytes(size, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(file.gcount()) != size) return std::nullopt;
  return bytes;
}

// Leaves the stream at its end, which does no harm to read_at because it seeks from the start each
// time.
std::optional<std::uint64_t> file_size(std::istream& file) {
  file.clear();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (!file || end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

// Visits the nodes of the tree and collects the known attributes at any depth. Returning false
// ends the walk, and that is done only for a document type.
struct RecordWalker : pugi::xml_tree_walker {
  plugin_bridge::PresetMetadata metadata;
  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_doctype) {
      refused = true;
      return false;
    }
    if (node.type() != pugi::node_element) return true;
    const pugi::xml_attribute id = node.attribute("id");
    const pugi::xml_attribute value = node.attribute("value");
    // An element lacking either attribute is passed over, but its children are still visited.
    if (!id || !value) return true;
    const std::string_view name = id.value();
    if (name == "Author" || name == "Musician") {
      // The last "Author" or "Musician" in the document wins, whereas tags from several elements
      // add up.
      metadata.creator = preset_display_text(value.value());
    } else if (name == "MusicalStyle" || name == "MusicalCharacter" || name == "MusicalInstrument") {
      preset_tags_parse(value.value(), metadata.tags);
    }
    return true;
  }
  bool refused = false;
};

}  // namespace

// The layout is 8 bytes of magic and version, 32 of class id, then the chunk list offset at 40, 48
// bytes in all. The offset is returned untested; vst3_meta_info_read checks it against the file.
std::optional<VstPresetHeader> vstpreset_header_parse(std::string_view first_bytes) {
  if (first_bytes.size() < kVstPresetHeaderBytes || first_bytes.substr(0, 8) != kMagic) return std::nullopt;
  const std::string_view class_id = first_bytes.substr(8, 32);
  if (!base::is_hex_text(class_id, 32, base::HexCase::either)) return std::nullopt;
  return VstPresetHeader{std::string(class_id), little_endian<std::uint64_t>(first_bytes, 40)};
}

// Class ids are hexadecimal text that may differ in letter case, so only the case of ASCII letters
// is ignored.
bool vst3_class_id_matches(std::string_view file_class_id, std::string_view plugin_class_id) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return file_class_id.size() == plugin_class_id.size() &&
         std::equal(file_class_id.begin(), file_class_id.end(), plugin_class_id.begin(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

std::optional<plugin_bridge::PresetMetadata> vst3_meta_info_read(std::istream& file, const VstPresetHeader& header) {
  const std::uint64_t list = header.chunk_list_offset;
  const auto size = file_size(file);
  // The test against the maximum must precede list + 8, which could otherwise wrap round to a
  // small number and pass.
  if (!size || list < kVstPresetHeaderBytes || list > std::numeric_limits<std::uint64_t>::max() - 8 || *size < list + 8) {
    return std::nullopt;
  }
  const auto head = read_at(file, list, 8);
  if (!head || head->substr(0, 4) != "List") return std::nullopt;
  const std::uint64_t count = little_endian<std::uint32_t>(*head, 4);
  // Bounds the loop below, whatever count the file claims.
  if (count > kVstPresetListEntryLimit) return std::nullopt;
  for (std::uint64_t index = 0; index < count; ++index) {
    // An entry has 20 bytes: a 4-byte name, an 8-byte offset and an 8-byte length. Entry 2
    // therefore starts at list + 48.
    const auto entry = read_at(file, list + 8 + index * 20, 20);
    if (!entry) return std::nullopt;
    if (entry->substr(0, 4) != "Info") continue;
    const std::uint64_t offset = little_endian<std::uint64_t>(*entry, 4);
    const std::uint64_t length = little_endian<std::uint64_t>(*entry, 12);
    // The length is limited before a buffer of that size is made, and the subtraction avoids a
    // wrapping sum. In a file of 1000 bytes, offset 900 with length 100 is accepted and with 101
    // refused.
    if (offset < kVstPresetHeaderBytes || length > kVstPresetInfoChunkLimit ||
        offset > std::numeric_limits<std::uint64_t>::max() - length || offset + length > *size) {
      return std::nullopt;
    }
    const auto document = read_at(file, offset, static_cast<std::size_t>(length));
    if (!document) return std::nullopt;
    // The first "Info" entry settles the result; if it can't be parsed, later entries aren't
    // tried.
    return vst3_meta_info_parse(*document);
  }
  return std::nullopt;
}

std::optional<plugin_bridge::PresetMetadata> vst3_meta_info_parse(std::string_view document) {
  // The parser is told below that the input is UTF-8 and doesn't detect the encoding itself, so
  // this is established first.
  if (!base::is_valid_utf8(document)) return std::nullopt;
  pugi::xml_document tree;
  // The document type is kept as a node so that it can be refused; no entity is ever expanded
  // beyond the five predefined ones and character references.
  const pugi::xml_parse_result parsed =
      tree.load_buffer(document.data(), document.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  RecordWalker walker;
  // A walk that was stopped early counts as failure, so metadata gathered before the stop is
  // discarded.
  if (!tree.traverse(walker) || walker.refused) return std::nullopt;
  return std::move(walker.metadata);
}

}  // namespace brindlex::plugin_host::presets
