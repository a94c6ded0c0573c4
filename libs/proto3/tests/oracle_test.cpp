// libprotobuf as an independent oracle: it must read what we write and we must read what it writes,
// with equal values and, for canonical input, equal bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sample.pb.h"
#include "sample_codec.hpp"
#include "test_bytes.hpp"

namespace brindlex::proto3::sample {
namespace {

using Oracle = brindlex::proto3::test::Sample;

// Compares one level and recurses into child and children. A failed ASSERT returns from the
// current call only: it keeps this level from indexing lists of unequal length, while the caller
// carries on with its own fields.
void expect_same(const Sample& ours, const Oracle& theirs, int depth = 0) {
  EXPECT_EQ(ours.small, theirs.small());
  EXPECT_EQ(ours.large, theirs.large());
  EXPECT_EQ(ours.flag, theirs.flag());
  // Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself; comparing the doubles would do
  // neither.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ours.real), std::bit_cast<std::uint64_t>(theirs.real()));
  EXPECT_EQ(ours.text, theirs.text());
  EXPECT_EQ(std::string(ours.data.begin(), ours.data.end()), theirs.data());
  EXPECT_EQ(ours.counts, std::vector<std::uint32_t>(theirs.counts().begin(), theirs.counts().end()));
  ASSERT_EQ(ours.child.size(), theirs.has_child() ? 1U : 0U);
  if (!ours.child.empty()) {
    expect_same(ours.child.front(), theirs.child(), depth + 1);
  }
  ASSERT_EQ(ours.children.size(), static_cast<std::size_t>(theirs.children_size()));
  for (std::size_t index = 0; index < ours.children.size(); ++index) {
    expect_same(ours.children[index], theirs.children(static_cast<int>(index)), depth + 1);
  }
  // Presence is compared apart from the value, because an absent field also reads as 0 from
  // libprotobuf and would pass for a present zero.
  EXPECT_EQ(ours.maybe.has_value(), theirs.has_maybe());
  if (ours.maybe) {
    EXPECT_EQ(*ours.maybe, theirs.maybe());
  }
  EXPECT_EQ(ours.maybe_real.has_value(), theirs.has_maybe_real());
  if (ours.maybe_real) {
    EXPECT_EQ(*ours.maybe_real, theirs.maybe_real());
  }
  EXPECT_EQ(static_cast<std::int32_t>(ours.kind), static_cast<std::int32_t>(theirs.kind()));
  ASSERT_EQ(ours.kinds.size(), static_cast<std::size_t>(theirs.kinds_size()));
  for (std::size_t index = 0; index < ours.kinds.size(); ++index) {
    // Our side stores enumerations as uint32, so the cast restores the sign: 4294967295 compares
    // as -1.
    EXPECT_EQ(static_cast<std::int32_t>(ours.kinds[index]), theirs.kinds(static_cast<int>(index)));
  }
  EXPECT_EQ(ours.names, std::vector<std::string>(theirs.names().begin(), theirs.names().end()));
  switch (theirs.choice_case()) {
    // std::get throws if our variant holds another alternative, so a disagreement about which
    // member is set also fails the test.
    case Oracle::kChoiceNumber: EXPECT_EQ(std::get<std::uint32_t>(ours.choice), theirs.choice_number()); break;
    case Oracle::kChoiceText: EXPECT_EQ(std::get<std::string>(ours.choice), theirs.choice_text()); break;
    case Oracle::CHOICE_NOT_SET: EXPECT_TRUE(std::holds_alternative<std::monostate>(ours.choice)); break;
  }
}

// Samples with every field shape, from a fixed seed so a failure reproduces.
Sample random_sample(std::mt19937_64& random, int depth) {
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  // The shift of 0 to 63 spreads the magnitudes: unshifted values need up to ten varint bytes,
  // while a shift of 63 leaves 0 or 1. Plain random() would give almost only the longest forms.
  auto number = [&]() -> std::uint64_t { return random() >> (random() % 64); };
  Sample s;
  if (chance(70)) s.small = static_cast<std::uint32_t>(number());
  if (chance(70)) s.large = number();
  s.flag = chance(50);
  // Scales by 2^-20 to 2^19, so fractions occur as well as whole numbers: 3 with exponent -1
  // becomes 1.5.
  if (chance(60)) s.real = std::ldexp(static_cast<double>(number()), static_cast<int>(random() % 40) - 20);
  // The two bytes at the end are one non-ASCII character. The text must stay valid UTF-8, since
  // both readers refuse a string that is not.
  if (chance(60)) s.text = std::string(random() % 20, 'a') + "\xc3\xa9";
  if (chance(60)) s.data = std::vector<std::uint8_t>(random() % 20, static_cast<std::uint8_t>(random()));
  for (std::size_t index = random() % 6; index > 0; --index) s.counts.push_back(static_cast<std::uint32_t>(number()));
  // The depth limit ends the recursion: the root is depth 0, so nesting goes at most three levels
  // down.
  if (depth < 3 && chance(40)) s.child.push_back(random_sample(random, depth + 1));
  if (depth < 3) {
    for (std::size_t index = random() % 3; index > 0; --index) s.children.push_back(random_sample(random, depth + 1));
  }
  // A present zero is made on purpose: an optional field must be written even when it holds the
  // default, unlike a plain one.
  if (chance(50)) s.maybe = chance(30) ? 0 : number();
  if (chance(50)) s.maybe_real = chance(30) ? 0.0 : -1.5;
  if (chance(50)) s.kind = static_cast<std::uint32_t>(random() % 3);
  for (std::size_t index = random() % 4; index > 0; --index) s.kinds.push_back(static_cast<std::uint32_t>(random() % 3));
  // A length of 0 is possible, and an empty entry still counts as an element of the list.
  for (std::size_t index = random() % 3; index > 0; --index) s.names.push_back(std::string(random() % 4, 'n'));
  switch (random() % 3) {
    case 1: s.choice = static_cast<std::uint32_t>(number()); break;
    case 2: s.choice = std::string(random() % 3, 'c'); break;
    default: break;
  }
  return s;
}

// Each round passes through our encoder, libprotobuf's parser, its serializer and our decoder,
// with a check after each step, so a failure shows which step went wrong.
TEST(Proto3Oracle, AgreesWithLibprotobufBothWays) {
  std::mt19937_64 random(20261218);
  for (int round = 0; round < 300; ++round) {
    const Sample sample = random_sample(random, 0);
    const auto ours = encode(sample);

    Oracle parsed;
    ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << round;
    expect_same(sample, parsed);

    // Canonical bytes: libprotobuf writes exactly what we write.
    std::string theirs;
    ASSERT_TRUE(parsed.SerializeToString(&theirs));
    // Equal bytes need the same field order, the same omission of defaults and the shortest
    // varints, which is stricter than equal values.
    EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs) << round;

    const auto decoded = decode(Bytes(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, sample) << round;
  }
}

TEST(Proto3Oracle, ReadsUnpackedAndMergedInputAsLibprotobufDoes) {
  // Unpacked counts, a child twice, a scalar twice and an unknown field: both readers must agree.
  const auto input = bytes_of({0x38, 0x01, 0x38, 0x02, 0x42, 0x02, 0x08, 0x01, 0x08, 0x03, 0x42, 0x02,
                               0x10, 0x04, 0x08, 0x05, 0xa0, 0x06, 0x07, 0x68, 0x01, 0x68, 0x02});
  // Both should end with counts {1, 2}, one child with small 1 and large 4, small 5 because it
  // follows the 3, and kinds {1, 2}. Field 100 has no counterpart in Sample and is not compared.
  Oracle theirs;
  ASSERT_TRUE(theirs.ParseFromArray(input.data(), static_cast<int>(input.size())));
  const auto ours = decode(input);
  ASSERT_TRUE(ours.has_value()) << ours.error().text();
  expect_same(*ours, theirs);
}

TEST(Proto3Oracle, BothRefuseMalformedInput) {
  // In order: a varint cut short, one of eleven bytes, field number 0, wire type 6, a length of 3
  // with one byte left, broken UTF-8, and one nesting level too many.
  const std::vector<std::vector<std::uint8_t>> inputs = {
      bytes_of({0x08, 0x80}),
      bytes_of({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
      bytes_of({0x00, 0x01}),
      bytes_of({0x1e}),
      bytes_of({0x32, 0x03, 0x61}),
      bytes_of({0x2a, 0x02, 0xc3, 0x28}),
      nested_children(101),
  };
  for (const auto& input : inputs) {
    Oracle theirs;
    EXPECT_FALSE(theirs.ParseFromArray(input.data(), static_cast<int>(input.size())));
    // Only the refusal is compared here, as the two libraries word their errors differently.
    EXPECT_FALSE(decode(input).has_value());
  }
  // The other side of the limit: 100 levels must pass where 101 fail, so an off-by-one in either
  // direction shows.
  const auto deepest = nested_children(100);
  Oracle theirs;
  EXPECT_TRUE(theirs.ParseFromArray(deepest.data(), static_cast<int>(deepest.size())));
  EXPECT_TRUE(decode(deepest).has_value());
}

// Nested sizes come from the sizer's table: deep chains, many messages (beyond the table's inline
// slots) and packed runs at every level must give libprotobuf's bytes, and the same bytes as a
// writer that sizes each nested message where it writes it.
TEST(Proto3Oracle, NestedSizesAgreeWithLibprotobufAtEveryDepth) {
  std::mt19937_64 random(4040);
  // At depth 97 the leaves sit at level 98 and their inner child at 99, which still fits.
  for (const int depth : {1, 2, 7, 40, 97}) {  // libprotobuf reads 100 levels at most
    for (const std::size_t leaves : {std::size_t{0}, std::size_t{3}, std::size_t{700}}) {
      Sample root;
      Sample* node = &root;
      for (int level = 0; level < depth; ++level) {
        node->small = static_cast<std::uint32_t>(random());
        // A packed run of mixed widths: 1 takes one byte and 300 takes two, so the run's byte
        // length differs from its element count.
        node->counts = {static_cast<std::uint32_t>(random()), 1, 300};
        // Lengths reach 199, so the length prefix is sometimes one byte and, from 128 on, two. A
        // wrong inner size would shift the sizes of the messages around it.
        node->text.assign(random() % 200, 't');
        // The pointer stays valid because each child vector receives just this one element and is
        // never grown again.
        node = &node->child.emplace_back();
      }
      for (std::size_t index = 0; index < leaves; ++index) {
        // This reference must not outlive the iteration: the next emplace_back may move the
        // elements.
        Sample& leaf = node->children.emplace_back();
        leaf.large = random() >> (random() % 64);
        leaf.kinds = {1, 2};
        // Every fiftieth leaf gets a further level, 14 of the 700, so sizes of nested and flat
        // siblings are interleaved.
        if (index % 50 == 0) leaf.child.emplace_back().text = "inner";
      }
      const auto ours = encode(root);

      Oracle parsed;
      ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << depth << " " << leaves;
      std::string theirs;
      ASSERT_TRUE(parsed.SerializeToString(&theirs));
      EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs) << depth << " " << leaves;

      // The second way to the same bytes: encode_sample runs once to obtain the size and once more
      // into a buffer of exactly that size. Both runs must visit the same fields in the same
      // order, or the sizes no longer fit the output.
      std::vector<std::uint8_t> resized(encoded_size([&](auto& sink) { encode_sample(sink, root); }));
      Writer writer(resized);
      encode_sample(writer, root);
      EXPECT_TRUE(writer.complete());
      EXPECT_EQ(resized, ours) << depth << " " << leaves;
    }
  }
}

}  // namespace
}  // namespace brindlex::proto3::sample
