// Loading a factory scan cache of almost 16 MiB (the most a load reads) beside a generic JSON parse
// of the same file. Goal: the load, which reads the file and decodes it into records, no slower than
// the generic parse of the same bytes.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/plugin_host/presets/factory_scan_cache.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

namespace presets = brindlex::plugin_host::presets;

struct CacheFile {
  brindlex::test_support::TemporaryFolder folder{"brindlex-bench"};
  std::filesystem::path path;
  std::size_t bytes = 0;
  std::size_t records = 0;
};

void make_cache_file(CacheFile& made) {
  presets::FactoryScanCache cache;
  std::size_t size = 2;
  for (std::size_t index = 0;; ++index) {
    const std::string name = brindlex::base::hex_encode(brindlex::base::sha256(std::to_string(index)));
    presets::FactoryScanRecord record{4096 + index, 1700000000123456789ULL + index * 1000,
                                      brindlex::plugin_bridge::PresetMetadata{
                                          {"Bass", "Warm"}, "Factory", "Bank " + std::to_string(index / 128), 5}};
    // Each member adds its own bytes and a comma; stop before the file would pass the read bound.
    const std::size_t member = presets::factory_scan_cache_to_json({{name, record}}).size() - 2 + 1;
    if (size + member > presets::kFactoryScanCacheBytes) break;
    size += member;
    cache.emplace(name, std::move(record));
  }
  made.path = made.folder.path() / presets::factory_scan_cache_file_name("bench.plugin", "qx:factory:vstpreset:1", "");
  const std::string text = presets::factory_scan_cache_to_json(cache);
  brindlex::test_support::write_file_content(made.path, text);
  made.bytes = text.size();
  made.records = cache.size();
}

const CacheFile& cache_file() {
  static CacheFile file;
  static const bool made = (make_cache_file(file), true);
  (void)made;
  return file;
}

void BM_LoadLargestCache(benchmark::State& state) {
  brindlex::test_support::pin_current_thread(0);
  const CacheFile& file = cache_file();
  if (presets::factory_scan_cache_load(file.folder.path(), "bench.plugin", "qx:factory:vstpreset:1", "").loaded.size() !=
      file.records) {
    state.SkipWithError("the cache did not load");
    return;
  }
  brindlex::test_support::compare(
      state,
      [&] {
        auto handle = presets::factory_scan_cache_load(file.folder.path(), "bench.plugin", "qx:factory:vstpreset:1", "");
        benchmark::DoNotOptimize(handle);
      },
      [&] {
        auto text = brindlex::platform::read_file_prefix(file.path, presets::kFactoryScanCacheBytes + 1);
        auto value = nlohmann::json::parse(*text);
        benchmark::DoNotOptimize(value);
      });
  state.counters["bytes"] = static_cast<double>(file.bytes);
  state.counters["records"] = static_cast<double>(file.records);
}
BENCHMARK(BM_LoadLargestCache)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
