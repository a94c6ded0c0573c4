#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

#include <atomic>

#include "brindlex/platform/process.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

// 0: unset. Written once by compare-and-swap, so that of concurrent writers exactly one wins.
std::atomic<std::uint32_t> recorded_owner{0};

}  // namespace

base::Result<void, std::string> native_owner_record(std::uint32_t owner_pid) {
  if (owner_pid == 0 || owner_pid == platform::current_process_id()) {
    return std::unexpected(std::string("Invalid native owner"));
  }
  std::uint32_t expected = 0;
  if (!recorded_owner.compare_exchange_strong(expected, owner_pid, std::memory_order_acq_rel)) {
    return std::unexpected(std::string("Native owner is immutable"));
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
