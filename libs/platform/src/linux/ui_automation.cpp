#include "brindlex/platform/ui_automation.hpp"

#include <array>
#include <charconv>

namespace brindlex::platform {
namespace {

// No accessibility tree is reachable here: the window's element covers nothing and has no
// children, so a search walks one element and finds none, and a menu query answers none. Nothing
// is lost by it on X11: a plugin's menus are its own override-redirect windows, which the private
// editor's capture draws and its input reaches as popups like any other window.
class EmptyElement final : public AutomationElement {};

class EmptyTree final : public AutomationTree {
 public:
  base::Result<AutomationElementRef, AutomationError> window_element(NativeWindowHandle) override {
    return AutomationElementRef(std::make_shared<EmptyElement>());
  }
  AutomationElementRef element_at(std::int32_t, std::int32_t) override { return nullptr; }
  base::Result<void, AutomationError> prepare_raw_view() override { return {}; }
  base::Result<bool, AutomationError> same_element(const AutomationElement& a, const AutomationElement& b) override {
    return &a == &b;
  }
  AutomationElementRef raw_parent(const AutomationElement&) override { return nullptr; }
  AutomationElementRef first_child(const AutomationElement&) override { return nullptr; }
  AutomationElementRef next_sibling(const AutomationElement&) override { return nullptr; }
  base::Result<ScreenRect, AutomationError> cached_bounds(const AutomationElement&) override { return ScreenRect{}; }
  base::Result<std::int32_t, AutomationError> cached_control_type(const AutomationElement&) override { return 0; }
  base::Result<bool, AutomationError> is_enabled(const AutomationElement&) override { return false; }
  base::Result<std::vector<std::int32_t>, AutomationError> runtime_id(const AutomationElement&) override {
    return std::vector<std::int32_t>{};
  }
  AutomationPatterns patterns(const AutomationElement&) override { return {}; }
  base::Result<std::int32_t, AutomationError> expand_collapse_state(const AutomationElement&) override { return 3; }
  base::Result<void, AutomationError> expand(const AutomationElement&) override { return {}; }
  base::Result<void, AutomationError> invoke(const AutomationElement&) override { return {}; }
  void set_focus(const AutomationElement&) override {}
};

}  // namespace

std::string AutomationError::text() const {
  std::array<char, 8> digits{};
  const auto [end, ignored] = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<std::uint32_t>(code), 16);
  (void)ignored;  // eight hexadecimal digits always fit
  return call + " failed with status 0x" + std::string(digits.data(), end);
}

base::Result<std::unique_ptr<AutomationTree>, AutomationError> open_ui_automation() {
  return std::unique_ptr<AutomationTree>(std::make_unique<EmptyTree>());
}

}  // namespace brindlex::platform
