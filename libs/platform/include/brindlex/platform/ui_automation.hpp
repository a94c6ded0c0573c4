#pragma once
// The system's accessibility tree, as a search for a native menu item walks it: elements with a
// bounding rectangle and a control type read from a cache, a control view of children and
// siblings, a raw view of parents, and the few patterns and live properties of one item.
//
// One AutomationTree serves one search and is released before the search returns. Elements are
// released when their last reference goes. Where the system has no such tree, the tree is empty:
// the window's element has no children and covers no point.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// A native window, as the system names it.
using NativeWindowHandle = std::uint64_t;

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct AutomationError {
  std::string call;        // the system call that failed
  std::int32_t code = 0;   // its status code (0 when it gave no object without failing)
  // "<call> failed with status 0x<code>"
  [[nodiscard]] std::string text() const;
};

class AutomationElement {
 public:
  virtual ~AutomationElement() = default;
};
using AutomationElementRef = std::shared_ptr<const AutomationElement>;

inline constexpr std::int32_t kMenuItemControlType = 50011;

enum class ExpandCollapseState : std::int32_t { collapsed = 0, expanded = 1, partially_expanded = 2, leaf_node = 3 };

struct AutomationPatterns {
  bool expand_collapse = false;
  bool invoke = false;
};

class AutomationTree {
 public:
  virtual ~AutomationTree() = default;

  // The window's element, with the cached properties (bounds, control type) and the control
  // view walker ready.
  [[nodiscard]] virtual base::Result<AutomationElementRef, AutomationError> window_element(NativeWindowHandle window) = 0;
  // The element that the system reports under a screen point; none when it reports nothing or fails.
  [[nodiscard]] virtual AutomationElementRef element_at(std::int32_t x, std::int32_t y) = 0;
  // Readies the raw view walker (asked only when an element was reported under the point).
  [[nodiscard]] virtual base::Result<void, AutomationError> prepare_raw_view() = 0;
  [[nodiscard]] virtual base::Result<bool, AutomationError> same_element(const AutomationElement& a, const AutomationElement& b) = 0;
  // Raw view parent; none at the top or when the walker fails.
  [[nodiscard]] virtual AutomationElementRef raw_parent(const AutomationElement& element) = 0;
  // Control view children; none ends the list (a failure included).
  [[nodiscard]] virtual AutomationElementRef first_child(const AutomationElement& element) = 0;
  [[nodiscard]] virtual AutomationElementRef next_sibling(const AutomationElement& element) = 0;
  [[nodiscard]] virtual base::Result<ScreenRect, AutomationError> cached_bounds(const AutomationElement& element) = 0;
  [[nodiscard]] virtual base::Result<std::int32_t, AutomationError> cached_control_type(const AutomationElement& element) = 0;

  [[nodiscard]] virtual base::Result<bool, AutomationError> is_enabled(const AutomationElement& element) = 0;
  // The runtime id when the system gives one of 1 to 64 parts; an empty list for any other shape.
  [[nodiscard]] virtual base::Result<std::vector<std::int32_t>, AutomationError> runtime_id(const AutomationElement& element) = 0;
  // Which patterns the element offers; a failure means the pattern is not offered.
  [[nodiscard]] virtual AutomationPatterns patterns(const AutomationElement& element) = 0;
  [[nodiscard]] virtual base::Result<std::int32_t, AutomationError> expand_collapse_state(const AutomationElement& element) = 0;
  [[nodiscard]] virtual base::Result<void, AutomationError> expand(const AutomationElement& element) = 0;
  [[nodiscard]] virtual base::Result<void, AutomationError> invoke(const AutomationElement& element) = 0;
  // Its failure is of no consequence to the search.
  virtual void set_focus(const AutomationElement& element) = 0;
};

// This system's tree for one search, on the calling thread (prepared by the caller). On Linux it
// is empty: no menu item is ever found.
[[nodiscard]] base::Result<std::unique_ptr<AutomationTree>, AutomationError> open_ui_automation();

}  // namespace brindlex::platform
