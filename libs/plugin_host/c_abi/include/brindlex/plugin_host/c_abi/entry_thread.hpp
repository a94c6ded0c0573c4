#pragma once
// The thread an object's C entries belong to: the one that made the object (the host's main
// thread, for the instance and context entries). Debug builds check each entry that must run there
// and say so once per object on standard error when one does not: a host that moves its main
// thread is the host's fault, not a reason to stop the plugin. Release builds check nothing.

#include <atomic>
#include <cstdio>
#include <thread>

namespace brindlex::plugin_host::c_abi {

#ifdef NDEBUG
inline constexpr bool kEntryThreadChecks = false;
#else
inline constexpr bool kEntryThreadChecks = true;
#endif

class OwnerThread {
 public:
  [[nodiscard]] bool is_current() const noexcept { return owner_ == std::this_thread::get_id(); }

  // True when this call reported a misplaced entry (`object` names the owner in the report); only
  // the first misplaced entry of an object is reported.
  bool check(const char* entry, const char* object) const noexcept {
    if constexpr (kEntryThreadChecks) {
      if (!is_current() && !reported_.exchange(true)) {
        std::fprintf(stderr, "brindlex: %s called off the %s's thread\n", entry, object);
        return true;
      }
    } else {
      static_cast<void>(entry);
      static_cast<void>(object);
    }
    return false;
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  mutable std::atomic<bool> reported_{false};
};

}  // namespace brindlex::plugin_host::c_abi
