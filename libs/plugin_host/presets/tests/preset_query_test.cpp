/*
 * Runs preset_matches_query over a table of entries and queries and checks the yes or no it gives.
 * Each QueryCase carries an Entry, a query and the expected answer; the test body copies the
 * entry's parts into PresetQueryFields, makes the call and names the case if the answer differs.
 * Together the cases fix the rules: the query is split at Unicode white space, each word must
 * occur as a substring of some part after lower-casing, the words may come in any order, and a
 * word may not run across two parts or two tags.
 */
#include "brindlex/plugin_host/presets/preset_query.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace brindlex::plugin_host::presets {
namespace {

struct Entry {
  std::string name;
  std::string folder;
  std::string creator;
  std::vector<std::string> tags;
  // A bit set whose set bits add searchable words. The value 5 sets bits 0 and 2 and lets "PLUCK
  // bright" match but not "sustained"; 63 sets the low six bits and finds six words; bits 6 and 7
  // add none.
  std::uint8_t sound_tags = 0;
};

struct QueryCase {
  // Printed on failure and also turned into the test's name, so two labels must still differ once
  // their punctuation has become underscores: GoogleTest refuses duplicate names in a suite.
  const char* label;
  Entry entry;
  std::string query;
  bool matches;
};

class PresetQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(PresetQueryTest, Matches) {
  const QueryCase& c = GetParam();
  const PresetQueryFields fields{c.entry.name, c.entry.folder, c.entry.creator, c.entry.tags, c.entry.sound_tags};
  EXPECT_EQ(preset_matches_query(fields, c.query), c.matches) << c.label << ": query \"" << c.query << '"';
}

// Shared by the first cases. Its words are spread over name, folder, creator and tags, and
// sound_tags is 0, so no sound word can help a query match.
const Entry kBassLead{"Bass Lead", "Factory/Leads", "Ana", {"Darkwave", "Mono"}, 0};

// "pspace" would be found if "Deep" and "Space" were joined without a separator, and "warmpad"
// likewise for tags, while "m p" succeeds because m is in "Warm" and p is in "Pad". The unknown
// word "zzz" stands once last and once first, so an implementation that judged by a single word
// would fail one of the two. The values 64 and 128 set a lone high bit, which must not wrap round
// to a known word.
INSTANTIATE_TEST_SUITE_P(
    Queries, PresetQueryTest,
    testing::Values(
        QueryCase{"empty query", kBassLead, "", true},
        QueryCase{"white space only, Unicode kinds", kBassLead, " \t\n\u00a0\u3000\u2028\u0085", true},
        QueryCase{"words in any order and field", kBassLead, "lead bass", true},
        QueryCase{"word from folder and tag", kBassLead, "FACTORY mono", true},
        QueryCase{"substring of a tag", kBassLead, "dar", true},
        QueryCase{"separated by exotic space", kBassLead, "bass\u2003ana", true},
        QueryCase{"one word missing", kBassLead, "lead zzz", false},
        QueryCase{"missing word first", kBassLead, "zzz lead", false},
        QueryCase{"never across the space between parts", Entry{"Deep", "Space", "", {}, 0}, "pspace", false},
        QueryCase{"never across the space between tags", Entry{"", "", "", {"Warm", "Pad"}, 0}, "warmpad", false},
        QueryCase{"space inside the query splits it", Entry{"", "", "", {"Warm", "Pad"}, 0}, "m p", true},
        QueryCase{"sound tag words by bit", Entry{"Init", "", "", {}, 5}, "PLUCK bright", true},
        QueryCase{"unset sound tag bit", Entry{"Init", "", "", {}, 5}, "sustained", false},
        QueryCase{"bit 6 has no word", Entry{"Init", "", "", {}, 64}, "plucky", false},
        QueryCase{"bit 7 has no word", Entry{"Init", "", "", {}, 128}, "tonal", false},
        QueryCase{"all words of the sound tags", Entry{"", "", "", {}, 63}, "plucky sustained bright dark noisy tonal", true},
        QueryCase{"capital a-umlaut against small", Entry{"", "", "j\u00e4ger", {}, 0}, "J\u00c4GER", true},
        // Full lower-casing: a capital sigma ending a word becomes the final sigma, in the entry
        // and in a word lowered by itself.
        QueryCase{"final sigma, capital query", Entry{"\u039f\u0394\u039f\u03a3", "", "", {}, 0}, "\u039f\u0394\u039f\u03a3", true},
        QueryCase{"final sigma against medial", Entry{"\u039f\u0394\u039f\u03a3", "", "", {}, 0}, "\u03bf\u03b4\u03bf\u03c3", false},
        QueryCase{"final sigma written small", Entry{"\u039f\u0394\u039f\u03a3", "", "", {}, 0}, "\u03bf\u03b4\u03bf\u03c2", true},
        QueryCase{"medial sigma stays medial", Entry{"\u03a3\u039f\u039b\u039f", "", "", {}, 0}, "\u03c3\u03bf\u03bb\u03bf", true},
        // Capital dotted I lowers to i with a combining dot above, so a plain i does not find it.
        QueryCase{"dotted capital I in both", Entry{"\u0130stanbul", "", "", {}, 0}, "\u0130STANBUL", true},
        QueryCase{"dotted capital I against plain i", Entry{"\u0130stanbul", "", "", {}, 0}, "istanbul", false},
        QueryCase{"dotted capital I, the rest", Entry{"\u0130stanbul", "", "", {}, 0}, "stanbul", true},
        QueryCase{"plain capital I lowers to i", Entry{"Istanbul", "", "", {}, 0}, "istanbul", true},
        // Lower-casing does not fold: sharp s stays, ss does not find it; capital sharp s lowers to it.
        QueryCase{"sharp s against ss", Entry{"Stra\u00dfe", "", "", {}, 0}, "STRASSE", false},
        QueryCase{"capital sharp s", Entry{"Stra\u00dfe", "", "", {}, 0}, "STRA\u1e9eE", true},
        QueryCase{"sharp s itself", Entry{"Stra\u00dfe", "", "", {}, 0}, "\u00df", true},
        // No normalisation: a combining accent matches only a combining accent.
        QueryCase{"precomposed against precomposed", Entry{"Caf\u00e9", "", "", {}, 0}, "CAF\u00c9", true},
        QueryCase{"decomposed against precomposed", Entry{"Caf\u00e9", "", "", {}, 0}, "cafe\u0301", false},
        QueryCase{"combining mark alone", Entry{"Cafe\u0301", "", "", {}, 0}, "\u0301", true},
        QueryCase{"capital with combining mark", Entry{"cafe\u0301", "", "", {}, 0}, "CAFE\u0301", true}),
    [](const testing::TestParamInfo<QueryCase>& param_info) {
      // GoogleTest accepts letters, digits and underscores in a parameter name, so "bit 6 has no
      // word" becomes "bit_6_has_no_word".
      std::string name;
      // The cast is needed because std::isalnum is undefined for a negative char other than EOF.
      for (const char* c = param_info.param.label; *c != '\0'; ++c) name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
      return name;
    });

}  // namespace
}  // namespace brindlex::plugin_host::presets
