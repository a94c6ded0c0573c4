#pragma once
// Input for a private editor without a real mouse or keyboard: each `Input` becomes the device
// events a real one would have produced, aimed at the editor's window or popup under the point,
// with enough kept (held buttons and keys, the last target) to undo a gesture cleanly. Events go
// to the delivery at once or, once deferred input is on, wait in a bounded queue for the host to
// take them one at a time.
//
// The events are X's: pointer motion, buttons 1 to 3 (left, middle, right), the wheel as buttons 4
// and 5 pressed and released once a notch, keys as keysyms, text one character (code point) at a
// time, and a cancel that ends a gesture. X has no double-click event: a double click is a second
// press. Menus of plugins on X11 are the plugins' own override-redirect windows, reached as popups
// like any other, so no menu is driven apart from its window. Everything runs on the editor's UI
// thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::string_view kInvalidInput = "Invalid native input";
inline constexpr std::string_view kCannotTarget = "Cannot target the private editor window";
inline constexpr std::string_view kGeometryChanged = "Editor geometry changed; restart capture before controlling it";
inline constexpr std::string_view kChildDetached = "Editor child was detached";
inline constexpr std::string_view kResizeRefused = "Resize must negotiate through the editor adapter";
inline constexpr std::string_view kInputQueueFull = "Private editor input queue is full";
inline constexpr std::string_view kWindowDisappeared = "Private editor window disappeared";
inline constexpr std::size_t kMaxDeferredInput = 512;

// Why an event did not reach the private editor.
struct InjectionError {
  enum class Kind : std::uint8_t {
    invalid_input,        // kInvalidInput
    cannot_target,        // kCannotTarget
    geometry_changed,     // kGeometryChanged
    child_detached,       // kChildDetached
    resize_refused,       // kResizeRefused
    input_queue_full,     // kInputQueueFull
    window_disappeared,   // kWindowDisappeared
    display_unavailable,  // the display takes no input: its error in `detail`
    surface_refused,      // the surface refused the event on its own terms: its text in `detail`
  };
  Kind kind = Kind::invalid_input;
  std::string detail;

  static InjectionError of(Kind kind) { return {kind, {}}; }
  [[nodiscard]] std::string text() const;
  friend bool operator==(const InjectionError&, const InjectionError&) = default;
};

// Button bits of an event's state, as X numbers them.
inline constexpr std::uint32_t kButton1Held = 0x100;  // left
inline constexpr std::uint32_t kButton2Held = 0x200;  // middle
inline constexpr std::uint32_t kButton3Held = 0x400;  // right

struct InjectedEvent {
  enum class Kind : std::uint8_t { motion, button_down, button_up, key_down, key_up, character, cancel };
  Kind kind = Kind::motion;
  WindowId window = 0;
  std::int32_t x = 0, y = 0;  // inside the window
  std::uint32_t detail = 0;   // the button (1 to 5), the keysym, or the character's code point
  std::uint32_t state = 0;    // the buttons held once the event is done (kButton*Held)
  friend bool operator==(const InjectedEvent&, const InjectedEvent&) = default;
};

// Where injected events go: XTest on the private display, a recorder in tests.
class InputDelivery {
 public:
  virtual ~InputDelivery() = default;
  // False when the event could not be sent.
  virtual bool deliver(const InjectedEvent& event) = 0;
};

// Device input on the display in DISPLAY (the private display on the mirror desktop), placed with
// `tree`, which must outlive it.
[[nodiscard]] base::Result<std::unique_ptr<InputDelivery>, InjectionError> open_display_input_delivery(WindowTree& tree);

// The keysym of a key code that the input validator admits (8, 9, 13, 27, 33 to 40, 46).
[[nodiscard]] std::optional<std::uint32_t> keysym_for_key_code(std::uint16_t code);

struct HitTarget {
  WindowId window = 0;
  std::int32_t x = 0, y = 0;  // inside the window
  friend bool operator==(const HitTarget&, const HitTarget&) = default;
};

class PrivateEditorInput {
 public:
  // For the editor of `capture`, which must outlive it.
  PrivateEditorInput(MirrorCaptureState& capture, InputDelivery& delivery) : capture_(capture), delivery_(delivery) {}
  PrivateEditorInput(const PrivateEditorInput&) = delete;
  PrivateEditorInput& operator=(const PrivateEditorInput&) = delete;
  // Releases whatever is still held.
  ~PrivateEditorInput();

  [[nodiscard]] base::Result<void, InjectionError> inject(const Input& input);
  // The editor window under the point (fractions of the editor's size) and the point inside it.
  [[nodiscard]] base::Result<HitTarget, InjectionError> hit_test(double x, double y);
  // Sends the event, or queues it while deferred input is on; nothing for a window that is not the
  // editor's.
  [[nodiscard]] base::Result<void, InjectionError> deliver(const InjectedEvent& event);
  // Lets go of everything held: the queue emptied, then the buttons (left, middle, right) and the
  // keys (in ascending code) released, and a cancel to the last target (first in the queue when
  // input is deferred, after the releases otherwise).
  void release();
  // Only for an editor on the mirror desktop of a process with a native owner.
  void enable_deferred();
  // The oldest queued event that still fits: one of the editor's windows, queued less than a
  // second ago and with the target and the container where they were (a cancel always fits).
  // Others are dropped, and a dropped gesture is released.
  [[nodiscard]] std::optional<InjectedEvent> take_deferred();

  [[nodiscard]] std::uint64_t releases() const { return releases_; }
  // A pointer event was injected since the last release.
  [[nodiscard]] bool pointer_injected() const { return pointer_used_; }
  [[nodiscard]] std::uint32_t held_buttons() const { return held_; }
  [[nodiscard]] bool deferred() const { return queue_.has_value(); }
  [[nodiscard]] std::size_t queued() const { return queue_ ? queue_->size() : 0; }

 private:
  struct Queued {
    std::chrono::steady_clock::time_point at;
    InjectedEvent event;
    WindowRectangle target, container;
  };
  [[nodiscard]] bool anything_held() const;
  [[nodiscard]] base::Result<void, InjectionError> pointer(const PointerInput& input);
  [[nodiscard]] WindowId key_target() const;

  MirrorCaptureState& capture_;
  InputDelivery& delivery_;
  WindowId last_target_ = 0;
  std::int32_t last_x_ = 0, last_y_ = 0;
  bool pointer_used_ = false;
  std::array<bool, 47> keys_{};
  std::uint32_t held_ = 0;
  std::optional<std::deque<Queued>> queue_;
  std::uint64_t releases_ = 0;
};

}  // namespace brindlex::plugin_host::native_mirror
