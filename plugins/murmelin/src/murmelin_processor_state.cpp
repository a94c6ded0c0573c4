// The processor's state (the parameters and the engine's bank, as the DAW saves them) and its
// instrument files: saving and loading one, exporting a WAV and SFZ set, importing audio.
#include "brindlex/murmelin/murmelin_processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brindlex::murmelin {

std::vector<std::uint8_t> MurmelinProcessor::currentState(bool& bank_too_large) {
  const juce::ValueTree tree = parameters_.copyState();
  juce::MemoryBlock parameter_block;
  if (const std::unique_ptr<juce::XmlElement> xml = tree.createXml()) copyXmlToBinary(*xml, parameter_block);
  EngineBlob engine_block;
  {
    const EngineUseGuard guard(*this);
    if (guard.engine() != nullptr) {
      engine_block = saveEngineState(guard.engine());
    } else {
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

void MurmelinProcessor::setStateInformation(const void* data, int size) { (void)restoreState(data, size); }

bool MurmelinProcessor::canRestoreState(const void* data, int size) const {
  if (data == nullptr || size < 0) return false;
  return read_plugin_state({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)}).has_value();
}

bool MurmelinProcessor::restoreState(const void* data, int size) {
  if (data == nullptr || size < 0) return false;
  auto state = read_plugin_state({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
  if (!state) return false;
  juce::ValueTree tree = juce::ValueTree::fromXml(*state->tree);
  if (!tree.isValid() || !tree.hasType(parameters_.state.getType())) return false;
  const EngineUseGuard guard(*this);
  if (guard.engine() == nullptr) {
    pending_engine_state_ = std::move(state->engine_block);
  } else if (!state->engine_block.empty() &&
             !murmelin_state_load(guard.engine(), state->engine_block.data(), state->engine_block.size())) {
    return false;
  }
  parameters_.replaceState(tree);
  pushParameters(guard.engine());
  return true;
}

juce::String MurmelinProcessor::getInstrumentName() const {
  return parameters_.state.getProperty("instrument_name", "Untitled Voice").toString();
}

bool MurmelinProcessor::saveInstrumentFile(const juce::File& file, const juce::String& name, juce::String& error) {
  const juce::String clean = sanitiseInstrumentName(name);
  parameters_.state.setProperty("instrument_name", clean, nullptr);
  bool bank_too_large = false;
  const std::vector<std::uint8_t> state = currentState(bank_too_large);
  if (bank_too_large) {
    error = "The instrument is too large to save.";
    return false;
  }
  if (auto written = write_instrument_file(file, clean, state); !written) {
    error = written.error();
    return false;
  }
  return true;
}

bool MurmelinProcessor::loadInstrumentFile(const juce::File& file, juce::String& error) {
  auto read = read_instrument_file(file);
  if (!read) {
    error = read.error();
    return false;
  }
  if (!restoreState(read->state.data(), static_cast<int>(read->state.size()))) {
    error = "The saved samples or settings could not be restored.";
    return false;
  }
  parameters_.state.setProperty("instrument_name", sanitiseInstrumentName(read->name), nullptr);
  updateHostDisplay();
  return true;
}

bool MurmelinProcessor::exportWavSfz(const juce::File& folder, const juce::String& name, juce::String& error) {
  const std::vector<MurmelinTakeInfo> takes = getTakeList();
  if (takes.empty()) {
    error = "Build an instrument before exporting samples.";
    return false;
  }
  if (!folder.isDirectory()) {
    error = "Choose an existing export folder.";
    return false;
  }
  auto target = create_export_folder(folder, name);
  if (!target) {
    error = target.error();
    return false;
  }
  // Held for the whole loop, so that prepare cannot replace the engine meanwhile; a bank that
  // changes under the export shows in the lengths.
  const EngineUseGuard guard(*this);
  if (guard.engine() == nullptr) {
    error = "The audio engine is not ready.";
    return false;
  }
  std::vector<float> samples;
  for (const MurmelinTakeInfo& take : takes) {
    const std::uint64_t length = murmelin_sample_copy(guard.engine(), take.key, take.take, nullptr, 0);
    if (length == 0 || length != take.length) {
      error = "The instrument changed during export. Try again.";
      return false;
    }
    samples.resize(static_cast<std::size_t>(length));
    if (murmelin_sample_copy(guard.engine(), take.key, take.take, samples.data(), length) != length) {
      error = "A sample could not be copied for export.";
      return false;
    }
    const juce::File file = target->getChildFile(exported_file_name(take.key, take.layer, take.take));
    if (auto written = write_wav_file(file, samples.data(), samples.size(), std::llround(take.sample_rate)); !written) {
      error = written.error();
      return false;
    }
  }
  if (auto written = write_sfz_file(target->getChildFile(sanitiseInstrumentName(name) + ".sfz"), sfz_map_text(takes)); !written) {
    error = written.error();
    return false;
  }
  return true;
}

bool MurmelinProcessor::importAudioFile(const juce::File& file, juce::String& error) {
  auto audio = read_mono_audio(file);
  if (!audio) {
    error = audio.error();
    return false;
  }
  {
    const EngineUseGuard guard(*this);
    pushParameters(guard.engine());
    if (guard.engine() == nullptr || !murmelin_audio_import(guard.engine(), audio->samples.data(), audio->samples.size(),
                                                            static_cast<float>(audio->sample_rate))) {
      error = "The audio could not be analyzed right now.";
      return false;
    }
  }
  parameters_.state.setProperty("instrument_name", sanitiseInstrumentName(file.getFileNameWithoutExtension()), nullptr);
  return true;
}

}  // namespace brindlex::murmelin
