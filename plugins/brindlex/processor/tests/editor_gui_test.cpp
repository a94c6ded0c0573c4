// The editor embedded in a host's X11 window, with JUCE's message loop driven by the host: first by
// its timer alone, then with neither timer nor descriptors (the plugin's own message thread).
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
// After GoogleTest: Xlib's macros would rename parts of it.
#include "embedded_editor.hpp"

#include "brindlex/platform/x11_connection.hpp"
#include "brindlex/test_support/project_document.hpp"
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
  auto embedded = open_embedded_editor(BRINDLEX_CLAP_BUNDLE, "audio.tovik.brindlex", host_window);
  ASSERT_TRUE(embedded);
  Instance& plugin = *embedded->plugin;
  const auto* gui = embedded->gui;
  const clap_plugin_t* p = &plugin.plugin();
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

// ---- the look --------------------------------------------------------------------------------------

// The first window below `window` with this name, or 0.
Window named_window(Display* display, Window window, const char* name) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int index = 0; index < count && found == 0; ++index) {
    char* text = nullptr;
    if (XFetchName(display, children[index], &text) != 0 && text != nullptr) {
      if (std::strcmp(text, name) == 0) found = children[index];
      XFree(text);
    }
    if (found == 0) found = named_window(display, children[index], name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

platform::WindowImage capture(Window window) {
  auto connection = platform::X11Connection::open_default();
  if (!connection) return {};
  return connection->capture(window).value_or(platform::WindowImage{});
}

uint32_t pixel(const platform::WindowImage& image, int x, int y) { return image.pixels[static_cast<size_t>(y) * image.width + static_cast<size_t>(x)]; }

bool near_colour(uint32_t value, int red, int green, int blue, int tolerance) {
  return std::abs(static_cast<int>(value >> 16 & 0xff) - red) <= tolerance && std::abs(static_cast<int>(value >> 8 & 0xff) - green) <= tolerance &&
         std::abs(static_cast<int>(value & 0xff) - blue) <= tolerance;
}

// The share of a region of `a` whose pixels match those of `b` from its corner, within a tolerance.
double agreement(const platform::WindowImage& a, int ax, int ay, const platform::WindowImage& b, int tolerance) {
  int same = 0;
  for (uint32_t y = 0; y < b.height; ++y) {
    for (uint32_t x = 0; x < b.width; ++x) {
      const int px = ax + static_cast<int>(x), py = ay + static_cast<int>(y);
      if (px < static_cast<int>(a.width) && py < static_cast<int>(a.height)) {
        const uint32_t expected = b.pixels[y * b.width + x];
        same += near_colour(pixel(a, px, py), static_cast<int>(expected >> 16 & 0xff), static_cast<int>(expected >> 8 & 0xff),
                            static_cast<int>(expected & 0xff), tolerance) ? 1 : 0;
      }
    }
  }
  return b.pixels.empty() ? 0.0 : static_cast<double>(same) / static_cast<double>(b.pixels.size());
}

// Brindlex.clap with a project that nests ZamEQ2.clap: its hosted area shows ZamEQ2's editor as
// ZamEQ2 shows it alone, and the title, the gradient and the rack look as painted.
TEST(BrindlexEditor, TheHostedAreaShowsANestedZamEditorAsItLooksAlone) {
  XSetErrorHandler(tolerate_x_error);
  test_display().keep_top_level_images();
  const char* kZam = "/usr/lib/clap/ZamEQ2.clap";
  platform::WindowImage alone;
  {
    HostWindow alone_window(1400, 1000);
    ASSERT_NE(alone_window.display, nullptr);
    auto zam = Bundle::open(kZam);
    ASSERT_TRUE(zam.has_value()) << zam.error().text();
    auto created = Instance::create(**zam, (*zam)->descriptors()[0]->id);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    Instance& plugin = **created;
    const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr);
    ASSERT_TRUE(gui->create(&plugin.plugin(), CLAP_WINDOW_API_X11, false));
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = alone_window.window;
    ASSERT_TRUE(gui->set_parent(&plugin.plugin(), &window));
    ASSERT_TRUE(gui->show(&plugin.plugin()));
    Window child = 0;
    for (int attempt = 0; attempt < 100 && child == 0; ++attempt) {
      plugin.pump(std::chrono::milliseconds(50));
      child = alone_window.viewable_child();
    }
    ASSERT_NE(child, 0u);
    plugin.pump(std::chrono::milliseconds(1500));
    alone = capture(child);
    gui->destroy(&plugin.plugin());
  }
  ASSERT_GT(alone.width, 100u);
  std::set<uint32_t> colours(alone.pixels.begin(), alone.pixels.end());
  ASSERT_GT(colours.size(), 20u) << "ZamEQ2 painted something to compare";

  HostWindow host_window(1600, 1200);
  ASSERT_NE(host_window.display, nullptr);
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto plain = Instance::create(**bundle, "audio.tovik.brindlex");
  ASSERT_TRUE(plain.has_value());
  const auto project = test_support::with_root_attributes((*plain)->save_state().value_or(std::vector<uint8_t>{}),
                                                          std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + kZam + "\"");
  auto created = Instance::create(**bundle, "audio.tovik.brindlex");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  ASSERT_TRUE(plugin.load_state(project));
  const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
  ASSERT_TRUE(gui->create(&plugin.plugin(), CLAP_WINDOW_API_X11, false));
  clap_window_t window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = host_window.window;
  ASSERT_TRUE(gui->set_parent(&plugin.plugin(), &window));
  ASSERT_TRUE(gui->show(&plugin.plugin()));
  Window nested = 0;
  for (int attempt = 0; attempt < 300 && nested == 0; ++attempt) {
    plugin.pump(std::chrono::milliseconds(50));
    XSync(host_window.display, False);
    nested = named_window(host_window.display, host_window.window, "Brindlex nested editor");
  }
  ASSERT_NE(nested, 0u) << "the hosted editor's inner window";
  const Window brindlex = host_window.viewable_child();
  ASSERT_NE(brindlex, 0u);
  int nested_x = 0, nested_y = 0;
  Window ignored = 0;
  XTranslateCoordinates(host_window.display, nested, brindlex, 0, 0, &nested_x, &nested_y, &ignored);
  // Once the window has its new size, both Brindlex and the nested editor paint; wait for both.
  platform::WindowImage scene;
  for (int attempt = 0; attempt < 200; ++attempt) {
    plugin.pump(std::chrono::milliseconds(50));
    scene = capture(brindlex);
    if (scene.width > 2 && scene.height > 2 && near_colour(pixel(scene, static_cast<int>(scene.width) - 2, static_cast<int>(scene.height) - 2), 10, 12, 17, 4) &&
        agreement(scene, nested_x, nested_y, alone, 24) >= 0.95) {
      break;
    }
  }
  ASSERT_GT(scene.width, alone.width) << "the window grew around the hosted editor";
  // The window fits the editor: margins, header and controls above it, one rack row and the strip below.
  EXPECT_EQ(nested_x, 16);
  EXPECT_EQ(nested_y, 140);
  EXPECT_EQ(scene.width, alone.width + 32);
  EXPECT_EQ(scene.height, alone.height + 174 + 24);
  EXPECT_GE(agreement(scene, nested_x, nested_y, alone, 24), 0.95);
  EXPECT_LT(agreement(scene, 0, 0, alone, 24), 0.5) << "elsewhere the scene is Brindlex's own";

  // The gradient's corners, outside the panel.
  const int width = static_cast<int>(scene.width), height = static_cast<int>(scene.height);
  EXPECT_TRUE(near_colour(pixel(scene, 1, 1), 24, 28, 36, 4)) << std::hex << pixel(scene, 1, 1);
  EXPECT_TRUE(near_colour(pixel(scene, width - 2, height - 2), 10, 12, 17, 4)) << std::hex << pixel(scene, width - 2, height - 2);
  // The title's letters, bright on the dark header.
  int bright = 0;
  for (int y = 22; y < 52; ++y) {
    for (int x = 16; x < 140; ++x) bright += near_colour(pixel(scene, x, y), 233, 237, 245, 40) ? 1 : 0;
  }
  EXPECT_GT(bright, 40) << "the title is painted";
  // The rack's one chip, "+ Effect...", a button over the gradient.
  const int chip_top = height - 16 - 42 + 1;
  int button = 0;
  for (int y = chip_top + 2; y < chip_top + 20; ++y) {
    for (int x = 16 + 56 + 4; x < 16 + 56 + 100; ++x) button += near_colour(pixel(scene, x, y), 20, 24, 30, 12) ? 0 : 1;
  }
  EXPECT_GT(button, 18 * 96 / 2) << "the chip stands out of the background";
  gui->destroy(&plugin.plugin());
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
