#pragma once
// Device input made up on an X display (XTest): the pointer moved to a root point, buttons and keys
// pressed and released, and a character typed through a spare keycode that is remapped to it. The
// server routes each event as it would a real device's, to the window under the pointer or with the
// focus. For a private display, which has no client but this process's.

#include <cstdint>
#include <optional>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/x11_connection.hpp"

namespace brindlex::platform {

class X11FakeInput {
 public:
  // The display in DISPLAY; refused without the XTest extension.
  static base::Result<X11FakeInput, X11Error> open_default();

  X11FakeInput(X11FakeInput&& other) noexcept;
  X11FakeInput& operator=(X11FakeInput&& other) noexcept;
  X11FakeInput(const X11FakeInput&) = delete;
  X11FakeInput& operator=(const X11FakeInput&) = delete;
  ~X11FakeInput();

  [[nodiscard]] base::Result<void, X11Error> move_pointer(std::int32_t x, std::int32_t y);
  // Button 1 to 5.
  [[nodiscard]] base::Result<void, X11Error> button(std::uint32_t button, bool down);
  // A keysym the keyboard map holds.
  [[nodiscard]] base::Result<void, X11Error> key(std::uint32_t keysym, bool down);
  // Presses and releases a keycode that holds nothing, mapped to the character first.
  [[nodiscard]] base::Result<void, X11Error> character(char32_t code_point);
  // Waits until the server has handled everything sent.
  [[nodiscard]] base::Result<void, X11Error> flush();

 private:
  X11FakeInput(void* connection, std::uint32_t root) : connection_(connection), root_(root) {}
  [[nodiscard]] base::Result<void, X11Error> fake(std::uint8_t type, std::uint8_t detail);
  [[nodiscard]] std::optional<std::uint8_t> keycode_of(std::uint32_t keysym);

  void* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint8_t first_keycode_ = 0;
  std::uint8_t per_keycode_ = 0;
  std::vector<std::uint32_t> keysyms_;  // the keyboard map, per_keycode_ a keycode from first_keycode_
  std::optional<std::uint8_t> spare_;
};

}  // namespace brindlex::platform
