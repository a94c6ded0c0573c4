// Cost of one push and one pop through the real-time queue, beside a plain atomic exchange of the
// same value measured in the same run (the machine is shared: compare the ratio, not the times).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "brindlex/audio_engine/realtime_queue.hpp"

namespace {

struct RefreshItem {
  double value;
  std::uint32_t id;
};

void BM_AtomicExchangeBaseline(benchmark::State& state) {
  std::atomic<std::uint64_t> cell{0};
  std::uint64_t value = 1;
  for (auto _ : state) {
    value = cell.exchange(value + 1, std::memory_order_acq_rel);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AtomicExchangeBaseline);

void BM_RealtimeQueuePushPop(benchmark::State& state) {
  auto queue = brindlex::audio_engine::make_realtime_queue<RefreshItem>(16384);
  if (!queue) {
    state.SkipWithError("queue creation failed");
    return;
  }
  auto& [producer, consumer] = *queue;
  std::uint32_t id = 0;
  for (auto _ : state) {
    auto refused = producer.push(RefreshItem{0.25, ++id});
    benchmark::DoNotOptimize(refused);
    auto item = consumer.pop();
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_RealtimeQueuePushPop);

}  // namespace
