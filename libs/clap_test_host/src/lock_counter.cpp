#include "brindlex/clap_test_host/lock_counter.hpp"

#include <pthread.h>

#include <atomic>

namespace brindlex::clap_test_host::lock_counter {
namespace {

thread_local bool t_counting = false;
std::atomic<uint64_t> g_counted{0};

}  // namespace

void process_probe(bool entering) noexcept { t_counting = entering; }
uint64_t counted() noexcept { return g_counted.load(); }
void reset() noexcept { g_counted.store(0); }

namespace detail {
void note() noexcept {
  if (t_counting) g_counted.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace brindlex::clap_test_host::lock_counter

// glibc's own entry points under their other, versioned names, so that forwarding needs no symbol
// lookup (which could lock, and end up here before it is ready).
extern "C" int brindlex_glibc_mutex_lock(pthread_mutex_t* mutex);
extern "C" int brindlex_glibc_mutex_trylock(pthread_mutex_t* mutex);
__asm__(".symver brindlex_glibc_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver brindlex_glibc_mutex_trylock,__pthread_mutex_trylock@GLIBC_2.2.5");

extern "C" __attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
  brindlex::clap_test_host::lock_counter::detail::note();
  return brindlex_glibc_mutex_lock(mutex);
}

extern "C" __attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  brindlex::clap_test_host::lock_counter::detail::note();
  return brindlex_glibc_mutex_trylock(mutex);
}
