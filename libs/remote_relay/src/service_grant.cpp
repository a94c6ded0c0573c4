/*
 * Decodes service grants and decides whether one may join a published service or renew an earlier
 * grant. The join test combines the permission and lifetime checks with a match against the
 * published service. The renewal test runs that same join test on the new grant and then compares
 * it with the joined one.
 */
#include "brindlex/remote_relay/service_grant.hpp"

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

namespace {

bool flag(std::uint16_t permissions, int number) { return ((permissions >> number) & 1U) != 0; }

}  // namespace

base::Result<ServiceGrant, json::DecodeError> service_grant_decode(std::string_view text) {
  return json::from_nested_json<ServiceGrant>(text, json::kRelayRules);
}

// Accepts bits 0 to 11 (4095 sets all twelve), at least one of them set, with each dependent bit
// accompanied by the bit it needs. So 3 passes, 2 fails for want of bit 0, and 1536 (bits 9 and
// 10) fails until bit 8 makes it 1792.
bool service_grant_permissions_valid(std::uint16_t permissions) {
  if (permissions == 0 || permissions > 4095) return false;
  const auto needs = [&](int dependent, int required) { return !flag(permissions, dependent) || flag(permissions, required); };
  return needs(1, 0) && needs(3, 2) && needs(5, 4) && needs(9, 8) && needs(10, 8);
}

bool service_grant_lifetime_valid(std::uint64_t lifetime_ms) {
  return lifetime_ms >= 1 && lifetime_ms <= kMaxGrantLifetimeMs;
}

bool service_grant_join_test(const ServiceGrant& grant, const PublishedService& published) {
  // Two nil sessions would compare equal, so nil is ruled out separately.
  return !published.session.is_nil() && grant.session == published.session && !grant.member.is_nil() &&
         service_grant_permissions_valid(grant.permissions) && service_grant_lifetime_valid(grant.lifetime_ms) &&
         grant.source == published.source && grant.instance == published.instance &&
         grant.runtime == published.runtime;
}

// Leaves lifetime_ms out, so a renewal may ask for a different lifetime but not for different
// permissions.
bool service_grants_share_lease(const ServiceGrant& left, const ServiceGrant& right) {
  return left.session == right.session && left.member == right.member && left.source == right.source &&
         left.instance == right.instance && left.runtime == right.runtime && left.permissions == right.permissions;
}

bool service_grant_renewal_test(const ServiceGrant& joined, const ServiceGrant& renewal,
                                const PublishedService& published) {
  return service_grant_join_test(renewal, published) && service_grants_share_lease(joined, renewal);
}

}  // namespace brindlex::remote_relay
