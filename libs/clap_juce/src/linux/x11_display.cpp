// JUCE's own X11 declarations: its windowing class and the Xlib functions it loads at run time.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "x11_display.hpp"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace brindlex::clap_juce::x11 {
namespace {

// Every atom that JUCE's windowing reads only if it exists when it connects.
constexpr std::array kWindowManagerAtoms{
    "WM_PROTOCOLS", "WM_TAKE_FOCUS",        "WM_DELETE_WINDOW",     "_NET_WM_PING", "WM_CHANGE_STATE",
    "WM_STATE",     "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",        "_NET_WM_STATE_HIDDEN",
};

}  // namespace

void ensure_window_manager_atoms() {
  // Once JUCE has connected it has read them; the first editor of the process comes before that.
  if (juce::XWindowSystem::getInstanceWithoutCreating() != nullptr) return;
  auto* symbols = juce::X11Symbols::getInstance();
  if (!symbols->loadAllSymbols()) return;
  ::Display* display = symbols->xOpenDisplay(nullptr);
  if (display == nullptr) return;
  for (const char* name : kWindowManagerAtoms) symbols->xInternAtom(display, name, False);
  // Atoms live as long as the server, not as long as this connection.
  symbols->xSync(display, False);
  symbols->xCloseDisplay(display);
}

void flush_display() {
  auto* windowing = juce::XWindowSystem::getInstanceWithoutCreating();
  if (windowing == nullptr || windowing->getDisplay() == nullptr) return;
  juce::XWindowSystemUtilities::ScopedXLock lock;
  juce::X11Symbols::getInstance()->xFlush(windowing->getDisplay());
}

}  // namespace brindlex::clap_juce::x11
