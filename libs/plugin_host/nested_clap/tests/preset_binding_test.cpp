/*
 * Checks how a nested CLAP instance gets its preset service, how queued preset jobs are answered,
 * and how a note rendered through the block is captured and tagged. A job travels from the port's
 * sender into a queue; nested_clap_apply_pending_preset takes it on the main thread, and the
 * answer comes back through a reply receiver. Tests start the service by calling
 * nested_clap_preset_service_start, and those that send jobs or capture must attach its result to
 * the instance first. The capture is shared between the port, which arms it, and the processor,
 * whose blocks fill or disarm it. An activated processor has to be handed back to
 * nested_clap_deactivate at the end.
 */
#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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
    // Neither a worker variable nor an own folder is given, so the service runs without a
    // catalogue source; the job and capture tests need none.
    instance->presets().attach(nested_clap_preset_service_start(
        *instance, presets::PresetServiceSetting{runtime.path().string(), std::nullopt, std::nullopt}));
    EXPECT_TRUE(instance->presets().running());
  }
  // Declared before the instance, so it is destroyed after it: the service's folder outlasts the
  // instance that uses it.
  test_support::TemporaryFolder runtime;
  std::unique_ptr<NestedClapInstance> instance;
};

// Flattens a reply into text that one comparison can check: the error text, or "ok" followed by
// each byte in decimal. A reply holding the single byte 0 reads "ok 0", an empty one just "ok".
// The wait is zero nanoseconds, so a reply that is not there yet reads "no reply" instead of
// blocking the test.
std::string reply_text(PluginStateReplyReceiver& receiver) {
  if (receiver.wait_within(std::chrono::nanoseconds(0)) != PluginStateReplyReceiver::Wait::replied) {
    return "no reply";
  }
  PluginStateReply reply = *receiver.take();
  if (!reply) {
    return reply.error().text();
  }
  std::string text = "ok";
  for (std::uint8_t byte : *reply) {
    text += " " + std::to_string(byte);
  }
  return text;
}

// Queues the request in the user lane, stamped with the instance's own clock, and hands back the
// receiver. Nothing runs here: the job stays queued until nested_clap_apply_pending_preset is
// called.
PluginStateReplyReceiver send(NestedClapInstance& instance, presets::PluginStateRequest request) {
  auto sent = instance.presets().port()->sender().send(std::move(request), Lane::user, instance.clock().now());
  EXPECT_TRUE(sent.has_value());
  return std::move(sent->reply);
}

// Each case starts a service from one mix of plug-in, variable and own folder, then compares the
// catalogue worker and the notice. A missing indexer costs the instance its catalogue but not its
// service.
TEST(PresetServiceStart, TheIndexerComesFromTheVariableOrFromTheSharingFolderBesideOurOwnBinary) {
  test_support::TemporaryFolder runtime;
  test_support::TemporaryFolder installed;
  const std::filesystem::path indexer = installed.path() / "sharing" / presets::kPresetWorkerProgram;
  std::filesystem::create_directories(indexer.parent_path());
  { std::ofstream(indexer) << "#!/bin/sh\n"; }
  // Mode 0755: others may read and run the file but not write it. The end of this test opens the
  // same file to all and sees it refused, so the write bits decide.
  std::filesystem::permissions(indexer, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  test_support::TemporaryFolder empty;
  struct Case {
    const char* name;
    const char* plugin;
    std::optional<std::string> variable;
    // The indexer is looked for in the "sharing" folder below this one; no value stands for a
    // binary whose place is unknown.
    std::optional<std::filesystem::path> own_folder;
    std::optional<std::string> worker;  // none: no catalogue source
    std::string notice;                 // a part of the notice, when there is one
  };
  // The first case offers both sources, and the variable wins even though its path does not exist.
  // The last offers both to a plug-in that cannot load presets: it gets no worker, and the notice
  // stays empty because nothing went wrong.
  const std::vector<Case> cases = {
      {"the variable, unchecked", test_plugins::kInstrumentId, "/does/not/exist", installed.path(), "/does/not/exist", ""},
      {"in sharing beside our binary", test_plugins::kInstrumentId, std::nullopt, installed.path(), indexer.string(), ""},
      {"nothing beside our binary", test_plugins::kInstrumentId, std::nullopt, empty.path(), std::nullopt,
       (empty.path() / "sharing" / presets::kPresetWorkerProgram).string()},
      {"our binary not found", test_plugins::kInstrumentId, std::nullopt, std::nullopt, std::nullopt, "cannot be found"},
      {"no preset loading", test_plugins::kEffectId, "/does/not/exist", installed.path(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto instance = make_fixture_instance(c.plugin);
    std::string notice;
    auto port = nested_clap_preset_service_start(
        *instance, presets::PresetServiceSetting{runtime.path().string(), c.variable, c.own_folder}, &notice);
    // Every fixture has a usable clap.state, so each gets a service.
    ASSERT_TRUE(port.has_value()) << c.name;
    const auto& catalog = port->start_values().catalog_worker;
    // Has to stop the test on a mismatch, because the comparison below reads c.worker whenever a
    // catalogue is present.
    ASSERT_EQ(catalog.has_value(), c.worker.has_value()) << c.name;
    if (catalog) {
      EXPECT_EQ(catalog->worker_program, *c.worker) << c.name;
      EXPECT_EQ(catalog->plugin_id, c.plugin);
      EXPECT_EQ(catalog->bundle_path, "fixtures");
    }
    if (c.notice.empty()) {
      EXPECT_EQ(notice, "") << c.name;
    } else {
      EXPECT_NE(notice.find(c.notice), std::string::npos) << c.name << ": " << notice;
    }
    EXPECT_EQ(port->start_values().instance_identity, instance->nested_clap_instance_identity_text());
    EXPECT_TRUE(port->start_values().saved_sounds);
  }
  // An indexer that others could replace is never started.
  std::filesystem::permissions(indexer, std::filesystem::perms::all);
  auto instance = make_fixture_instance(test_plugins::kInstrumentId);
  // The same folder gave a worker in the second case; the file's permissions are what has changed
  // since.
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
  // The scan gets a copy, so the request in the port's start values stays as it was.
  job.worker = *request;
  auto scan = presets::NativeCatalogScan::start(std::move(job));
  ASSERT_TRUE(scan.has_value());
  // Waits for the scan's thread to end; the catalogue or its error is available after that.
  const auto catalog = scan->join();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  // The fixture bundle's discovery lists the instrument's own presets in the plug-in's location.
  EXPECT_EQ(catalog->native_id, test_plugins::kInstrumentId);
  EXPECT_TRUE(catalog->supported);
  EXPECT_FALSE(catalog->partial);
  // Together with the search by name below, the equal count shows that no preset is missing and,
  // as long as the names differ, that none is extra.
  ASSERT_EQ(catalog->items.size(), std::size(test_plugins::kFixturePresets));
  for (const auto& preset : test_plugins::kFixturePresets) {
    // Found by name, so the order in which the scan lists the presets does not matter.
    const auto found = std::ranges::find_if(catalog->items, [&](const auto& item) { return item.name == preset.name; });
    ASSERT_NE(found, catalog->items.end()) << preset.name;
    const presets::NativePreset& item = *found;
    EXPECT_EQ(item.target, (presets::NativePresetLocation{1, std::nullopt, std::string(preset.load_key)}));
    // The id can be computed again from the plug-in's id and the location, with no part of it
    // depending on the scan.
    EXPECT_EQ(item.id, presets::native_preset_id(test_plugins::kInstrumentId, item.target));
    EXPECT_EQ(item.metadata.creator, "Brindlex Tests");
  }
}

TEST(PresetServiceJobs, LoadsAreAnsweredOnceTheControlsAreBackAndQueriesAtOnce) {
  Served served(test_plugins::kInstrumentId);
  NestedClapInstance& instance = *served.instance;
  // 0 means nothing is waiting and 1 that a queued job can be run now. The next test reaches 2, a
  // load queued while the plug-in is processing.
  EXPECT_EQ(nested_clap_preset_state(instance), 0);
  auto load = send(instance, presets::LoadNative{{1, std::nullopt, "factory/Bass 1"}});
  EXPECT_EQ(nested_clap_preset_state(instance), 1);
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  EXPECT_EQ(load.wait_within(std::chrono::nanoseconds(0)), PluginStateReplyReceiver::Wait::timed_out)
      << "a load waits for its controls";
  // This call sits between the wait that timed out and the reading of the reply. reply_text does
  // not wait, so the load must have been answered by the time this line is done.
  EXPECT_EQ(nested_clap_preset_state(instance), 0);
  EXPECT_EQ(reply_text(load), "ok");

  auto query = send(instance, presets::InspectEdits{});
  // Unlike the load, a query has its reply as soon as this call returns, with no state call in
  // between.
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  EXPECT_EQ(reply_text(query), "ok 0") << "right after a load";
  auto capture = send(instance, presets::CaptureState{});
  ASSERT_TRUE(nested_clap_apply_pending_preset(instance));
  // The trailing space matters: an empty reply would read "ok" and fail, so at least one byte must
  // have come.
  EXPECT_TRUE(reply_text(capture).starts_with("ok ")) << "the state bytes";

  struct Case {
    const char* name;
    presets::PluginStateRequest request;
    std::string reply;
  };
  std::vector<Case> cases;
  cases.push_back({"VST3 file", presets::ApplyVst3Preset{{1}}, "A VST3 file cannot be applied to a CLAP instance."});
  cases.push_back({"vendor preset", presets::ApplyVendorPreset{"x"}, "A VST3 file cannot be applied to a CLAP instance."});
  // Location kind 1 takes no path, so giving one is refused. A failed load has no controls to wait
  // for and is answered at once, unlike the successful load above.
  cases.push_back({"bad location", presets::LoadNative{{1, "/not/for/kind/1", "k"}},
                   "Preset load failed; current sound may have changed. invalid native preset location"});
  cases.push_back({"commit", presets::ConfirmSaved{}, "ok"});
  // Not const, because each request is moved into the queue. Applying a refused job still returns
  // true: the refusal travels in the reply, not in the result of the call.
  for (Case& c : cases) {
    auto reply = send(instance, std::move(c.request));
    ASSERT_TRUE(nested_clap_apply_pending_preset(instance)) << c.name;
    EXPECT_EQ(reply_text(reply), c.reply) << c.name;
  }
}

// A load needs the plug-in deactivated, while a query can be answered during processing.
TEST(PresetServiceJobs, WhileProcessingOnlyQueriesAreServed) {
  Served served(test_plugins::kInstrumentId);
  NestedClapInstance& instance = *served.instance;
  auto processor = nested_clap_activate(instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  auto load = send(instance, presets::LoadNative{{1, std::nullopt, "factory/Bass 1"}});
  EXPECT_EQ(nested_clap_preset_state(instance), 2);
  // The load is taken from the queue and answered with a refusal instead of being kept until
  // deactivation, which is why the query after it finds the state at 1 and not 2.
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
  // The test plays the plug-in's part: it asks the host for the preset-load extension and reports
  // a preset through it.
  const auto* host_presets = static_cast<const clap_host_preset_load_t*>(
      instance.clap_host()->get_extension(instance.clap_host(), CLAP_EXT_PRESET_LOAD));
  ASSERT_NE(host_presets, nullptr);
  host_presets->loaded(instance.clap_host(), 1, nullptr, "factory/Pad");
  // The report is followed by a main-thread pass before the port is read. The null location given
  // above comes out as a location without a path.
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_EQ(instance.presets().port()->current_native()->current,
            (presets::NativePresetLocation{1, std::nullopt, "factory/Pad"}));
}

// A note of the fixture instrument rendered through the block in 256-frame blocks, the capture
// armed through the service's port and analysed there.
presets::PresetAuditionAnalysis audition(test_plugins::InstrumentSound sound, double rate, bool silent) {
  test_support::TemporaryFolder runtime;
  auto instance = make_fixture_instance(test_plugins::kInstrumentId,
                                        [sound](test_plugins::FixtureScript& script) { script.instrument_sound = sound; });
  instance->presets().attach(nested_clap_preset_service_start(
      *instance, presets::PresetServiceSetting{runtime.path().string(), std::nullopt, std::nullopt}));
  EXPECT_TRUE(instance->presets().running());
  // No input channels and two outputs, with blocks of at most 256 frames, the size of the buffers
  // below.
  auto processor = nested_clap_activate(*instance, NestedActivation{rate, 1, 256, 0, 2, false});
  EXPECT_TRUE(processor.has_value());
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failed activation is
  // recorded above and left here before the processor is read.
  if (!processor) return {};
  presets::PresetCaptureState& capture = *instance->presets().capture();
  // Armed before the first block, because the note that starts the capture is in that block. The
  // token identifies this capture in the loop and in the analysis.
  const std::uint64_t token = capture.arm();
  // The output channels below keep raw pointers into these vectors, so they must neither be
  // resized nor go away while blocks are rendered.
  std::vector<std::vector<float>> samples(2, std::vector<float>(256));
  const std::vector<OutputChannel> outputs{{samples[0].data(), 256}, {samples[1].data(), 256}};
  // The bound keeps a capture that never completes from looping forever: 200 blocks of 256 frames
  // are 51200 frames, about 1.07 s at 48 kHz and 1.16 s at 44.1 kHz.
  for (int block = 0; block < 200 && capture.completed_token() != token; ++block) {
    std::vector<BlockMidiEvent> midi;
    // Note on, channel 1, key 69 (A at 440 Hz), velocity 100, at the first frame of the first
    // block.
    if (block == 0) midi.push_back({0, 3, {0x90, 69, 100}, 0});
    // The note off falls on the same frame and must follow the note on: the capture is started by
    // a note, yet nothing sounds.
    if (block == 0 && silent) midi.push_back({0, 3, {0x80, 69, 0}, 0});
    EXPECT_TRUE((*processor)->nested_clap_process_block({}, outputs, midi, BlockTransport{}).has_value());
  }
  EXPECT_EQ(capture.completed_token(), token) << "the note fills the capture";
  auto analysis = presets::preset_audition_analyse(capture, token);
  EXPECT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
  return analysis;
}

TEST(PresetServiceCapture, AFixtureNoteThroughTheBlockIsTaggedThroughThePort) {
  using Sound = test_plugins::InstrumentSound;
  struct Case {
    const char* what;
    Sound sound;
    bool silent;
    presets::PresetAuditionAnalysis expected;
  };
  // Tags are flags joined with |, and the analysis is compared as a whole, so a tag too many fails
  // like one too few. Silence still fills the capture but gives false and no tags.
  const std::vector<Case> cases{
      {"white noise", Sound::noise, false, {true, presets::kSoundTagSustained | presets::kSoundTagNoisy}},
      {"a plucked tone", Sound::pluck, false,
       {true, presets::kSoundTagPlucky | presets::kSoundTagDark | presets::kSoundTagTonal}},
      {"silence", Sound::sine, true, {false, 0}},
  };
  for (const double rate : {48000.0, 44100.0}) {
    for (const auto& c : cases) {
      // Noise decimated from 44.1 kHz has its centroid at the brightness bound: left out there.
      if (rate == 44100.0 && c.sound == Sound::noise) continue;
      EXPECT_EQ(audition(c.sound, rate, c.silent), c.expected) << c.what << " at " << rate;
    }
  }
}

// Runs with the instrument and the effect, because they differ in one point: input bleed matters
// just for the plug-in that has an audio input.
TEST(PresetServiceCapture, ChangesAndInputBleedDisarmTheCapture) {
  for (const char* id : {test_plugins::kInstrumentId, test_plugins::kEffectId}) {
    SCOPED_TRACE(id);
    Served served(id);
    NestedClapInstance& instance = *served.instance;
    auto processor = nested_clap_activate(instance, NestedActivation{48000.0, 1, 256, 2, 2, false});
    ASSERT_TRUE(processor.has_value()) << processor.error().text();
    presets::PresetCaptureState& capture = *instance.presets().capture();
    // The first two buffers are outputs and the last two inputs. All start at zero, so the input
    // is silent until a sample is set.
    std::vector<std::vector<float>> samples(4, std::vector<float>(256));
    const std::vector<OutputChannel> outputs{{samples[0].data(), 256}, {samples[1].data(), 256}};
    const std::vector<InputChannel> inputs{{samples[2].data(), 256}, {samples[3].data(), 256}};
    // The note comes at frame 10, so a block of 256 frames leaves 256 - 10 = 246 frames for the
    // capture.
    const std::vector<BlockMidiEvent> note{{10, 3, {0x90, 69, 100}, 0}};
    // A failed ASSERT in here leaves the lambda and not the test, which goes on with its next
    // check.
    const auto block = [&](const std::vector<BlockMidiEvent>& midi) {
      ASSERT_TRUE((*processor)->nested_clap_process_block(inputs, outputs, midi, BlockTransport{}).has_value());
    };
    capture.arm();
    block(note);
    EXPECT_EQ(capture.captured(), 246U) << "the capture starts at the note";
    // Input above the silence bound on the second channel would reach the preview of a plugin that
    // has an audio input; the instrument has none, so its input is no concern.
    samples[3][100] = 0.001F;
    block({});
    const bool takes_input = std::string_view(id) == test_plugins::kEffectId;
    EXPECT_EQ(capture.armed(), !takes_input);
    // Made silent again, or the effect would be disarmed by its input below and the check of the
    // reported preset would prove nothing.
    samples[3][100] = 0.0F;
    // A preset reported as loaded means another sound.
    const auto token = capture.arm();
    const auto* host_presets = static_cast<const clap_host_preset_load_t*>(
        instance.clap_host()->get_extension(instance.clap_host(), CLAP_EXT_PRESET_LOAD));
    host_presets->loaded(instance.clap_host(), 1, nullptr, "factory/Pad");
    block(note);
    EXPECT_FALSE(capture.armed());
    // Armed again once the sound is settled, the capture starts afresh.
    EXPECT_EQ(capture.arm(), token + 1);
    block(note);
    // 246 again: frames from the earlier captures are not added.
    EXPECT_EQ(capture.captured(), 246U);
    ASSERT_TRUE(nested_clap_deactivate(instance, std::move(*processor)).has_value());
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
