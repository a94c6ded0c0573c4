#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"
#include "brindlex/plugin_host/presets/preset_worker.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "fixture_nested_instance.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using presets::PluginStateReply;
using presets::PluginStateReplyReceiver;
using Lane = presets::PresetJobSender::Lane;

// An instance whose preset service is started by the test, with the test's setting.
struct Served {
  explicit Served(const char* id) : instance(make_fixture_instance(id)) {
    instance->preset_service() = nested_clap_preset_service_start(
        *instance, presets::PresetServiceSetting{runtime.path().string(), std::nullopt, std::nullopt});
    EXPECT_TRUE(instance->preset_service().has_value());
  }
  test_support::TemporaryFolder runtime;
  std::unique_ptr<NestedClapInstance> instance;
};

std::string reply_text(PluginStateReplyReceiver& receiver) {
  if (receiver.wait_until(presets::StateJobClock::now()) != PluginStateReplyReceiver::Wait::replied) {
    return "no reply";
  }
  PluginStateReply reply = *receiver.take();
  if (!reply) {
    return reply.error();
  }
  std::string text = "ok";
  for (std::uint8_t byte : *reply) {
    text += " " + std::to_string(byte);
  }
  return text;
}

PluginStateReplyReceiver send(NestedClapInstance& instance, presets::PluginStateRequest request) {
  auto sent = instance.preset_service()->sender().send(std::move(request), Lane::user);
  EXPECT_TRUE(sent.has_value());
  return std::move(sent->reply);
}

TEST(PresetServiceStart, TheIndexerComesFromTheVariableOrFromBesideOurOwnBinary) {
  test_support::TemporaryFolder runtime;
  test_support::TemporaryFolder installed;
  const std::filesystem::path indexer = installed.path() / presets::kPresetWorkerProgram;
  { std::ofstream(indexer) << "#!/bin/sh\n"; }
  std::filesystem::permissions(indexer, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  test_support::TemporaryFolder empty;
  struct Case {
    const char* name;
    const char* plugin;
    std::optional<std::string> variable;
    std::optional<std::filesystem::path> own_folder;
    std::optional<std::string> worker;  // none: no catalogue source
  };
  const std::vector<Case> cases = {
      {"the variable, unchecked", test_plugins::kInstrumentId, "/does/not/exist", installed.path(), "/does/not/exist"},
      {"beside our binary", test_plugins::kInstrumentId, std::nullopt, installed.path(), indexer.string()},
      {"nothing beside our binary", test_plugins::kInstrumentId, std::nullopt, empty.path(), std::nullopt},
      {"our binary not found", test_plugins::kInstrumentId, std::nullopt, std::nullopt, std::nullopt},
      {"no preset loading", test_plugins::kEffectId, "/does/not/exist", installed.path(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto instance = make_fixture_instance(c.plugin);
    auto port = nested_clap_preset_service_start(*instance, presets::PresetServiceSetting{runtime.path().string(), c.variable, c.own_folder});
    // Every fixture has a usable clap.state, so each gets a service.
    ASSERT_TRUE(port.has_value()) << c.name;
    const auto& catalog = port->start_values().catalog_worker;
    ASSERT_EQ(catalog.has_value(), c.worker.has_value()) << c.name;
    if (catalog) {
      EXPECT_EQ(catalog->worker_program, *c.worker) << c.name;
      EXPECT_EQ(catalog->plugin_id, c.plugin);
      EXPECT_EQ(catalog->bundle_path, "fixtures");
    }
    EXPECT_EQ(port->start_values().instance_identity, instance->nested_clap_instance_identity_text());
    EXPECT_TRUE(port->start_values().saved_sounds);
  }
  // An indexer that others could replace is never started.
  std::filesystem::permissions(indexer, std::filesystem::perms::all);
  auto instance = make_fixture_instance(test_plugins::kInstrumentId);
  auto port = nested_clap_preset_service_start(*instance, presets::PresetServiceSetting{runtime.path().string(), std::nullopt, installed.path()});
  ASSERT_TRUE(port.has_value());
  EXPECT_FALSE(port->start_values().catalog_worker.has_value());
  // A runtime folder the library cannot live in leaves the instance without a service.
  EXPECT_FALSE(nested_clap_preset_service_start(*instance, presets::PresetServiceSetting{indexer.string(), std::nullopt, std::nullopt}));
}

// The request the service start builds for a loaded bundle, run as the catalogue state runs it: on
// the scan's own thread, through the real indexer in a contained worker.
TEST(PresetServiceStart, ItsWorkerRequestRunsThroughTheCatalogueScan) {
  test_support::TemporaryFolder runtime;
  auto created = NestedClapInstance::nested_clap_instance_create(
      NestedClapLoadRequest{BRINDLEX_TEST_PLUGINS_BUNDLE, "scan", test_plugins::kInstrumentId, false, std::nullopt}, false);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  auto port = nested_clap_preset_service_start(
      **created, presets::PresetServiceSetting{runtime.path().string(), std::string(BRINDLEX_PRESET_INDEXER), std::nullopt});
  ASSERT_TRUE(port.has_value());
  const auto& request = port->start_values().catalog_worker;
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->bundle_path, BRINDLEX_TEST_PLUGINS_BUNDLE);

  presets::NativeCatalogScanJob job;
  job.worker = *request;
  auto scan = presets::NativeCatalogScan::start(std::move(job));
  ASSERT_TRUE(scan.has_value());
  const auto catalog = scan->join();
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  // The fixture bundle offers no preset discovery: the catalogue says so, for the plugin asked for.
  EXPECT_EQ(*catalog, (presets::NativePresetCatalog{test_plugins::kInstrumentId, false, false, {}}));
}

TEST(PresetServiceJobs, LoadsAreAnsweredOnceTheControlsAreBackAndQueriesAtOnce) {
  Served served(test_plugins::kInstrumentId);
  NestedClapInstance& instance = *served.instance;
  EXPECT_EQ(nested_clap_preset_state(instance), 0);
  auto load = send(instance, presets::LoadNative{{1, std::nullopt, "factory/Bass 1"}});
  EXPECT_EQ(nested_clap_preset_state(instance), 1);
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  EXPECT_EQ(load.wait_until(presets::StateJobClock::now()), PluginStateReplyReceiver::Wait::timed_out)
      << "a load waits for its controls";
  EXPECT_EQ(nested_clap_preset_state(instance), 0);
  EXPECT_EQ(reply_text(load), "ok");

  auto query = send(instance, presets::InspectEdits{});
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  EXPECT_EQ(reply_text(query), "ok 0") << "right after a load";
  auto capture = send(instance, presets::CaptureState{});
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  EXPECT_TRUE(reply_text(capture).starts_with("ok ")) << "the state bytes";

  struct Case {
    const char* name;
    presets::PluginStateRequest request;
    std::string reply;
  };
  std::vector<Case> cases;
  cases.push_back({"VST3 file", presets::ApplyVst3Preset{{1}}, "A VST3 file cannot be applied to a CLAP instance."});
  cases.push_back({"vendor preset", presets::ApplyVendorPreset{"x"}, "A VST3 file cannot be applied to a CLAP instance."});
  cases.push_back({"bad location", presets::LoadNative{{1, "/not/for/kind/1", "k"}},
                   "Preset load failed; current sound may have changed. invalid native preset location"});
  cases.push_back({"commit", presets::ConfirmSaved{}, "ok"});
  for (Case& c : cases) {
    auto reply = send(instance, std::move(c.request));
    ASSERT_TRUE(nested_clap_apply_pending_preset(instance)) << c.name;
    EXPECT_EQ(reply_text(reply), c.reply) << c.name;
  }
}

TEST(PresetServiceJobs, WhileProcessingOnlyQueriesAreServed) {
  Served served(test_plugins::kInstrumentId);
  NestedClapInstance& instance = *served.instance;
  auto processor = nested_clap_activate(instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  auto load = send(instance, presets::LoadNative{{1, std::nullopt, "factory/Bass 1"}});
  EXPECT_EQ(nested_clap_preset_state(instance), 2);
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  EXPECT_EQ(reply_text(load), "preset state operation requires deactivation");
  auto query = send(instance, presets::InspectEdits{});
  EXPECT_EQ(nested_clap_preset_state(instance), 1);
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  EXPECT_EQ(reply_text(query), "ok 0");
  ASSERT_TRUE(nested_clap_deactivate(instance, std::move(*processor)));
}

TEST(PresetServiceJobs, ThePresetAnInstrumentReportsBecomesTheServicesCurrentOne) {
  Served served(test_plugins::kInstrumentId);
  NestedClapInstance& instance = *served.instance;
  const auto* host_presets = static_cast<const clap_host_preset_load_t*>(
      instance.clap_host()->get_extension(instance.clap_host(), CLAP_EXT_PRESET_LOAD));
  ASSERT_NE(host_presets, nullptr);
  host_presets->loaded(instance.clap_host(), 1, nullptr, "factory/Pad");
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_EQ(instance.preset_service()->current_native()->current,
            (presets::NativePresetLocation{1, std::nullopt, "factory/Pad"}));
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
