/*
 * Matches presets against a typed query by plain substring search. An entry's fields are joined
 * into one lower-case text, which a caller can build once and keep, and the query is then split
 * into words that must each occur somewhere in it.
 */
#include "brindlex/plugin_host/presets/preset_query.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstddef>

namespace brindlex::plugin_host::presets {
namespace {

constexpr const auto& kSoundTagWords = kSoundTagNames;

// Fields are separated by spaces and query words hold no white space, so a word cannot match
// across the border of two fields.
std::string entry_text(const PresetQueryFields& entry) {
  std::string text;
  text.append(entry.name).push_back(' ');
  text.append(entry.folder).push_back(' ');
  text.append(entry.creator).push_back(' ');
  for (std::size_t index = 0; index < entry.tags.size(); ++index) {
    if (index > 0) text.push_back(' ');
    text.append(entry.tags[index]);
  }
  text.push_back(' ');
  bool first_word = true;
  for (std::size_t bit = 0; bit < kSoundTagWords.size(); ++bit) {
    if ((entry.sound_tags & (1u << bit)) == 0) continue;
    if (!first_word) text.push_back(' ');
    text.append(kSoundTagWords[bit]);
    first_word = false;
  }
  return text;
}

std::string lower_case(std::string_view text) { return preset_lower_case(text); }

}  // namespace

std::string preset_lower_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

std::string preset_search_text(const PresetQueryFields& entry) { return lower_case(entry_text(entry)); }

bool preset_matches_query(const PresetQueryFields& entry, std::string_view query) {
  return preset_search_text_matches(preset_search_text(entry), query);
}

// The haystack must already be lower case, since only the query words are lowered here. Word order
// does not matter.
bool preset_search_text_matches(std::string_view haystack, std::string_view query) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(query.data());
  const auto length = static_cast<int32_t>(query.size());
  int32_t position = 0;
  int32_t word_start = 0;
  auto word_occurs = [&](int32_t begin, int32_t end) {
    // Leading, trailing and doubled spaces give empty words, which must not fail the match; an
    // empty query therefore matches everything.
    if (begin == end) return true;
    return haystack.find(lower_case(query.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)))) !=
           std::string::npos;
  };
  while (position < length) {
    const int32_t character_start = position;
    UChar32 character = 0;
    U8_NEXT(bytes, position, length, character);
    // A malformed byte is part of a word, never a separator.
    if (character >= 0 && u_isUWhiteSpace(character) != 0) {
      if (!word_occurs(word_start, character_start)) return false;
      word_start = position;
    }
  }
  return word_occurs(word_start, length);
}

}  // namespace brindlex::plugin_host::presets
