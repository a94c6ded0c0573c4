// Our block text agrees with JUCE's MemoryBlock base-64 form both ways, on random blocks.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <random>

#include "brindlex/plugin_host/native_process/instrument_state.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

TEST(BlockTextBesideJuce, AgreesBothWaysOnRandomBlocks) {
  // The fixed seed gives the same bytes on every run, so a failing size can be reproduced.
  std::mt19937 random(47);
  // Base-64 carries six bits a character, so 0 to 8 meet each remainder: 1 byte leaves 2 bits
  // over, 2 bytes leave 4, 3 bytes none.
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 1000, 4097, 100'003}) {
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const juce::MemoryBlock block(bytes.data(), bytes.size());
    const std::string juce_text = block.toBase64Encoding().toStdString();
    EXPECT_EQ(native_block_to_text(bytes), juce_text) << size;
    auto ours = native_block_from_text(json::Value(juce_text), size);
    ASSERT_TRUE(ours) << size;
    EXPECT_EQ(*ours, bytes);
    juce::MemoryBlock decoded;
    ASSERT_TRUE(decoded.fromBase64Encoding(native_block_to_text(bytes)));
    // Must stop the test on a mismatch, since the comparison below reads size bytes from both
    // blocks.
    ASSERT_EQ(decoded.getSize(), size);
    // An empty block may have a null data pointer, which memcmp must not be given even for zero
    // bytes.
    EXPECT_TRUE(size == 0 || std::memcmp(decoded.getData(), bytes.data(), size) == 0) << size;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
