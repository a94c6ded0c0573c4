// Injected events as device input on the X display: the pointer is moved to the event's point on
// the root and the button pressed there, keys and characters go to the target given the focus; the
// server routes each as it would a real device's.
#include <memory>

#include "brindlex/platform/x11_fake_input.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

class DisplayInputDelivery final : public InputDelivery {
 public:
  DisplayInputDelivery(WindowTree& tree, platform::X11FakeInput input) : tree_(tree), input_(std::move(input)) {}

  bool deliver(const InjectedEvent& event) override {
    using Kind = InjectedEvent::Kind;
    switch (event.kind) {
      case Kind::motion:
        return point(event) && flushed();  // a hover is sent now, not with the next press
      case Kind::button_down:
      case Kind::button_up:
        return point(event) && input_.button(event.detail, event.kind == Kind::button_down).has_value() && flushed();
      case Kind::key_down:
      case Kind::key_up:
        return focus(event.window) && input_.key(event.detail, event.kind == Kind::key_down).has_value() && flushed();
      case Kind::character:
        return focus(event.window) && input_.character(static_cast<char32_t>(event.detail)).has_value() && flushed();
      case Kind::cancel:
        // No device event ends a gesture: the releases sent before it let go of what was held.
        return true;
    }
    return false;
  }

 private:
  bool point(const InjectedEvent& event) {
    const auto area = tree_.rectangle(event.window);
    return area && input_.move_pointer(area->x + event.x, area->y + event.y).has_value();
  }
  bool focus(WindowId window) { return window != 0 && (tree_.focused_window() == window || tree_.set_focus(window)); }
  bool flushed() { return input_.flush().has_value(); }

  WindowTree& tree_;
  platform::X11FakeInput input_;
};

}  // namespace

base::Result<std::unique_ptr<InputDelivery>, InjectionError> open_display_input_delivery(WindowTree& tree) {
  auto input = platform::X11FakeInput::open_default();
  if (!input) return std::unexpected(InjectionError{InjectionError::Kind::display_unavailable, input.error().text()});
  return std::unique_ptr<InputDelivery>(std::make_unique<DisplayInputDelivery>(tree, std::move(*input)));
}

}  // namespace brindlex::plugin_host::native_mirror
