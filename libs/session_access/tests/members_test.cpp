/*
 * Tests what the members of a session may do, from joining, resuming and being admitted as a
 * service to holding the lease and sending input. A join yields a MemberRef, the ref obtains a
 * lease, the lease authorises a numbered input, and the permit from that is committed. A ref names
 * session, member and generation, so a resume makes the earlier ref useless. Instants are passed
 * in by hand, and within one session they must not go back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/session_access/session.hpp"
#include "fixture.hpp"

namespace brindlex::session_access {
namespace {

using namespace testing;

TEST(SessionJoin, RoleInvitationsAreSingleUse) {
  auto opened = open_session();
  // The last argument adds audio_listen to this invitation. The controller's is made without it,
  // which is why the two audio checks below end differently.
  const auto viewer = invite(opened, InvitationRole::viewer, kStart, true);
  const auto controller = invite(opened, InvitationRole::controller);
  const auto joined = join(opened, viewer.token, at_seconds(1));
  EXPECT_EQ(joined.ref, (MemberRef{opened.session.id(), joined.member, 1}));
  EXPECT_TRUE(session_token_well_formed(joined.resume_token));
  // The first join used up the invitation and removed it, so its token now matches nothing, and of
  // the two invitations made the controller's is left.
  EXPECT_EQ(error_of(session_join(opened.session, opened.session.id(), viewer.token, at_seconds(2))), "Unauthorized");
  EXPECT_EQ(opened.session.invitation_count(), 1U);

  // A viewer sees and hears, but may not control; a controller may.
  const auto check = [&](const MemberRef& ref, Permission permission) {
    return error_of(session_check_permission(opened.session, ref, kIdentity, permission, at_seconds(3)));
  };
  EXPECT_EQ(check(joined.ref, Permission::parameters_read), "ok");
  EXPECT_EQ(check(joined.ref, Permission::mirror_view), "ok");
  EXPECT_EQ(check(joined.ref, Permission::audio_listen), "ok");
  EXPECT_EQ(check(joined.ref, Permission::parameters_write), "PermissionDenied");
  EXPECT_EQ(check(joined.ref, Permission::mirror_input), "PermissionDenied");
  const auto control = join(opened, controller.token, at_seconds(3));
  EXPECT_EQ(check(control.ref, Permission::parameters_write), "ok");
  EXPECT_EQ(check(control.ref, Permission::mirror_input), "ok");
  EXPECT_EQ(check(control.ref, Permission::audio_listen), "PermissionDenied");
  EXPECT_EQ(check(control.ref, Permission::midi_replay), "PermissionDenied");
}

TEST(SessionJoin, RefusalsUseUpNothing) {
  auto opened = open_session();
  const auto viewer = invite(opened, InvitationRole::viewer);
  std::string upper = viewer.token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The tokens differ from the right one in letter case, by one character too few and by one too
  // many. The last is the owner's secret, which has the form of a token but belongs to no
  // invitation.
  for (const auto& token : std::vector<std::string>{upper, viewer.token.substr(0, 63), viewer.token + "a", opened.secret}) {
    EXPECT_EQ(error_of(session_join(opened.session, opened.session.id(), token, kStart)), "Unauthorized") << token;
  }
  EXPECT_EQ(error_of(session_join(opened.session, uuid(0x44), viewer.token, kStart)), "Unauthorized")
      << "another session's id";
  EXPECT_EQ(opened.session.invitation_count(), 1U);
  // The valid token must still work here: had one of the refusals spent the single use, this join
  // would fail.
  join(opened, viewer.token);
}

TEST(SessionJoin, ShareLinkLimits) {
  auto opened = open_session();
  // The second value caps the uses at 1. A spent link stays in the session, unlike a used role
  // invitation, so the next attempt is Exhausted and not Unauthorized. The member who joined stays
  // too and enters the counts below.
  const auto once = share_link(opened, {std::nullopt, 1, seconds(60)});
  join(opened, once.token);
  EXPECT_EQ(error_of(session_join(opened.session, opened.session.id(), once.token, kStart)), "Exhausted");

  // This link caps its members at 2 and leaves its uses open, so the third join is refused with
  // Capacity and not with Exhausted.
  const auto pair = share_link(opened, {2, std::nullopt, seconds(60)});
  const auto first = join(opened, pair.token);
  const auto second = join(opened, pair.token);
  ASSERT_TRUE(session_member_gone(opened.session, first.ref, kStart));
  ASSERT_TRUE(session_member_gone(opened.session, second.ref, kStart));
  EXPECT_EQ(error_of(session_join(opened.session, opened.session.id(), pair.token, kStart)), "Capacity")
      << "inactive members still count";
  // Revoking removes the link's two inactive members, so the count falls from 3 to 1, the member
  // of the first link.
  ASSERT_TRUE(session_revoke_link(opened.session, opened.secret, pair.id, kStart));
  EXPECT_EQ(opened.session.member_count(), 1U) << "their places are free again";

  // A link's members expire with it; the session's member limit holds whatever their state.
  const auto many = share_link(opened, {std::nullopt, std::nullopt, seconds(100)});
  // The index starts at 1 because the first link's member already has a place: with these seven
  // joins the session holds 8, its limit. Members 2, 4 and 6 go inactive, which shows that such
  // members fill the session's limit as well as a link's.
  for (int index = 1; index < 8; ++index) {
    auto member = join(opened, many.token);
    if (index % 2 == 0) {
      ASSERT_TRUE(session_member_gone(opened.session, member.ref, kStart));
    }
  }
  EXPECT_EQ(opened.session.member_count(), 8U);
  EXPECT_EQ(error_of(session_join(opened.session, opened.session.id(), many.token, kStart)), "Capacity");
  // The first link was made at kStart for 60 s, so at 60 s its member leaves and 8 becomes 7. The
  // link of 100 s then takes the other seven with it, active or not.
  EXPECT_EQ(error_of(session_refresh(opened.session, at_seconds(60))), "ok");
  EXPECT_EQ(opened.session.member_count(), 7U) << "the first link's member went with it";
  EXPECT_EQ(error_of(session_refresh(opened.session, at_seconds(100))), "ok");
  EXPECT_EQ(opened.session.member_count(), 0U);
}

TEST(SessionResume, NewGenerationAndTheOldRefGoes) {
  auto opened = open_session(true);
  const auto controller = invite(opened, InvitationRole::controller);
  const auto joined = join(opened, controller.token);
  // Lease numbers are not used twice. This one is number 1, its holder loses it by going and
  // resuming, and the next acquisition gets number 2.
  EXPECT_EQ(session_acquire_lease(opened.session, joined.ref, kStart).value().number, 1U);
  ASSERT_TRUE(session_member_gone(opened.session, joined.ref, at_seconds(1)));
  EXPECT_EQ(error_of(session_check_member(opened.session, joined.ref, at_seconds(1))), "Unauthorized")
      << "inactive after its peer went";

  // Resuming does not use up the resume token: the same one serves again at 3 s and gives
  // generation 3. The member stays the same and its generation rises by one each time.
  auto resumed = session_resume(opened.session, opened.session.id(), joined.resume_token, at_seconds(2));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->generation, 2U);
  EXPECT_EQ(error_of(session_check_member(opened.session, *resumed, at_seconds(2))), "ok");
  EXPECT_EQ(error_of(session_check_member(opened.session, joined.ref, at_seconds(2))), "Unauthorized");
  EXPECT_EQ(error_of(session_acquire_lease(opened.session, joined.ref, at_seconds(2))), "Unauthorized");

  // A resume of the lease holder leaves the session without a lease.
  const auto lease = session_acquire_lease(opened.session, *resumed, at_seconds(2));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->number, 2U);
  auto again = session_resume(opened.session, opened.session.id(), joined.resume_token, at_seconds(3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 3U);
  // The outer result says that the call succeeded, the inner optional that nobody holds a lease.
  EXPECT_EQ(*session_owner_lease(opened.session, at_seconds(3)), std::nullopt);
  // An invitation's token cannot stand in for a resume token, and a valid resume token is refused
  // under another session's id.
  EXPECT_EQ(error_of(session_resume(opened.session, opened.session.id(), controller.token, at_seconds(3))),
            "Unauthorized");
  EXPECT_EQ(error_of(session_resume(opened.session, uuid(0x44), joined.resume_token, at_seconds(3))), "Unauthorized");
}

TEST(SessionServices, AdmitRenewAndGo) {
  auto opened = open_session();
  const auto set = permissions({Permission::parameters_read, Permission::audio_listen});
  const auto admit = [&](PermissionSet with, Duration lifetime, const SourceIdentity& identity = kIdentity) {
    return session_admit_service(opened.session, opened.secret, identity, with, lifetime, kStart);
  };
  SourceIdentity other = kIdentity;
  // Changing the runtime alone is enough: a service must match the session's whole identity to be
  // admitted.
  other.runtime = uuid(0x55);
  // A service may live 2 s at a time. One nanosecond more is refused and so is zero, while exactly
  // 2 s is accepted further down.
  EXPECT_EQ(error_of(admit(set, plus_nanosecond(seconds(2)))), "InvalidLifetime");
  EXPECT_EQ(error_of(admit(set, Duration{})), "InvalidLifetime");
  // template_apply cannot be granted by itself, and an empty set grants nothing. Both give
  // Unauthorized here, whereas session_create_link answers PermissionDenied to the first of them.
  EXPECT_EQ(error_of(admit(permissions({Permission::template_apply}), seconds(2))), "Unauthorized");
  EXPECT_EQ(error_of(admit(PermissionSet{}, seconds(2))), "Unauthorized");
  EXPECT_EQ(error_of(admit(set, seconds(2), other)), "Unauthorized");
  EXPECT_EQ(error_of(session_admit_service(opened.session, "x", kIdentity, set, seconds(2), kStart)), "Unauthorized");
  const auto service = admit(set, seconds(2));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->generation, 1U);

  const auto renew = [&](PermissionSet with, Duration lifetime, Instant now) {
    return error_of(session_renew_service(opened.session, opened.secret, *service, with, lifetime, now));
  };
  // A renewal has to name the set the service was admitted with; even a smaller set, as here, is
  // refused.
  EXPECT_EQ(renew(permissions({Permission::parameters_read}), seconds(2), at_seconds(1)), "Unauthorized");
  EXPECT_EQ(renew(set, plus_nanosecond(seconds(2)), at_seconds(1)), "InvalidLifetime");
  // The renewal keeps the ref from the admission valid and moves its end from 2 s to 1 s + 2 s = 3
  // s. The next check, at 2 s and 1 ns, would fail without it, and at exactly 3 s the service is
  // gone.
  EXPECT_EQ(renew(set, seconds(2), at_seconds(1)), "ok");
  EXPECT_EQ(error_of(session_check_member(opened.session, *service, at(plus_nanosecond(seconds(2))))), "ok")
      << "renewed at 1 s, it lives to 3 s";
  EXPECT_EQ(error_of(session_check_member(opened.session, *service, at_seconds(3))), "Unauthorized");
  EXPECT_EQ(opened.session.member_count(), 0U);

  // A service cannot resume, and its place frees at once when it goes.
  const auto second = session_admit_service(opened.session, opened.secret, kIdentity, set, seconds(2), at_seconds(3));
  ASSERT_TRUE(second);
  EXPECT_EQ(error_of(session_resume(opened.session, opened.session.id(), std::string(64, '0'), at_seconds(3))),
            "Unauthorized");
  // A member who joined by a link keeps its place after going, since it may resume. A service has
  // no such claim, so the count drops to 0 without a refresh or a revocation.
  ASSERT_TRUE(session_member_gone(opened.session, *second, at_seconds(3)));
  EXPECT_EQ(opened.session.member_count(), 0U);
}

TEST(SessionPermissions, RulesAndIdentity) {
  struct Case {
    std::uint64_t bits;
    bool grantable;
  };
  // Some bits need others beside them: 2 passes with 1 (3), 8 with 4 (12), 32 with 16 (48), 512
  // with 256 (768), and 1024 with both 512 and 256 (1792). 4095 sets the twelve lowest bits
  // together and passes; 4096 lies above them and is refused, as is the empty set.
  for (const auto& c : std::vector<Case>{{0, false}, {1, true}, {2, false}, {3, true}, {8, false}, {12, true},
                                          {32, false}, {48, true}, {512, false}, {1024, false}, {768, true},
                                          {1792, true}, {4095, true}, {4096, false}, {65535, false}}) {
    EXPECT_EQ(permission_bits_grantable(c.bits), c.grantable) << c.bits;
  }
  EXPECT_EQ(permission_name(Permission::shared_mix_write), "shared_mix_write");

  auto opened = open_session();
  const auto joined = join(opened, invite(opened, InvitationRole::viewer).token);
  SourceIdentity other = kIdentity;
  other.source = uuid(0x66);
  EXPECT_EQ(error_of(session_check_permission(opened.session, joined.ref, other, Permission::parameters_read, kStart)),
            "Unauthorized")
      << "another source is not a missing permission";
  // Identity is checked before permission. A viewer lacks mirror_input, which would give
  // PermissionDenied by itself, yet the wrong source decides the answer.
  EXPECT_EQ(error_of(session_check_permission(opened.session, joined.ref, other, Permission::mirror_input, kStart)),
            "Unauthorized");
}

// A member that may write parameters (but not send editor input) or send input; the lease is theirs.
struct TwoControllers {
  Opened opened = open_session();
  MemberRef writer;
  MemberRef viewer;
  MemberRef input;
  // The writer needs a share link, since the controller role would bring mirror_input too. The
  // link's 600 s outlast the instants the tests below use, so no member expires midway. Nobody
  // holds the lease yet: the first acquisition gets number 1.
  TwoControllers() {
    const auto writer_link = share_link(opened, {std::nullopt, std::nullopt, seconds(600)},
                                        permissions({Permission::parameters_read, Permission::parameters_write}));
    writer = join(opened, writer_link.token).ref;
    viewer = join(opened, invite(opened, InvitationRole::viewer).token).ref;
    input = join(opened, invite(opened, InvitationRole::controller).token).ref;
  }
};

TEST(SessionLease, WhoMayHoldItAndWhen) {
  TwoControllers s;
  auto& session = s.opened.session;
  EXPECT_EQ(error_of(session_acquire_lease(session, s.viewer, kStart)), "PermissionDenied");
  // This asks without taking anything, so the acquisition that follows still receives number 1.
  EXPECT_EQ(error_of(session_may_control(session, s.writer, kStart)), "ok");
  const auto lease = session_acquire_lease(session, s.writer, kStart);
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (OwnerLease{session.id(), s.writer.member, 1}));
  EXPECT_EQ(session_acquire_lease(session, s.writer, at_seconds(1)).value(), *lease) << "held: the same lease";
  // The input member has the permission to control, so Busy comes from the lease being held and
  // not from a missing right.
  EXPECT_EQ(error_of(session_acquire_lease(session, s.input, at_seconds(1))), "Busy");
  EXPECT_EQ(session.lease_counter(), 1U) << "a refused acquisition numbers nothing";

  // Committed input keeps it two more seconds from then; after that a refresh drops it.
  const auto permit = session_authorize_parameter_write(session, s.writer, *lease, 1, at_seconds(1));
  ASSERT_TRUE(permit);
  ASSERT_TRUE(session_commit_input(session, *permit, at_seconds(1)));
  EXPECT_EQ(error_of(session_acquire_lease(session, s.input, at(plus_nanosecond(seconds(2))))), "Busy");
  EXPECT_EQ(session_owner_lease(session, at(plus_nanosecond(seconds(2)))).value(), std::optional<OwnerLease>(*lease));
  const auto next = session_acquire_lease(session, s.input, at_seconds(3));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->number, 2U) << "renumbered";
  // Sequence 2 would be new and the writer may still write parameters, so the refusal rests on the
  // replaced lease alone.
  EXPECT_EQ(error_of(session_authorize_parameter_write(session, s.writer, *lease, 2, at_seconds(3))), "StaleLease");

  // A release takes effect at once: at the same instant the writer can acquire again, under the
  // next number, 3.
  ASSERT_TRUE(session_release_lease(session, s.input, at_seconds(3)));
  EXPECT_EQ(*session_owner_lease(session, at_seconds(3)), std::nullopt);
  EXPECT_EQ(session_acquire_lease(session, s.writer, at_seconds(3))->number, 3U);
}

TEST(SessionInput, AuthoriseAndCommitRiseStrictly) {
  TwoControllers s;
  auto& session = s.opened.session;
  const auto lease = session_acquire_lease(session, s.input, kStart).value();
  EXPECT_EQ(error_of(session_authorize_mirror_input(session, s.input, lease, 0, kStart)), "ReplayedInput")
      << "the first sequence is at least 1";
  const auto first = session_authorize_mirror_input(session, s.input, lease, 1, kStart);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1U);
  EXPECT_EQ(error_of(session_authorize_mirror_input(session, s.input, lease, 1, kStart)), "ReplayedInput");
  // Gaps are allowed, so 3 may follow 1. Parameter writes and mirror input share one sequence:
  // after this write is authorised, mirror input numbered 2 comes too late.
  const auto third = session_authorize_parameter_write(session, s.input, lease, 3, kStart);
  ASSERT_TRUE(third);
  EXPECT_EQ(error_of(session_authorize_mirror_input(session, s.input, lease, 2, kStart)), "ReplayedInput");
  // Commits must rise as well, apart from authorisation. Once 3 is committed, the permit for 1 is
  // refused although it was properly issued, so permits have to be committed in the order of their
  // sequences.
  EXPECT_EQ(error_of(session_commit_input(session, *third, kStart)), "ok");
  EXPECT_EQ(error_of(session_commit_input(session, *third, kStart)), "ReplayedInput") << "committed twice";
  EXPECT_EQ(error_of(session_commit_input(session, *first, kStart)), "ReplayedInput") << "below the last committed";

  // The lease must be the current one and the member's own.
  OwnerLease stale = lease;
  // Session and member still match; the number alone differs, and that is enough to make the lease
  // stale.
  stale.number = 7;
  EXPECT_EQ(error_of(session_authorize_mirror_input(session, s.input, stale, 4, kStart)), "StaleLease");
  // The writer may write parameters but the lease belongs to another member, hence StaleLease. The
  // next call also lacks mirror_input and gets PermissionDenied, which shows that the permission
  // is checked before the lease.
  EXPECT_EQ(error_of(session_authorize_parameter_write(session, s.writer, lease, 4, kStart)), "StaleLease");
  EXPECT_EQ(error_of(session_authorize_mirror_input(session, s.writer, lease, 4, kStart)), "PermissionDenied");
  EXPECT_EQ(error_of(session_authorize_mirror_input(session, s.viewer, lease, 4, kStart)), "PermissionDenied");
  // A refused authorisation records nothing: 4 is still free.
  EXPECT_EQ(error_of(session_authorize_mirror_input(session, s.input, lease, 4, kStart)), "ok");
}

TEST(SessionInput, ResumeStartsTheSequencesAgain) {
  auto opened = open_session();
  const auto controller = join(opened, invite(opened, InvitationRole::controller).token);
  auto lease = session_acquire_lease(opened.session, controller.ref, kStart).value();
  // Sequence 5 is authorised and committed first, so that the 1 at the end would count as a replay
  // if the counters outlived the resume.
  const auto permit = session_authorize_mirror_input(opened.session, controller.ref, lease, 5, kStart).value();
  ASSERT_TRUE(session_commit_input(opened.session, permit, kStart));
  const auto resumed =
      session_resume(opened.session, opened.session.id(), controller.resume_token, at_seconds(1)).value();
  EXPECT_EQ(error_of(session_commit_input(opened.session, permit, at_seconds(1))), "Unauthorized")
      << "a permit of the old generation";
  // The resume ended the lease, so the member must acquire a new one with its new ref before it
  // can send input again.
  lease = session_acquire_lease(opened.session, resumed, at_seconds(1)).value();
  EXPECT_EQ(error_of(session_authorize_mirror_input(opened.session, resumed, lease, 1, at_seconds(1))), "ok");
}

}  // namespace
}  // namespace brindlex::session_access
