// Zeroed blocks for bulk reads, small and of several huge pages.
#include "brindlex/platform/zeroed_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace brindlex::platform {
namespace {

TEST(ZeroedBlock, IsZeroWritableAndOwnedOnce) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4097}, (std::size_t{11} << 20) + 3}) {
    SCOPED_TRACE(size);
    auto block = ZeroedBlock::make(size);
    ASSERT_TRUE(block.has_value()) << block.error().text();
    ASSERT_EQ(block->size(), size);
    ASSERT_NE(block->data(), nullptr);
    EXPECT_TRUE(std::all_of(block->data(), block->data() + size, [](char byte) { return byte == 0; }));
    std::fill(block->data(), block->data() + size, 'x');
    EXPECT_EQ(block->data()[size - 1], 'x');
    ZeroedBlock moved = std::move(*block);
    EXPECT_EQ(block->data(), nullptr);
    EXPECT_EQ(block->size(), 0u);
    EXPECT_EQ(moved.data()[0], 'x');
    // A second block is zero again, whatever the first held.
    auto again = ZeroedBlock::make(size);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::all_of(again->data(), again->data() + size, [](char byte) { return byte == 0; }));
  }
  auto empty = ZeroedBlock::make(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  // More than the address space allows is a failure, not a crash.
  const auto impossible = ZeroedBlock::make(SIZE_MAX / 2);
  ASSERT_FALSE(impossible.has_value());
  EXPECT_NE(impossible.error().text().find("allocate"), std::string::npos);
}

}  // namespace
}  // namespace brindlex::platform
