/*
 * Checks the argument rules of the daemon link's C functions without any daemon: creation, gain
 * changes, status and release, each also with a null pointer.
 */
#include "brindlex/plugin_core/daemon_link.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DaemonLink, CreationAndGainChecksRefuseBadValues) {
  EXPECT_EQ(brindlex_daemon_link_new(nullptr, 0.5f), nullptr);
  EXPECT_EQ(brindlex_daemon_link_new("\xc3", 0.5f), nullptr);
  EXPECT_EQ(brindlex_daemon_link_new("id", 1.5f), nullptr);
  EXPECT_EQ(brindlex_daemon_link_new("id", std::nanf("")), nullptr);
  BrindlexDaemonLink* link = brindlex_daemon_link_new("id", 0.9f);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(brindlex_daemon_link_set_gain(link, 0.25f, BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR));
  EXPECT_TRUE(brindlex_daemon_link_set_gain(link, 1.0f, BRINDLEX_GAIN_CAUSE_OTHER));
  // The gain is in range here, so the cause values 1 and 5 are what gets refused.
  EXPECT_FALSE(brindlex_daemon_link_set_gain(link, 0.25f, 1));
  EXPECT_FALSE(brindlex_daemon_link_set_gain(link, 0.25f, 5));
  EXPECT_FALSE(brindlex_daemon_link_set_gain(link, -0.1f, BRINDLEX_GAIN_CAUSE_OTHER));
  EXPECT_FALSE(brindlex_daemon_link_set_gain(nullptr, 0.25f, BRINDLEX_GAIN_CAUSE_OTHER));
  // A link that has not connected reports DISCONNECTED, while a null link reports RETRYING, so the
  // two stay distinguishable.
  EXPECT_EQ(brindlex_daemon_link_status(link), static_cast<uint32_t>(BRINDLEX_DAEMON_LINK_DISCONNECTED));
  EXPECT_EQ(brindlex_daemon_link_status(nullptr), static_cast<uint32_t>(BRINDLEX_DAEMON_LINK_RETRYING));
  brindlex_daemon_link_free(link);
  brindlex_daemon_link_free(nullptr);
}

}  // namespace
