#include "brindlex/platform/retained_editor.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace brindlex::platform {
namespace {

using Error = RetainedEditorError;

xcb_connection_t* as_connection(void* connection) { return static_cast<xcb_connection_t*>(connection); }

bool accepted(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(connection, cookie), &std::free);
  return error == nullptr;
}

// A window the server knows, on the screen this connection draws on. X has no owner process for
// a window, so belonging to this process cannot be checked here; a window of another screen or an
// id that names nothing is refused.
bool is_window_of_screen(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root) {
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), &error), &std::free);
  std::free(error);
  return geometry != nullptr && geometry->root == root;
}

xcb_screen_t* default_screen(xcb_connection_t* connection, int number) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int skip = 0; skip < number && screens.rem > 0; ++skip) xcb_screen_next(&screens);
  return screens.rem > 0 ? screens.data : nullptr;
}

}  // namespace

std::string RetainedEditorError::text() const {
  switch (kind) {
    case Kind::table_full:
      return "At most 16 private native editors may be open in this process";
    case Kind::background_parent:
      return "Could not create background editor parent";
    case Kind::container:
      return "Could not create retained editor container";
    case Kind::foreign_parent:
      return "Editor attachment must belong to this process and UI thread";
    case Kind::other_thread:
      return "Retained editor called from another thread";
    case Kind::attach:
      return "Could not attach retained editor";
    case Kind::detach:
      return "Could not detach retained editor before FX close";
    case Kind::size_bounds:
      return "Retained editor size is outside host bounds";
    case Kind::size:
      return "Could not size retained editor";
    case Kind::show:
      return "Could not show retained editor";
  }
  return "Could not create retained editor container";
}

bool editor_size_within_bounds(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= 8192 && height >= 1 && height <= 8192 &&
         std::uint64_t{width} * height <= 33'554'432;
}

std::pair<std::int32_t, std::int32_t> retained_editor_position(std::optional<std::size_t> slot, std::uint32_t width,
                                                               std::uint32_t height, std::uint32_t screen_width,
                                                               std::uint32_t screen_height) {
  if (!slot) return {-30000, -30000};
  // On the screen but never past its edge: editors larger than the screen stay at the margin.
  const auto fit = [](std::uint32_t screen, std::uint32_t size) {
    const std::int64_t room = std::int64_t{screen} - std::int64_t{size} - 4;
    return room < 5 ? std::int64_t{4} : room;
  };
  const auto step = static_cast<std::int64_t>(*slot) * 8;
  return {static_cast<std::int32_t>(std::min(fit(screen_width, width), 20 + step)),
          static_cast<std::int32_t>(std::min(fit(screen_height, height), 40 + step))};
}

std::optional<std::size_t> EditorWindowTable::reserve() {
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (!used_[slot]) {
      used_[slot] = true;
      return slot;
    }
  }
  return std::nullopt;
}

void EditorWindowTable::release(std::size_t slot) {
  if (slot < kSlots) {
    used_[slot] = false;
    windows_[slot] = 0;
  }
}

void EditorWindowTable::set_window(std::size_t slot, X11WindowId background) {
  if (slot < kSlots && used_[slot]) windows_[slot] = background;
}

std::vector<X11WindowId> EditorWindowTable::registered_windows() const {
  std::vector<X11WindowId> windows;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (used_[slot] && windows_[slot] != 0) windows.push_back(windows_[slot]);
  }
  return windows;
}

EditorWindowTable& RetainedEditor::thread_table() {
  thread_local EditorWindowTable table;
  return table;
}

std::size_t EditorWindowTable::in_use() const {
  std::size_t count = 0;
  for (bool used : used_) count += used ? 1 : 0;
  return count;
}

base::Result<RetainedEditor, RetainedEditorError> RetainedEditor::create(std::optional<X11WindowId> parent,
                                                                         EditorWindowTable* private_table) {
  RetainedEditor editor;
  editor.owner_ = std::this_thread::get_id();
  if (private_table != nullptr) {
    editor.slot_ = private_table->reserve();
    if (!editor.slot_) return std::unexpected(Error{Error::Kind::table_full});
    editor.table_ = private_table;
  }
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  editor.connection_ = connection;  // released with the editor from here on
  xcb_screen_t* screen = xcb_connection_has_error(connection) == 0 ? default_screen(connection, screen_number) : nullptr;
  if (screen == nullptr) return std::unexpected(Error{Error::Kind::background_parent});
  editor.root_ = screen->root;
  editor.screen_width_ = screen->width_in_pixels;
  editor.screen_height_ = screen->height_in_pixels;
  if (parent && !is_window_of_screen(connection, static_cast<xcb_window_t>(*parent), screen->root)) {
    return std::unexpected(Error{Error::Kind::foreign_parent});
  }

  // Shown only while it holds a private editor's container (detach): it keeps the container, and
  // the editor, alive between host windows.
  const xcb_window_t background = xcb_generate_id(connection);
  const std::uint32_t background_values[] = {screen->black_pixel, 1};
  const auto [x, y] = retained_editor_position(editor.slot_, 1, 1, editor.screen_width_, editor.screen_height_);
  if (!accepted(connection, xcb_create_window_checked(connection, XCB_COPY_FROM_PARENT, background, screen->root,
                                                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, 0,
                                                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                                                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, background_values))) {
    return std::unexpected(Error{Error::Kind::background_parent});
  }
  editor.background_ = background;
  // Kept in an image of its own, so that the editor can be read while it lies off the screen; a
  // server without Composite leaves such an editor unreadable until a host window shows it.
  editor.redirected_ = xcb_get_extension_data(connection, &xcb_composite_id)->present != 0 &&
                       accepted(connection, xcb_composite_redirect_window_checked(connection, background,
                                                                                  XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  if (editor.table_ != nullptr && editor.slot_) editor.table_->set_window(*editor.slot_, background);

  const xcb_window_t container = xcb_generate_id(connection);
  const xcb_window_t container_parent = parent ? static_cast<xcb_window_t>(*parent) : background;
  const std::uint32_t container_values[] = {screen->black_pixel};
  if (!accepted(connection, xcb_create_window_checked(connection, XCB_COPY_FROM_PARENT, container, container_parent, 0, 0, 1, 1, 0,
                                                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                                                      container_values)) ||
      !accepted(connection, xcb_map_window_checked(connection, container))) {
    return std::unexpected(Error{Error::Kind::container});
  }
  editor.container_ = container;
  editor.detached_ = !parent.has_value();
  // The container keeps an image of its own too, so that a capture reads the editor and nothing
  // else in any host window: on the screen, the windows above the host's would show through.
  if (editor.redirected_) {
    (void)accepted(connection, xcb_composite_redirect_window_checked(connection, container, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  }
  return editor;
}

RetainedEditor::RetainedEditor(RetainedEditor&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      container_(std::exchange(other.container_, 0)),
      background_(std::exchange(other.background_, 0)),
      root_(other.root_),
      screen_width_(other.screen_width_),
      screen_height_(other.screen_height_),
      detached_(other.detached_),
      redirected_(other.redirected_),
      owner_(other.owner_),
      table_(std::exchange(other.table_, nullptr)),
      slot_(std::exchange(other.slot_, std::nullopt)) {}

RetainedEditor& RetainedEditor::operator=(RetainedEditor&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::exchange(other.connection_, nullptr);
    container_ = std::exchange(other.container_, 0);
    background_ = std::exchange(other.background_, 0);
    root_ = other.root_;
    screen_width_ = other.screen_width_;
    screen_height_ = other.screen_height_;
    detached_ = other.detached_;
    redirected_ = other.redirected_;
    owner_ = other.owner_;
    table_ = std::exchange(other.table_, nullptr);
    slot_ = std::exchange(other.slot_, std::nullopt);
  }
  return *this;
}

RetainedEditor::~RetainedEditor() { release(); }

void RetainedEditor::release() {
  if (connection_ != nullptr) {
    xcb_connection_t* connection = as_connection(connection_);
    if (xcb_connection_has_error(connection) == 0) {
      // Destroying the background parent would take a detached container with it, but not one
      // inside a host window: both go explicitly. The answers do not matter any more.
      if (container_ != 0) xcb_destroy_window(connection, static_cast<xcb_window_t>(container_));
      if (background_ != 0) xcb_destroy_window(connection, static_cast<xcb_window_t>(background_));
      std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    xcb_disconnect(connection);
    connection_ = nullptr;
  }
  container_ = 0;
  background_ = 0;
  if (table_ != nullptr && slot_) table_->release(*slot_);
  table_ = nullptr;
  slot_.reset();
}

base::Result<void, RetainedEditorError> RetainedEditor::attach(X11WindowId parent) {
  if (!on_owner_thread()) return std::unexpected(Error{Error::Kind::other_thread});
  xcb_connection_t* connection = as_connection(connection_);
  if (!is_window_of_screen(connection, static_cast<xcb_window_t>(parent), static_cast<xcb_window_t>(root_))) {
    return std::unexpected(Error{Error::Kind::foreign_parent});
  }
  const auto container = static_cast<xcb_window_t>(container_);
  if (!accepted(connection, xcb_reparent_window_checked(connection, container, static_cast<xcb_window_t>(parent), 0, 0)) ||
      !accepted(connection, xcb_map_window_checked(connection, container)) ||
      !accepted(connection, xcb_unmap_window_checked(connection, static_cast<xcb_window_t>(background_)))) {
    return std::unexpected(Error{Error::Kind::attach});
  }
  detached_ = false;
  return {};
}

base::Result<void, RetainedEditorError> RetainedEditor::detach() {
  if (!on_owner_thread()) return std::unexpected(Error{Error::Kind::other_thread});
  xcb_connection_t* connection = as_connection(connection_);
  const auto container = static_cast<xcb_window_t>(container_);
  if (!detached_ &&
      !accepted(connection, xcb_reparent_window_checked(connection, container, static_cast<xcb_window_t>(background_), 0, 0))) {
    return std::unexpected(Error{Error::Kind::detach});
  }
  detached_ = true;
  if (!accepted(connection, xcb_map_window_checked(connection, container))) return std::unexpected(Error{Error::Kind::detach});
  // A private editor's background parent is shown at its cascaded place on the private display,
  // where the capture reads it (a window that is not shown holds no image). Any other is shown far
  // off the user's screen when it keeps an image of its own, which the capture reads instead, and
  // stays hidden otherwise.
  if ((slot_ || redirected_) &&
      !accepted(connection, xcb_map_window_checked(connection, static_cast<xcb_window_t>(background_)))) {
    return std::unexpected(Error{Error::Kind::detach});
  }
  return {};
}

base::Result<void, RetainedEditorError> RetainedEditor::resize(std::uint32_t width, std::uint32_t height) {
  if (!on_owner_thread()) return std::unexpected(Error{Error::Kind::other_thread});
  if (!editor_size_within_bounds(width, height)) return std::unexpected(Error{Error::Kind::size_bounds});
  xcb_connection_t* connection = as_connection(connection_);
  const std::uint32_t size[] = {width, height};
  const std::uint16_t mask = XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
  const auto [x, y] = retained_editor_position(slot_, width, height, screen_width_, screen_height_);
  // The protocol carries positions as 32-bit words that the server reads as signed 16-bit values.
  const std::uint32_t placed[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), width, height};
  const std::uint16_t placed_mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | mask;
  if (!accepted(connection, xcb_configure_window_checked(connection, static_cast<xcb_window_t>(container_), mask, size)) ||
      !accepted(connection,
                xcb_configure_window_checked(connection, static_cast<xcb_window_t>(background_), placed_mask, placed))) {
    return std::unexpected(Error{Error::Kind::size});
  }
  return {};
}

base::Result<void, RetainedEditorError> RetainedEditor::set_visible(bool visible) {
  if (!on_owner_thread()) return std::unexpected(Error{Error::Kind::other_thread});
  xcb_connection_t* connection = as_connection(connection_);
  const auto container = static_cast<xcb_window_t>(container_);
  const xcb_void_cookie_t cookie =
      visible ? xcb_map_window_checked(connection, container) : xcb_unmap_window_checked(connection, container);
  if (!accepted(connection, cookie)) return std::unexpected(Error{Error::Kind::show});
  return {};
}

}  // namespace brindlex::platform
