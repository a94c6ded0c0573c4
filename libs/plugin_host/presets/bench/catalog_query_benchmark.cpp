// A native_list query over 16,384 visible entries: the catalogue state's search texts, lower-cased
// once per rebuild, matched against the query, beside lower-casing every entry for every query as a
// plain matcher would. Goal: a query under 10 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/plugin_host/presets/native_catalog_state.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace {

namespace presets = brindlex::plugin_host::presets;

// Fills the state on the first call and returns the same one afterwards. The benchmark calls it
// before comparing, so the fill is not timed.
const presets::NativeCatalogState& full_state() {
  static presets::NativeCatalogState state;
  static const bool filled = [] {
    std::vector<presets::ManagedPresetSummary> saved;
    for (int index = 0; index < 16384; ++index) {
      // The hash gives each index its own id. Indexes divisible by 7 become "Warm Pad": 0, 7 and
      // so on to 16,380, which is 2,341 entries. The capital sigma makes ASCII lower-casing
      // insufficient.
      saved.push_back({brindlex::base::hex_encode(brindlex::base::sha256(std::to_string(index))),
                       "Σound " + std::to_string(index) + (index % 7 == 0 ? " Warm Pad" : " Bright Lead")});
    }
    state.native_catalog_sync_saved(saved, "bench.plugin");
    return true;
  }();
  (void)filled;
  return state;
}

void BM_NativeListQuery(benchmark::State& state) {
  brindlex::test_support::pin_current_thread(0);
  const auto& catalog = full_state();
  // Timings over a smaller catalogue would mean nothing against the goal. SkipWithError does not
  // leave the function, so the return is needed.
  if (catalog.visible().size() != 16384) {
    state.SkipWithError("the catalogue did not fill");
    return;
  }
  // The names hold these words in the opposite order, so matching the query as one run would find
  // nothing.
  const std::string query = "warm σound";
  std::size_t matches = 0;
  brindlex::test_support::compare(
      state,
      [&] {
        // Starts again on each run, so the counter reported below is the matches of one run and
        // not a sum over runs.
        matches = 0;
        for (const auto& text : catalog.visible_search_texts()) {
          if (presets::preset_search_text_matches(text, query)) ++matches;
        }
        benchmark::DoNotOptimize(matches);
      },
      [&] {
        std::size_t plain = 0;
        for (const auto& entry : catalog.visible()) {
          const auto& metadata = entry.metadata;
          if (presets::preset_matches_query({entry.name, metadata.folder, metadata.creator, metadata.tags, metadata.sound_tags},
                                            query)) {
            ++plain;
          }
        }
        benchmark::DoNotOptimize(plain);
      });
  state.counters["entries"] = 16384;
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_NativeListQuery)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
