// Which REAPER effects may move into Brindlex without changing the sound, and the record each
// becomes: every effect is read again through REAPER, located by GUID, never by a kept index.
#include "brindlex/reaper_import/fx_translation.hpp"
#include "brindlex/reaper_import/import_state.hpp"

#include <juce_core/juce_core.h>

#include "brindlex/platform/zeroed_block.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace brindlex::processor {

namespace {

// The limit is inclusive: a run of nine effects is accepted and ten are refused. An empty
// selection fails the same test in validateSelection.
constexpr int kSelectionLimit = 9;
// Bounds the loop in checkFxAutomation, which makes one envelope lookup and up to four config
// reads for each parameter. An effect above the bound is refused, not checked in part.
constexpr int kParameterLimit = 32768;
constexpr int kPinLimit = 128;
// Room for a longest accepted chunk text, its NUL and one byte more, which tells a text that
// fits exactly from one that REAPER had to cut.
constexpr int kChunkBufferBytes = kReaperChunkTextLimit + 2;

constexpr const char* kNotContiguous = "Use a contiguous selection in this rack's regular track FX list.";
constexpr const char* kNotAfterRack = "Select consecutive FX immediately after the rack (its own bypassed backups may precede them).";
constexpr const char* kSeparated = "An unrelated, re-enabled or automated FX separates the rack from this selection.";
constexpr const char* kStateUnsupported = "The complete FX state could not be captured or its envelope is unsupported (8 MiB limit).";

// REAPER's indices start at 0 and the messages count from 1, so index 0 reads "FX 1".
juce::String fxLabel(int fx) { return "FX " + juce::String(fx + 1); }

}  // namespace

// Succeeds when no parameter has an envelope and all four modulation switches read zero for each
// of them. It stops at the first hit. validateSelection runs it on the rack, on the backups in
// between and on each selected effect.
ProcessorResult<> ReaperImportState::checkFxAutomation(int fx) const {
  const int parameters = api.trackFxGetNumParams(track, fx);
  if (parameters < 0 || parameters > kParameterLimit) return processorFailure("Unsupported parameter count.");
  static constexpr const char* kSuffixes[] = {".mod.active", ".plink.active", ".lfo.active", ".acs.active"};
  // The longest name is "param.32767.plink.active", 24 characters and a NUL, so it fits.
  char name[64];
  for (int parameter = 0; parameter < parameters; ++parameter) {
    // The last argument, false, asks REAPER not to create an envelope. With true, the check itself
    // would add automation to the track.
    if (api.getFxEnvelope(track, fx, parameter, false) != nullptr) return processorFailure("The FX has a DAW automation envelope.");
    for (const char* suffix : kSuffixes) {
      std::snprintf(name, sizeof name, "param.%d%s", parameter, suffix);
      if (namedConfigIsNonZero(fx, name)) return processorFailure("The FX has active parameter modulation or linking.");
    }
  }
  return {};
}

// Requires a serial effect without oversampling, fully wet, on a plain stereo path. REAPER applies
// these settings around the plugin, so the plugin's own state would not carry them along.
ProcessorResult<> ReaperImportState::checkFxRouting(int fx) const {
  for (const char* name : {"parallel", "instance_oversample_shift", "chain_oversample_shift"}) {
    if (namedConfigIsNonZero(fx, name)) return processorFailure("Parallel or oversampled REAPER routing cannot be moved unchanged.");
  }
  // A negative index means that the effect offers no ":wet" parameter, and the mix check is then
  // skipped.
  if (const int wet = api.trackFxGetParamFromIdent(track, fx, ":wet"); wet >= 0) {
    // The tolerance absorbs rounding: 0.9999995 passes as 100%, while 0.99999 is refused.
    if (std::abs(api.trackFxGetParamNormalized(track, fx, wet) - 1.0) > 0.000001) {
      return processorFailure("The REAPER FX wet mix must be 100%.");
    }
  }
  // Starting at -1 makes a count that REAPER left unwritten fail the range test below.
  int inputs = -1;
  int outputs = -1;
  // Zero inputs are allowed, so an instrument without audio input passes, but at least one output
  // is needed.
  if (api.trackFxGetIoSize(track, fx, &inputs, &outputs) < 0 || inputs < 0 || inputs > kPinLimit || outputs < 1 ||
      outputs > kPinLimit) {
    return processorFailure("Cannot verify the audio buses.");
  }
  // Pin 0 on track channel 1, pin 1 on channel 2, no other pin on either; channels above 2 are
  // not this import's business.
  for (const int isOutput : {0, 1}) {
    const int pins = isOutput != 0 ? outputs : inputs;
    for (int pin = 0; pin < pins; ++pin) {
      int highBits = 0;
      const int mask = api.trackFxGetPinMappings(track, fx, isOutput, pin, &highBits) & 3;
      // Bit 0 stands for channel 1 and bit 1 for channel 2. Pin 0 feeding both channels gives mask
      // 3 instead of 1 and is refused, as is a third pin that touches either channel.
      const int expected = pin == 0 ? 1 : pin == 1 ? 2 : 0;
      if (mask != expected) return processorFailure("Custom audio pin mappings cannot be moved unchanged.");
    }
  }
  return {};
}

// Returns the chain indices in selection order, or the message of the first check that failed.
// beginImport passes true for checkList, and verifyUnchanged repeats the checks with false.
ProcessorResult<std::vector<int>> ReaperImportState::validateSelection(const FxSelection& selection, int rack,
                                                                            bool checkList) const {
  const int selected = static_cast<int>(selection.fx.size());
  if (!selectionStillMatches(selection) || rack < 0 || selected < 1 || selected > kSelectionLimit ||
      !chainListIsPlain(checkList)) {
    return processorFailure(kNotContiguous);
  }
  // Only the recording bit counts here. Plain playback passes, because beginImport can queue the
  // import until the transport stops.
  if ((api.getPlayStateEx(project) & reaper::kPlayStateRecording) != 0) {
    return processorFailure("Recording is in progress. The take and FX chain have not been changed.");
  }
  if (api.getMediaTrackInfoValue(track, "I_NCHAN") != 2.0) return processorFailure("This import requires standard stereo track routing.");
  if (api.trackFxGetOffline(track, rack)) return processorFailure("The destination rack is offline.");
  if (auto checked = checkFxAutomation(rack); !checked) return std::unexpected(checked.error());
  if (auto checked = checkFxRouting(rack); !checked) return std::unexpected(checked.error());

  const juce::String owner = ownerKeyOf(selection);
  std::vector<int> indices;
  int previous = -1;
  for (const reaper::Guid& guid : selection.fx) {
    const int fx = findFxByGuid(guid);
    // With the rack at 2, effects found at 4, 5, 6 pass. The runs 4, 6 and 5, 4 fail, and so does
    // a GUID listed twice, since its second index is not the previous one plus 1.
    if (fx < 0 || fx <= rack || (previous >= 0 && fx != previous + 1)) return processorFailure(kNotAfterRack);
    // Only the first row can leave a gap after the rack; later rows must be adjacent to the one
    // before.
    if (previous < 0) {
      // Only this rack's own bypassed backups, themselves free of anything REAPER adds, may sit
      // between the rack and the run.
      for (int between = rack + 1; between < fx; ++between) {
        // Without an isOwnBackup callback nothing can be recognised as a backup, so any effect in
        // the gap refuses the selection.
        if (api.trackFxGetEnabled(track, between) || !callbacks.isOwnBackup ||
            !callbacks.isOwnBackup(owner, guidText(fxGuid(between))) || !checkFxAutomation(between) ||
            namedConfigIsNonZero(between, "parallel")) {
          return processorFailure(kSeparated);
        }
      }
    }
    if (!api.trackFxGetEnabled(track, fx) || api.trackFxGetOffline(track, fx)) {
      return processorFailure(fxLabel(fx) + " is bypassed or offline.");
    }
    auto checked = checkFxAutomation(fx);
    if (checked) checked = checkFxRouting(fx);
    if (!checked) {
      return processorFailure(fxLabel(fx) + " (" + namedConfigText(fx, "fx_name") + "): " + checked.error().message);
    }
    indices.push_back(fx);
    previous = fx;
  }
  return indices;
}

// Builds the record from a fresh read of type, identity and state. beginImport keeps the result
// for staging, and verifyUnchanged calls this again to compare against it.
ProcessorResult<NestedPluginSavedState> ReaperImportState::describeFx(int fx) const {
  const juce::String type = namedConfigText(fx, "fx_type");
  // The trailing "i" is REAPER's mark for an instrument; effects and instruments are both
  // accepted.
  const bool isClap = type == "CLAP" || type == "CLAPi";
  const bool isVst3 = type == "VST3" || type == "VST3i";
  if (!isClap && !isVst3) return processorFailure("Only CLAP and VST3 instance imports are supported.");
  const juce::String ident = namedConfigText(fx, "fx_ident");
  auto record = isClap ? describeClapIdentity(ident) : describeVst3Identity(ident);
  if (!record) return record;
  record->pluginName = namedConfigText(fx, "fx_name");
  // Zeroed, so that a text REAPER did not end still ends in the buffer; given back after the read.
  auto text = platform::ZeroedBlock::make(kChunkBufferBytes);
  if (!text || !api.trackFxGetNamedConfigParm(track, fx, isClap ? "clap_chunk" : "vst_chunk", text->data(), kChunkBufferBytes)) {
    return processorFailure(kStateUnsupported);
  }
  // The search is bounded by the buffer. If no NUL turns up, the length becomes the whole buffer
  // and the next test refuses it.
  const void* end = std::memchr(text->data(), '\0', kChunkBufferBytes);
  const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text->data()) : kChunkBufferBytes;
  // A text of exactly kReaperChunkTextLimit bytes passes. One cut to fill the buffer, with its NUL
  // in the last byte, has length limit + 1 and is refused, so a truncated state is not converted.
  if (length > static_cast<size_t>(kReaperChunkTextLimit)) return processorFailure(kStateUnsupported);
  auto state = convertChunk(std::string_view(text->data(), length), isVst3);
  if (!state) return processorFailure(kStateUnsupported);
  record->opaqueState = std::move(*state);
  return record;
}

// Repeats the selection checks and the state capture against what beginImport stored. It runs
// before a queued import is staged and again in finish, before the sources are bypassed.
ProcessorResult<> ReaperImportState::verifyUnchanged() const {
  constexpr const char* kChanged = "The track, destination, order or enable states changed.";
  const int rack = findFxByGuid(pendingSelection.rackGuid);
  if (rack != destinationIndex) return processorFailure(kChanged);
  auto indices = validateSelection(pendingSelection, rack, false);
  if (!indices) return std::unexpected(indices.error());
  if (*indices != pendingIndices) return processorFailure(kChanged);
  // An empty rack is switched off by stage(), so it must still be off here; any other rack must
  // still have the enable state stored at capture.
  const bool expectedEnabled = destinationBypassedForStaging ? false : enableRestoreValue;
  if (api.trackFxGetEnabled(track, rack) != expectedEnabled) return processorFailure(kChanged);
  for (size_t row = 0; row < pendingIndices.size(); ++row) {
    const int fx = pendingIndices[row];
    const auto again = describeFx(fx);
    // The row bound is tested before stagedRows is indexed. States are compared as a whole, so a
    // plugin that writes different data on each read is refused, as that cannot be told from a
    // real change. The name is not compared.
    const bool same = again && row < stagedRows.size() && again->format == stagedRows[row].format &&
                      again->pluginId == stagedRows[row].pluginId && again->bundlePath == stagedRows[row].bundlePath &&
                      again->opaqueState == stagedRows[row].opaqueState;
    if (!same) return processorFailure(fxLabel(fx) + " changed or did not return repeatable state. Originals retained.");
  }
  return {};
}

}  // namespace brindlex::processor
