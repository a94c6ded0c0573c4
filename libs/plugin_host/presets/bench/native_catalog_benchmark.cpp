// Preset discovery on the real bundles beside the least any host does with them (load, init, ask
// for a factory, deinit, unload), and the catalogue's decoder beside a generic JSON parse of the
// same bytes. Goals: discovery at most 1.5 times the bare load for bundles without a discovery
// factory; the decoder no slower than the generic parse.

#include <benchmark/benchmark.h>
#include <clap/entry.h>
#include <clap/factory/preset-discovery.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brindlex/platform/shared_library.hpp"
#include "brindlex/plugin_host/clap_presets/discovery.hpp"
#include "brindlex/plugin_host/presets/native_catalog.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace presets = brindlex::plugin_host::presets;
using brindlex::test_support::compare;

// Follows the CLAP entry's required order: init first, get_factory only between init and deinit,
// deinit last. The library object must outlive every use of the entry, since the entry and the
// factory point into the loaded bundle.
void bare_load(const std::string& bundle) {
  auto library = brindlex::platform::SharedLibrary::open(bundle);
  if (!library) return;
  auto symbol = library->symbol("clap_entry");
  if (!symbol) return;
  const auto* entry = static_cast<const clap_plugin_entry_t*>(*symbol);
  // A failed init is not paired with deinit, so this leaves at once.
  if (!entry->init(bundle.c_str())) return;
  const void* factory = entry->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID);
  // Older bundles may know the factory only by its compatibility id. A bundle with neither still
  // counts as a full bare load, as null is an accepted result here.
  if (factory == nullptr) factory = entry->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT);
  benchmark::DoNotOptimize(factory);
  entry->deinit();
}

void discovery_beside_bare_load(benchmark::State& state, const std::string& bundle) {
  brindlex::test_support::pin_current_thread(0);
  // One untimed discovery first, so a bundle that cannot be discovered is reported as skipped and
  // its failure is not timed as a fast result.
  if (!brindlex::plugin_host::clap_presets::discover_clap_presets(bundle, "bench.id")) {
    state.SkipWithError("discovery failed");
    return;
  }
  compare(
      state,
      [&] {
        auto catalog = brindlex::plugin_host::clap_presets::discover_clap_presets(bundle, "bench.id");
        benchmark::DoNotOptimize(catalog);
      },
      [&] { bare_load(bundle); });
}

// The fixture bundle with one provider that reports 256 plugin presets.
const std::string& fixture_bundle() {
  // Static, so the folder and the copied bundle last until the process ends; the returned path is
  // used again on later runs.
  static brindlex::test_support::TemporaryFolder folder("brindlex-bench");
  static const std::string path = [] {
    const fs::path copy = folder.path() / "fixture.clap";
    fs::copy_file(BRINDLEX_PRESET_DISCOVERY_FIXTURE, copy);
    // The scenario is written beside the copy under the bundle's full name, as
    // "fixture.clap.scenario.json", so the original fixture's folder is left alone.
    brindlex::test_support::write_file_content(
        copy.string() + ".scenario.json",
        R"({"providers":[{"id":"p","locations":[{"kind":1}],"plugin_calls":[["many","256","k","16","bench.id"]]}]})");
    return copy.string();
  }();
  return path;
}

std::string large_catalogue() {
  presets::NativePresetCatalog catalog{"bench.id", true, false, {}};
  for (std::size_t index = 0; index < presets::kNativeCatalogItemLimit; ++index) {
    // Banks hold 128 presets each: preset 300 lands in "Bank 2". The target goes into both the id
    // and the item, so the two agree.
    presets::NativePresetLocation target{0, "/presets/Bank " + std::to_string(index / 128) + "/Preset " + std::to_string(index) + ".fxp",
                                         std::nullopt};
    catalog.items.push_back({presets::native_preset_id(catalog.native_id, target), "Preset " + std::to_string(index),
                             target, {{"Pad", "Warm"}, "Someone", "Bank " + std::to_string(index / 128), 0}});
  }
  return presets::native_preset_catalog_to_json(catalog);
}

void BM_DecodeLargeCatalogue(benchmark::State& state) {
  brindlex::test_support::pin_current_thread(0);
  // Built once even when the library calls this function several times to settle its iteration
  // count, and both sides parse the same bytes.
  static const std::string text = large_catalogue();
  compare(
      state,
      [&] {
        auto catalog = presets::native_preset_catalog_from_json(text);
        benchmark::DoNotOptimize(catalog);
      },
      [&] {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
      });
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeLargeCatalogue)->UseManualTime()->Unit(benchmark::kMillisecond);

void register_discovery() {
  std::vector<fs::path> bundles;
  std::error_code error;
  // With the error code, a machine without this folder yields an empty listing instead of an
  // exception, and just the fixture benchmark is registered.
  for (const auto& file : fs::directory_iterator("/usr/lib/clap", error)) {
    if (file.path().extension() == ".clap") bundles.push_back(file.path());
  }
  // Directory order is unspecified; sorting keeps the benchmark order the same from run to run.
  std::sort(bundles.begin(), bundles.end());
  for (const fs::path& bundle : bundles) {
    // The bundle is captured by value because the benchmark runs long after this loop and its
    // vector are gone.
    benchmark::RegisterBenchmark(("BM_Discovery/" + bundle.stem().string()).c_str(),
                                 [bundle](benchmark::State& state) { discovery_beside_bare_load(state, bundle.string()); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  // The fixture is copied only when this benchmark runs, not while benchmarks are being
  // registered.
  benchmark::RegisterBenchmark("BM_Discovery/fixture_256_presets",
                               [](benchmark::State& state) { discovery_beside_bare_load(state, fixture_bundle()); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}
// Initialising this constant registers the benchmarks during static initialisation, before main
// runs them. The comma expression discards the void call and yields true.
const bool registered = (register_discovery(), true);

}  // namespace
