/*
 * Runs a private 1920 by 1080 display and points the process at it through environment variables.
 * mirror_desktop_enter starts it, saves the old variables in the guard and opens the window tree;
 * mirror_desktop_leave closes the tree, stops the display and puts the variables back. The active
 * flag and the tree are kept per thread, so both must be called on the same one. The C functions
 * at the end wrap the pair in a heap handle.
 */
#include <cstdlib>
#include <utility>

#include "brindlex/platform/private_display.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace detail {
void open_mirror_desktop_tree();
void close_mirror_desktop_tree();
}  // namespace detail
namespace {

thread_local bool mirror_desktop_active = false;

// Copies the value, as a later setenv may invalidate getenv's pointer; nullopt keeps unset apart
// from empty.
std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

MirrorDesktopGuard::MirrorDesktopGuard(MirrorDesktopGuard&&) noexcept = default;
MirrorDesktopGuard& MirrorDesktopGuard::operator=(MirrorDesktopGuard&&) noexcept = default;
// Destroying a guard does not restore the variables or clear the flag, so an entered desktop must
// be ended through mirror_desktop_leave.
MirrorDesktopGuard::~MirrorDesktopGuard() = default;

const std::string& MirrorDesktopGuard::display_name() const { return display_->name(); }

base::Result<MirrorDesktopGuard, NativeOwnerError> mirror_desktop_enter(bool /*allow_hooks*/) {
  if (mirror_desktop_active) return std::unexpected(NativeOwnerError{NativeOwnerError::Kind::desktop_active, {}});
  platform::PrivateDisplayOptions options;
  options.width = 1920;
  options.height = 1080;
  options.depth = 24;
  auto display = platform::PrivateDisplay::start(options);
  if (!display) return std::unexpected(NativeOwnerError{NativeOwnerError::Kind::desktop_unavailable, display.error().text()});
  MirrorDesktopGuard guard;
  guard.previous_ = {read_variable("DISPLAY"), read_variable("XAUTHORITY"), read_variable("XMODIFIERS")};
  guard.display_ = std::make_unique<platform::PrivateDisplay>(std::move(*display));
  ::setenv("DISPLAY", guard.display_->name().c_str(), 1);
  ::setenv("XAUTHORITY", guard.display_->authority_file().c_str(), 1);
  ::setenv("XMODIFIERS", "@im=none", 1);
  // Set before the tree is opened, because mirror_desktop_window_tree returns null while the flag
  // is false.
  mirror_desktop_active = true;
  // Before any editor exists: the tree keeps every window's image from the start, so that editors
  // are read as they first paint.
  detail::open_mirror_desktop_tree();
  return guard;
}

void mirror_desktop_leave(MirrorDesktopGuard guard) {
  // The tree reads from the private display, so it is closed before that display stops.
  detail::close_mirror_desktop_tree();
  if (guard.display_) {
    guard.display_->stop();
    restore_variable("DISPLAY", guard.previous_.display);
    restore_variable("XAUTHORITY", guard.previous_.authority);
    restore_variable("XMODIFIERS", guard.previous_.modifiers);
  }
  mirror_desktop_active = false;
}

bool mirror_desktop_active_flag() { return mirror_desktop_active; }

base::Result<void, NativeOwnerError> private_text_context_attach(void* /*window*/) { return {}; }

}  // namespace brindlex::plugin_host::native_mirror

struct brindlex_native_owner {
  brindlex::plugin_host::native_mirror::MirrorDesktopGuard guard;
};

// The owner is recorded first and stays recorded after a failure or a free, so a later call in
// this process returns null.
extern "C" brindlex_native_owner* brindlex_native_owner_start(std::uint32_t owner_pid, bool allow_hooks) {
  using namespace brindlex::plugin_host::native_mirror;
  if (!native_owner_record(owner_pid)) return nullptr;
  auto guard = mirror_desktop_enter(allow_hooks);
  if (!guard) return nullptr;
  return new (std::nothrow) brindlex_native_owner{std::move(*guard)};
}

extern "C" void brindlex_native_owner_free(brindlex_native_owner* handle) {
  if (handle == nullptr) return;
  brindlex::plugin_host::native_mirror::mirror_desktop_leave(std::move(handle->guard));
  delete handle;
}
