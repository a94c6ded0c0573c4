// The plugin side's slot write (a reported value published as a new generation) and a slot read
// under the sequence lock, each beside a plain std::atomic store; their 99.9th percentile while
// another thread collects changes over 16,384 slots in a loop; and one full change collection over
// 16,384 slots. Compare the figures of one run, not absolute times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::hosted_bridge;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSlots = 16384;

Identity identity(std::uint8_t family, std::uint32_t number) {
  base::Uuid::Bytes bytes{};
  bytes[0] = family;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[12] = static_cast<std::uint8_t>(number >> 24);
  bytes[13] = static_cast<std::uint8_t>(number >> 16);
  bytes[14] = static_cast<std::uint8_t>(number >> 8);
  bytes[15] = static_cast<std::uint8_t>(number);
  return *Identity::make(base::Uuid(bytes));
}

// Native identifiers 0, 1, 2, ... (found through a table), or spread over the whole 32-bit range
// (found by binary search), as plugins that hash their identifiers have them.
std::uint32_t native_id_of(std::uint32_t slot, bool sparse) { return sparse ? slot * 262139u + 17u : slot; }

HostedParameterEnds make_ends(bool sparse = false) {
  std::vector<HostedParameterBinding> bindings;
  bindings.reserve(kSlots);
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    bindings.push_back({identity(3, 1), identity(4, slot), 0.0, 1.0, 0.5, native_id_of(slot, sparse), true});
  }
  return std::move(*hosted_parameter_ends_new(std::move(bindings)));
}

void BM_PlainAtomicStore(benchmark::State& state) {
  std::vector<std::atomic<double>> values(kSlots);
  std::uint32_t step = 0;
  for (auto _ : state) {
    values[step % kSlots].store((step & 1) ? 0.25 : 0.75, std::memory_order_release);
    ++step;
  }
}

void BM_SlotWrite(benchmark::State& state) {
  auto ends = make_ends();
  std::uint32_t step = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ends.audio.set_native(step % kSlots, (step & 1) ? 0.25 : 0.75));
    ++step;
  }
}

void BM_SlotWriteSparseIds(benchmark::State& state) {
  auto ends = make_ends(true);
  std::uint32_t step = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ends.audio.set_native(native_id_of(step % kSlots, true), (step & 1) ? 0.25 : 0.75));
    ++step;
  }
}

void BM_SlotRead(benchmark::State& state) {
  auto ends = make_ends();
  std::uint32_t step = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ends.slots->read(step % kSlots));
    ++step;
  }
}

// Each operation timed on its own while a second thread collects changes over every slot (and marks
// them delivered) in a loop, as the connector does; reports the 99.9th percentile in nanoseconds.
template <class Operation>
void percentile_while_collecting(benchmark::State& state, HostedParameterEnds& ends, Operation operation) {
  std::atomic<bool> stop{false};
  std::thread collector([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto changes = ends.exchange.collect_changes();
      ends.exchange.apply_generations(changes);
    }
  });
  std::vector<std::int64_t> durations;
  durations.reserve(1 << 20);
  std::uint32_t step = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    operation(step++);
    const auto end = Clock::now();
    if (durations.size() < durations.capacity()) {
      durations.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  stop.store(true);
  collector.join();
  if (durations.empty()) return;
  const auto at = durations.begin() + static_cast<std::ptrdiff_t>(durations.size() * 999 / 1000);
  std::nth_element(durations.begin(), at, durations.end());
  state.counters["p999_ns"] = static_cast<double>(*at);
}

void BM_PlainAtomicStoreWhileCollecting(benchmark::State& state) {
  auto ends = make_ends();
  std::vector<std::atomic<double>> values(kSlots);
  percentile_while_collecting(state, ends, [&](std::uint32_t step) {
    values[step % kSlots].store((step & 1) ? 0.25 : 0.75, std::memory_order_release);
  });
}

void BM_SlotWriteWhileCollecting(benchmark::State& state) {
  auto ends = make_ends();
  percentile_while_collecting(state, ends, [&](std::uint32_t step) {
    benchmark::DoNotOptimize(ends.audio.set_native(step % kSlots, (step & 1) ? 0.25 : 0.75));
  });
}

void BM_SlotReadWhileCollecting(benchmark::State& state) {
  auto ends = make_ends();
  percentile_while_collecting(state, ends,
                              [&](std::uint32_t step) { benchmark::DoNotOptimize(ends.slots->read(step % kSlots)); });
}

// One collection over 16,384 slots that have all changed since the last delivery.
void BM_CollectChanges(benchmark::State& state) {
  auto ends = make_ends();
  std::uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
      static_cast<void>(ends.audio.set_native(slot, (round & 1) ? 0.25 : 0.75));
    }
    state.ResumeTiming();
    auto changes = ends.exchange.collect_changes();
    benchmark::DoNotOptimize(changes);
    state.PauseTiming();
    ends.exchange.apply_generations(changes);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSlots);
}

BENCHMARK(BM_PlainAtomicStore);
BENCHMARK(BM_SlotWrite);
BENCHMARK(BM_SlotWriteSparseIds);
BENCHMARK(BM_SlotRead);
BENCHMARK(BM_PlainAtomicStoreWhileCollecting)->UseRealTime();
BENCHMARK(BM_SlotWriteWhileCollecting)->UseRealTime();
BENCHMARK(BM_SlotReadWhileCollecting)->UseRealTime();
BENCHMARK(BM_CollectChanges)->Unit(benchmark::kMicrosecond);

}  // namespace
