// Providers are admitted against the live-topology registrations of their instances: the same user,
// the same process where the system names one, and only while the registration lasts.

#include "brindlex/daemon/relay/provider_binding.hpp"

#include <gtest/gtest.h>

#include "brindlex/base/hex.hpp"
#include "authority_fixture.hpp"

namespace brindlex::daemon {
namespace {

std::string relay_id(const protocol::Identity& instance) { return base::hex_encode(instance.bytes()); }

TEST(ProviderBinding, AProviderMustBeTheProcessThatRegisteredItsInstance) {
  const PeerProcess plugin{1000, 4242};
  struct Case {
    const char* name;
    PeerProcess registered;
    std::uint8_t asked_instance;
    PeerProcess provider;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"the registering process", plugin, 1, plugin, true},
      {"another instance", plugin, 2, plugin, false},
      {"another process of the same user", plugin, 1, {1000, 4343}, false},
      {"another user", plugin, 1, {1001, 4242}, false},
      {"a provider whose process is unknown", plugin, 1, {1000, std::nullopt}, false},
      {"the same user, neither process known", {1000, std::nullopt}, 1, {1000, std::nullopt}, true},
      {"a provider whose user is unknown", {std::nullopt, std::nullopt}, 1, {std::nullopt, std::nullopt}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto instances = RegisteredInstances::make();
    const auto hold = instances->hold(testing::instance(1), test.registered);
    EXPECT_EQ(instances->admit(relay_id(testing::instance(test.asked_instance)), test.provider).has_value(),
              test.admitted);
  }
}

TEST(ProviderBinding, AnAdmittedProviderIsBoundForAsLongAsTheRegistrationLasts) {
  const PeerProcess plugin{1000, 4242};
  auto instances = RegisteredInstances::make();
  std::optional<std::function<bool()>> bound;
  {
    const auto hold = instances->hold(testing::instance(3), plugin);
    bound = instances->admit(relay_id(testing::instance(3)), plugin);
    ASSERT_TRUE(bound.has_value());
    EXPECT_TRUE((*bound)());
  }
  EXPECT_FALSE((*bound)());
  EXPECT_FALSE(instances->admit(relay_id(testing::instance(3)), plugin).has_value());

  // A registration again (the plugin reconnected) admits a new provider; the old check stays false.
  const auto again = instances->hold(testing::instance(3), plugin);
  EXPECT_FALSE((*bound)());
  EXPECT_TRUE(instances->admit(relay_id(testing::instance(3)), plugin).has_value());

  // A check outliving the daemon's record of instances is false, not a dangling call.
  auto orphan = instances->admit(relay_id(testing::instance(3)), plugin);
  instances.reset();
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE((*orphan)());
}

}  // namespace
}  // namespace brindlex::daemon
