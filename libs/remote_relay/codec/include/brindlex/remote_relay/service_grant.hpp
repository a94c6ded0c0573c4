#pragma once
// The relay's statement that one member of the publisher's session may use the published plugin:
// with which of the twelve permission flags, and for how long a lease. The relay writes it; the
// publisher only reads it and tests it against what it publishes.

#include <cstdint>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/remote_relay/relay_error.hpp"

namespace brindlex::remote_relay {

struct ServiceGrant {
  base::Uuid session;  // nil reads, and is not honoured
  base::Uuid member;   // nil reads, and is not honoured
  base::Uuid source;   // the three identities are never nil
  base::Uuid instance;
  base::Uuid runtime;
  std::uint16_t permissions = 0;  // bit n: permission flag n, 0 to 11
  std::uint64_t lifetime_ms = 0;
  friend bool operator==(const ServiceGrant&, const ServiceGrant&) = default;
};

// What the publisher publishes, against which a grant is tested.
struct PublishedService {
  base::Uuid session;
  base::Uuid source;
  base::Uuid instance;
  base::Uuid runtime;
};

inline constexpr std::uint64_t kMaxGrantLifetimeMs = 2000;

// Reads the grant as a value nested in a relay message: an object, or an array of exactly seven.
base::Result<ServiceGrant, json::DecodeError> service_grant_decode(std::string_view text);

// 1 to 4095, and each dependent flag with the one it needs: 1 with 0, 3 with 2, 5 with 4, 9 and 10
// with 8.
[[nodiscard]] bool service_grant_permissions_valid(std::uint16_t permissions);
[[nodiscard]] bool service_grant_lifetime_valid(std::uint64_t lifetime_ms);
// The tests of a join: the session is the published one and not nil, a member is named, the
// permissions and lifetime are valid, and the grant names the published source, instance and runtime.
// (Whether the session is open and the peer new is the publisher's to know.)
[[nodiscard]] bool service_grant_join_test(const ServiceGrant& grant, const PublishedService& published);
// Two grants that share a lease: equal in every field but `lifetime_ms`.
[[nodiscard]] bool service_grants_share_lease(const ServiceGrant& left, const ServiceGrant& right);
// The tests of a renewal of a peer that joined with `joined`: the join's tests hold again, and only
// `lifetime_ms` may differ from the joined grant.
[[nodiscard]] bool service_grant_renewal_test(const ServiceGrant& joined, const ServiceGrant& renewal,
                                              const PublishedService& published);

// The shape a grant attached to a guest's request must have: it names this publication's session (not
// nil) and a member, and its permissions and lifetime are valid. Its source, instance and runtime are
// the join's and renewal's concern.
base::Result<ServiceGrant, RelayError> service_grant_check(const ServiceGrant& grant, const base::Uuid& session);

inline auto json_description(json::TypeTag<ServiceGrant>) {
  using json::field;
  return json::record<ServiceGrant>(
      "ServiceGrant", json::UnknownKeys::refuse, field("session", &ServiceGrant::session),
      field("member", &ServiceGrant::member), field("source", &ServiceGrant::source).with_codec<json::IdentityCodec>(),
      field("instance", &ServiceGrant::instance).with_codec<json::IdentityCodec>(),
      field("runtime", &ServiceGrant::runtime).with_codec<json::IdentityCodec>(),
      field("permissions", &ServiceGrant::permissions), field("lifetime_ms", &ServiceGrant::lifetime_ms));
}

}  // namespace brindlex::remote_relay

// Compiled once, in service_grant.cpp.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::ServiceGrant);
