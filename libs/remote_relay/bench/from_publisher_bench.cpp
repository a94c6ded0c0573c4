// Writing a FromPublisher reply that carries a 128-value source update, beside a memcpy of as many
// bytes as its text holds, with the allocations one write makes counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Every allocation of this program is counted. GCC sees the replaced operators inlined and takes
// malloc and free for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
#pragma GCC diagnostic pop

namespace brindlex::remote_relay {
namespace {

base::Uuid numbered(std::uint32_t number) {
  base::Uuid::Bytes bytes{};
  bytes[0] = 0x40;
  for (int i = 0; i < 4; ++i) bytes[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
  return base::Uuid(bytes);
}

FromPublisher update_reply() {
  std::vector<ObservedParameter> values;
  for (std::uint32_t i = 0; i < 128; ++i) {
    values.push_back(*ObservedParameter::make(numbered(i), static_cast<double>(i) / 127.0, i % 3 != 0));
  }
  return from_publisher::Reply{numbered(1000), base::Uuid{}, guest_reply::SourceUpdate{numbered(2000), true, values}};
}

void BM_FromPublisherSourceUpdate(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const FromPublisher message = update_reply();
  const std::string sample = *from_publisher_encode(message);
  std::vector<char> copy(sample.size());
  const std::size_t before = g_allocations.load();
  auto text = from_publisher_encode(message);
  benchmark::DoNotOptimize(text);
  state.counters["allocations_per_write"] = static_cast<double>(g_allocations.load() - before);
  test_support::compare(
      state,
      [&] {
        auto written = from_publisher_encode(message);
        benchmark::DoNotOptimize(written);
      },
      [&] {
        std::memcpy(copy.data(), sample.data(), sample.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
      });
  state.counters["text_bytes"] = static_cast<double>(sample.size());
}
BENCHMARK(BM_FromPublisherSourceUpdate)->UseManualTime();

}  // namespace
}  // namespace brindlex::remote_relay
