/*
 * Keeps one owner process id for the whole process, set by native_owner_record and readable from
 * other threads; the acquire loads pair with the release half of the exchange.
 */
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

#include <atomic>

#include "brindlex/platform/process.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

// 0: unset. Written once by compare-and-swap, so that of concurrent writers exactly one wins.
std::atomic<std::uint32_t> recorded_owner{0};

}  // namespace

std::string NativeOwnerError::text() const {
  switch (kind) {
    case Kind::invalid_owner: return "Invalid native owner";
    case Kind::owner_immutable: return "Native owner is immutable";
    case Kind::desktop_active: return "Mirror desktop is already active on this thread";
    case Kind::desktop_unavailable: return "Cannot create isolated mirror desktop: " + detail;
  }
  return detail;
}

base::Result<void, NativeOwnerError> native_owner_record(std::uint32_t owner_pid) {
  // 0 would read back as unset, and a process cannot be its own owner.
  if (owner_pid == 0 || owner_pid == platform::current_process_id()) {
    return std::unexpected(NativeOwnerError{NativeOwnerError::Kind::invalid_owner, {}});
  }
  std::uint32_t expected = 0;
  // Fails whenever a value is present, even the same one: after 4321 is recorded, a second call
  // with 4321 gives owner_immutable.
  if (!recorded_owner.compare_exchange_strong(expected, owner_pid, std::memory_order_acq_rel)) {
    return std::unexpected(NativeOwnerError{NativeOwnerError::Kind::owner_immutable, {}});
  }
  return {};
}

bool native_owner_is_recorded() { return recorded_owner.load(std::memory_order_acquire) != 0; }

std::optional<std::uint32_t> native_owner() {
  const std::uint32_t owner = recorded_owner.load(std::memory_order_acquire);
  if (owner == 0) return std::nullopt;
  return owner;
}

}  // namespace brindlex::plugin_host::native_mirror
