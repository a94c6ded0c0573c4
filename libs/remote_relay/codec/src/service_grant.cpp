/*
 * Decodes service grants and decides whether one may be used to join a published service or to
 * renew an earlier join. The tests build on each other: a renewal must pass the join test, which
 * in turn runs the basic check against the published session. Decoding runs none of them.
 */
#include "brindlex/remote_relay/service_grant.hpp"

#include "brindlex/json/rules.hpp"
#include "brindlex/session_access/permission_set.hpp"

namespace brindlex::remote_relay {

base::Result<ServiceGrant, json::DecodeError> service_grant_decode(std::string_view text) {
  return json::from_nested_json<ServiceGrant>(text, json::kRelayRules);
}

// The session's own rules: a grant is honoured only with a set the session would admit.
bool service_grant_permissions_valid(std::uint16_t permissions) {
  return session_access::permission_bits_grantable(permissions);
}

// Zero is refused, and kMaxGrantLifetimeMs itself is still allowed.
bool service_grant_lifetime_valid(std::uint64_t lifetime_ms) {
  return lifetime_ms >= 1 && lifetime_ms <= kMaxGrantLifetimeMs;
}

base::Result<ServiceGrant, RelayError> service_grant_check(const ServiceGrant& grant, const base::Uuid& session) {
  // The nil test on the session comes first so that a nil grant cannot match a nil session.
  if (session.is_nil() || grant.session != session || grant.member.is_nil() ||
      !service_grant_permissions_valid(grant.permissions) || !service_grant_lifetime_valid(grant.lifetime_ms)) {
    return std::unexpected(RelayError{});
  }
  return grant;
}

bool service_grant_join_test(const ServiceGrant& grant, const PublishedService& published) {
  return service_grant_check(grant, published.session).has_value() && grant.source == published.source &&
         grant.instance == published.instance && grant.runtime == published.runtime;
}

// Lifetime is left out on purpose of the comparison: grants differing only there share a lease,
// but any change of permissions, even a reduction, breaks it.
bool service_grants_share_lease(const ServiceGrant& left, const ServiceGrant& right) {
  return left.session == right.session && left.member == right.member && left.source == right.source &&
         left.instance == right.instance && left.runtime == right.runtime && left.permissions == right.permissions;
}

// Only the renewal is tested against the service; equality then ties the joined grant to the same
// session, source, instance and runtime.
bool service_grant_renewal_test(const ServiceGrant& joined, const ServiceGrant& renewal,
                                const PublishedService& published) {
  return service_grant_join_test(renewal, published) && service_grants_share_lease(joined, renewal);
}

}  // namespace brindlex::remote_relay

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::ServiceGrant);
