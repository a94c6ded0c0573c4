#pragma once
// Counts the allocations and mutex locks a thread makes while it is inside a probe scope, to show
// that real-time code does neither. It replaces the global operator new and interposes
// pthread_mutex_lock, so include it in exactly one source file of a test program, and only in a
// program whose other tests do not mind the replacement (it forwards every call unchanged).

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace brindlex::test_support {

inline thread_local bool realtime_probe_active = false;
inline std::atomic<long> realtime_probe_allocations{0};
inline std::atomic<long> realtime_probe_locks{0};

// Counting is on for this thread while the scope lives.
class RealtimeProbeScope {
 public:
  RealtimeProbeScope() { realtime_probe_active = true; }
  ~RealtimeProbeScope() { realtime_probe_active = false; }
  RealtimeProbeScope(const RealtimeProbeScope&) = delete;
  RealtimeProbeScope& operator=(const RealtimeProbeScope&) = delete;
};

inline void realtime_probe_reset() {
  realtime_probe_allocations = 0;
  realtime_probe_locks = 0;
}

}  // namespace brindlex::test_support

void* operator new(std::size_t size) {
  if (brindlex::test_support::realtime_probe_active) {
    brindlex::test_support::realtime_probe_allocations.fetch_add(1);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace brindlex::test_support {
using MutexLock = int (*)(pthread_mutex_t*);
// Resolved on first use, without a guarded static (whose guard could lock).
inline std::atomic<MutexLock> real_mutex_lock{nullptr};
}  // namespace brindlex::test_support

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using brindlex::test_support::MutexLock;
  MutexLock real = brindlex::test_support::real_mutex_lock.load();
  if (real == nullptr) {
    real = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    brindlex::test_support::real_mutex_lock.store(real);
  }
  if (brindlex::test_support::realtime_probe_active) {
    brindlex::test_support::realtime_probe_locks.fetch_add(1);
  }
  return real(mutex);
}
