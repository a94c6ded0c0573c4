#pragma once
// What the editor needs of the X server beyond what JUCE does for it.

namespace brindlex::clap_juce::x11 {

// Makes sure the window-manager atoms that JUCE's windowing uses exist on the server. JUCE takes
// them only if they exist and then uses them unchecked, so on a server without a window manager
// it sends requests with no atom (BadAtom), which ends a host that installs no X error handler.
// Must run before JUCE's windowing first connects; does nothing without a display.
void ensure_window_manager_atoms();

// Sends what JUCE's connection has buffered for the server, without waiting for an answer.
void flush_display();

}  // namespace brindlex::clap_juce::x11
