#include "brindlex/platform/x11_window_tree.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "xcb_request.hpp"

namespace brindlex::platform {
namespace {

using detail::as_connection;
using detail::checked;

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The reply, or null when the server refused; the error is dropped.
template <typename Reply, typename Cookie, typename Fetch>
Owned<Reply> answer(xcb_connection_t* connection, Cookie cookie, Fetch fetch) {
  xcb_generic_error_t* error = nullptr;
  Owned<Reply> reply(fetch(connection, cookie, &error), &std::free);
  std::free(error);
  return reply;
}

Owned<xcb_query_tree_reply_t> tree_of(xcb_connection_t* connection, xcb_window_t window) {
  return answer<xcb_query_tree_reply_t>(connection, xcb_query_tree(connection, window), xcb_query_tree_reply);
}

Owned<xcb_get_window_attributes_reply_t> attributes_of(xcb_connection_t* connection, xcb_window_t window) {
  return answer<xcb_get_window_attributes_reply_t>(connection, xcb_get_window_attributes(connection, window),
                                                   xcb_get_window_attributes_reply);
}

Owned<xcb_get_geometry_reply_t> geometry_of(xcb_connection_t* connection, xcb_window_t window) {
  return answer<xcb_get_geometry_reply_t>(connection, xcb_get_geometry(connection, window), xcb_get_geometry_reply);
}

Owned<xcb_get_property_reply_t> property_of(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type, std::uint32_t words) {
  return answer<xcb_get_property_reply_t>(connection, xcb_get_property(connection, 0, window, property, type, 0, words),
                                          xcb_get_property_reply);
}

std::span<const std::uint32_t> words_of(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 32) return {};
  return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4};
}

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  auto reply = answer<xcb_intern_atom_reply_t>(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), xcb_intern_atom_reply);
  return reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Blue, green, red, unused becomes red, green, blue, opaque. The pass reads and writes the whole
// image, so its stores bypass the cache as a large copy's do (a store into the cache first reads the
// line it overwrites); where that is not at hand, words one by one.
void to_rgba(const std::uint8_t* from, std::uint8_t* to, std::size_t bytes) {
  std::size_t at = 0;
#if defined(__SSE2__)
  if (reinterpret_cast<std::uintptr_t>(to) % 16 == 0) {
    const __m128i green = _mm_set1_epi32(0x0000FF00);
    const __m128i low = _mm_set1_epi32(0x000000FF);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; at + 16 <= bytes; at += 16) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      const __m128i red = _mm_and_si128(_mm_srli_epi32(pixels, 16), low);
      const __m128i blue = _mm_slli_epi32(_mm_and_si128(pixels, low), 16);
      const __m128i swapped = _mm_or_si128(_mm_or_si128(_mm_and_si128(pixels, green), red), _mm_or_si128(blue, opaque));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at), swapped);
    }
    _mm_sfence();
  }
#endif
  for (; at < bytes; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, from + at, 4);
    word = (word & 0x0000FF00u) | (word & 0xFFu) << 16 | (word >> 16 & 0xFFu) | 0xFF000000u;
    std::memcpy(to + at, &word, 4);
  }
}

X11Error refused(const char* request) { return X11Error{X11Error::Kind::request, request}; }

}  // namespace

base::Result<X11WindowTree, X11Error> X11WindowTree::open_default(std::size_t max_image_bytes) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  const char* name = std::getenv("DISPLAY");
  const std::string display = name != nullptr ? name : "(DISPLAY unset)";
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, display});
  }
  auto fail = [&](const char* request) {
    xcb_disconnect(connection);
    return std::unexpected(refused(request));
  };
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int skip = 0; skip < screen_number && screens.rem > 0; ++skip) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, display});
  }
  const xcb_window_t root = screens.data->root;

  // Composite 0.2 names window pixmaps; shared memory 1.2 takes a descriptor.
  auto composite = answer<xcb_composite_query_version_reply_t>(connection, xcb_composite_query_version(connection, 0, 4),
                                                               xcb_composite_query_version_reply);
  if (composite == nullptr || (composite->major_version == 0 && composite->minor_version < 2)) {
    return fail("CompositeQueryVersion");
  }
  auto shm = answer<xcb_shm_query_version_reply_t>(connection, xcb_shm_query_version(connection), xcb_shm_query_version_reply);
  if (shm == nullptr || (shm->major_version == 1 && shm->minor_version < 2)) return fail("ShmQueryVersion");
  if (!checked(connection, xcb_composite_redirect_subwindows_checked(connection, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
               "CompositeRedirectSubwindows")) {
    return fail("CompositeRedirectSubwindows");
  }

  auto segment = SharedMemory::create("brindlex-window-reads", std::max<std::size_t>(max_image_bytes, 4));
  if (!segment) return fail("ShmAttachFd");
  // The server maps its own copy of the descriptor; xcb closes the one it is given.
  const int given = ::fcntl(segment->descriptor().get(), F_DUPFD_CLOEXEC, 0);
  if (given < 0) return fail("ShmAttachFd");
  const xcb_shm_seg_t segment_id = xcb_generate_id(connection);
  if (!checked(connection, xcb_shm_attach_fd_checked(connection, segment_id, given, 0), "ShmAttachFd")) {
    return fail("ShmAttachFd");
  }

  X11WindowTree tree(connection, root, std::move(*segment));
  tree.segment_id_ = segment_id;
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
  tree.shape_ = shape != nullptr && shape->present != 0;
  tree.pid_atom_ = intern(connection, "_NET_WM_PID");
  tree.type_atom_ = intern(connection, "_NET_WM_WINDOW_TYPE");
  for (const char* type : {"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_COMBO"}) {
    if (const xcb_atom_t atom = intern(connection, type); atom != XCB_ATOM_NONE) tree.popup_types_.push_back(atom);
  }
  return tree;
}

X11WindowTree::X11WindowTree(void* connection, std::uint32_t root, SharedMemory segment)
    : connection_(connection), root_(root), segment_(std::move(segment)) {}

X11WindowTree::X11WindowTree(X11WindowTree&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      root_(other.root_),
      segment_(std::move(other.segment_)),
      segment_id_(other.segment_id_),
      shape_(other.shape_),
      pid_atom_(other.pid_atom_),
      type_atom_(other.type_atom_),
      popup_types_(std::move(other.popup_types_)) {}

X11WindowTree& X11WindowTree::operator=(X11WindowTree&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::exchange(other.connection_, nullptr);
    root_ = other.root_;
    segment_ = std::move(other.segment_);
    segment_id_ = other.segment_id_;
    shape_ = other.shape_;
    pid_atom_ = other.pid_atom_;
    type_atom_ = other.type_atom_;
    popup_types_ = std::move(other.popup_types_);
  }
  return *this;
}

X11WindowTree::~X11WindowTree() { close(); }

void X11WindowTree::close() noexcept {
  // The server ends the redirection and forgets the segment with the connection.
  if (connection_ != nullptr) xcb_disconnect(as_connection(connection_));
  connection_ = nullptr;
}

std::vector<X11WindowId> X11WindowTree::top_level_windows(std::size_t limit) const {
  std::vector<X11WindowId> windows;
  auto tree = tree_of(as_connection(connection_), root_);
  if (tree == nullptr) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
  for (std::size_t index = 0; index < count && windows.size() < limit; ++index) windows.push_back(children[index]);
  return windows;
}

bool X11WindowTree::exists(X11WindowId window) const {
  return window != 0 && geometry_of(as_connection(connection_), static_cast<xcb_window_t>(window)) != nullptr;
}

bool X11WindowTree::viewable(X11WindowId window) const {
  auto attributes = attributes_of(as_connection(connection_), static_cast<xcb_window_t>(window));
  return attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11WindowTree::override_redirect(X11WindowId window) const {
  auto attributes = attributes_of(as_connection(connection_), static_cast<xcb_window_t>(window));
  return attributes != nullptr && attributes->override_redirect != 0;
}

bool X11WindowTree::menu_or_tooltip_type(X11WindowId window) const {
  if (type_atom_ == XCB_ATOM_NONE) return false;
  auto types = property_of(as_connection(connection_), static_cast<xcb_window_t>(window), type_atom_, XCB_ATOM_ATOM, 16);
  for (const std::uint32_t type : words_of(types.get())) {
    if (std::ranges::find(popup_types_, type) != popup_types_.end()) return true;
  }
  return false;
}

std::string X11WindowTree::class_name(X11WindowId window) const {
  // "instance\0class\0"; the class is the second string.
  auto property =
      property_of(as_connection(connection_), static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64);
  if (property == nullptr || property->format != 8) return {};
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(property.get()));
  const std::string_view value(bytes, static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
  const std::size_t split = value.find('\0');
  if (split == std::string_view::npos) return {};
  const std::string_view rest = value.substr(split + 1);
  return std::string(rest.substr(0, rest.find('\0')));
}

X11WindowId X11WindowTree::transient_for(X11WindowId window) const {
  auto property = property_of(as_connection(connection_), static_cast<xcb_window_t>(window), XCB_ATOM_WM_TRANSIENT_FOR,
                              XCB_ATOM_WINDOW, 1);
  const auto words = words_of(property.get());
  return words.empty() ? 0 : words.front();
}

X11WindowId X11WindowTree::top_level_of(X11WindowId window) const {
  xcb_connection_t* connection = as_connection(connection_);
  auto current = static_cast<xcb_window_t>(window);
  // Bounded: no tree is this deep, and a vanished window ends the walk.
  for (int depth = 0; depth < 256 && current != 0 && current != root_; ++depth) {
    auto tree = tree_of(connection, current);
    if (tree == nullptr) return 0;
    if (tree->parent == root_) return current;
    current = tree->parent;
  }
  return 0;
}

bool X11WindowTree::is_inside(X11WindowId window, X11WindowId ancestor) const {
  xcb_connection_t* connection = as_connection(connection_);
  auto current = static_cast<xcb_window_t>(window);
  for (int depth = 0; depth < 256 && current != 0 && current != root_; ++depth) {
    auto tree = tree_of(connection, current);
    if (tree == nullptr) return false;
    if (tree->parent == ancestor) return true;
    current = tree->parent;
  }
  return false;
}

X11WindowId X11WindowTree::top_child(X11WindowId window) const {
  auto tree = tree_of(as_connection(connection_), static_cast<xcb_window_t>(window));
  if (tree == nullptr || xcb_query_tree_children_length(tree.get()) == 0) return 0;
  return xcb_query_tree_children(tree.get())[xcb_query_tree_children_length(tree.get()) - 1];
}

std::vector<X11WindowId> X11WindowTree::children(X11WindowId window) const {
  auto tree = tree_of(as_connection(connection_), static_cast<xcb_window_t>(window));
  if (tree == nullptr) return {};
  const xcb_window_t* listed = xcb_query_tree_children(tree.get());
  return std::vector<X11WindowId>(listed, listed + xcb_query_tree_children_length(tree.get()));
}

std::vector<X11WindowId> X11WindowTree::descendants(X11WindowId window, std::size_t limit) const {
  std::vector<X11WindowId> found;
  std::size_t next = 0;
  X11WindowId current = window;
  while (found.size() < limit) {
    auto tree = tree_of(as_connection(connection_), static_cast<xcb_window_t>(current));
    if (tree != nullptr) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
      for (std::size_t index = 0; index < count && found.size() < limit; ++index) found.push_back(children[index]);
    }
    if (next >= found.size()) break;
    current = found[next++];
  }
  return found;
}

std::optional<X11Rectangle> X11WindowTree::rectangle(X11WindowId window) const {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  const auto geometry_cookie = xcb_get_geometry(connection, id);
  const auto origin_cookie = xcb_translate_coordinates(connection, id, root_, 0, 0);
  auto geometry = answer<xcb_get_geometry_reply_t>(connection, geometry_cookie, xcb_get_geometry_reply);
  auto origin = answer<xcb_translate_coordinates_reply_t>(connection, origin_cookie, xcb_translate_coordinates_reply);
  if (geometry == nullptr || origin == nullptr) return std::nullopt;
  return X11Rectangle{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

bool X11WindowTree::input_transparent_at(X11WindowId window, std::int32_t x, std::int32_t y) const {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  auto attributes = attributes_of(connection, id);
  if (attributes == nullptr) return false;
  if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return true;
  if (!shape_) return false;
  const auto place = rectangle(window);
  if (!place) return false;
  auto shape = answer<xcb_shape_get_rectangles_reply_t>(connection, xcb_shape_get_rectangles(connection, id, XCB_SHAPE_SK_INPUT),
                                                        xcb_shape_get_rectangles_reply);
  if (shape == nullptr) return false;
  // Shape rectangles are relative to the window's inside origin.
  const std::int32_t inside_x = x - place->x;
  const std::int32_t inside_y = y - place->y;
  const xcb_rectangle_t* rectangles = xcb_shape_get_rectangles_rectangles(shape.get());
  const int count = xcb_shape_get_rectangles_rectangles_length(shape.get());
  for (int index = 0; index < count; ++index) {
    const xcb_rectangle_t& area = rectangles[index];
    if (inside_x >= area.x && inside_x < area.x + area.width && inside_y >= area.y && inside_y < area.y + area.height) {
      return false;
    }
  }
  return true;
}

std::size_t X11WindowTree::windows_above(X11WindowId window, std::size_t limit) const {
  const X11WindowId top = top_level_of(window);
  auto tree = tree_of(as_connection(connection_), root_);
  if (tree == nullptr || top == 0) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
  for (std::size_t index = 0; index < count; ++index) {
    if (children[index] == top) return std::min(count - index - 1, limit);
  }
  return 0;
}

bool X11WindowTree::of_this_process(X11WindowId window) const {
  if (!exists(window)) return false;
  if (pid_atom_ == XCB_ATOM_NONE) return true;
  const X11WindowId top = top_level_of(window);
  for (const X11WindowId named : {window, top}) {
    if (named == 0) continue;
    auto property = property_of(as_connection(connection_), static_cast<xcb_window_t>(named), pid_atom_, XCB_ATOM_CARDINAL, 1);
    const auto words = words_of(property.get());
    if (!words.empty()) return words.front() == static_cast<std::uint32_t>(::getpid());
  }
  return true;
}

bool X11WindowTree::has_input_focus(X11WindowId window) const {
  auto focus = answer<xcb_get_input_focus_reply_t>(as_connection(connection_), xcb_get_input_focus(as_connection(connection_)),
                                                   xcb_get_input_focus_reply);
  return focus != nullptr && focus->focus == window;
}

X11WindowId X11WindowTree::input_focus() const {
  auto focus = answer<xcb_get_input_focus_reply_t>(as_connection(connection_), xcb_get_input_focus(as_connection(connection_)),
                                                   xcb_get_input_focus_reply);
  if (focus == nullptr || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
  return focus->focus;
}

base::Result<void, X11Error> X11WindowTree::set_input_focus(X11WindowId window) {
  xcb_connection_t* connection = as_connection(connection_);
  return checked(connection,
                 xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window),
                                             XCB_CURRENT_TIME),
                 "SetInputFocus");
}

X11WindowId X11WindowTree::child_at(X11WindowId window, std::int32_t x, std::int32_t y) const {
  xcb_connection_t* connection = as_connection(connection_);
  const auto target = window == 0 ? root_ : static_cast<xcb_window_t>(window);
  // Translating the root point into the window names its child there (mapped windows only).
  auto found = answer<xcb_translate_coordinates_reply_t>(
      connection,
      xcb_translate_coordinates(connection, root_, target, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)),
      xcb_translate_coordinates_reply);
  return found != nullptr && found->same_screen != 0 ? found->child : 0;
}

base::Result<void, X11Error> X11WindowTree::raise(X11WindowId window) {
  xcb_connection_t* connection = as_connection(connection_);
  const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  return checked(connection,
                 xcb_configure_window_checked(connection, static_cast<xcb_window_t>(window), XCB_CONFIG_WINDOW_STACK_MODE,
                                              above),
                 "ConfigureWindow");
}

base::Result<void, X11Error> X11WindowTree::move_by(X11WindowId window, std::int32_t dx, std::int32_t dy) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  auto geometry = geometry_of(connection, id);
  if (geometry == nullptr) return std::unexpected(refused("GetGeometry"));
  // Positions travel as 32-bit words that the server reads as signed 16-bit values.
  const std::uint32_t place[] = {static_cast<std::uint32_t>(std::int32_t{geometry->x} + dx),
                                 static_cast<std::uint32_t>(std::int32_t{geometry->y} + dy)};
  return checked(connection, xcb_configure_window_checked(connection, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place),
                 "ConfigureWindow");
}

base::Result<void, X11Error> X11WindowTree::read_drawable(std::uint32_t drawable, std::int32_t x, std::int32_t y,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::span<std::uint8_t> out, bool as_rgba) {
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF || bytes > segment_.size() || out.size() < bytes) {
    return std::unexpected(refused("ShmGetImage"));
  }
  xcb_connection_t* connection = as_connection(connection_);
  auto image = answer<xcb_shm_get_image_reply_t>(
      connection,
      xcb_shm_get_image(connection, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0xFFFFFFFFu,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment_id_, 0),
      xcb_shm_get_image_reply);
  // Depths of 24 and 32 bits come as four bytes a pixel, blue first, on every server we run on.
  if (image == nullptr || (image->depth != 24 && image->depth != 32) || image->size < bytes) {
    return std::unexpected(refused("ShmGetImage"));
  }
  const auto* from = reinterpret_cast<const std::uint8_t*>(segment_.bytes().data());
  if (!as_rgba) {
    std::memcpy(out.data(), from, bytes);
    return {};
  }
  to_rgba(from, out.data(), bytes);
  return {};
}

base::Result<void, X11Error> X11WindowTree::read_pixels(X11WindowId window, std::uint32_t width, std::uint32_t height,
                                                        std::span<std::uint8_t> out) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  const X11WindowId top = top_level_of(window);
  if (top == 0) return std::unexpected(refused("QueryTree"));
  // The top-level window's own image holds its border and everything inside it; the window lies
  // at its offset from the top-level's inside, moved by that border.
  const auto top_id = static_cast<xcb_window_t>(top);
  const auto geometry_cookie = xcb_get_geometry(connection, top_id);
  const auto offset_cookie = xcb_translate_coordinates(connection, id, top_id, 0, 0);
  auto geometry = answer<xcb_get_geometry_reply_t>(connection, geometry_cookie, xcb_get_geometry_reply);
  auto offset = answer<xcb_translate_coordinates_reply_t>(connection, offset_cookie, xcb_translate_coordinates_reply);
  if (geometry == nullptr || offset == nullptr) return std::unexpected(refused("TranslateCoordinates"));
  // Named afresh each time: a named pixmap keeps the storage it was named for, which the server
  // replaces when the window is resized or mapped again.
  // The read follows the naming without waiting for its answer: the server answers in order, so
  // the naming's outcome is known, without a round trip of its own, once the read's has come.
  const xcb_pixmap_t pixmap = xcb_generate_id(connection);
  const xcb_void_cookie_t naming = xcb_composite_name_window_pixmap_checked(connection, top_id, pixmap);
  auto read = read_drawable(pixmap, offset->dst_x + geometry->border_width, offset->dst_y + geometry->border_width, width,
                            height, out, true);
  auto named = checked(connection, naming, "CompositeNameWindowPixmap");
  xcb_free_pixmap(connection, pixmap);
  if (!named) return named;
  return read;
}

base::Result<void, X11Error> X11WindowTree::read_shown_pixels(X11WindowId window, std::uint32_t width,
                                                              std::uint32_t height, std::span<std::uint8_t> out) {
  return read_drawable(static_cast<std::uint32_t>(window), 0, 0, width, height, out, false);
}

}  // namespace brindlex::platform
