#pragma once
// The thread an object's C entries belong to: the one that made the object (the host's main
// thread, for the instance and context entries), or for a handle whose entries run elsewhere (the
// audio thread's processor) the first one that calls it. Debug builds check each entry that must
// run there and say so once per object on standard error when one does not: a host that moves its
// threads is the host's fault, not a reason to stop the plugin. Release builds check nothing.

#include <atomic>
#include <cstdio>
#include <thread>

namespace brindlex::c_abi {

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

// The thread that uses a handle: the first to call one of its checked entries after the handle was
// made, so a handle made at activation follows the thread that processes until deactivation frees
// it. The check is real-time: in the builds that check, a load and a compare of the thread once the
// first caller is known, and a compare-and-swap for the first call and the first misplaced one;
// the report (a write to standard error) is left to the owner's thread, `report`, at the latest
// when the handle ends. `kChecked` is a parameter so that both strictnesses can be tested in
// either build; the entries use `HandleThread`, chosen by the build.
template <bool kChecked>
class BasicHandleThread {
 public:
  // real-time. True when this call is the handle's first misplaced entry.
  bool check(const char* entry) noexcept {
    if constexpr (kChecked) {
      const std::thread::id current = std::this_thread::get_id();
      std::thread::id user = user_.load(std::memory_order_relaxed);
      if (user == current) return false;
      if (user == std::thread::id{} &&
          (user_.compare_exchange_strong(user, current, std::memory_order_relaxed) || user == current)) {
        return false;
      }
      const char* none = nullptr;
      return misplaced_.compare_exchange_strong(none, entry, std::memory_order_release, std::memory_order_relaxed);
    } else {
      static_cast<void>(entry);
      return false;
    }
  }

  // On the owner's thread, one caller at a time: writes the handle's misplaced entry once (`object`
  // names the handle); true when this call wrote it.
  bool report(const char* object) noexcept {
    if constexpr (kChecked) {
      const char* entry = misplaced_.load(std::memory_order_acquire);
      if (entry == nullptr || reported_.exchange(true)) return false;
      std::fprintf(stderr, "brindlex: %s called off the %s's thread\n", entry, object);
      return true;
    } else {
      static_cast<void>(object);
      return false;
    }
  }

 private:
  static_assert(std::atomic<std::thread::id>::is_always_lock_free, "the audio thread's check must not lock");
  std::atomic<std::thread::id> user_{};
  std::atomic<const char*> misplaced_{nullptr};
  std::atomic<bool> reported_{false};
};

using HandleThread = BasicHandleThread<kEntryThreadChecks>;

}  // namespace brindlex::c_abi
