// Encoding and decoding the Sample message beside libprotobuf's generated class holding the same
// content, at several sizes and nesting depths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindlex/test_support/benchmark_pairs.hpp"
#include "sample.pb.h"
#include "sample_codec.hpp"

namespace brindlex::proto3::sample {
namespace {

// A chain of `depth` nested messages with scalars at every level and `leaves` small messages at the
// bottom: the size grows with the leaves, the nesting with the depth.
Sample chain(int depth, std::size_t leaves) {
  Sample node;
  node.small = 7;
  node.large = 1234567890123;
  node.text = "level";
  node.counts = {1, 300, 70000};
  if (depth == 0) {
    for (std::size_t index = 0; index < leaves; ++index) {
      Sample leaf;
      leaf.small = static_cast<std::uint32_t>(index);
      leaf.real = 0.5;
      leaf.text = "leaf parameter name";
      leaf.maybe = index * 3;
      node.children.push_back(std::move(leaf));
    }
  } else {
    node.child.push_back(chain(depth - 1, leaves));
  }
  return node;
}

// The smallest chain of this depth whose encoding holds at least `bytes` bytes.
Sample sized(int depth, std::size_t bytes) {
  std::size_t leaves = 0;
  while (encode(chain(depth, leaves)).size() < bytes) ++leaves;
  return chain(depth, leaves);
}

void BM_Encode(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const Sample sample = sized(static_cast<int>(state.range(1)), static_cast<std::size_t>(state.range(0)));
  const auto bytes = encode(sample);
  test::Sample theirs;
  if (!theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) state.SkipWithError("oracle parse");
  test_support::compare(
      state,
      [&] {
        auto out = encode(sample);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        auto out = theirs.SerializeAsString();
        benchmark::DoNotOptimize(out);
      },
      16);
  state.counters["message_bytes"] = static_cast<double>(bytes.size());
}

void BM_Decode(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto bytes = encode(sized(static_cast<int>(state.range(1)), static_cast<std::size_t>(state.range(0))));
  test_support::compare(
      state,
      [&] {
        auto decoded = decode(bytes);
        benchmark::DoNotOptimize(decoded);
      },
      [&] {
        test::Sample theirs;
        const bool parsed = theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(parsed);
        benchmark::DoNotOptimize(theirs);
      },
      16);
  state.counters["message_bytes"] = static_cast<double>(bytes.size());
}

// Sizes from a parameter message to a large snapshot part; depths from flat to deeply nested.
BENCHMARK(BM_Encode)->ArgsProduct({{200, 2048, 16384}, {1, 4, 16}})->ArgNames({"bytes", "depth"})->UseManualTime();
BENCHMARK(BM_Decode)->ArgsProduct({{200, 2048, 16384}, {1, 4, 16}})->ArgNames({"bytes", "depth"})->UseManualTime();

}  // namespace
}  // namespace brindlex::proto3::sample
