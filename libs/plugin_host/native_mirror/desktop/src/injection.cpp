/*
 * Turns page input into events for the editor's windows and remembers what is held down so that it
 * can be let go. inject checks the input and the editor's size, hit_test or key_target picks the
 * window, and deliver passes the event on at once or, in deferred mode, queues it until
 * take_deferred finds it still fitting. The held buttons, the pressed keys, the last target and
 * the last point are shared state: pointer and inject update them, and release turns them into
 * matching up events.
 */
#include "brindlex/plugin_host/native_mirror/injection.hpp"

#include <cmath>
#include <limits>

#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using Kind = InjectedEvent::Kind;
// Bounds the walk from parent to child in hit_test, so that a very deep window tree cannot hold up
// an event.
constexpr std::size_t kMaxDescent = 16;

using Refusal = InjectionError::Kind;

std::unexpected<InjectionError> refused(Refusal kind) { return std::unexpected(InjectionError::of(kind)); }

// x × max(size − 1, 0) rounded half away from zero, saturated to 32 bits, NaN as 0.
std::int32_t pixel_of(double fraction, std::int32_t size) {
  // The last pixel is size − 1, so a fraction of 1 stays inside: for a size of 800, 1.0 gives 799
  // and 0.5 gives 399.5, rounded to 400.
  const double scaled = fraction * static_cast<double>(std::max(size - 1, 0));
  if (std::isnan(scaled)) return 0;
  const double rounded = std::round(scaled);
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

// Everything above 1 maps to the third button; native_input_event_is_valid lets only 0 to 2
// through.
std::uint32_t button_bit(std::uint8_t button) {
  switch (button) {
    case 0:
      return kButton1Held;
    case 1:
      return kButton2Held;
    default:
      return kButton3Held;
  }
}

// Browsers number the buttons left, middle, right from 0; X from 1.
std::uint32_t x_button(std::uint8_t button) { return static_cast<std::uint32_t>(button) + 1; }

// The right and bottom edges are outside: an area at x 100 with width 50 holds 149 but not 150.
bool contains(const WindowRectangle& area, std::int32_t x, std::int32_t y) {
  return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

}  // namespace

std::string InjectionError::text() const {
  switch (kind) {
    case Kind::invalid_input: return std::string(kInvalidInput);
    case Kind::cannot_target: return std::string(kCannotTarget);
    case Kind::geometry_changed: return std::string(kGeometryChanged);
    case Kind::child_detached: return std::string(kChildDetached);
    case Kind::resize_refused: return std::string(kResizeRefused);
    case Kind::input_queue_full: return std::string(kInputQueueFull);
    case Kind::window_disappeared: return std::string(kWindowDisappeared);
    case Kind::display_unavailable: return "Cannot send input to the private display: " + detail;
    case Kind::surface_refused: return detail;
  }
  return detail;
}

// The codes are the same set that is_sent_key in input.cpp accepts, so a key that passed
// validation has a keysym here. Extend both lists together.
std::optional<std::uint32_t> keysym_for_key_code(std::uint16_t code) {
  switch (code) {
    case 8: return 0xFF08;   // BackSpace
    case 9: return 0xFF09;   // Tab
    case 13: return 0xFF0D;  // Return
    case 27: return 0xFF1B;  // Escape
    case 33: return 0xFF55;  // Prior
    case 34: return 0xFF56;  // Next
    case 35: return 0xFF57;  // End
    case 36: return 0xFF50;  // Home
    case 37: return 0xFF51;  // Left
    case 38: return 0xFF52;  // Up
    case 39: return 0xFF53;  // Right
    case 40: return 0xFF54;  // Down
    case 46: return 0xFFFF;  // Delete
    default: return std::nullopt;
  }
}

// Lets go of what is still held, so that the editor is not left with a pressed button or key. The
// events go through capture_ and delivery_, which must still be usable at this point.
PrivateEditorInput::~PrivateEditorInput() {
  if (anything_held()) release();
}

// A plain hover counts too: pointer sets pointer_used_ on each call, and release then has a cancel
// to send even with no button or key down.
bool PrivateEditorInput::anything_held() const {
  if (pointer_used_ || held_ != 0) return true;
  for (const bool down : keys_) {
    if (down) return true;
  }
  return false;
}

// An event for a window that is not the editor's is dropped and reported as success. A refusal is
// possible only in deferred mode, when the queue is full or a rectangle cannot be read.
base::Result<void, InjectionError> PrivateEditorInput::deliver(const InjectedEvent& event) {
  if (!mirror_window_is_editor_owned(capture_, event.window)) return {};
  if (!queue_) {
    (void)delivery_.deliver(event);  // as a sent message's answer, the outcome does not matter
    return {};
  }
  if (queue_->size() >= kMaxDeferredInput) return refused(Refusal::input_queue_full);
  // Both rectangles are stored with the event so that take_deferred can tell whether the target or
  // the container has moved or changed size since.
  const auto target = capture_.tree().rectangle(event.window);
  const auto container = capture_.tree().rectangle(capture_.container());
  if (!target || !container) return refused(Refusal::window_disappeared);
  queue_->push_back(Queued{capture_.now(), event, *target, *container});
  return {};
}

// Sends an up for each held button and key, plus one cancel: last when events go out at once,
// first when they are queued. Outcomes are ignored, as the state is cleared either way.
void PrivateEditorInput::release() {
  ++releases_;
  const auto cancel = [&] {
    (void)deliver(InjectedEvent{Kind::cancel, last_target_, 0, 0, 0, 0});
  };
  if (queue_) {
    // Pending events are dropped first, which also makes room for the cancel and the ups below.
    queue_->clear();
    cancel();
  }
  const auto up = [&](std::uint32_t button) {
    (void)deliver(InjectedEvent{Kind::button_up, last_target_, last_x_, last_y_, button, 0});
  };
  if ((held_ & kButton1Held) != 0) up(1);
  if ((held_ & kButton2Held) != 0) up(2);
  if ((held_ & kButton3Held) != 0) up(3);
  for (std::uint16_t code = 0; code < keys_.size(); ++code) {
    // inject marks a key as down before looking up its keysym; a code without one was never
    // delivered, so it needs no key-up.
    if (!keys_[code]) continue;
    if (const auto keysym = keysym_for_key_code(code)) {
      (void)deliver(InjectedEvent{Kind::key_up, last_target_, 0, 0, *keysym, 0});
    }
  }
  if (!queue_) cancel();
  // Cleared only after sending, since the events above are built from last_target_, held_ and
  // keys_.
  last_target_ = 0;
  pointer_used_ = false;
  keys_.fill(false);
  held_ = 0;
}

void PrivateEditorInput::enable_deferred() {
  // Without both conditions queue_ stays unset and deliver sends at once. Calling this again
  // replaces the queue and drops what was waiting in it.
  if (native_owner_is_recorded() && capture_.on_mirror_desktop()) queue_.emplace();
}

// Gives out the oldest queued event that still fits, or nullopt when none is left. To fit, the
// window must still be the editor's and of this thread and process, and the call must be on the
// capture's UI thread.
std::optional<InjectedEvent> PrivateEditorInput::take_deferred() {
  while (queue_ && !queue_->empty()) {
    const Queued entry = queue_->front();
    queue_->pop_front();
    const WindowTree& tree = capture_.tree();
    const bool cancel = entry.event.kind == Kind::cancel;
    // A cancel is exempt from the age and geometry tests, as it must arrive even late. The cast to
    // seconds truncates, so an event 999 ms old counts as 0 and passes, while one of 1000 ms is
    // too old. A vanished window has no rectangle and so never equals the stored one.
    const bool fits =
        mirror_window_is_editor_owned(capture_, entry.event.window) && tree.of_this_thread_and_process(entry.event.window) &&
        std::this_thread::get_id() == capture_.ui_thread() &&
        (cancel || (std::chrono::duration_cast<std::chrono::seconds>(capture_.now() - entry.at).count() < 1 &&
                    tree.rectangle(entry.event.window) == std::optional(entry.target) &&
                    tree.rectangle(capture_.container()) == std::optional(entry.container)));
    if ((entry.event.kind == Kind::button_down || entry.event.kind == Kind::button_up) && entry.event.detail == 1) {
      capture_.log_window_event(fits ? "dispatch" : "retired", entry.event.window, 0, 0, capture_.tracked_popups().size());
    }
    if (fits) return entry.event;
    // One stale event retires all that follow it: release empties the queue and refills it with a
    // cancel and the ups, which the loop then examines. A stale cancel is just dropped, since
    // release would queue another.
    if (!cancel) release();
  }
  return std::nullopt;
}

// Maps a fraction of the drawable to a root point, then finds the window there and makes the point
// relative to it. With the drawable at x 100 and 801 wide, 0.25 gives root x 300; a target whose
// left edge is at 250 then gets x 50.
base::Result<HitTarget, InjectionError> PrivateEditorInput::hit_test(double x, double y) {
  const WindowTree& tree = capture_.tree();
  const WindowId drawable = tree.first_child(capture_.container());
  if (drawable == 0 || !mirror_window_is_editor_owned(capture_, drawable)) return refused(Refusal::child_detached);
  const auto area = tree.rectangle(drawable);
  if (!area) return refused(Refusal::child_detached);
  const std::int32_t sx = area->x + pixel_of(x, area->width);
  const std::int32_t sy = area->y + pixel_of(y, area->height);

  WindowId start = drawable;
  if (capture_.on_mirror_desktop()) {
    WindowId found = 0;
    // In deferred mode the tracked popups are tried before the display's own stacking, from the
    // last one in the list backwards.
    if (queue_) {
      const auto& popups = capture_.tracked_popups();
      for (auto popup = popups.rbegin(); popup != popups.rend() && found == 0; ++popup) {
        const auto place = tree.rectangle(*popup);
        if (tree.of_this_thread_and_process(*popup) && tree.visible(*popup) && place && contains(*place, sx, sy)) {
          found = *popup;
        }
      }
    }
    if (found == 0) {
      // The deepest window under the point, from the top-level windows down.
      for (WindowId under = tree.child_at(0, sx, sy); under != 0; under = tree.child_at(under, sx, sy)) found = under;
    }
    // A hit on the container itself or on a foreign window is ignored, and the descent starts from
    // the drawable instead.
    if (found != 0 && found != capture_.container() && mirror_window_is_editor_owned(capture_, found)) start = found;
  }
  WindowId current = start;
  for (std::size_t step = 0; step < kMaxDescent; ++step) {
    const WindowId child = tree.child_at(current, sx, sy);
    if (child == 0 || child == current || !mirror_window_is_editor_owned(capture_, child)) break;
    current = child;
  }
  // A held button keeps the gesture on the window that took the press.
  WindowId target = current;
  // The point may then lie outside the target: dragging to root x 240 with the pressed window at
  // 250 gives x −10.
  if (held_ != 0 && last_target_ != 0 && mirror_window_is_editor_owned(capture_, last_target_)) target = last_target_;
  const auto place = tree.rectangle(target);
  if (!place) return refused(Refusal::child_detached);
  return HitTarget{target, sx - place->x, sy - place->y};
}

base::Result<void, InjectionError> PrivateEditorInput::pointer(const PointerInput& input) {
  pointer_used_ = true;
  auto hit = hit_test(input.x, input.y);
  if (!hit) return std::unexpected(hit.error());
  WindowTree& tree = capture_.tree();
  const bool press = input.phase == PointerPhase::down || input.phase == PointerPhase::double_click;
  // Focus moves before the press is delivered, and only for the left button; a failure to set it
  // does not stop the press.
  if (press && input.button == 0 && capture_.on_mirror_desktop() && native_owner_is_recorded() &&
      tree.of_this_thread_and_process(hit->window) && tree.is_descendant(hit->window, capture_.container())) {
    (void)tree.set_focus(hit->window);
  }
  // Indexed by the value of PointerPhase, so the names must stay in the order of its enumerators.
  static constexpr std::string_view kPhaseNames[] = {"move", "down", "up", "double"};
  capture_.log_window_event(kPhaseNames[static_cast<std::size_t>(input.phase)], hit->window, hit->x, hit->y,
                            capture_.tracked_popups().size());
  last_target_ = hit->window;
  last_x_ = hit->x;
  last_y_ = hit->y;
  InjectedEvent event{Kind::motion, hit->window, hit->x, hit->y, 0, 0};
  if (input.phase != PointerPhase::move) {
    const std::uint32_t bit = button_bit(input.button);
    if (press) {
      held_ |= bit;
      event.kind = Kind::button_down;
    } else {
      // hit_test ran while this bit was still set, so the up goes to the window that took the
      // press, if the editor still owns it.
      held_ &= ~bit;
      event.kind = Kind::button_up;
    }
    event.detail = x_button(input.button);
  }
  // Taken after the update: a press carries its own bit and a release no longer does. Page button
  // 2 going down sets kButton3Held and sends detail 3.
  event.state = held_;
  return deliver(event);
}

// Prefers the last visible tracked popup, then the focused window if it is the editor's, then the
// last target, which is 0 when nothing has been targeted since the last release.
WindowId PrivateEditorInput::key_target() const {
  const WindowTree& tree = capture_.tree();
  const auto& popups = capture_.tracked_popups();
  for (auto popup = popups.rbegin(); popup != popups.rend(); ++popup) {
    if (tree.of_this_thread_and_process(*popup) && tree.visible(*popup)) return *popup;
  }
  const WindowId focused = tree.focused_window();
  if (focused != 0 && mirror_window_is_editor_owned(capture_, focused)) return focused;
  return last_target_;
}

base::Result<void, InjectionError> PrivateEditorInput::inject(const Input& input) {
  if (!native_input_event_is_valid(input)) return refused(Refusal::invalid_input);
  const bool cancel = std::holds_alternative<CancelInput>(input);
  WindowTree& tree = capture_.tree();
  // A cancel skips this step, so that held input can be released even when the editor's top-level
  // window is gone or cannot be raised.
  if (capture_.on_mirror_desktop() && !cancel) {
    capture_.memo().set_current_input_editor(capture_.container());
    const WindowId root = tree.root_ancestor(capture_.container());
    if (root == 0 || !tree.raise(root)) return refused(Refusal::cannot_target);
  }
  if (cancel) {
    release();
    return {};
  }
  const WindowId drawable = tree.first_child(capture_.container());
  const auto area = drawable != 0 ? tree.rectangle(drawable) : std::nullopt;
  const auto captured = capture_.last_captured_size();
  // Fractions refer to the picture last captured, so input is refused before the first capture and
  // after a change of size. Held input is released too, because its up event might be refused in
  // the same way.
  if (drawable == 0 || !mirror_window_is_editor_owned(capture_, drawable) || !area || !captured ||
      static_cast<std::uint32_t>(area->width) != captured->first ||
      static_cast<std::uint32_t>(area->height) != captured->second) {
    release();
    return refused(Refusal::geometry_changed);
  }

  if (const auto* pointer_input = std::get_if<PointerInput>(&input)) return pointer(*pointer_input);
  if (const auto* wheel = std::get_if<WheelInput>(&input)) {
    auto hit = hit_test(wheel->x, wheel->y);
    if (!hit) return std::unexpected(hit.error());
    // One press and release of button 4 (away from the user) or 5 a notch of 120; a part of one
    // still turns it once.
    const std::uint32_t button = wheel->delta > 0 ? 4 : 5;
    // A delta of 300 gives 2 notches, 60 gives 1, and the largest valid delta, 1200, gives 10,
    // which is 20 events. A delta of 0 sends nothing.
    const std::int32_t notches = std::max(1, std::abs(wheel->delta) / 120);
    for (std::int32_t notch = 0; notch < notches && wheel->delta != 0; ++notch) {
      for (const Kind kind : {Kind::button_down, Kind::button_up}) {
        if (auto sent = deliver(InjectedEvent{kind, hit->window, hit->x, hit->y, button, held_}); !sent) return sent;
      }
    }
    return {};
  }
  if (const auto* key = std::get_if<KeyInput>(&input)) {
    const WindowId target = key_target();
    last_target_ = target;
    // Recorded before delivery so that release can send the key-up; the size test keeps the index
    // within keys_.
    if (key->code < keys_.size()) keys_[key->code] = key->down;
    const auto keysym = keysym_for_key_code(key->code);
    if (!keysym) return refused(Refusal::invalid_input);
    return deliver(InjectedEvent{key->down ? Kind::key_down : Kind::key_up, target, 0, 0, *keysym, held_});
  }
  if (const auto* typed = std::get_if<TextInput>(&input)) {
    // Unlike key_target, typed text does not look at tracked popups.
    const WindowId focused = tree.focused_window();
    const WindowId target = focused != 0 && mirror_window_is_editor_owned(capture_, focused) ? focused : last_target_;
    // One event goes out per code point, with offset moving by its byte length: a two-byte
    // character is one event. A refusal midway leaves the earlier characters sent.
    for (std::size_t offset = 0; offset < typed->text.size();) {
      const auto decoded = base::decode_utf8_at(typed->text, offset);
      if (!decoded) return refused(Refusal::invalid_input);
      offset += decoded->length;
      if (auto sent = deliver(InjectedEvent{Kind::character, target, 0, 0, static_cast<std::uint32_t>(decoded->code_point), held_});
          !sent) {
        return sent;
      }
    }
    return {};
  }
  // Only ResizeInput gets here, as the other kinds have returned above.
  return refused(Refusal::resize_refused);
}

}  // namespace brindlex::plugin_host::native_mirror
