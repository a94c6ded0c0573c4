// The editor embedded in a host's X11 window, with JUCE's message loop driven by the host: first by
// its timer alone, then with neither timer nor descriptors (the plugin's own message thread).
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
// After GoogleTest: Xlib's macros would rename parts of it.
#include "test_display.hpp"

#include "brindlex/test_support/private_runtime_directory.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::clap_test_host {
namespace {

// Xlib's default handler ends the process on any protocol error; hosts install their own and go
// on, and so does this one (a plugin asking for an atom that a bare X server lacks is harmless).
int tolerate_x_error(Display*, XErrorEvent*) { return 0; }

void run_editor(HostOptions options) {
  XSetErrorHandler(tolerate_x_error);
  test_display();
  HostWindow host_window;
  ASSERT_NE(host_window.display, nullptr) << "no X display";
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", options);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
  ASSERT_NE(gui, nullptr);
  const clap_plugin_t* p = &plugin.plugin();
  EXPECT_TRUE(gui->is_api_supported(p, CLAP_WINDOW_API_X11, false));
  EXPECT_FALSE(gui->is_api_supported(p, CLAP_WINDOW_API_WAYLAND, false));
  ASSERT_TRUE(gui->create(p, CLAP_WINDOW_API_X11, false));
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(gui->get_size(p, &width, &height));
  EXPECT_EQ(width, 480u);
  EXPECT_EQ(height, 390u);
  // X11 sizes are the host's pixels: a scale of 2 doubles them.
  ASSERT_TRUE(gui->set_scale(p, 2.0));
  ASSERT_TRUE(gui->get_size(p, &width, &height));
  EXPECT_EQ(width, 960u);
  EXPECT_EQ(height, 780u);
  ASSERT_TRUE(gui->set_scale(p, 1.0));
  ASSERT_TRUE(gui->get_size(p, &width, &height));
  EXPECT_EQ(width, 480u);
  clap_window_t window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = host_window.window;
  ASSERT_TRUE(gui->set_parent(p, &window));
  ASSERT_TRUE(gui->show(p));

  // The editor paints its background once JUCE's loop has run; only the loop makes that happen.
  // Near the top-left corner its gradient is all but its first colour, (24, 28, 36).
  const auto is_background = [](unsigned long value) {
    const int red = static_cast<int>(value >> 16 & 0xff), green = static_cast<int>(value >> 8 & 0xff), blue = static_cast<int>(value & 0xff);
    return std::abs(red - 24) <= 3 && std::abs(green - 28) <= 3 && std::abs(blue - 36) <= 3;
  };
  Window child = 0;
  unsigned long pixel = 0;
  // Generous: a loaded machine may take seconds to map and paint.
  for (int attempt = 0; attempt < 200 && !is_background(pixel); ++attempt) {
    plugin.pump(std::chrono::milliseconds(50));
    child = host_window.viewable_child();
    if (child != 0) pixel = host_window.pixel_at(child, 5, 5);
  }
  EXPECT_NE(child, 0u) << "the editor's window is not shown inside the host's";
  EXPECT_TRUE(is_background(pixel)) << std::hex << pixel;
  if (options.timer_support) {
    EXPECT_GT(plugin.requests().timer_callbacks, 0);
  }
  gui->destroy(p);
  Window left = host_window.viewable_child();
  for (int attempt = 0; attempt < 100 && left != 0; ++attempt) {
    plugin.pump(std::chrono::milliseconds(50));
    left = host_window.viewable_child();
  }
  EXPECT_EQ(left, 0u) << "the editor's window outlived gui destroy";
}

// The editor is resizable within its limits: a host's size is taken (clamped) without the editor
// asking the host to resize to it.
TEST(BrindlexEditor, TakesTheHostsSizeWithinItsLimits) {
  XSetErrorHandler(tolerate_x_error);
  test_display();
  HostWindow host_window;
  ASSERT_NE(host_window.display, nullptr) << "no X display";
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
  ASSERT_NE(gui, nullptr);
  const clap_plugin_t* p = &plugin.plugin();
  ASSERT_TRUE(gui->create(p, CLAP_WINDOW_API_X11, false));
  clap_window_t window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = host_window.window;
  ASSERT_TRUE(gui->set_parent(p, &window));
  ASSERT_TRUE(gui->show(p));
  plugin.pump(std::chrono::milliseconds(50));
  EXPECT_TRUE(gui->can_resize(p));
  struct SizeCase {
    uint32_t asked_width, asked_height, width, height;
  } cases[] = {{600, 500, 600, 500}, {200, 100, 360, 300}, {4000, 3000, 1800, 1400}};
  for (const SizeCase& sized : cases) {
    uint32_t width = sized.asked_width, height = sized.asked_height;
    ASSERT_TRUE(gui->adjust_size(p, &width, &height));
    EXPECT_EQ(width, sized.width);
    EXPECT_EQ(height, sized.height);
    ASSERT_TRUE(gui->set_size(p, sized.asked_width, sized.asked_height));
    plugin.pump(std::chrono::milliseconds(20));
    ASSERT_TRUE(gui->get_size(p, &width, &height));
    EXPECT_EQ(width, sized.width);
    EXPECT_EQ(height, sized.height);
  }
  EXPECT_EQ(plugin.requests().gui_resize, 0);
  gui->destroy(p);
}

TEST(BrindlexEditor, ShowsInTheHostWindowDrivenByTheHostTimer) {
  run_editor(HostOptions{.timer_support = true, .posix_fd_support = false});
}

TEST(BrindlexEditor, ShowsWithTheHostsDescriptorsAndTimer) {
  run_editor(HostOptions{.timer_support = true, .posix_fd_support = true});
}

TEST(BrindlexEditor, ShowsWithItsOwnMessageThreadWhenTheHostOffersNoLoop) {
  run_editor(HostOptions{.timer_support = false, .posix_fd_support = false});
}

}  // namespace
}  // namespace brindlex::clap_test_host
