#pragma once
// The native owner: the one process that owns this one (the DAW process of the Brindlex instance that
// started brindlex-native-host), recorded once for the life of the process; and the mirror desktop:
// on Linux a private X display of our own (Xvfb, owner-only cookie, no TCP) that the hosting thread
// enters before the hosted plugin creates any window. Only brindlex-native-host records an owner;
// inside the plugin process the owner stays unrecorded and no thread enters a mirror desktop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {
class PrivateDisplay;
}

namespace brindlex::plugin_host::native_mirror {

// Why the owner was not recorded or the mirror desktop not entered.
struct NativeOwnerError {
  enum class Kind : std::uint8_t {
    invalid_owner,        // "Invalid native owner"
    owner_immutable,      // "Native owner is immutable"
    desktop_active,       // "Mirror desktop is already active on this thread"
    desktop_unavailable,  // "Cannot create isolated mirror desktop: <the display's error>"
  };
  Kind kind = Kind::invalid_owner;
  std::string detail;  // desktop_unavailable

  [[nodiscard]] std::string text() const;
};

// invalid_owner for 0 or this process's id; owner_immutable once one is
// recorded, also for the same id. Of concurrent writers exactly one succeeds.
[[nodiscard]] base::Result<void, NativeOwnerError> native_owner_record(std::uint32_t owner_pid);
[[nodiscard]] bool native_owner_is_recorded();
[[nodiscard]] std::optional<std::uint32_t> native_owner();

// What the calling thread entered, to be handed back to mirror_desktop_leave on the same thread:
// the display and the environment it replaced.
class MirrorDesktopGuard {
 public:
  MirrorDesktopGuard(MirrorDesktopGuard&&) noexcept;
  MirrorDesktopGuard& operator=(MirrorDesktopGuard&&) noexcept;
  MirrorDesktopGuard(const MirrorDesktopGuard&) = delete;
  MirrorDesktopGuard& operator=(const MirrorDesktopGuard&) = delete;
  ~MirrorDesktopGuard();

  // ":N" of the private display.
  [[nodiscard]] const std::string& display_name() const;
  [[nodiscard]] platform::PrivateDisplay& display() const { return *display_; }

 private:
  friend base::Result<MirrorDesktopGuard, NativeOwnerError> mirror_desktop_enter(bool allow_hooks);
  friend void mirror_desktop_leave(MirrorDesktopGuard guard);
  MirrorDesktopGuard() = default;

  struct Saved {
    std::optional<std::string> display, authority, modifiers;
  };
  std::unique_ptr<platform::PrivateDisplay> display_;
  Saved previous_;
};

// Starts the private display (1920 x 1080 x 24) and points DISPLAY, XAUTHORITY and XMODIFIERS
// (@im=none: no input method reaches private editors) at it, then sets the calling thread's flag.
// desktop_active when the thread is on it already; desktop_unavailable when the display does not
// start. The environment is the process's: a second thread that enters
// while the first is inside repoints it. `allow_hooks` has no meaning on X11 (nothing to allow).
[[nodiscard]] base::Result<MirrorDesktopGuard, NativeOwnerError> mirror_desktop_enter(bool allow_hooks);
// Stops the display, restores the environment, clears the calling thread's flag.
void mirror_desktop_leave(MirrorDesktopGuard guard);
// Whether the calling thread runs on a mirror desktop that it entered itself.
[[nodiscard]] bool mirror_desktop_active_flag();

// Keeps the input method away from a private editor window. X11 input methods reach a client only
// through XMODIFIERS, which the desktop already sets to none, so there is nothing to guard per
// window: this succeeds and does nothing.
[[nodiscard]] base::Result<void, NativeOwnerError> private_text_context_attach(void* window);

}  // namespace brindlex::plugin_host::native_mirror

// The C interface brindlex-native-host calls on its main thread: records the owner, then enters the
// mirror desktop; null on any failure (the text is dropped). free(null) does nothing.
extern "C" {
struct brindlex_native_owner;
brindlex_native_owner* brindlex_native_owner_start(std::uint32_t owner_pid, bool allow_hooks);
void brindlex_native_owner_free(brindlex_native_owner* handle);
}
