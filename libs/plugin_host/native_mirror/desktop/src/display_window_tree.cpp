// The capture's window tree over the X display: the platform's tree, named in the rules' terms.
#include <memory>

#include "brindlex/platform/x11_window_tree.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

class DisplayWindowTree final : public WindowTree {
 public:
  explicit DisplayWindowTree(platform::X11WindowTree tree) : tree_(std::move(tree)) {}

  std::vector<WindowId> top_level_windows(std::size_t limit) const override { return tree_.top_level_windows(limit); }
  bool exists(WindowId window) const override { return tree_.exists(window); }
  bool visible(WindowId window) const override { return tree_.viewable(window); }
  // A window that a window manager would give a title bar: one it manages (not override-redirect)
  // that is no menu or tooltip.
  bool captioned(WindowId window) const override {
    return !tree_.override_redirect(window) && !tree_.menu_or_tooltip_type(window);
  }
  bool popup_style(WindowId window) const override {
    return tree_.override_redirect(window) || tree_.menu_or_tooltip_type(window);
  }
  std::string class_name(WindowId window) const override { return tree_.class_name(window); }
  WindowId owner(WindowId window) const override { return tree_.transient_for(window); }
  WindowId root_ancestor(WindowId window) const override { return tree_.top_level_of(window); }
  bool is_descendant(WindowId window, WindowId ancestor) const override { return tree_.is_inside(window, ancestor); }
  std::optional<WindowRectangle> rectangle(WindowId window) const override {
    const auto area = tree_.rectangle(window);
    if (!area) return std::nullopt;
    return WindowRectangle{area->x, area->y, area->width, area->height};
  }
  bool transparent_at(WindowId window, std::int32_t x, std::int32_t y) const override {
    return tree_.input_transparent_at(window, x, y);
  }
  std::size_t windows_above(WindowId window, std::size_t limit) const override { return tree_.windows_above(window, limit); }
  // X connections belong to no thread: every window of this process counts as the UI thread's.
  bool of_this_thread_and_process(WindowId window) const override { return tree_.of_this_process(window); }
  bool move_by(WindowId window, std::int32_t dx, std::int32_t dy) override { return tree_.move_by(window, dx, dy).has_value(); }
  // A toolkit may keep a one-pixel window of its own in the container above the editor's (JUCE's
  // focus window beside an embedded plugin's): that is not the drawing area.
  WindowId first_child(WindowId window) const override {
    const std::vector<platform::X11WindowId> listed = tree_.children(window);
    for (auto child = listed.rbegin(); child != listed.rend(); ++child) {
      const auto area = tree_.rectangle(*child);
      if (area && area->width > 1 && area->height > 1) return *child;
    }
    return listed.empty() ? 0 : listed.back();
  }
  std::vector<WindowId> descendants(WindowId window, std::size_t limit) const override {
    return tree_.descendants(window, limit);
  }
  bool focused(WindowId window) const override { return tree_.has_input_focus(window); }
  // Transparent windows are skipped as input passes through them.
  WindowId child_at(WindowId window, std::int32_t x, std::int32_t y) const override {
    const WindowId child = tree_.child_at(window, x, y);
    if (child == 0 || !tree_.viewable(child) || tree_.input_transparent_at(child, x, y)) return 0;
    return child;
  }
  WindowId focused_window() const override { return tree_.input_focus(); }
  bool set_focus(WindowId window) override { return tree_.set_input_focus(window).has_value(); }
  bool raise(WindowId window) override { return tree_.raise(window).has_value(); }
  bool read_pixels(WindowId window, std::int32_t width, std::int32_t height, std::span<std::uint8_t> out) override {
    if (width < 1 || height < 1) return false;
    return tree_
        .read_pixels(window, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), out)
        .has_value();
  }

 private:
  platform::X11WindowTree tree_;
};

thread_local std::unique_ptr<WindowTree> desktop_tree;

}  // namespace

base::Result<std::unique_ptr<WindowTree>, CaptureError> open_display_window_tree() {
  auto tree = platform::X11WindowTree::open_default();
  if (!tree) return std::unexpected(CaptureError::with_detail(CaptureError::Kind::display_unreadable, tree.error().text()));
  return std::unique_ptr<WindowTree>(std::make_unique<DisplayWindowTree>(std::move(*tree)));
}

WindowTree* mirror_desktop_window_tree() {
  if (!mirror_desktop_active_flag()) return nullptr;
  if (!desktop_tree) {
    auto opened = open_display_window_tree();
    if (opened) desktop_tree = std::move(*opened);
  }
  return desktop_tree.get();
}

namespace detail {

void open_mirror_desktop_tree() { (void)mirror_desktop_window_tree(); }
void close_mirror_desktop_tree() { desktop_tree.reset(); }

}  // namespace detail

}  // namespace brindlex::plugin_host::native_mirror
