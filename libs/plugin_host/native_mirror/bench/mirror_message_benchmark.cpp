// Decoding a typical mirror page message (an 84-byte wheel turn) and a bare input event as the C
// interfaces receive it, each timed beside nlohmann-json's generic parse of the same text in the same
// run. Each row also counts the heap allocations of one decode on either side.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "brindlex/plugin_host/native_mirror/client_message.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/realtime_probe.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace {

namespace mirror = brindlex::plugin_host::native_mirror;
namespace test_support = brindlex::test_support;

// What the mirror page sends for each wheel turn.
constexpr std::string_view kInputMessage =
    R"({"type":"input","revision":3,"event":{"kind":"wheel","x":0.5,"y":0.25,"delta":-120}})";
constexpr std::string_view kInputEvent = R"({"kind":"pointer","phase":"down","x":0.4375,"y":0.625,"button":0})";

template <class Decode>
double allocations_of(Decode&& decode) {
  const test_support::RealtimeProbe probe;
  decode();
  return static_cast<double>(probe.counts().allocations);
}

template <class Ours>
void decode_beside_nlohmann(benchmark::State& state, std::string_view text, Ours&& ours) {
  test_support::pin_current_thread(0);
  const auto baseline = [&] {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  };
  test_support::compare(state, ours, baseline, 64);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ours_allocations"] = allocations_of(ours);
  state.counters["baseline_allocations"] = allocations_of(baseline);
}

void BM_DecodeInputMessage(benchmark::State& state) {
  decode_beside_nlohmann(state, kInputMessage, [] {
    auto message = mirror::client_message_from_json(kInputMessage);
    if (!message) std::abort();
    benchmark::DoNotOptimize(message);
  });
}
BENCHMARK(BM_DecodeInputMessage)->UseManualTime();

void BM_DecodeInputEvent(benchmark::State& state) {
  decode_beside_nlohmann(state, kInputEvent, [] {
    auto event = mirror::input_from_json(kInputEvent);
    if (!event) std::abort();
    benchmark::DoNotOptimize(event);
  });
}
BENCHMARK(BM_DecodeInputEvent)->UseManualTime();

}  // namespace
