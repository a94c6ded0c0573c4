/*
 * Runs the share session end to end: opening it, inviting and admitting members, and passing their
 * input through one exclusive lease. The free functions at the end forward to SessionOperations,
 * which works on the SessionAccess it is handed. Owner operations check the secret first, and
 * nearly all operations then refresh, so later checks see only invitations, members and a lease
 * still in force at that instant. Input takes an admitted member, a lease from acquire_lease, a
 * permit from authorize_input and then commit_input, which checks everything again and prolongs
 * the lease.
 */
#include "brindlex/session_access/session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "brindlex/base/hex.hpp"

namespace brindlex::session_access {

// The switch has no default, so a compiler can warn when a new enumerator is left out. The return
// after it only serves a value outside the enumeration, for example one cast from a raw byte.
std::string_view session_access_error_text(SessionAccessError error) {
  switch (error) {
    case SessionAccessError::invalid_lifetime: return "InvalidLifetime";
    case SessionAccessError::unauthorized: return "Unauthorized";
    case SessionAccessError::expired: return "Expired";
    case SessionAccessError::clock_regression: return "ClockRegression";
    case SessionAccessError::capacity: return "Capacity";
    case SessionAccessError::permission_denied: return "PermissionDenied";
    case SessionAccessError::owner_active: return "OwnerActive";
    case SessionAccessError::busy: return "Busy";
    case SessionAccessError::stale_lease: return "StaleLease";
    case SessionAccessError::replayed_input: return "ReplayedInput";
    case SessionAccessError::exhausted: return "Exhausted";
  }
  return "Unauthorized";
}

// Gives each permission's enumerator name unchanged, in snake_case, unlike the CamelCase error
// texts. A value outside the enumeration gives an empty text.
std::string_view permission_name(Permission permission) {
  switch (permission) {
    case Permission::parameters_read: return "parameters_read";
    case Permission::parameters_write: return "parameters_write";
    case Permission::presets_read: return "presets_read";
    case Permission::presets_write: return "presets_write";
    case Permission::mirror_view: return "mirror_view";
    case Permission::mirror_input: return "mirror_input";
    case Permission::audio_listen: return "audio_listen";
    case Permission::midi_replay: return "midi_replay";
    case Permission::template_read: return "template_read";
    case Permission::template_write: return "template_write";
    case Permission::template_apply: return "template_apply";
    case Permission::shared_mix_write: return "shared_mix_write";
  }
  return "";
}

// Upper-case hex is refused as well as a wrong length. Tokens are hashed as text, so a differently
// cased spelling would give another digest anyway.
bool session_token_well_formed(std::string_view token) {
  return base::is_hex_text(token, kTokenCharacters, base::HexCase::lower_only);
}

namespace {

// The bare std::unexpected converts to a SessionResult of whatever value type the caller returns,
// so one helper serves all operations.
std::unexpected<SessionAccessError> fail(SessionAccessError error) { return std::unexpected(error); }

// Without the random source no id or token can be made; nothing sensible is left to do.
base::Uuid random_uuid() {
  auto uuid = base::Uuid::random_v4();
  if (!uuid) {
    std::fputs("session access: the random source failed\n", stderr);
    std::abort();
  }
  return *uuid;
}

// Two random version-4 UUIDs in their simple form.
std::string make_token() {
  std::string token;
  token.reserve(kTokenCharacters);
  // Each UUID has 16 bytes and so gives 32 hex characters; two make the 64 of kTokenCharacters. A
  // version-4 UUID fixes 6 of its 128 bits, which leaves 2 x 122 = 244 random bits in a token.
  for (int part = 0; part < 2; ++part) token += base::hex_encode(random_uuid().bytes());
  return token;
}

// The form is checked before hashing, so text of arbitrary length never reaches the hasher.
// Digests are compared rather than tokens because the session has no token to compare with.
bool token_matches(base::Sha256Hasher& hasher, std::string_view token, const base::Sha256Digest& digest) {
  if (!session_token_well_formed(token)) return false;
  const base::Sha256Digest presented = hasher.digest(token);
  return base::constant_time_equal(presented, digest);
}

// Zero is refused and the maximum itself is allowed: with a maximum of 300 s, 300 s passes and
// anything longer fails.
bool within(Duration lifetime, Duration maximum) { return !lifetime.is_zero() && lifetime <= maximum; }

}  // namespace

// The one place that sees the session's inside; the free functions of the header forward here.
struct SessionOperations {
  using Invitation = SessionAccess::Invitation;
  using Member = SessionAccess::Member;
  using Kind = SessionAccess::InvitationKind;

  // Everything that can be refused is checked before the token and id are made. The plain token
  // leaves only in the returned OpenedSession, so a caller who loses it can no longer perform
  // owner operations.
  static SessionResult<OpenedSession> open(const SourceIdentity& identity, Instant now, Duration lifetime) {
    if (!within(lifetime, kMaxSessionLifetime)) return fail(SessionAccessError::invalid_lifetime);
    const auto expires = now.plus(lifetime);
    // The lifetime is in range here, but adding it to a very late instant may still not be
    // representable; that is reported as the same error.
    if (!expires) return fail(SessionAccessError::invalid_lifetime);
    std::string token = make_token();
    SessionAccess session;
    session.id_ = random_uuid();
    session.identity_ = identity;
    session.expires_ = *expires;
    session.last_now_ = now;
    session.token_digest_ = base::sha256(token);
    // Room for the full 16 and 8 entries is taken now. Insertions check the size against the same
    // constants first, so push_back never reallocates later.
    session.invitations_.reserve(kMaxInvitations);
    session.members_.reserve(kMaxMembers);
    return OpenedSession{std::move(session), std::move(token)};
  }

  // Opens an ordinary session of the maximum length and then sets the flag. expires_ stays set,
  // but refresh no longer ends the session by it and capped no longer cuts instants to it;
  // create_invitation still reads it.
  static SessionResult<OpenedSession> open_until_stopped(const SourceIdentity& identity, Instant now) {
    auto opened = open(identity, now, kMaxSessionLifetime);
    if (opened) opened->session.until_stopped_ = true;
    return opened;
  }

  // Shared by stop and by expiry in refresh, so stopped_ is also true for a session that simply
  // ran out. The id, the owner digest and lease_counter_ stay, so the right secret is still
  // recognised afterwards and gets expired rather than unauthorized.
  static void discard_everything(SessionAccess& session) {
    session.stopped_ = true;
    session.invitations_.clear();
    session.members_.clear();
    session.lease_.reset();
  }

  // Compares neither generation nor expiry: refresh has already erased expired members, and resume
  // drops the lease itself when it raises the generation. Use current instead to check what a peer
  // presents.
  static const Member* active_member(const SessionAccess& session, const base::Uuid& id) {
    for (const auto& member : session.members_) {
      if (member.id == id && member.active) return &member;
    }
    return nullptr;
  }

  // Drops the lease once no active member holds it any more.
  static void drop_orphaned_lease(SessionAccess& session) {
    if (session.lease_ && active_member(session, session.lease_->lease.member) == nullptr) session.lease_.reset();
  }

  // Does nothing when another member holds the lease, so callers need not check who the holder is.
  static void drop_lease_of(SessionAccess& session, const base::Uuid& member) {
    if (session.lease_ && session.lease_->lease.member == member) session.lease_.reset();
  }

  // Must run before any member pointer is taken, because the erasures below shift the vector's
  // elements. When it fails for a clock that went backwards, the session is untouched; when it
  // fails as expired, the session has been emptied.
  static SessionResult<void> refresh(SessionAccess& session, Instant now) {
    // An equal instant is accepted, so several operations may share one reading of the clock.
    if (now < session.last_now_) return fail(SessionAccessError::clock_regression);
    session.last_now_ = now;
    // The end is exclusive: a session opened at 100 s for 60 s works at 159 s and is expired at
    // 160 s. Once stopped_ is set, no later refresh can succeed.
    if (session.stopped_ || (!session.until_stopped_ && now >= session.expires_)) {
      discard_everything(session);
      return fail(SessionAccessError::expired);
    }
    // An invitation goes at the very instant link_expires is reached. member_expires is consulted
    // only in timed sessions, where an invitation whose members would already have expired is of
    // no use.
    std::erase_if(session.invitations_, [&](const Invitation& invitation) {
      return !(now < invitation.link_expires && (session.until_stopped_ || now < invitation.member_expires));
    });
    // A member without an expiry is not dropped by time. Inactive members are erased here too once
    // their time is up, which frees their place.
    std::erase_if(session.members_, [&](const Member& member) { return member.expires && now >= *member.expires; });
    if (session.lease_ && now >= session.lease_->expires) session.lease_.reset();
    // Has to come after the members are erased, since the lease holder may have been one of them
    // while the lease itself still had time left.
    drop_orphaned_lease(session);
    return {};
  }

  // Needs no refresh and works on a stopped session too, because the digest outlives
  // discard_everything.
  static bool owner(const SessionAccess& session, std::string_view secret) {
    return token_matches(session.token_hasher_, secret, session.token_digest_);
  }

  // The secret is checked first so that a caller without it cannot move last_now_ forward or cause
  // anything to be dropped.
  static SessionResult<void> owner_then_refresh(SessionAccess& session, std::string_view secret, Instant now) {
    if (!owner(session, secret)) return fail(SessionAccessError::unauthorized);
    return refresh(session, now);
  }

  // Takes no instant and does not refresh, so it cannot fail for the clock or for expiry. Stopping
  // twice with the right secret succeeds both times.
  static SessionResult<void> stop(SessionAccess& session, std::string_view secret) {
    if (!owner(session, secret)) return fail(SessionAccessError::unauthorized);
    discard_everything(session);
    return {};
  }

  // Outside until-stopped sessions nothing outlives the session.
  static Instant capped(const SessionAccess& session, Instant instant) {
    // Example for a timed session ending at 1800 s: a link made at 1700 s for 300 s would end at
    // 2000 s and is cut to 1800 s. In an until-stopped session it keeps 2000 s.
    return session.until_stopped_ ? instant : std::min(instant, session.expires_);
  }

  // Makes an invitation that join consumes on its first success. The link lifetime limits how long
  // the token can be used to join and is separate from the member lifetime, which also counts from
  // now and not from the moment of joining.
  static SessionResult<IssuedInvitation> create_invitation(SessionAccess& session, std::string_view secret,
                                                           InvitationRole role, bool audio, Duration link_lifetime,
                                                           Duration member_lifetime, Instant now) {
    // The error is wrapped again because a SessionResult<void> cannot be returned where a result
    // with a value is expected. The same pattern recurs in the operations below.
    if (auto fresh = owner_then_refresh(session, secret, now); !fresh) return std::unexpected(fresh.error());
    const auto link_end = now.plus(link_lifetime);
    // link_end is computed before the range check, which is harmless: a sum that cannot be
    // represented is just empty, and both cases give the same error.
    if (!within(link_lifetime, kMaxInvitationLinkLifetime) || !link_end) {
      return fail(SessionAccessError::invalid_lifetime);
    }
    const auto member_end = now.plus(member_lifetime);
    if (!within(member_lifetime, kMaxInvitationMemberLifetime) || !member_end) {
      return fail(SessionAccessError::invalid_lifetime);
    }
    // The refresh has already removed expired invitations, so only those still in force count
    // towards the 16.
    if (session.invitations_.size() >= kMaxInvitations) return fail(SessionAccessError::capacity);
    // Both roles get these two read permissions. The controller role adds the two that
    // control_held accepts, so only a controller invitation leads to a member able to take the
    // lease.
    PermissionSet permissions = PermissionSet{}.with(Permission::parameters_read).with(Permission::mirror_view);
    if (role == InvitationRole::controller) {
      permissions = permissions.with(Permission::parameters_write).with(Permission::mirror_input);
    }
    if (audio) permissions = permissions.with(Permission::audio_listen);
    IssuedInvitation issued{make_token(), random_uuid()};
    Invitation invitation;
    invitation.kind = Kind::role;
    invitation.id = issued.id;
    invitation.token_digest = base::sha256(issued.token);
    invitation.link_expires = capped(session, *link_end);
    // A role invitation's members never outlive the session's lifetime, until stopped or not.
    invitation.member_expires = std::min(*member_end, session.expires_);
    invitation.permissions = permissions;
    session.invitations_.push_back(invitation);
    return issued;
  }

  // Unlike a role invitation, a share link stays in the list after a join and can admit several
  // members, with permissions chosen by the caller and optional limits on members and uses.
  static SessionResult<IssuedInvitation> create_link(SessionAccess& session, std::string_view secret,
                                                     PermissionSet permissions, const LinkLimits& limits, Instant now) {
    if (auto fresh = owner_then_refresh(session, secret, now); !fresh) return std::unexpected(fresh.error());
    if (!permissions.consistent()) return fail(SessionAccessError::permission_denied);
    const auto link_end = now.plus(limits.lifetime);
    if (!within(limits.lifetime, kMaxShareLinkLifetime) || !link_end) return fail(SessionAccessError::invalid_lifetime);
    // An empty limit means the link sets none of its own; the session's total of kMaxMembers still
    // applies in join. A limit of 0 or 9 is refused, 1 to 8 is accepted.
    if (limits.max_members && (*limits.max_members < 1 || *limits.max_members > kMaxLinkMembers)) {
      return fail(SessionAccessError::capacity);
    }
    if (limits.max_uses && (*limits.max_uses < 1 || *limits.max_uses > kMaxLinkUses)) {
      return fail(SessionAccessError::capacity);
    }
    if (session.invitations_.size() >= kMaxInvitations) return fail(SessionAccessError::capacity);
    IssuedInvitation issued{make_token(), random_uuid()};
    Invitation link;
    link.kind = Kind::share_link;
    link.id = issued.id;
    link.token_digest = base::sha256(issued.token);
    link.max_members = limits.max_members;
    link.max_uses = limits.max_uses;
    link.link_expires = capped(session, *link_end);
    // Members admitted through a link end together with it, however late they join: with a link
    // ending at 600 s, someone joining at 590 s has 10 s.
    link.member_expires = link.link_expires;
    link.permissions = permissions;
    session.invitations_.push_back(link);
    return issued;
  }

  // Inactive members count as well, because they can come back through resume. A disconnected peer
  // therefore still takes up one of the link's places.
  static std::uint64_t members_from(const SessionAccess& session, const base::Uuid& origin) {
    return static_cast<std::uint64_t>(std::count_if(session.members_.begin(), session.members_.end(),
                                                    [&](const Member& member) { return member.origin == origin; }));
  }

  static SessionResult<LinkStatus> link_status(SessionAccess& session, std::string_view secret, const base::Uuid& link,
                                               Instant now) {
    if (auto fresh = owner_then_refresh(session, secret, now); !fresh) return std::unexpected(fresh.error());
    const auto found = std::find_if(session.invitations_.begin(), session.invitations_.end(),
                                    [&](const Invitation& invitation) { return invitation.id == link; });
    // The id of a role invitation gets the same answer as an unknown id. So does an expired link,
    // since the refresh has already removed it.
    if (found == session.invitations_.end() || found->kind != Kind::share_link) {
      return fail(SessionAccessError::unauthorized);
    }
    return LinkStatus{found->id,
                      found->max_members,
                      found->max_uses,
                      found->link_expires.since(now),
                      members_from(session, found->id),
                      found->successful_uses,
                      found->permissions};
  }

  // Succeeds even when nothing matches, so it can be repeated. The kind is not looked at: the id
  // of a role invitation withdraws it too, or removes the member who already joined with it, whose
  // origin still holds that id.
  static SessionResult<void> revoke_link(SessionAccess& session, std::string_view secret, const base::Uuid& link,
                                         Instant now) {
    if (auto fresh = owner_then_refresh(session, secret, now); !fresh) return std::unexpected(fresh.error());
    std::erase_if(session.invitations_, [&](const Invitation& invitation) { return invitation.id == link; });
    std::erase_if(session.members_, [&](const Member& member) { return member.origin == link; });
    // The lease holder may have been among the members just erased.
    drop_orphaned_lease(session);
    return {};
  }

  // Turns an invitation token into a member with a resume token of its own. All refusals come
  // before anything is changed, so a failed join uses up neither a role invitation nor a link use.
  static SessionResult<JoinedMember> join(SessionAccess& session, const base::Uuid& session_id, std::string_view token,
                                          Instant now) {
    if (auto fresh = refresh(session, now); !fresh) return std::unexpected(fresh.error());
    // A wrong session id and a malformed token give the same error as an unknown token, so the
    // answer does not tell which one was wrong.
    if (session_id != session.id_ || !session_token_well_formed(token)) return fail(SessionAccessError::unauthorized);
    const base::Sha256Digest presented = session.token_hasher_.digest(token);
    const auto found = std::find_if(session.invitations_.begin(), session.invitations_.end(), [&](const Invitation& invitation) {
      return base::constant_time_equal(presented, invitation.token_digest);
    });
    if (found == session.invitations_.end()) return fail(SessionAccessError::unauthorized);
    // Services and inactive members take up places here as well. A role invitation refused for
    // this reason stays usable until it expires.
    if (session.members_.size() >= kMaxMembers) return fail(SessionAccessError::capacity);
    Member member;
    if (found->kind == Kind::role) {
      member.expires = session.until_stopped_ ? std::nullopt : std::optional<Instant>(found->member_expires);
    } else {
      // Without a limit the cap is the largest 32-bit value, so the link is refused as exhausted
      // before successful_uses could wrap to 0.
      const std::uint32_t uses_cap = found->max_uses.value_or(std::numeric_limits<std::uint32_t>::max());
      if (found->successful_uses >= uses_cap) return fail(SessionAccessError::exhausted);
      // Example with max_members 2: with one member from this link present, 1 >= 2 is false and
      // the join goes on; with two it is refused, even if one of them is inactive.
      if (found->max_members && members_from(session, found->id) >= *found->max_members) {
        return fail(SessionAccessError::capacity);
      }
      member.expires = found->member_expires;
    }
    // The ref is left empty here and filled in once the member's id and generation are settled.
    JoinedMember joined{make_token(), random_uuid(), {}};
    member.id = joined.member;
    member.origin = found->id;
    member.resume_digest = base::sha256(joined.resume_token);
    member.permissions = found->permissions;
    // What the member needs was copied from the invitation above, since the erase invalidates
    // found. Removing a role invitation is what limits its token to one use.
    if (found->kind == Kind::role) {
      session.invitations_.erase(found);
    } else {
      ++found->successful_uses;
    }
    session.members_.push_back(member);
    joined.ref = MemberRef{session.id_, member.id, member.generation};
    return joined;
  }

  // Lets a peer take up its membership again, whether or not member_gone was reported. The resume
  // token stays the same and can be used again; the member's expiry is not extended.
  static SessionResult<MemberRef> resume(SessionAccess& session, const base::Uuid& session_id,
                                         std::string_view resume_token, Instant now) {
    if (auto fresh = refresh(session, now); !fresh) return std::unexpected(fresh.error());
    if (session_id != session.id_ || !session_token_well_formed(resume_token)) {
      return fail(SessionAccessError::unauthorized);
    }
    const base::Sha256Digest presented = session.token_hasher_.digest(resume_token);
    // Services are passed over because admit_service gives them no resume token.
    const auto found = std::find_if(session.members_.begin(), session.members_.end(), [&](const Member& member) {
      return !member.service && base::constant_time_equal(presented, member.resume_digest);
    });
    if (found == session.members_.end()) return fail(SessionAccessError::unauthorized);
    // Wrapping around would make MemberRefs from long ago match again, so the member can no longer
    // be resumed instead.
    if (found->generation == std::numeric_limits<std::uint64_t>::max()) return fail(SessionAccessError::exhausted);
    // Raising the generation cuts off the previous connection: after a resume from 1 to 2, a
    // MemberRef or permit carrying 1 no longer passes current.
    ++found->generation;
    found->active = true;
    // The new connection may number its input from 1 again. Permits from before cannot take
    // advantage of the reset, as they carry the old generation and a lease that is dropped below.
    found->last_authorized = 0;
    found->last_committed = 0;
    drop_lease_of(session, found->id);
    return MemberRef{session.id_, found->id, found->generation};
  }

  // Decides whether a presented MemberRef still stands for a member. Expiry is not tested, so it
  // relies on a refresh at the same instant; the pointer is good only until members_ is next
  // changed.
  static Member* current(SessionAccess& session, const MemberRef& ref) {
    if (ref.session != session.id_) return nullptr;
    for (auto& member : session.members_) {
      if (member.id == ref.member && member.active && member.generation == ref.generation) return &member;
    }
    return nullptr;
  }

  // Adds a member directly on the owner's authority, without an invitation or resume token. It
  // lives at most two seconds, so it disappears soon after its renewals stop.
  static SessionResult<MemberRef> admit_service(SessionAccess& session, std::string_view secret,
                                                const SourceIdentity& identity, PermissionSet permissions,
                                                Duration lifetime, Instant now) {
    if (auto fresh = owner_then_refresh(session, secret, now); !fresh) return std::unexpected(fresh.error());
    if (identity != session.identity_ || !permissions.consistent() || permissions.empty()) {
      return fail(SessionAccessError::unauthorized);
    }
    const auto expires = now.plus(lifetime);
    if (!within(lifetime, kMaxServiceLifetime) || !expires) return fail(SessionAccessError::invalid_lifetime);
    if (session.members_.size() >= kMaxMembers) return fail(SessionAccessError::capacity);
    Member member;
    member.id = random_uuid();
    member.expires = *expires;
    member.permissions = permissions;
    member.service = true;
    // The expiry is not capped to the session's end, which makes no difference: refresh clears all
    // members when a timed session expires.
    session.members_.push_back(member);
    return MemberRef{session.id_, member.id, member.generation};
  }

  // Renewal only moves the expiry; the permissions must equal those given at admission. A service
  // whose time has run out was erased by the refresh, so it gets unauthorized and has to be
  // admitted anew.
  static SessionResult<void> renew_service(SessionAccess& session, std::string_view secret, const MemberRef& ref,
                                           PermissionSet permissions, Duration lifetime, Instant now) {
    if (auto fresh = owner_then_refresh(session, secret, now); !fresh) return std::unexpected(fresh.error());
    const auto expires = now.plus(lifetime);
    if (!within(lifetime, kMaxServiceLifetime) || !expires) return fail(SessionAccessError::invalid_lifetime);
    Member* member = current(session, ref);
    if (member == nullptr || !member->service || member->permissions != permissions) {
      return fail(SessionAccessError::unauthorized);
    }
    // Counted from now, not added to the old end: admitted at 10 s for 2 s it ends at 12 s, and
    // renewed at 11 s for 2 s it ends at 13 s.
    member->expires = *expires;
    return {};
  }

  // The usual entry for member operations: one refresh, then the lookup. The pointer stays usable
  // as long as the caller neither refreshes again nor erases members.
  static SessionResult<Member*> checked_member(SessionAccess& session, const MemberRef& ref, Instant now) {
    if (auto fresh = refresh(session, now); !fresh) return std::unexpected(fresh.error());
    Member* member = current(session, ref);
    if (member == nullptr) return fail(SessionAccessError::unauthorized);
    return member;
  }

  // Succeeds for any current member, also one that holds no lease; another member's lease is left
  // alone.
  static SessionResult<void> release_lease(SessionAccess& session, const MemberRef& ref, Instant now) {
    auto member = checked_member(session, ref, now);
    if (!member) return std::unexpected(member.error());
    drop_lease_of(session, ref.member);
    return {};
  }

  // Frees the lease at once instead of letting it run out, so another member can take over
  // control.
  static SessionResult<void> member_gone(SessionAccess& session, const MemberRef& ref, Instant now) {
    auto member = checked_member(session, ref, now);
    if (!member) return std::unexpected(member.error());
    drop_lease_of(session, ref.member);
    // A service cannot be resumed, so its entry is erased. Others are only marked inactive and
    // keep their place and resume digest until they resume, expire or are removed.
    if ((*member)->service) {
      std::erase_if(session.members_, [&](const Member& each) { return each.id == ref.member; });
    } else {
      (*member)->active = false;
    }
    return {};
  }

  // The checks after a refresh; the callers refresh first, once, so that member pointers they hold
  // stay valid.
  static SessionResult<void> permission_held(SessionAccess& session, const MemberRef& ref,
                                             const SourceIdentity& identity, Permission permission) {
    // A different source identity is refused before the member is looked up, so it gives
    // unauthorized even for a member that holds the permission.
    if (identity != session.identity_ || ref.session != session.id_) return fail(SessionAccessError::unauthorized);
    const Member* member = current(session, ref);
    if (member == nullptr) return fail(SessionAccessError::unauthorized);
    if (!member->permissions.has(permission)) return fail(SessionAccessError::permission_denied);
    return {};
  }

  // Either of the two permissions is enough. The second check also supplies the error:
  // unauthorized when the member is not current, permission_denied when it has neither permission.
  static SessionResult<void> control_held(SessionAccess& session, const MemberRef& ref) {
    if (permission_held(session, ref, session.identity_, Permission::mirror_input)) return {};
    return permission_held(session, ref, session.identity_, Permission::parameters_write);
  }

  static SessionResult<void> check_permission(SessionAccess& session, const MemberRef& ref,
                                              const SourceIdentity& identity, Permission permission, Instant now) {
    if (auto fresh = refresh(session, now); !fresh) return std::unexpected(fresh.error());
    return permission_held(session, ref, identity, permission);
  }

  static SessionResult<void> may_control(SessionAccess& session, const MemberRef& ref, Instant now) {
    if (auto fresh = refresh(session, now); !fresh) return std::unexpected(fresh.error());
    return control_held(session, ref);
  }

  // An empty optional is a successful answer meaning that nobody holds the lease; errors come only
  // from the refresh.
  static SessionResult<std::optional<OwnerLease>> owner_lease(SessionAccess& session, Instant now) {
    if (auto fresh = refresh(session, now); !fresh) return std::unexpected(fresh.error());
    if (!session.lease_) return std::optional<OwnerLease>{};
    return std::optional<OwnerLease>(session.lease_->lease);
  }

  // Two seconds from now (now itself when that cannot be represented), within the session.
  static Instant lease_expiry(const SessionAccess& session, Instant now) {
    // Example for a timed session ending at 1800 s: a lease taken at 1799 s ends at 1800 s, not
    // 1801 s.
    return capped(session, now.plus(kOwnerLeaseLifetime).value_or(now));
  }

  // Only one member holds the lease at a time. Others get busy until it is released, runs out, or
  // its holder leaves or resumes.
  static SessionResult<OwnerLease> acquire_lease(SessionAccess& session, const MemberRef& ref, Instant now) {
    if (auto control = may_control(session, ref, now); !control) return std::unexpected(control.error());
    if (!session.lease_) {
      if (session.lease_counter_ == std::numeric_limits<std::uint64_t>::max()) return fail(SessionAccessError::exhausted);
      // The counter is never reset, so each new lease has its own number. If a member loses lease
      // 1 and acquires lease 2, input still presenting number 1 is refused as stale.
      ++session.lease_counter_;
      session.lease_ = SessionAccess::Lease{OwnerLease{session.id_, ref.member, session.lease_counter_},
                                            lease_expiry(session, now)};
      return session.lease_->lease;
    }
    // Asking again returns the same lease without extending it; only commit_input moves its
    // expiry.
    if (session.lease_->lease.member == ref.member) return session.lease_->lease;
    return fail(SessionAccessError::busy);
  }

  // The whole lease is compared, including its number, so an earlier lease of the same member does
  // not pass. The member test stops one member from presenting another's lease.
  static bool lease_holds(const SessionAccess& session, const MemberRef& ref, const OwnerLease& presented) {
    return presented.member == ref.member && session.lease_ && session.lease_->lease == presented;
  }

  // No allocation: comparisons and stores only.
  static SessionResult<InputPermit> authorize_input(SessionAccess& session, const MemberRef& ref,
                                                    const OwnerLease& lease, std::uint64_t sequence,
                                                    Permission permission, Instant now) {
    // This is the only refresh of the call. The helpers below take the session as it is, so the
    // member pointer stays valid to the end.
    auto member = checked_member(session, ref, now);
    if (!member) return std::unexpected(member.error());
    if (!(*member)->permissions.has(permission)) return fail(SessionAccessError::permission_denied);
    // The requested permission alone is not enough: the member must also be allowed to control,
    // whatever kind of input it asks for.
    if (auto control = control_held(session, ref); !control) return std::unexpected(control.error());
    if (!lease_holds(session, ref, lease)) return fail(SessionAccessError::stale_lease);
    // The counter starts at 0, so the first usable sequence is 1. Gaps are allowed: after 2, a 5
    // is accepted, and 3 and 4 are then refused.
    if (sequence <= (*member)->last_authorized) return fail(SessionAccessError::replayed_input);
    (*member)->last_authorized = sequence;
    return InputPermit{ref, lease, sequence, permission};
  }

  // Repeats the checks of authorize_input because the member, its generation or the lease may have
  // changed since the permit was given.
  static SessionResult<void> commit_input(SessionAccess& session, const InputPermit& permit, Instant now) {
    auto member = checked_member(session, permit.member, now);
    if (!member) return std::unexpected(member.error());
    if (!(*member)->permissions.has(permit.permission)) return fail(SessionAccessError::permission_denied);
    if (auto control = control_held(session, permit.member); !control) return std::unexpected(control.error());
    if (!lease_holds(session, permit.member, permit.lease)) return fail(SessionAccessError::stale_lease);
    // Kept apart from last_authorized, so permits 1, 2 and 3 can all be given before the first is
    // committed. They must be committed in rising order: once 3 is in, 2 is refused.
    if (permit.sequence <= (*member)->last_committed) return fail(SessionAccessError::replayed_input);
    (*member)->last_committed = permit.sequence;
    // lease_holds has just shown that lease_ has a value, so it can be dereferenced. This is the
    // one place that extends a lease: a holder who commits nothing for two seconds loses it.
    session.lease_->expires = lease_expiry(session, now);
    return {};
  }
};

SessionResult<OpenedSession> session_open(const SourceIdentity& identity, Instant now, Duration lifetime) {
  return SessionOperations::open(identity, now, lifetime);
}

SessionResult<OpenedSession> session_open_until_stopped(const SourceIdentity& identity, Instant now) {
  return SessionOperations::open_until_stopped(identity, now);
}

SessionResult<void> session_refresh(SessionAccess& session, Instant now) { return SessionOperations::refresh(session, now); }

SessionResult<void> session_stop(SessionAccess& session, std::string_view owner_secret) {
  return SessionOperations::stop(session, owner_secret);
}

SessionResult<IssuedInvitation> session_create_invitation(SessionAccess& session, std::string_view owner_secret,
                                                          InvitationRole role, bool audio, Duration link_lifetime,
                                                          Duration member_lifetime, Instant now) {
  return SessionOperations::create_invitation(session, owner_secret, role, audio, link_lifetime, member_lifetime, now);
}

SessionResult<IssuedInvitation> session_create_link(SessionAccess& session, std::string_view owner_secret,
                                                    PermissionSet permissions, const LinkLimits& limits, Instant now) {
  return SessionOperations::create_link(session, owner_secret, permissions, limits, now);
}

// Although it only reports, it takes a mutable session: the refresh inside moves last_now_ and may
// drop what has expired.
SessionResult<LinkStatus> session_link_status(SessionAccess& session, std::string_view owner_secret,
                                              const base::Uuid& link, Instant now) {
  return SessionOperations::link_status(session, owner_secret, link, now);
}

SessionResult<void> session_revoke_link(SessionAccess& session, std::string_view owner_secret, const base::Uuid& link,
                                        Instant now) {
  return SessionOperations::revoke_link(session, owner_secret, link, now);
}

SessionResult<JoinedMember> session_join(SessionAccess& session, const base::Uuid& session_id, std::string_view token,
                                         Instant now) {
  return SessionOperations::join(session, session_id, token, now);
}

SessionResult<MemberRef> session_resume(SessionAccess& session, const base::Uuid& session_id,
                                        std::string_view resume_token, Instant now) {
  return SessionOperations::resume(session, session_id, resume_token, now);
}

SessionResult<MemberRef> session_admit_service(SessionAccess& session, std::string_view owner_secret,
                                               const SourceIdentity& identity, PermissionSet permissions,
                                               Duration lifetime, Instant now) {
  return SessionOperations::admit_service(session, owner_secret, identity, permissions, lifetime, now);
}

SessionResult<void> session_renew_service(SessionAccess& session, std::string_view owner_secret, const MemberRef& member,
                                          PermissionSet permissions, Duration lifetime, Instant now) {
  return SessionOperations::renew_service(session, owner_secret, member, permissions, lifetime, now);
}

SessionResult<void> session_check_member(SessionAccess& session, const MemberRef& member, Instant now) {
  // The member pointer stops here, because Member is private to the session; callers learn only
  // whether the reference is current.
  auto checked = SessionOperations::checked_member(session, member, now);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

SessionResult<void> session_release_lease(SessionAccess& session, const MemberRef& member, Instant now) {
  return SessionOperations::release_lease(session, member, now);
}

SessionResult<void> session_member_gone(SessionAccess& session, const MemberRef& member, Instant now) {
  return SessionOperations::member_gone(session, member, now);
}

SessionResult<void> session_check_permission(SessionAccess& session, const MemberRef& member,
                                             const SourceIdentity& identity, Permission permission, Instant now) {
  return SessionOperations::check_permission(session, member, identity, permission, now);
}

SessionResult<void> session_may_control(SessionAccess& session, const MemberRef& member, Instant now) {
  return SessionOperations::may_control(session, member, now);
}

SessionResult<std::optional<OwnerLease>> session_owner_lease(SessionAccess& session, Instant now) {
  return SessionOperations::owner_lease(session, now);
}

// A holder that wants to keep control has to commit input; calling this again does not prolong the
// lease.
SessionResult<OwnerLease> session_acquire_lease(SessionAccess& session, const MemberRef& member, Instant now) {
  return SessionOperations::acquire_lease(session, member, now);
}

SessionResult<InputPermit> session_authorize_input(SessionAccess& session, const MemberRef& member,
                                                   const OwnerLease& lease, std::uint64_t sequence,
                                                   Permission permission, Instant now) {
  return SessionOperations::authorize_input(session, member, lease, sequence, permission, now);
}

// This and the mirror variant below fix the permission. Both draw on the same last_authorized
// counter, so a member needs one rising sequence across the two kinds of input.
SessionResult<InputPermit> session_authorize_parameter_write(SessionAccess& session, const MemberRef& member,
                                                             const OwnerLease& lease, std::uint64_t sequence,
                                                             Instant now) {
  return SessionOperations::authorize_input(session, member, lease, sequence, Permission::parameters_write, now);
}

SessionResult<InputPermit> session_authorize_mirror_input(SessionAccess& session, const MemberRef& member,
                                                          const OwnerLease& lease, std::uint64_t sequence, Instant now) {
  return SessionOperations::authorize_input(session, member, lease, sequence, Permission::mirror_input, now);
}

SessionResult<void> session_commit_input(SessionAccess& session, const InputPermit& permit, Instant now) {
  return SessionOperations::commit_input(session, permit, now);
}

}  // namespace brindlex::session_access
