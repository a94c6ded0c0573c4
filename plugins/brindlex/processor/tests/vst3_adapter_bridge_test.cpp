// The VST3 kind's hosted parameter bridge, against zam-plugins VST3 bundles: registration and its
// identities, the control tick in both directions, the audio-side handle with activation, and the
// failures that leave the plugin usable. The daemon's side is played by a stand-in connector that
// keeps the exchange it is given.
#include "brindlex/processor/vst3_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::processor {
namespace {

namespace hb = plugin_host::hosted_bridge;
using namespace std::chrono_literals;

// Each test loads a VST3 bundle from this folder through Vst3Bridge::load, which hands the adapter
// an opener that starts the bridge with StandInDaemon's connector body. That body publishes its
// exchange and manifest under a mutex, and the test then works both ends: it enqueues commands and
// collects changes on the exchange while it drives the adapter directly. Commands and edits cross
// at pollHostRequests on an active adapter, so the steps run as act, tick, look. The named bundles
// have to be installed here for the tests to pass.
const juce::File kVst3Folder("/usr/lib/vst3");
// Passed to every load, so a difference between two instance identities comes from the saved
// record or the fresh flag, not from this value.
constexpr const char* kOuterIdentity = "0f1e2d3c-4b5a-4697-8a8b-9c9d0e0f1a2b";

// Connects the bridge's connector with the test: the connector body writes the two fields and the
// test reads them, both under mutex_. The exchange is borrowed and only present while a body runs,
// whereas the manifest is a copy and stays after the body has ended.
class StandInDaemon {
 public:
  hb::HostedConnectorBody body() {
    return [this](hb::HostedConnectorContext& context) {
      {
        // Both fields are set under one lock, so whoever sees a non-null exchange_ also finds the
        // manifest filled in.
        const std::lock_guard lock(mutex_);
        exchange_ = &context.exchange;
        manifest_ = context.manifest;
      }
      changed_.notify_all();
      while (!context.stop->stop_requested()) std::this_thread::sleep_for(1ms);
      const std::lock_guard lock(mutex_);
      // Cleared before the body returns, so a later exchange() waits for the next connector
      // instead of handing out the ended one's pointer.
      exchange_ = nullptr;
    };
  }
  // Waits up to two seconds for a connector body to publish its exchange. The reference is used
  // after the lock is released, so the adapter that owns the bridge has to stay loaded for as long
  // as the caller keeps it.
  hb::HostedParameterExchange& exchange() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return exchange_ != nullptr; });
    EXPECT_NE(exchange_, nullptr);
    return *exchange_;
  }
  hb::HostedBridgeManifest manifest() {
    (void)exchange();
    const std::lock_guard lock(mutex_);
    return *manifest_;
  }
  // Maps a plugin's own parameter id to the binding the daemon would address it by. It searches a
  // copy of the manifest and returns the entry by value, so nothing points into the guarded field;
  // an id that was not registered gives nullopt.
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

class Vst3Bridge : public ::testing::Test {
 protected:
  // Builds the function the adapter calls to open its bridge. The kind the adapter passes is
  // ignored in favour of this argument, so opener(7) forces a refusal while the rest of the call
  // is forwarded unchanged.
  HostedBridgeOpener opener(int kind = BRINDLEX_HOSTED_BRIDGE_KIND_VST3) {
    return [this, kind](int, const char* pluginId, const char* name, const char* key, const char* directory,
                        const uint8_t* document, size_t length, const BrindlexHostedParameterDescriptor* descriptors,
                        uint64_t count, BrindlexHostedBridge** out) {
      // Counted before the open is tried, so a refused open counts too; an unchanged count means
      // the adapter never asked for a bridge.
      ++opens;
      hb::HostedBridgeServices services;
      services.connector = daemon.body();
      // Copied out of the fixture so that the callback below owns its path and doesn't reach back
      // into the fixture.
      const std::filesystem::path folder = runtime.path();
      services.runtime_directory = [folder] { return std::optional<std::filesystem::path>(folder); };
      services.source_display_name = "Test DAW";
      services.instance_display_name = [](std::string_view plugin, std::string_view) { return std::string(plugin); };
      services.daw_process_id = 4242;
      // No start wait is granted, so a test can't assume the connector has run once load returns;
      // StandInDaemon::exchange() does the waiting instead.
      services.start_wait = std::chrono::nanoseconds(0);
      return brindlex_hosted_bridge_open_with(services, kind, pluginId, name, key, directory, document, length, descriptors,
                                              count, out);
    };
  }
  // Clears the shared error first, so a message printed after a failed load belongs to that load.
  // An empty std::function tests false, which is how leaving out the last argument selects the
  // normal opener.
  std::unique_ptr<JuceVst3NestedAdapter> load(const NestedPluginSavedState& record, bool fresh = false, bool effectOnly = false,
                                              HostedBridgeOpener open = {}) {
    error.clear();
    return JuceVst3NestedAdapter::create(record, kOuterIdentity, fresh, error, {}, effectOnly, open ? open : opener());
  }
  // A record as for a first insertion: format and path only, with no state and no bridge
  // identities for the adapter to restore.
  static NestedPluginSavedState recordFor(const char* bundle) {
    NestedPluginSavedState record;
    record.format = kNestedFormatVst3;
    record.bundlePath = kVst3Folder.getChildFile(bundle).getFullPathName();
    return record;
  }
  // JUCE gives a hosted parameter's id as text, so the number is compared in decimal form: id 12
  // matches "12". Parameters that aren't hosted ones are skipped, and null is returned when no id
  // matches.
  static juce::AudioProcessorParameter* parameterWithId(JuceVst3NestedAdapter& adapter, uint32_t id) {
    for (auto* parameter : adapter.instance().getParameters()) {
      auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
      if (hosted != nullptr && hosted->getParameterID() == juce::String(id)) return parameter;
    }
    return nullptr;
  }
  // Processes one silent stereo block. Its 256 frames equal the block size the tests activate
  // with, so a larger block here would need a larger activation.
  static bool runBlock(JuceVst3NestedAdapter& adapter) {
    juce::AudioBuffer<float> audio(2, 256);
    audio.clear();
    juce::MidiBuffer midi;
    return adapter.process(audio, midi, nullptr);
  }

  // Declared first, so JUCE is initialised before the other members and shut down after them. The
  // adapters are locals of the test bodies and are gone before any fixture member, which keeps the
  // daemon alive for their bridges.
  juce::ScopedJuceInitialiser_GUI juce;
  test_support::TemporaryFolder runtime{"brindlex-vst3-bridge"};
  StandInDaemon daemon;
  juce::String error;
  int opens = 0;
};

TEST_F(Vst3Bridge, RegistersEveryParameterWithAnIdAndKeepsItsIdentitiesAcrossARestore) {
  auto adapter = load(recordFor("ZamComp.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge()) << adapter->lastError();
  EXPECT_EQ(adapter->lastError(), "");
  // Every parameter with an id is bridged, the DAW's automatable ones and the others.
  const auto manifest = daemon.manifest();
  size_t withId = 0;
  for (auto* parameter : adapter->instance().getParameters()) {
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
    if (hosted != nullptr && hosted->getParameterID().containsOnly("0123456789")) ++withId;
  }
  EXPECT_EQ(manifest.bindings().size(), withId);
  // Strictly greater, so the equality above can't be met by a bridge that registers only what
  // parameters() lists.
  ASSERT_GT(withId, adapter->parameters().size()) << "ZamComp has parameters the DAW does not automate";
  for (const auto& descriptor : adapter->parameters()) {
    const auto binding = daemon.binding(descriptor.id);
    ASSERT_TRUE(binding.has_value()) << descriptor.id;
    EXPECT_NEAR(binding->normalized_value, descriptor.value, 1e-6) << descriptor.id;
  }
  EXPECT_FALSE(adapter->hasPreviewCapture()) << "only an instrument previews its presets";
  EXPECT_TRUE(std::filesystem::is_directory(runtime.path() / "daw-bindings")) << "the DAW binding record is left";

  const juce::String instance = adapter->instanceIdentity();
  // The instance identity is 32 lower-case hex digits without dashes, unlike the dashed outer
  // identity given to load.
  EXPECT_EQ(instance.length(), 32);
  EXPECT_TRUE(instance.containsOnly("0123456789abcdef")) << instance;
  EXPECT_EQ(adapter->pluginIdentity(), adapter->savedState().pluginId) << "the hosted plugin's own identity";
  NestedPluginSavedState captured;
  EXPECT_TRUE(adapter->captureFreshState(captured, error)) << error;
  EXPECT_FALSE(captured.bridgeIdentities.isEmpty());
  NestedPluginSavedState bindings;
  // Fills in the identities without the plugin's state, so the record must match the full capture
  // in its identities and stay empty otherwise.
  adapter->refreshSavedBindings(bindings);
  EXPECT_TRUE(bindings.opaqueState.isEmpty());
  EXPECT_EQ(bindings.bridgeIdentities, captured.bridgeIdentities);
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
  auto insert = load(recordFor("ZamCompX2.vst3"), false, true);
  ASSERT_NE(insert, nullptr) << error;
  EXPECT_FALSE(insert->hasBridge());
  EXPECT_EQ(opens, before);
  EXPECT_EQ(insert->instanceIdentity(), "");
}

TEST_F(Vst3Bridge, ADaemonCommandReachesThePluginAndPluginAndDawEditsGoOutAsObservations) {
  auto adapter = load(recordFor("ZamComp.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge()) << adapter->lastError();
  // Two continuous parameters: the bridge keeps their values as they are.
  std::vector<size_t> continuous;
  // Positions are collected rather than ids because the adapter's events and pushParameterChange
  // use the index into parameters(), while the daemon's bindings are looked up by id.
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
  EXPECT_TRUE(adapter->pollHostRequests(requests)) << "inactive: no tick, no failure";
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false)) << adapter->lastError();
  EXPECT_TRUE(adapter->holdsAudioBridge());

  auto& exchange = daemon.exchange();
  // The second half of the returned pair goes with every command enqueued below.
  const auto epoch = exchange.begin_epoch();
  ASSERT_TRUE(epoch.has_value());
  const auto binding = daemon.binding(commanded);
  ASSERT_TRUE(binding.has_value());
  // ASSERT_TRUE leaves only the enclosing function, so a refused enqueue ends this lambda and
  // marks the test failed, but the test body carries on.
  const auto command = [&](std::optional<double> value, uint8_t phase) {
    ASSERT_TRUE(exchange.enqueue(hb::HostedCommandRequest{value, binding->instance_id, binding->parameter_id, phase}, epoch->second)
                    .has_value());
  };
  // A gesture from the browser: begun with a value, then ended. The DAW side sees the gesture.
  command(0.25, 1);
  ASSERT_TRUE(adapter->pollHostRequests(requests)) << adapter->lastError();
  EXPECT_NEAR(commandedParameter->getValue(), 0.25f, 1e-6);
  HostedParameterEvent event;
  ASSERT_TRUE(adapter->popParameterEvent(event));
  EXPECT_EQ(event.position, continuous[0]);
  // Kind 1 answers the phase 1 of the command, which is the beginning of the gesture.
  EXPECT_EQ(event.kind, 1U);
  command(0.75, 3);
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_NEAR(commandedParameter->getValue(), 0.75f, 1e-6);
  std::vector<double> confirmed;
  while (auto confirmation = exchange.take_confirmation()) confirmed.push_back(confirmation->value);
  EXPECT_EQ(confirmed, (std::vector<double>{0.25, 0.75}));
  (void)exchange.collect_changes();
  // Settles what the two commands left behind, so that the lookups below see only the edits that
  // follow.
  exchange.apply_generations(exchange.collect_changes());

  // Returns the last value collected for one parameter, or nullopt when it had no change. Each
  // call also applies the generations of what it collected, so a call consumes the changes and the
  // next one reports only newer ones.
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
  // The tolerance covers the float the plugin side holds: 0.8f widened to double is about
  // 0.8000000119.
  EXPECT_NEAR(*observed, 0.8, 1e-6);

  // The DAW's automation applied in a block reaches the bridge as well.
  ASSERT_TRUE(adapter->pushParameterChange(static_cast<int>(continuous[1]), 0.1f, 2));
  // The pushed change is applied while the block is processed, and the tick after it carries the
  // value to the exchange. All three steps are needed in this order.
  ASSERT_TRUE(runBlock(*adapter));
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  const auto automated = changedValueOf(edited);
  ASSERT_TRUE(automated.has_value());
  EXPECT_NEAR(*automated, 0.1, 1e-6);
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_FALSE(changedValueOf(edited).has_value()) << "an unchanged value is not sent again";

  adapter->deactivate();
  EXPECT_FALSE(adapter->holdsAudioBridge());
  command(0.5, 2);
  EXPECT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_NEAR(commandedParameter->getValue(), 0.75f, 1e-6) << "inactive: the command waits for the next activation";
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false)) << adapter->lastError();
  // The command was enqueued with the first activation's epoch and through the same exchange
  // reference, so this also shows that the bridge and its queue survive a deactivation.
  ASSERT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_NEAR(commandedParameter->getValue(), 0.5f, 1e-6);
}

TEST_F(Vst3Bridge, AFailedOpenLeavesThePluginUsableWithTheReasonInItsLastError) {
  auto adapter = load(recordFor("ZamComp.vst3"), false, false, opener(7));
  ASSERT_NE(adapter, nullptr) << error;
  EXPECT_FALSE(adapter->hasBridge());
  // The adapter's own sentence comes first, followed by the reason given by the open call.
  EXPECT_EQ(adapter->lastError(),
            "The VST3 canonical parameter bridge could not be created. generic hosted bridge only accepts the VST3 adapter");
  ASSERT_TRUE(adapter->activate(48000.0, 256, 2, 2, false));
  EXPECT_FALSE(adapter->holdsAudioBridge());
  EXPECT_NE(adapter->lastError(), "") << "the bridge's failure stays visible";
  EXPECT_TRUE(runBlock(*adapter));
  HostRequests requests;
  EXPECT_TRUE(adapter->pollHostRequests(requests));
  EXPECT_EQ(adapter->instanceIdentity(), "");
  NestedPluginSavedState captured;
  juce::String captureError;
  EXPECT_FALSE(adapter->captureFreshState(captured, captureError)) << "no bridge, no identities";
  EXPECT_EQ(captureError, "The hosted instrument did not provide a complete state. Mode unchanged.");
  // Refused because the adapter is still active from above. The refusal replaces the bridge
  // failure in lastError, so this check has to come after those that read the earlier message.
  EXPECT_FALSE(adapter->refreshMetadata());
  EXPECT_EQ(adapter->lastError(), "Metadata refresh requires inactive native audio.");
}

TEST_F(Vst3Bridge, TheAudioSideHandleFollowsActivationAndKeepsRefreshesOut) {
  auto adapter = load(recordFor("ZamComp.vst3"));
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(adapter->hasBridge());
  // Activates three times with no deactivate between. The single deactivate afterwards must
  // release the handle, so activations don't add up.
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
}  // namespace brindlex::processor
