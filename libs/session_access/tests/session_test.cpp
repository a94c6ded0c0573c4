/*
 * Tests the session from its owner's side: the arithmetic of instants, opening and expiry, the
 * owner's secret, and the lifetimes, limits and revocation of invitations and links. Expired
 * things leave when a session is refreshed to a later instant, which creating an invitation also
 * does, so the order of instants within a test decides its counts. The tables for invitations and
 * links open a new session for each row, so that no row takes places from the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "brindlex/session_access/session.hpp"
#include "fixture.hpp"

namespace brindlex::session_access {
namespace {

using namespace testing;

TEST(Instants, AddAndSubtractAtTheirBounds) {
  // The greatest instant there is. Adding nothing returns it unchanged, and adding one nanosecond
  // gives no value where plain integers would wrap round to zero.
  const auto last = *Instant::make(UINT64_MAX, kNanosecondsPerSecond - 1);
  EXPECT_EQ(last.plus(Duration{}), last);
  EXPECT_EQ(last.plus(kNanosecond), std::nullopt);
  EXPECT_EQ(Instant::make(UINT64_MAX, 0)->plus(*Duration::make(0, kNanosecondsPerSecond - 1)), last);
  EXPECT_EQ(Instant::make(UINT64_MAX - 1, 5e8)->plus(*Duration::make(0, 5e8)), Instant::make(UINT64_MAX, 0));
  EXPECT_EQ(Instant::make(1, 0)->plus(seconds(UINT64_MAX)), std::nullopt);
  // The nanoseconds borrow from the seconds: 3 s 1 ns less 1 s 2 ns is 1 s and 999,999,999 ns.
  // With the earlier instant on the left, the result is zero and not a wrapped difference.
  EXPECT_EQ(Instant::make(3, 1)->since(*Instant::make(1, 2)), Duration::make(1, kNanosecondsPerSecond - 1));
  EXPECT_EQ(Instant::make(1, 0)->since(*Instant::make(3, 0)), Duration{});
  // A nanosecond part of a full second is refused and not carried into the seconds.
  EXPECT_FALSE(Instant::make(0, kNanosecondsPerSecond).has_value());
  EXPECT_EQ(Duration::from_milliseconds(2001), Duration::make(2, 1000000));
}

TEST(SessionOpen, LifetimeBounds) {
  // The last whole second of the clock: one second more cannot be represented, and session_open
  // reports that as invalid_lifetime, just like a lifetime out of range.
  const auto largest = *Instant::make(UINT64_MAX, 0);
  struct Case {
    const char* name;
    Instant now;
    Duration lifetime;
    bool opens;
  };
  // The upper bound belongs to the range: 1800 s opens, one nanosecond more does not. At the lower
  // end 1 ns is enough and zero is refused.
  for (const auto& c : std::vector<Case>{
           {"1800 s", kStart, seconds(1800), true},
           {"1 ns", kStart, kNanosecond, true},
           {"zero", kStart, Duration{}, false},
           {"1800 s + 1 ns", kStart, plus_nanosecond(seconds(1800)), false},
           {"an expiry past the clock's end", largest, seconds(1), false},
       }) {
    auto opened = session_open(kIdentity, c.now, c.lifetime);
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    if (!opened) {
      EXPECT_EQ(opened.error(), SessionAccessError::invalid_lifetime) << c.name;
    }
  }
  auto opened = open_session();
  EXPECT_EQ(opened.session.id().version(), 4);
  EXPECT_EQ(opened.session.expires(), at_seconds(1800));
  // Opening already sets the last instant seen, so the clock has a lower bound before the first
  // refresh.
  EXPECT_EQ(opened.session.last_now(), kStart);
  EXPECT_TRUE(session_token_well_formed(opened.secret));
  // Two sessions opened with the same identity, instant and lifetime must still get different
  // secrets.
  EXPECT_NE(opened.secret, open_session().secret);
}

TEST(SessionRefresh, ExpiryAndClockRegression) {
  auto opened = open_session();
  auto& session = opened.session;
  invite(opened, InvitationRole::viewer);
  EXPECT_EQ(error_of(session_refresh(session, at(seconds(10)))), "ok");
  EXPECT_EQ(error_of(session_refresh(session, at(seconds(10)))), "ok") << "the same instant again";
  EXPECT_EQ(error_of(session_refresh(session, at_seconds(9))), "ClockRegression");
  // The refused refresh to 9 s leaves 10 s as the last instant, so later calls are measured
  // against 10 s.
  EXPECT_EQ(session.last_now(), at_seconds(10)) << "a regression changes nothing";

  const Instant expires = session.expires();
  // This is 1799 s and 999,999,999 ns, one nanosecond before the end. The session still runs here
  // and is over at the expiry itself.
  const Instant just_before = *at_seconds(1799).plus(*Duration::make(0, kNanosecondsPerSecond - 1));
  EXPECT_EQ(error_of(session_refresh(session, just_before)), "ok");
  EXPECT_FALSE(session.stopped());
  EXPECT_EQ(error_of(session_refresh(session, expires)), "Expired");
  // The refresh that reports Expired has also stopped the session; no call to session_stop is
  // needed.
  EXPECT_TRUE(session.stopped());
  EXPECT_EQ(session.invitation_count(), 0U);
  EXPECT_EQ(error_of(session_refresh(session, at_seconds(1801))), "Expired") << "stopped is final";

  auto endless = open_session(true);
  // A session opened until stopped has no expiry to reach, so an instant far beyond 1800 s is
  // fine.
  EXPECT_EQ(error_of(session_refresh(endless.session, at_seconds(100000))), "ok");
  EXPECT_FALSE(endless.session.stopped());
}

TEST(SessionTokens, OwnerSecretForms) {
  auto opened = open_session();
  std::string upper = opened.secret;
  // Taking the character as unsigned char matters because std::toupper is undefined for negative
  // values other than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string other_character = opened.secret;
  // No hexadecimal digit, so this secret is wrong in its form. The next one keeps the form and
  // changes a single digit, with a choice that makes sure it differs from the digit it replaces.
  other_character[10] = 'g';
  std::string wrong = opened.secret;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::vector<std::string> refused = {
      upper, opened.secret.substr(0, 63), opened.secret + "0", other_character, wrong, "", std::string(64, '0'),
  };
  // Without a letter, the upper-case copy would equal the secret, and the loop below would expect
  // the right secret to be refused.
  ASSERT_NE(upper, opened.secret) << "the secret holds a letter";
  for (const auto& secret : refused) {
    EXPECT_EQ(error_of(session_create_invitation(opened.session, secret, InvitationRole::viewer, false, seconds(1),
                                                 seconds(1), kStart)),
              "Unauthorized")
        << secret;
    // A malformed secret and a well-formed wrong one get the same answer, and neither may stop the
    // session.
    EXPECT_EQ(error_of(session_stop(opened.session, secret)), "Unauthorized") << secret;
  }
  EXPECT_FALSE(opened.session.stopped());
  EXPECT_EQ(error_of(session_stop(opened.session, opened.secret)), "ok");
  EXPECT_EQ(error_of(session_stop(opened.session, opened.secret)), "ok") << "stopping again succeeds";
  EXPECT_EQ(error_of(session_create_invitation(opened.session, opened.secret, InvitationRole::viewer, false, seconds(1),
                                               seconds(1), kStart)),
            "Expired");
  // Once the session is stopped, that is what a join reports, before it looks at the token: in a
  // running session the owner's secret gives Unauthorized here.
  EXPECT_EQ(error_of(session_join(opened.session, opened.session.id(), opened.secret, kStart)), "Expired");
}

TEST(SessionInvitations, LifetimesAreBoundedAndCutToTheSession) {
  struct Case {
    const char* name;
    Duration link;
    Duration member;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {"300 s and 1800 s", seconds(300), seconds(1800), "ok"},
           {"link 300 s + 1 ns", plus_nanosecond(seconds(300)), seconds(1800), "InvalidLifetime"},
           {"link zero", Duration{}, seconds(1800), "InvalidLifetime"},
           {"member 1800 s + 1 ns", seconds(300), plus_nanosecond(seconds(1800)), "InvalidLifetime"},
           {"member zero", seconds(300), Duration{}, "InvalidLifetime"},
       }) {
    auto opened = open_session();
    EXPECT_EQ(error_of(session_create_invitation(opened.session, opened.secret, InvitationRole::viewer, false, c.link,
                                                 c.member, kStart)),
              c.outcome)
        << c.name;
  }

  // Late in the session both expiries are cut to the session's end: the member goes with it.
  auto opened = open_session();
  // Uncut, the link would run to 1700 + 300 = 2000 s and the member to 1700 + 1800 = 3500 s, but
  // the session ends at 1800 s. The check at that instant reports Expired, the session's own end,
  // where a member that had merely run out would get Unauthorized.
  const auto late = invite(opened, InvitationRole::viewer, at_seconds(1700));
  auto joined = session_join(opened.session, opened.session.id(), late.token, at_seconds(1750));
  ASSERT_TRUE(joined);
  EXPECT_EQ(error_of(session_check_member(opened.session, joined->ref, at_seconds(1799))), "ok");
  EXPECT_EQ(error_of(session_check_member(opened.session, joined->ref, at_seconds(1800))), "Expired");

  // A role invitation is purged at its link expiry, and (outside until-stopped sessions) at the
  // member expiry when that is earlier.
  auto short_member = open_session();
  // The member's expiry is counted from the creation of the invitation, not from the join. At 100
  // s a new member would have no time left, so the invitation goes then, although its link would
  // last until 300 s.
  ASSERT_TRUE(session_create_invitation(short_member.session, short_member.secret, InvitationRole::viewer, false,
                                        seconds(300), seconds(100), kStart));
  EXPECT_EQ(error_of(session_refresh(short_member.session, at_seconds(99))), "ok");
  EXPECT_EQ(short_member.session.invitation_count(), 1U);
  EXPECT_EQ(error_of(session_refresh(short_member.session, at_seconds(100))), "ok");
  EXPECT_EQ(short_member.session.invitation_count(), 0U);
  auto endless = open_session(true);
  // The same two lifetimes in a session without an end: at 299 s, long after the member lifetime
  // of 100 s, the invitation is still there.
  ASSERT_TRUE(session_create_invitation(endless.session, endless.secret, InvitationRole::viewer, false, seconds(300),
                                        seconds(100), kStart));
  EXPECT_EQ(error_of(session_refresh(endless.session, at_seconds(299))), "ok");
  EXPECT_EQ(endless.session.invitation_count(), 1U) << "until stopped, only the link expiry counts";
  EXPECT_EQ(error_of(session_refresh(endless.session, at_seconds(300))), "ok");
  EXPECT_EQ(endless.session.invitation_count(), 0U);
}

TEST(SessionInvitations, CapacityAndPurge) {
  auto opened = open_session();
  // This one lasts 10 s, while the fifteen links that fill the other places are made at 1 s and
  // last far longer. At 10 s it is therefore the single one to leave.
  ASSERT_TRUE(session_create_invitation(opened.session, opened.secret, InvitationRole::viewer, false, seconds(10),
                                        seconds(1800), kStart));
  for (int index = 1; index < 16; ++index) {
    share_link(opened, {std::nullopt, std::nullopt, seconds(3600)}, permissions({Permission::parameters_read}),
               at_seconds(1));
  }
  EXPECT_EQ(opened.session.invitation_count(), 16U);
  // Links and role invitations share the 16 places, so at 9 s both kinds are refused.
  EXPECT_EQ(error_of(session_create_link(opened.session, opened.secret, permissions({Permission::parameters_read}),
                                         {std::nullopt, std::nullopt, seconds(60)}, at_seconds(9))),
            "Capacity");
  EXPECT_EQ(error_of(session_create_invitation(opened.session, opened.secret, InvitationRole::controller, false,
                                               seconds(60), seconds(60), at_seconds(9))),
            "Capacity");
  // The first one expires at 10 s: the refresh of the next creation purges it and makes room.
  EXPECT_EQ(error_of(session_create_invitation(opened.session, opened.secret, InvitationRole::controller, false,
                                               seconds(60), seconds(60), at_seconds(10))),
            "ok");
  // One purged and one added: the count is 16 again.
  EXPECT_EQ(opened.session.invitation_count(), 16U);
}

TEST(SessionLinks, LimitsAndPermissions) {
  const auto read = permissions({Permission::parameters_read});
  struct Case {
    const char* name;
    PermissionSet set;
    LinkLimits limits;
    std::string outcome;
  };
  // In each row's limits the first value caps the members and the second the uses, so {8, 1} tries
  // the highest member cap together with the lowest use cap. 604800 s is 7 x 86,400 s. The last
  // row breaks two rules at once, and its outcome shows that the permissions are checked before
  // the lifetime.
  for (const auto& c : std::vector<Case>{
           {"seven days", read, {std::nullopt, std::nullopt, seconds(604800)}, "ok"},
           {"seven days + 1 s", read, {std::nullopt, std::nullopt, seconds(604801)}, "InvalidLifetime"},
           {"zero lifetime", read, {std::nullopt, std::nullopt, Duration{}}, "InvalidLifetime"},
           {"max_members 1 and 8", read, {8, 1, seconds(60)}, "ok"},
           {"max_members 0", read, {0, std::nullopt, seconds(60)}, "Capacity"},
           {"max_members 9", read, {9, std::nullopt, seconds(60)}, "Capacity"},
           {"max_uses 10,000", read, {std::nullopt, 10000, seconds(60)}, "ok"},
           {"max_uses 0", read, {std::nullopt, 0, seconds(60)}, "Capacity"},
           {"max_uses 10,001", read, {std::nullopt, 10001, seconds(60)}, "Capacity"},
           {"write without read", permissions({Permission::parameters_write}), {std::nullopt, std::nullopt, seconds(60)},
            "PermissionDenied"},
           {"write with read", permissions({Permission::parameters_read, Permission::parameters_write}),
            {std::nullopt, std::nullopt, seconds(60)}, "ok"},
           {"inconsistent before a bad lifetime", permissions({Permission::template_apply}),
            {std::nullopt, std::nullopt, Duration{}}, "PermissionDenied"},
       }) {
    auto opened = open_session(true);
    EXPECT_EQ(error_of(session_create_link(opened.session, opened.secret, c.set, c.limits, kStart)), c.outcome)
        << c.name;
  }

  // A week-long link in a session of 1800 s ends with the session; until stopped it keeps its week.
  auto bounded = open_session();
  // The link is cut to the session's 1800 s when it is created, so at 100 s it has 1700 s left.
  // Its twin in the endless session has 604,800 - 100 = 604,700 s.
  const auto cut = share_link(bounded, {std::nullopt, std::nullopt, seconds(604800)});
  EXPECT_EQ(session_link_status(bounded.session, bounded.secret, cut.id, at_seconds(100))->remaining, seconds(1700));
  auto endless = open_session(true);
  const auto week = share_link(endless, {std::nullopt, std::nullopt, seconds(604800)});
  EXPECT_EQ(session_link_status(endless.session, endless.secret, week.id, at_seconds(100))->remaining, seconds(604700));
}

TEST(SessionLinks, StatusAndRevocation) {
  auto opened = open_session(true);
  const auto set = permissions({Permission::parameters_read, Permission::parameters_write});
  // The link allows 2 members and 5 uses for 600 s. Its two members must go when it is revoked,
  // while the one who joins by the role invitation must stay.
  const auto link = share_link(opened, {2, 5, seconds(600)}, set);
  const auto role = invite(opened, InvitationRole::controller);
  const auto first = join(opened, link.token, at_seconds(1));
  join(opened, link.token, at_seconds(2));
  const auto other = join(opened, role.token, at_seconds(2));

  auto status = session_link_status(opened.session, opened.secret, link.id, at_seconds(100));
  ASSERT_TRUE(status);
  // At 100 s the link has 600 - 100 = 500 s left. The caps come back as they were given, and the
  // two joins have brought both the uses and the members to 2.
  EXPECT_EQ(*status, (LinkStatus{link.id, 2, 5, seconds(500), 2, 2, set}));
  EXPECT_EQ(session_link_status(opened.session, opened.secret, link.id, at_seconds(200))->remaining, seconds(400));
  // Made this late so that it is still open at 500 s: the refusal that follows is then due to its
  // kind and not to its expiry.
  const auto unused_role = invite(opened, InvitationRole::viewer, at_seconds(250));  // until 550 s
  EXPECT_EQ(error_of(session_link_status(opened.session, opened.secret, unused_role.id, at_seconds(500))),
            "Unauthorized")
      << "a role invitation has no status";
  EXPECT_EQ(error_of(session_link_status(opened.session, opened.secret, uuid(0x99), at_seconds(500))), "Unauthorized");
  EXPECT_EQ(error_of(session_revoke_link(opened.session, "0", link.id, at_seconds(500))), "Unauthorized");

  // Revoking removes the link's members, and the lease one of them held.
  auto lease = session_acquire_lease(opened.session, first.ref, at_seconds(500));
  ASSERT_TRUE(lease);
  // Revoking an id the session does not know succeeds, whereas asking for its status gives
  // Unauthorized.
  EXPECT_EQ(error_of(session_revoke_link(opened.session, opened.secret, uuid(0x99), at_seconds(500))), "ok");
  EXPECT_EQ(opened.session.member_count(), 3U) << "an unknown id changes nothing";
  EXPECT_EQ(error_of(session_revoke_link(opened.session, opened.secret, link.id, at_seconds(500))), "ok");
  EXPECT_EQ(opened.session.member_count(), 1U);
  // The link went with its revocation, and the controller's invitation was already used up by its
  // join at 2 s.
  EXPECT_EQ(opened.session.invitation_count(), 1U) << "only the unused role invitation is left";
  EXPECT_EQ(*session_owner_lease(opened.session, at_seconds(500)), std::nullopt);
  EXPECT_EQ(error_of(session_check_member(opened.session, first.ref, at_seconds(500))), "Unauthorized");
  EXPECT_EQ(error_of(session_check_member(opened.session, other.ref, at_seconds(500))), "ok");
}

TEST(SessionErrors, TextsAreTheirNames) {
  // The loop casts each index to the error type, so the names must stand in the order of the
  // enumerators, starting at value 0. An enumerator inserted in the middle shifts the ones after
  // it and needs its name at the same place here.
  const std::vector<std::string> names = {"InvalidLifetime", "Unauthorized",     "Expired",     "ClockRegression",
                                          "Capacity",        "PermissionDenied", "OwnerActive", "Busy",
                                          "StaleLease",      "ReplayedInput",    "Exhausted"};
  for (std::size_t value = 0; value < names.size(); ++value) {
    EXPECT_EQ(session_access_error_text(static_cast<SessionAccessError>(value)), names[value]);
  }
}

}  // namespace
}  // namespace brindlex::session_access
