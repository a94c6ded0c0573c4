/*
 * Implements the CLAP gui extension for fixture plugins with an X11 child window that shows a
 * computed pattern. The environment script fixes the starting size and whether resizing is
 * allowed. The host calls create, then set_parent, which makes the window and paints it; set_size
 * repaints an existing window or just stores the size for later. The callbacks are plain C
 * function pointers, so each finds its state again through the plugin pointer.
 */
#include "brindlex/plugin_host/test_plugins/fixture_gui.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "brindlex/platform/x11_child_window.hpp"

namespace brindlex::plugin_host::test_plugins {

// Defined here so that the header needs no platform include.
struct FixtureGui::Window {
  platform::X11ChildWindow window;
};

std::optional<FixtureGuiScript> fixture_gui_script_from_environment() {
  const char* text = std::getenv("BRINDLEX_FIXTURE_GUI");
  if (text == nullptr) return std::nullopt;
  FixtureGuiScript script;
  char resizable = '\0';
  // "640x480" reads two items and "640x480r" three. Any other third character still gives a fixed
  // editor.
  const int read = std::sscanf(text, "%ux%u%c", &script.width, &script.height, &resizable);
  // The limit of 4000 stays below 4096, up to which the pattern's colours are unique.
  if (read < 2 || script.width == 0 || script.height == 0 || script.width > 4000 || script.height > 4000) return std::nullopt;
  script.resizable = read == 3 && resizable == 'r';
  return script;
}

FixtureGui::FixtureGui(const FixtureGuiScript& script) : script_(script) {
  gui_.is_api_supported = [](const clap_plugin_t*, const char* api, bool floating) {
    return !floating && std::string_view(api) == CLAP_WINDOW_API_X11;
  };
  gui_.get_preferred_api = [](const clap_plugin_t*, const char** api, bool* floating) {
    *api = CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
  };
  gui_.create = [](const clap_plugin_t* p, const char* api, bool floating) {
    FixtureGui& gui = of(p);
    // A second create needs a destroy first.
    if (gui.created_ || floating || std::string_view(api) != CLAP_WINDOW_API_X11) return false;
    gui.created_ = true;
    return true;
  };
  gui_.destroy = [](const clap_plugin_t* p) {
    FixtureGui& gui = of(p);
    gui.window_.reset();
    gui.created_ = false;
  };
  gui_.set_scale = [](const clap_plugin_t*, double) { return true; };
  gui_.get_size = [](const clap_plugin_t* p, std::uint32_t* width, std::uint32_t* height) {
    *width = of(p).script_.width;
    *height = of(p).script_.height;
    return true;
  };
  gui_.can_resize = [](const clap_plugin_t* p) { return of(p).script_.resizable; };
  gui_.get_resize_hints = [](const clap_plugin_t* p, clap_gui_resize_hints_t* hints) {
    const bool resizable = of(p).script_.resizable;
    *hints = clap_gui_resize_hints_t{resizable, resizable, false, 0, 0};
    return true;
  };
  // Brings a request into bounds without applying it: 50x5000 becomes 100x4000.
  gui_.adjust_size = [](const clap_plugin_t* p, std::uint32_t* width, std::uint32_t* height) {
    if (!of(p).script_.resizable) return false;
    *width = std::clamp<std::uint32_t>(*width, 100, 4000);  // the editor's own bounds
    *height = std::clamp<std::uint32_t>(*height, 80, 4000);
    return true;
  };
  gui_.set_size = [](const clap_plugin_t* p, std::uint32_t width, std::uint32_t height) {
    FixtureGui& gui = of(p);
    if (!gui.script_.resizable || width == 0 || height == 0 || width > 4000 || height > 4000) return false;
    gui.script_.width = width;
    gui.script_.height = height;
    // Without a window there is nothing to paint yet; set_parent will use the stored size.
    return gui.window_ == nullptr || gui.paint();
  };
  gui_.set_parent = [](const clap_plugin_t* p, const clap_window_t* parent) {
    FixtureGui& gui = of(p);
    if (!gui.created_ || parent == nullptr || parent->x11 == 0) return false;
    auto window = platform::X11ChildWindow::create(parent->x11, "Fixture editor");
    if (!window) return false;
    gui.window_ = std::make_unique<Window>(Window{std::move(*window)});
    return gui.paint();
  };
  gui_.set_transient = [](const clap_plugin_t*, const clap_window_t*) { return false; };
  gui_.suggest_title = [](const clap_plugin_t*, const char*) {};
  // show and hide change nothing and only report whether set_parent has made a window.
  gui_.show = [](const clap_plugin_t* p) { return of(p).window_ != nullptr; };
  gui_.hide = [](const clap_plugin_t* p) { return of(p).window_ != nullptr; };
}

// Must stay in this source file, because unique_ptr needs the complete Window to delete it.
FixtureGui::~FixtureGui() = default;

// Needs a plugin that has an editor, as it dereferences the result unchecked.
FixtureGui& FixtureGui::of(const clap_plugin_t* plugin) { return *fixture_gui_of(plugin); }

bool FixtureGui::paint() {
  platform::WindowImage image{script_.width, script_.height, std::vector<std::uint32_t>(std::size_t{script_.width} * script_.height)};
  for (std::uint32_t y = 0; y < script_.height; ++y) {
    // Rows follow one another without padding. Point (300, 2) gets 0x2c0210: the low bytes 2c and
    // 02, then the high digits 1 and 0.
    for (std::uint32_t x = 0; x < script_.width; ++x) image.pixels[std::size_t{y} * script_.width + x] = fixture_gui_pattern(x, y);
  }
  return window_->window.place(0, 0, script_.width, script_.height).has_value() &&
         window_->window.set_background_image(image).has_value();
}

}  // namespace brindlex::plugin_host::test_plugins
