#pragma once
// A plugin's editor as a host embeds it: made for X11, put inside the host's window and shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "brindlex/clap_test_host/test_host.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include "test_display.hpp"

namespace brindlex::clap_test_host {

// The plugin's gui extension once the editor is made, parented to `host` and shown; null, with the
// refused step recorded as a failure, otherwise. Its window is `host.viewable_child()` once mapped.
inline const clap_plugin_gui_t* embed_editor(Instance& plugin, const HostWindow& host) {
  const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
  if (gui == nullptr) {
    ADD_FAILURE() << "the plugin has no gui extension";
    return nullptr;
  }
  const clap_plugin_t* p = &plugin.plugin();
  if (!gui->create(p, CLAP_WINDOW_API_X11, false)) {
    ADD_FAILURE() << "gui create refused X11";
    return nullptr;
  }
  clap_window_t window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = host.window;
  if (!gui->set_parent(p, &window)) {
    ADD_FAILURE() << "gui set_parent refused the host's window";
    return nullptr;
  }
  if (!gui->show(p)) {
    ADD_FAILURE() << "gui show refused";
    return nullptr;
  }
  return gui;
}

// A bundle opened, one instance of the plugin made from it and its editor embedded in a host's
// window. The instance goes before the bundle; a test that unloads the bundle drops `plugin` first.
struct EmbeddedEditor {
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> plugin;
  const clap_plugin_gui_t* gui = nullptr;
};

// Empty, with the failed step recorded as a failure, when the bundle does not open, the instance is
// not made or the editor is not embedded.
inline std::optional<EmbeddedEditor> open_embedded_editor(const std::filesystem::path& bundle_path,
                                                          std::string_view plugin_id, const HostWindow& host) {
  EmbeddedEditor embedded;
  auto bundle = Bundle::open(bundle_path);
  if (!bundle) {
    ADD_FAILURE() << bundle_path << " does not open: " << bundle.error().text();
    return std::nullopt;
  }
  embedded.bundle = std::move(*bundle);
  auto created = Instance::create(*embedded.bundle, plugin_id);
  if (!created) {
    ADD_FAILURE() << "no instance of " << plugin_id << ": " << created.error().text();
    return std::nullopt;
  }
  embedded.plugin = std::move(*created);
  embedded.gui = embed_editor(*embedded.plugin, host);
  if (embedded.gui == nullptr) return std::nullopt;
  return embedded;
}

}  // namespace brindlex::clap_test_host
