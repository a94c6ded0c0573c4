#pragma once
// The JUCE audio processor behind the Brindlex plugin. It keeps the wiring; its parts live in files
// of their own: the block (processor_block.cpp), the project state and instance identity
// (project_state.cpp), and owned objects for the nested plugin's life (NestedPluginSlot), the rack
// (ProcessorRack), the chain transfer the REAPER import drives (ChainTransfer), the daemon link
// (ProcessorDaemonLink), sharing (ProcessorShare), the private audition with its MIDI station
// (ProcessorAudition) and the editor mode change (ProcessorModeChange). The editor is a library of
// its own, which createEditor builds with the facets those parts implement (editor_facets.cpp).

#include "brindlex/clap_juce/clap_properties.hpp"
#include "brindlex/plugin_editor/editor_facets.hpp"
#include "brindlex/plugin_kinds/block_transport.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/chain_transfer.hpp"
#include "brindlex/processor/core_handles.hpp"
#include "brindlex/processor/hosted_parameters.hpp"
#include "brindlex/processor/insert_rack.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/nested_plugin_slot.hpp"
#include "brindlex/processor/process_gate.hpp"
#include "brindlex/processor/processor_daemon_link.hpp"
#include "brindlex/processor/processor_rack.hpp"
#include "brindlex/processor/process_status.hpp"
#include "brindlex/processor/processor_audition.hpp"
#include "brindlex/processor/processor_mode_change.hpp"
#include "brindlex/processor/processor_share.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <expected>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brindlex::processor {

// What the last restore of a project state came to.
enum class ProjectStateStatus : uint8_t {
  current = 0,               // accepted, of a current schema (also before any restore)
  upgraded = 1,              // accepted, of schema 1, and saved back as the current one
  invalid_document = 2,      // no document, cut short, a bad insert list or a limit exceeded
  incompatible_document = 3, // another processor's document
  invalid_marker = 4,        // the schema marker is not a canonical integer
  unsupported_schema = 5,    // the marker names a schema outside 1 to 5
};
// The editor's text for an outcome; any other number is an unknown outcome.
juce::String projectStateStatusText(uint8_t status, int loadedSchema, int currentSchema);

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
  // The nested plugin's record as the project saves it, captured now.
  NestedPluginSavedState nestedSavedState();
  void setStateInformation(const void* data, int sizeInBytes) override;
  ProjectStateStatus projectStateStatus() const noexcept { return projectStatus; }
  int loadedProjectStateSchema() const noexcept { return loadedSchema; }
  // The schema a save writes now, from the rack's size.
  int currentProjectStateSchema() const { return rack.currentSchema(); }
  bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

  // ---- clap_juce::ClapProperties ------------------------------------------------------------
  void flushParameters(const clap_input_events_t* in, const clap_output_events_t* out) override;
  bool prefersPrivateEditor() const override;
  bool hasPendingParameterRefresh() const override;
  bool canRestoreState(const void* data, int size) const override;
  bool restoreState(const void* data, int size) override;
  void hostSetParameter(int index, float value) override;              // real-time
  void hostParameterGesture(int index, bool starting) override;        // real-time

  // ---- listener and timer -------------------------------------------------------------------
  void parameterChanged(const juce::String& parameterID, float newValue) override;
  void timerCallback() override;

  // ---- hosted automation parameters (hosted_parameters.cpp) -----------------------------------
  // The processor's own parameters come first in the DAW's list; the hosted ones follow.
  static constexpr int kOwnParameterCount = 3;
  // A new descriptor list of the nested plugin (empty when it was unloaded or failed to load): the
  // DAW's list is rebuilt at once, or, where the host must agree first, when the wrapper allows.
  void setHostedParameterDescriptors(const std::vector<NestedParameterDescriptor>& descriptors,
                                     const juce::String& pluginIdentifier);
  void rackParametersChanged();
  void postParameterInfoChanged();
  void endHostedGestures();
  // The DAW's hosted parameters take the nested plugin's current values (after a state it loaded
  // without telling its parameters one by one); the DAW hears of them, the plugin gets no echo.
  void syncHostedParameterValues();
  // The DAW's hosted parameters, in DAW order after Brindlex's own (message thread): how many, and
  // the one at `index` (null when out of range).
  int hostParameterCount() const noexcept { return static_cast<int>(hostedLayout.parameters.size()); }
  HostedAutomationParameter* hostParameter(int index) const noexcept;
  // The DAW parameter of a nested descriptor position, or null when it has none (message thread).
  HostedAutomationParameter* hostedParameterForDescriptor(size_t descriptorPosition) const;
  size_t hostedCollisionCount() const noexcept { return hostedLayout.collisions; }
  // The rack inserts' DAW parameters, after the hosted ones (message thread).
  const std::vector<RackParameterBinding>& rackParameterBindings() const noexcept { return rackBindings; }
  // The DAW parameter of the insert `slot`'s descriptor at `descriptorPosition`, when its binding was
  // made under the current rack layout; null otherwise (message thread).
  juce::AudioParameterFloat* rackParameterFor(const juce::String& slot, uint64_t descriptorPosition) const;
  // real-time: a DAW change of the rack parameter at this position of the bindings goes to its
  // insert; false when it cannot be delivered (stale binding, missing or inactive insert...).
  bool pushRackParameterChange(size_t rackPosition, float value, GesturePhase kind);
  // Whether the list is rebuilt only when a wrapper allows (as a CLAP or VST3 plugin).
  bool isDeferringParameterRefresh() const;
  // juce::AudioProcessorParameter::Listener: the DAW (or an editor) moved a hosted parameter.
  void parameterValueChanged(int parameterIndex, float newValue) override;
  void parameterGestureChanged(int parameterIndex, bool gestureIsStarting) override;

  // ---- the facets (message thread) -------------------------------------------------------------
  // The processor's narrow doors, one for each concern: the editor is built with them, and tests
  // and project makers drive the processor through them as the editor does.
  plugin_editor::EditorFacets facets();

  // ---- state that tests and project makers read (message thread) ------------------------------
  ProcessStatus processStatus() const noexcept { return processStatusValue.load(); }
  bool isNestedPluginRunning() const;
  // The nested plugin's parameters, or null without one (message thread).
  NestedParameterRole* nestedParameters() const {
    return nested.adapter() != nullptr ? nested.adapter()->parameterRole() : nullptr;
  }
  const juce::String& instanceIdentity() const noexcept { return instanceIdentityText; }
  // The output stage, for the broadcast's listeners (message thread).
  const BrindlexBroadcastStage* broadcast() const noexcept { return broadcastStage.get(); }
  bool identityWasRegenerated() const noexcept { return identityRegenerated; }

  // ---- share control (ProcessorShare; message thread) ---------------------------------------
  // Test seams: the source of the status, whose presence stands for a worker, and where command
  // lines go in place of the worker's attachment.
  void setShareStatusSource(std::function<juce::var()> source) { share.setStatusSource(std::move(source)); }
  void setShareCommandSink(std::function<bool(const juce::String&)> sink) { share.setCommandSink(std::move(sink)); }

  // ---- nested plugin -------------------------------------------------------------------------
  void setNestedAdapterFactory(NestedAdapterFactory factory) { nested.setFactory(std::move(factory)); }
  // Replaces the nested plugin with the one the record describes (message thread).
  [[nodiscard]] ProcessorResult<> loadNestedPlugin(const NestedPluginSavedState& record, bool identityWasNew);
  void unloadNestedPlugin();

  // ---- the editor mode (ProcessorModeChange; message thread) ----------------------------------
  // The factory that makes the plugin of the other mode.
  void setModeAdapterFactory(NestedAdapterFactory factory) { modeChange.setFactory(std::move(factory)); }
  // The one clock of the processor and its parts: a mode change's deadline, the MIDI station's
  // ticks, the share registration's instants and the program timings of VST3 plugins made after.
  const base::MonotonicClock& clock() const noexcept { return *monotonicClock; }
  void setClock(std::shared_ptr<const base::MonotonicClock> clock) {
    monotonicClock = std::move(clock);
    modeChange.setClock(monotonicClock);
    audition.setClock(monotonicClock);
  }
  bool isModeChangePending() const noexcept { return modeChange.isPending(); }
  static constexpr double kModeChangeDeadlineMs = ProcessorModeChange::kDeadlineMs;

  // ---- the rack of stereo inserts (ProcessorRack; message thread) ----------------------------
  void setInsertAdapterFactory(InsertAdapterFactory factory) { rack.setFactory(std::move(factory)); }
  // The inserts themselves, for what the facet's view leaves out.
  const InsertRack& insertRack() const noexcept { return rack.inserts(); }
  bool takeProjectDirty() noexcept { return projectDirty.exchange(false); }

  // ---- the MIDI station (ProcessorAudition; the engine runs inside processBlock) --------------
  midi_station::MidiStationEngine& midiStationEngine() noexcept { return audition.engine(); }
  midi_station::MidiStationOutputMeter& midiStationOutputMeter() noexcept { return audition.meter(); }
  void setAuditionStationFactory(AuditionStationFactory factory) { audition.setStationFactory(std::move(factory)); }
  bool hasAuditionStation() const noexcept { return audition.hasStation(); }
  const std::string& midiStationStatusText() const noexcept { return audition.stationStatusText(); }
  // One tick of the station and the audition, as the timer runs it.
  void serviceAuditionStation() { audition.tick(); }

  // ---- the private audition (ProcessorAudition; message thread) -------------------------------
  bool hasPrivateAudition() const noexcept { return audition.isOpen(); }
  void closePrivateAudition() { audition.close(); }
  // Test seams: where sessions come from, and how the host user is asked and the page shown.
  void setAuditionSessionOpener(AuditionSessionOpener opener) { audition.setSessionOpener(std::move(opener)); }
  void setAuditionQuestions(AuditionQuestions questions) { audition.setQuestions(std::move(questions)); }

  // ---- chain transfer into the rack (ChainTransfer; message thread) --------------------------
  // The transfer the REAPER import drives; its callbacks are the transfer's, not the processor's.
  ChainTransfer& chainTransfer() noexcept { return transfer; }
  const ChainTransfer& chainTransfer() const noexcept { return transfer; }
  void setImportNotice(const juce::String& text) { transfer.setImportNotice(text); }
  const juce::String& importNotice() const noexcept { return transfer.importNotice(); }

  // Takes (or makes) this processor's identity in the process-wide registry; true when the
  // state's identity text changed.
  bool claimInstanceIdentity(bool forceNew);

  static const juce::Identifier brindlexInstanceId;

 private:
  // What one block works with, read once at its start.
  struct Block {
    int samples;
    int bufferChannels;
    int totalOutputs;
    int mainInputs;
    float dry;
    float wet;
    uint32_t hearLocally;  // the hear-locally word: odd while the output is heard
  };

  // ---- the block (processor_block.cpp), all real-time -----------------------------------------
  Block readBlock(const juce::AudioBuffer<float>& buffer) const;
  bool captureDry(const juce::AudioBuffer<float>& buffer, const Block& block);
  void alignDry(juce::AudioBuffer<float>& buffer, const Block& block);
  void applyWet(juce::AudioBuffer<float>& buffer, const Block& block);
  void processNested(NestedAudioRole& audio, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, const Block& block);
  void processWithoutNested(juce::AudioBuffer<float>& buffer, const Block& block);
  ProcessStatus applyOutputStage(juce::AudioBuffer<float>& buffer, const Block& block);
  void publish(juce::AudioBuffer<float>& buffer, const Block& block, NestedAudioRole* audio);
  void applyMonitorFade(juce::AudioBuffer<float>& buffer, const Block& block);
  void fail(juce::AudioBuffer<float>& buffer, ProcessStatus status);

  // ---- what the processor's own facets answer (OwnEditorFacets; message thread) ---------------
  // The outcome of the last restore (or of construction), as the editor shows it.
  juce::String checkProjectStateSchema() const;
  uint32_t bridgeStatus() const;
  bool isHearingLocally() const noexcept { return (hearLocallyWord.load() & 1u) != 0; }
  bool usesPrivateEditor() const;
  juce::String nestedPluginName() const;
  juce::String hostedAudioStatusText() const;
  [[nodiscard]] ProcessorResult<> loadNestedClapPlugin(const juce::String& bundlePath, bool privateEditor);
  [[nodiscard]] ProcessorResult<> loadNestedVst3Plugin(const juce::String& bundlePath, bool privateEditor);
  // What the nested plugin asked of its editor (resize, show, hide, closed, destroyed) since the
  // last call: true with the record copied out and cleared, false when nothing waits.
  bool takeNestedHostRequests(HostRequests& requests);
  // Moves the running plugin between "Direct" (in this process) and "Shared" (privateEditor: in a
  // separate process with a private editor), keeping its sound, controls and identities. callback
  // runs once the old plugin's state is captured. When the mode did not change, the reason, which
  // also tells of a fall-back to the previous state.
  // The host's log hears of a refused change too, since a DAW may show no editor.
  [[nodiscard]] ProcessorResult<> requestEditorModeChange(bool privateEditor, const std::function<void()>& callback);

  // ---- the rest (brindlex_processor.cpp, project_state.cpp) -----------------------------------
  void restartDaemonLink();
  // One tick's share of the daemon link: activation, a refused identity, the daemon's commands.
  void serviceDaemonLink();
  // The link's wake for queued commands, outside the timer's tick.
  void serveDaemonCommands();
  void markProjectStateSchema();
  // A restored document with everything it asks for, checked whole before any of it is applied.
  struct ProjectDocument {
    juce::ValueTree tree;
    std::vector<StereoInsertSpec> specs;
    NestedPluginSavedState nested;
    int schema = 1;
    bool hearLocally = true;
  };
  struct ProjectRefusal {
    ProjectStateStatus status;
    int schema = 0;  // the loaded schema, for a refused schema number
  };
  std::expected<ProjectDocument, ProjectRefusal> readProjectDocument(const void* data, int size) const;
  // Applies a checked document; false (nothing changed) when its inserts break the parameter limit.
  bool applyProjectDocument(ProjectDocument& document);
  void releaseInstanceIdentity();
  // Tells the CLAP host's log of a failure the user must hear of, or (problem false) of an outcome
  // worth a line (message thread; nothing outside CLAP).
  void reportToHost(const juce::String& text, bool problem = true) const;
  // Why the runtime folder cannot be named (empty when it can): the status line's first concern,
  // since without it the daemon link, presets and the voice service are off.
  static juce::String runtimeFolderProblem();
  // ---- the nested plugin's service on the timer (hosted_parameters.cpp) ----------------------
  void activateNestedPlugin(bool forced);
  void serviceNestedPlugin();
  void forwardHostedEvents(NestedParameterRole& role);
  // real-time: a DAW change of DAW parameter index goes to the hosted plugin (kind as pushed);
  // fromListener: a parameter listener heard of it, not the host's block or flush.
  void deliverToHosted(int parameterIndex, float value, GesturePhase kind, bool fromListener);
  // Message thread: what the DAW set while the nested plugin or a rack insert does not process
  // reaches it now (a value set with the transport stopped is heard, and saved, without waiting for
  // a block).
  void flushHostedWhileStopped();
  // Message thread: whatever waits for an active plugin that only a block or a flush hands it (a
  // daemon command, a value set here) makes the host flush, once until a block or a flush comes,
  // when the host ran no block since the last tick (a DAW at rest may call no process). A host that
  // leaves the request unanswered while at rest (qtractor with its transport stopped calls neither)
  // gets the flush done for it here, with its blocks kept out.
  void askForFlushIfWaiting();
  // The active plugins' flush, the nested one's and every insert's, for the host's or in its stead;
  // false when one failed.
  bool flushActiveHosted();
  // real-time: the host ran a block (true) or a flush: what waited has reached the plugins.
  void noteHostTurn(bool block) noexcept {
    flushAsked.store(false, std::memory_order_release);
    valuesQueued.store(false, std::memory_order_release);
    if (block) blockCount.fetch_add(1, std::memory_order_relaxed);
  }
  // After the processor released its resources: the nested plugin and the rack are deactivated.
  void deactivateReleasedNested();
  void applyHostedEvent(size_t hostedIndex, const HostedParameterEvent& event);
  // Replaces the hosted part of the parameter tree (and with it the rack's), keeping Brindlex's own.
  void rebuildParameterTree(bool rebuildHosted);
  void buildRackParameters(std::set<int32_t>& taken, juce::AudioProcessorParameterGroup& group);
  void endRackGestures();
  // The inserts of a restored rack give the very list the DAW has (a state loaded twice): the
  // DAW's rack parameters are bound to them and nothing is rebuilt. False when the list differs.
  bool rebindRackParameters();
  // An insert's own parameter changes, played to its DAW parameters (the rack's tick hands them over).
  void forwardRackEvents(StereoInsert& insert, NestedParameterRole& role);
  void applyRackEvent(StereoInsert& insert, const HostedParameterEvent& event);
  void configureBroadcast(bool offline);
  // After each configure: a broadcast that could not start is told once, on the status line and in
  // the host's log, until one starts again.
  void noteBroadcastConfigured(bool bound, bool offline);
  juce::String broadcastProblemText() const;
  int mainInputChannels() const;
  bool soundIsUnchanged() const;
  // Unloads the nested plugin and takes every insert out: the instance hosts nothing afterwards.
  void unloadNestedPluginAndRack();
  ProcessorRack::Owner rackOwner();
  ProcessorAudition::Owner auditionOwner();
  ProcessorModeChange::Owner modeChangeOwner();

  // The editor's facets that span the processor's parts (the output controls, the status lines,
  // the window's ties, the hosted plugin and the mode), kept by the processor itself
  // (editor_facets.cpp); createEditor hands them over with those of its parts.
  class OwnEditorFacets;
  std::unique_ptr<OwnEditorFacets> ownEditorFacets;

  // What a chain transfer reads of this instance and asks of it (brindlex_processor.cpp).
  class ChainDestination final : public ChainTransferDestination {
   public:
    explicit ChainDestination(BrindlexAudioProcessor& processor) : processor_(processor) {}
    const NestedPluginSlot& primary() const override { return processor_.nested; }
    ProcessorRack& rack() override { return processor_.rack; }
    const ProcessorRack& rack() const override { return processor_.rack; }
    uint64_t sourceGeneration() const override { return processor_.sourceGeneration; }
    bool isRenderingOrRestoring() const override;
    bool soundIsUnchanged() const override { return processor_.soundIsUnchanged(); }
    bool preparedOffline() const override { return processor_.lastNonRealtime; }
    bool isHostedListPending() const override { return processor_.hostedDirty.load(); }
    [[nodiscard]] ProcessorResult<> loadPrimary(const NestedPluginSavedState& record) override;
    juce::String hostedAudioStatusText() const override { return processor_.hostedAudioStatusText(); }
    void unloadPrimaryAndRack() override { processor_.unloadNestedPluginAndRack(); }
    void rackGrew() override;
    juce::ValueTree& projectState() override { return processor_.parameters.state; }
    const juce::ValueTree& projectState() const override { return processor_.parameters.state; }
    void markProjectDirty() override { processor_.projectDirty.exchange(true); }

   private:
    BrindlexAudioProcessor& processor_;
  };

  // Parameters: the block reads their own values, which a host's change reaches at once, not the
  // tree's copies, which follow once its listeners have been told on the message thread.
  juce::AudioProcessorValueTreeState parameters;
  juce::AudioParameterFloat* gain = nullptr;
  juce::AudioParameterFloat* dry = nullptr;
  juce::AudioParameterFloat* wet = nullptr;
  std::atomic<uint32_t> pendingNotices{0};

  // The core library: the output stage and the daemon link.
  BroadcastStageHandle broadcastStage;
  bool broadcastNeedsConfig = false;
  // Set by a configure, which a host may run off the message thread (its activation), read by the
  // editor's status line.
  mutable std::mutex broadcastProblemLock;
  juce::String broadcastProblem;
  // Queued commands are served on the message thread at once instead of at the next tick.
  ProcessorDaemonLink daemonLink{[this] { serveDaemonCommands(); }};
  bool daemonUnreachableTold = false;  // the host's log heard that no daemon answers

  juce::AudioBuffer<float> dryBuffer;
  std::atomic<bool> hostedDirty{false};
  std::atomic<bool> hostedWaitingForFlush{false};  // pushed while the nested plugin does not process
  // Pushed on the message thread to an active plugin; asked the host for a flush; blocks the host
  // ran, and how many there were at the last tick.
  std::atomic<bool> valuesQueued{false};
  std::atomic<bool> flushAsked{false};
  std::atomic<uint64_t> blockCount{0};
  uint64_t blocksAtLastTick = 0;
  int unansweredFlushTicks = 0;  // ticks at rest since the host was asked for a flush it has not made
  std::atomic<bool> rackDirty{false};
  std::vector<NestedParameterDescriptor> pendingDescriptors;
  juce::String pendingPluginIdentifier;
  // The list the DAW's hosted parameters were last built from.
  std::vector<NestedParameterDescriptor> builtDescriptors;
  juce::String builtPluginIdentifier;
  HostedParameterLayout hostedLayout;
  std::vector<RackParameterBinding> rackBindings;
  // The thread on which the processor is writing the hosted plugin's own changes into its DAW
  // parameters: the listener calls that this causes are echoes, not the DAW's changes.
  std::atomic<std::thread::id> hostedEchoThread{};
  // Notices posted to the message thread hold this weakly, so one that runs late does nothing.
  struct HostParameterRefreshState {
    BrindlexAudioProcessor* processor = nullptr;
    std::atomic<bool> noticePending{false};
    std::atomic<bool> noticeIsEdit{false};  // a change the user made waits in the notice
  };
  std::shared_ptr<HostParameterRefreshState> refreshState = std::make_shared<HostParameterRefreshState>();
  HostRequests nestedHostRequests;
  bool nestedHostRequestsWaiting = false;
  std::atomic<ProcessStatus> processStatusValue{ProcessStatus::not_running};
  int64_t editorOpenLatencyValue = -1;
  juce::String instanceIdentityText;
  bool identityRegenerated = false;

  // Before the parts that are handed it.
  std::shared_ptr<const base::MonotonicClock> monotonicClock = base::steady_clock();
  // Declared before the slot, which keeps the audio thread out through it.
  ProcessGate processGate;
  NestedPluginSlot nested{getCallbackLock(), processGate};
  // Before the rack and the audition, whose owners ask whether it is under way.
  ProcessorModeChange modeChange{getCallbackLock(), processGate, nested, modeChangeOwner(), monotonicClock};
  ProcessorRack rack{getCallbackLock(), processGate, nested, rackOwner()};
  uint64_t sourceGeneration = 0;
  std::atomic<bool> projectDirty{false};

  // Sharing, which reads the processor through the registration's inputs.
  ShareRegistrationInputs shareRegistrationInputs();
  ProcessorShare share{{[this] { return shareRegistrationInputs(); }, [this] { return nested.adapter(); },
                        [this](const juce::String& text) { reportToHost(text); }}};

  // The private audition and the MIDI station, which read the processor through their owner.
  ProcessorAudition audition{getCallbackLock(), processGate, nested, auditionOwner(), monotonicClock};
  std::atomic<uint32_t> hearLocallyWord{1};
  float monitorGain = 1.0f;  // the block's fade of the heard output, where the last block ended

  std::atomic<bool> restoring{false};
  ProjectStateStatus projectStatus = ProjectStateStatus::current;
  int loadedSchema = 2;
  bool lastNonRealtime = false;

  // Last, so that they go first: staged inserts and the import's callbacks need the rest.
  ChainDestination chainDestination{*this};
  ChainTransfer transfer{chainDestination};
};

}  // namespace brindlex::processor
