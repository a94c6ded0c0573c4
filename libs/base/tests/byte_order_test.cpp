// Each width both ways at an offset, against bytes written out by hand, and the writer's appends.
#include "brindlex/base/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace brindlex::base {
namespace {

TEST(ByteOrder, ReadsAndWritesEachWidthAtAnOffset) {
  // Nine bytes let a 64-bit read at offset 1 end exactly on the last one, and the odd values at
  // both ends would expose a read that starts one place off.
  const std::array<std::uint8_t, 9> bytes{0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(read_le<std::uint8_t>(bytes, 8), 0x88u);
  EXPECT_EQ(read_le<std::uint16_t>(bytes, 1), 0x0201u);
  EXPECT_EQ(read_le<std::uint32_t>(bytes, 1), 0x04030201u);
  EXPECT_EQ(read_le<std::uint64_t>(bytes, 1), 0x8807060504030201u);
  EXPECT_EQ(read_be<std::uint16_t>(bytes, 1), 0x0102u);
  // Offset 5 covers 05 06 07 88, most significant byte first.
  EXPECT_EQ(read_be<std::uint32_t>(bytes, 5), 0x05060788u);
  EXPECT_EQ(read_be<std::uint64_t>(bytes, 0), 0xEE01020304050607u);

  std::array<std::uint8_t, 9> out{};
  write_le<std::uint64_t>(out, 1, 0x8807060504030201u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 9>{0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88}));
  // The earlier write left 0x04 at index 4, so finding it there afterwards shows that the
  // four-byte write stopped in time.
  write_be<std::uint32_t>(out, 0, 0x0A0B0C0Du);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[3], 0x0D);
  EXPECT_EQ(out[4], 0x04) << "nothing past the integer";
}

TEST(ByteOrder, TheWriterAppendsLittleEndianIntegersBytesAndTexts) {
  // The byte already present must stay in front: the writer appends to the caller's vector and
  // does not clear it.
  std::vector<std::uint8_t> out{0xFF};
  ByteWriter writer(out);
  writer.text("QX");
  writer.le<std::uint16_t>(0xBEEF);
  writer.le<std::uint32_t>(1);
  writer.bytes(std::array<std::uint8_t, 2>{7, 8});
  writer.be<std::uint16_t>(0x0102);
  // The text goes in with neither a length nor a terminator, and 0xBEEF appears as EF BE while the
  // big-endian 0x0102 appears as 1, 2.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 'Q', 'X', 0xEF, 0xBE, 1, 0, 0, 0, 7, 8, 1, 2}));
}

TEST(ByteOrder, TheReaderTakesEachIntegerOnlyWhenAllOfItIsThere) {
  const std::array<std::uint8_t, 7> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader reader(bytes);
  std::uint16_t little = 0;
  std::uint16_t big = 0;
  // Both orders move the same position: two 16-bit reads take four of the seven bytes.
  ASSERT_TRUE(reader.le(little));
  ASSERT_TRUE(reader.be(big));
  EXPECT_EQ(little, 0x0201u);
  EXPECT_EQ(big, 0x0304u);
  // The marker value shows that a refused read also leaves its output variable alone.
  std::uint32_t wide = 0xAAAAAAAAu;
  EXPECT_FALSE(reader.le(wide)) << "three bytes left";
  EXPECT_EQ(wide, 0xAAAAAAAAu);
  EXPECT_EQ(reader.position(), 4u) << "a refused read takes nothing";
  std::span<const std::uint8_t> run;
  // Three bytes remain, so four are refused and two are granted. That leaves one, which is why
  // skipping two fails and skipping one reaches the end.
  EXPECT_FALSE(reader.bytes(4, run));
  ASSERT_TRUE(reader.bytes(2, run));
  EXPECT_EQ(run[0], 0x05);
  EXPECT_FALSE(reader.skip(2));
  EXPECT_TRUE(reader.skip(1));
  EXPECT_TRUE(reader.at_end());
}

}  // namespace
}  // namespace brindlex::base
