/*
 * Gives the tests one clock origin and short wrappers that open a session, issue invitations and
 * join members. Opened keeps the session beside its plain secret, because the owner calls in
 * invite and share_link need both; the token they return then goes to join. A step that fails is
 * recorded without ending the test.
 */
#pragma once
// A session opened at a made-up instant, and instants relative to it.

#include <gtest/gtest.h>

#include <string>

#include "brindlex/session_access/session.hpp"

namespace brindlex::session_access::testing {

inline base::Uuid uuid(std::uint8_t tag) {
  base::Uuid::Bytes bytes{};
  bytes.fill(tag);
  return base::Uuid(bytes);
}

inline const SourceIdentity kIdentity{uuid(0x11), uuid(0x22), uuid(0x33)};
inline constexpr Instant kStart = *Instant::make(1000, 0);
inline constexpr Duration kNanosecond = Duration::from_nanoseconds(1);

inline Instant at(Duration after) { return *kStart.plus(after); }
inline Instant at_seconds(std::uint64_t seconds) { return at(Duration::from_seconds(seconds)); }
inline Duration seconds(std::uint64_t count) { return Duration::from_seconds(count); }
// Adds to the nanosecond part with no carry, so it suits whole seconds: seconds(2) becomes 2 s and
// 1 ns, the first value past a 2 s limit.
inline Duration plus_nanosecond(Duration duration) { return *Duration::make(duration.seconds(), duration.nanoseconds() + 1); }

inline PermissionSet permissions(std::initializer_list<Permission> flags) {
  PermissionSet set;
  for (auto flag : flags) set = set.with(flag);
  return set;
}

// A session of 1800 s opened at kStart, or until stopped.
struct Opened {
  SessionAccess session;
  std::string secret;
};
inline Opened open_session(bool until_stopped = false) {
  auto opened = until_stopped ? session_open_until_stopped(kIdentity, kStart)
                              : session_open(kIdentity, kStart, seconds(1800));
  EXPECT_TRUE(opened.has_value());
  return Opened{std::move(opened->session), std::move(opened->token)};
}

// The 300 s for the link and 1800 s for the member are the longest lifetimes accepted for a role
// invitation.
inline IssuedInvitation invite(Opened& opened, InvitationRole role, Instant now = kStart, bool audio = false) {
  auto issued = session_create_invitation(opened.session, opened.secret, role, audio, seconds(300), seconds(1800), now);
  EXPECT_TRUE(issued.has_value());
  return issued.value_or(IssuedInvitation{});
}

// The limits are the member cap, the use cap and the lifetime, in that order; nullopt leaves a cap
// off.
inline IssuedInvitation share_link(Opened& opened, LinkLimits limits = {std::nullopt, std::nullopt, Duration::from_seconds(3600)},
                                   PermissionSet set = permissions({Permission::parameters_read}), Instant now = kStart) {
  auto issued = session_create_link(opened.session, opened.secret, set, limits, now);
  EXPECT_TRUE(issued.has_value());
  return issued.value_or(IssuedInvitation{});
}

// Joins under the session's own id, so a test of a foreign id has to call session_join itself.
inline JoinedMember join(Opened& opened, const std::string& token, Instant now = kStart) {
  auto joined = session_join(opened.session, opened.session.id(), token, now);
  EXPECT_TRUE(joined.has_value());
  return joined.value_or(JoinedMember{});
}

inline std::string error_of(const SessionResult<void>& result) {
  return result ? "ok" : std::string(session_access_error_text(result.error()));
}
template <class T>
std::string error_of(const SessionResult<T>& result) {
  return result ? "ok" : std::string(session_access_error_text(result.error()));
}

}  // namespace brindlex::session_access::testing
