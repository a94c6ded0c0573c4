// The VST3 kind's hosted parameter bridge, against zam-plugins VST3 bundles: registration and its
// identities, the control tick in both directions, the audio-side handle with activation, and the
// failures that leave the plugin usable. The daemon's side is played by a stand-in connector that
// keeps the exchange it is given.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"
#include "brindlex/plugin_host/hosted_bridge/slots_test_access.hpp"
#include "brindlex/plugin_host/presets/hosted_preset_channel.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "brindlex/test_support/system_call_probe.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

// Loads installed bundles into JuceVst3NestedAdapter and acts as both neighbours of the plugin:
// the test calls the adapter as the DAW would and works the exchange as the connector would. While
// the adapter is active, pollHostRequests() is the tick that carries commands in and observed
// values out, so a test makes a change, polls, and then looks at the other side. Vst3Bridge
// supplies the bridge opener; Vst3Presets puts a fake preset channel on the adapter, and
// Vst3BridgePresets sends jobs through the bridge's real one. Preset state operations need the
// adapter deactivated first.
BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::plugin_kinds {
namespace {

namespace hb = plugin_host::hosted_bridge;
using namespace std::chrono_literals;

// The bundles named in the tests must be installed here: the tests assert on the loaded adapter
// and do not skip when a bundle is absent.
const juce::File kVst3Folder("/usr/lib/vst3");
// The same outer identity goes into each load, so when a restored and a fresh adapter differ in
// instanceIdentity(), the record and the fresh flag decided it and not this value.
constexpr const char* kOuterIdentity = "0f1e2d3c-4b5a-4697-8a8b-9c9d0e0f1a2b";

// Holds one borrowed exchange at a time, published by the connector's thread and read by the
// test's, with mutex_ guarding both fields. The manifest is a copy and remains after the connector
// stops, while the exchange pointer is cleared. A bridge that restarts runs a new body with a new
// exchange, so a reference fetched earlier must not be used after a restart.
class StandInDaemon {
 public:
  // The returned body blocks until its stop token is set, so it has to run on a thread other than
  // the test's. It captures this, so the daemon must outlive the bridges opened with it; the
  // fixture member does, since test locals and derived members are destroyed before it.
  hb::HostedConnectorBody body() {
    return [this](hb::HostedConnectorContext& context) {
      {
        // The inner block gives the lock back before the wait loop. Held until the stop, it would
        // keep exchange() and manifest() blocked for the connector's whole life. Both fields are
        // set under one lock, so whoever sees the exchange also sees the manifest that belongs to
        // it.
        const std::lock_guard lock(mutex_);
        exchange_ = &context.exchange;
        manifest_ = context.manifest;
      }
      // Notified after the lock is released, so the woken waiter can take the mutex at once.
      changed_.notify_all();
      while (!context.stop->stop_requested()) std::this_thread::sleep_for(1ms);
      const std::lock_guard lock(mutex_);
      // After this a call to exchange() waits for the next connector instead of returning the
      // pointer of one that has stopped.
      exchange_ = nullptr;
    };
  }
  // Waits up to 2 s for a connector to publish its exchange. The predicate covers both a connector
  // that was there before the call and a spurious wake. The reference is borrowed and holds only
  // while that connector runs.
  hb::HostedParameterExchange& exchange() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return exchange_ != nullptr; });
    EXPECT_NE(exchange_, nullptr);
    return *exchange_;
  }
  // Calls exchange() first only for its wait. That call has released the mutex by the time it
  // returns, which matters because std::mutex cannot be locked twice by one thread. The result is
  // a copy the caller can keep.
  hb::HostedBridgeManifest manifest() {
    (void)exchange();
    const std::lock_guard lock(mutex_);
    return *manifest_;
  }
  // Looks an entry up by the plugin's own parameter id and returns a copy, or nullopt when the id
  // was not registered. The named local keeps the manifest alive while the loop walks its
  // bindings.
  std::optional<hb::HostedParameterBinding> binding(uint32_t nativeId) {
    const auto registered = manifest();
    for (const auto& entry : registered.bindings()) {
      if (entry.native_id == nativeId) return entry;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  hb::HostedParameterExchange* exchange_ = nullptr;
  std::optional<hb::HostedBridgeManifest> manifest_;
};

// gtest builds a new fixture for each test, so the open count, the clock and the runtime folder
// start afresh. Adapters live in the test body or in a derived fixture and are therefore destroyed
// before the daemon, the folder and JUCE they depend on.
class Vst3Bridge : public ::testing::Test {
 protected:
  // Builds the callback the adapter opens its bridge with. The kind the adapter passes is ignored
  // in favour of the captured one, which lets a test force a refusal with a kind the bridge does
  // not take. The count goes up before the open, so refused opens are counted too.
  HostedBridgeOpener opener(int kind = BRINDLEX_HOSTED_BRIDGE_KIND_VST3) {
    return [this, kind](int, const char* pluginId, const char* name, const char* key, const char* directory,
                        const uint8_t* document, size_t length, const BrindlexHostedParameterDescriptor* descriptors,
                        uint64_t count, BrindlexHostedBridge** out, char* failure, size_t capacity) {
      ++opens;
      hb::HostedBridgeServices services;
      services.connector = daemon.body();
      const std::filesystem::path folder = runtime.path();
      // The path is captured by value, so this callback does not reach back into the fixture when
      // the bridge asks for the directory.
      services.runtime_directory = [folder] { return std::optional<std::filesystem::path>(folder); };
      services.source_display_name = "Test DAW";
      services.instance_display_name = [](std::string_view plugin, std::string_view) { return std::string(plugin); };
      services.daw_process_id = 4242;
      // With a start wait of zero the tests rely on the daemon's own 2 s wait in exchange() to
      // meet the connector.
      services.start_wait = std::chrono::nanoseconds(0);
      // The bridge's real preset channel. Vst3BridgePresets later finds its service through the
      // bridge handle; Vst3Presets sets its fake on the adapter after loading.
      services.preset_channel = plugin_host::presets::hosted_preset_channel_start;
      return brindlex_hosted_bridge_open_with(services, kind, pluginId, name, key, directory, document, length, descriptors,
                                              count, out, failure, capacity);
    };
  }
  // An empty open stands for the fixture's default opener. With fresh the adapter takes new
  // identities instead of the record's, and with effectOnly it is loaded as a rack insert, for
  // which the opener is not called.
  std::unique_ptr<JuceVst3NestedAdapter> load(const NestedPluginSavedState& record, bool fresh = false, bool effectOnly = false,
                                              HostedBridgeOpener open = {}) {
    // Cleared first, so the text a failed assertion prints belongs to this load and not to an
    // earlier one.
    error.clear();
    return made(JuceVst3NestedAdapter::create(record, kOuterIdentity, fresh, {}, effectOnly, open ? open : opener(), clock), error);
  }
  // The adapters' clock: their program timings move only when a test advances it.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // A record with a format and a path only: no saved state and no bridge identities, as for a
  // plugin inserted for the first time.
  static NestedPluginSavedState recordFor(const char* bundle) {
    NestedPluginSavedState record;
    record.format = kNestedFormatVst3;
    record.bundlePath = kVst3Folder.getChildFile(bundle).getFullPathName();
    return record;
  }
  // The adapter's descriptors carry numeric ids while JUCE gives hosted parameters string ids, so
  // the id is compared in its decimal form. The pointer belongs to the plugin instance and is null
  // when no parameter matches.
  static juce::AudioProcessorParameter* parameterWithId(JuceVst3NestedAdapter& adapter, uint32_t id) {
    for (auto* parameter : adapter.instance().getParameters()) {
      auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
      if (hosted != nullptr && hosted->getParameterID() == juce::String(id)) return parameter;
    }
    return nullptr;
  }
  // Processes one silent stereo block without MIDI. Its 256 frames equal the block size the tests
  // activate with, and it runs on the calling thread, which here is JUCE's message thread.
  static bool runBlock(JuceVst3NestedAdapter& adapter) {
    juce::AudioBuffer<float> audio(2, 256);
    audio.clear();
    juce::MidiBuffer midi;
    return adapter.process(audio, midi, nullptr);
  }

  juce::ScopedJuceInitialiser_GUI juce;
  test_support::TemporaryFolder runtime{"brindlex-vst3-bridge"};
  StandInDaemon daemon;
  juce::String error;
  // Counts calls of the openers from opener(), so an unchanged number shows that a load did not
  // even try to open a bridge.
  int opens = 0;
};

TEST_F(Vst3Bridge, RegistersEveryParameterWithAnIdAndKeepsItsIdentitiesAcrossARestore) {
  auto adapter = load(recordFor("ZamComp.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge()) << adapter->lastError();
  EXPECT_EQ(adapter->lastError(), "");
  // Every parameter with an id is bridged, the DAW's automatable ones and the others.
  const auto manifest = daemon.manifest();
  // Counted from the plugin instance and not from adapter->parameters(), because that list is
  // shorter: it leaves out the parameters the DAW does not automate, which the bridge must still
  // register.
  size_t withId = 0;
  for (auto* parameter : adapter->instance().getParameters()) {
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
    if (hosted != nullptr && hosted->getParameterID().containsOnly("0123456789")) ++withId;
  }
  EXPECT_EQ(manifest.bindings().size(), withId);
  ASSERT_GT(withId, adapter->parameters().size()) << "ZamComp has parameters the DAW does not automate";
  for (const auto& descriptor : adapter->parameters()) {
    const auto binding = daemon.binding(descriptor.id);
    ASSERT_TRUE(binding.has_value()) << descriptor.id;
    EXPECT_NEAR(binding->normalized_value, descriptor.value, 1e-6) << descriptor.id;
  }
  EXPECT_FALSE(adapter->hasPreviewCapture()) << "only an instrument previews its presets";
  EXPECT_TRUE(std::filesystem::is_directory(runtime.path() / "daw-bindings")) << "the DAW binding record is left";

  const juce::String instance = adapter->instanceIdentity();
  EXPECT_EQ(instance.length(), 32);
  EXPECT_TRUE(instance.containsOnly("0123456789abcdef")) << instance;
  EXPECT_EQ(adapter->pluginIdentity(), adapter->savedState().pluginId) << "the hosted plugin's own identity";
  const auto capture = adapter->captureFreshState();
  ASSERT_TRUE(capture) << capture.error().message;
  // Refers into capture, which lives to the end of the test, so the record stays usable after the
  // adapter it came from is reset.
  const NestedPluginSavedState& captured = *capture;
  EXPECT_FALSE(captured.bridgeIdentities.isEmpty());
  // Starts empty, so the empty opaqueState checked below shows that refreshing the bindings brings
  // the identities over without capturing the plugin's state.
  NestedPluginSavedState bindings;
  adapter->refreshSavedBindings(bindings);
  EXPECT_TRUE(bindings.opaqueState.isEmpty());
  EXPECT_EQ(bindings.bridgeIdentities, captured.bridgeIdentities);
  // The first adapter ends before its identity is restored, so the two do not hold the same
  // identity at once.
  adapter.reset();

  // The project's identities come back with it; fresh ones are asked for apart.
  auto restored = load(captured);
  ASSERT_NE(restored, nullptr) << error;
  EXPECT_EQ(restored->instanceIdentity(), instance);
  auto fresh = load(captured, true);
  ASSERT_NE(fresh, nullptr) << error;
  EXPECT_EQ(fresh->instanceIdentity().length(), 32);
  EXPECT_NE(fresh->instanceIdentity(), instance);

  // A rack insert has no bridge.
  const int before = opens;
  // The default opener is still handed over here. The unchanged count therefore shows that the
  // adapter chose not to call it, and not that it had nothing to call.
  auto insert = load(recordFor("ZamCompX2.vst3"), false, true);
  ASSERT_NE(insert, nullptr) << error;
  EXPECT_FALSE(insert->hasBridge());
  EXPECT_EQ(opens, before);
  EXPECT_EQ(insert->instanceIdentity(), "");
}

// Values travel through the tick in both directions, so each part follows one order: change
// something, poll, then read the far side. Inbound values show up in the plugin's parameter, as a
// DAW event and as a confirmation; outbound ones show up among the exchange's collected changes.
TEST_F(Vst3Bridge, ADaemonCommandReachesThePluginAndPluginAndDawEditsGoOutAsObservations) {
  auto adapter = load(recordFor("ZamComp.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge()) << adapter->lastError();
  // Two continuous parameters: the bridge keeps their values as they are.
  std::vector<size_t> continuous;
  for (size_t position = 0; position < adapter->parameters().size(); ++position) {
    if (adapter->parameters()[position].stepCount == 0) continuous.push_back(position);
  }
  ASSERT_GE(continuous.size(), 2U);
  const uint32_t commanded = adapter->parameters()[continuous[0]].id;
  const uint32_t edited = adapter->parameters()[continuous[1]].id;
  auto* commandedParameter = parameterWithId(*adapter, commanded);
  auto* editedParameter = parameterWithId(*adapter, edited);
  ASSERT_NE(commandedParameter, nullptr);
  ASSERT_NE(editedParameter, nullptr);

  HostRequests requests;
  // The poll answers true here with no activation before it, so a false later in the test means a
  // tick that failed and not an idle adapter.
  EXPECT_TRUE(adapter->pollHostRequests(requests)) << "inactive: no tick, no failure";
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false)) << adapter->lastError();
  EXPECT_TRUE(adapter->holdsAudioBridge());

  auto& exchange = daemon.exchange();
  // The second half of the pair accompanies each command. It is taken once and still serves for
  // the command queued after deactivate(), since the exchange is the same throughout this test.
  const auto epoch = exchange.begin_epoch();
  ASSERT_TRUE(epoch.has_value());
  const auto binding = daemon.binding(commanded);
  ASSERT_TRUE(binding.has_value());
  // An ASSERT inside a lambda leaves only the lambda: the test is marked failed but runs on, so
  // the checks after a refused command fail as well.
  const auto command = [&](std::optional<double> value, GesturePhase phase) {
    ASSERT_TRUE(exchange.enqueue(hb::HostedCommandRequest{value, binding->instance_id, binding->parameter_id, phase}, epoch->second)
                    .has_value());
  };
  // A gesture from the browser: begun with a value, then ended. The DAW side sees the gesture.
  command(0.25, GesturePhase::begin);
  ASSERT_TRUE(adapter->pollHostRequests(requests)) << adapter->lastError();
  EXPECT_NEAR(commandedParameter->getValue(), 0.25f, 1e-6);
  HostedParameterEvent event;
  ASSERT_TRUE(adapter->popParameterEvent(event));
  // The event names a parameter by its position in adapter->parameters(), not by its native id,
  // hence the comparison with continuous[0] and not with commanded.
  EXPECT_EQ(event.position, continuous[0]);
  EXPECT_EQ(event.kind, GesturePhase::begin);
  EXPECT_NEAR(event.value, 0.25f, 1e-6) << "the gesture's event carries the commanded value";
  command(0.5, GesturePhase::update);
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  ASSERT_TRUE(adapter->popParameterEvent(event)) << "a plain value reaches the DAW side too";
  EXPECT_EQ(event.kind, GesturePhase::update);
  EXPECT_NEAR(event.value, 0.5f, 1e-6);
  command(0.75, GesturePhase::end);
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_NEAR(commandedParameter->getValue(), 0.75f, 1e-6);
  ASSERT_TRUE(adapter->popParameterEvent(event));
  EXPECT_EQ(event.kind, GesturePhase::end);
  EXPECT_NEAR(event.value, 0.75f, 1e-6);
  // Three commands made exactly three events: none was merged, and the plugin's own notification
  // of the new value did not come back as a further event.
  EXPECT_FALSE(adapter->popParameterEvent(event));
  std::vector<double> confirmed;
  while (auto confirmation = exchange.take_confirmation()) confirmed.push_back(confirmation->value);
  // Exact comparison works because 0.25, 0.5 and 0.75 have exact float and double forms, so the
  // way through the plugin's float value loses nothing.
  EXPECT_EQ(confirmed, (std::vector<double>{0.25, 0.5, 0.75}));
  (void)exchange.collect_changes();
  // Acknowledges what the commands above left behind, so that the lookups below see only changes
  // made after this point.
  exchange.apply_generations(exchange.collect_changes());

  // Gives the newest collected value for one parameter, or nullopt when it has not changed. Each
  // call acknowledges the changes of all parameters, so asking about one id also uses up what was
  // waiting for the others, and a second call finds nothing until a tick reports something new.
  const auto changedValueOf = [&](uint32_t id) -> std::optional<double> {
    const auto target = daemon.binding(id);
    std::optional<double> value;
    const auto changes = exchange.collect_changes();
    for (const auto& change : changes) {
      if (change.parameter_id == target->parameter_id) value = change.value;
    }
    exchange.apply_generations(changes);
    return value;
  };
  // The plugin's own edit (JUCE's answer to the plugin's performEdit) goes out at the next tick.
  editedParameter->setValueNotifyingHost(0.8f);
  EXPECT_FALSE(changedValueOf(edited).has_value()) << "not before the tick";
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  const auto observed = changedValueOf(edited);
  ASSERT_TRUE(observed.has_value());
  // The plugin holds floats and the exchange doubles: 0.8f widened to double is off from 0.8 by
  // about 1.2e-8, so an equality check would fail where this tolerance passes.
  EXPECT_NEAR(*observed, 0.8, 1e-6);

  // The DAW's automation applied in a block reaches the bridge as well.
  ASSERT_TRUE(adapter->pushParameterChange(static_cast<int>(continuous[1]), 0.1f, GesturePhase::update));
  // The pushed change waits in a queue until this block applies it, and only the tick after the
  // block hands it to the exchange. Both steps are needed, in this order.
  ASSERT_TRUE(runBlock(*adapter));
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  const auto automated = changedValueOf(edited);
  ASSERT_TRUE(automated.has_value());
  EXPECT_NEAR(*automated, 0.1, 1e-6);
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_FALSE(changedValueOf(edited).has_value()) << "an unchanged value is not sent again";

  adapter->deactivate();
  EXPECT_FALSE(adapter->holdsAudioBridge());
  command(0.5, GesturePhase::update);
  EXPECT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_NEAR(commandedParameter->getValue(), 0.75f, 1e-6) << "inactive: the command waits for the next activation";
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false)) << adapter->lastError();
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_NEAR(commandedParameter->getValue(), 0.5f, 1e-6);
}

// The block with a bridge, on an audio thread of its own (JUCE hands parameter values to the
// plugin's controller at once on the message thread): the DAW's changes applied and handed to the
// bridge's observations without a heap allocation or free, and without a system call but the
// bridge's wake of its connector.
TEST_F(Vst3Bridge, TheBlockWithABridgeAllocatesNothing) {
  auto adapter = load(recordFor("ZamCompX2.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge());
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
  // Problems are gathered as text inside the callback and judged after it returns, because a fatal
  // assertion in there would leave only the callback.
  std::vector<std::string> failures;
  const auto ran = test_support::run_counting_system_calls([&] {
    juce::AudioBuffer<float> audio(2, 256);
    audio.clear();
    juce::MidiBuffer midi;
    // Eight unmeasured blocks come first, so that one-time work of the plugin and the adapter does
    // not count against the steady state measured below.
    for (int warmUp = 0; warmUp < 8; ++warmUp) (void)adapter->process(audio, midi, nullptr);
    for (int round = 0; round < 32; ++round) {
      // The values run 0.0, 0.1 up to 1.0 and start again: round 10 gives 1.0 and round 11 gives
      // 0.0. The parameter index wraps separately, at the length of the list. The push happens
      // before the probes exist, so only the block itself is measured.
      const float value = static_cast<float>(round % 11) / 10.0f;
      if (!adapter->pushParameterChange(round % static_cast<int>(adapter->parameters().size()), value, GesturePhase::update)) {
        failures.push_back("push refused");
      }
      test_support::SystemCallLog calls;
      bool processed = false;
      test_support::RealtimeProbeCounts counts;
      {
        // The probes live in a block of their own around the single process() call. Counts and log
        // are copied out before the scope ends, the counts first so that copying the log cannot
        // add to them, and the failure texts are built outside.
        const test_support::SystemCallProbe systemCalls;
        const test_support::RealtimeProbe probe;
        processed = adapter->process(audio, midi, nullptr);
        counts = probe.counts();
        calls = systemCalls.log();
      }
      if (!processed || counts != test_support::RealtimeProbeCounts{}) {
        failures.push_back("block " + std::to_string(round) + ": " + std::to_string(counts.allocations) + " allocations, " +
                           std::to_string(counts.frees) + " frees");
      }
      // The hosted bridge's connector is woken at most once a block; nothing else enters the kernel.
      std::set<long> woken;
      for (const auto& call : calls.recorded()) {
        if (test_support::system_call_from_sanitizer(call)) continue;
        if (!test_support::system_call_is_wake(call) || !woken.insert(call.arguments[0]).second) {
          failures.push_back("block " + std::to_string(round) + ": system call " + std::to_string(call.number));
        }
      }
      // If the filter was not in place, or more calls were counted than the log kept, a list
      // without offenders proves nothing, so the block fails on that alone.
      if (!calls.filtered || calls.count > calls.recorded().size()) failures.push_back("block " + std::to_string(round) + ": calls not seen");
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // gtest evaluates the streamed message only when the expectation fails, so front() is not
  // reached on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  HostRequests requests;
  EXPECT_TRUE(adapter->pollHostRequests(requests));
}

// The exchange fails (its generations run out at the plugin's next report): the tick starts the
// bridge again with fresh slots, the plugin's current values reach the new connector, commands
// flow again, and the DAW side is told of the plugin's edit made while it failed. The same fault
// coming back waits its turn, which can come while the plugin is inactive.
TEST_F(Vst3Bridge, AFailedExchangeStartsAgainAndValuesFlowAgain) {
  auto adapter = load(recordFor("ZamComp.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge()) << adapter->lastError();
  size_t position = 0;
  while (position < adapter->parameters().size() && adapter->parameters()[position].stepCount != 0) ++position;
  // The search stops at the list's end when no continuous parameter exists; this check must come
  // before the list is indexed with the position.
  ASSERT_LT(position, adapter->parameters().size());
  const uint32_t id = adapter->parameters()[position].id;
  auto* parameter = parameterWithId(*adapter, id);
  ASSERT_NE(parameter, nullptr);
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false)) << adapter->lastError();
  // Sets the generation counter to 2^64 - 2, which leaves the plugin's next report no room. It
  // asks the daemon for the exchange on each call, so the second use strikes the restarted
  // exchange and not the first one.
  const auto exhaust = [&] {
    hb::HostedParameterSlotsTestAccess::set_generation_counter(daemon.exchange().slots(),
                                                              std::numeric_limits<uint64_t>::max() - 1);
  };
  // Takes the exchange as an argument because a restart replaces it. It does not acknowledge what
  // it collects.
  const auto valueSent = [&](hb::HostedParameterExchange& exchange) -> std::optional<double> {
    const auto target = daemon.binding(id);
    std::optional<double> value;
    for (const auto& change : exchange.collect_changes()) {
      if (change.parameter_id == target->parameter_id) value = change.value;
    }
    return value;
  };
  HostRequests requests;
  HostedParameterEvent event;
  exhaust();
  parameter->setValueNotifyingHost(0.8f);
  ASSERT_TRUE(adapter->pollHostRequests(requests)) << adapter->lastError();
  // The failed commit and the restart both happen within the one poll above, so the tick succeeds
  // and leaves no error text.
  EXPECT_EQ(adapter->lastError(), "");
  ASSERT_TRUE(adapter->popParameterEvent(event)) << "the DAW side hears of the edit";
  EXPECT_EQ(event.position, position);
  EXPECT_NEAR(event.value, 0.8f, 1e-6);

  // Fetched only after the poll, since the restart brought a new exchange. The epoch and the
  // binding below are taken again for the same reason.
  auto& fresh = daemon.exchange();
  const auto sent = valueSent(fresh);
  ASSERT_TRUE(sent.has_value()) << "the value the plugin has now goes to the new connector";
  EXPECT_NEAR(*sent, 0.8, 1e-6);
  const auto epoch = fresh.begin_epoch();
  ASSERT_TRUE(epoch.has_value());
  const auto binding = daemon.binding(id);
  const hb::HostedCommandRequest request{0.25, binding->instance_id, binding->parameter_id, GesturePhase::update};
  ASSERT_TRUE(fresh.enqueue(request, epoch->second).has_value());
  ASSERT_TRUE(adapter->pollHostRequests(requests)) << adapter->lastError();
  EXPECT_NEAR(parameter->getValue(), 0.25f, 1e-6);
  ASSERT_TRUE(adapter->popParameterEvent(event));
  EXPECT_NEAR(event.value, 0.25f, 1e-6);
  ASSERT_TRUE(fresh.take_confirmation().has_value());

  // The same fault again: no restart in a loop; the tick reports it and the DAW side still hears.
  exhaust();
  parameter->setValueNotifyingHost(0.6f);
  EXPECT_FALSE(adapter->pollHostRequests(requests));
  EXPECT_EQ(adapter->lastError(), kTickCommitFailed);
  ASSERT_TRUE(adapter->popParameterEvent(event));
  EXPECT_NEAR(event.value, 0.6f, 1e-6);
  adapter->deactivate();
  // This delay passes in real time. The fixture's manual clock, which is not advanced here, drives
  // the program timings and not the restart.
  std::this_thread::sleep_for(300ms);  // the first delay of a fault that came back is 250 ms
  EXPECT_TRUE(adapter->pollHostRequests(requests));
  const auto restarted = valueSent(daemon.exchange());
  ASSERT_TRUE(restarted.has_value()) << "restarted while inactive, with the plugin's value";
  EXPECT_NEAR(*restarted, 0.6, 1e-6);
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false)) << adapter->lastError();
  EXPECT_TRUE(adapter->pollHostRequests(requests)) << adapter->lastError();
}

// Kind 7 passes through opener() to the bridge, which refuses it, so the adapter's lastError() is
// its own sentence followed by the bridge's reason. The test then goes through what must still
// work without a bridge, activation, blocks and ticks, and what cannot, a capture that needs
// identities.
TEST_F(Vst3Bridge, AFailedOpenLeavesThePluginUsableWithTheReasonInItsLastError) {
  auto adapter = load(recordFor("ZamComp.vst3"), false, false, opener(7));
  ASSERT_NE(adapter, nullptr) << error;
  EXPECT_FALSE(adapter->hasBridge());
  EXPECT_EQ(adapter->lastError(),
            "The VST3 canonical parameter bridge could not be created. generic hosted bridge only accepts the VST3 adapter");
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
  EXPECT_FALSE(adapter->holdsAudioBridge());
  EXPECT_NE(adapter->lastError(), "") << "the bridge's failure stays visible";
  EXPECT_TRUE(runBlock(*adapter));
  HostRequests requests;
  EXPECT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_EQ(adapter->instanceIdentity(), "");
  const auto captured = adapter->captureFreshState();
  ASSERT_FALSE(captured) << "no bridge, no identities";
  EXPECT_EQ(captured.error().message, "The hosted instrument did not provide a complete state. Mode unchanged.");
  // The adapter is still active from above, so this refusal is about running audio and not about
  // the absent bridge, and its text takes the place of the bridge's error.
  EXPECT_FALSE(adapter->refreshMetadata());
  EXPECT_EQ(adapter->lastError(), "Metadata refresh requires inactive native audio.");
}

TEST_F(Vst3Bridge, TheAudioSideHandleFollowsActivationAndKeepsRefreshesOut) {
  auto adapter = load(recordFor("ZamComp.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge());
  // Activating again with no deactivate() between must not pile up handles: the single
  // deactivate() after the loop has to release the bridge's audio side completely.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false)) << adapter->lastError();
    EXPECT_TRUE(adapter->holdsAudioBridge());
  }
  adapter->deactivate();
  EXPECT_FALSE(adapter->holdsAudioBridge());
  // A metadata refresh while the handle is out is refused.
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
  EXPECT_FALSE(adapter->refreshMetadata());
  EXPECT_EQ(adapter->lastError(), "Metadata refresh requires inactive native audio.");
  adapter->deactivate();
  EXPECT_TRUE(adapter->refreshMetadata());
}

}  // namespace
}  // namespace brindlex::plugin_kinds

// ---- programs and preset operations, with the preset service played by the test --------------------

namespace brindlex::plugin_kinds {
namespace {

// The adapter owns the channel, so the test keeps hold of the Shared part instead: it sets an
// operation and its inputs there, lets the adapter serve it, and reads back what was reported. An
// operation stays pending until finish() clears it, which is how a program load can span several
// calls.
struct FakePresetService final : Vst3PresetChannel {
  struct Finished {
    juce::MemoryBlock payload;
    juce::String failure;
  };
  // One half is input the test sets before an operation (operation, result, settled, program,
  // readbackAccepted), the other a record of the adapter's calls. Both program numbers start at
  // -1, which is no valid index or count, so an unset one stands out.
  struct Shared {
    int operation = kNone;
    juce::MemoryBlock result;
    bool settled = true;
    int program = -1;
    bool readbackAccepted = true;
    int readbacks = 0;
    std::vector<int> phases;
    std::vector<Finished> finished;
    int publications = 0;
    juce::String classId;
    juce::StringArray names;
    juce::StringArray attributes;
    int programCount = -1;
  };
  explicit FakePresetService(std::shared_ptr<Shared> state) : shared(std::move(state)) {}
  bool publishPrograms(const juce::String& classId, const juce::StringArray& names, const juce::StringArray& attributes,
                       int programCount) override {
    ++shared->publications;
    shared->classId = classId;
    shared->names = names;
    shared->attributes = attributes;
    shared->programCount = programCount;
    // Names and attributes are paired by index, so lists of different lengths are refused.
    return attributes.size() == names.size();
  }
  void setActivity(int) override {}
  int pendingOperation() override { return shared->operation; }
  void markPhase(int phase) override { shared->phases.push_back(phase); }
  juce::MemoryBlock result() override { return shared->result; }
  bool valuesSettled() override { return shared->settled; }
  int commitProgram() override { return shared->program; }
  void finish(const void* payload, size_t length, const juce::String& failure) override {
    // The bytes are copied, since the payload pointer is borrowed for the call. A null payload
    // becomes an empty block, and an empty failure text means success.
    shared->finished.push_back({payload != nullptr ? juce::MemoryBlock(payload, length) : juce::MemoryBlock(), failure});
    shared->operation = kNone;
  }
  bool readback(uint32_t, double) override {
    // Counted before the answer is given, so refused readbacks show up in the number as well.
    ++shared->readbacks;
    return shared->readbackAccepted;
  }
  std::shared_ptr<Shared> shared;
};

// Runs the adapter's preset operations without the bridge's own service. A fatal failure in
// SetUp() keeps the test body from running, so the tests may use the adapter without checking it
// again.
class Vst3Presets : public Vst3Bridge {
 protected:
  void SetUp() override {
    adapter = load(recordFor("ZamCompX2.vst3"));
    ASSERT_NE(adapter, nullptr) << error;
    adapter->setPresetChannel(std::make_unique<FakePresetService>(service));
  }
  // Runs one operation to its end; the text it finished with ("" for success), or "pending".
  juce::String run(int operation) {
    service->operation = operation;
    // An operation that is still waiting adds nothing to finished. Comparing the count tells it
    // apart from a success, whose text is empty.
    const size_t before = service->finished.size();
    EXPECT_TRUE(adapter->applyPendingPreset());
    return service->finished.size() == before ? juce::String("pending") : service->finished.back().failure;
  }
  // The comparison answers with one byte, 0 for unchanged and 1 for edited. A payload of another
  // size becomes 0xFF, which matches neither expectation.
  uint8_t compared() {
    EXPECT_EQ(run(Vst3PresetChannel::kCompare), "");
    return service->finished.back().payload.getSize() == 1 ? static_cast<const uint8_t*>(service->finished.back().payload.getData())[0]
                                                           : 0xFF;
  }
  std::shared_ptr<FakePresetService::Shared> service = std::make_shared<FakePresetService::Shared>();
  std::unique_ptr<JuceVst3NestedAdapter> adapter;
};

TEST(Vst3ProgramName, EmptyUserSlotsOfOneClassAndOverlongNamesAreNotOffered) {
  juce::PluginDescription tdr;
  tdr.manufacturerName = "Tokyo Dawn Labs";
  // The literal is 2429386226, above the range of int; the cast keeps its bits and gives
  // -1865581070, the signed form in which JUCE stores an id.
  tdr.uniqueId = static_cast<int>(0x90CD7DF2u);
  juce::PluginDescription other = tdr;
  other.manufacturerName = "Another Maker";
  const struct {
    const juce::PluginDescription& description;
    juce::String name;
    juce::String published;
  } cases[] = {
      {tdr, "USER123", ""},         {tdr, "USER12", "USER12"},     {tdr, "USER12a", "USER12a"},
      {other, "USER123", "USER123"}, {tdr, juce::String::repeatedString("a", 1024), juce::String::repeatedString("a", 1024)},
      {tdr, juce::String::repeatedString("a", 1025), ""},
  };
  // Only the full pattern is dropped: USER with three digits, for that one description. Two
  // digits, a letter at the end or another maker leave the name as it is. The length limit holds
  // apart from this: 1024 characters pass and 1025 do not.
  for (const auto& entry : cases) EXPECT_EQ(vst3ProgramName(entry.name, entry.description), entry.published) << entry.name;
}

// Results are sample offsets in the block. In the sequence below the first note-on is at 9, on
// channel 2, and the first note-off at 5, so the scan covers all channels and the later events at
// 12 and 20 change nothing.
TEST(Vst3PreviewNotes, TheFirstNoteOnAndOffOfABlockAndTooManyEvents) {
  using Notes = JuceVst3NestedAdapter::PreviewNotes;
  const auto scan = [](std::initializer_list<std::pair<int, juce::MidiMessage>> events) {
    juce::MidiBuffer midi;
    for (const auto& [offset, message] : events) midi.addEvent(message, offset);
    return JuceVst3NestedAdapter::scanPreviewNotes(midi);
  };
  const Notes none = scan({});
  EXPECT_EQ(none.firstNoteOn, Notes::kNone);
  EXPECT_EQ(none.firstNoteOff, Notes::kNone);
  EXPECT_FALSE(none.tooDense);
  // A note-on of velocity 0 is a note-off; a controller is neither.
  const Notes played = scan({{3, juce::MidiMessage::controllerEvent(1, 7, 100)},
                             {5, juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(0))},
                             {9, juce::MidiMessage::noteOn(2, 62, static_cast<juce::uint8>(90))},
                             {12, juce::MidiMessage::noteOn(1, 64, static_cast<juce::uint8>(80))},
                             {20, juce::MidiMessage::noteOff(1, 60)}});
  EXPECT_EQ(played.firstNoteOn, 9U);
  EXPECT_EQ(played.firstNoteOff, 5U);
  juce::MidiBuffer dense;
  // One event per sample from 0 to 512 makes 513, one more than the scan reads. The remainder
  // keeps the controller value within MIDI's 0 to 127.
  for (int event = 0; event < 513; ++event) dense.addEvent(juce::MidiMessage::controllerEvent(1, 1, event % 128), event);
  EXPECT_TRUE(JuceVst3NestedAdapter::scanPreviewNotes(dense).tooDense);
  // Removes just the event at sample 512, which leaves 512 and brings the buffer back to the
  // limit.
  dense.clear(512, 1);
  EXPECT_FALSE(JuceVst3NestedAdapter::scanPreviewNotes(dense).tooDense) << "512 events are read";
}

TEST_F(Vst3Presets, TheProgramListIsPublishedWithTheComponentsClassId) {
  // Setting the channel in SetUp() is enough for the list to go out; no tick and no activation
  // came before.
  EXPECT_GE(service->publications, 1);
  EXPECT_EQ(service->classId.length(), 32);
  EXPECT_TRUE(service->classId.containsOnly("0123456789ABCDEFabcdef")) << service->classId;
  EXPECT_EQ(service->programCount, adapter->instance().getNumPrograms());
  // The published count is the plugin's full number of programs, while the names stop at
  // kProgramListLimit, so the two can differ for a large bank.
  EXPECT_EQ(service->names.size(), std::min(adapter->instance().getNumPrograms(), kProgramListLimit));
}

// Each program goes out with its three musical attributes, read from the unit's program list;
// one the plugin does not give stays empty. The list is the component's when it is its own
// controller, else that of the controller the bundle's factory makes.
TEST_F(Vst3Bridge, ProgramsArePublishedWithTheirMusicalAttributes) {
  for (const char* bundle : {BRINDLEX_TEST_PROGRAMS_VST3, BRINDLEX_TEST_PROGRAMS_SPLIT_VST3}) {
    NestedPluginSavedState record;
    record.format = kNestedFormatVst3;
    record.bundlePath = bundle;
    auto programs = load(record);
    ASSERT_NE(programs, nullptr) << bundle << ": " << error;
    auto published = std::make_shared<FakePresetService::Shared>();
    programs->setPresetChannel(std::make_unique<FakePresetService>(published));
    EXPECT_EQ(published->programCount, 3) << bundle;
    EXPECT_EQ(published->names, juce::StringArray({"Warm Pad", "Bright Lead", "Deep Bass"})) << bundle;
    // The three attributes share one string with a bar between them. A missing one keeps its
    // place, as in Bass||Deep, so the third is not taken for the second.
    EXPECT_EQ(published->attributes, juce::StringArray({"Synth|Ambient|Warm", "Synth|Electronic|Bright", "Bass||Deep"}))
        << bundle;
  }
}

TEST_F(Vst3Presets, SaveCompareCommitAndLoadKeepTheirSnapshots) {
  juce::AudioProcessorParameter* parameter = nullptr;
  for (const auto& descriptor : adapter->parameters()) {
    if (descriptor.stepCount == 0 && parameter == nullptr) parameter = parameterWithId(*adapter, descriptor.id);
  }
  ASSERT_NE(parameter, nullptr);
  const struct {
    int operation;
    bool deactivate;
  } needs[] = {{1, true}, {2, true}, {3, false}, {4, false}, {5, true}, {6, false}, {8, true}, {9, true}};
  for (const auto& entry : needs) {
    // Only sets the operation and asks about it; nothing is applied. The one left pending by the
    // last row is replaced by the next run().
    service->operation = entry.operation;
    EXPECT_TRUE(adapter->hasPendingPreset());
    EXPECT_EQ(adapter->presetNeedsDeactivation(), entry.deactivate) << entry.operation;
  }

  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
  EXPECT_EQ(run(Vst3PresetChannel::kSave), "Preset state operation requires deactivation.");
  adapter->deactivate();
  EXPECT_EQ(compared(), 0) << "nothing changed since the plugin was made";

  const float original = parameter->getValue();
  EXPECT_EQ(run(Vst3PresetChannel::kSave), "");
  const juce::MemoryBlock saved = service->finished.back().payload;
  ASSERT_FALSE(saved.isEmpty());
  // Moves to the far side of the range, 0.6 to 0.1 or 0.5 to 0.9, so the edit is at least about
  // 0.4 wide and cannot pass for the original within the 1e-4 tolerance used after loading.
  parameter->setValueNotifyingHost(original > 0.5f ? 0.1f : 0.9f);
  EXPECT_EQ(compared(), 1);
  EXPECT_EQ(run(Vst3PresetChannel::kCommit), "");
  EXPECT_EQ(compared(), 1) << "the committed snapshot is the one of the save, before the edit";

  service->result = saved;
  service->readbacks = 0;
  service->phases.clear();
  EXPECT_EQ(run(Vst3PresetChannel::kLoadState), "");
  EXPECT_NEAR(parameter->getValue(), original, 1e-4);
  EXPECT_EQ(service->phases, (std::vector<int>{2, 3}));
  // A lower bound: the load reads back at least the parameters the DAW sees, and the bridge may
  // carry more than those.
  EXPECT_GE(service->readbacks, static_cast<int>(adapter->parameters().size()));
  EXPECT_EQ(compared(), 0);

  // The load itself still goes through here; only the confirmation is refused, and the operation
  // must then end with a failure and not with success.
  service->readbackAccepted = false;
  EXPECT_EQ(run(Vst3PresetChannel::kLoadState), "State was applied but parameter readback was not confirmed.");
  service->result.reset();
  EXPECT_EQ(run(Vst3PresetChannel::kLoadState), "No valid managed state was supplied.");
  // One byte over the limit, filled with zeros. The size is refused before the content matters,
  // with the same text as an empty state.
  service->result.setSize(kPresetStateLimit + 1, true);
  EXPECT_EQ(run(Vst3PresetChannel::kLoadPresetFile), "No valid managed state was supplied.");
  service->result = saved;
  EXPECT_EQ(run(Vst3PresetChannel::kLoadPresetFile), "The VST3 rejected this preset file. The load will not be replayed.")
      << "a component state is not a preset file";
  EXPECT_EQ(run(Vst3PresetChannel::kLoadVendorPreset), "Vendor preset was not confirmed. Check the effect before retrying.")
      << "not one of the vendor-preset classes";
  EXPECT_FALSE(adapter->applyVendorPreset(saved));
}

// Drop and select leave the operation unfinished, so run() reports them as pending; only the
// confirmation ends it. The test sets the operation for each step itself, where the bridge's
// service would move from one phase to the next.
TEST_F(Vst3Presets, AProgramIsDroppedSelectedAndConfirmedInThreeSteps) {
  const int programs = static_cast<int>(service->names.size());
  if (programs < 2) GTEST_SKIP() << "ZamCompX2 offers " << programs << " programs here";
  service->program = 1;
  EXPECT_EQ(run(Vst3PresetChannel::kProgramDrop), "pending");
  EXPECT_EQ(run(Vst3PresetChannel::kProgramSelect), "pending");
  EXPECT_EQ(adapter->instance().getCurrentProgram(), 1);
  service->settled = false;
  EXPECT_EQ(run(Vst3PresetChannel::kProgramConfirm), "pending") << "waits for the values to settle";
  service->settled = true;
  EXPECT_EQ(run(Vst3PresetChannel::kProgramConfirm), "");
  EXPECT_EQ(compared(), 0) << "the program's values are the confirmed ones";

  // With four names the valid indices are 0 to 3, and 4 is refused at the selection, before the
  // plugin's program is changed.
  service->program = programs;  // one past the list
  EXPECT_EQ(run(Vst3PresetChannel::kProgramSelect), "The program bank changed. Refresh and select the sound again.");
  service->program = 0;
  EXPECT_EQ(run(Vst3PresetChannel::kProgramSelect), "pending");
  // The confirmation now asks for program 1 while 0 is the one selected, so it must fail instead
  // of confirming a sound that was not loaded.
  service->program = 1;
  EXPECT_EQ(run(Vst3PresetChannel::kProgramConfirm), "Program application was not confirmed. Check the plug-in before trying again.");
}

// A program selected while audio ran is confirmed once it had 250 ms to settle and its values
// settled; at 8 s the confirmation goes ahead whatever the values say, and fails if they never did.
TEST_F(Vst3Presets, AProgramSelectedWhileAudioRanWaitsForItsSettleTimeUpToTheDeadline) {
  if (service->names.size() < 2) GTEST_SKIP() << "ZamCompX2 offers " << service->names.size() << " programs here";
  const juce::String unconfirmed = "Program application was not confirmed. Check the plug-in before trying again.";
  // Each row sits on one side of a limit: 249 ms waits and 250 ms confirms, 7999 ms waits and 8000
  // ms gives up. A program selected while inactive needs no settle time, so it is confirmed at 0
  // ms. Deactivation is asked for exactly in the rows where the confirmation finishes, so playback
  // is not interrupted merely to wait.
  const struct {
    bool whileActive;
    bool settled;
    int elapsedMs;
    bool needsDeactivation;
    juce::String finished;  // "pending": the confirmation waits
  } cases[] = {
      {true, true, 249, false, "pending"},      {true, true, 250, true, ""},
      {false, true, 0, true, ""},               {true, false, 7999, false, "pending"},
      {false, false, 7999, false, "pending"},   {true, false, 8000, true, unconfirmed},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(testing::Message() << "while active " << entry.whileActive << ", settled " << entry.settled << ", after "
                                    << entry.elapsedMs << " ms");
    service->program = 1;
    service->settled = entry.settled;
    if (entry.whileActive) {
      ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
    }
    EXPECT_EQ(run(Vst3PresetChannel::kProgramSelect), "pending");
    if (entry.whileActive) adapter->deactivate();
    // The clock is shared by all rows and is not set back. Each row counts from its own selection,
    // so the time used by earlier rows does not matter.
    clock->advance(std::chrono::milliseconds(entry.elapsedMs));
    // Set before the question below, because whether deactivation is needed depends on the pending
    // operation as well as on the time.
    service->operation = Vst3PresetChannel::kProgramConfirm;
    EXPECT_EQ(adapter->presetNeedsDeactivation(), entry.needsDeactivation);
    EXPECT_EQ(run(Vst3PresetChannel::kProgramConfirm), entry.finished);
  }
}

}  // namespace
}  // namespace brindlex::plugin_kinds

// ---- the same operations from the bridge's own preset service, as its provider hands them over ------

namespace brindlex::plugin_kinds {
namespace {

namespace presets = plugin_host::presets;

// The plugin's whole state as a .vstpreset file, from JUCE's VST3 hosting.
juce::MemoryBlock presetFileOf(juce::AudioPluginInstance& instance) {
  // JUCE calls the visitor method that matches the plugin's format. For an instance that is not
  // VST3 the override would not run and the file would stay empty.
  struct Visitor final : juce::ExtensionsVisitor {
    void visitVST3Client(const VST3Client& client) override { file = client.getPreset(); }
    juce::MemoryBlock file;
  } visitor;
  instance.getExtensions(visitor);
  return visitor.file;
}

// The service's requests carry their bytes as vectors, so the block is copied. An empty block
// gives an empty vector.
std::vector<uint8_t> bytesOf(const juce::MemoryBlock& block) {
  const auto* data = static_cast<const uint8_t*>(block.getData());
  return {data, data + block.getSize()};
}

// Runs the same operations end to end: a request goes to the bridge's own service, the adapter
// finds it pending and serves it, and the reply comes back through the receiver. The bridge and
// service pointers are borrowed and are usable only while the adapter keeps that bridge open.
class Vst3BridgePresets : public Vst3Bridge {
 protected:
  void SetUp() override {
    const HostedBridgeOpener open = opener();
    adapter = load(recordFor("ZamCompX2.vst3"), false, false,
                   [this, open](int kind, const char* pluginId, const char* name, const char* key, const char* directory,
                                const uint8_t* document, size_t length, const BrindlexHostedParameterDescriptor* descriptors,
                                uint64_t count, BrindlexHostedBridge** out, char* failure, size_t capacity) {
                     const int status = open(kind, pluginId, name, key, directory, document, length, descriptors, count,
                                             out, failure, capacity);
                     // The adapter does not hand out its bridge, so the wrapped opener notes the
                     // handle on the way through, and only when the open succeeded.
                     if (status == BRINDLEX_STATUS_OK) bridge = *out;
                     return status;
                   });
    ASSERT_NE(adapter, nullptr) << error;
    service = plugin_host::presets::hosted_preset_service(bridge);
    ASSERT_NE(service, nullptr) << "every bridge runs a preset service";
    for (const auto& descriptor : adapter->parameters()) {
      if (descriptor.stepCount == 0 && parameter == nullptr) parameter = parameterWithId(*adapter, descriptor.id);
    }
    ASSERT_NE(parameter, nullptr);
  }
  // Queues the job as the provider does and serves the adapter's timer until it is answered; the
  // stand-in daemon registers again whenever a load made its commands stale.
  presets::PluginStateReply run(presets::PluginStateRequest request) {
    auto sent = service->sender().send(std::move(request), presets::PresetJobSender::Lane::user, service->clock().now());
    if (!sent) return std::unexpected(sent.error());
    // The limit keeps a job that is not answered from hanging the test. Several turns are needed
    // because one program load passes through three phases, each served by its own call of
    // applyPendingPreset().
    for (int turn = 0; turn < 8; ++turn) {
      if (brindlex_hosted_bridge_registration_current(bridge) == 0) (void)daemon.exchange().begin_epoch();
      if (adapter->hasPendingPreset()) {
        EXPECT_TRUE(adapter->applyPendingPreset());
      }
      // A deadline of now makes this a look and not a wait: the reply can only come from work done
      // on this thread, so blocking here would gain nothing.
      if (sent->reply.wait_until(std::chrono::steady_clock::now()) == base::ReplyReceiver<presets::PluginStateReply>::Wait::replied) {
        return *sent->reply.take();
      }
    }
    return std::unexpected(presets::PluginStateFailure::of_adapter("unanswered"));
  }
  // Reduces a reply to text, empty for success, so a test can compare success and refusals in the
  // same way.
  std::string outcome(presets::PluginStateRequest request) {
    const auto reply = run(std::move(request));
    return reply ? std::string() : reply.error().text();
  }
  std::vector<uint8_t> edited() {
    const auto reply = run(presets::InspectEdits{});
    EXPECT_TRUE(reply.has_value()) << reply.error().text();
    // A failed reply becomes an empty vector, which equals neither {0} nor {1}, so the caller's
    // comparison fails too instead of reading a missing value.
    return reply.value_or(std::vector<uint8_t>{});
  }

  std::unique_ptr<JuceVst3NestedAdapter> adapter;
  BrindlexHostedBridge* bridge = nullptr;
  presets::PresetProviderPort* service = nullptr;
  juce::AudioProcessorParameter* parameter = nullptr;
};

TEST_F(Vst3BridgePresets, SaveInspectConfirmAndLoadReachThePluginThroughItsBridge) {
  const auto catalogue = service->programs()->vst3_program_catalogue();
  EXPECT_EQ(catalogue->program_count, static_cast<uint64_t>(adapter->instance().getNumPrograms()));
  const auto classId = service->programs()->class_identity()->vst3_class_identity();
  ASSERT_TRUE(classId.has_value()) << "the program list carries the component's class";
  EXPECT_EQ(classId->size(), 32U);

  EXPECT_EQ(edited(), std::vector<uint8_t>{0});
  const float original = parameter->getValue();
  const auto saved = run(presets::CaptureState{});
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  ASSERT_FALSE(saved->empty());
  parameter->setValueNotifyingHost(original > 0.5f ? 0.1f : 0.9f);
  EXPECT_EQ(edited(), std::vector<uint8_t>{1});
  EXPECT_EQ(outcome(presets::ConfirmSaved{}), "");
  EXPECT_EQ(edited(), std::vector<uint8_t>{1}) << "the confirmed snapshot is the save's, before the edit";

  EXPECT_EQ(outcome(presets::ApplyState{*saved}), "");
  EXPECT_NEAR(parameter->getValue(), original, 1e-4);
  EXPECT_EQ(edited(), std::vector<uint8_t>{0});

  // A .vstpreset of an edited sound, applied to the plugin while it plays the original.
  // The edit reaches the component's state with the next block.
  parameter->setValueNotifyingHost(0.75f);
  // An active block is needed before the file is taken. The adapter is deactivated again
  // afterwards, as the loads that follow are refused while it is active.
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
  ASSERT_TRUE(runBlock(*adapter));
  adapter->deactivate();
  const juce::MemoryBlock file = presetFileOf(adapter->instance());
  ASSERT_GT(file.getSize(), 48U);
  EXPECT_EQ(outcome(presets::ApplyState{*saved}), "");
  EXPECT_EQ(outcome(presets::ApplyVst3Preset{bytesOf(file)}), "");
  EXPECT_NEAR(parameter->getValue(), 0.75f, 1e-4);
  // The saved state is the component's raw state and not a .vstpreset, so the same bytes that
  // ApplyState takes are refused here.
  EXPECT_EQ(outcome(presets::ApplyVst3Preset{*saved}),
            "The VST3 rejected this preset file. The load will not be replayed.");

  // Refused while the plugin plays: the service answers, and the plugin is left as it was.
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
  EXPECT_EQ(outcome(presets::CaptureState{}), "Preset state operation requires deactivation.");
  adapter->deactivate();
}

TEST_F(Vst3BridgePresets, AProgramOfTheTableIsSelectedThroughItsThreePhases) {
  const auto catalogue = service->programs()->vst3_program_catalogue();
  if (catalogue->entries.size() < 2) GTEST_SKIP() << "ZamCompX2 offers " << catalogue->entries.size() << " programs here";
  const auto& target = catalogue->entries[1].target;
  // One request covers dropping, selecting and confirming; run() serves the phases on successive
  // turns and returns after the last.
  EXPECT_EQ(outcome(presets::LoadNative{target}), "");
  // A catalogue entry's place in the list need not be its program number, so the number is looked
  // up through the entry's load key.
  EXPECT_EQ(adapter->instance().getCurrentProgram(), static_cast<int>(catalogue->program_of_key.at(*target.load_key)));
  EXPECT_EQ(edited(), std::vector<uint8_t>{0}) << "the program's values are the confirmed ones";
  // The key names a program that is not in this plugin's table, so the request must fail with the
  // changed-bank text although its shape is that of a program key.
  EXPECT_EQ(outcome(presets::LoadNative{{1, std::nullopt, "vst3-program:elsewhere:1"}}),
            "The program bank changed. Refresh and select the sound again.");
}

}  // namespace
}  // namespace brindlex::plugin_kinds
