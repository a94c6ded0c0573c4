/*
 * Checks the favourite presets of a project, held as two separate sets of identities, native and
 * managed, with one limit of 512 over both. An edit that changes a set raises a flag that
 * take_changed hands out once, while a restore does not raise it. A saved document that is refused
 * leaves the sets alone, and its text is kept and saved again until an edit changes something or a
 * later restore succeeds. The document functions below that class check only the JSON shape; the
 * rules for identities and the limit belong to the class.
 */
#include "brindlex/plugin_host/presets/favorites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::plugin_host::presets {
namespace {

// The n-th identity: 64 hexadecimal digits, distinct for every n.
std::string identity(unsigned n) {
  std::string text(64, '0');
  // Writes n in base 16 from the right and stops when nothing is left, so the leading digits stay
  // 0. For example, 299 ends in 12b, and 0 gives 64 zeros, which is still a valid identity.
  for (int digit = 63; digit >= 0 && n != 0; --digit, n /= 16) {
    text[static_cast<std::size_t>(digit)] = "0123456789abcdef"[n % 16];
  }
  return text;
}

// Folds success and error into one string, so that a single comparison checks the outcome and the
// message.
std::string set_text(ProjectPresetFavorites& favorites, bool native, const std::string& id, bool favorite) {
  auto done = favorites.preset_favorites_set(native, id, favorite);
  return done ? "ok" : done.error().text();
}

TEST(ProjectPresetFavorites, SetChecksIdentitiesAndTheLimitAndRaisesChangedOnlyOnChange) {
  ProjectPresetFavorites favorites;
  // identity(10) ends in "a", so the changed digit has the same value and is refused for its case
  // alone.
  std::string upper = identity(10);
  upper[63] = 'A';
  EXPECT_EQ(set_text(favorites, true, upper, true), "Invalid favorite preset identity");
  EXPECT_EQ(set_text(favorites, true, identity(1).substr(1), true), "Invalid favorite preset identity");
  EXPECT_EQ(set_text(favorites, true, identity(1), false), "ok");
  EXPECT_FALSE(favorites.take_changed()) << "removing what is not there changes nothing";
  // 300 native and 212 managed fill the 512; the same identity may stand in both sets.
  for (unsigned n = 0; n < 300; ++n) {
    ASSERT_EQ(set_text(favorites, true, identity(n), true), "ok");
  }
  for (unsigned n = 0; n < 212; ++n) {
    // These 212 identities are also in the native set. They bring the total to 512 only because
    // the sets are counted separately.
    ASSERT_EQ(set_text(favorites, false, identity(n), true), "ok");
  }
  EXPECT_TRUE(favorites.take_changed());
  EXPECT_FALSE(favorites.take_changed()) << "taken once";
  // A new identity is refused at the limit, but the next call succeeds: identity(5) is already in
  // the managed set, so the total would not grow.
  EXPECT_EQ(set_text(favorites, false, identity(600), true), "This synth has reached its 512 project favorites limit");
  EXPECT_EQ(set_text(favorites, false, identity(5), true), "ok") << "already a favourite";
  EXPECT_FALSE(favorites.take_changed());
  EXPECT_TRUE(favorites.preset_favorites_contains(true, identity(299)));
  // Native holds 0 to 299 and managed 0 to 211, so 299 tells the two sets apart.
  EXPECT_FALSE(favorites.preset_favorites_contains(false, identity(299)));
  EXPECT_EQ(set_text(favorites, true, identity(299), false), "ok");
  EXPECT_TRUE(favorites.take_changed());
  EXPECT_FALSE(favorites.preset_favorites_contains(true, identity(299)));
}

TEST(ProjectPresetFavorites, SavedDocumentIsSortedAndRestoresTheSameSets) {
  ProjectPresetFavorites favorites;
  ASSERT_EQ(set_text(favorites, true, identity(3), true), "ok");
  ASSERT_EQ(set_text(favorites, true, identity(1), true), "ok");
  ASSERT_EQ(set_text(favorites, false, identity(2), true), "ok");
  const std::string saved = favorites.preset_favorites_to_json();
  // 3 was added before 1, so the order comes from sorting and not from insertion. This makes equal
  // sets save as equal text.
  EXPECT_EQ(saved, "{\"native\":[\"" + identity(1) + "\",\"" + identity(3) + "\"],\"managed\":[\"" + identity(2) + "\"]}");
  ProjectPresetFavorites restored;
  ASSERT_TRUE(restored.preset_favorites_from_json(saved));
  EXPECT_EQ(restored.preset_favorites_to_json(), saved);
  EXPECT_FALSE(restored.take_changed()) << "a restore is not an edit";
  // An empty text counts as a project without favourites: it succeeds and clears the three
  // restored ones.
  ASSERT_TRUE(restored.preset_favorites_from_json(""));
  EXPECT_EQ(restored.preset_favorites_to_json(), "{\"native\":[],\"managed\":[]}");
  EXPECT_EQ(ProjectPresetFavorites().preset_favorites_to_json(), "{\"native\":[],\"managed\":[]}");
}

TEST(ProjectPresetFavorites, RefusedDocumentsLeaveTheSetsAlone) {
  std::string many = "{\"native\":[";
  // One more than the limit. At 66 bytes for each quoted identity plus commas and frame, the text
  // has 34396 bytes, so it is refused for its count and not for its size.
  for (unsigned n = 0; n < 513; ++n) {
    many += (n == 0 ? "\"" : ",\"") + identity(n) + "\"";
  }
  many += "],\"managed\":[]}";
  std::string duplicates = "{\"native\":[";
  // Holds 600 entries, but n % 3 leaves three different identities. Its 40225 bytes also stay
  // under the size bound, so it has to be accepted.
  for (unsigned n = 0; n < 600; ++n) {
    duplicates += (n == 0 ? "\"" : ",\"") + identity(n % 3) + "\"";
  }
  duplicates += "],\"managed\":[]}";
  struct Case {
    const char* name;
    std::string document;
    std::string expected;  // empty: the reader's own message, whatever it says
  };
  // The first three rows are refused by the favourites' own rules, with fixed texts. The others
  // already fail in the reader, where the kind is checked and the text only has to be present.
  const std::vector<Case> cases = {
      {"over the bound", std::string(40961, ' '), "Preset favorites exceed project bound"},
      {"513 identities", many, "Invalid project preset favorites"},
      {"bad identity", "{\"native\":[\"abc\"],\"managed\":[]}", "Invalid project preset favorites"},
      {"extra key", "{\"native\":[],\"managed\":[],\"more\":[]}", ""},
      {"missing managed", "{\"native\":[]}", ""},
      {"repeated key", "{\"native\":[],\"native\":[]}", ""},
      {"not an array", "{\"native\":{},\"managed\":[]}", ""},
      {"not JSON", "{\"native\":[]", ""},
      {"trailing text", "{\"native\":[],\"managed\":[]} x", ""},
  };
  for (const Case& c : cases) {
    ProjectPresetFavorites favorites;
    // Gives the sets some content, so that a refused restore which cleared or replaced them would
    // show.
    ASSERT_EQ(set_text(favorites, true, identity(7), true), "ok");
    const std::string before = favorites.preset_favorites_to_json();
    auto restored = favorites.preset_favorites_from_json(c.document);
    ASSERT_FALSE(restored) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(restored.error().text(), c.expected) << c.name;
    } else {
      EXPECT_EQ(restored.error().kind, FavoritesError::Kind::unreadable) << c.name;
      EXPECT_FALSE(restored.error().text().empty()) << c.name;
    }
    EXPECT_TRUE(favorites.preset_favorites_contains(true, identity(7))) << c.name;
    // The refused bytes are what the project saves, unchanged, until a favourite changes.
    EXPECT_EQ(favorites.preset_favorites_to_json(), c.document) << c.name;
    ASSERT_EQ(set_text(favorites, true, identity(7), true), "ok");
    EXPECT_EQ(favorites.preset_favorites_to_json(), c.document) << c.name << ": a set that changes nothing";
    // Adding 8 to the managed set is a real change: the kept text is dropped and the sets are
    // written again. The result also differs from the earlier text, which held only 7.
    ASSERT_EQ(set_text(favorites, false, identity(8), true), "ok");
    EXPECT_NE(favorites.preset_favorites_to_json(), c.document) << c.name;
    EXPECT_NE(favorites.preset_favorites_to_json(), before) << c.name;
  }
  ProjectPresetFavorites favorites;
  EXPECT_TRUE(favorites.preset_favorites_from_json(duplicates)) << "repeats within a set count once";
}

// A project whose favourites no longer read keeps them: saved again byte for byte, until the user
// changes a favourite (removing one counts), and a later restore that reads replaces the kept bytes.
TEST(ProjectPresetFavorites, ARefusedDocumentSurvivesSavesUntilAFavouriteChanges) {
  // The first identity is valid and the second is not. The document is refused as a whole, so
  // identity(1) must not appear in the sets later.
  const std::string corrupted = "{\"native\":[\"" + identity(1) + "\",\"ABC\"],\"managed\":[]}";
  ProjectPresetFavorites favorites;
  ASSERT_FALSE(favorites.preset_favorites_from_json(corrupted));
  EXPECT_FALSE(favorites.take_changed());
  EXPECT_EQ(favorites.preset_favorites_to_json(), corrupted);
  // A second save gives the same text, so saving does not use up the kept bytes.
  EXPECT_EQ(favorites.preset_favorites_to_json(), corrupted);
  ASSERT_EQ(set_text(favorites, true, identity(2), false), "ok");  // not a favourite: nothing changes
  EXPECT_EQ(favorites.preset_favorites_to_json(), corrupted);

  ASSERT_TRUE(favorites.preset_favorites_from_json(""));
  EXPECT_EQ(favorites.preset_favorites_to_json(), "{\"native\":[],\"managed\":[]}");

  ASSERT_FALSE(favorites.preset_favorites_from_json(corrupted));
  ASSERT_EQ(set_text(favorites, true, identity(2), true), "ok");
  EXPECT_TRUE(favorites.take_changed());
  // Only the new favourite is written. Once an edit replaces the kept text, nothing from the
  // refused document is carried over.
  EXPECT_EQ(favorites.preset_favorites_to_json(), "{\"native\":[\"" + identity(2) + "\"],\"managed\":[]}");
}

TEST(PresetFavoritesDocument, DecodesBothSetsAndGivesTheDecodersTexts) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The managed key comes first and its list is b, a, b. Decoding accepts either key order, sorts
  // the list and drops the repeat; writing puts native first again.
  const auto decoded = preset_favorites_document_from_json(R"({"managed":[")" + b + R"(",")" + a + R"(",")" + b + R"("],"native":[]})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->managed, (std::vector<std::string>{a, b}));
  EXPECT_EQ(preset_favorites_document_to_json(*decoded), R"({"native":[],"managed":[")" + a + R"(",")" + b + R"("]})");
  // An array is read by position, native first and managed second. "x" passes because identities
  // are not checked at this level.
  EXPECT_EQ(preset_favorites_document_from_json(R"([[],["x"]])")->managed, std::vector<std::string>{"x"});

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"native":[]})", "missing field `managed`"},
      {R"({"native":[],"managed":[],"more":[]})", "unknown field `more`, expected `native` or `managed`"},
      {R"({"native":null,"managed":[]})", "invalid type: null, expected a sequence"},
      {R"({"native":[],"native":[]})", "duplicate field `native`"},
      {R"([[]])", "invalid length 1, expected struct Document with 2 elements"},
  };
  for (const Case& test : cases) {
    const auto refused = preset_favorites_document_from_json(test.text);
    ASSERT_FALSE(refused) << test.text;
    // The exact text is compared, so a change of wording in the decoder breaks this test.
    EXPECT_EQ(refused.error().message, test.message);
  }
}

TEST(ProjectPresetFavorites, RestoresAtTheBoundsAndRefusesPastThem) {
  std::string full = R"({"native":[)";
  for (unsigned n = 0; n < 512; ++n) full += (n == 0 ? "\"" : ",\"") + identity(n) + "\"";
  full += R"(],"managed":[]})";
  ProjectPresetFavorites favorites;
  EXPECT_TRUE(favorites.preset_favorites_from_json(full)) << "512 identities";
  // The empty document has 26 characters, so the spaces fill the text exactly to the bound.
  // Trailing spaces count towards the size but do not spoil the document.
  const std::string padded = R"({"native":[],"managed":[]})" + std::string(kFavoritesDocumentBound - 26, ' ');
  ASSERT_EQ(padded.size(), kFavoritesDocumentBound);
  EXPECT_TRUE(favorites.preset_favorites_from_json(padded));
  // A successful restore replaces the sets and does not merge: identity(0) came from the full
  // document and is gone.
  EXPECT_FALSE(favorites.preset_favorites_contains(true, identity(0)));
  std::string upper = identity(1);
  // Digit 10 of identity(1) is a 0, so this puts one capital letter into an otherwise valid
  // identity. A restore applies the same lower-case rule as an edit, with a text of its own.
  upper[10] = 'A';
  const auto refused = favorites.preset_favorites_from_json(R"({"native":[")" + upper + R"("],"managed":[]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid project preset favorites");
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
