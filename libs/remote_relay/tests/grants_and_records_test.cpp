// Parameter records, native events and service grants: what they refuse to be made or read from.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "brindlex/remote_relay/native_event.hpp"
#include "brindlex/remote_relay/records.hpp"
#include "brindlex/remote_relay/service_grant.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;

const base::Uuid kSource = uuid("a8098c1a-f86e-11da-bd1a-00112444be1e");
const std::string kPeerText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kNilText = "00000000-0000-0000-0000-000000000000";

// The last case goes through the JSON reader instead: -1e309 is past the largest finite double,
// about 1.8e308, and must not turn into negative infinity on the way in.
TEST(ParameterRecords, ANonFiniteValueCannotBeMade) {
  for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(ParameterState::make(kSource, kOther, kRequest, kRequest, "x", value, true).has_value());
    EXPECT_FALSE(ObservedParameter::make(kRequest, value, false).has_value());
  }
  auto unchecked = ParameterState::make(base::Uuid{}, base::Uuid{}, base::Uuid{}, base::Uuid{}, "", -3.5, false);
  ASSERT_TRUE(unchecked.has_value());  // nothing else is checked here
  EXPECT_EQ(unchecked->value(), -3.5);
  // Nor can reading give one: a number beyond a double's range is refused.
  EXPECT_FALSE(json::from_nested_json<ObservedParameter>(R"([")" + kPeerText + R"(",-1e309,true])", json::kRelayRules));
}

TEST(NativeEventAcceptable, TheMediaRelaysBounds) {
  using namespace native_event;
  struct Case {
    const char* name;
    NativeEvent event;
    bool acceptable;
  };
  // Ordered comparisons with NaN are false, so a check written as "refuse below 0 or above 1"
  // would let it through. The range has to be tested as "accept from 0 to 1".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Coordinates include both 0 and 1, the highest button is 2, and wheel travel stops at 1,200
  // either way. In the last text cases C2 85 is UTF-8 for U+0085, a control character refused like
  // the tab, while C2 A0 is U+00A0, a no-break space, and passes.
  const Case cases[] = {
      {"pointer", Pointer{PointerPhase::down, 0.5, 0.5, 0}, true},
      {"pointer at the corners", Pointer{PointerPhase::up, 1.0, 0.0, 2}, true},
      {"pointer button 3", Pointer{PointerPhase::down, 0.5, 0.5, 3}, false},
      {"pointer x 1.0000001", Pointer{PointerPhase::move, 1.0000001, 0.5, 0}, false},
      {"pointer y -0.1", Pointer{PointerPhase::move, 0.5, -0.1, 0}, false},
      {"pointer x NaN", Pointer{PointerPhase::move, nan, 0.5, 0}, false},
      {"wheel 1200", Wheel{0.5, 0.5, 1200}, true},
      {"wheel -1200", Wheel{0.5, 0.5, -1200}, true},
      {"wheel 1201", Wheel{0.5, 0.5, 1201}, false},
      {"wheel -1201", Wheel{0.5, 0.5, -1201}, false},
      {"wheel y 2", Wheel{0.5, 2.0, 0}, false},
      {"key 46", Key{46, true}, true},
      {"key 8", Key{8, false}, true},
      {"key 33", Key{33, true}, true},
      {"key 40", Key{40, true}, true},
      {"key 41", Key{41, true}, false},
      {"key 65", Key{65, true}, false},
      {"text empty", Text{""}, false},
      {"text of 256 bytes", Text{std::string(256, 'a')}, true},
      {"text of 257 bytes", Text{std::string(257, 'a')}, false},
      {"text with a tab", Text{"a\tb"}, false},
      {"text with 133", Text{"a\xc2\x85"}, false},
      {"text with 160", Text{"a\xc2\xa0"}, true},
      {"cancel", Cancel{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(native_event_acceptable(c.event), c.acceptable) << c.name;
}

// With its defaults this grant joins kPublished, so a test that spoils one part of it has a single
// reason to expect refusal.
ServiceGrant grant(std::uint16_t permissions = 3, std::uint64_t lifetime_ms = 1000) {
  return ServiceGrant{kRequest, kOther, kSource, kOther, kRequest, permissions, lifetime_ms};
}
const PublishedService kPublished{kRequest, kSource, kOther, kRequest};

TEST(ServiceGrantTests, PermissionsLifetimesAndTheJoin) {
  struct Case {
    std::uint16_t permissions;
    bool valid;
  };
  // The table fits these rules: 2 needs 1, 8 needs 4, 32 needs 16, 512 and 1,024 each need 256,
  // and bits from 4,096 up are refused. So 12 = 8 + 4 passes where 8 alone fails, 1,280 = 1,024 +
  // 256 passes without 512, and 4,097 fails although 1 is valid.
  const Case permissions[] = {
      {0, false},    {1, true},     {2, false},    {3, true},      {4, true},      {8, false},   {12, true},
      {32, false},   {48, true},    {256, true},   {512, false},   {768, true},    {1024, false}, {1280, true},
      {1792, true},  {2048, true},  {4095, true},  {4096, false},  {4097, false},  {65535, false},
  };
  for (const auto& c : permissions) {
    EXPECT_EQ(service_grant_permissions_valid(c.permissions), c.valid) << c.permissions;
    // The ids all match here, so this shows that the join applies the permission check itself and
    // does not rely on its caller.
    EXPECT_EQ(service_grant_join_test(grant(c.permissions), kPublished), c.valid) << c.permissions;
  }
  for (const auto& [lifetime, valid] : {std::pair{0u, false}, {1u, true}, {2000u, true}, {2001u, false}}) {
    EXPECT_EQ(service_grant_lifetime_valid(lifetime), valid) << lifetime;
    EXPECT_EQ(service_grant_join_test(grant(3, lifetime), kPublished), valid) << lifetime;
  }
  struct JoinCase {
    const char* name;
    ServiceGrant grant;
    PublishedService published;
  };
  // A published service carries no member to compare with, so a nil member has to be refused by a
  // test of its own.
  auto nil_member = grant();
  nil_member.member = base::Uuid{};
  auto other_runtime = grant();
  other_runtime.runtime = kSource;
  // Below it meets a published session that is nil too. The two are equal, so comparing them would
  // accept the pair, and a separate test for nil has to refuse it.
  auto nil_session = grant();
  nil_session.session = base::Uuid{};
  const JoinCase refused[] = {
      {"nil member", nil_member, kPublished},
      {"another runtime", other_runtime, kPublished},
      {"another session", grant(), PublishedService{kOther, kSource, kOther, kRequest}},
      {"a nil session on both sides", nil_session, PublishedService{base::Uuid{}, kSource, kOther, kRequest}},
  };
  for (const auto& c : refused) EXPECT_FALSE(service_grant_join_test(c.grant, c.published)) << c.name;
}

// A renewal is held against both the joined grant and what is published now. The lifetime may rise
// from 1,000 to 2,000 or fall to 1, but 2,001 breaks the same bound as in a join. Permissions 1
// would pass a fresh join and fail here because the joined grant has 3.
TEST(ServiceGrantTests, ARenewalMayChangeOnlyTheLifetime) {
  const ServiceGrant joined = grant(3, 1000);
  EXPECT_TRUE(service_grant_renewal_test(joined, grant(3, 2000), kPublished));
  EXPECT_TRUE(service_grant_renewal_test(joined, grant(3, 1), kPublished));
  EXPECT_FALSE(service_grant_renewal_test(joined, grant(3, 2001), kPublished));
  EXPECT_FALSE(service_grant_renewal_test(joined, grant(1, 1000), kPublished));
  auto other_member = grant(3, 1000);
  other_member.member = kSource;
  EXPECT_FALSE(service_grant_renewal_test(joined, other_member, kPublished));
  // A renewal that still matches the joined grant but no longer what is published.
  EXPECT_FALSE(service_grant_renewal_test(joined, joined, PublishedService{kRequest, kSource, kOther, kOther}));
  // Sharing a lease disregards the lifetime, 1,000 against 5, but not the permissions, 3 against
  // 7.
  EXPECT_TRUE(service_grants_share_lease(joined, grant(3, 5)));
  EXPECT_FALSE(service_grants_share_lease(joined, grant(7, 1000)));
}

// A nil session, a nil member, permissions 4,096 and a lifetime of 0 all get through the reader,
// while a nil source, instance or runtime does not. A decoded grant therefore still has to pass
// the join test before it is acted on.
TEST(ServiceGrantTests, TheReaderChecksOnlyForm) {
  const std::string nil_text = kNilText;
  auto nil_member = service_grant_decode(R"({"session":")" + nil_text + R"(","member":")" + nil_text +
                                         R"(","source":")" + kPeerText + R"(","instance":")" + kPeerText +
                                         R"(","runtime":")" + kPeerText + R"(","permissions":4096,"lifetime_ms":0})");
  ASSERT_TRUE(nil_member.has_value());
  EXPECT_EQ(nil_member->permissions, 4096);
  EXPECT_FALSE(service_grant_join_test(*nil_member, PublishedService{base::Uuid{}, kRequest, kRequest, kRequest}));
  for (const char* identity : {"source", "instance", "runtime"}) {
    std::string text = R"({"session":")" + kPeerText + R"(","member":")" + kPeerText + R"(","source":")" + kPeerText +
                       R"(","instance":")" + kPeerText + R"(","runtime":")" + kPeerText +
                       R"(","permissions":1,"lifetime_ms":1})";
    // The key includes the value's opening quote, so its end is the first of the id's 36
    // characters. The nil text has the same length and the JSON stays well formed.
    const std::string key = std::string("\"") + identity + "\":\"";
    text.replace(text.find(key) + key.size(), 36, nil_text);
    EXPECT_FALSE(service_grant_decode(text).has_value()) << identity;
  }
}

}  // namespace
}  // namespace brindlex::remote_relay
