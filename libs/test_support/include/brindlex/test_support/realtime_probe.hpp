/*
 * Allocation hooks and a scoped probe meet in two thread-local variables: an open flag and a pair
 * of counts. Constructing a RealtimeProbe clears the counts and raises the flag, the hooks then
 * add to the counts of whichever thread called them, and the destructor lowers the flag. The hooks
 * are macros because replacement allocators must be defined once per program, while the probe
 * itself can be used from many source files. Without one of the macros expanded somewhere in the
 * program, a probe still compiles but its counts stay at zero.
 */
#pragma once
// Counts the heap allocations and frees that the calling thread makes while a probe is open: part
// of the check that code fit for the audio thread does none (clap_test_lock_counter counts the
// mutex calls). A test program turns the counting on once, at namespace scope, with
// BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS(), which replaces the global operator new and delete,
// or with BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_MALLOC_HOOKS(), which replaces the C library's
// allocation functions and so also sees code that calls malloc itself (operator new calls it too).
// Under a sanitizer, which owns malloc, the second counts at operator new only.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace brindlex::test_support {

// Totals for one thread. After one `new int` and its `delete` inside a probe they read {1, 1}; a
// block made before the probe opened and deleted inside it gives {0, 1}, so the two need not
// balance.
struct RealtimeProbeCounts {
  // Requests, not successes: the hooks note the call before they try it, so a request that fails
  // for lack of memory counts too.
  std::size_t allocations = 0;
  // Releases of non-null blocks only.
  std::size_t frees = 0;
  // Compares both fields, so a test can hold the result against RealtimeProbeCounts{} to ask for
  // neither allocations nor frees.
  friend bool operator==(const RealtimeProbeCounts&, const RealtimeProbeCounts&) = default;
};

namespace detail {
// Constant-initialised, so the hooks may touch them on any thread at any time.
inline thread_local bool realtime_probe_open = false;
// Inline, so the source file that expands the hooks and the ones that open probes share the same
// variable on a given thread. The totals outlast the probe and are cleared only when the next one
// opens on that thread.
inline thread_local RealtimeProbeCounts realtime_probe_counts;

// Runs inside malloc or operator new, so it must not allocate: with the probe open, that would
// re-enter the hook and count again without end. A plain increment is enough, as no other thread's
// hooks touch this thread's counts.
inline void realtime_probe_note_allocation() noexcept {
  if (realtime_probe_open) ++realtime_probe_counts.allocations;
}
// Null is left out because deleting or freeing a null pointer releases nothing. The pointer is
// only compared, never read through, and the hooks call this before they give the block back.
inline void realtime_probe_note_free(void* block) noexcept {
  if (realtime_probe_open && block != nullptr) ++realtime_probe_counts.frees;
}
}  // namespace detail

// Counts from its construction; one probe at a time per thread.
class RealtimeProbe {
 public:
  // Clears before opening, so nothing from an earlier probe carries over. Opening a second probe
  // on the same thread would wipe the first one's counts.
  RealtimeProbe() noexcept {
    detail::realtime_probe_counts = {};
    detail::realtime_probe_open = true;
  }
  // Must run on the thread that built the probe, since it lowers the flag of the thread it runs
  // on. The counts are left as they are.
  ~RealtimeProbe() { detail::realtime_probe_open = false; }
  // A copy's destructor would close the flag while the original was still meant to be counting.
  RealtimeProbe(const RealtimeProbe&) = delete;
  RealtimeProbe& operator=(const RealtimeProbe&) = delete;

  // Returns a snapshot by value, taken from the calling thread's counts: on another thread it
  // would report that thread's instead. Take the snapshot before any assertion or message that may
  // itself allocate, since the probe goes on counting until it is destroyed.
  [[nodiscard]] RealtimeProbeCounts counts() const noexcept { return detail::realtime_probe_counts; }
};

}  // namespace brindlex::test_support

// GCC sees the replaced operators inlined into callers and takes malloc and free for a mismatch.
#define BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()                                                       \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")             \
  void* operator new(std::size_t size) {                                                                   \
    ::brindlex::test_support::detail::realtime_probe_note_allocation();                                    \
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;                                     \
    throw std::bad_alloc();                                                                                \
  }                                                                                                        \
  void* operator new[](std::size_t size) { return operator new(size); }                                    \
  void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                                   \
    ::brindlex::test_support::detail::realtime_probe_note_allocation();                                    \
    return std::malloc(size == 0 ? 1 : size);                                                              \
  }                                                                                                        \
  void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); } \
  void* operator new(std::size_t size, std::align_val_t alignment) {                                       \
    ::brindlex::test_support::detail::realtime_probe_note_allocation();                                    \
    const auto align = static_cast<std::size_t>(alignment);                                                \
    if (void* block = std::aligned_alloc(align, (size + align - 1) / align * align)) return block;         \
    throw std::bad_alloc();                                                                                \
  }                                                                                                        \
  void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); } \
  void operator delete(void* block) noexcept {                                                             \
    ::brindlex::test_support::detail::realtime_probe_note_free(block);                                     \
    std::free(block);                                                                                      \
  }                                                                                                        \
  void operator delete(void* block, std::size_t) noexcept { operator delete(block); }                      \
  void operator delete[](void* block) noexcept { operator delete(block); }                                 \
  void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }                    \
  void operator delete(void* block, std::align_val_t) noexcept { operator delete(block); }                 \
  void operator delete(void* block, std::size_t, std::align_val_t) noexcept { operator delete(block); }    \
  void operator delete[](void* block, std::align_val_t) noexcept { operator delete(block); }               \
  void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { operator delete(block); }  \
  _Pragma("GCC diagnostic pop")

// The C library's own allocator, under the names it exports beside malloc's.
extern "C" {
// The hooks forward to these names because a replaced malloc that called malloc would call itself.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
// Takes a null block as a plain allocation, as realloc does.
void* __libc_realloc(void* block, std::size_t size);
// Serves all three aligned entry points: memalign, and aligned_alloc and posix_memalign through
// it.
void* __libc_memalign(std::size_t alignment, std::size_t size);
// Releases blocks from any of the four functions above.
void __libc_free(void* block);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers through predefined macros.
#define BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang's way of telling. The test sits in a nested #if because a preprocessor without
// __has_feature could not parse the call, even behind a defined() check on the same line.
#define BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_UNDER_SANITIZER 1
#endif
#endif

namespace brindlex::test_support {
// Whether BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_MALLOC_HOOKS() sees malloc itself in this build.
#ifdef BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_UNDER_SANITIZER
inline constexpr bool kRealtimeProbeSeesMalloc = false;
#else
// Lets a test choose what to expect: a direct malloc inside a probe counts 1 where this is true
// and 0 where it is false.
inline constexpr bool kRealtimeProbeSeesMalloc = true;
#endif
}  // namespace brindlex::test_support

#ifdef BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_UNDER_SANITIZER
// Expands to the operator hooks, so a program must use only one of the two macros: both together
// would define the same operators twice here.
#define BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_MALLOC_HOOKS() BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()
#else
// Each entry point counts once: aligned_alloc and posix_memalign rely on memalign's note and add
// none. A realloc counts as one allocation and no free, whether or not the block moves. On failure
// posix_memalign returns the error code and leaves `*out` untouched. Operator new is not replaced
// here, so a `new` is counted through the malloc beneath it.
#define BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_MALLOC_HOOKS()                                                \
  extern "C" void* malloc(std::size_t size) noexcept {                                                              \
    ::brindlex::test_support::detail::realtime_probe_note_allocation();                                    \
    return __libc_malloc(size);                                                                            \
  }                                                                                                        \
  extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {                                           \
    ::brindlex::test_support::detail::realtime_probe_note_allocation();                                    \
    return __libc_calloc(count, size);                                                                     \
  }                                                                                                        \
  extern "C" void* realloc(void* block, std::size_t size) noexcept {                                                \
    ::brindlex::test_support::detail::realtime_probe_note_allocation();                                    \
    return __libc_realloc(block, size);                                                                    \
  }                                                                                                        \
  extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {                                     \
    ::brindlex::test_support::detail::realtime_probe_note_allocation();                                    \
    return __libc_memalign(alignment, size);                                                               \
  }                                                                                                        \
  extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); } \
  extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {                     \
    void* block = memalign(alignment, size);                                                               \
    if (block == nullptr) return 12; /* ENOMEM */                                                          \
    *out = block;                                                                                          \
    return 0;                                                                                              \
  }                                                                                                        \
  extern "C" void free(void* block) noexcept {                                                                      \
    ::brindlex::test_support::detail::realtime_probe_note_free(block);                                     \
    __libc_free(block);                                                                                    \
  }
#endif
