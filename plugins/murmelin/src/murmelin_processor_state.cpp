// The processor's state (the parameters and the engine's bank, as the DAW saves them) and its
// instrument files: saving and loading one, exporting a WAV and SFZ set, importing audio.
#include "brindlex/murmelin/murmelin_processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace brindlex::murmelin {

// The blob has two parts: the parameter tree as XML in JUCE's binary form, and the engine's bank
// as bytes. bank_too_large is set on each call, whatever it held before, so a caller must test it
// before using the returned bytes as a complete instrument.
std::vector<std::uint8_t> MurmelinProcessor::currentState(bool& bank_too_large) {
  const juce::ValueTree tree = parameters_.copyState();
  juce::MemoryBlock parameter_block;
  if (const std::unique_ptr<juce::XmlElement> xml = tree.createXml()) copyXmlToBinary(*xml, parameter_block);
  EngineBlob engine_block;
  {
    // The guard covers just the engine access and is released before the blob is assembled, so
    // copying the bytes does not hold the engine.
    const EngineUseGuard guard(*this);
    if (guard.engine() != nullptr) {
      engine_block = saveEngineState(guard.engine());
    } else {
      // With no engine yet, the bank from an earlier restoreState is still waiting here. Writing
      // it back means a save made before the engine exists keeps the restored samples.
      engine_block.bytes = pending_engine_state_;
    }
  }
  bank_too_large = engine_block.too_large;
  return write_plugin_state(parameter_block, engine_block.bytes);
}

void MurmelinProcessor::getStateInformation(juce::MemoryBlock& destination) {
  bool too_large = false;
  const std::vector<std::uint8_t> state = currentState(too_large);
  destination.replaceAll(state.data(), state.size());
}

// JUCE's callback returns nothing, so the result is dropped. A refused blob leaves the parameters
// as they were, because restoreState replaces them last.
void MurmelinProcessor::setStateInformation(const void* data, int size) { (void)restoreState(data, size); }

// This asks just whether the bytes parse. restoreState also checks the tree's type and lets the
// engine load the bank, so it can still refuse a blob that passes here.
bool MurmelinProcessor::canRestoreState(const void* data, int size) const {
  if (data == nullptr || size < 0) return false;
  return read_plugin_state({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)}).has_value();
}

bool MurmelinProcessor::restoreState(const void* data, int size) {
  // A negative size must go before the cast, which would turn -1 into the largest size_t and make
  // the span reach far past the data.
  if (data == nullptr || size < 0) return false;
  auto state = read_plugin_state({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
  if (!state) return false;
  juce::ValueTree tree = juce::ValueTree::fromXml(*state->tree);
  if (!tree.isValid() || !tree.hasType(parameters_.state.getType())) return false;
  const EngineUseGuard guard(*this);
  // Without an engine the bank is kept in pending_engine_state_, replacing what waited there, and
  // the restore counts as done. With an engine, an empty block is accepted without a load call.
  if (guard.engine() == nullptr) {
    pending_engine_state_ = std::move(state->engine_block);
  } else if (!state->engine_block.empty() &&
             !murmelin_state_load(guard.engine(), state->engine_block.data(), state->engine_block.size())) {
    return false;
  }
  // The parameters change after the engine has accepted its block, so a failed load returns with
  // the old tree in place. The new values are then pushed; pushParameters gets a null engine here
  // when none exists.
  parameters_.replaceState(tree);
  pushParameters(guard.engine());
  return true;
}

// The name is a property of the parameter tree, so it travels inside the saved state along with
// the settings.
juce::String MurmelinProcessor::getInstrumentName() const {
  return parameters_.state.getProperty("instrument_name", "Untitled Voice").toString();
}

namespace {

std::unexpected<MurmelinFileError> refuse(MurmelinFileError::Kind kind, juce::String detail = {}) {
  return std::unexpected(MurmelinFileError{kind, std::move(detail)});
}

}  // namespace

std::expected<void, MurmelinFileError> MurmelinProcessor::saveInstrumentFile(const juce::File& file, const juce::String& name) {
  const juce::String clean = sanitiseInstrumentName(name);
  // The name goes into the tree before currentState copies it, so the saved blob and the file's
  // header carry the same one. The null argument means no undo manager records the change.
  parameters_.state.setProperty("instrument_name", clean, nullptr);
  bool bank_too_large = false;
  const std::vector<std::uint8_t> state = currentState(bank_too_large);
  // Tested before the file is touched, so a bank that cannot be saved whole does not replace an
  // earlier instrument.
  if (bank_too_large) {
    return refuse(MurmelinFileError::Kind::bank_too_large);
  }
  if (auto written = write_instrument_file(file, clean, state); !written) {
    return refuse(MurmelinFileError::Kind::write_failed, written.error());
  }
  return {};
}

std::expected<void, MurmelinFileError> MurmelinProcessor::loadInstrumentFile(const juce::File& file) {
  auto read = read_instrument_file(file);
  if (!read) {
    return refuse(MurmelinFileError::Kind::read_failed, read.error());
  }
  if (!restoreState(read->state.data(), static_cast<int>(read->state.size()))) {
    return refuse(MurmelinFileError::Kind::restore_refused);
  }
  // restoreState has just swapped in a tree with its own name property, so the header's name must
  // be set afterwards or it would be overwritten.
  parameters_.state.setProperty("instrument_name", sanitiseInstrumentName(read->name), nullptr);
  updateHostDisplay();
  return {};
}

std::expected<void, MurmelinFileError> MurmelinProcessor::exportWavSfz(const juce::File& folder, const juce::String& name) {
  // The takes and the parent folder are checked before create_export_folder runs, so neither
  // refusal leaves a new folder behind.
  const std::vector<MurmelinTakeInfo> takes = getTakeList();
  if (takes.empty()) {
    return refuse(MurmelinFileError::Kind::nothing_to_export);
  }
  if (!folder.isDirectory()) {
    return refuse(MurmelinFileError::Kind::no_export_folder);
  }
  auto target = create_export_folder(folder, name);
  if (!target) {
    return refuse(MurmelinFileError::Kind::write_failed, target.error());
  }
  // Held for the whole loop, so that prepare cannot replace the engine meanwhile; a bank that
  // changes under the export shows in the lengths.
  const EngineUseGuard guard(*this);
  if (guard.engine() == nullptr) {
    return refuse(MurmelinFileError::Kind::engine_not_ready);
  }
  std::vector<float> samples;
  for (const MurmelinTakeInfo& take : takes) {
    // A null buffer with capacity 0 asks just for the length. Comparing it with the listed length
    // catches a take that was removed or rebuilt since getTakeList, before the buffer is sized.
    const std::uint64_t length = murmelin_sample_copy(guard.engine(), take.key, take.take, nullptr, 0);
    if (length == 0 || length != take.length) {
      return refuse(MurmelinFileError::Kind::bank_changed);
    }
    samples.resize(static_cast<std::size_t>(length));
    if (murmelin_sample_copy(guard.engine(), take.key, take.take, samples.data(), length) != length) {
      return refuse(MurmelinFileError::Kind::copy_failed);
    }
    const juce::File file = target->getChildFile(exported_file_name(take.key, take.layer, take.take));
    if (auto written = write_wav_file(file, samples.data(), samples.size(), std::llround(take.sample_rate)); !written) {
      return refuse(MurmelinFileError::Kind::write_failed, written.error());
    }
  }
  // The map is written after the last WAV, so a map in the folder refers to samples that were all
  // written.
  if (auto written = write_sfz_file(target->getChildFile(sanitiseInstrumentName(name) + ".sfz"), sfz_map_text(takes)); !written) {
    return refuse(MurmelinFileError::Kind::write_failed, written.error());
  }
  return {};
}

std::expected<void, MurmelinFileError> MurmelinProcessor::importAudioFile(const juce::File& file) {
  auto audio = read_mono_audio(file);
  if (!audio) {
    return refuse(MurmelinFileError::Kind::read_failed, audio.error());
  }
  {
    // The file is decoded before the guard is taken, so slow disk reads do not hold the engine.
    // The parameters are pushed first so that the import runs with the current settings.
    const EngineUseGuard guard(*this);
    pushParameters(guard.engine());
    if (guard.engine() == nullptr || !murmelin_audio_import(guard.engine(), audio->samples.data(), audio->samples.size(),
                                                            static_cast<float>(audio->sample_rate))) {
      return refuse(MurmelinFileError::Kind::analysis_unavailable);
    }
  }
  // The instrument takes the audio file's name once the import has succeeded; a refused import
  // keeps the old name.
  parameters_.state.setProperty("instrument_name", sanitiseInstrumentName(file.getFileNameWithoutExtension()), nullptr);
  return {};
}

juce::String MurmelinFileError::text() const {
  // Failures from reading and writing files carry the text made by the lower function in detail.
  // The other kinds have a fixed sentence and ignore detail.
  switch (kind) {
    case Kind::bank_too_large: return "The instrument is too large to save.";
    case Kind::restore_refused: return "The saved samples or settings could not be restored.";
    case Kind::nothing_to_export: return "Build an instrument before exporting samples.";
    case Kind::no_export_folder: return "Choose an existing export folder.";
    case Kind::engine_not_ready: return "The audio engine is not ready.";
    case Kind::bank_changed: return "The instrument changed during export. Try again.";
    case Kind::copy_failed: return "A sample could not be copied for export.";
    case Kind::analysis_unavailable: return "The audio could not be analyzed right now.";
    case Kind::write_failed:
    case Kind::read_failed: return detail;
  }
  return detail;
}

}  // namespace brindlex::murmelin
