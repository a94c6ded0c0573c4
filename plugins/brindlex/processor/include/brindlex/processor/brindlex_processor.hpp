#pragma once
// The JUCE audio processor behind the Brindlex plugin.

#include "brindlex/clap_juce/clap_properties.hpp"
#include "brindlex/plugin_core/broadcast.h"
#include "brindlex/plugin_core/daemon_link.h"
#include "brindlex/processor/block_transport.hpp"
#include "brindlex/processor/insert_rack.hpp"
#include "brindlex/processor/midi_station.hpp"
#include "brindlex/processor/nested_plugin_adapter.hpp"
#include "brindlex/processor/process_gate.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace brindlex::processor {

// Makes the adapter of a hosted plugin from its saved record and the hosting instance's identity;
// null with the error text set when it cannot.
using NestedAdapterFactory = std::function<std::unique_ptr<NestedPluginAdapter>(
    const NestedPluginSavedState& record, const juce::String& instanceIdentity, juce::String& error)>;

// The factory of this build: the CLAP, VST3 and native-process kinds are not part of it yet, so
// every record is refused with the processor's text for a format it cannot host.
NestedAdapterFactory unavailableNestedAdapterFactory();

class BrindlexAudioProcessor final : public juce::AudioProcessor,
                                     public clap_juce::ClapProperties,
                                     public juce::AudioProcessorValueTreeState::Listener,
                                     public juce::AudioProcessorParameter::Listener,
                                     public juce::Timer {
 public:
  BrindlexAudioProcessor();
  ~BrindlexAudioProcessor() override;

  // ---- juce::AudioProcessor ---------------------------------------------------------------
  const juce::String getName() const override;
  void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
  void releaseResources() override;
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using juce::AudioProcessor::processBlock;
  using juce::AudioProcessor::processBlockBypassed;
  double getTailLengthSeconds() const override;
  bool acceptsMidi() const override;
  bool producesMidi() const override;
  bool isMidiEffect() const override;
  void setNonRealtime(bool isNonRealtime) noexcept override;
  juce::AudioProcessorEditor* createEditor() override;
  bool hasEditor() const override;
  void refreshParameterList() override;
  int getNumPrograms() override;
  int getCurrentProgram() override;
  void setCurrentProgram(int index) override;
  const juce::String getProgramName(int index) override;
  void changeProgramName(int index, const juce::String& name) override;
  void getStateInformation(juce::MemoryBlock& destination) override;
  void setStateInformation(const void* data, int sizeInBytes) override;
  bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

  // ---- clap_juce::ClapProperties ------------------------------------------------------------
  void flushParameters(const clap_input_events_t* in, const clap_output_events_t* out) override;
  bool prefersPrivateEditor() const override;
  bool hasPendingParameterRefresh() const override;

  // ---- listeners and timer ------------------------------------------------------------------
  void parameterChanged(const juce::String& parameterID, float newValue) override;
  void parameterValueChanged(int parameterIndex, float newValue) override;
  void parameterGestureChanged(int parameterIndex, bool gestureIsStarting) override;
  void timerCallback() override;

  // ---- editor-facing accessors (message thread) ------------------------------------------------
  juce::AudioProcessorValueTreeState& parameterTree() noexcept { return parameters; }
  uint32_t bridgeStatus() const;
  uint32_t processStatus() const noexcept { return processStatusValue.load(); }
  void raisePendingNotice() noexcept;
  uint32_t consumePendingNotice() noexcept;
  void setEditorOpenLatency(int64_t microseconds) noexcept { editorOpenLatencyValue = microseconds; }
  int64_t editorOpenLatency() const noexcept { return editorOpenLatencyValue; }
  bool hasNestedPlugin() const noexcept { return nestedAdapter != nullptr; }
  bool isNestedLoadPending() const noexcept { return nestedAssigned; }
  bool usesPrivateEditor() const;
  juce::String nestedPluginName() const;
  bool isNestedPluginRunning() const;
  juce::String nestedParameterName(int index) const;
  juce::String hostedAudioStatusText() const;
  const juce::String& instanceIdentity() const noexcept { return instanceIdentityText; }
  bool identityWasRegenerated() const noexcept { return identityRegenerated; }
  bool isHearingLocally() const noexcept { return (hearLocallyWord.load() & 1u) != 0; }
  void toggleHearLocally() noexcept;

  // ---- nested plugin -------------------------------------------------------------------------
  void setNestedAdapterFactory(NestedAdapterFactory factory) { nestedFactory = std::move(factory); }
  bool loadNestedClapPlugin(const juce::String& bundlePath, juce::String& error, bool privateEditor);
  bool loadNestedVst3Plugin(const juce::String& bundlePath, juce::String& error, bool privateEditor);
  // Replaces the nested plugin with the one the record describes (message thread).
  bool loadNestedPlugin(const NestedPluginSavedState& record, bool identityWasNew, juce::String& error);
  bool createNestedEditor(void* parentWindow, double scale, EditorSize& size);
  bool resizeNestedEditor(int width, int height, EditorSize& size);
  void setNestedEditorVisible(bool visible);
  void closeNestedEditor();
  bool setNestedPrivateEditorMode(bool privateMode);
  juce::Component* nestedEditorComponent();

  // Takes (or makes) this processor's identity in the process-wide registry; true when the
  // state's identity text changed.
  bool claimInstanceIdentity(bool forceNew);

  static const juce::Identifier brindlexInstanceId;

 private:
  struct OutputMixStage;

  void restartDaemonLink();
  // One tick's share of the daemon link: activation, a refused identity, the daemon's commands.
  void serviceDaemonLink();
  void applyDaemonCommand(const BrindlexDaemonLinkCommand& command);
  void endGainGesture();
  void releaseInstanceIdentity();
  void activateNestedPlugin(bool fromRealtimeSwitch);
  int mainInputChannels() const;

  // Parameter tree.
  juce::AudioProcessorValueTreeState parameters;
  std::atomic<float>* gainValue = nullptr;
  std::atomic<float>* dryValue = nullptr;
  std::atomic<float>* wetValue = nullptr;
  juce::RangedAudioParameter* gainParameter = nullptr;
  bool gainGestureOpen = false;
  std::atomic<uint32_t> pendingNotices{0};

  // Core library objects.
  BrindlexBroadcastStage* broadcastStage = nullptr;
  bool broadcastNeedsConfig = false;
  BrindlexDaemonLink* daemonLink = nullptr;

  juce::AudioBuffer<float> dryBuffer;
  bool hostedDirty = false;
  bool rackDirty = false;
  std::atomic<uint32_t> processStatusValue{2};
  int64_t editorOpenLatencyValue = -1;
  juce::String instanceIdentityText;
  bool identityRegenerated = false;

  NestedAdapterFactory nestedFactory = unavailableNestedAdapterFactory();
  std::unique_ptr<NestedPluginAdapter> nestedAdapter;
  std::atomic<NestedPluginAdapter*> activeAdapter{nullptr};
  InsertRack rack;
  uint64_t rackRevision = 0;
  uint64_t hostParameterLayout = 0;
  uint64_t sourceGeneration = 0;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  std::array<BlockMidiEvent, kBlockMidiEventCapacity> auditionEvents{};
  MidiStationEngine midiStation;
  std::atomic<uint32_t> hearLocallyWord{1};
  std::atomic<uint64_t> stationCommand{0};
  float monitorGain = 1.0f;
  std::array<BlockMidiEvent, kBlockMidiEventCapacity> nestedEvents{};
  std::array<BlockMidiEvent, kBlockMidiEventCapacity> stationOutput{};
  juce::MidiBuffer stationMidi;
  std::atomic<uint8_t> transportState{0};

  ProcessGate processGate;
  bool nestedAssigned = false;
  NestedPluginSavedState rememberedSavedState;
  juce::String nestedError;
  std::atomic<bool> restoring{false};
  std::atomic<bool> projectDirty{false};

  double storedSampleRate = 0;
  int storedBlockSize = 0;
  int storedInputChannels = 0;
  int storedMainInputChannels = 0;
  int storedOutputChannels = 0;
  bool lastNonRealtime = false;
  bool activationPending = false;
  bool released = false;
  int tailSamples = 0;
};

}  // namespace brindlex::processor
