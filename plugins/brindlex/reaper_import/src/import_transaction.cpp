// One import as a transaction: capture and check everything, wait while the transport runs, let
// the processor stage the plugins while the sources keep playing, then in one step mute, bypass
// the sources, activate the staged plugins and record the backups, inside one REAPER undo block.
// Any change seen on the way puts REAPER back as it was.
#include "brindlex/reaper_import/import_state.hpp"

namespace brindlex::processor {

using AudioState = ReaperFxImport::AudioState;

namespace {

constexpr int kQueuedTickMilliseconds = 75;
constexpr int kStagingTickMilliseconds = 20;
// Counted from the end of stageChain and tested on the 20 ms ticks, so roughly 250 ticks at most.
constexpr double kStagingDeadlineMilliseconds = 5000;
// A sum in bytes over all rows, 40 MiB. Five states of 8388608 bytes reach it exactly and pass;
// one byte more is refused.
constexpr size_t kSelectionStateBudget = 41943040;
constexpr int kUndoFlags = 2;

constexpr const char* kRecording = "Recording started. The originals were retained.";
constexpr const char* kPlaybackResumed = "Playback resumed during preparation. The originals were retained.";

}  // namespace

// Non-zero also while paused, so callers test the recording bit first and then treat any other
// non-zero value as a running transport.
int ReaperImportState::playState() const { return api.getPlayStateEx(project); }

// Only reports. It leaves the transfer state and the undo block alone, so a caller with a pending
// import must clear that first.
void ReaperImportState::reject(const juce::String& text) {
  writeProbeEvent("rejected: " + text);
  if (alive && callbacks.setImportNotice) callbacks.setImportNotice(text);
}

// Forgets the pending import but neither stops the timer nor closes the undo block; finish and
// cancelQueued see to the timer, and finish to the undo block, before calling this.
void ReaperImportState::reset() {
  transfer = Transfer::idle;
  destinationBypassedForStaging = false;
  stagedRows.clear();
  pendingIndices.clear();
  pendingSelection = FxSelection{};
  destinationIndex = -1;
}

void ReaperImportState::endUndo(const juce::String& text) {
  if (!undoOpen) return;
  // Cleared before REAPER is called, so a repeated or nested call finds nothing left to close.
  undoOpen = false;
  // The project may have been closed since the block was opened, so its pointer is validated
  // before use.
  if (api.validatePtr(project, "ReaProject*")) {
    api.undoEndBlock2(project, text.toRawUTF8(), kUndoFlags);
    const char* top = api.undoCanUndo2(project);
    writeProbeEvent("undo committed: " + juce::String::fromUTF8(top != nullptr ? top : ""));
  } else {
    writeProbeEvent("undo skipped: project no longer valid");
  }
}

// Runs the checks, then captures every state, then either queues or stages. Nothing is changed
// through the REAPER API before stage(), so each refusal up to there can simply return.
void ReaperImportState::beginImport(const FxSelection& selection) {
  // Returns without a notice. A second request while an import is queued or staging is ignored,
  // and the pending one goes on.
  if (!alive || transfer != Transfer::idle || !apiBound || !callbacks.canAcceptImport || !callbacks.canAcceptImport()) return;
  const int rack = findFxByGuid(selection.rackGuid);
  if (auto sound = callbacks.checkUnchangedSound ? callbacks.checkUnchangedSound() : processorFailure("no processor"); !sound) {
    reject(sound.error().message);
    return;
  }
  auto indices = validateSelection(selection, rack, true);
  if (!indices) {
    reject(indices.error().message);
    return;
  }
  if (!api.trackFxGetEnabled(track, rack)) {
    reject("Enable the destination rack before importing.");
    return;
  }
  // Taken before the capture, so the comparison after it covers the whole time spent describing
  // effects.
  const auto stamp = callbacks.destinationStamp ? callbacks.destinationStamp() : std::pair<uint64_t, uint64_t>{};
  std::vector<NestedPluginSavedState> rows;
  size_t stateBytes = 0;
  for (const int fx : *indices) {
    auto record = describeFx(fx);
    if (!record) {
      reject("FX " + juce::String(fx + 1) + ": " + record.error().message);
      return;
    }
    stateBytes += record->opaqueState.getSize();
    if (stateBytes > kSelectionStateBudget) {
      reject("The selection exceeds the bounded state budget.");
      return;
    }
    rows.push_back(std::move(*record));
  }
  // Describing loads modules and reads states: anything may have moved meanwhile.
  if (!selectionStillMatches(selection) || findFxByGuid(selection.rackGuid) != rack || !callbacks.canAcceptImport() ||
      (callbacks.destinationStamp ? callbacks.destinationStamp() : std::pair<uint64_t, uint64_t>{}) != stamp) {
    reject("The destination changed during capture.");
    return;
  }
  // From here the import is pending: the timer, verifyUnchanged and finish all work from these
  // members, not from the caller's selection.
  pendingSelection = selection;
  pendingIndices = std::move(*indices);
  stagedRows = std::move(rows);
  destinationIndex = rack;
  // A disabled rack was refused above, so enabled is the state to go back to.
  enableRestoreValue = true;
  destinationEmpty = callbacks.destinationIsEmpty && callbacks.destinationIsEmpty();
  destinationBypassedForStaging = false;
  revisionSnapshot = stamp;

  const int play = playState();
  // validateSelection has already refused recording, but it may have started during the capture.
  if ((play & reaper::kPlayStateRecording) != 0) {
    reset();
    reject(kRecording);
  } else if (play != 0) {
    transfer = Transfer::queued;
    writeProbeEvent("queued until playback stops; originals remain enabled");
    if (callbacks.setImportNotice) callbacks.setImportNotice("Queued until playback stops. Press Esc in the FX list to cancel.");
    startTimer(kQueuedTickMilliseconds);
  } else {
    stage();
  }
}

void ReaperImportState::stage() {
  transfer = Transfer::staging;
  // Opened before the first change, so that switching off the rack falls inside the block. finish
  // closes it, on success and on failure.
  api.undoBeginBlock2(project);
  undoOpen = true;
  if (destinationEmpty) {
    // An empty Brindlex takes the first row as its primary plugin at once, so it is kept out of
    // the sound until the cutover.
    destinationBypassedForStaging = true;
    api.trackFxSetEnabled(track, destinationIndex, false);
  }
  if (!alive) return;
  // Reads the result back: the rack must still sit at its index and really be off before any
  // plugin is staged into it.
  if (destinationEmpty && (findFxByGuid(pendingSelection.rackGuid) != destinationIndex ||
                           api.trackFxGetEnabled(track, destinationIndex))) {
    finish(false, "Could not isolate the empty destination for staging.");
    return;
  }
  auto staged = callbacks.stageChain ? callbacks.stageChain(stagedRows) : processorFailure("no processor");
  if (!staged) {
    finish(false, staged.error().message);
    return;
  }
  writeProbeEvent("staged " + juce::String(static_cast<int>(pendingSelection.fx.size())) +
                  " row(s); waiting for activation, originals still enabled");
  stagingDeadline = now() + kStagingDeadlineMilliseconds;
  startTimer(kStagingTickMilliseconds);
}

// Each tick first confirms that the track, rack and sources are in place, then looks at the
// transport, then acts for the current phase. The state comparison is costlier and is left to
// verifyUnchanged.
void ReaperImportState::timerCallback() {
  if (!alive || transfer == Transfer::idle) {
    stopTimer();
    return;
  }
  if (!selectionStillMatches(pendingSelection) || findFxByGuid(pendingSelection.rackGuid) != destinationIndex) {
    cancelQueued("The target changed during transfer.");
    return;
  }
  for (size_t row = 0; row < pendingIndices.size(); ++row) {
    // If the sources were at 3 and 4 and an effect is inserted between them, the second is now
    // found at 5 and the import is cancelled.
    if (row >= pendingSelection.fx.size() || findFxByGuid(pendingSelection.fx[row]) != pendingIndices[row]) {
      cancelQueued("The selected FX chain changed during transfer.");
      return;
    }
  }
  const int play = playState();
  if ((play & reaper::kPlayStateRecording) != 0) {
    cancelQueued(kRecording);
    return;
  }
  if (transfer == Transfer::queued) {
    // Still playing: the timer keeps running and the next tick looks again.
    if (play != 0) return;
    juce::String error;
    // Without a destinationStamp callback a change could not be noticed, so the queued import is
    // cancelled.
    bool ready = callbacks.destinationStamp && callbacks.destinationStamp() == revisionSnapshot && callbacks.canAcceptImport &&
                 callbacks.canAcceptImport();
    if (ready) {
      auto sound = callbacks.checkUnchangedSound ? callbacks.checkUnchangedSound() : processorFailure("no processor");
      if (!sound) error = sound.error().message;
      ready = static_cast<bool>(sound);
    }
    if (ready) {
      auto unchanged = verifyUnchanged();
      if (!unchanged) error = unchanged.error().message;
      ready = static_cast<bool>(unchanged);
    }
    if (!ready) {
      // An empty text means that the stamp or canAcceptImport failed, as the two later checks
      // bring their own message.
      cancelQueued(error.isNotEmpty() ? error : juce::String("The destination changed while waiting for playback to stop."));
      return;
    }
    // The transport is read again because verifyUnchanged has just reread every state. If playback
    // started meanwhile, the import stays queued for a later tick.
    if (playState() == 0) stage();
    return;
  }
  if (play != 0) {
    cancelQueued(kPlaybackResumed);
    return;
  }
  juce::String error;
  // Any result other than ready or failed means keep waiting. Ready is tested before the deadline,
  // so a rack that becomes ready on a late tick still goes through.
  const AudioState audio = callbacks.stagedAudioState ? callbacks.stagedAudioState(error) : AudioState::failed;
  if (audio == AudioState::ready) {
    finish(true, {});
  } else if (audio == AudioState::failed) {
    finish(false, error);
  } else if (now() >= stagingDeadline) {
    finish(false, "REAPER did not finish preparing the rack in time.");
  }
}

// While queued, nothing in REAPER has been changed and no undo block is open, so dropping the
// pending data is enough. During staging, finish has to roll back.
void ReaperImportState::cancelQueued(const juce::String& text) {
  if (transfer == Transfer::queued) {
    stopTimer();
    reset();
    reject(text);
    return;
  }
  finish(false, text);
}

// Ends the staging phase for success and failure alike. A true argument is only a request: the
// checks below or a failed cutover step can still turn it into a roll-back.
void ReaperImportState::finish(bool success, juce::String error) {
  stopTimer();
  if (!alive || transfer != Transfer::staging) return;
  if (success) {
    if (auto unchanged = verifyUnchanged(); !unchanged) {
      success = false;
      error = unchanged.error().message;
    } else if (playState() != 0) {
      success = false;
      error = kPlaybackResumed;
    }
  }
  // Holds just the effects switched off by this call, so the roll-back does not enable anything
  // else.
  std::vector<reaper::Guid> bypassed;
  bool mutedByUs = false;
  // The cutover; the first failure leaves for the roll-back with its text.
  const auto cutOver = [&]() -> bool {
    // A track muted already is isolated already, and is left muted.
    bool muteFailed = false;
    if (api.getMediaTrackInfoValue(track, "B_MUTE") == 0) {
      mutedByUs = api.setMediaTrackInfoValue(track, "B_MUTE", 1.0);
      muteFailed = !mutedByUs;
    }
    if (muteFailed || api.getMediaTrackInfoValue(track, "B_MUTE") == 0) {
      error = "Could not isolate this track for transfer.";
      return false;
    }
    for (size_t row = 0; row < pendingIndices.size(); ++row) {
      const int fx = pendingIndices[row];
      if (findFxByGuid(pendingSelection.fx[row]) != fx) {
        error = "A source changed during cutover.";
        return false;
      }
      if (api.trackFxGetEnabled(track, fx)) {
        api.trackFxSetEnabled(track, fx, false);
        // Noted before the result is checked, so the roll-back also covers an effect that fails
        // the test right after.
        bypassed.push_back(pendingSelection.fx[row]);
      }
      if (findFxByGuid(pendingSelection.fx[row]) != fx || api.trackFxGetEnabled(track, fx)) {
        error = "REAPER did not bypass the complete selection.";
        return false;
      }
    }
    if (alive) {
      // Runs once the track is muted and the sources are off, so the staged plugins and the
      // originals are not heard together.
      auto committed = callbacks.commitChain ? callbacks.commitChain() : processorFailure("no processor");
      if (!committed) {
        error = committed.error().message;
        return false;
      }
    }
    // Applies only to a rack that was empty. It is enabled after the commit, and its position is
    // checked before and after the call.
    if (destinationBypassedForStaging) {
      if (findFxByGuid(pendingSelection.rackGuid) != destinationIndex) {
        error = "The destination moved during transfer.";
        return false;
      }
      api.trackFxSetEnabled(track, destinationIndex, true);
      if (findFxByGuid(pendingSelection.rackGuid) != destinationIndex || !api.trackFxGetEnabled(track, destinationIndex)) {
        error = "The destination could not be enabled.";
        return false;
      }
    }
    // Comes after every step that can fail, so a rolled-back import records no backups.
    // validateSelection passes the same kind of owner key to isOwnBackup when it judges a later
    // gap.
    if (alive && callbacks.recordBackups) {
      juce::StringArray moved;
      for (const reaper::Guid& guid : pendingSelection.fx) moved.add(guidText(guid));
      callbacks.recordBackups(ownerKeyOf(pendingSelection), moved);
    }
    return true;
  };
  if (success) success = cutOver();
  if (!success) {
    // The staged plugins are dropped first, then the sources and the rack are switched back, all
    // while the track is still muted if this call muted it.
    if (alive && callbacks.cancelChain) callbacks.cancelChain();
    // Found again by GUID: REAPER may have moved them meanwhile.
    for (const reaper::Guid& guid : bypassed) {
      const int fx = findFxByGuid(guid);
      if (fx >= 0 && !api.trackFxGetEnabled(track, fx)) api.trackFxSetEnabled(track, fx, true);
    }
    if (destinationBypassedForStaging) {
      const int rack = findFxByGuid(pendingSelection.rackGuid);
      if (rack >= 0 && !api.trackFxGetEnabled(track, rack)) api.trackFxSetEnabled(track, rack, enableRestoreValue);
    }
  }
  // Reached on success and on roll-back. It lifts only a mute set by this call, and only if the
  // track is still the same one and still muted.
  if (mutedByUs && currentTrackGuid() == pendingSelection.trackGuid && api.getMediaTrackInfoValue(track, "B_MUTE") != 0) {
    (void)api.setMediaTrackInfoValue(track, "B_MUTE", 0.0);
  }
  // Looked up before reset() clears the selection that holds the rack's GUID.
  const int shown = findFxByGuid(pendingSelection.rackGuid);
  const bool several = pendingSelection.fx.size() > 1;
  endUndo(!success ? juce::String("Brindlex transfer cancelled")
          : several ? juce::String("Import FX chain into Brindlex (originals bypassed)")
                    : juce::String("Import FX into Brindlex (original bypassed)"));
  // Done before the notice goes out, so the object is idle again by the time a callback runs.
  reset();
  writeProbeEvent(success ? "audio ready; original bypassed; import committed" : "transfer cancelled; originals retained");
  if (!alive) return;
  if (!success) {
    writeProbeEvent("rejected: " + error);
    if (callbacks.setImportNotice) callbacks.setImportNotice(error);
  } else if (shown >= 0) {
    api.trackFxShow(track, shown, 1);
  }
}

}  // namespace brindlex::processor
