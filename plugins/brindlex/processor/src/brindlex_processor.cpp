#include "brindlex/processor/brindlex_processor.hpp"

#include "own_editor_facets.hpp"

#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_kinds/clap_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/ui_timing/ui_timing_log.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::processor {
namespace {

juce::AudioProcessorValueTreeState::ParameterLayout makeParameterLayout() {
  using juce::AudioParameterFloat;
  using juce::AudioParameterFloatAttributes;
  using juce::NormalisableRange;
  using juce::ParameterID;
  // In a group of their own, so that rebuilding the hosted part of the list can keep them.
  auto own = std::make_unique<juce::AudioProcessorParameterGroup>("brindlex", "Brindlex", "|");
  // The decibels the daemon's pages show the gain in: the same span, linear.
  constexpr auto decibels = plugin_bridge::kGainDecibels;
  own->addChild(std::make_unique<AudioParameterFloat>(
      ParameterID{"gain", 1}, "Gain",
      NormalisableRange<float>(static_cast<float>(decibels.minimum), static_cast<float>(decibels.maximum), 0.01f, 1.0f), 0.0f,
      AudioParameterFloatAttributes().withLabel("dB")));
  own->addChild(std::make_unique<AudioParameterFloat>(ParameterID{"dry", 1}, "Dry", NormalisableRange<float>(0.0f, 100.0f, 0.1f, 1.0f),
                                                      0.0f, AudioParameterFloatAttributes().withLabel("%")));
  own->addChild(std::make_unique<AudioParameterFloat>(ParameterID{"wet", 1}, "Wet", NormalisableRange<float>(0.0f, 100.0f, 0.1f, 1.0f),
                                                      100.0f, AudioParameterFloatAttributes().withLabel("%")));
  juce::AudioProcessorValueTreeState::ParameterLayout layout;
  layout.add(std::move(own));
  return layout;
}

juce::AudioParameterFloat* floatParameter(juce::AudioProcessorValueTreeState& tree, const char* id) {
  return dynamic_cast<juce::AudioParameterFloat*>(tree.getParameter(id));
}

bool isMonoOrStereo(const juce::AudioChannelSet& set) {
  return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

}  // namespace

// =============================================================================================
// construction and teardown
// =============================================================================================

BrindlexAudioProcessor::BrindlexAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withInput("Sidechain", juce::AudioChannelSet::stereo(), false)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, juce::Identifier("PARAMETERS"), makeParameterLayout()),
      gain(floatParameter(parameters, "gain")),
      dry(floatParameter(parameters, "dry")),
      wet(floatParameter(parameters, "wet")),
      broadcastStage(brindlex_broadcast_new()) {
  parameters.addParameterListener("gain", this);
  refreshState->processor = this;
  ownEditorFacets = std::make_unique<OwnEditorFacets>(*this);
  // A record saved in the separate-process mode comes back in it.
  nested.setFactory([this](const NestedPluginSavedState& record, const juce::String& identity) {
    return makeModeAdapter(record, identity, monotonicClock);
  });
  markProjectStateSchema();
  claimInstanceIdentity(false);
  restartDaemonLink();
  startTimerHz(60);
}

BrindlexAudioProcessor::~BrindlexAudioProcessor() {
  stopTimer();
  share.closeMidiBank();
  share.stopShare();
  audition.shutdown();
  refreshState->processor = nullptr;
  endHostedGestures();
  endRackGestures();
  nested.destroy();
  parameters.removeParameterListener("gain", this);
  daemonLink.stop();  // its last wake, if still unserved, finds no link and serves nothing
  releaseInstanceIdentity();
  broadcastStage.reset();
}

ProcessorRack::Owner BrindlexAudioProcessor::rackOwner() {
  ProcessorRack::Owner owner;
  owner.sourceGeneration = [this] { return sourceGeneration; };
  owner.preparedOffline = [this] { return lastNonRealtime; };
  owner.modeChangeUnderWay = [this] { return modeChange.underWay(); };
  owner.setLatencySamples = [this](int samples) { setLatencySamples(samples); };
  owner.markProjectDirty = [this] { projectDirty.exchange(true); };
  owner.parametersChanged = [this] { rackParametersChanged(); };
  owner.replaced = [this] {
    endRackGestures();
    if (!rebindRackParameters()) rackParametersChanged();
  };
  owner.tellHost = [this](const juce::String& text) { reportToHost(text); };
  owner.forwardParameterEvents = [this](StereoInsert& insert, NestedParameterRole& role) { forwardRackEvents(insert, role); };
  return owner;
}

ProcessorModeChange::Owner BrindlexAudioProcessor::modeChangeOwner() {
  ProcessorModeChange::Owner owner;
  owner.isHostedListPending = [this] { return hostedDirty.load(); };
  owner.isProcessingSuspended = [this] { return isSuspended(); };
  owner.suspendProcessing = [this](bool shouldBeSuspended) { suspendProcessing(shouldBeSuspended); };
  owner.isNonRealtime = [this] { return isNonRealtime(); };
  owner.instanceIdentity = [this] { return instanceIdentityText; };
  owner.hostedDescriptorCount = [this] { return hostedLayout.descriptorCount; };
  owner.endHostedGestures = [this] { endHostedGestures(); };
  owner.dropHostRequests = [this] { nestedHostRequestsWaiting = false; };
  owner.setLatencySamples = [this](int samples) { setLatencySamples(samples); };
  owner.hostedParameter = [this](size_t position) { return hostedParameterForDescriptor(position); };
  owner.parameterInfoChanged = [this] { postParameterInfoChanged(); };
  owner.updateRackLatency = [this] { rack.updateLatency(); };
  owner.markProjectDirty = [this] { projectDirty.store(true); };
  owner.tellHost = [this](const juce::String& text, bool problem) { reportToHost(text, problem); };
  return owner;
}

ProcessorAudition::Owner BrindlexAudioProcessor::auditionOwner() {
  ProcessorAudition::Owner owner;
  owner.sourceGeneration = [this] { return sourceGeneration; };
  owner.modeChangeUnderWay = [this] { return modeChange.underWay(); };
  owner.preparedOffline = [this] { return lastNonRealtime; };
  owner.inputChannels = [this] { return getTotalNumInputChannels(); };
  owner.outputChannels = [this] { return getTotalNumOutputChannels(); };
  owner.isProcessingSuspended = [this] { return isSuspended(); };
  owner.suspendProcessing = [this](bool shouldBeSuspended) { suspendProcessing(shouldBeSuspended); };
  owner.hearLocallyWord = [this] { return hearLocallyWord.load(); };
  owner.instanceIdentity = [this] { return parameters.state.getProperty(brindlexInstanceId).toString(); };
  owner.hostExtension = [this](const char* id) { return hostExtension(id); };
  owner.endHostedGestures = [this] { endHostedGestures(); };
  owner.setLatencySamples = [this](int samples) { setLatencySamples(samples); };
  owner.syncHostedParameterValues = [this] { syncHostedParameterValues(); };
  owner.liveSoundReplaced = [this] { updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true)); };
  return owner;
}

// =============================================================================================
// what a chain transfer asks of this instance
// =============================================================================================

bool BrindlexAudioProcessor::ChainDestination::isRenderingOrRestoring() const {
  return processor_.isNonRealtime() || processor_.restoring.load();
}

ProcessorResult<> BrindlexAudioProcessor::ChainDestination::loadPrimary(const NestedPluginSavedState& record) {
  return processor_.loadNestedPlugin(record, false);
}

void BrindlexAudioProcessor::ChainDestination::rackGrew() {
  processor_.rackParametersChanged();
  processor_.projectDirty.exchange(true);
}

// Gain 0 dB, Dry 0 %, Wet 100 % and the output heard through the host: the chain's sound passes
// unchanged, so moving it in cannot be heard.
bool BrindlexAudioProcessor::soundIsUnchanged() const {
  return gain != nullptr && dry != nullptr && wet != nullptr && std::abs(gain->get()) <= 1e-5f && dry->get() == 0.0f &&
         wet->get() == 100.0f && (hearLocallyWord.load() & 1u) != 0;
}

void BrindlexAudioProcessor::unloadNestedPluginAndRack() {
  unloadNestedPlugin();
  if (auto removed = rack.takeAll()) retireInserts(*removed);
}

// =============================================================================================
// daemon link
// =============================================================================================

void BrindlexAudioProcessor::restartDaemonLink() {
  broadcastNeedsConfig = true;
  daemonLink.stop();
  if (gain == nullptr) return;
  daemonLink.restart(parameters.state.getProperty(brindlexInstanceId).toString(), *gain);
}

// Message thread: the host's changes reach the tree's listeners there (the CLAP wrapper tells
// them outside the audio thread), the editor's too.
void BrindlexAudioProcessor::parameterChanged(const juce::String& parameterID, float newValue) {
  if (parameterID != "gain" || gain == nullptr) return;
  daemonLink.observeGain(gain->convertTo0to1(newValue), pendingNotices.load() != 0);
}

void BrindlexAudioProcessor::serviceDaemonLink() {
  // An offline render must not move the gain under it nor look edited: the commands wait for the
  // render's end.
  if (isRunningAsClap() && isNonRealtime()) return;
  const ProcessorDaemonLink::Tick served = daemonLink.tick();
  // Once for each time the daemon goes missing, not on every attempt.
  if (daemonLink.daemonUnreachable() != daemonUnreachableTold) {
    daemonUnreachableTold = !daemonUnreachableTold;
    if (daemonUnreachableTold) reportToHost(ProcessorDaemonLink::notRunningHint(), false);
  }
  if (served != ProcessorDaemonLink::Tick::identity_conflict) return;
  // A live instance holds our identity: take a fresh one and register again with it. The nested
  // plugin's bridge registered under the old one too, so it is made again with fresh bridge
  // identities.
  NestedPluginSavedState record = nestedSavedState();
  claimInstanceIdentity(true);
  updateHostDisplay(ChangeDetails{}.withNonParameterStateChanged(true));
  restartDaemonLink();
  if (record.bundlePath.isNotEmpty()) {
    record.bridgeIdentities.reset();
    static_cast<void>(loadNestedPlugin(record, true));
  }
}

// =============================================================================================
// audio configuration
// =============================================================================================

int BrindlexAudioProcessor::mainInputChannels() const {
  return getBusCount(true) > 0 ? getChannelCountOfBus(true, 0) : 0;
}

// Binds the output stage's outbound path to this instance, with the audio thread kept out.
void BrindlexAudioProcessor::configureBroadcast(bool offline) {
  bool bound = false;
  {
    const AudioStopped stopped(getCallbackLock(), processGate);
    bound = brindlex_broadcast_configure(broadcastStage.get(), instanceIdentityText.toRawUTF8(),
                                         nested.configuration().sampleRate, offline ? 1 : 0);
  }
  broadcastNeedsConfig = false;
  noteBroadcastConfigured(bound, offline);
}

void BrindlexAudioProcessor::noteBroadcastConfigured(bool bound, bool offline) {
  if (offline) return;  // never broadcast: no failure, and none mended
  std::array<char, 1024> why{};
  if (!bound) static_cast<void>(brindlex_broadcast_failure(broadcastStage.get(), why.data(), why.size()));
  const juce::String problem = bound ? juce::String() : "Brindlex broadcast could not start: " + juce::String::fromUTF8(why.data()) + ".";
  {
    const std::lock_guard lock(broadcastProblemLock);
    const bool told = broadcastProblem.isNotEmpty();
    broadcastProblem = problem;
    if (told || problem.isEmpty()) return;
  }
  reportToHost(problem);
}

juce::String BrindlexAudioProcessor::broadcastProblemText() const {
  const std::lock_guard lock(broadcastProblemLock);
  return broadcastProblem;
}

void BrindlexAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
  if (broadcastStage == nullptr) return;
  const NestedConfiguration configuration{sampleRate, std::max(1, maximumExpectedSamplesPerBlock), getTotalNumInputChannels(),
                                          mainInputChannels(), getTotalNumOutputChannels()};
  // An offline render that prepares again with the same configuration keeps the running plugin.
  if (isRunningAsClap() && isNonRealtime() && lastNonRealtime && nested.isRunningWith(configuration)) return;
  processStatusValue.store(processStatusFromStage(
      brindlex_broadcast_prepare(broadcastStage.get(), sampleRate, static_cast<uint32_t>(configuration.blockSize),
                                 static_cast<uint32_t>(std::max(1, configuration.outputChannels)))));
  noteBroadcastConfigured(brindlex_broadcast_configure(broadcastStage.get(), instanceIdentityText.toRawUTF8(), sampleRate,
                                                       isNonRealtime() ? 1 : 0),
                          isNonRealtime());
  broadcastNeedsConfig = false;
  lastNonRealtime = isNonRealtime();
  const int dryChannels = std::max(1, getBusCount(false) > 0 ? getChannelCountOfBus(false, 0) : 0);
  if (dryBuffer.getNumChannels() != dryChannels || dryBuffer.getNumSamples() != configuration.blockSize) {
    dryBuffer.setSize(dryChannels, configuration.blockSize);
  }
  dryBuffer.clear();
  audition.prepare();
  nested.prepare(configuration);
  const bool onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
  if (onMessageThread || (isRunningAsClap() && !isClapProcessing() && isNonRealtime())) {
    activateNestedPlugin(false);
    if (nested.activeAudio() == nullptr && rack.inserts().insertCount() > 0) rack.reactivate();
  }
}

void BrindlexAudioProcessor::releaseResources() { nested.release(); }

void BrindlexAudioProcessor::setNonRealtime(bool isNonRealtime) noexcept {
  juce::AudioProcessor::setNonRealtime(isNonRealtime);
  if (!isRunningAsClap() || isNonRealtime == lastNonRealtime) return;
  lastNonRealtime = isNonRealtime;
  try {
    if (!isNonRealtime && (hostedDirty || rackDirty)) updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true));
    if (nested.configuration().sampleRate > 0 && !nested.isReleased()) {
      configureBroadcast(isNonRealtime);
      nested.activate(isNonRealtime);
    }
  } catch (...) {
    // setNonRealtime cannot fail; what did not happen is retried by the timer.
  }
}

void BrindlexAudioProcessor::serveDaemonCommands() {
  // A mode change in progress leaves the commands queued for the tick after it.
  if (modeChange.isStepRunning()) return;
  serviceDaemonLink();
}

void BrindlexAudioProcessor::timerCallback() {
  static ui_timing::UiTimingLog log("processor-timer");
  const ui_timing::UiTimingScope scope(log);
  if (modeChange.isStepRunning()) return;
  if (modeChange.isPending()) {
    modeChange.tick();
  } else {
    flushHostedWhileStopped();
    serviceNestedPlugin();
  }
  rack.tick(!(isRunningAsClap() && isNonRealtime()));
  if (broadcastNeedsConfig && nested.configuration().sampleRate > 0) configureBroadcast(isNonRealtime());
  // The host hears of edits it cannot see (a hosted plugin's own state, the rack, a mode change) so
  // that it offers to save them; never during an offline render, which must not look edited. Nor
  // does a bounce serve guests: a composed pattern, a station reset or a question would be rendered
  // into it, so the station and the share wait for the render's end as well.
  if (!(isRunningAsClap() && isNonRealtime())) {
    NestedStateRole* state = nested.adapter() != nullptr ? nested.adapter()->stateRole() : nullptr;
    if (state != nullptr && state->takeProjectDirty()) projectDirty.store(true);
    audition.tick();
    share.tick();
    if (projectDirty.exchange(false)) updateHostDisplay(ChangeDetails{}.withNonParameterStateChanged(true));
  }
  // Last, so that what the tick changed above is what the daemon hears of.
  serviceDaemonLink();
  askForFlushIfWaiting();
}

ShareRegistrationInputs BrindlexAudioProcessor::shareRegistrationInputs() {
  ShareRegistrationInputs inputs;
  inputs.host = clapHost();
  inputs.ownKey = this;
  inputs.instanceIdentity = instanceIdentityText;
  inputs.state = parameters.state;
  inputs.modeChanging = modeChange.underWay();
  NestedPluginAdapter* adapter = nested.adapter();
  if (adapter != nullptr && adapter->isReady()) inputs.hostedInstanceIdentity = adapter->instanceIdentity();
  inputs.sourceGeneration = sourceGeneration;
  inputs.now = monotonicClock->milliseconds();
  return inputs;
}

void BrindlexAudioProcessor::flushParameters(const clap_input_events_t*, const clap_output_events_t*) {
  noteHostTurn(false);
  if (!isClapActivated()) {
    // Inactive, the host flushes on its main thread, and the wrapper has already set the values.
    if (juce::MessageManager::existsAndIsCurrentThread()) flushHostedWhileStopped();
    return;
  }
  const GateEntry gate(processGate);
  if (!gate.entered()) return;
  if (nested.activeAudio() == nullptr) return;
  if (!flushActiveHosted()) processStatusValue.store(ProcessStatus::hosted_failed);
}

// real-time, or the message thread with the audio thread kept out
bool BrindlexAudioProcessor::flushActiveHosted() {
  NestedAudioRole* audio = nested.activeAudio();
  // Every insert gets its flush even when the nested plugin's failed.
  const bool nestedFlushed = audio != nullptr && audio->flushParameters();
  const bool insertsFlushed = rack.inserts().flushActive();
  return nestedFlushed && insertsFlushed;
}

// =============================================================================================
// nested plugin
// =============================================================================================

ProcessorResult<> BrindlexAudioProcessor::loadNestedClapPlugin(const juce::String& bundlePath, bool privateEditor) {
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.bundlePath = bundlePath;
  record.privateEditor = privateEditor;
  return loadNestedPlugin(record, false);
}

ProcessorResult<> BrindlexAudioProcessor::loadNestedVst3Plugin(const juce::String& bundlePath, bool privateEditor) {
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  record.bundlePath = bundlePath;
  record.privateEditor = privateEditor;
  return loadNestedPlugin(record, false);
}

ProcessorResult<> BrindlexAudioProcessor::loadNestedPlugin(const NestedPluginSavedState& record, bool) {
  if (modeChange.underWay()) return processorFailure("Please wait for the editor mode change to finish.");
  endHostedGestures();
  nestedHostRequestsWaiting = false;  // they were the previous plugin's
  ++sourceGeneration;  // whatever remembered the previous plugin must see that it is gone
  audition.sourceRetired();
  auto loaded = nested.load(record, instanceIdentityText);
  const NestedParameterRole* role = loaded ? nested.adapter()->parameterRole() : nullptr;
  setHostedParameterDescriptors(role != nullptr ? role->parameters() : std::vector<NestedParameterDescriptor>{},
                                loaded ? nested.savedState().pluginId : juce::String());
  postParameterInfoChanged();
  if (loaded) {
    // What the plugin could not find for itself (its own presets' indexer, its bridge) is on the
    // status line; the host's log hears of it too.
    if (const juce::String notice = nested.adapter()->lastError(); notice.isNotEmpty()) {
      reportToHost("Brindlex's hosted plugin " + record.bundlePath + ": " + notice);
    }
    if (const juce::String problem = runtimeFolderProblem(); problem.isNotEmpty()) reportToHost(problem);
    activateNestedPlugin(false);
  }
  return loaded;
}

void BrindlexAudioProcessor::unloadNestedPlugin() {
  if (modeChange.underWay()) return;
  ++sourceGeneration;
  audition.sourceRetired();
  endHostedGestures();
  nested.unload();
  nestedHostRequestsWaiting = false;
  // The rack stays (unloadNestedPluginAndRack takes both); only the hosted list changes. Nothing
  // is posted when it does not: an empty project must not look edited.
  if (hostedLayout.parameters.empty() && !hostedDirty.load()) return;
  setHostedParameterDescriptors({}, {});
  postParameterInfoChanged();
}

// =============================================================================================
// fixed answers
// =============================================================================================

const juce::String BrindlexAudioProcessor::getName() const { return "Brindlex"; }
bool BrindlexAudioProcessor::acceptsMidi() const { return true; }
bool BrindlexAudioProcessor::producesMidi() const { return false; }
bool BrindlexAudioProcessor::isMidiEffect() const { return false; }
bool BrindlexAudioProcessor::hasEditor() const { return true; }
double BrindlexAudioProcessor::getTailLengthSeconds() const {
  const double rate = nested.configuration().sampleRate;
  const double tail = rack.inserts().insertCount() > 0 ? static_cast<double>(rack.tailSamples()) : nested.tailSamples();
  return rate > 0 ? tail / rate : 0.0;
}
int BrindlexAudioProcessor::getNumPrograms() { return 1; }
int BrindlexAudioProcessor::getCurrentProgram() { return 0; }
void BrindlexAudioProcessor::setCurrentProgram(int) {}
const juce::String BrindlexAudioProcessor::getProgramName(int) { return {}; }
void BrindlexAudioProcessor::changeProgramName(int, const juce::String&) {}

bool BrindlexAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
  if (layouts.outputBuses.isEmpty()) return false;
  const auto& mainOutput = layouts.getMainOutputChannelSet();
  if (!isMonoOrStereo(mainOutput)) return false;
  const auto mainInput = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.getMainInputChannelSet();
  if (!mainInput.isDisabled() && mainInput != mainOutput) return false;
  if (layouts.inputBuses.size() > 1) {
    const auto& sidechain = layouts.inputBuses.getReference(1);
    if (!sidechain.isDisabled() && !isMonoOrStereo(sidechain)) return false;
  }
  return true;
}


bool BrindlexAudioProcessor::prefersPrivateEditor() const { return usesPrivateEditor(); }

// =============================================================================================
// editor-facing accessors
// =============================================================================================

uint32_t BrindlexAudioProcessor::bridgeStatus() const { return daemonLink.status(); }

bool BrindlexAudioProcessor::usesPrivateEditor() const { return nested.savedState().privateEditor; }

juce::String BrindlexAudioProcessor::nestedPluginName() const { return nested.savedState().pluginName; }

bool BrindlexAudioProcessor::isNestedPluginRunning() const {
  return nested.adapter() != nullptr && nested.adapter()->isReady() && !hostedDirty && !nested.isActivationPending() &&
         !nested.isReleased();
}

juce::String BrindlexAudioProcessor::runtimeFolderProblem() {
  std::array<char, 1024> text{};
  if (brindlex_runtime_folder_problem(text.data(), text.size()) == 0) return {};
  return juce::String::fromUTF8(text.data());
}

juce::String BrindlexAudioProcessor::hostedAudioStatusText() const {
  if (transfer.importNotice().isNotEmpty()) return "Import: " + transfer.importNotice();
  if (const juce::String problem = runtimeFolderProblem(); problem.isNotEmpty()) return problem;
  const juce::String compatibilityPrefix = "Compatibility:";
  juce::String compatibilityNote;
  NestedPluginAdapter* adapter = nested.adapter();
  if (rack.inserts().insertCount() > 0) {
    const NestedAudioRole* audio = adapter != nullptr ? adapter->audio() : nullptr;
    const int nestedLatency = audio != nullptr ? audio->latencySamples() : 0;
    if (rack.inserts().latencySum() + static_cast<uint64_t>(std::max(0, nestedLatency)) > kRackLatencyLimit) return "Rack latency exceeds the dry alignment limit.";
  }
  // A rack effect that could not be made (missing, not a plug-in, its state refused) is silent in
  // the chain; the line says which and why.
  for (int position = 0; position < rack.inserts().insertCount(); ++position) {
    const StereoInsert* insert = rack.inserts().atPosition(position);
    if (insert != nullptr && insert->adapter == nullptr && insert->lastError.isNotEmpty()) {
      return "Rack: " + juce::File::createFileWithoutCheckingPath(insert->saved.bundlePath).getFileName() + ": " + insert->lastError;
    }
  }
  if (adapter != nullptr) {
    const juce::String error = adapter->lastError();
    if (error.isNotEmpty() && !error.startsWith(compatibilityPrefix)) return error;
    if (error.startsWith(compatibilityPrefix)) compatibilityNote = error;
  }
  const juce::String& nestedError = nested.error();
  const ProcessStatus status = processStatusValue.load();
  if ((nestedError.isEmpty() || nestedError.startsWith(compatibilityPrefix)) && nested.isAssigned() && status != ProcessStatus::ok) {
    if (status == ProcessStatus::not_running) {
      if (compatibilityNote.isNotEmpty()) return compatibilityNote;
      if (nestedError.isNotEmpty()) return nestedError;
      return "Hosted audio is not active (waiting for activation or stopped after a host/state change).";
    }
    return "Hosted audio processing failed (status " + juce::String(processStatusNumber(status)) + ").";
  }
  if (nestedError.isNotEmpty() && !nestedError.startsWith(compatibilityPrefix)) return nestedError;
  if (const juce::String broadcast = broadcastProblemText(); broadcast.isNotEmpty()) return broadcast;
  if (compatibilityNote.isEmpty() && nestedError.isEmpty()) return hostedCollisionNote(hostedLayout.collisions);
  return compatibilityNote.isNotEmpty() ? compatibilityNote : nestedError;
}

}  // namespace brindlex::processor
