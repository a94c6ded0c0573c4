#include "brindlex/platform/x11_fake_input.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "xcb_request.hpp"

namespace brindlex::platform {
namespace {

using detail::as_connection;
using detail::checked;

// A character's keysym: Latin-1 as itself, the rest as Unicode keysyms.
std::uint32_t keysym_of(char32_t code_point) {
  if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF)) return code_point;
  return 0x01000000u | static_cast<std::uint32_t>(code_point);
}

}  // namespace

base::Result<X11FakeInput, X11Error> X11FakeInput::open_default() {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  const char* name = std::getenv("DISPLAY");
  const std::string display = name != nullptr ? name : "(DISPLAY unset)";
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::no_display, display});
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int skip = 0; skip < screen_number && screens.rem > 0; ++skip) xcb_screen_next(&screens);
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
  if (screens.rem == 0 || xtest == nullptr || xtest->present == 0) {
    xcb_disconnect(connection);
    return std::unexpected(X11Error{X11Error::Kind::request, "XTestFakeInput"});
  }
  X11FakeInput input(connection, screens.data->root);
  const xcb_setup_t* setup = xcb_get_setup(connection);
  input.first_keycode_ = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> mapping(
      xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), &error),
      &std::free);
  std::free(error);
  if (mapping == nullptr || mapping->keysyms_per_keycode == 0) return std::unexpected(X11Error{X11Error::Kind::request, "GetKeyboardMapping"});
  input.per_keycode_ = mapping->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  input.keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
  // The last keycode that holds no keysym at all serves for characters.
  for (std::size_t code = count; code-- > 0;) {
    bool empty = true;
    for (std::size_t column = 0; column < input.per_keycode_; ++column) {
      empty = empty && input.keysyms_[code * input.per_keycode_ + column] == 0;
    }
    if (empty) {
      input.spare_ = static_cast<std::uint8_t>(input.first_keycode_ + code);
      break;
    }
  }
  return input;
}

X11FakeInput::X11FakeInput(X11FakeInput&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      root_(other.root_),
      first_keycode_(other.first_keycode_),
      per_keycode_(other.per_keycode_),
      keysyms_(std::move(other.keysyms_)),
      spare_(other.spare_) {}

X11FakeInput& X11FakeInput::operator=(X11FakeInput&& other) noexcept {
  if (this != &other) {
    if (connection_ != nullptr) xcb_disconnect(as_connection(connection_));
    connection_ = std::exchange(other.connection_, nullptr);
    root_ = other.root_;
    first_keycode_ = other.first_keycode_;
    per_keycode_ = other.per_keycode_;
    keysyms_ = std::move(other.keysyms_);
    spare_ = other.spare_;
  }
  return *this;
}

X11FakeInput::~X11FakeInput() {
  if (connection_ != nullptr) xcb_disconnect(as_connection(connection_));
}

base::Result<void, X11Error> X11FakeInput::fake(std::uint8_t type, std::uint8_t detail) {
  xcb_connection_t* connection = as_connection(connection_);
  return checked(connection, xcb_test_fake_input_checked(connection, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0),
                 "XTestFakeInput");
}

base::Result<void, X11Error> X11FakeInput::move_pointer(std::int32_t x, std::int32_t y) {
  xcb_connection_t* connection = as_connection(connection_);
  return checked(connection,
                 xcb_test_fake_input_checked(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                                             static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0),
                 "XTestFakeInput");
}

base::Result<void, X11Error> X11FakeInput::button(std::uint32_t button, bool down) {
  if (button < 1 || button > 5) return std::unexpected(X11Error{X11Error::Kind::request, "XTestFakeInput"});
  return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
}

std::optional<std::uint8_t> X11FakeInput::keycode_of(std::uint32_t keysym) {
  if (per_keycode_ == 0) return std::nullopt;
  for (std::size_t at = 0; at < keysyms_.size(); ++at) {
    // The unshifted and shifted columns only: others need modifiers this does not press.
    if (at % per_keycode_ < 2 && keysyms_[at] == keysym) return static_cast<std::uint8_t>(first_keycode_ + at / per_keycode_);
  }
  return std::nullopt;
}

base::Result<void, X11Error> X11FakeInput::key(std::uint32_t keysym, bool down) {
  const auto keycode = keycode_of(keysym);
  if (!keycode) return std::unexpected(X11Error{X11Error::Kind::request, "XTestFakeInput"});
  return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
}

base::Result<void, X11Error> X11FakeInput::character(char32_t code_point) {
  if (!spare_) return std::unexpected(X11Error{X11Error::Kind::request, "ChangeKeyboardMapping"});
  xcb_connection_t* connection = as_connection(connection_);
  std::vector<xcb_keysym_t> row(per_keycode_, 0);
  row[0] = keysym_of(code_point);
  if (row.size() > 1) row[1] = row[0];
  if (auto mapped = checked(connection,
                            xcb_change_keyboard_mapping_checked(connection, 1, *spare_, per_keycode_, row.data()),
                            "ChangeKeyboardMapping");
      !mapped) {
    return mapped;
  }
  if (auto pressed = fake(XCB_KEY_PRESS, *spare_); !pressed) return pressed;
  return fake(XCB_KEY_RELEASE, *spare_);
}

base::Result<void, X11Error> X11FakeInput::flush() {
  xcb_connection_t* connection = as_connection(connection_);
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  if (xcb_connection_has_error(connection) != 0) return std::unexpected(X11Error{X11Error::Kind::request, "GetInputFocus"});
  return {};
}

}  // namespace brindlex::platform
