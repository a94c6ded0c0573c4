// The factory preset scan of a 30,000-file VST3 preset tree (half of them presets) with a warm scan
// cache, beside a bare walk of the same tree that only lists each folder and reads each entry's
// attributes. Goal: the warm scan at most twice the bare walk. The cold scan, which reads every
// preset's header once, is reported beside the same walk.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/file_status.hpp"
#include "brindlex/plugin_host/presets/factory_sources.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace presets = brindlex::plugin_host::presets;

constexpr std::string_view kClassId = "5653545A616D436F6D70000000000000";
constexpr int kFiles = 30000;

std::string preset_bytes() {
  std::string file = "VST3";
  file += std::string("\x01\x00\x00\x00", 4);
  file += kClassId;
  file += std::string(8, '\0');  // no chunk list: empty metadata
  return file;
}

struct Tree {
  brindlex::test_support::TemporaryFolder folder{"brindlex-bench"};
  fs::path root = folder.path() / "Documents" / "VST3 Presets";
  presets::FactorySourceChain chain;
};

const Tree& tree() {
  static Tree made;
  static const bool built = [] {
    const std::string preset = preset_bytes();
    for (int index = 0; index < kFiles; ++index) {
      const fs::path folder = made.root / ("Vendor " + std::to_string(index / 3000)) / ("Bank " + std::to_string(index / 100));
      if (index % 100 == 0) fs::create_directories(folder);
      const bool is_preset = index % 2 == 0;
      brindlex::test_support::write_file_content(
          folder / ("Sound " + std::to_string(index) + (is_preset ? ".vstpreset" : ".txt")), is_preset ? preset : "x");
    }
    made.chain = *presets::factory_source_select(presets::PluginFormat::Vst3, "VST3-Bench-1-2",
                                                 presets::FactoryFolders{made.folder.path() / "Documents", {}, {}, {}});
    const auto holder = std::make_shared<presets::Vst3ClassIdentity>();
    presets::factory_source_attach(made.chain, made.folder.path(), holder);
    (void)holder->vst3_class_identity_offer(kClassId);
    return true;
  }();
  (void)built;
  return made;
}

// The bare walk: every folder listed, every entry's attributes read without following a link.
std::size_t bare_walk(const fs::path& root) {
  std::size_t files = 0;
  std::vector<fs::path> waiting{root};
  while (!waiting.empty()) {
    const fs::path folder = std::move(waiting.back());
    waiting.pop_back();
    auto entries = brindlex::platform::DirectoryEntries::open(folder, false);
    if (!entries) continue;
    while (auto entry = entries->next()) {
      if (!*entry) continue;
      fs::path path = folder / **entry;
      auto status = brindlex::platform::file_status(path, false);
      if (!status) continue;
      if (status->kind == brindlex::platform::PathKind::directory) {
        waiting.push_back(std::move(path));
      } else {
        ++files;
      }
    }
  }
  return files;
}

void scan(benchmark::State& state, bool warm) {
  brindlex::test_support::pin_current_thread(0);
  const Tree& made = tree();
  const std::atomic<bool> cancel{false};
  const auto cache_file = *made.chain.sources[0].cache_folder;
  auto first = presets::factory_source_scan(made.chain, cancel);
  if (!first || first->items.size() != kFiles / 2) {
    state.SkipWithError("the scan did not list the tree");
    return;
  }
  brindlex::test_support::compare(
      state,
      [&] {
        if (!warm) fs::remove_all(cache_file);
        auto scanned = presets::factory_source_scan(made.chain, cancel);
        benchmark::DoNotOptimize(scanned);
      },
      [&] { benchmark::DoNotOptimize(bare_walk(made.root)); });
  state.counters["files"] = kFiles;
  state.counters["presets"] = static_cast<double>(first->items.size());
}

void BM_FactoryScanWarmCache(benchmark::State& state) { scan(state, true); }
void BM_FactoryScanColdCache(benchmark::State& state) { scan(state, false); }
BENCHMARK(BM_FactoryScanWarmCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FactoryScanColdCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
