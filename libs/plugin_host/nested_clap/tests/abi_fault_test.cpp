// An exception thrown inside an entry of the nested CLAP interface (here: every allocation fails)
// comes back as the entry's failure value instead of crossing into the C caller, and the context
// stays usable once allocations work again. Its own program, because it replaces the global
// allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

namespace {

std::atomic<bool> allocations_fail{false};

}  // namespace

// The replacements pair malloc with free; GCC cannot see that they are a pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (allocations_fail.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The standard library's temporary buffers ask with nothrow: without these, the sanitizer's own
// allocator would hand out what the replacements below free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (allocations_fail.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

constexpr char kEffect[] = "org.brindlex.test.effect";

// Runs `entry` while every allocation fails.
template <typename Entry>
auto without_memory(Entry&& entry) {
  allocations_fail.store(true);
  auto result = entry();
  allocations_fail.store(false);
  return result;
}

TEST(NestedClapAbiFaults, AnAllocationThatFailsInsideAnEntryIsItsFailureValue) {
  brindlex_nested_clap_context* refused = nullptr;
  char error[256] = {};
  EXPECT_EQ(without_memory([&] {
              return brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, kEffect, "faults", nullptr, nullptr, 0,
                                               &refused, error, sizeof(error), BRINDLEX_NESTED_CLAP_MODE_MAIN);
            }),
            BRINDLEX_STATUS_FAILED);
  EXPECT_EQ(refused, nullptr);

  brindlex_nested_clap_context* context = nullptr;
  ASSERT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, kEffect, "faults", nullptr, nullptr, 0, &context,
                                      error, sizeof(error), BRINDLEX_NESTED_CLAP_MODE_MAIN),
            BRINDLEX_STATUS_OK)
      << error;

  // Entries of every result shape: a status, a handle, owned bytes.
  const brindlex_nested_activation activation{48000.0, 1, 512, 2, 2, 0};
  brindlex_nested_clap_processor* processor = nullptr;
  EXPECT_EQ(without_memory([&] { return brindlex_nested_clap_activate(context, &activation, &processor); }),
            BRINDLEX_STATUS_FAILED);
  EXPECT_EQ(processor, nullptr);
  EXPECT_EQ(without_memory([&] { return brindlex_nested_clap_param_sender(context); }), nullptr);
  EXPECT_EQ(without_memory([&] { return brindlex_nested_clap_param_receiver(context); }), nullptr);
  EXPECT_EQ(without_memory([&] { return brindlex_nested_clap_save_identities(context); }), nullptr);
  EXPECT_EQ(without_memory([&] { return brindlex_nested_clap_save_favorites(context); }), nullptr);

  // Nothing was left half done: the same entries succeed afterwards.
  brindlex_owned_bytes* identities = brindlex_nested_clap_save_identities(context);
  EXPECT_NE(identities, nullptr);
  EXPECT_GT(brindlex_bytes_len(identities), 0U);
  brindlex_bytes_free(identities);
  brindlex_nested_param_sender* sender = brindlex_nested_clap_param_sender(context);
  EXPECT_NE(sender, nullptr);
  brindlex_nested_clap_param_sender_free(sender);
  ASSERT_EQ(brindlex_nested_clap_activate(context, &activation, &processor), BRINDLEX_STATUS_OK);
  EXPECT_EQ(brindlex_nested_clap_deactivate(context, processor), BRINDLEX_STATUS_OK);
  brindlex_nested_clap_free(context);
}

}  // namespace
