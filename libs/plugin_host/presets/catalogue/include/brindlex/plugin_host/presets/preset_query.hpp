#pragma once
// Whether one preset of a catalogue matches a free-text search. The catalogue state lower-cases each
// entry's text once when it rebuilds its list, and matches requests against that text.

#include <array>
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

// The two halves of that match: the entry's lower-cased text, and the query's words against it.
[[nodiscard]] std::string preset_search_text(const PresetQueryFields& entry);
[[nodiscard]] bool preset_search_text_matches(std::string_view lowered_text, std::string_view query);

// The names of the sound tag bits, bit 0 first: "Plucky", "Sustained", "Bright", "Dark", "Noisy", "Tonal".
inline constexpr std::array<std::string_view, 6> kSoundTagNames{"Plucky", "Sustained", "Bright", "Dark", "Noisy", "Tonal"};

}  // namespace brindlex::plugin_host::presets
