// Coalescing a run of 256 deltas of 256 changes each and encoding the state.delta that fans out to
// every client, per change.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "brindlex/protocol/state.hpp"

namespace brindlex::protocol {
namespace {

constexpr std::size_t kDeltas = 256;
constexpr std::size_t kChangesPerDelta = 256;
constexpr std::size_t kParameters = 1024;  // so that later deltas change parameters again

Identity numbered_identity(std::uint32_t value, std::uint8_t tag) {
  std::vector<std::uint8_t> bytes(16, tag);
  for (int index = 0; index < 4; ++index) {
    bytes[12 + static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(value >> (24 - 8 * index));
  }
  return Identity::from_bytes(bytes, IdentityField::parameter_id).value();
}

// Builds a chain of deltas in which each one continues from the revisions the previous ones left.
// The 65,536 changes spread evenly over 1,024 parameters, so each parameter changes 64 times.
std::vector<StateDelta> run_of_deltas() {
  const Identity session = numbered_identity(1, 0x11);
  const Identity instance = numbered_identity(2, 0x22);
  std::vector<Identity> parameters;
  for (std::uint32_t index = 0; index < kParameters; ++index) parameters.push_back(numbered_identity(index, 0x33));
  std::vector<std::uint64_t> revisions(kParameters, 0);
  std::vector<StateDelta> deltas;
  for (std::size_t k = 0; k < kDeltas; ++k) {
    std::vector<DeltaParameter> changes;
    // The window moves by 64 parameters per delta and overlaps the one before by 192: delta 0
    // covers 0 to 255, delta 1 covers 64 to 319, and delta 16 is back at 0.
    const std::size_t first = (k * 64) % kParameters;
    for (std::size_t j = 0; j < kChangesPerDelta; ++j) {
      const std::size_t p = (first + j) % kParameters;
      // The two last numbers are the parameter's revision before and after this change. A
      // parameter occurs once per delta, as the window is smaller than the parameter count.
      changes.push_back({instance, parameters[p], static_cast<double>(j) / 255.0, revisions[p], revisions[p] + 1});
      ++revisions[p];
    }
    // A window that wraps is out of order: delta 13 runs from 832 to 1023 and then from 0 to 63.
    std::sort(changes.begin(), changes.end(), [](const auto& l, const auto& r) { return l.address() < r.address(); });
    // Consecutive deltas join up: 1000 to 1001, then 1001 to 1002.
    deltas.push_back(state_delta_new({1, 5}, session, 1000 + k, 1001 + k, std::move(changes)).value());
  }
  return deltas;
}

void BM_CoalesceAndEncode(benchmark::State& state) {
  const auto deltas = run_of_deltas();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto batch = state_delta_coalesce(deltas);
    auto payload = protocol_encode_update_batch(*batch);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDeltas * kChangesPerDelta));
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  // Inverting the rate gives time per change: an iteration of 6.5536 ms over 65,536 changes shows
  // as 100 ns.
  state.counters["per_change"] = benchmark::Counter(static_cast<double>(kDeltas * kChangesPerDelta),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Encodes a single delta without coalescing, for comparison per change with the batch above.
void BM_EncodeOneDelta(benchmark::State& state) {
  const auto deltas = run_of_deltas();
  for (auto _ : state) {
    auto payload = protocol_encode_state_delta(deltas.front());
    benchmark::DoNotOptimize(payload);
  }
  state.counters["per_change"] = benchmark::Counter(static_cast<double>(kChangesPerDelta),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

BENCHMARK(BM_CoalesceAndEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOneDelta)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlex::protocol
