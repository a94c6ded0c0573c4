#pragma once
// The share session of one publication: who may do what with the published source. A plain state
// machine with no thread, clock or I/O of its own: every operation is given the caller's monotonic
// instant and first brings the session up to it (session_refresh). Tokens are handed out once and
// kept only as SHA-256 digests, compared in constant time. Used from one thread; no locks.
//
// Every operation returns its result or one SessionAccessError and changes nothing beyond what its
// refresh already did. A failure of the system's random source ends the program (ids and tokens
// cannot be made without it).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/session_access/instant.hpp"
#include "brindlex/session_access/permission_set.hpp"

namespace brindlex::session_access {

// Numbered as on the wire; each one's text is its name in CamelCase (session_access_error_text).
enum class SessionAccessError : std::uint8_t {
  invalid_lifetime = 0,
  unauthorized = 1,
  expired = 2,
  clock_regression = 3,
  capacity = 4,
  permission_denied = 5,
  owner_active = 6,  // kept for its number; no operation gives it
  busy = 7,
  stale_lease = 8,
  replayed_input = 9,
  exhausted = 10,
};
std::string_view session_access_error_text(SessionAccessError error);

template <class T>
using SessionResult = base::Result<T, SessionAccessError>;

inline constexpr std::size_t kMaxInvitations = 16;
inline constexpr std::size_t kMaxMembers = 8;
inline constexpr std::size_t kTokenCharacters = 64;
inline constexpr Duration kMaxSessionLifetime = Duration::from_seconds(1800);
inline constexpr Duration kMaxInvitationLinkLifetime = Duration::from_seconds(300);
inline constexpr Duration kMaxInvitationMemberLifetime = Duration::from_seconds(1800);
inline constexpr Duration kMaxShareLinkLifetime = Duration::from_seconds(604800);
inline constexpr Duration kMaxServiceLifetime = Duration::from_seconds(2);
inline constexpr Duration kOwnerLeaseLifetime = Duration::from_seconds(2);
inline constexpr std::uint64_t kMaxLinkMembers = 8;
inline constexpr std::uint32_t kMaxLinkUses = 10000;

// The published source the session is bound to for its whole life.
struct SourceIdentity {
  base::Uuid source;
  base::Uuid instance;
  base::Uuid runtime;
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

enum class InvitationRole : std::uint8_t { viewer, controller };

// What a peer holds to act as a member; current while the member exists, is active and has this
// generation.
struct MemberRef {
  base::Uuid session;
  base::Uuid member;
  std::uint64_t generation = 0;
  friend bool operator==(const MemberRef&, const MemberRef&) = default;
};

struct OwnerLease {
  base::Uuid session;
  base::Uuid member;
  std::uint64_t number = 0;
  friend bool operator==(const OwnerLease&, const OwnerLease&) = default;
};

struct InputPermit {
  MemberRef member;
  OwnerLease lease;
  std::uint64_t sequence = 0;
  Permission permission = Permission::parameters_write;
  friend bool operator==(const InputPermit&, const InputPermit&) = default;
};

struct LinkLimits {
  std::optional<std::uint64_t> max_members;  // 1..8
  std::optional<std::uint32_t> max_uses;     // 1..10,000
  Duration lifetime;                         // up to seven days
};

struct LinkStatus {
  base::Uuid link;
  std::optional<std::uint64_t> max_members;
  std::optional<std::uint32_t> max_uses;
  Duration remaining;  // zero once the link has expired
  std::uint64_t admitted_members = 0;
  std::uint32_t successful_uses = 0;
  PermissionSet permissions;
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

class SessionAccess;

struct OpenedSession;
struct IssuedInvitation {
  std::string token;  // handed out once; the session keeps only its digest
  base::Uuid id;
};
struct JoinedMember {
  std::string resume_token;  // handed out once; the session keeps only its digest
  base::Uuid member;
  MemberRef ref;
};

class SessionAccess {
 public:
  SessionAccess(SessionAccess&&) noexcept = default;
  SessionAccess& operator=(SessionAccess&&) noexcept = default;
  SessionAccess(const SessionAccess&) = delete;
  SessionAccess& operator=(const SessionAccess&) = delete;

  [[nodiscard]] const base::Uuid& id() const { return id_; }
  [[nodiscard]] const SourceIdentity& identity() const { return identity_; }
  [[nodiscard]] Instant expires() const { return expires_; }
  [[nodiscard]] Instant last_now() const { return last_now_; }
  [[nodiscard]] bool until_stopped() const { return until_stopped_; }
  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] std::size_t invitation_count() const { return invitations_.size(); }
  [[nodiscard]] std::size_t member_count() const { return members_.size(); }
  [[nodiscard]] std::uint64_t lease_counter() const { return lease_counter_; }

 private:
  friend struct SessionOperations;
  enum class InvitationKind : std::uint8_t { role, share_link };
  struct Invitation {
    InvitationKind kind = InvitationKind::role;
    base::Uuid id;
    base::Sha256Digest token_digest{};
    std::optional<std::uint64_t> max_members;
    std::optional<std::uint32_t> max_uses;
    std::uint32_t successful_uses = 0;
    Instant link_expires;
    Instant member_expires;
    PermissionSet permissions;
  };
  struct Member {
    base::Uuid id;
    std::optional<Instant> expires;
    base::Uuid origin;
    base::Sha256Digest resume_digest{};
    std::uint64_t generation = 1;
    std::uint64_t last_authorized = 0;
    std::uint64_t last_committed = 0;
    PermissionSet permissions;
    bool service = false;
    bool active = true;
  };
  struct Lease {
    OwnerLease lease;
    Instant expires;
  };
  SessionAccess() = default;

  base::Uuid id_;
  SourceIdentity identity_;
  Instant expires_;
  Instant last_now_;
  base::Sha256Digest token_digest_{};
  bool until_stopped_ = false;
  bool stopped_ = false;
  std::vector<Invitation> invitations_;  // room for kMaxInvitations reserved at open
  std::vector<Member> members_;          // room for kMaxMembers reserved at open
  std::optional<Lease> lease_;
  std::uint64_t lease_counter_ = 0;
  // Hashes the tokens presented (the owner secret on every owner operation); mutable because an
  // owner check reads the session without changing it.
  mutable base::Sha256Hasher token_hasher_;
};

struct OpenedSession {
  SessionAccess session;
  std::string token;  // the owner secret
};

// ---- The session (opening, time, invitations and share links) ------------------------------------

// A lifetime above zero and at most 1800 s.
SessionResult<OpenedSession> session_open(const SourceIdentity& identity, Instant now, Duration lifetime);
// Opens for 1800 s, but the lifetime never ends the session; it only caps role-invitation members.
SessionResult<OpenedSession> session_open_until_stopped(const SourceIdentity& identity, Instant now);
SessionResult<void> session_refresh(SessionAccess& session, Instant now);
SessionResult<void> session_stop(SessionAccess& session, std::string_view owner_secret);
SessionResult<IssuedInvitation> session_create_invitation(SessionAccess& session, std::string_view owner_secret,
                                                          InvitationRole role, bool audio, Duration link_lifetime,
                                                          Duration member_lifetime, Instant now);
SessionResult<IssuedInvitation> session_create_link(SessionAccess& session, std::string_view owner_secret,
                                                    PermissionSet permissions, const LinkLimits& limits, Instant now);
SessionResult<LinkStatus> session_link_status(SessionAccess& session, std::string_view owner_secret,
                                              const base::Uuid& link, Instant now);
SessionResult<void> session_revoke_link(SessionAccess& session, std::string_view owner_secret, const base::Uuid& link,
                                        Instant now);

// ---- Members, services, permissions, the owner lease and input ------------------------------------

SessionResult<JoinedMember> session_join(SessionAccess& session, const base::Uuid& session_id, std::string_view token,
                                         Instant now);
SessionResult<MemberRef> session_resume(SessionAccess& session, const base::Uuid& session_id,
                                        std::string_view resume_token, Instant now);
SessionResult<MemberRef> session_admit_service(SessionAccess& session, std::string_view owner_secret,
                                               const SourceIdentity& identity, PermissionSet permissions,
                                               Duration lifetime, Instant now);
SessionResult<void> session_renew_service(SessionAccess& session, std::string_view owner_secret, const MemberRef& member,
                                          PermissionSet permissions, Duration lifetime, Instant now);
SessionResult<void> session_check_member(SessionAccess& session, const MemberRef& member, Instant now);
SessionResult<void> session_release_lease(SessionAccess& session, const MemberRef& member, Instant now);
SessionResult<void> session_member_gone(SessionAccess& session, const MemberRef& member, Instant now);
SessionResult<void> session_check_permission(SessionAccess& session, const MemberRef& member,
                                             const SourceIdentity& identity, Permission permission, Instant now);
SessionResult<void> session_may_control(SessionAccess& session, const MemberRef& member, Instant now);
SessionResult<std::optional<OwnerLease>> session_owner_lease(SessionAccess& session, Instant now);
SessionResult<OwnerLease> session_acquire_lease(SessionAccess& session, const MemberRef& member, Instant now);
// Input sequences rise strictly per member in each of the two steps. Neither step allocates.
SessionResult<InputPermit> session_authorize_input(SessionAccess& session, const MemberRef& member,
                                                   const OwnerLease& lease, std::uint64_t sequence,
                                                   Permission permission, Instant now);
SessionResult<InputPermit> session_authorize_parameter_write(SessionAccess& session, const MemberRef& member,
                                                             const OwnerLease& lease, std::uint64_t sequence,
                                                             Instant now);
SessionResult<InputPermit> session_authorize_mirror_input(SessionAccess& session, const MemberRef& member,
                                                          const OwnerLease& lease, std::uint64_t sequence, Instant now);
SessionResult<void> session_commit_input(SessionAccess& session, const InputPermit& permit, Instant now);

// 64 characters, each 0-9 or a-f: the form of every token the session issues.
[[nodiscard]] bool session_token_well_formed(std::string_view token);

}  // namespace brindlex::session_access
