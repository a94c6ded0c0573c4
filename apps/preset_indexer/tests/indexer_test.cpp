// brindlex-preset-indexer as the plugin runs it: the real program, the zam-plugins bundles and the
// discovery fixture bundle playing fault scenarios, through the same catalogue scan the plugin uses.
#include "brindlex/preset_indexer/indexer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"
#include "brindlex/plugin_host/presets/native_catalog_state.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::preset_indexer {
namespace {

namespace fs = std::filesystem;
namespace presets = plugin_host::presets;
using namespace std::chrono_literals;

// preset() writes this id into the fixture's plugin calls and scan() asks for the same one, so the
// two must stay equal for the presets to be listed.
constexpr std::string_view kPluginId = "org.example.fixture";

// The status starts at -1, which the indexer never returns itself: its own results are 0 and 2.
struct Run {
  int status = -1;
  std::string output;
  std::string errors;
};

Run run_indexer(const std::vector<std::string>& arguments) {
  test_support::RunningProgram program(BRINDLEX_PRESET_INDEXER, arguments, {});
  Run run;
  // No exit status within 60 seconds becomes -1, so it fails a test that expects 0 as well as one
  // that expects 2. The wait is longer than the 30 seconds a catalogue scan may take, so a --check
  // run can report its own timeout first.
  run.status = program.wait_for_exit(60s).value_or(-1);
  run.output = program.stdout_text();
  run.errors = program.stderr_text();
  return run;
}

TEST(IndexerMode, IsChosenByTheCountAndTheExactFirstArgument) {
  using Mode = IndexerMode;
  // The count decides before the text does: "--check" with one more argument is not the self-test,
  // which needs exactly three, but a discovery whose bundle path is "--check". A differently cased
  // "--CHECK" with three arguments is likewise a bundle path, followed by an id and a module.
  const std::vector<std::pair<std::vector<std::string>, Mode>> cases = {
      {{}, Mode::usage},
      {{"--capabilities"}, Mode::capabilities},
      {{"--Capabilities"}, Mode::usage},
      {{"/bundle.clap"}, Mode::usage},
      {{"--capabilities", "x"}, Mode::discovery},
      {{"--check", "x"}, Mode::discovery},
      {{"--check", "/bundle.clap", "id"}, Mode::self_test},
      {{"--CHECK", "/bundle.clap", "id"}, Mode::discovery},
      {{"/bundle.clap", "id"}, Mode::discovery},
      {{"/bundle.clap", "id", "/module.so"}, Mode::discovery},
      {{"/bundle.clap", "id", "/module.so", "more"}, Mode::usage},
  };
  for (const auto& [arguments, mode] : cases) {
    EXPECT_EQ(indexer_mode(arguments), mode) << (arguments.empty() ? "(none)" : arguments[0]) << " " << arguments.size();
  }
}

TEST(IndexerProgram, ReportsItsCapabilitiesAndRefusesWhatIsNoMode) {
  const auto capabilities = run_indexer({"--capabilities"});
  EXPECT_EQ(capabilities.status, 0);
  EXPECT_EQ(capabilities.output, "{\"schema_version\":1,\"clap_preset_discovery\":true,\"preset_index_v2\":true}\n");
  // The 73 bytes include the final line feed.
  EXPECT_EQ(capabilities.output.size(), 73U);

  // Zero, one and four arguments reach the usage branch; two or three never do, whatever they say.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--capabilitie"}, {"a", "b", "c", "d"}}) {
    const auto usage = run_indexer(arguments);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.output, "");
    EXPECT_EQ(usage.errors, "expected absolute CLAP bundle, native plugin ID, and optional hosted module\n");
    // The usage constant ends in a line feed that indexer_main cuts off and report_failure adds
    // again, so 76 bytes means exactly one line feed.
    EXPECT_EQ(usage.errors.size(), 76U);
  }
  // Two arguments always select discovery, so these pass the mode choice and are refused by the
  // discovery call itself, with its own error text instead of the usage line. None of the three
  // first arguments is an absolute path.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--capabilities", "x"}, {"--check", "x"}, {"relative.clap", "id"}}) {
    const auto refused = run_indexer(arguments);
    EXPECT_EQ(refused.status, 2) << arguments[0];
    EXPECT_EQ(refused.output, "") << arguments[0];
    EXPECT_EQ(refused.errors, "invalid discovery request\n") << arguments[0];
  }
}

TEST(IndexerProgram, ChecksEveryZamPluginsBundle) {
  std::vector<fs::path> bundles;
  for (const auto& entry : fs::directory_iterator("/usr/lib/clap")) {
    if (entry.path().extension() == ".clap") bundles.push_back(entry.path());
  }
  // Stops the test here, because with an empty list the loop below would check nothing and still
  // pass.
  ASSERT_GE(bundles.size(), 17U) << "the zam-plugins bundles are installed for these tests";
  // Directory iteration has no specified order; sorting makes failures appear in the same order on
  // each run.
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) {
    const std::string id = "urn:zamaudio:" + bundle.stem().string();
    const auto check = run_indexer({"--check", bundle.string(), id});
    EXPECT_EQ(check.status, 0) << bundle << check.errors;
    // A plugin without preset support is a result and not a failure: status 0, supported=false and
    // no items.
    EXPECT_EQ(check.output, "supported=false partial=false presets=0 first=(none) described=0 metadata_sample=[]\n")
        << bundle;
    // The discovery form itself: the empty catalogue for the id asked for, as one line.
    const auto listed = run_indexer({bundle.string(), id});
    EXPECT_EQ(listed.status, 0) << bundle;
    EXPECT_EQ(listed.output, R"({"native_id":")" + id + R"(","supported":false,"partial":false,"items":[]})" "\n");
  }
}

// A copy of the fixture bundle under its own name, with its scenario beside it.
class FixtureBundle {
 public:
  // plugin_calls is the inside of a JSON array: calls separated by commas, without the outer
  // brackets. An empty string gives a provider that makes no calls.
  explicit FixtureBundle(const std::string& plugin_calls) : path_(folder_.path() / "fixture.clap") {
    fs::copy_file(BRINDLEX_PRESET_DISCOVERY_FIXTURE, path_);
    test_support::write_file_content(path_.string() + ".scenario.json",
                                     R"({"providers":[{"id":"p","locations":[{"kind":1,"location":null}],"plugin_calls":[)" +
                                         plugin_calls + "]}]}");
  }
  [[nodiscard]] std::string path() const { return path_.string(); }
  // The cancel flag is never set, so the scan ends only by a result, a failure or its own time
  // limit.
  [[nodiscard]] presets::CatalogOutcome scan() const {
    const std::atomic<bool> cancel{false};
    return presets::scan_native_catalog(BRINDLEX_PRESET_INDEXER, path_, kPluginId, std::nullopt, cancel);
  }

 private:
  // Must be declared before path_, whose initialiser reads the folder's path.
  test_support::TemporaryFolder folder_;
  fs::path path_;
};

// The name is raw JSON with its own quotes, so that callers can write escapes, while the key is
// put in quotes here. The result is two calls: name "Bass" with key 1 gives
// ["begin","Bass","1"],["plugin","clap","org.example.fixture"].
std::string preset(const std::string& name, const std::string& key) {
  return R"(["begin",)" + name + R"(,")" + key + R"("],["plugin","clap",")" + std::string(kPluginId) + R"("])";
}

// The feature call stands between Bass and Chord and so belongs to Bass, the preset begun last.
// The quoted name is given fifth although it sorts first, which lets the tests see that the
// catalogue is ordered by name.
const std::string kSixPresets = preset(R"("Bass")", "1") + "," + R"(["feature","bass"],)" + preset(R"("Chord")", "2") + "," +
                                preset(R"("Drone")", "3") + "," + preset(R"("Echo")", "4") + "," +
                                preset(R"("A \"quoted\" pad")", "5") + "," + preset(R"("Flute")", "6");

TEST(IndexerProgram, TheSelfTestSummarisesTheCatalogue) {
  const FixtureBundle bundle(kSixPresets);
  const auto check = run_indexer({"--check", bundle.path(), std::string(kPluginId)});
  EXPECT_EQ(check.status, 0) << check.errors;
  // Only Bass has a tag, hence described=1. The sample ends after four of the six items, so Echo
  // and Flute are counted but not shown.
  EXPECT_EQ(check.output,
            "supported=true partial=false presets=6 first=\"A \\\"quoted\\\" pad\" described=1 metadata_sample=["
            "\"A \\\"quoted\\\" pad\" {tags=[] creator=\"\" folder=\"\" sound_tags=0}, "
            "\"Bass\" {tags=[\"bass\"] creator=\"\" folder=\"\" sound_tags=0}, "
            "\"Chord\" {tags=[] creator=\"\" folder=\"\" sound_tags=0}, "
            "\"Drone\" {tags=[] creator=\"\" folder=\"\" sound_tags=0}]\n");

  // A bundle whose entry refuses to start: the child's own words stay in the child.
  const FixtureBundle refusing("");
  // Replaces the scenario the constructor has just written.
  test_support::write_file_content(refusing.path() + ".scenario.json", R"({"init":false})");
  const auto failed = run_indexer({"--check", refusing.path(), std::string(kPluginId)});
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.output, "");
  // This is the text of the scan in the --check process, which runs a second indexer as its
  // worker.
  EXPECT_EQ(failed.errors, "Native catalog worker failed or crashed; saved states remain available.\n");
}

TEST(IndexerProgram, ANativeIdThatIsNotTextIsReadWithReplacementCharacters) {
  // The id as the plugin names itself once the 0xFF byte has become U+FFFD.
  const FixtureBundle bundle(R"(["begin","Lead","1"],["plugin","clap","my\ufffdsynth"])");
  // The byte 0xFF never occurs in UTF-8. indexer_main replaces it before discovery, so the id
  // asked for equals the one the fixture declares, and the catalogue prints it as the bytes EF BF
  // BD.
  const auto listed = run_indexer({bundle.path(), "my\xffsynth"});
  EXPECT_EQ(listed.status, 0) << listed.errors;
  EXPECT_TRUE(base::is_valid_utf8(listed.output)) << listed.output;
  EXPECT_TRUE(listed.output.starts_with("{\"native_id\":\"my\xef\xbf\xbd" "synth\",\"supported\":true,\"partial\":false,\"items\":["))
      << listed.output;
  EXPECT_NE(listed.output.find(R"("name":"Lead")"), std::string::npos) << listed.output;

  const auto check = run_indexer({"--check", bundle.path(), "my\xffsynth"});
  EXPECT_EQ(check.status, 0) << check.errors;
  // The space after the count keeps presets=10 from matching.
  EXPECT_TRUE(check.output.starts_with("supported=true partial=false presets=1 ")) << check.output;
}

// Keys of control characters print six times their length: a thousand presets that the raw measure
// admits would print 24 MB, past what the scan reads. The indexer stops before that, partial.
TEST(IndexerCatalogue, StopsBeforeThePrintedCataloguePassesWhatTheScanReads) {
  const auto listed = FixtureBundle(R"(["many","1000","\u0001","4000",")" + std::string(kPluginId) + R"("])").scan();
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_TRUE(listed->partial);
  // The added byte is the line feed the indexer writes after the JSON.
  const std::size_t printed = presets::native_preset_catalog_to_json(*listed).size() + 1;
  // One item printed in a catalogue of its own, so the size also holds the surrounding fields and
  // slightly exceeds what the item adds to a longer list.
  const std::size_t one_item = presets::native_preset_catalog_to_json({"", false, false, {listed->items.front()}}).size();
  EXPECT_LE(printed, presets::kCatalogWorkerStdoutBytes);
  // Together with the check above this pins the stopping point from both sides: the output fits,
  // and about one more item would not.
  EXPECT_GT(printed + one_item, presets::kCatalogWorkerStdoutBytes) << "stopped " << listed->items.size() << " items early";
}

// The plugin's own presets through the real indexer and a factory tree of the same plugin, scanned
// side by side by the supervisor, give one merged catalogue: the worker's entries first.
TEST(IndexerCatalogue, TheWorkerAndAFactoryTreeMergeThroughTheSupervisor) {
  const FixtureBundle bundle(kSixPresets);
  test_support::TemporaryFolder base;
  const fs::path bank = base.path() / "Vital" / "Factory" / "Presets";
  fs::create_directories(bank);
  // The file's content holds no preset name; the entry appears as Wide, after the file.
  test_support::write_file_content(bank / "Wide.vital", R"({"author":"F","settings":{},"synth_version":"1"})");
  presets::FactorySource source;
  source.native_plugin_id = std::string(kPluginId);
  source.format = presets::FactoryFormat::vital;
  source.vendor_folders = {base.path() / "Vital"};
  presets::FactorySourceChain chain{{source}};
  presets::factory_source_attach(chain, base.path());
  presets::NativeCatalogState state(
      presets::CatalogWorkerRequest{bundle.path(), true, std::string(kPluginId), std::nullopt, BRINDLEX_PRESET_INDEXER});
  state.set_factory_sources(chain);
  (void)test_support::eventually(
      [&] {
        // Refreshing comes before the scanning check in each pass, so the wait cannot end before a
        // refresh has been requested.
        state.native_catalog_refresh(false);
        return !state.scanning();
      },
      60s, 5ms);
  // The outer value says that a scan has ended, the inner one that it succeeded. Both must hold
  // before the entries are read.
  ASSERT_TRUE(state.outcome().has_value());
  ASSERT_TRUE(state.outcome()->has_value()) << state.outcome()->error().text();
  std::vector<std::string> names;
  for (const auto& entry : state.visible()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A \"quoted\" pad", "Bass", "Chord", "Drone", "Echo", "Flute", "Wide"}));
  // Wide is last in the merged list, so back() is the factory tree's entry and not one of the
  // worker's.
  EXPECT_EQ(state.visible().back().target.load_key, "qx:factory:vital-json:1");
  EXPECT_EQ(state.native_catalog_status_text().status, plugin_bridge::NativeCatalogStatus::supported);
}

// What a plugin does while its presets are listed ends at most the indexer's process.
TEST(IndexerContainment, APluginsFaultsStayInTheWorker) {
  // The abort follows six complete presets, yet the outcome is an error: what a crashed worker had
  // listed so far is not kept.
  EXPECT_EQ(FixtureBundle(kSixPresets + R"(,["abort"])").scan().error().text(),
            "Native catalog worker failed or crashed; saved states remain available.");
  // Its own prints reach neither the catalogue nor the error limit; a thread it leaves behind and a
  // program it starts do not stop the result.
  for (const std::string& fault : {std::string(R"(["print","20971520"])"), std::string(R"(["print_error","5120"])"),
                                   std::string(R"(["thread"])"), std::string(R"(["spawn","sleep 60"])")}) {
    // The spawned sleep lasts longer than the scan's 30 seconds, so a scan that waited for that
    // program would time out instead of returning the six items. The print fault writes 20 MiB.
    const auto listed = FixtureBundle(kSixPresets + "," + fault).scan();
    ASSERT_TRUE(listed.has_value()) << fault << ": " << listed.error().text();
    EXPECT_EQ(listed->items.size(), 6U) << fault;
  }
}

// The plugin sleeps for 60 seconds, so finishing under 40 shows that the scan stopped it and did
// not wait for it; the ten seconds above the limit allow for starting and stopping the process.
TEST(IndexerContainment, AHangingPluginIsStoppedAfter30Seconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FixtureBundle(R"(["sleep","60"])").scan().error().text(),
            "Native catalog scan exceeded 30 seconds and was stopped. Try refreshing the sounds list.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

}  // namespace
}  // namespace brindlex::preset_indexer
