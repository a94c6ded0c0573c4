#include "brindlex/test_support/ports.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brindlex::test_support {
namespace {

// Ports outside the range the system hands out for outgoing connections (where it leaves room),
// never the same one twice while this process lives, and each one free for a listener to bind.
TEST(FreeLoopbackPort, HandsOutDistinctBindablePortsOutsideTheOutgoingRange) {
  const ports_detail::PortRange outgoing = ports_detail::outgoing_range();
  const ports_detail::PortRange picked = ports_detail::test_range();
  const bool room = picked.low <= picked.high;
  if (room) {
    EXPECT_TRUE(picked.high < outgoing.low || picked.low > outgoing.high);
  }
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 64; ++i) {
    const std::uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    if (room) {
      EXPECT_TRUE(port >= picked.low && port <= picked.high) << port;
    }
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
    EXPECT_TRUE(ports_detail::can_bind_loopback(port));
    // Held for this process: no other test, here or in another process, can claim it.
    EXPECT_EQ(ports_detail::claim(port), -1);
  }
}

// Where ports are picked for the ranges machines are set to: Linux's default, one that leaves no
// room below, and one that takes every port.
TEST(FreeLoopbackPort, PicksBelowTheOutgoingRangeOrAboveItWhereThereIsNoRoomBelow) {
  struct Case {
    ports_detail::PortRange outgoing, picked;
  };
  for (const Case& c : {Case{{32768, 60999}, {10000, 32767}}, Case{{10500, 60999}, {61000, 65535}},
                        Case{{1024, 40000}, {40001, 65535}}, Case{{1024, 65535}, {1, 0}}}) {
    const ports_detail::PortRange picked = ports_detail::test_range(c.outgoing);
    EXPECT_EQ(picked.low, c.picked.low) << c.outgoing.low << "-" << c.outgoing.high;
    EXPECT_EQ(picked.high, c.picked.high) << c.outgoing.low << "-" << c.outgoing.high;
  }
}

}  // namespace
}  // namespace brindlex::test_support
