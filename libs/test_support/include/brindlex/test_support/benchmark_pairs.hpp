#pragma once
// For benchmark programs only: pins threads and times our code beside its baseline in one run.
//
// The machine is shared and its speed drifts, so an absolute time says little; a ratio holds when
// both sides are timed in alternation, batch by batch, on the same processor. compare() does that and
// reports both times per operation and their ratios as counters of one benchmark row:
//
//   void BM_DecodeFrame(benchmark::State& state) {
//     brindlex::test_support::pin_current_thread(0);
//     brindlex::test_support::compare(state, [&] { decode(frame); }, [&] { floor(frame); }, 64);
//   }
//   BENCHMARK(BM_DecodeFrame)->UseManualTime();
//
// `ours_ns` and `baseline_ns` are nanoseconds per operation, `time_ratio` is ours / baseline (lower
// is better) and `speed_ratio` its inverse (higher is better). The row's own time is ours.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace brindlex::test_support {

// The processors this process may run on, in ascending order (taskset or a runner may narrow them),
// as they were at the first call. A thread starts with its creator's processors and pinning only
// narrows a thread's own, so reading them again after the main thread was pinned would give only its
// one processor, and a thread it starts could never be pinned anywhere else.
inline const std::vector<int>& allowed_processors() {
  static const std::vector<int> processors = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> found;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
      }
    }
    return found;
  }();
  return processors;
}

// Pins the calling thread to the index-th allowed processor (wrapping around when there are fewer);
// false when the system refused, in which case the thread stays where it was.
inline bool pin_current_thread(std::size_t index) {
  const auto& processors = allowed_processors();
  if (processors.empty()) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processors[index % processors.size()], &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Runs `ours` and `baseline` `batch` times each per benchmark iteration, in alternation, and reports
// their times and ratios. The benchmark must be registered with UseManualTime().
template <class Ours, class Baseline>
void compare(benchmark::State& state, Ours&& ours, Baseline&& baseline, std::size_t batch = 1) {
  using Clock = std::chrono::steady_clock;
  double ours_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) ours();
    const auto middle = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) baseline();
    const auto end = Clock::now();
    const double ours_part = std::chrono::duration<double>(middle - start).count();
    ours_seconds += ours_part;
    baseline_seconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(ours_part);
  }
  const double operations = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  if (operations == 0 || ours_seconds == 0 || baseline_seconds == 0) return;
  state.counters["ours_ns"] = ours_seconds * 1e9 / operations;
  state.counters["baseline_ns"] = baseline_seconds * 1e9 / operations;
  state.counters["time_ratio"] = ours_seconds / baseline_seconds;
  state.counters["speed_ratio"] = baseline_seconds / ours_seconds;
}

}  // namespace brindlex::test_support
