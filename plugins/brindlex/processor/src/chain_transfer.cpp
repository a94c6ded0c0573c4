// The processor's side of moving a DAW track's effects into this instance: check, stage off the
// rack, wait until everything runs, commit in one step under the process gate, record the bypassed
// sources as backups, or take everything back.
#include "brindlex/processor/chain_transfer.hpp"
#include "brindlex/processor/plugin_library_path.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::processor {
namespace {

// Runs one import at a time as a small state machine around staged_, which is null when idle. The
// import object drives it through the callbacks: stage builds the record, stagedAudioState is
// polled until the staged plug-ins run, commit hands the inserts to the rack, and recordBackups or
// cancel ends the transfer. The record keeps two stamps, the source generation and the rack
// revision. Later steps compare them with the destination to see whether somebody else changed it,
// and this code renews them after its own changes.
const juce::Identifier kBackupOwner{"brindlexBackupOwner"};
const juce::Identifier kBackupFx{"brindlexBackupFX"};

constexpr const char* kCannotAccept = "This rack cannot accept an import right now.";
constexpr const char* kChangedOnCommit = "The destination, monitor or audio format changed; nothing was imported.";
constexpr const char* kDestinationChanged = "The destination changed during staging.";

// Staged inserts never entered the rack: they are stopped and go with the record.
void destroyStaging(std::unique_ptr<ChainTransferStaging> staging) {
  // The record is taken by value, so it dies on return, after its inserts were retired. Null is
  // accepted, which lets callers pass staged_ without a check.
  if (staging != nullptr) retireInserts(staging->stagedInserts);
}

juce::StringArray splitBackups(const juce::String& text) {
  juce::StringArray parts;
  // The empty last argument means quotes are ordinary characters. An empty text gives an empty
  // list, so a project without the property reads as having no backups.
  parts.addTokens(text, ";", "");
  return parts;
}

}  // namespace

// =============================================================================================
// the import object
// =============================================================================================

ReaperFxImport::HostCallbacks ChainTransfer::hostCallbacks() {
  // Each lambda holds a raw this, so this object must keep its address and outlive whoever holds
  // the callbacks.
  ReaperFxImport::HostCallbacks callbacks;
  callbacks.canAcceptImport = [this] { return canAcceptImport(); };
  callbacks.destinationIsEmpty = [this] { return destinationIsEmpty(); };
  callbacks.destinationStamp = [this] { return destinationStamp(); };
  callbacks.checkUnchangedSound = [this] { return checkUnchangedSound(); };
  callbacks.stageChain = [this](const std::vector<NestedPluginSavedState>& chain) { return stage(chain); };
  callbacks.stagedAudioState = [this](juce::String& error) { return stagedAudioState(error); };
  callbacks.commitChain = [this] { return commit(); };
  callbacks.cancelChain = [this] { cancel(); };
  callbacks.isOwnBackup = [this](const juce::String& owner, const juce::String& fxId) { return isOwnBackup(owner, fxId); };
  callbacks.recordBackups = [this](const juce::String& owner, const juce::StringArray& fxIds) { recordBackups(owner, fxIds); };
  callbacks.setImportNotice = [this](const juce::String& text) { setImportNotice(text); };
  return callbacks;
}

bool ChainTransfer::attachImport(void* window, const clap_host_t* host) {
  // The import object is made on the first attach and reused after that. Without a factory it
  // stays null and the attach reports false.
  if (import_ == nullptr && importFactory_) import_ = importFactory_(hostCallbacks());
  return import_ != nullptr && import_->attach(host, window);
}

// =============================================================================================
// checks
// =============================================================================================

bool ChainTransfer::canAcceptImport() const {
  // A committed transfer still counts as staged until recordBackups or cancel releases it, so a
  // second import cannot start in between.
  if (staged_ != nullptr) return false;
  const NestedPluginSlot& primary = destination_.primary();
  // With no primary the first effect of the chain takes that place, so the insert count is not
  // asked here; stage checks the whole selection.
  if (!primary.isAssigned()) return true;
  return primary.adapter() != nullptr && destination_.rack().inserts().insertCount() < static_cast<int>(kRackInsertLimit);
}

bool ChainTransfer::destinationIsEmpty() const { return !destination_.primary().isAssigned(); }

std::pair<uint64_t, uint64_t> ChainTransfer::destinationStamp() const {
  // Two numbers are needed because the primary and the rack can change separately; a caller that
  // kept an older pair compares both.
  return {destination_.sourceGeneration(), destination_.rack().revision()};
}

ProcessorResult<> ChainTransfer::checkUnchangedSound() const {
  // Asked first, so a render or restore is reported before any gain or mix setting. stage and
  // commit repeat only the sound test below.
  if (destination_.isRenderingOrRestoring()) {
    return processorFailure("The DAW is rendering or restoring this rack. Nothing was moved.");
  }
  if (!destination_.soundIsUnchanged()) {
    return processorFailure("Use Gain 0 dB, Dry 0%, Wet 100% and host monitoring for an unchanged-sound transfer.");
  }
  return {};
}

// =============================================================================================
// staging
// =============================================================================================

ProcessorResult<> ChainTransfer::stage(const std::vector<NestedPluginSavedState>& chain) {
  const NestedPluginSlot& primary = destination_.primary();
  const ProcessorRack& rack = destination_.rack();
  importNotice_.clear();
  // Also refuses a primary that is assigned but has no adapter, because the chain would then
  // follow a plug-in that is not loaded. The empty chain must be turned away here, since the code
  // below reads chain[0] and subtracts from the size.
  if (staged_ != nullptr || chain.empty() || (primary.isAssigned() && primary.adapter() == nullptr)) {
    return processorFailure(kCannotAccept);
  }
  // Index of the first chain entry that becomes an insert. With an empty primary, entry 0 is
  // loaded as the primary instead.
  const size_t first = primary.isAssigned() ? 0 : 1;
  // Three effects into an empty primary with two inserts in the rack need 3 - 1 + 2 = 4 places.
  // Passing this test also keeps the staged count within kRackInsertLimit.
  if (chain.size() - first + static_cast<size_t>(rack.inserts().insertCount()) > kRackInsertLimit) {
    return processorFailure("The entire selection must fit in the rack.");
  }
  if (!destination_.soundIsUnchanged()) {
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
  const NestedConfiguration configuration = primary.configuration();
  // Stamps and audio format are noted before any plug-in is made, so that changes during the slow
  // part are noticed afterwards and again at commit.
  staging->sourceGenerationAtStaging = destination_.sourceGeneration();
  staging->rackRevisionAtStaging = rack.revision();
  staging->sampleRate = configuration.sampleRate;
  staging->maximumBlockSize = configuration.blockSize;
  staging->totalOutputChannels = configuration.outputChannels;
  staging->lastNonRealtime = destination_.preparedOffline();
  // Written as a negated comparison so that a NaN sample rate is refused too.
  if (!(staging->sampleRate > 0) || staging->maximumBlockSize < 1 || staging->totalOutputChannels != 2) {
    return processorFailure("Activate the stereo DAW audio configuration first.");
  }

  // The budget covers the whole rack after the import, so the totals start from what its inserts
  // hold now. An insert without an adapter still adds its saved state but no parameters.
  uint64_t stateBytes = 0;
  size_t parameterCount = 0;
  for (const auto& insert : rack.inserts().slots()) {
    if (insert == nullptr) continue;
    stateBytes += insert->saved.opaqueState.getSize();
    if (insert->adapter != nullptr) parameterCount += insert->parameterCount();
  }
  for (size_t index = first; index < chain.size(); ++index) {
    const NestedPluginSavedState& entry = chain[index];
    StereoInsertSpec spec;
    // A fresh identity per insert, so that cancel can later remove exactly these from the rack.
    spec.slot = makeSlotIdentity();
    spec.saved = entry;
    spec.saved.privateEditor = false;
    spec.bypass = false;
    std::unique_ptr<StereoInsert> insert = StereoInsert::createFromSpec(spec, rack.factory());
    if (insert->adapter == nullptr ||
        !insert->activate(staging->sampleRate, staging->maximumBlockSize, 2, staging->lastNonRealtime)) {
      // The text is built while the insert still exists. The insert is not in the record yet, so
      // destroyStaging would not reach it and it is deactivated by hand.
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
    // The identities are kept apart from the inserts because commit gives the inserts away, while
    // cancel still needs to name them.
    staging->stagedSlots.add(insert->slot);
    staging->stagedInserts[staging->count++] = std::move(insert);
  }
  // Staging has not touched the destination so far, so a moved stamp means that something else
  // changed it.
  if (destination_.sourceGeneration() != staging->sourceGenerationAtStaging || rack.revision() != staging->rackRevisionAtStaging) {
    destroyStaging(std::move(staging));
    return processorFailure("The rack changed before staging completed.");
  }
  // The primary is loaded last, after every insert has started: until here a failure only drops
  // the record and leaves the destination as it was.
  if (first == 1) {
    const auto loaded = destination_.loadPrimary(chain[0]);
    if (!loaded || primary.adapter() == nullptr || !primary.adapter()->isReady()) {
      // A load can succeed and still leave the adapter missing or not ready. There is no error
      // message then, so the status text is used, read before the unload below.
      juce::String error = loaded ? juce::String() : loaded.error().message;
      if (error.isEmpty()) error = destination_.hostedAudioStatusText();
      destination_.unloadPrimaryAndRack();
      destroyStaging(std::move(staging));
      return processorFailure(std::move(error));
    }
    staging->primaryCreated = true;
    // The load moved both stamps; from here on they are the ones to hold to.
    staging->sourceGenerationAtStaging = destination_.sourceGeneration();
    staging->rackRevisionAtStaging = rack.revision();
  }
  // Set only on full success; each failure above leaves staged_ null, and another attempt is
  // possible.
  staged_ = std::move(staging);
  return {};
}

ReaperFxImport::AudioState ChainTransfer::stagedAudioState(juce::String& error) const {
  using State = ReaperFxImport::AudioState;
  const NestedPluginSlot& primary = destination_.primary();
  // The null test comes first because the others read the record. The error text is written only
  // together with failed.
  if (staged_ == nullptr || destination_.sourceGeneration() != staged_->sourceGenerationAtStaging ||
      destination_.rack().revision() != staged_->rackRevisionAtStaging || primary.adapter() == nullptr) {
    error = kDestinationChanged;
    return State::failed;
  }
  // Must come before the audio test below, which would report an activation still under way as a
  // failure.
  if (destination_.isHostedListPending() || primary.isActivationPending()) return State::wait;
  NestedAudioRole* primaryAudio = primary.adapter()->audio();
  if (primaryAudio == nullptr || primary.activeAudio() != primaryAudio) {
    error = "The destination synth did not activate.";
    return State::failed;
  }
  for (uint64_t index = 0; index < staged_->count; ++index) {
    const StereoInsert* insert = staged_->stagedInserts[index].get();
    if (insert == nullptr) continue;  // committed already: the import does not ask then
    const NestedAudioRole* audio = insert->audio();
    // An insert that is not running yet means wait, not failure; this method sets no limit on how
    // long that may last.
    if (!insert->active || audio == nullptr || !audio->canProcess()) return State::wait;
  }
  return State::ready;
}

// =============================================================================================
// commit, cancel, backups
// =============================================================================================

ProcessorResult<> ChainTransfer::commit() {
  // Only borrowed: staged_ keeps the record after a commit, so that cancel can still take the
  // inserts out of the rack.
  ChainTransferStaging* staging = staged_.get();
  const NestedPluginSlot& primary = destination_.primary();
  ProcessorRack& rack = destination_.rack();
  const NestedConfiguration configuration = primary.configuration();
  // Everything staging relied on is tested again, since time has passed while the plug-ins
  // started. The committed flag refuses a second commit, which would append emptied places.
  if (staging == nullptr || staging->committed || primary.adapter() == nullptr ||
      destination_.sourceGeneration() != staging->sourceGenerationAtStaging || rack.revision() != staging->rackRevisionAtStaging ||
      static_cast<uint64_t>(rack.inserts().insertCount()) + staging->count > kRackInsertLimit ||
      configuration.sampleRate != staging->sampleRate || configuration.blockSize != staging->maximumBlockSize ||
      configuration.outputChannels != staging->totalOutputChannels || destination_.preparedOffline() != staging->lastNonRealtime ||
      !destination_.soundIsUnchanged()) {
    return processorFailure(kChangedOnCommit);
  }
  const NestedAudioRole* primaryAudio = primary.adapter()->audio();
  // Negative latencies count as 0, and the sum is 64 bits wide. A primary of 64, a rack of 128 and
  // staged inserts of 32 and -1 give 224 samples.
  uint64_t latency = static_cast<uint64_t>(primaryAudio != nullptr ? std::max(0, primaryAudio->latencySamples()) : 0) +
                     rack.inserts().latencySum();
  for (uint64_t index = 0; index < staging->count; ++index) {
    const NestedAudioRole* audio = staging->stagedInserts[index]->audio();
    latency += static_cast<uint64_t>(audio != nullptr ? std::max(0, audio->latencySamples()) : 0);
  }
  if (latency > kRackLatencyLimit) {
    return processorFailure("The complete chain exceeds the rack delay budget.");
  }
  // Only the first count entries of the array are filled, so only those are handed over. All
  // refusals lie above this line.
  rack.append(std::span(staging->stagedInserts).first(static_cast<size_t>(staging->count)));
  staging->committed = true;
  // Read again after the append, so that cancel does not mistake this transfer's own change for
  // somebody else's.
  staging->rackRevisionAtStaging = rack.revision();
  // The count is 0 when a single effect went into an empty destination: it became the primary and
  // the rack gained nothing.
  if (staging->count > 0) destination_.rackGrew();
  return {};
}

void ChainTransfer::cancel() {
  // Moved out first, so staged_ is already null during the clean-up and a second cancel does
  // nothing.
  std::unique_ptr<ChainTransferStaging> staging = std::move(staged_);
  if (staging == nullptr) return;
  ProcessorRack& rack = destination_.rack();
  // Another source generation means the primary was replaced since, so the destination is left
  // alone and only the record goes.
  if (destination_.sourceGeneration() == staging->sourceGenerationAtStaging) {
    // A primary made by this transfer is unloaded with the rack only while the rack is still as
    // the transfer left it. Otherwise a committed chain is removed insert by insert, which keeps
    // the primary and inserts added by others.
    if (staging->primaryCreated && rack.revision() == staging->rackRevisionAtStaging) {
      destination_.unloadPrimaryAndRack();
    } else if (staging->committed) {
      for (const juce::String& slot : staging->stagedSlots) rack.remove(slot);
    }
  }
  destroyStaging(std::move(staging));
}

juce::String ChainTransfer::backupOwnerKey(const juce::String& owner) const {
  // The plug-in identity is part of the key, so backups recorded for one primary do not count for
  // another under the same owner. The adapter must exist; both callers test it first.
  return owner + ":" + destination_.primary().adapter()->pluginIdentity();
}

bool ChainTransfer::isOwnBackup(const juce::String& owner, const juce::String& fxId) const {
  if (destination_.primary().adapter() == nullptr) return false;
  const juce::ValueTree& state = destination_.projectState();
  if (state.getProperty(kBackupOwner).toString() != backupOwnerKey(owner)) return false;
  // The false asks for an exact match of upper and lower case.
  return splitBackups(state.getProperty(kBackupFx).toString()).contains(fxId, false);
}

void ChainTransfer::recordBackups(const juce::String& owner, const juce::StringArray& fxIds) {
  if (destination_.primary().adapter() == nullptr) return;
  juce::ValueTree& state = destination_.projectState();
  const juce::String key = backupOwnerKey(owner);
  juce::StringArray list;
  // The old list is extended only under the same key; otherwise it is replaced. With "A;B" stored,
  // recording B and C gives "A;B;C" for the same key and "B;C" for another.
  if (state.getProperty(kBackupOwner).toString() == key) list = splitBackups(state.getProperty(kBackupFx).toString());
  for (const juce::String& fxId : fxIds) {
    if (!list.contains(fxId, false)) list.add(fxId);
  }
  // The null undo manager keeps both properties out of any undo history.
  state.setProperty(kBackupOwner, key, nullptr);
  state.setProperty(kBackupFx, list.joinIntoString(";"), nullptr);
  // Ends the transfer and lets the next import in. After a commit the rack owns the inserts, so
  // only the record is left to drop.
  destroyStaging(std::move(staged_));
  importNotice_.clear();
  destination_.markProjectDirty();
}

}  // namespace brindlex::processor
