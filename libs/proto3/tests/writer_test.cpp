/*
 * Checks the proto3 writer through the Sample codec in three ways. A table compares encoded
 * samples with exact wire bytes, a sweep over value widths checks that the size computed
 * beforehand fills a buffer exactly and that the bytes decode to the same sample, and a last test
 * gives the writer buffers of the wrong size.
 */
#include "brindlex/proto3/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "sample_codec.hpp"
#include "test_bytes.hpp"

namespace brindlex::proto3::sample {
namespace {

struct WriteCase {
  const char* name;
  Sample sample;
  std::vector<std::uint8_t> expected;
};

// Starts from a default Sample and applies one change, so that a table row names just the fields
// it is about.
Sample with(auto&& change) {
  Sample sample;
  change(sample);
  return sample;
}

TEST(Proto3Writer, WritesCanonicalBytes) {
  const std::vector<WriteCase> cases = {
      {"all defaults", Sample{}, {}},
      {"negative zero is a default", with([](Sample& s) { s.real = -0.0; }), {}},
      {"present optionals hold defaults",
       with([](Sample& s) {
         s.maybe = 0;
         s.maybe_real = 0.0;
       }),
       bytes_of({0x50, 0x00, 0x59, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"empty nested message", with([](Sample& s) { s.child.emplace_back(); }), bytes_of({0x42, 0x00})},
      {"ascending order",
       with([](Sample& s) {
         // Set first but expected last: the key 0x60 is field 12, and the bytes follow field
         // numbers, not the order of assignment.
         s.kind = 1;
         s.small = 150;
         s.text = "hi";
         s.flag = true;
       }),
       bytes_of({0x08, 0x96, 0x01, 0x18, 0x01, 0x2a, 0x02, 0x68, 0x69, 0x60, 0x01})},
      {"packed counts", with([](Sample& s) { s.counts = {0, 1, 300}; }),
       bytes_of({0x3a, 0x04, 0x00, 0x01, 0xac, 0x02})},
      {"negative enumeration sign-extended", with([](Sample& s) { s.kind = 0xffffffffU; }),
       bytes_of({0x60, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"double little-endian", with([](Sample& s) { s.real = 1.0; }),
       bytes_of({0x21, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {"repeated messages", with([](Sample& s) { s.children = {Sample{}, with([](Sample& c) { c.small = 2; })}; }),
       bytes_of({0x4a, 0x00, 0x4a, 0x02, 0x08, 0x02})},
      {"oneof member holding its default", with([](Sample& s) { s.choice = 0U; }), bytes_of({0x78, 0x00})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.sample), c.expected) << c.name;
  }
}

TEST(Proto3Writer, SizesMatchWhatIsWritten) {
  // Varint lengths change at every 7-bit boundary, and nested lengths feed their parents' sizes.
  for (int bits = 0; bits <= 64; ++bits) {
    // Widths 0 and 1 both give 1, 7 gives 127 and 8 gives 255. Width 64 is a case of its own
    // because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t value = bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                           : (std::uint64_t{1} << bits) - (bits == 0 ? 0 : 1);
    Sample sample;
    sample.large = value;
    sample.child.push_back(with([&](Sample& c) {
      c.large = value;
      c.text.assign(static_cast<std::size_t>(bits) * 5, 'x');
    }));
    // The same encode_sample call runs against a counting sink here and a real writer below, so
    // any disagreement between the two shows up as an incomplete buffer.
    const auto size = encoded_size([&](auto& sink) { encode_sample(sink, sample); });
    std::vector<std::uint8_t> out(size);
    Writer writer(out);
    encode_sample(writer, sample);
    EXPECT_TRUE(writer.complete()) << bits;
    EXPECT_EQ(decode(out).value(), sample) << bits;
  }
}

TEST(Proto3Writer, ReportsAnIncompleteBuffer) {
  Sample sample;
  sample.text = "abcdef";
  // The text alone takes eight bytes: key, length and six letters.
  std::vector<std::uint8_t> small(4);
  Writer short_writer(small);
  encode_sample(short_writer, sample);
  EXPECT_FALSE(short_writer.complete());

  // Space left over counts as incomplete too, since complete() stands for an exact fill.
  std::vector<std::uint8_t> large(20);
  Writer long_writer(large);
  encode_sample(long_writer, sample);
  EXPECT_FALSE(long_writer.complete());
}

}  // namespace
}  // namespace brindlex::proto3::sample
