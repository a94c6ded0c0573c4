#pragma once
// Whether one preset of a catalogue matches a free-text search. No caller outside its tests yet: the
// preset library's catalogue search will filter its entries with it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brindlex::plugin_host::presets {

// The fields of a catalogue entry that a search reads. All texts are UTF-8.
struct PresetQueryFields {
  std::string_view name;
  std::string_view folder;
  std::string_view creator;
  std::span<const std::string> tags;
  std::uint8_t sound_tags = 0;  // bit 0 Plucky ... bit 5 Tonal; bits 6 and 7 have no word
};

// Unicode's full lower-case mapping of the root locale: context rules such as the final sigma
// apply, no language's own rules (a Turkish dotless i) do. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string preset_lower_case(std::string_view text);

// Every word of the query (split at Unicode white space) must occur, lower-cased, somewhere in the
// lower-cased entry text (name, folder, creator, tags, sound-tag words, one space apart). A query
// without words matches everything. Case follows Unicode's full lower-case mapping, not ASCII's.
[[nodiscard]] bool preset_matches_query(const PresetQueryFields& entry, std::string_view query);

}  // namespace brindlex::plugin_host::presets
