#include "editor_display.hpp"

#include <array>
#include <cstdint>

namespace brindlex::clap_juce {
namespace {

// Every atom that JUCE's windowing reads only if it exists when it connects.
constexpr std::array<const char*, 9> kWindowManagerAtoms{
    "WM_PROTOCOLS", "WM_TAKE_FOCUS",       "WM_DELETE_WINDOW", "_NET_WM_PING",         "WM_CHANGE_STATE",
    "WM_STATE",     "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",    "_NET_WM_STATE_HIDDEN",
};

platform::X11WindowId window_id(void* native_window) {
  return static_cast<platform::X11WindowId>(reinterpret_cast<std::uintptr_t>(native_window));
}

}  // namespace

void EditorDisplay::prepare() {
  if (!connection_) {
    auto opened = platform::X11Connection::open_default();
    // Without a server JUCE cannot show the editor either; it reports that itself.
    if (!opened) return;
    connection_.emplace(std::move(*opened));
  }
  // A refusal leaves JUCE where it was without these atoms: nothing better to do here.
  (void)connection_->intern_atoms(kWindowManagerAtoms);
}

void EditorDisplay::show_now(void* native_window, bool visible) {
  if (!connection_ || native_window == nullptr) return;
  // Refused only while JUCE has yet to send the window's creation; its own request then follows.
  (void)connection_->set_mapped(window_id(native_window), visible);
}

void EditorDisplay::withdraw_now(void* native_window) {
  if (!connection_ || native_window == nullptr) return;
  // As for show_now: JUCE's own destruction follows in any case.
  (void)connection_->withdraw(window_id(native_window));
}

}  // namespace brindlex::clap_juce
