#pragma once
// The fixture plugins' editor: one plain X11 window of a scripted size, fixed or resizable, whose
// background is a known pattern that the X server paints by itself (no event loop is needed).
// A plugin has it when BRINDLEX_FIXTURE_GUI is "<width>x<height>" (fixed) or
// "<width>x<height>r" (resizable) as the plugin is created.

#include <clap/clap.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace brindlex::plugin_host::test_plugins {

// The pattern's colour (0x00RRGGBB) at a point of the editor: unique for every point below 4096.
constexpr std::uint32_t fixture_gui_pattern(std::uint32_t x, std::uint32_t y) {
  return (x & 0xffu) << 16 | (y & 0xffu) << 8 | ((x >> 8) & 0xfu) << 4 | ((y >> 8) & 0xfu);
}

struct FixtureGuiScript {
  std::uint32_t width = 400;
  std::uint32_t height = 300;
  bool resizable = false;
};

// The script in BRINDLEX_FIXTURE_GUI, or nothing when it is unset or malformed.
std::optional<FixtureGuiScript> fixture_gui_script_from_environment();

class FixtureGui;
// The editor of a fixture plugin that has one (null otherwise).
FixtureGui* fixture_gui_of(const clap_plugin_t* plugin);

class FixtureGui {
 public:
  explicit FixtureGui(const FixtureGuiScript& script);
  ~FixtureGui();
  FixtureGui(const FixtureGui&) = delete;
  FixtureGui& operator=(const FixtureGui&) = delete;

  const clap_plugin_gui_t* extension() const { return &gui_; }

 private:
  struct Window;
  static FixtureGui& of(const clap_plugin_t* plugin);
  bool paint();

  FixtureGuiScript script_;
  std::unique_ptr<Window> window_;
  bool created_ = false;
  clap_plugin_gui_t gui_{};
};

}  // namespace brindlex::plugin_host::test_plugins
