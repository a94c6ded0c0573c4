/*
 * Feeds hand-written wire bytes to decode() and checks the exact error text or the exact field
 * values. No encoder takes part, so a mistake shared by reader and writer cannot cancel out. The
 * last test goes below the message level and drives read_varint through a bare Cursor, comparing
 * value, bytes consumed and kind of error with a simple loop.
 */
#include "brindlex/proto3/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sample_codec.hpp"
#include "test_bytes.hpp"

namespace brindlex::proto3::sample {
namespace {

// The name only labels a failure. The description must equal DecodeError::text() to the letter, so
// rewording a message there means changing these cases too.
struct MalformedCase {
  const char* name;
  std::vector<std::uint8_t> input;
  std::string description;
};

TEST(Proto3Reader, RefusesEveryMalformedForm) {
  // A key is the field number times 8 plus the wire type: 0x1e is 30 = 3 * 8 + 6, and 0xff 0x01 is
  // 255 = 31 * 8 + 7. The oversized key puts 0x10 in its fifth byte, 16 * 2^28 = 2^32, the first
  // value that needs more than 32 bits. For a field that may be packed, the error names the
  // element's wire type, hence "expected 0" for field 7.
  const std::vector<MalformedCase> cases = {
      {"truncated varint value", bytes_of({0x08, 0x80}), "truncated varint"},
      {"truncated key", bytes_of({0x80}), "truncated varint"},
      {"eleven-byte varint",
       bytes_of({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "varint is longer than 64 bits"},
      {"tenth byte beyond bit 63",
       bytes_of({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "varint is longer than 64 bits"},
      {"key beyond 32 bits", bytes_of({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), "field key exceeds 32 bits"},
      {"field number 0", bytes_of({0x00, 0x01}), "field number 0 is invalid"},
      {"group start", bytes_of({0x1b}), "field 3 has unknown wire type 3"},
      {"group end", bytes_of({0x1c}), "field 3 has unknown wire type 4"},
      {"wire type 6", bytes_of({0x1e}), "field 3 has unknown wire type 6"},
      {"wire type 7 on an unknown field", bytes_of({0xff, 0x01}), "field 31 has unknown wire type 7"},
      {"varint field as bytes", bytes_of({0x0a, 0x00}), "field 1 has wire type 2; expected 0"},
      {"double as varint", bytes_of({0x20, 0x00}), "field 4 has wire type 0; expected 1"},
      {"string as fixed32", bytes_of({0x2d, 0, 0, 0, 0}), "field 5 has wire type 5; expected 2"},
      {"message as varint", bytes_of({0x40, 0x00}), "field 8 has wire type 0; expected 2"},
      {"packed numbers as fixed64", bytes_of({0x39, 0, 0, 0, 0, 0, 0, 0, 0}), "field 7 has wire type 1; expected 0"},
      {"bytes past the end", bytes_of({0x32, 0x03, 0x61, 0x62}), "field 6 runs past the end of the input"},
      {"packed run past the end", bytes_of({0x3a, 0x05, 0x01}), "field 7 runs past the end of the input"},
      {"truncated varint inside a packed run", bytes_of({0x3a, 0x02, 0x01, 0x80}), "truncated varint"},
      {"truncated double", bytes_of({0x21, 0, 0, 0}), "field 4 runs past the end of the input"},
      {"known field with fixed32", bytes_of({0x7d, 0, 0, 0, 0}), "field 15 has wire type 5; expected 0"},
      {"truncated unknown fixed32", bytes_of({0xa5, 0x01, 0, 0}), "field 20 runs past the end of the input"},
      {"truncated unknown fixed64", bytes_of({0xf9, 0x01, 0}), "field 31 runs past the end of the input"},
      {"unknown field past the end", bytes_of({0xfa, 0x01, 0x02, 0x00}), "field 31 runs past the end of the input"},
      {"invalid UTF-8", bytes_of({0x2a, 0x02, 0xc3, 0x28}), "field 5 is not valid UTF-8"},
      {"UTF-8 surrogate", bytes_of({0x72, 0x03, 0xed, 0xa0, 0x80}), "field 14 is not valid UTF-8"},
      {"nested malformed", bytes_of({0x42, 0x02, 0x08, 0x80}), "truncated varint"},
      {"nested wrong type", bytes_of({0x4a, 0x02, 0x1a, 0x00}), "field 3 has wire type 2; expected 0"},
      {"nested 101 deep", nested_children(101), "messages are nested more than 100 deep"},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.input);
    // Stops before error() is asked of a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.description) << c.name;
  }
}

TEST(Proto3Reader, AcceptsNestingOfExactlyOneHundred) {
  const auto result = decode(nested_children(100));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const Sample* level = &*result;
  int depth = 0;
  // Counts links rather than messages: the root is not counted, so 100 nested children make 101
  // Samples.
  while (!level->child.empty()) {
    level = &level->child.front();
    ++depth;
  }
  EXPECT_EQ(depth, 100);
}

TEST(Proto3Reader, AppliesTheReadingRules) {
  // small twice (last wins), unknown fields of every wire type, counts unpacked then packed,
  // child twice (merged), kind written as a negative enumeration, uint32 beyond 32 bits.
  const auto input = bytes_of({
      0x08, 0x05,                                      // small = 5
      0xa0, 0x06, 0x01,                                // unknown field 100, varint
      0xa9, 0x06, 1, 2, 3, 4, 5, 6, 7, 8,              // unknown field 101, fixed64
      0xb2, 0x06, 0x02, 0xff, 0xff,                    // unknown field 102, bytes
      0xbd, 0x06, 1, 2, 3, 4,                          // unknown field 103, fixed32
      0x38, 0x07,                                      // counts += 7 (unpacked)
      0x3a, 0x03, 0x08, 0x96, 0x01,                    // counts += 8, 150 (packed)
      0x42, 0x02, 0x08, 0x01,                          // child.small = 1
      0x42, 0x02, 0x10, 0x02,                          // child.large = 2 (merged)
      0x08, 0x84, 0x80, 0x80, 0x80, 0x10,              // small = 2^32 + 4 -> low 32 bits 4
      0x60, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  // kind = -1
      0x82, 0x01, 0x01, 0x61, 0x78, 0x09,              // choice_text "a", then choice_number 9
  });
  const auto result = decode(input);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The later small replaces the 5 even though its value is cut to 32 bits; an oversized varint is
  // not an error for a uint32 field.
  EXPECT_EQ(result->small, 4U);
  // Unpacked and packed elements append to one list in input order. The last is 0x96 0x01, 22 +
  // 128 = 150.
  EXPECT_EQ(result->counts, (std::vector<std::uint32_t>{7, 8, 150}));
  ASSERT_EQ(result->child.size(), 1U);
  EXPECT_EQ(result->child.front().small, 1U);
  EXPECT_EQ(result->child.front().large, 2U);
  // The ten bytes hold 2^64 - 1, the wire form of -1. Sample keeps the low 32 bits, which are
  // 4294967295.
  EXPECT_EQ(result->kind, 4294967295U);
  // The key 0x82 0x01 is 130 = 16 * 8 + 2 and 0x78 is 120 = 15 * 8. Setting the number replaces
  // the text, as one variant holds both.
  EXPECT_EQ(result->choice, (std::variant<std::monostate, std::uint32_t, std::string>{9U}));
  EXPECT_FALSE(result->maybe.has_value());
  EXPECT_FALSE(result->maybe_real.has_value());
}

TEST(Proto3Reader, KeepsPresenceOfDefaults) {
  // An empty child, field 10 with value 0, and field 11 with only the top bit of its last byte
  // set, which in little-endian order is -0.0. None of them may be taken for absent.
  const auto result = decode(bytes_of({0x42, 0x00, 0x50, 0x00, 0x59, 0, 0, 0, 0, 0, 0, 0, 0x80}));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->child.size(), 1U);
  EXPECT_EQ(result->maybe, std::optional<std::uint64_t>{0});
  ASSERT_TRUE(result->maybe_real.has_value());
  // The sign has to be tested by itself, because -0.0 == 0.0 is true.
  EXPECT_TRUE(std::signbit(*result->maybe_real));

  // No bytes at all are a valid message in which each field has its default.
  const auto empty = decode({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Sample{});
}

// Byte at a time, as the wire format defines a varint: the reference for the reader's fast path.
std::optional<std::uint64_t> reference_varint(const std::vector<std::uint8_t>& bytes, std::size_t& used) {
  std::uint64_t value = 0;
  for (std::size_t index = 0; index < 10 && index < bytes.size(); ++index) {
    // The tenth byte is shifted by 63, so only 0 or 1 fits.
    if (index == 9 && bytes[index] > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(bytes[index] & 0x7f) << (7 * index);
    if (bytes[index] < 0x80) {
      // Set on success only; the caller must not rely on it after nullopt.
      used = index + 1;
      return value;
    }
  }
  // Input that ends early and input that is too long both give nullopt, so the test works out for
  // itself which error to expect.
  return std::nullopt;
}

TEST(Proto3Reader, VarintsAgreeWithAByteAtATimeReading) {
  // Every length from 1 to 11 bytes, canonical or padded with continuation bytes, with 0 to 12
  // bytes after it, so that both the path with ten bytes at hand and the one without are taken.
  std::mt19937_64 random(40);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t length = 1 + static_cast<std::size_t>(random() % 11);
    std::vector<std::uint8_t> bytes;
    // The | 0x80 sets the continuation bit; the cast then keeps the low eight bits, whose other
    // seven stay random.
    for (std::size_t index = 0; index + 1 < length; ++index) bytes.push_back(static_cast<std::uint8_t>(random() | 0x80));
    // One time in four the last byte is 0 or 1, so ten-byte varints that fit come up often enough.
    // A purely random last byte would nearly always overflow in tenth place.
    bytes.push_back(static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 2 : random() & 0x7f));
    const std::size_t after = static_cast<std::size_t>(random() % 13);
    for (std::size_t index = 0; index < after; ++index) bytes.push_back(static_cast<std::uint8_t>(random()));
    // The new size is at most the old one, so this never adds bytes. It can be 0, which tests a
    // cursor that starts at its end.
    if (random() % 8 == 0) bytes.resize(random() % (bytes.size() + 1));  // cut anywhere

    std::size_t used = 0;
    const auto expected = reference_varint(bytes, used);
    detail::Cursor cursor{bytes.data(), bytes.data() + bytes.size()};
    const auto read = detail::read_varint(cursor, 1);
    ASSERT_EQ(read.has_value(), expected.has_value()) << round;
    if (expected) {
      EXPECT_EQ(*read, *expected) << round;
      // The random bytes behind the varint must stay unread. A fast path that loads several bytes
      // at once could return the right value and still move too far.
      EXPECT_EQ(static_cast<std::size_t>(cursor.position - bytes.data()), used) << round;
    } else {
      // Fewer than ten bytes, all with the continuation bit, mean that the input ran out. all_of
      // is true for no bytes, so empty input counts as truncated as well. Other failures have a
      // tenth byte above 1.
      const bool ended = bytes.size() < 10 && std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b >= 0x80; });
      EXPECT_EQ(read.error().kind, ended ? DecodeError::Kind::truncated_varint : DecodeError::Kind::overlong_varint)
          << round;
    }
  }
}

}  // namespace
}  // namespace brindlex::proto3::sample
