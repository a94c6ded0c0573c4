// The processor's side of moving a DAW track's effects into this instance: check, stage off the
// rack, wait until everything runs, commit in one step under the process gate, record the bypassed
// sources as backups, or take everything back.
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/processor/plugin_library_path.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::processor {
namespace {

const juce::Identifier kBackupOwner{"brindlexBackupOwner"};
const juce::Identifier kBackupFx{"brindlexBackupFX"};

constexpr const char* kCannotAccept = "This rack cannot accept an import right now.";
constexpr const char* kChangedOnCommit = "The destination, monitor or audio format changed; nothing was imported.";
constexpr const char* kDestinationChanged = "The destination changed during staging.";

// Staged inserts never entered the rack: they are stopped and go with the record.
void destroyStaging(std::unique_ptr<ChainTransferStaging> staging) {
  if (staging == nullptr) return;
  for (auto& insert : staging->stagedInserts) {
    if (insert != nullptr) insert->deactivate();
    insert.reset();
  }
}

juce::StringArray splitBackups(const juce::String& text) {
  juce::StringArray parts;
  parts.addTokens(text, ";", "");
  return parts;
}

}  // namespace

const ReaperPluginInfo* findReaperPluginInfo(const clap_host_t* host) {
  if (host == nullptr || host->get_extension == nullptr) return nullptr;
  const auto* info = static_cast<const ReaperPluginInfo*>(host->get_extension(host, kReaperExtensionId));
  if (info == nullptr || info->callerVersion != kReaperPluginInfoVersion || info->getFunction == nullptr) return nullptr;
  return info;
}

// =============================================================================================
// the import object
// =============================================================================================

ReaperFxImport::HostCallbacks BrindlexAudioProcessor::makeReaperFxImportCallbacks() {
  ReaperFxImport::HostCallbacks callbacks;
  callbacks.canAcceptImport = [this] { return canAcceptImport(); };
  callbacks.destinationIsEmpty = [this] { return destinationIsEmpty(); };
  callbacks.destinationStamp = [this] { return destinationStamp(); };
  callbacks.checkUnchangedSound = [this] { return checkUnchangedSound(); };
  callbacks.stageChain = [this](const std::vector<NestedPluginSavedState>& chain) {
    return stageChainTransfer(chain);
  };
  callbacks.stagedAudioState = [this](juce::String& error) { return stagedAudioState(error); };
  callbacks.commitChain = [this] { return commitChainTransfer(); };
  callbacks.cancelChain = [this] { cancelChainTransfer(); };
  callbacks.isOwnBackup = [this](const juce::String& owner, const juce::String& fxId) { return isOwnBackup(owner, fxId); };
  callbacks.recordBackups = [this](const juce::String& owner, const juce::StringArray& fxIds) { recordBackups(owner, fxIds); };
  callbacks.setImportNotice = [this](const juce::String& text) { setImportNotice(text); };
  return callbacks;
}

bool BrindlexAudioProcessor::attachReaperFxImport(void* window) { return attachReaperFxImport(window, clapHost()); }

bool BrindlexAudioProcessor::attachReaperFxImport(void* window, const clap_host_t* hostOfImport) {
  if (reaperFxImport == nullptr && reaperFxImportFactory) reaperFxImport = reaperFxImportFactory(makeReaperFxImportCallbacks());
  return reaperFxImport != nullptr && reaperFxImport->attach(hostOfImport, window);
}

// =============================================================================================
// checks
// =============================================================================================

bool BrindlexAudioProcessor::canAcceptImport() const {
  if (stagedTransfer != nullptr) return false;
  if (!nested.isAssigned()) return true;
  return nested.adapter() != nullptr && rack.insertCount() < static_cast<int>(kRackInsertLimit);
}

bool BrindlexAudioProcessor::destinationIsEmpty() const { return !nested.isAssigned(); }

// Gain 0 dB, Dry 0 %, Wet 100 % and the output heard through the host: the chain's sound passes
// unchanged, so moving it in cannot be heard.
bool BrindlexAudioProcessor::soundIsUnchanged() const {
  return gain != nullptr && dry != nullptr && wet != nullptr && std::abs(gain->get()) <= 1e-5f && dry->get() == 0.0f &&
         wet->get() == 100.0f && (hearLocallyWord.load() & 1u) != 0;
}

ProcessorResult<> BrindlexAudioProcessor::checkUnchangedSound() const {
  if (isNonRealtime() || restoring.load()) {
    return processorFailure("The DAW is rendering or restoring this rack. Nothing was moved.");
  }
  if (!soundIsUnchanged()) {
    return processorFailure("Use Gain 0 dB, Dry 0%, Wet 100% and host monitoring for an unchanged-sound transfer.");
  }
  return {};
}

// =============================================================================================
// staging
// =============================================================================================

ProcessorResult<> BrindlexAudioProcessor::stageChainTransfer(const std::vector<NestedPluginSavedState>& chain) {
  importNoticeText.clear();
  if (stagedTransfer != nullptr || chain.empty() || (nested.isAssigned() && nested.adapter() == nullptr)) {
    return processorFailure(kCannotAccept);
  }
  const size_t first = nested.isAssigned() ? 0 : 1;
  if (chain.size() - first + static_cast<size_t>(rack.insertCount()) > kRackInsertLimit) {
    return processorFailure("The entire selection must fit in the rack.");
  }
  if (!soundIsUnchanged()) {
    return processorFailure("For an unchanged-sound transfer use Gain 0 dB, Dry 0%, Wet 100%, and enable host monitoring.");
  }
  // Every path of the chain is loaded as code: nothing is made unless each is a plug-in's own file.
  for (size_t index = 0; index < chain.size(); ++index) {
    if (auto checked = checkPluginLibraryPath(chain[index].bundlePath); !checked) {
      return processorFailure("FX " + juce::String(static_cast<int>(index) + 1) + " (" + chain[index].pluginName +
                              "): " + checked.error().message);
    }
  }
  auto staging = std::make_unique<ChainTransferStaging>();
  const NestedConfiguration configuration = nested.configuration();
  staging->sourceGenerationAtStaging = sourceGeneration;
  staging->rackRevisionAtStaging = rackRevision;
  staging->sampleRate = configuration.sampleRate;
  staging->maximumBlockSize = configuration.blockSize;
  staging->totalOutputChannels = configuration.outputChannels;
  staging->lastNonRealtime = lastNonRealtime;
  if (!(staging->sampleRate > 0) || staging->maximumBlockSize < 1 || staging->totalOutputChannels != 2) {
    return processorFailure("Activate the stereo DAW audio configuration first.");
  }

  uint64_t stateBytes = 0;
  size_t parameterCount = 0;
  for (const auto& insert : rack.slots()) {
    if (insert == nullptr) continue;
    stateBytes += insert->saved.opaqueState.getSize();
    if (insert->adapter != nullptr) parameterCount += insert->parameterCount();
  }
  for (size_t index = first; index < chain.size(); ++index) {
    const NestedPluginSavedState& entry = chain[index];
    StereoInsertSpec spec;
    spec.slot = makeSlotIdentity();
    spec.saved = entry;
    spec.saved.privateEditor = false;
    spec.bypass = false;
    std::unique_ptr<StereoInsert> insert = StereoInsert::createFromSpec(spec, insertFactory);
    if (insert->adapter == nullptr ||
        !insert->activate(staging->sampleRate, staging->maximumBlockSize, 2, staging->lastNonRealtime)) {
      juce::String error = "FX " + juce::String(static_cast<int>(index) + 1) + " (" + entry.pluginName + "): " +
                           insert->lastError;
      insert->deactivate();
      destroyStaging(std::move(staging));
      return processorFailure(std::move(error));
    }
    stateBytes += insert->saved.opaqueState.getSize();
    parameterCount += insert->parameterCount();
    if (stateBytes > kRackStateBudget || parameterCount > kRackParameterLimit) {
      insert->deactivate();
      destroyStaging(std::move(staging));
      return processorFailure("Selection exceeds the rack state/parameter budget.");
    }
    staging->stagedSlots.add(insert->slot);
    staging->stagedInserts[staging->count++] = std::move(insert);
  }
  if (sourceGeneration != staging->sourceGenerationAtStaging || rackRevision != staging->rackRevisionAtStaging) {
    destroyStaging(std::move(staging));
    return processorFailure("The rack changed before staging completed.");
  }
  if (first == 1) {
    const auto loaded = loadNestedPlugin(chain[0], false);
    if (!loaded || nested.adapter() == nullptr || !nested.adapter()->isReady()) {
      juce::String error = loaded ? juce::String() : loaded.error().message;
      if (error.isEmpty()) error = hostedAudioStatusText();
      unloadNestedPluginAndRack();
      destroyStaging(std::move(staging));
      return processorFailure(std::move(error));
    }
    staging->primaryCreated = true;
    // The load moved both stamps; from here on they are the ones to hold to.
    staging->sourceGenerationAtStaging = sourceGeneration;
    staging->rackRevisionAtStaging = rackRevision;
  }
  stagedTransfer = std::move(staging);
  return {};
}

ReaperFxImport::AudioState BrindlexAudioProcessor::stagedAudioState(juce::String& error) const {
  using State = ReaperFxImport::AudioState;
  if (stagedTransfer == nullptr || sourceGeneration != stagedTransfer->sourceGenerationAtStaging ||
      rackRevision != stagedTransfer->rackRevisionAtStaging || nested.adapter() == nullptr) {
    error = kDestinationChanged;
    return State::failed;
  }
  if (hostedDirty.load() || nested.isActivationPending()) return State::wait;
  NestedAudioRole* primaryAudio = nested.adapter()->audio();
  if (primaryAudio == nullptr || nested.activeAudio() != primaryAudio) {
    error = "The destination synth did not activate.";
    return State::failed;
  }
  for (uint64_t index = 0; index < stagedTransfer->count; ++index) {
    const StereoInsert* insert = stagedTransfer->stagedInserts[index].get();
    if (insert == nullptr) continue;  // committed already: the import does not ask then
    const NestedAudioRole* audio = insert->audio();
    if (!insert->active || audio == nullptr || !audio->canProcess()) return State::wait;
  }
  return State::ready;
}

// =============================================================================================
// commit, cancel, backups
// =============================================================================================

ProcessorResult<> BrindlexAudioProcessor::commitChainTransfer() {
  ChainTransferStaging* staging = stagedTransfer.get();
  const NestedConfiguration configuration = nested.configuration();
  if (staging == nullptr || staging->committed || nested.adapter() == nullptr ||
      sourceGeneration != staging->sourceGenerationAtStaging || rackRevision != staging->rackRevisionAtStaging ||
      static_cast<uint64_t>(rack.insertCount()) + staging->count > kRackInsertLimit ||
      configuration.sampleRate != staging->sampleRate || configuration.blockSize != staging->maximumBlockSize ||
      configuration.outputChannels != staging->totalOutputChannels || lastNonRealtime != staging->lastNonRealtime ||
      !soundIsUnchanged()) {
    return processorFailure(kChangedOnCommit);
  }
  const NestedAudioRole* primaryAudio = nested.adapter()->audio();
  uint64_t latency = static_cast<uint64_t>(primaryAudio != nullptr ? std::max(0, primaryAudio->latencySamples()) : 0) + rack.latencySum();
  for (uint64_t index = 0; index < staging->count; ++index) {
    const NestedAudioRole* audio = staging->stagedInserts[index]->audio();
    latency += static_cast<uint64_t>(audio != nullptr ? std::max(0, audio->latencySamples()) : 0);
  }
  if (latency > kRackLatencyLimit) {
    return processorFailure("The complete chain exceeds the rack delay budget.");
  }
  if (staging->count > 0) {
    const AudioStopped stopped(getCallbackLock(), processGate);
    rack.normalizeOrder();
    auto& slots = rack.slots();
    auto position = static_cast<size_t>(rack.insertCount());
    for (uint64_t index = 0; index < staging->count; ++index) slots[position++] = std::move(staging->stagedInserts[index]);
    ++rackRevision;
    updateRackLatency();
  }
  staging->committed = true;
  staging->rackRevisionAtStaging = rackRevision;
  if (staging->count > 0) {
    rackParametersChanged();
    projectDirty.exchange(true);
  }
  return {};
}

void BrindlexAudioProcessor::cancelChainTransfer() {
  std::unique_ptr<ChainTransferStaging> staging = std::move(stagedTransfer);
  if (staging == nullptr) return;
  if (sourceGeneration == staging->sourceGenerationAtStaging) {
    if (staging->primaryCreated && rackRevision == staging->rackRevisionAtStaging) {
      unloadNestedPluginAndRack();
    } else if (staging->committed) {
      for (const juce::String& slot : staging->stagedSlots) removeRackInsert(slot);
    }
  }
  destroyStaging(std::move(staging));
}

void BrindlexAudioProcessor::unloadNestedPluginAndRack() {
  unloadNestedPlugin();
  if (rack.insertCount() == 0) return;
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> removed;
  {
    const AudioStopped stopped(getCallbackLock(), processGate);
    removed = rack.exchange({});
    ++rackRevision;
    updateRackLatency();
  }
  rackParametersChanged();
  projectDirty.exchange(true);
  for (auto& insert : removed) {
    if (insert != nullptr) insert->deactivate();
    insert.reset();
  }
}

juce::String BrindlexAudioProcessor::backupOwnerKey(const juce::String& owner) const {
  return owner + ":" + nested.adapter()->pluginIdentity();
}

bool BrindlexAudioProcessor::isOwnBackup(const juce::String& owner, const juce::String& fxId) const {
  if (nested.adapter() == nullptr) return false;
  if (parameters.state.getProperty(kBackupOwner).toString() != backupOwnerKey(owner)) return false;
  return splitBackups(parameters.state.getProperty(kBackupFx).toString()).contains(fxId, false);
}

void BrindlexAudioProcessor::recordBackups(const juce::String& owner, const juce::StringArray& fxIds) {
  if (nested.adapter() == nullptr) return;
  const juce::String key = backupOwnerKey(owner);
  juce::StringArray list;
  if (parameters.state.getProperty(kBackupOwner).toString() == key) list = splitBackups(parameters.state.getProperty(kBackupFx).toString());
  for (const juce::String& fxId : fxIds) {
    if (!list.contains(fxId, false)) list.add(fxId);
  }
  parameters.state.setProperty(kBackupOwner, key, nullptr);
  parameters.state.setProperty(kBackupFx, list.joinIntoString(";"), nullptr);
  destroyStaging(std::move(stagedTransfer));
  importNoticeText.clear();
  projectDirty.exchange(true);
}

}  // namespace brindlex::processor
