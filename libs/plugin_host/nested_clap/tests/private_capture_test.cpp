// Every zam-plugins editor hosted as a shared editor on the mirror desktop, as brindlex-native-host
// hosts it: its image through the C interface is the capture of the editor, pixel for pixel what
// the X server holds for the plugin's window. A program of its own: it records a native owner
// and enters the mirror desktop, both for the life of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "brindlex/platform/process.hpp"
#include "brindlex/platform/retained_editor.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brindlex::plugin_host::nested_clap {
namespace {

using namespace std::chrono_literals;

// Reads the window from the X server and writes it as RGBA rows from the top, the layout of the C
// interface's image. The pixel 0x112233 becomes 17, 34, 51, 255; alpha is fixed at 255. An empty
// result means the server gave no image.
std::vector<std::uint8_t> x_get_image(Display* display, Window window, unsigned width, unsigned height) {
  std::vector<std::uint8_t> rgba;
  XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return rgba;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      // Each cast keeps the lowest eight bits, so the shifts by 16, 8 and 0 pick out red, green
      // and blue.
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                               static_cast<std::uint8_t>(pixel), 255});
    }
  }
  XDestroyImage(image);
  return rgba;
}

// Returns the topmost child, or 0 when the query fails or the window has no children.
Window top_child(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  // XQueryTree lists children from the bottom of the stack to the top, so the last one is on top.
  const Window top = count > 0 ? children[count - 1] : 0;
  // Xlib allocated the list, so it goes back through XFree once the wanted id has been copied.
  if (children != nullptr) XFree(children);
  return top;
}

std::vector<std::filesystem::path> zam_bundles() {
  std::vector<std::filesystem::path> bundles;
  std::error_code error;
  // With an error code given, a missing folder yields an empty list instead of an exception, and
  // the count in the test reports it.
  for (const auto& item : std::filesystem::directory_iterator("/usr/lib/clap", error)) {
    if (item.path().extension() == ".clap" && item.path().filename().string().starts_with("Za")) bundles.push_back(item.path());
  }
  // Directory order is unspecified; sorting makes runs take the editors in the same order.
  std::sort(bundles.begin(), bundles.end());
  return bundles;
}

TEST(PrivateEditorCapture, EveryZamEditorsImageIsWhatTheServerHoldsForItsWindow) {
  ASSERT_TRUE(native_mirror::native_owner_record(platform::current_process_id() + 1).has_value());
  auto desktop = native_mirror::mirror_desktop_enter(false);
  ASSERT_TRUE(desktop.has_value()) << desktop.error().text();
  // Opened after the mirror desktop is entered: with a null name, Xlib reads the display from
  // DISPLAY at this moment.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  test_support::TemporaryFolder runtime{"private-capture"};
  const auto bundles = zam_bundles();
  ASSERT_GE(bundles.size(), 17u) << "the zam-plugins bundles are installed for these tests";
  for (const auto& bundle : bundles) {
    SCOPED_TRACE(bundle.filename().string());
    brindlex_nested_clap_context* context = nullptr;
    char error[1024] = {};
    ASSERT_EQ(brindlex_nested_clap_open(bundle.c_str(), nullptr, "private-capture", runtime.path().c_str(),
                                        nullptr, 0, &context, error, sizeof error, BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
              0)
        << error;
    // The private flag is set before the editor is opened, so the editor is hosted privately from
    // its first window.
    ASSERT_EQ(brindlex_nested_clap_editor_private(context, 1), 0);
    brindlex_nested_editor_size size{};
    ASSERT_EQ(brindlex_nested_clap_editor_open(context, nullptr, 1.0, &size), 0);
    // One 64-bit number holds both sides, the width in the low half and the height in the high
    // half. For 644 x 107 it is 107 * 2^32 + 644.
    const auto width = static_cast<std::uint32_t>(size.size & 0xffffffffu);
    const auto height = static_cast<std::uint32_t>(size.size >> 32);

    const auto registered = platform::RetainedEditor::thread_table().registered_windows();
    // Exactly one, because the editor of the bundle before has freed its slot by now.
    ASSERT_EQ(registered.size(), 1u) << "a shared editor on the mirror desktop takes a slot";
    // The plug-in draws two levels below the registered window. Should the first step find no
    // child, the outer call is made with 0.
    const Window drawable = top_child(display, top_child(display, static_cast<Window>(registered[0])));
    ASSERT_NE(drawable, 0u);

    // Until the editor has painted and stands still: two captures in a row alike.
    std::vector<std::uint8_t> image(std::size_t{1600} * 1200 * 4);
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> latest;
    std::int32_t image_width = 0, image_height = 0;
    (void)test_support::eventually(
        [&] {
          // Polling gives the instance its turn on the main thread; without it the editor would
          // get no chance to paint between two captures.
          brindlex_nested_host_requests requests{};
          (void)brindlex_nested_clap_poll_requests(context, &requests);
          const std::uint64_t bytes =
              brindlex_nested_clap_editor_image(context, image.data(), image.size(), &image_width, &image_height);
          // No bytes means no picture yet; try again at the next interval.
          if (bytes == 0) return false;
          latest.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(bytes));
          std::set<std::uint32_t> colours;
          for (std::size_t at = 0; at + 3 < latest.size(); at += 4) {
            // Packs red, green and blue into one number and leaves out alpha, so the set counts
            // distinct colours.
            colours.insert(std::uint32_t{latest[at]} << 16 | std::uint32_t{latest[at + 1]} << 8 | latest[at + 2]);
          }
          // A window not yet painted also stands still. Asking for 16 colours keeps two equal
          // blank captures from passing as the finished editor.
          if (colours.size() >= 16 && latest == previous) return true;
          previous = latest;
          return false;
        },
        20s, 20ms);
    ASSERT_FALSE(latest.empty()) << "no capture came";
    ASSERT_EQ(latest, previous) << "the editor never stood still";
    EXPECT_EQ(static_cast<std::uint32_t>(image_width), width);
    EXPECT_EQ(static_cast<std::uint32_t>(image_height), height);
    // Compared inside EXPECT_TRUE, so a difference does not print both images byte by byte.
    EXPECT_TRUE(latest == x_get_image(display, drawable, width, height)) << "pixel for pixel";

    // A buffer too small for the image gets nothing.
    std::vector<std::uint8_t> small(16);
    // 16 bytes hold four pixels. The answer is 0, and not a part of the image.
    EXPECT_EQ(brindlex_nested_clap_editor_image(context, small.data(), small.size(), &image_width, &image_height), 0u);

    // Freed before the next bundle is opened, since the loop expects a single registered window
    // each time.
    brindlex_nested_clap_free(context);
    EXPECT_TRUE(platform::RetainedEditor::thread_table().registered_windows().empty()) << "the slot is freed";
  }
  // The connection belongs to the mirror desktop, so it is closed before the desktop is left.
  XCloseDisplay(display);
  native_mirror::mirror_desktop_leave(std::move(*desktop));
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
