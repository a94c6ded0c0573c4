// The mirror page in headless Chromium, opened at a live session descriptor's "url": it connects,
// shows a synthetic capture that a capture thread publishes through NestedMirrorSession, and the
// click a person makes on the editor arrives in the session as pointer input.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "node_peer.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 200;

// RGBA, a colour per quarter so that a wrong row or byte order shows.
std::vector<std::uint32_t> synthetic_image() {
  std::vector<std::uint32_t> pixels(std::size_t{kWidth} * kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint8_t r = x < kWidth / 2 ? 200 : 20;
      const std::uint8_t g = y < kHeight / 2 ? 150 : 40;
      const std::uint8_t b = static_cast<std::uint8_t>(x % 256);
      // Memory order R, G, B, A on this little-endian machine.
      pixels[std::size_t{y} * kWidth + x] = r | (g << 8) | (b << 16) | (0xffU << 24);
    }
  }
  return pixels;
}

TEST(MirrorBrowser, ThePageShowsThePublishedEditorAndSendsAClickAsInput) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE) || !test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE)) {
    GTEST_SKIP() << "node or Chromium is not installed";
  }
  test_support::TemporaryFolder folder;
  auto made = mirror_session_start(folder.path() / "standalone.json", "Synthetic editor", std::nullopt);
  ASSERT_TRUE(made) << made.error().text();
  NestedMirrorSessionAdapter adapter(std::move(*made));
  MirrorSession& session = adapter.session();
  const json::Value descriptor = json::parse_value(session.descriptor_text()).value();
  const std::string url = *descriptor.find("url")->if_string();

  // The capture side: a frame whenever one is due; the input it is handed is kept for the test.
  std::atomic<bool> capturing{true};
  std::mutex received_lock;
  std::vector<MirrorInputEntry> received;
  std::thread capture([&] {
    const std::vector<std::uint32_t> image = synthetic_image();
    while (capturing.load()) {
      MirrorPendingWork work = mirror_take_pending_work(session, std::chrono::steady_clock::now());
      if (!work.input.empty()) {
        const std::scoped_lock hold(received_lock);
        for (MirrorInputEntry& entry : work.input) received.push_back(std::move(entry));
      }
      if (work.capture_due) (void)adapter.mirror_publish_frame(kWidth, kHeight, image);
      std::this_thread::sleep_for(5ms);
    }
  });

  NodePeer browser({BRINDLEX_NODE_EXECUTABLE, std::string(BRINDLEX_MIRROR_TEST_DIR) + "/mirror_browser.mjs",
                    BRINDLEX_CHROMIUM_EXECUTABLE, "mirror", url});
  ASSERT_TRUE(browser.started());
  const std::string page_origin = url.substr(0, url.find('#'));
  EXPECT_EQ(browser.read_line(60s), "address " + page_origin) << "the token left the address bar";
  EXPECT_EQ(browser.read_line(), "title Synthetic editor");
  EXPECT_EQ(browser.read_line(), "frame 320 200 200,150,3,255") << "pixel (3, 2) of the published image";
  EXPECT_EQ(browser.read_line(), "clicked");

  // The click: a press and a release of the left button at the middle, with the frame's geometry.
  std::vector<PointerInput> pointers;
  std::uint32_t revision = 0;
  (void)test_support::eventually(
      [&] {
        const std::scoped_lock hold(received_lock);
        pointers.clear();
        for (const MirrorInputEntry& entry : received) {
          if (const auto* pointer = std::get_if<PointerInput>(&entry.event); pointer && pointer->phase != PointerPhase::move) {
            pointers.push_back(*pointer);
            revision = entry.revision;
          }
        }
        return pointers.size() >= 2;
      },
      20s, 10ms);
  browser.write_line("quit");
  capturing = false;
  capture.join();
  ASSERT_EQ(pointers.size(), 2U);
  EXPECT_EQ(revision, 1U);
  for (const auto& [pointer, phase] : {std::pair{pointers[0], PointerPhase::down}, std::pair{pointers[1], PointerPhase::up}}) {
    EXPECT_EQ(pointer.phase, phase);
    EXPECT_EQ(pointer.button, 0);
    EXPECT_NEAR(pointer.x, 0.5, 0.01);
    EXPECT_NEAR(pointer.y, 0.5, 0.01);
  }
  EXPECT_EQ(browser.wait(20000ms), 0);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
