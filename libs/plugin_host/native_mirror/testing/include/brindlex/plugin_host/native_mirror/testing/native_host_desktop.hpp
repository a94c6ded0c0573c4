#pragma once
// For tests only: a test program standing where brindlex-native-host stands, on the private mirror
// desktop with a native owner recorded for the process, so that its editors are hosted privately.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror::testing {

// Why the desktop was not entered.
struct NativeHostDesktopError {
  enum class Kind : std::uint8_t {
    entered_already,  // "The mirror desktop is entered already"
    owner_refused,    // no owner recorded: its error in `owner`
    desktop_refused,  // the desktop refused the thread: its error in `owner`
  };
  Kind kind = Kind::entered_already;
  NativeOwnerError owner;

  [[nodiscard]] std::string text() const {
    return kind == Kind::entered_already ? std::string("The mirror desktop is entered already") : owner.text();
  }
};

// The mirror desktop entered by the thread that made this, left when it is destroyed (on that same
// thread: a fixture's member, entered in SetUp). The native owner stays recorded for the life of the
// process, as it does in brindlex-native-host.
class NativeHostDesktop {
 public:
  NativeHostDesktop() = default;
  ~NativeHostDesktop() {
    if (guard_) mirror_desktop_leave(std::move(*guard_));
  }
  NativeHostDesktop(const NativeHostDesktop&) = delete;
  NativeHostDesktop& operator=(const NativeHostDesktop&) = delete;

  // Records an owner unless one is (this process's id + 1: the owner is another process, the DAW's),
  // then enters the desktop. The refused step otherwise; entering twice is refused.
  [[nodiscard]] base::Result<void, NativeHostDesktopError> enter() {
    using Kind = NativeHostDesktopError::Kind;
    if (guard_) return std::unexpected(NativeHostDesktopError{Kind::entered_already, {}});
    if (!native_owner_is_recorded()) {
      if (auto recorded = native_owner_record(platform::current_process_id() + 1); !recorded) {
        return std::unexpected(NativeHostDesktopError{Kind::owner_refused, std::move(recorded.error())});
      }
    }
    auto entered = mirror_desktop_enter(false);
    if (!entered) return std::unexpected(NativeHostDesktopError{Kind::desktop_refused, std::move(entered.error())});
    guard_.emplace(std::move(*entered));
    return {};
  }

 private:
  std::optional<MirrorDesktopGuard> guard_;
};

}  // namespace brindlex::plugin_host::native_mirror::testing
