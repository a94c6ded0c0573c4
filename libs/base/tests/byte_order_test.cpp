// Each width both ways at an offset, against bytes written out by hand, and the writer's appends.
#include "brindlex/base/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace brindlex::base {
namespace {

TEST(ByteOrder, ReadsAndWritesEachWidthAtAnOffset) {
  const std::array<std::uint8_t, 9> bytes{0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(read_le<std::uint8_t>(bytes, 8), 0x88u);
  EXPECT_EQ(read_le<std::uint16_t>(bytes, 1), 0x0201u);
  EXPECT_EQ(read_le<std::uint32_t>(bytes, 1), 0x04030201u);
  EXPECT_EQ(read_le<std::uint64_t>(bytes, 1), 0x8807060504030201u);

  std::array<std::uint8_t, 9> out{};
  write_le<std::uint64_t>(out, 1, 0x8807060504030201u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 9>{0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88}));
  write_be<std::uint32_t>(out, 0, 0x0A0B0C0Du);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[3], 0x0D);
  EXPECT_EQ(out[4], 0x04) << "nothing past the integer";
}

TEST(ByteOrder, TheWriterAppendsLittleEndianIntegersBytesAndTexts) {
  std::vector<std::uint8_t> out{0xFF};
  ByteWriter writer(out);
  writer.text("QX");
  writer.le<std::uint16_t>(0xBEEF);
  writer.le<std::uint32_t>(1);
  writer.bytes(std::array<std::uint8_t, 2>{7, 8});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 'Q', 'X', 0xEF, 0xBE, 1, 0, 0, 0, 7, 8}));
}

}  // namespace
}  // namespace brindlex::base
