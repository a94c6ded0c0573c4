// The strict host's check itself: a plugin that calls its host back from inside one of the host's
// calls is caught, with what it told and from where; the same notice from on_main_thread is not.
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

namespace brindlex::clap_test_host {
namespace {

std::unique_ptr<Instance> planted(const Bundle& bundle, const char* id, bool strict = true) {
  auto created = Instance::create(bundle, id, HostOptions{.strict = strict});
  EXPECT_TRUE(created.has_value()) << created.error().text();
  return created.has_value() ? std::move(*created) : nullptr;
}

TEST(StrictHost, CatchesANoticeFromInsideTheHostsCalls) {
  auto bundle = Bundle::open(PLANTED_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  const std::vector<uint8_t> state{'p'};

  auto inside = planted(**bundle, "org.brindlex.planted.inside");
  ASSERT_NE(inside, nullptr);
  ASSERT_TRUE(inside->activate(48000, 1, 256));
  ASSERT_TRUE(inside->load_state(state));
  EXPECT_EQ(inside->requests().reentered, 1);
  EXPECT_EQ(inside->reentries(), std::vector<std::string>{"params.rescan inside state.load"});

  auto restart = planted(**bundle, "org.brindlex.planted.restart");
  ASSERT_NE(restart, nullptr);
  ASSERT_TRUE(restart->activate(48000, 1, 256));
  EXPECT_EQ(restart->reentries(), std::vector<std::string>{"request_restart inside plugin.activate"});

  auto later = planted(**bundle, "org.brindlex.planted.later");
  ASSERT_NE(later, nullptr);
  ASSERT_TRUE(later->activate(48000, 1, 256));
  ASSERT_TRUE(later->load_state(state));
  later->pump(std::chrono::milliseconds(20));
  EXPECT_EQ(later->requests().params_rescan, 1) << "told from on_main_thread";
  EXPECT_EQ(later->requests().reentered, 0);

  // Without strict mode the same plugin is only counted.
  auto lenient = planted(**bundle, "org.brindlex.planted.inside", false);
  ASSERT_NE(lenient, nullptr);
  ASSERT_TRUE(lenient->load_state(state));
  EXPECT_EQ(lenient->requests().params_rescan, 1);
  EXPECT_EQ(lenient->requests().reentered, 0);
}

}  // namespace
}  // namespace brindlex::clap_test_host
