// The gui extension: the processor's editor embedded in the host's X11 window.
#include "plugin_wrapper.hpp"
#include "trampoline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brindlex::clap_juce {
namespace {

// Embeds the processor's editor in an X11 window owned by the host. The entries of kGui go through
// call with a main-thread requirement, and those that need the editor continue in
// run_on_message_thread, whose lambda writes its result into a local that is read right
// afterwards. gui_create has to succeed first: without an editor, the size, parent, scale and
// visibility requests return false. Sizes are exchanged in host pixels and converted with
// gui_scale_. A resize that starts in the editor travels the other way, through
// componentMovedOrResized to the host.
bool is_embedded_x11(const char* api, bool floating) {
  return api != nullptr && !floating && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}

}  // namespace

const clap_plugin_gui_t PluginWrapper::kGui{
    [](const clap_plugin_t* p, const char* api, bool floating) noexcept {
      return call(p, Thread::main, "gui.is_api_supported", false, [&](PluginWrapper&) { return is_embedded_x11(api, floating); });
    },
    [](const clap_plugin_t* p, const char** api, bool* floating) noexcept {
      return call(p, Thread::main, "gui.get_preferred_api", false, [&](PluginWrapper&) {
        if (api == nullptr || floating == nullptr) return false;
        *api = CLAP_WINDOW_API_X11;
        *floating = false;
        return true;
      });
    },
    [](const clap_plugin_t* p, const char* api, bool floating) noexcept {
      return call(p, Thread::main, "gui.create", false,
                  [&](PluginWrapper& self) { return is_embedded_x11(api, floating) && self.gui_create(); });
    },
    [](const clap_plugin_t* p) noexcept { call(p, Thread::main, "gui.destroy", [](PluginWrapper& self) { self.gui_destroy(); }); },
    [](const clap_plugin_t* p, double scale) noexcept {
      return call(p, Thread::main, "gui.set_scale", false, [&](PluginWrapper& self) { return self.gui_set_scale(scale); });
    },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) noexcept {
      return call(p, Thread::main, "gui.get_size", false, [&](PluginWrapper& self) {
        return width != nullptr && height != nullptr && self.gui_size(*width, *height);
      });
    },
    [](const clap_plugin_t* p) noexcept {
      return call(p, Thread::main, "gui.can_resize", false, [](PluginWrapper& self) { return self.gui_can_resize(); });
    },
    [](const clap_plugin_t* p, clap_gui_resize_hints_t* hints) noexcept {
      return call(p, Thread::main, "gui.get_resize_hints", false, [&](PluginWrapper& self) {
        if (hints == nullptr) return false;
        // One flag answers for both directions. No aspect ratio is kept, so the two ratio numbers
        // stay 0.
        const bool resizable = self.gui_can_resize();
        *hints = clap_gui_resize_hints_t{resizable, resizable, false, 0, 0};
        return true;
      });
    },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) noexcept {
      return call(p, Thread::main, "gui.adjust_size", false, [&](PluginWrapper& self) {
        return width != nullptr && height != nullptr && self.gui_adjust_size(*width, *height);
      });
    },
    [](const clap_plugin_t* p, uint32_t width, uint32_t height) noexcept {
      return call(p, Thread::main, "gui.set_size", false, [&](PluginWrapper& self) { return self.gui_set_size(width, height); });
    },
    [](const clap_plugin_t* p, const clap_window_t* window) noexcept {
      return call(p, Thread::main, "gui.set_parent", false,
                  [&](PluginWrapper& self) { return window != nullptr && self.gui_set_parent(*window); });
    },
    [](const clap_plugin_t* p, const clap_window_t*) noexcept {
      // A transient parent belongs to floating windows, which is_embedded_x11 refuses.
      return call(p, Thread::main, "gui.set_transient", false, [](PluginWrapper&) { return false; });
    },
    [](const clap_plugin_t* p, const char*) noexcept { call(p, Thread::main, "gui.suggest_title", [](PluginWrapper&) {}); },
    [](const clap_plugin_t* p) noexcept {
      return call(p, Thread::main, "gui.show", false, [](PluginWrapper& self) { return self.gui_set_visible(true); });
    },
    [](const clap_plugin_t* p) noexcept {
      return call(p, Thread::main, "gui.hide", false, [](PluginWrapper& self) { return self.gui_set_visible(false); });
    },
};

// A second call while an editor exists keeps that editor and its scale and still returns true. A
// processor that supplies no editor leaves editor_ null, and the result is false.
bool PluginWrapper::gui_create() {
  bool created = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) {
      // Before JUCE's windowing first reads the server's atoms.
      editor_display_.prepare();
      editor_.reset(processor_->createEditorIfNeeded());
      // A new editor starts unscaled, so a factor left from an earlier editor must not enter the
      // pixel conversions.
      gui_scale_ = 1.0;
      if (editor_ != nullptr) editor_->addComponentListener(this);
    }
    created = editor_ != nullptr;
  });
  return created;
}

// The order matters: the listener goes first so that teardown is not reported to the host as a
// resize, the window handle is fetched while the editor still exists, and the processor drops its
// pointer to the editor before reset deletes it. Without an editor this does nothing.
void PluginWrapper::gui_destroy() {
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    editor_->removeComponentListener(this);
    editor_display_.withdraw_now(editor_->isOnDesktop() ? editor_->getWindowHandle() : nullptr);
    processor_->editorBeingDeleted(editor_.get());
    editor_.reset();
  });
}

bool PluginWrapper::gui_set_parent(const clap_window_t& window) {
  // The api is compared before x11 is read, because the window handle is a union whose valid
  // member depends on the api.
  if (window.api == nullptr || std::strcmp(window.api, CLAP_WINDOW_API_X11) != 0 || window.x11 == 0) return false;
  bool attached = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    editor_->setOpaque(true);
    editor_->setVisible(true);
    // With a native parent given, JUCE creates the editor's own window as a child of the host's,
    // with no style flags and so no title bar or border.
    editor_->addToDesktop(0, reinterpret_cast<void*>(static_cast<uintptr_t>(window.x11)));
    attached = editor_->isOnDesktop();
  });
  return attached;
}

// X11 sizes are in the host's pixels; the editor's are before its scale factor.
uint32_t PluginWrapper::to_host_pixels(int editor_units) const {
  // Negative sizes count as 0. At a scale of 1.5, 401 editor units are 601.5 pixels and become
  // 602.
  return static_cast<uint32_t>(std::lround(std::max(0, editor_units) * gui_scale_));
}
int PluginWrapper::to_editor_units(uint32_t host_pixels) const {
  // The request is cut to 32768 pixels before the division. At a scale of 1.5, 602 pixels are
  // 401.33 units and become 401. gui_scale_ must not be 0 here, which gui_set_scale ensures.
  return static_cast<int>(std::lround(std::min<uint32_t>(host_pixels, 1u << 15) / gui_scale_));
}

bool PluginWrapper::gui_size(uint32_t& width, uint32_t& height) const {
  bool known = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    width = to_host_pixels(editor_->getWidth());
    height = to_host_pixels(editor_->getHeight());
    known = true;
  });
  return known;
}

bool PluginWrapper::gui_can_resize() const {
  bool resizable = false;
  loop_->run_on_message_thread([&] { resizable = editor_ != nullptr && editor_->isResizable(); });
  return resizable;
}

// Message thread: the editor's constrainer applied to a size in editor units.
void PluginWrapper::constrain_editor_size(int& width, int& height) const {
  if (auto* constrainer = editor_->getConstrainer(); constrainer != nullptr) {
    // std::clamp requires its upper bound not to be below the lower one, so the minimum wins when
    // a constrainer contradicts itself: minimum 400 with maximum 300 gives 400.
    width = std::clamp(width, constrainer->getMinimumWidth(), std::max(constrainer->getMinimumWidth(), constrainer->getMaximumWidth()));
    height = std::clamp(height, constrainer->getMinimumHeight(), std::max(constrainer->getMinimumHeight(), constrainer->getMaximumHeight()));
  }
}

// Uses the same conversion and limits as gui_set_size but leaves the editor alone, so the host can
// learn what a size would become. At scale 2 with a minimum width of 400, a width of 701 pixels
// becomes 351 units, then 400, and returns as 800. On failure both arguments keep their values.
bool PluginWrapper::gui_adjust_size(uint32_t& width, uint32_t& height) const {
  bool adjusted = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr || !editor_->isResizable()) return;
    int w = to_editor_units(width);
    int h = to_editor_units(height);
    constrain_editor_size(w, h);
    width = to_host_pixels(w);
    height = to_host_pixels(h);
    adjusted = true;
  });
  return adjusted;
}

// A fixed editor keeps its size. The host chose the new size, so it is not asked to resize to it.
bool PluginWrapper::gui_set_size(uint32_t width, uint32_t height) {
  bool done = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr || !editor_->isResizable()) return;
    int w = to_editor_units(width);
    int h = to_editor_units(height);
    constrain_editor_size(w, h);
    // setSize calls the component listeners before it returns, so the flag has to span just this
    // call. Resizes the editor makes later are still reported to the host.
    applying_host_size_ = true;
    editor_->setSize(w, h);
    applying_host_size_ = false;
    done = true;
  });
  return done;
}

bool PluginWrapper::gui_set_visible(bool visible) {
  bool done = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    editor_->setVisible(visible);
    // An editor not yet attached by gui_set_parent has no native window, hence the null handle.
    editor_display_.show_now(editor_->isOnDesktop() ? editor_->getWindowHandle() : nullptr, visible);
    done = true;
  });
  return done;
}

bool PluginWrapper::gui_set_scale(double scale) {
  // Written as a negation so that NaN is refused along with zero and negative factors;
  // to_editor_units divides by this value.
  if (!(scale > 0) || !std::isfinite(scale)) return false;
  bool done = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    // The editor and gui_scale_ must carry the same factor, or the sizes told to the host would
    // not match what is drawn.
    editor_->setScaleFactor(static_cast<float>(scale));
    gui_scale_ = scale;
    done = true;
  });
  return done;
}

void PluginWrapper::componentMovedOrResized(juce::Component& component, bool, bool resized) {
  // Pure moves are ignored, as are sizes that gui_set_size is applying at the moment and hosts
  // without the gui extension.
  if (!resized || applying_host_size_ || host_gui_ == nullptr || &component != editor_.get()) return;
  host_gui_->request_resize(host_, to_host_pixels(component.getWidth()), to_host_pixels(component.getHeight()));
}

}  // namespace brindlex::clap_juce
