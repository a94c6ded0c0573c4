/*
 * Puts a window of our own inside a parent window known only by its id, over a separate X
 * connection. Creation connects, makes the window, titles it and maps it; after that it can be
 * placed and given a picture as its background. One object owns both the connection and the
 * window, and releasing it ends the two together. A moved-from object holds neither, so it may
 * only be destroyed or assigned to.
 */
#include "brindlex/platform/x11_child_window.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "xcb_request.hpp"

namespace brindlex::platform {
namespace {

using detail::as_connection;
using detail::checked;

// The screen records vary in length, so the list is walked step by step instead of indexed. Null
// means the display has fewer screens than the number asks for.
xcb_screen_t* screen_of(xcb_connection_t* connection, int number) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int skip = 0; skip < number && screens.rem > 0; ++skip) xcb_screen_next(&screens);
  return screens.rem > 0 ? screens.data : nullptr;
}

}  // namespace

base::Result<X11ChildWindow, X11Error> X11ChildWindow::create(X11WindowId parent, const std::string& title,
                                                              std::uint32_t background) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  const char* name = std::getenv("DISPLAY");
  xcb_screen_t* screen = xcb_connection_has_error(connection) == 0 ? screen_of(connection, screen_number) : nullptr;
  if (screen == nullptr) {
    // xcb_connect returns an object even when it fails, and that object has to be released too.
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, name != nullptr ? name : "(DISPLAY unset)"});
  }
  const xcb_window_t window = xcb_generate_id(connection);
  // The screen's own depth, visual and colours, stated in full: a toolkit's parent window may have
  // a depth of its own (an ARGB visual), and a child that copies only part of it is refused.
  // Colours as the default visual of a 24- or 32-bit screen takes them.
  const std::uint32_t values[] = {background & 0xffffffu, 0, screen->default_colormap};
  // The values must stand in the order of the mask bits: background, border, colormap. The window
  // starts at 1 by 1 because X refuses a size of zero; place() gives it its real size.
  if (auto made = checked(connection,
                          xcb_create_window_checked(connection, screen->root_depth, window, static_cast<xcb_window_t>(parent), 0, 0,
                                                    1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                                                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values),
                          "CreateWindow");
      !made) {
    // No object owns the connection yet, so it is closed by hand here.
    xcb_disconnect(connection);
    return std::unexpected(made.error());
  }
  // From here the object owns the connection and the window: the error returns below clean up
  // through its destructor.
  X11ChildWindow created(connection, window, screen->root_depth);
  if (auto titled = checked(connection,
                            xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                                                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()), title.data()),
                            "ChangeProperty");
      !titled) {
    return std::unexpected(titled.error());
  }
  if (auto shown = checked(connection, xcb_map_window_checked(connection, window), "MapWindow"); !shown) {
    return std::unexpected(shown.error());
  }
  return created;
}

// The emptied connection is what makes the other object's release() do nothing, so the window is
// destroyed once.
X11ChildWindow::X11ChildWindow(X11ChildWindow&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), window_(std::exchange(other.window_, 0)), depth_(other.depth_) {}

X11ChildWindow& X11ChildWindow::operator=(X11ChildWindow&& other) noexcept {
  if (this != &other) {
    // Our own window and connection go first; overwriting the members would leak them.
    release();
    connection_ = std::exchange(other.connection_, nullptr);
    window_ = std::exchange(other.window_, 0);
    depth_ = other.depth_;
  }
  return *this;
}

X11ChildWindow::~X11ChildWindow() { release(); }

void X11ChildWindow::release() {
  if (connection_ == nullptr) return;
  xcb_connection_t* connection = as_connection(connection_);
  // On a broken connection no request can be answered, so the destroy is skipped, but the
  // connection object is still freed below.
  if (xcb_connection_has_error(connection) == 0 && window_ != 0) {
    // An enclosing window destroyed first took this one along: the refusal does not matter then.
    std::free(xcb_request_check(connection, xcb_destroy_window_checked(connection, static_cast<xcb_window_t>(window_))));
  }
  xcb_disconnect(connection);
  connection_ = nullptr;
  window_ = 0;
}

base::Result<void, X11Error> X11ChildWindow::place(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window_);
  // X takes positions as 16-bit values and sizes of at least 1.
  const std::uint32_t values[] = {static_cast<std::uint32_t>(std::clamp(x, -32768, 32767)),
                                  static_cast<std::uint32_t>(std::clamp(y, -32768, 32767)),
                                  std::clamp<std::uint32_t>(width, 1, 32767), std::clamp<std::uint32_t>(height, 1, 32767)};
  // Values follow the mask order x, y, width, height. A negative position travels as its two's
  // complement bits, so -5 is sent as 0xfffffffb; an x of 40000 is held to 32767, and a width of 0
  // becomes 1.
  if (auto moved = checked(connection,
                           xcb_configure_window_checked(connection, id,
                                                        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                                            XCB_CONFIG_WINDOW_HEIGHT,
                                                        values),
                           "ConfigureWindow");
      !moved) {
    return moved;
  }
  // Mapping a window that is already mapped changes nothing, so this can follow each placement.
  return checked(connection, xcb_map_window_checked(connection, id), "MapWindow");
}

// The picture is copied into a pixmap on the server, which then becomes the window's background.
// The server repaints it by itself whenever a part of the window is uncovered, without any drawing
// from us. A window larger than the picture shows it repeated as tiles.
base::Result<void, X11Error> X11ChildWindow::set_background_image(const WindowImage& image) {
  xcb_connection_t* connection = as_connection(connection_);
  const auto id = static_cast<xcb_window_t>(window_);
  // Checked before anything is made on the server. The bound of 8192 also keeps sizes and row
  // numbers within the 16-bit fields they are cast to below. Pixels beyond width times height are
  // ignored.
  if (image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192 ||
      image.pixels.size() < std::size_t{image.width} * image.height) {
    return std::unexpected(X11Error{X11Error::Kind::request, "PutImage"});
  }
  // The loop below writes four bytes a pixel, which fits these depths only. The pixmap takes the
  // window's depth because X refuses a background pixmap of another depth.
  if (depth_ != 24 && depth_ != 32) return std::unexpected(X11Error{X11Error::Kind::request, "CreatePixmap"});
  const xcb_pixmap_t pixmap = xcb_generate_id(connection);
  if (auto made = checked(connection,
                          xcb_create_pixmap_checked(connection, depth_, pixmap, id, static_cast<std::uint16_t>(image.width),
                                                    static_cast<std::uint16_t>(image.height)),
                          "CreatePixmap");
      !made) {
    return made;
  }
  const xcb_gcontext_t context = xcb_generate_id(connection);
  // From here on a failure is carried in `result` instead of returned, so that the context and the
  // pixmap are still freed at the end.
  auto result = checked(connection, xcb_create_gc_checked(connection, context, pixmap, 0, nullptr), "CreateGC");
  // Four bytes a pixel, blue first, as the screens we run on keep 24- and 32-bit pixels; as many
  // rows a request as the server's request limit lets through.
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  // The limit is counted in units of four bytes.
  const std::size_t request_bytes = std::size_t{xcb_get_maximum_request_length(connection)} * 4;
  // The 64 bytes leave room for the request's header. With a limit of 65535 units, 262140 bytes,
  // and a width of 1000, a row takes 4000 bytes and 65 rows fit. At least one row is taken, or the
  // loop would not advance.
  const std::size_t rows_per_request = std::max<std::size_t>(1, (request_bytes - 64) / row_bytes);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t row = 0; result && row < image.height;) {
    // The last request takes what is left: 150 rows at 65 a request go as 65, 65 and 20.
    const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_request, image.height - row));
    bytes.resize(row_bytes * rows);
    for (std::size_t pixel = 0; pixel < std::size_t{image.width} * rows; ++pixel) {
      const std::uint32_t value = image.pixels[std::size_t{row} * image.width + pixel];
      // The value 0x112233 is stored as the bytes 33 22 11 00.
      bytes[pixel * 4 + 0] = static_cast<std::uint8_t>(value);
      bytes[pixel * 4 + 1] = static_cast<std::uint8_t>(value >> 8);
      bytes[pixel * 4 + 2] = static_cast<std::uint8_t>(value >> 16);
      bytes[pixel * 4 + 3] = 0;
    }
    result = checked(connection,
                     xcb_put_image_checked(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, context,
                                           static_cast<std::uint16_t>(image.width), static_cast<std::uint16_t>(rows), 0,
                                           static_cast<std::int16_t>(row), 0, depth_,
                                           static_cast<std::uint32_t>(bytes.size()), bytes.data()),
                     "PutImage");
    row += rows;
  }
  if (result) {
    const std::uint32_t values[] = {pixmap};
    result = checked(connection, xcb_change_window_attributes_checked(connection, id, XCB_CW_BACK_PIXMAP, values),
                     "ChangeWindowAttributes");
  }
  // A new background shows only where the window is painted again, so the window is cleared. A
  // width and height of 0 reach to its far edges, and the 1 asks for expose events.
  if (result) result = checked(connection, xcb_clear_area_checked(connection, 1, id, 0, 0, 0, 0), "ClearArea");
  // The window keeps its own reference to the picture.
  xcb_free_gc(connection, context);
  xcb_free_pixmap(connection, pixmap);
  // The two frees are unchecked requests and would otherwise wait in the output buffer.
  xcb_flush(connection);
  return result;
}

}  // namespace brindlex::platform
