/*
 * Checks UUID parsing, printing, ordering and generation. Parsing takes a mask of allowed text
 * forms and returns an empty optional on refusal; whichever form was read, printing gives the
 * lowercase hyphenated one. Name-based ids are deterministic, so they are compared with literals.
 * Random ids are checked by their version and variant bits and by not repeating, both within one
 * process and between a forked child and its parent.
 */
#include "brindlex/base/uuid.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "brindlex/test_support/child_process.hpp"

namespace brindlex::base {
namespace {

// The namespaces are parsed during static initialization and dereferenced without a check, so
// these literals must stay parseable.
const Uuid kDnsNamespace = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8", UuidForms::all);
const Uuid kUrlNamespace = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8", UuidForms::all);
const Uuid kOidNamespace = *Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8", UuidForms::all);

// Expected values computed independently with Python's uuid.uuid5.
TEST(UuidV5, MatchesIndependentVectors) {
  struct Case {
    Uuid name_space;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {kDnsNamespace, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {kUrlNamespace, "", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
      {kOidNamespace, "h\xc3\xa9llo", "0b29578e-6727-587a-97bc-9652153ea05c"},
  };
  for (const Case& c : cases) {
    const Uuid result = Uuid::v5(c.name_space, c.name);
    EXPECT_EQ(result.to_string(), c.expected) << c.name;
    // The version is the first digit of the third group, such as the 5 in 5372.
    EXPECT_EQ(result.version(), 5);
  }
  // Two steps, the first result used as the namespace of the second.
  EXPECT_EQ(Uuid::v5(Uuid::v5(kDnsNamespace, "clap"), "com.example.synth").to_string(),
            "afb7f9ae-28e4-5cc4-a1a9-f43b1c66c700");
}

TEST(UuidParse, AcceptsEachStandardFormWhenAllowed) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string forms[] = {
      canonical,
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (const auto& text : forms) {
    const auto parsed = Uuid::parse(text, UuidForms::all);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->to_string(), canonical);
    const Uuid::Text characters = parsed->text();
    // Building the string from the array's whole size also proves that it holds exactly 36
    // characters, with no terminator counted.
    EXPECT_EQ(std::string(characters.data(), characters.size()), canonical);
  }
}

TEST(UuidParse, RefusesMalformedTextAndFormsNotAllowed) {
  struct Case {
    std::string text;
    // Several rows are well-formed text that the test above accepts under all; here the narrower
    // mask alone is the reason for refusal.
    UuidForms forms;
  };
  // The colon follows 9 in ASCII and g follows f, so those rows catch a digit range that is one
  // too wide. The row starting with NUL passes its length of 36 explicitly, because a plain
  // literal would end at the NUL and become an empty string.
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", UuidForms::all},  // trailing space
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8", UuidForms::all},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", UuidForms::all},  // short
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", UuidForms::all},  // hyphen moved
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", UuidForms::all},  // not a digit
      {"g6a7b810-9dad-11d1-80b4-00c04fd430c8", UuidForms::all},  // not a digit, first
      {"6ba7b810-9dad-11d1-80b4-00c04fd43:c8", UuidForms::all},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430\xc3\xa9", UuidForms::all},  // a byte above 127
      {std::string("\0ba7b810-9dad-11d1-80b4-00c04fd430c8", 36), UuidForms::all},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8)", UuidForms::all},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", UuidForms::all},
      {"6ba7b8109dad11d180b400c04fd430c8", UuidForms::canonical},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", UuidForms::canonical},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", UuidForms::hyphenated | UuidForms::simple},
      {"", UuidForms::all},
      // Braces and the URN prefix go only around the hyphenated form; hyphens only where it puts them.
      {"{6ba7b8109dad11d180b400c04fd430c8}", UuidForms::all},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", UuidForms::all},
      {"urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", UuidForms::all},
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", UuidForms::all},
      {"6ba7b810-9dad-11d1-80b4-00c04fd4", UuidForms::all},  // 32 characters with hyphens
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", UuidForms::simple | UuidForms::braced | UuidForms::urn},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Uuid::parse(c.text, c.forms).has_value()) << c.text;
  }
}

TEST(Uuid, OrdersByBytesAndKnowsNil) {
  // The low value has its one set bit in the last byte, the high value in the first, so the first
  // byte must decide. Bytes must also compare as unsigned: as a signed byte, 0x80 would be -128
  // and sort below 0.
  const Uuid low = *Uuid::parse("00000000-0000-0000-0000-000000000001", UuidForms::all);
  const Uuid high = *Uuid::parse("80000000-0000-0000-0000-000000000000", UuidForms::all);
  EXPECT_LT(low, high);
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_FALSE(low.is_nil());
  // One byte short of the 16 a UUID needs.
  EXPECT_FALSE(Uuid::from_bytes(std::vector<std::uint8_t>(15)).has_value());
  EXPECT_EQ(Uuid::from_bytes(low.bytes())->to_string(), low.to_string());
}

TEST(Uuid, RandomV4HasVersionAndVariantAndDiffers) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const auto uuid = Uuid::random_v4();
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->version(), 4);
    // The variant is the top two bits of byte 8, which must be 10: for example 0xb3 & 0xc0 is
    // 0x80.
    EXPECT_EQ(uuid->bytes()[8] & 0xc0, 0x80);
    seen.insert(*uuid);
  }
  // The set drops duplicates, so a smaller size would mean a repeated id.
  EXPECT_EQ(seen.size(), 64U);
}

// Ids come from a buffer refilled a few KiB at a time: across several refills none repeats.
TEST(Uuid, RandomV4NeverRepeatsAcrossRefills) {
  std::set<Uuid> seen;
  // This gives 768 + 7 = 775 draws, or 12,400 bytes at 16 bytes an id, which runs past three spans
  // of 4,096 bytes.
  constexpr int kCount = 3 * 4096 / 16 + 7;
  for (int i = 0; i < kCount; ++i) {
    const auto uuid = Uuid::random_v4();
    ASSERT_TRUE(uuid.has_value());
    ASSERT_EQ(uuid->version(), 4);
    ASSERT_TRUE(seen.insert(*uuid).second) << "repeated at draw " << i;
  }
}

// A forked child starts from a copy of its parent's memory, buffer included: its ids must not be
// the ones its parent draws next.
TEST(Uuid, RandomV4InAForkedChildDiffersFromItsParent) {
  // Without this draw the buffer could be empty at the fork, and the child would fill its own
  // without putting the copied bytes to the test.
  ASSERT_TRUE(Uuid::random_v4().has_value());  // the parent's buffer now holds unread bytes
  const auto child = test_support::run_in_child([] {
    const auto uuid = Uuid::random_v4();
    if (!uuid) return 1;
    std::fputs(uuid->to_string().c_str(), stdout);
    // Flushing here turns a failed write into a nonzero result instead of leaving the text in the
    // stdio buffer.
    return std::fflush(stdout) == 0 ? 0 : 1;
  });
  ASSERT_EQ(child.status, 0) << child.standard_error;
  // The canonical form refuses extra characters, so stray output from the child fails here too.
  const auto from_child = Uuid::parse(child.standard_output, UuidForms::canonical);
  ASSERT_TRUE(from_child.has_value()) << child.standard_output;
  // This is the parent's first draw since before the fork, hence the id a child reading the copied
  // buffer would have produced.
  const auto parent_next = Uuid::random_v4();
  ASSERT_TRUE(parent_next.has_value());
  EXPECT_NE(*from_child, *parent_next);
  EXPECT_EQ(from_child->version(), 4);
}

}  // namespace
}  // namespace brindlex::base
