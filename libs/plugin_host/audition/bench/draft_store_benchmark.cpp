// Saving and loading a draft with an 8 MiB plugin state, beside its floor in the same run: the
// SHA-256 of the same bytes and one write, flush and rename of them (save), or one read and the
// SHA-256 (load). Goal: at most 1.5 times the floor.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindlex/base/digest.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/plugin_host/audition/draft_store.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::audition;

// The function-local static builds the bytes once and hands them out by reference, so the floors
// and the store runs work on the same data. It lives until the program ends, which keeps the
// string_views made over it valid.
const std::vector<std::uint8_t>& state_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> made(8 * 1024 * 1024);
    // The product comes first, then the shift, and the cast keeps the low eight bits: with a
    // 64-bit size_t, i = 1 gives 2654435761 >> 24 = 158, and i = 2 gives 316, stored as 60.
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    return made;
  }();
  return bytes;
}

void BM_SaveFloor(benchmark::State& state) {
  const test_support::TemporaryFolder folder;
  const std::string_view bytes(reinterpret_cast<const char*>(state_bytes().data()), state_bytes().size());
  for (auto _ : state) {
    // Nothing else uses the digest, so without DoNotOptimize the compiler could drop the hashing
    // from the floor.
    benchmark::DoNotOptimize(base::sha256(bytes));
    const std::string_view parts[] = {bytes};
    (void)platform::write_file_through(folder.path() / "floor.partial", folder.path() / "floor", parts);
  }
}

void BM_DraftSave(benchmark::State& state) {
  const test_support::TemporaryFolder folder;
  auto store = draft_store_open(folder.path(), "org.example.synth");
  std::vector<std::string> saved;
  for (auto _ : state) {
    auto id = draft_store_save(*store, "Pad", std::nullopt, state_bytes(), std::nullopt);
    // The clock stops around the deletion so that only the save is measured; a save that returned
    // no id leaves no name to delete.
    state.PauseTiming();
    if (id) std::filesystem::remove(store->folder() / (*id + kDraftExtension));  // stay under the folder's limits
    state.ResumeTiming();
  }
}

void BM_LoadFloor(benchmark::State& state) {
  const test_support::TemporaryFolder folder;
  const std::string_view bytes(reinterpret_cast<const char*>(state_bytes().data()), state_bytes().size());
  // The file is written once, ahead of the loop, so the timed part is the read and the hash alone.
  const std::string_view parts[] = {bytes};
  (void)platform::write_file_through(folder.path() / "floor.partial", folder.path() / "floor", parts);
  for (auto _ : state) {
    auto read = platform::read_file_prefix(folder.path() / "floor", kDraftFileLimit + 1);
    benchmark::DoNotOptimize(base::sha256(*read));
  }
}

void BM_DraftLoad(benchmark::State& state) {
  const test_support::TemporaryFolder folder;
  auto store = draft_store_open(folder.path(), "org.example.synth");
  // One draft is saved before timing starts and each iteration loads that same id, as BM_LoadFloor
  // rereads its one file.
  const std::string id = *draft_store_save(*store, "Pad", std::nullopt, state_bytes(), std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(draft_store_load(*store, id));
}

BENCHMARK(BM_SaveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DraftSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DraftLoad)->Unit(benchmark::kMillisecond);

}  // namespace
