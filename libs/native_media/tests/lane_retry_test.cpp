// A lane's pause between sessions, on the clock it is given.

#include <gtest/gtest.h>

#include "brindlex/native_media/native_media.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/stepping_clock.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "editor_identity_fixture.hpp"

namespace brindlex::native_media {
namespace {

using namespace std::chrono_literals;

std::uint64_t attempts(NativeMedia& media) {
  std::lock_guard lock(media.shared().state.mutex);
  return media.shared().state.lane(Lane::image).attempts;
}

// No endpoint is announced, so every session ends at its discovery. On a clock that moves a second
// at every look, the second between sessions passes at once: the sessions follow one another as
// fast as they end (on the wall clock, thirty of them would take half a minute).
TEST(NativeMediaLane, ThePauseBetweenSessionsIsMeasuredOnTheGivenClock) {
  test_support::TemporaryFolder runtime("native-media-lane");
  auto clock = std::make_shared<test_support::SteppingClock>(1s);
  auto media = NativeMedia::start({runtime.path().string(), 4242}, sample_editor_identity(), clock);
  ASSERT_TRUE(media);
  (*media)->set_image_enabled(true);
  EXPECT_TRUE(test_support::eventually([&] { return attempts(**media) >= 30; }, 15s));
  (*media)->set_image_enabled(false);
}

}  // namespace
}  // namespace brindlex::native_media
