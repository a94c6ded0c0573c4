#pragma once
// What the editor needs of the X server beyond what JUCE does for it, on a connection of its own.

#include "brindlex/platform/x11_connection.hpp"

#include <optional>

namespace brindlex::clap_juce {

class EditorDisplay {
 public:
  // Connects (once) and makes sure the window-manager atoms that JUCE's windowing uses exist on
  // the server. JUCE takes them only if they exist when it connects and then uses them unchecked,
  // so on a server without a window manager it sends requests with no atom (BadAtom), which ends
  // a host that installs no X error handler. Must run before JUCE's windowing first connects;
  // does nothing without a display.
  void prepare();

  // JUCE leaves a map or unmap request in its buffer until its loop next runs, which a host may
  // not let it do for seconds; the host's window must change now. The window is JUCE's native
  // handle (null while the editor is not on a desktop).
  void show_now(void* native_window, bool visible);

  // Takes the editor's window out of the host's before JUCE gets round to destroying it.
  void withdraw_now(void* native_window);

 private:
  std::optional<platform::X11Connection> connection_;
};

}  // namespace brindlex::clap_juce
