#include "brindlex/clap_test_host/lock_counter.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace brindlex::clap_test_host::lock_counter {
namespace {

thread_local bool t_counting = false;
std::atomic<uint64_t> g_counted{0};
// The callers are kept as addresses for the test to name: the hook neither allocates nor looks
// anything up.
constexpr std::size_t kCallersKept = 256;
std::array<std::atomic<void*>, kCallersKept> g_callers{};

}  // namespace

void process_probe(bool entering) noexcept { t_counting = entering; }
uint64_t counted() noexcept { return g_counted.load(); }
void reset() noexcept { g_counted.store(0); }

std::vector<const void*> callers() {
  const auto kept = static_cast<std::size_t>(std::min<uint64_t>(g_counted.load(), kCallersKept));
  std::vector<const void*> found;
  for (std::size_t index = 0; index < kept; ++index) found.push_back(g_callers[index].load(std::memory_order_relaxed));
  return found;
}

namespace detail {
void note(void* caller) noexcept {
  if (!t_counting) return;
  const uint64_t index = g_counted.fetch_add(1, std::memory_order_relaxed);
  if (index < kCallersKept) g_callers[index].store(caller, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace brindlex::clap_test_host::lock_counter

namespace {

using MutexFunction = int (*)(pthread_mutex_t*);

// The definitions this program replaces: the C library's, or a sanitizer's that wraps them.
MutexFunction next_definition(const char* name) noexcept {
  return reinterpret_cast<MutexFunction>(dlsym(RTLD_NEXT, name));
}

std::atomic<MutexFunction> g_lock{nullptr};
std::atomic<MutexFunction> g_trylock{nullptr};

MutexFunction resolved(std::atomic<MutexFunction>& slot, const char* name) noexcept {
  MutexFunction function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = next_definition(name);
    slot.store(function, std::memory_order_release);
  }
  return function;
}

// Before main, while there is one thread, so that no lock is ever taken unresolved.
__attribute__((constructor)) void resolve_definitions() {
  resolved(g_lock, "pthread_mutex_lock");
  resolved(g_trylock, "pthread_mutex_trylock");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
  brindlex::clap_test_host::lock_counter::detail::note(__builtin_return_address(0));
  return resolved(g_lock, "pthread_mutex_lock")(mutex);
}

extern "C" __attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  brindlex::clap_test_host::lock_counter::detail::note(__builtin_return_address(0));
  return resolved(g_trylock, "pthread_mutex_trylock")(mutex);
}
