/*
 * Checks how one preset catalogue is made from two sources: a worker process that prints JSON and
 * a factory scan that the job carries as a function. The first tests feed ready outcomes straight
 * into native_catalog_combine. The worker tests write a small shell script, start it as the
 * indexer and compare what its output, exit status and byte counts lead to. The last ones run
 * whole jobs and check joining, a fault in one source and cancelling.
 */
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

constexpr std::string_view kPlugin = "org.example.synth";

// The id is computed from the plugin and the location, so two presets with the same load key are
// the same entry to the merge.
NativePreset plugin_preset(std::string load_key) {
  NativePresetLocation target{1, std::nullopt, std::move(load_key)};
  return {native_preset_id(kPlugin, target), "Preset", target, {}};
}

NativePresetCatalog catalogue(std::vector<std::string> keys, bool supported = true, bool partial = false) {
  NativePresetCatalog catalog{std::string(kPlugin), supported, partial, {}};
  for (auto& key : keys) catalog.items.push_back(plugin_preset(std::move(key)));
  return catalog;
}

std::vector<std::string> keys_of(const NativePresetCatalog& catalog) {
  std::vector<std::string> keys;
  for (const auto& item : catalog.items) keys.push_back(*item.target.load_key);
  return keys;
}

TEST(NativeCatalogCombine, FollowsTheTableOfBothSources) {
  const std::string worker_failed = "Native catalog worker failed or crashed; saved states remain available.";
  const CatalogOutcome worker_failure = std::unexpected(CatalogError{CatalogError::Kind::worker_failed, {}});
  const CatalogOutcome factory_failure = std::unexpected(CatalogError{CatalogError::Kind::scan_stopped, {}});
  const CatalogOutcome with_entries = catalogue({"a"});
  const CatalogOutcome empty = catalogue({});
  struct Case {
    const char* name;
    // An empty optional means the source was not there at all, while an outcome holding an error
    // means it ran and failed. The two lead to different results.
    std::optional<CatalogOutcome> worker, factory;
    std::string expected;  // "error: " and the text, or the keys and the partial mark
  };
  // Merging a, b with b, c gives "a b c whole": each key followed by a space, then the mark.
  const auto shown = [&](const CatalogOutcome& outcome) {
    if (!outcome) return "error: " + outcome.error().text();
    std::string text;
    for (const auto& key : keys_of(*outcome)) text += key + " ";
    return text + (outcome->partial ? "partial" : "whole");
  };
  // The rule behind the rows: entries from one side outweigh a failure of the other, but the
  // result is marked partial. A failure beside an empty catalogue is returned as the failure, and
  // when both fail the worker's error is kept.
  const std::vector<Case> cases = {
      {"no source", std::nullopt, std::nullopt, "error: No usable preset source."},
      {"worker alone", with_entries, std::nullopt, "a whole"},
      {"worker failure alone", worker_failure, std::nullopt, "error: " + worker_failed},
      {"factory alone", std::nullopt, catalogue({"f"}), "f whole"},
      {"factory failure alone", std::nullopt, factory_failure, "error: Preset scan stopped."},
      {"both, merged with the repeat skipped", catalogue({"a", "b"}), catalogue({"b", "c"}), "a b c whole"},
      {"worker entries beside a factory failure", with_entries, factory_failure, "a partial"},
      {"an empty worker beside a factory failure", empty, factory_failure, "error: Preset scan stopped."},
      {"a worker failure beside factory entries", worker_failure, catalogue({"f"}), "f partial"},
      {"a worker failure beside an empty factory", worker_failure, empty, "error: " + worker_failed},
      {"both failed", worker_failure, factory_failure, "error: " + worker_failed},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(native_catalog_combine(c.worker, c.factory)), c.expected) << c.name;

  // The marks of both sides carry over, and the worker's plugin id stays.
  auto factory = catalogue({"f"}, false, true);
  factory.native_id = "other";
  const auto both = native_catalog_combine(catalogue({}, false, false), factory);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->native_id, kPlugin);
  EXPECT_FALSE(both->supported);
  EXPECT_TRUE(both->partial);
  // Support on one side is enough, unlike the pair above where both sides lack it.
  EXPECT_TRUE(native_catalog_combine(catalogue({}, false), catalogue({}, true))->supported);
}

TEST(NativeCatalogCombine, TheMergeStopsAt16384Entries) {
  std::vector<std::string> many;
  for (std::size_t index = 0; index < kNativeCatalogItemLimit; ++index) many.push_back("w" + std::to_string(index));
  // The first list already fills the limit. w0 is a repeat and costs nothing, but f1 and f2 are
  // new and find no room, hence the partial mark.
  const auto full = native_catalog_combine(catalogue(many), catalogue({"w0", "f1", "f2"}));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->items.size(), kNativeCatalogItemLimit);
  EXPECT_TRUE(full->partial);
  // Only repeats beyond the limit cut nothing.
  const auto repeats = native_catalog_combine(catalogue(many), catalogue({"w0"}));
  EXPECT_FALSE(repeats->partial);
  // With one entry fewer, 16,383 plus f1 makes exactly 16,384, so nothing is cut.
  many.pop_back();
  const auto fits = native_catalog_combine(catalogue(many), catalogue({"f1"}));
  EXPECT_EQ(fits->items.size(), kNativeCatalogItemLimit);
  EXPECT_FALSE(fits->partial);
}

// A stand-in for the indexer: a shell script that checks its arguments and does what it is told.
class StandInIndexer {
 public:
  // The script first checks its bundle path and plugin id and exits with 9 if either differs, so a
  // wrong argument shows up as a worker failure. The path is built from folder_, which therefore
  // has to be declared before path_.
  explicit StandInIndexer(const std::string& body) : path_(folder_.path() / "indexer") {
    test_support::write_file_content(
        path_, "#!/bin/sh\n[ \"$1\" = /bundles/synth.clap ] && [ \"$2\" = org.example.synth ] || exit 9\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  // The default flag is a temporary that lives until the caller's full expression ends, which
  // covers the whole run.
  CatalogOutcome run(const std::atomic<bool>& cancel = std::atomic<bool>{false}) const {
    return native_catalog_worker_run(request(), cancel);
  }
  const std::filesystem::path& path() const { return path_; }
  CatalogWorkerRequest request() const {
    return {"/bundles/synth.clap", true, std::string(kPlugin), std::nullopt, path_.string()};
  }

 private:
  test_support::TemporaryFolder folder_;
  std::filesystem::path path_;
};

// Quoting END stops the shell from expanding anything in the JSON. The closing END must stand
// alone on its line, so a body that goes on has to start with a line break.
std::string printed(const NativePresetCatalog& catalog) {
  return "cat <<'END'\n" + native_preset_catalog_to_json(catalog) + "\nEND";
}

TEST(NativeCatalogWorker, MapsEachOutcomeOfTheWorkerToItsText) {
  const auto good = catalogue({"a", "b"});
  auto other = good;
  other.native_id = "org.example.other";
  struct Case {
    const char* name;
    std::string body;
    CatalogError::Kind kind;
    std::string expected;  // the failure text; empty when the catalogue comes back
  };
  using Kind = CatalogError::Kind;
  // The two size rows are one byte past their bounds: 16 x 1024 x 1024 + 1 is 16,777,217, and
  // 4,097 is 4,096 + 1. Printing a good catalogue and then exiting with 1 or flooding the error
  // stream shows that valid output does not rescue a failed run. The kind in the first row is not
  // compared, because an empty expected text selects the success branch.
  const std::vector<Case> cases = {
      {"a catalogue", printed(good) + "\necho 'diagnostics are not part of the result' >&2", Kind::not_safe, ""},
      {"a catalogue of another plugin", printed(other), Kind::refused, "invalid native preset catalog identity or bounds"},
      {"a second line after the catalogue", printed(good) + "\necho '{}'", Kind::undecodable,
       "trailing characters at line 2 column 1"},
      {"exit status 1", printed(good) + "\nexit 1", Kind::worker_failed,
       "Native catalog worker failed or crashed; saved states remain available."},
      {"a crash", "kill -ABRT $$", Kind::worker_failed,
       "Native catalog worker failed or crashed; saved states remain available."},
      {"more than 16 MiB", "head -c 16777217 /dev/zero", Kind::output_limit,
       "Native catalog worker exceeded its output limit."},
      {"more than 4096 bytes of errors", printed(good) + "\nhead -c 4097 /dev/zero >&2", Kind::output_limit,
       "Native catalog worker exceeded its output limit."},
  };
  for (const auto& c : cases) {
    StandInIndexer indexer(c.body);
    const auto result = indexer.run();
    if (c.expected.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
      EXPECT_EQ(*result, good) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, c.kind) << c.name;
      EXPECT_EQ(result.error().text(), c.expected) << c.name;
    }
  }

  const auto missing = native_catalog_worker_run(
      {"/bundles/synth.clap", true, std::string(kPlugin), std::nullopt, "/nonexistent/indexer"}, std::atomic<bool>{false});
  EXPECT_EQ(missing.error().kind, Kind::helper_not_started);
  EXPECT_EQ(missing.error().text(), "Native catalog helper could not start. Repair or reinstall the preset indexer.");
  StandInIndexer indexer(printed(good));
  // The flag is already set before the run, so even a script with a good catalogue yields no
  // result.
  const auto cancelled = indexer.run(std::atomic<bool>{true});
  EXPECT_EQ(cancelled.error().kind, Kind::not_safe);
  EXPECT_EQ(cancelled.error().text(), "Native catalog scan was cancelled or could not complete safely.");
}

TEST(NativeCatalogWorker, PassesTheHostedModuleOnlyWhenThereIsOne) {
  // The script demands a third argument and exits with 8 without it. request() carries no module,
  // so the first run fails, while the second passes the module and succeeds.
  StandInIndexer indexer("[ \"$#\" = 3 ] && [ \"$3\" = /modules/synth.so ] || exit 8\n" + printed(catalogue({"a"})));
  EXPECT_EQ(indexer.run().error().text(), "Native catalog worker failed or crashed; saved states remain available.");
  const auto with_module = scan_native_catalog(indexer.path(), "/bundles/synth.clap", kPlugin,
                                               std::filesystem::path("/modules/synth.so"), std::atomic<bool>{false});
  ASSERT_TRUE(with_module.has_value()) << with_module.error().text();
  EXPECT_EQ(keys_of(*with_module), std::vector<std::string>{"a"});
}

TEST(NativeCatalogScanThread, CombinesTheWorkerWithTheFactoryScanBesideIt) {
  StandInIndexer indexer(printed(catalogue({"a"})));
  NativeCatalogScanJob job;
  job.worker = indexer.request();
  job.factory_scan = [](const std::atomic<bool>&) -> CatalogOutcome { return catalogue({"f"}); };
  auto scan = NativeCatalogScan::start(job);
  ASSERT_TRUE(scan.has_value());
  const auto merged = scan->join();
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  EXPECT_EQ(keys_of(*merged), (std::vector<std::string>{"a", "f"}));

  // A factory scan that fails by a fault stops only itself.
  job.factory_scan = [](const std::atomic<bool>&) -> CatalogOutcome { throw std::runtime_error("fault"); };
  // file_index_run gives the two outcomes uncombined, so the thrown fault can be seen on the
  // factory side while the worker's catalogue is intact. native_catalog_scan below runs the same
  // job again and merges it to a partial result.
  const auto outcomes = file_index_run(job);
  ASSERT_TRUE(outcomes.factory && !*outcomes.factory);
  EXPECT_EQ(outcomes.factory->error().kind, CatalogError::Kind::file_indexing_stopped);
  EXPECT_EQ(outcomes.factory->error().text(), "File indexing stopped.");
  EXPECT_TRUE(outcomes.worker.has_value() && outcomes.worker->has_value());
  EXPECT_EQ(keys_of(*native_catalog_scan(job)), std::vector<std::string>{"a"});
  EXPECT_TRUE(native_catalog_scan(job)->partial);

  const auto no_source = native_catalog_scan(NativeCatalogScanJob{});
  EXPECT_EQ(no_source.error().kind, CatalogError::Kind::no_source);
  EXPECT_EQ(no_source.error().text(), "No usable preset source.");
}

TEST(NativeCatalogScanThread, DroppingTheScanCancelsTheWorker) {
  StandInIndexer indexer("sleep 30");
  NativeCatalogScanJob job;
  job.worker = indexer.request();
  // Taken before the move, since the job handed to start can no longer be relied on. The flag is
  // shared, so it can be read after the scan is gone.
  const auto cancel = job.cancel;
  const auto start = std::chrono::steady_clock::now();
  {
    auto scan = NativeCatalogScan::start(std::move(job));
    ASSERT_TRUE(scan.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cancel->load());
  // The script sleeps for 30 seconds, so a drop that waited it out would exceed the 10 allowed
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
