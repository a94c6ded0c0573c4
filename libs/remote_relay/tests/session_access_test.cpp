/*
 * Checks the two gates of a relay session: the path that names a session and a role, and the grant
 * that lets a service into it. Both are tried with accepted input and with near misses, so a
 * loosened rule shows up as a refused case that passes.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlex/remote_relay/service_grant.hpp"
#include "brindlex/remote_relay/session_path.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;

// The nil id is refused although it is well formed, and the other spellings of the very same id
// are refused although a more lenient uuid parser reads them.
TEST(RelaySessionPath, OnlyTheCanonicalIdAndARoleWord) {
  const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  EXPECT_EQ(relay_session_path_parse("/sessions/" + id + "/publisher"),
            (RelaySessionPath{kRequest, RelaySessionRole::publisher}));
  EXPECT_EQ(relay_session_path_parse("/sessions/" + id + "/guest"), (RelaySessionPath{kRequest, RelaySessionRole::guest}));
  const std::string refused[] = {
      "/sessions/6BA7B810-9DAD-11D1-80B4-00C04FD430C8/guest",
      "/sessions/{" + id + "}/guest",
      "/sessions/6ba7b8109dad11d180b400c04fd430c8/guest",
      "/sessions/urn:uuid:" + id + "/guest",
      "/sessions/00000000-0000-0000-0000-000000000000/guest",
      "/sessions/" + id + "/guest/",
      "/sessions/" + id + "/owner",
      "/sessions/" + id + "/Guest",
      "/sessions/" + id + "/",
      "/sessions/" + id,
      "/sessions/",
      "/session/" + id + "/guest",
      "sessions/" + id + "/guest",
      "",
  };
  for (const auto& path : refused) EXPECT_FALSE(relay_session_path_parse(path).has_value()) << path;
}

TEST(ServiceGrantCheck, TheSessionMemberPermissionsAndLifetime) {
  const auto grant = [](std::uint16_t permissions, std::uint64_t lifetime_ms) {
    return ServiceGrant{kRequest, kOther, kOther, kOther, kOther, permissions, lifetime_ms};
  };
  // 2, 8, 32 and 512 are refused alone but pass together with the bit below them, as in 3 = 1 + 2
  // and 48 = 16 + 32. 4096 lies just above 4095, the twelve low bits.
  for (const std::uint16_t permissions : {0, 2, 8, 32, 512, 1024, 4096}) {
    EXPECT_FALSE(service_grant_check(grant(permissions, 1000), kRequest).has_value()) << permissions;
  }
  for (const std::uint16_t permissions : {1, 3, 12, 48, 768, 4095}) {
    EXPECT_TRUE(service_grant_check(grant(permissions, 1000), kRequest).has_value()) << permissions;
  }
  // Both ends count as valid: 1 and 2000 ms pass, 0 and 2001 don't.
  for (const auto& [lifetime, accepted] : {std::pair{0u, false}, {1u, true}, {2000u, true}, {2001u, false}}) {
    EXPECT_EQ(service_grant_check(grant(1, lifetime), kRequest).has_value(), accepted) << lifetime;
  }
  auto refused = service_grant_check(grant(1, 1), kOther);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "relay request rejected");
  auto nil_session = grant(1, 1);
  nil_session.session = base::Uuid{};
  // Grant and expected session are equal here, so the refusal comes from the nil id itself, not
  // from a mismatch.
  EXPECT_FALSE(service_grant_check(nil_session, base::Uuid{}).has_value());
  auto nil_member = grant(1, 1);
  nil_member.member = base::Uuid{};
  EXPECT_FALSE(service_grant_check(nil_member, kRequest).has_value());
  // An accepted grant comes back unchanged.
  EXPECT_EQ(*service_grant_check(grant(3, 7), kRequest), grant(3, 7));
}

}  // namespace
}  // namespace brindlex::remote_relay
