#include "brindlex/platform/x11_connection.hpp"

#include <xcb/xcb.h>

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
  }
  return "X server refused " + subject;
}

base::Result<X11Connection, X11Error> X11Connection::open_default() {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  const char* name = std::getenv("DISPLAY");
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, name != nullptr ? name : "(DISPLAY unset)"});
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int skip = 0; skip < screen_number && screens.rem > 0; ++skip) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, name != nullptr ? name : "(DISPLAY unset)"});
  }
  return X11Connection(connection, screens.data->root);
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), root_(other.root_) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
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
    cookies.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  }
  bool refused = false;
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

base::Result<void, X11Error> X11Connection::withdraw(X11WindowId window) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  if (auto unmapped = checked(connection, xcb_unmap_window_checked(connection, id), "UnmapWindow"); !unmapped) {
    return unmapped;
  }
  return checked(connection, xcb_reparent_window_checked(connection, id, root_, 0, 0), "ReparentWindow");
}

base::Result<WindowImage, X11Error> X11Connection::capture(X11WindowId window) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window);
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), &error), &std::free);
  std::free(error);
  if (geometry == nullptr || geometry->width == 0 || geometry->height == 0 || geometry->width > 8192 ||
      geometry->height > 8192) {
    return std::unexpected(X11Error{X11Error::Kind::request, "GetGeometry"});
  }
  error = nullptr;
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
      xcb_get_image_reply(connection,
                          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0, 0, geometry->width, geometry->height,
                                        0xffffffffu),
                          &error),
      &std::free);
  std::free(error);
  const std::size_t count = std::size_t{geometry->width} * geometry->height;
  // Depths of 24 and 32 bits come as four bytes a pixel, blue first, on every server we run on.
  if (image == nullptr || (image->depth != 24 && image->depth != 32) ||
      static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < count * 4) {
    return std::unexpected(X11Error{X11Error::Kind::request, "GetImage"});
  }
  WindowImage result{geometry->width, geometry->height, std::vector<std::uint32_t>(count)};
  const std::uint8_t* data = xcb_get_image_data(image.get());
  for (std::size_t pixel = 0; pixel < count; ++pixel) {
    const std::uint8_t* bytes = data + pixel * 4;
    result.pixels[pixel] = std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0];
  }
  return result;
}

}  // namespace brindlex::platform
