#include "brindlex/test_support/ports.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brindlex::test_support {
namespace {

// Ports outside the range the system hands out for outgoing connections, never the same one twice
// while this process lives, and each one free for a listener to bind.
TEST(FreeLoopbackPort, HandsOutDistinctBindablePortsBelowTheOutgoingRange) {
  const std::uint32_t outgoing = ports_detail::outgoing_range_start();
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 64; ++i) {
    const std::uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, outgoing);
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
    EXPECT_TRUE(ports_detail::can_bind_loopback(port));
    // Held for this process: no other test, here or in another process, can claim it.
    EXPECT_EQ(ports_detail::claim(port), -1);
  }
}

}  // namespace
}  // namespace brindlex::test_support
