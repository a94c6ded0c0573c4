/*
 * Works over one X connection on windows known by their ids: it creates atoms, maps and unmaps
 * windows, moves them out of their parents and captures their pixels. The object owns the
 * connection and closes it when destroyed; a moved-from object has none and can make no requests.
 * Capturing is the long path: it finds the part of the window its ancestors leave visible, then
 * copies that part from an image kept by the Composite extension. Independent requests are often
 * sent together before their answers are read, to save round trips.
 */
#include "brindlex/platform/x11_connection.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "xcb_request.hpp"

namespace brindlex::platform {
namespace {

using detail::as_connection;
using detail::checked;

}  // namespace

std::string X11Error::text() const {
  switch (kind) {
    case Kind::no_display:
      return "cannot open X display " + subject;
    case Kind::request:
      return "X server refused " + subject;
    case Kind::not_viewable:
      return "the window is not shown on the screen";
    case Kind::no_own_image:
      return "the X server keeps no image of the window of its own (it lacks the Composite extension, or "
             "nothing redirects the window), and the screen would show the windows above it";
  }
  // Reached only by a kind that no case above names.
  return "X server refused " + subject;
}

base::Result<X11Connection, X11Error> X11Connection::open_default() {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  const char* name = std::getenv("DISPLAY");
  if (xcb_connection_has_error(connection) != 0) {
    // A failed xcb_connect still returns an object that has to be released.
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, name != nullptr ? name : "(DISPLAY unset)"});
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int skip = 0; skip < screen_number && screens.rem > 0; ++skip) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, name != nullptr ? name : "(DISPLAY unset)"});
  }
  // The root of the default screen is kept because withdraw() needs it as the new parent.
  return X11Connection(connection, screens.data->root);
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      root_(other.root_) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed first, or replacing the pointer would leak it.
    if (connection_ != nullptr) xcb_disconnect(as_connection(connection_));
    connection_ = std::exchange(other.connection_, nullptr);
    root_ = other.root_;
  }
  return *this;
}

X11Connection::~X11Connection() {
  if (connection_ != nullptr) xcb_disconnect(as_connection(connection_));
}

base::Result<void, X11Error> X11Connection::intern_atoms(std::span<const char* const> names) {
  xcb_connection_t* connection = as_connection(connection_);
  // All requests first, then the answers: one round trip for the lot.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (const char* name : names) {
    // The 0 asks the server to create a name it does not know yet, so a success means that the
    // names exist.
    cookies.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  }
  bool refused = false;
  // The loop goes on after a refusal, so that no answer is left waiting in the connection. The
  // atom numbers are dropped; only errors count.
  for (auto cookie : cookies) {
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_intern_atom_reply(connection, cookie, &error));
    if (error != nullptr) refused = true;
    std::free(error);
  }
  if (refused) return std::unexpected(X11Error{X11Error::Kind::request, "InternAtom"});
  return {};
}

base::Result<void, X11Error> X11Connection::set_mapped(X11WindowId window, bool mapped) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  if (mapped) return checked(connection, xcb_map_window_checked(connection, id), "MapWindow");
  return checked(connection, xcb_unmap_window_checked(connection, id), "UnmapWindow");
}

// The order matters: X maps a window again after reparenting it if it was mapped before, so a
// window still mapped would appear on the screen as a top-level one. If the unmapping is refused,
// the window stays with its parent.
base::Result<void, X11Error> X11Connection::withdraw(X11WindowId window) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  if (auto unmapped = checked(connection, xcb_unmap_window_checked(connection, id), "UnmapWindow"); !unmapped) {
    return unmapped;
  }
  return checked(connection, xcb_reparent_window_checked(connection, id, root_, 0, 0), "ReparentWindow");
}

namespace {

// xcb allocates replies with malloc, so they are released with free. A null answer means the
// request failed.
template <typename Reply>
using Answer = std::unique_ptr<Reply, decltype(&std::free)>;

// A rectangle in the captured window's own coordinates, its far edges exclusive.
struct Span {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  // Keeps the overlap of the two rectangles. Without one the edges cross: 0 to 100 clipped to 150
  // to 200 leaves left 150 and right 100, which empty() reports.
  void clip(std::int32_t other_left, std::int32_t other_top, std::int32_t other_right, std::int32_t other_bottom) {
    left = std::max(left, other_left);
    top = std::max(top, other_top);
    right = std::min(right, other_right);
    bottom = std::min(bottom, other_bottom);
  }
  [[nodiscard]] bool empty() const { return right <= left || bottom <= top; }
};

// The window's part of `drawable`, whose pixel (x, y) holds the window's (0, 0), into `result`.
bool read_into(xcb_connection_t* connection, xcb_drawable_t drawable, std::int32_t x, std::int32_t y, const Span& part,
               WindowImage& result) {
  // The part must not be empty and must lie inside the result: a negative size would wrap here,
  // and the row pointers below would leave the pixel vector.
  const auto width = static_cast<std::uint32_t>(part.right - part.left);
  const auto height = static_cast<std::uint32_t>(part.bottom - part.top);
  xcb_generic_error_t* error = nullptr;
  Answer<xcb_get_image_reply_t> image(
      xcb_get_image_reply(connection,
                          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x + part.left),
                                        static_cast<std::int16_t>(y + part.top), static_cast<std::uint16_t>(width),
                                        static_cast<std::uint16_t>(height), 0xffffffffu),
                          &error),
      &std::free);
  std::free(error);
  // Depths of 24 and 32 bits come as four bytes a pixel, blue first, on every server we run on.
  if (image == nullptr || (image->depth != 24 && image->depth != 32) ||
      static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < std::size_t{width} * height * 4) {
    // Nothing has been written to the result yet, so the caller can try another source with it.
    return false;
  }
  const std::uint8_t* data = xcb_get_image_data(image.get());
  for (std::uint32_t row = 0; row < height; ++row) {
    // Rows land at their place in the whole window. In a result 800 wide, a part starting at left
    // 10 and top 5 has its first pixel at index 5 * 800 + 10 = 4010.
    std::uint32_t* to = result.pixels.data() + std::size_t{row + static_cast<std::uint32_t>(part.top)} * result.width +
                        static_cast<std::uint32_t>(part.left);
    for (std::uint32_t column = 0; column < width; ++column) {
      const std::uint8_t* bytes = data + (std::size_t{row} * width + column) * 4;
      // The bytes 33 22 11 become 0x112233. The fourth byte is dropped, so the top eight bits are
      // zero.
      to[column] = std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0];
    }
  }
  return true;
}

}  // namespace

// Returns a picture of the window's full size even when only a part could be seen. It fails with
// not_viewable when nothing of the window can show, and with no_own_image when no source gives its
// pixels.
base::Result<WindowImage, X11Error> X11Connection::capture(X11WindowId window) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  // Both requests go out before either answer is awaited.
  const auto geometry_cookie = xcb_get_geometry(connection, id);
  const auto attributes_cookie = xcb_get_window_attributes(connection, id);
  Answer<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometry_cookie, nullptr), &std::free);
  Answer<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, attributes_cookie, nullptr), &std::free);
  // A missing answer usually means the window is gone. The bound holds the result to 8192 * 8192
  // pixels of four bytes, 256 MiB.
  if (geometry == nullptr || geometry->width == 0 || geometry->height == 0 || geometry->width > 8192 ||
      geometry->height > 8192) {
    return std::unexpected(X11Error{X11Error::Kind::request, "GetGeometry"});
  }
  if (attributes == nullptr) return std::unexpected(X11Error{X11Error::Kind::request, "GetWindowAttributes"});
  // Viewable means that the window and its ancestors are all mapped; a mapped window in an
  // unmapped parent is turned away here too.
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::unexpected(X11Error{X11Error::Kind::not_viewable, {}});

  // What of the window its ancestors leave visible, up to its top-level window. The server reads a
  // window only where it lies on the screen; elsewhere the picture stays black.
  Span visible{0, 0, geometry->width, geometry->height};
  xcb_window_t top = id;
  // Climbs one parent at a time, narrowing the visible part at each level. The limit ends the walk
  // in a very deep tree, and `top` is then the last ancestor reached.
  for (int depth = 0; depth < 64; ++depth) {
    Answer<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, top), nullptr), &std::free);
    if (tree == nullptr) return std::unexpected(X11Error{X11Error::Kind::request, "QueryTree"});
    // A child of the root is the top-level window. The root itself has no parent and ends the walk
    // as well.
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) break;
    top = tree->parent;
    const auto parent_cookie = xcb_get_geometry(connection, top);
    const auto offset_cookie = xcb_translate_coordinates(connection, id, top, 0, 0);
    Answer<xcb_get_geometry_reply_t> parent(xcb_get_geometry_reply(connection, parent_cookie, nullptr), &std::free);
    Answer<xcb_translate_coordinates_reply_t> offset(
        xcb_translate_coordinates_reply(connection, offset_cookie, nullptr), &std::free);
    if (parent == nullptr || offset == nullptr) return std::unexpected(X11Error{X11Error::Kind::request, "TranslateCoordinates"});
    // The ancestor's inner area, expressed in the window's coordinates. A window 300 wide placed
    // at x -20 in a parent 200 wide is clipped to 20 through 220.
    visible.clip(-offset->dst_x, -offset->dst_y, parent->width - offset->dst_x, parent->height - offset->dst_y);
  }
  if (visible.empty()) return std::unexpected(X11Error{X11Error::Kind::not_viewable, {}});

  WindowImage result{geometry->width, geometry->height,
                     std::vector<std::uint32_t>(std::size_t{geometry->width} * geometry->height)};
  // A window that Composite keeps in an image of its own (a retained editor's container) is read
  // from that image, whatever covers it on the screen; else its top-level window's image (an
  // editor's background parent off the screen, or any window under a compositing manager), wherever
  // it lies. Naming the image is refused for a window that keeps none. The screen itself is never
  // read: where the window lies under others, it holds their pixels.
  if (xcb_get_extension_data(connection, &xcb_composite_id)->present != 0) {
    // The window's own image is tried first, then that of its top-level window.
    for (const xcb_window_t source : {id, top}) {
      const auto source_cookie = xcb_get_geometry(connection, source);
      const auto offset_cookie = xcb_translate_coordinates(connection, id, source, 0, 0);
      const xcb_pixmap_t pixmap = xcb_generate_id(connection);
      const xcb_void_cookie_t naming = xcb_composite_name_window_pixmap_checked(connection, source, pixmap);
      Answer<xcb_get_geometry_reply_t> source_geometry(xcb_get_geometry_reply(connection, source_cookie, nullptr), &std::free);
      Answer<xcb_translate_coordinates_reply_t> offset(
          xcb_translate_coordinates_reply(connection, offset_cookie, nullptr), &std::free);
      // The naming is settled before the other answers are looked at: once granted, the pixmap has
      // to be freed even if one of them is missing.
      const bool named = checked(connection, naming, "CompositeNameWindowPixmap").has_value();
      if (named && source_geometry != nullptr && offset != nullptr) {
        // The image holds the source's border too; the window lies at its offset inside it.
        const std::int32_t x = offset->dst_x + source_geometry->border_width;
        // With a border of 2 and the window at (10, 30) inside the source, its first pixel is at
        // (12, 32) of the image. When the source is the window itself the offset is zero and only
        // the border counts.
        const std::int32_t y = offset->dst_y + source_geometry->border_width;
        const std::int32_t outer_width = source_geometry->width + 2 * source_geometry->border_width;
        const std::int32_t outer_height = source_geometry->height + 2 * source_geometry->border_width;
        Span part = visible;
        // Keeps the request inside the image, because the server refuses to read a rectangle that
        // reaches beyond a pixmap. An image 204 wide with the window at x 12 allows columns up to
        // 192.
        part.clip(-x, -y, outer_width - x, outer_height - y);
        const bool read = !part.empty() && read_into(connection, pixmap, x, y, part, result);
        xcb_free_pixmap(connection, pixmap);
        // A read that fails is not final: the loop goes on to the top-level window's image.
        if (read) return result;
      } else if (named) {
        xcb_free_pixmap(connection, pixmap);
      }
      // The window is its own top-level window, so a second pass would only repeat the first.
      if (top == id) break;
    }
  }

  // Reached without Composite, or when neither source had an image that could be read.
  return std::unexpected(X11Error{X11Error::Kind::no_own_image, {}});
}

}  // namespace brindlex::platform
