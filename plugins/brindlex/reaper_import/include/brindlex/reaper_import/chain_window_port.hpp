#pragma once
// REAPER's FX chain window and FX list, as the import sees them: the chain window holds the FX
// list (one row per FX, in chain order) and, once attached, a drop hint window of ours. The import
// watches both windows through hooks and reads the list's rows. REAPER draws these as Win32
// controls (a "SysListView32" with control id 1076 in the chain window), which exist only on
// Windows: that form of the port is not part of this build, so the import attaches to nothing
// unless a port is given (tests give one that stands in for REAPER's windows).

#include <cstdint>
#include <functional>
#include <vector>

namespace brindlex::processor::reaper {

// How the drop hint paints itself: a filled rectangle in a white frame, and its text centred and
// wrapped 12 pixels inside, transparent, in the system's default interface font.
inline constexpr const char* kDropHintTitle = "Drop into Brindlex";
inline constexpr const char* kDropHintText =
    "Drop into Brindlex\nTransfer the selected FX in order\nOriginals stay in the chain as bypassed backups";
struct HintColour {
  uint8_t red, green, blue;
};
inline constexpr HintColour kDropHintFill{28, 62, 48};
inline constexpr HintColour kDropHintTextColour{238, 255, 243};
inline constexpr int kDropHintTextInset = 12;

using WindowHandle = void*;

struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowPoint {
  int x = 0;
  int y = 0;
};

// What the import watches on the two hooked windows.
enum class ChainEventKind {
  escape_key,        // Esc pressed in the FX list
  left_button_down,  // in the FX list: point, shift, control
  begin_drag,        // the FX list's begin-drag notification to its parent: item
  mouse_move,        // point, left button held
  left_button_up,    // point, in the receiving window's client coordinates
  cancel_mode,
  capture_changed,
  destroyed,         // the window's last message
};

struct ChainWindowEvent {
  ChainEventKind kind = ChainEventKind::mouse_move;
  WindowPoint point;
  bool shift = false;
  bool control = false;
  bool leftButtonHeld = false;
  int item = -1;
};

enum class ChainEventAnswer { pass_on, consumed };

using ChainEventHandler = std::function<ChainEventAnswer(WindowHandle receiver, const ChainWindowEvent& event)>;

class ChainWindowPort {
 public:
  virtual ~ChainWindowPort() = default;

  virtual bool isWindow(WindowHandle window) const = 0;
  virtual bool isVisible(WindowHandle window) const = 0;
  virtual WindowHandle parentOf(WindowHandle window) const = 0;
  virtual bool isDescendant(WindowHandle ancestor, WindowHandle window) const = 0;
  // Every descendant of `ancestor` that is an FX list (of the list class, with the list's id).
  virtual std::vector<WindowHandle> fxListsBelow(WindowHandle ancestor) const = 0;

  // The FX list's rows.
  virtual int itemCount(WindowHandle list) const = 0;
  virtual int selectedCount(WindowHandle list) const = 0;
  virtual int nextSelected(WindowHandle list, int after) const = 0;  // −1 when none follows
  virtual bool isSelected(WindowHandle list, int row) const = 0;
  virtual int hitTest(WindowHandle list, WindowPoint point) const = 0;  // −1 when no row

  virtual WindowRect clientRect(WindowHandle window) const = 0;
  // `window`'s outer rectangle, in `reference`'s client coordinates.
  virtual WindowRect rectIn(WindowHandle window, WindowHandle reference) const = 0;
  virtual WindowPoint pointIn(WindowPoint point, WindowHandle from, WindowHandle to) const = 0;

  // The hooks: every event of `window` goes to the handler until it is removed.
  virtual bool hook(WindowHandle window, ChainEventHandler handler) = 0;
  virtual void unhook(WindowHandle window) = 0;

  // The drop hint: a hidden child of the chain window titled kDropHintTitle, 1 × 1 at (0, 0), that
  // paints itself as above; null when it can't be made.
  virtual WindowHandle createHint(WindowHandle chain) = 0;
  virtual void destroyHint(WindowHandle hint) = 0;
  virtual void showHint(WindowHandle hint, WindowRect area) = 0;  // on top, without activating
  virtual void hideHint(WindowHandle hint) = 0;

  // Makes `window` abandon its own drag (cancel mode, and the mouse capture released when it has it).
  virtual void cancelDrag(WindowHandle window) = 0;
};

}  // namespace brindlex::processor::reaper
