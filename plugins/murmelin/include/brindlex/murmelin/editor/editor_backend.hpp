#pragma once
// The narrow interfaces through which Murmelin's editor reaches its processor, one per panel that
// needs the engine: the recording area's capture, panic and meters; the take review's takes; the
// instrument file's name, files and reset. `EditorBackend` adds what the editor itself uses (the
// key map, the rebuild, the parameters, the keyboard state and the host's notes). The processor
// implements it; tests script it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <expected>
#include <vector>

#include "brindlex/murmelin/block_stages.hpp"
#include "brindlex/murmelin/file_error.hpp"
#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/murmelin_records.h"

namespace brindlex::murmelin::editor {

class RecordingBackend {
 public:
  virtual ~RecordingBackend() = default;
  [[nodiscard]] virtual MurmelinStatus getStatus() = 0;
  virtual bool startCapture() = 0;
  virtual bool stopCapture() = 0;
  virtual bool discardTake() = 0;
  virtual bool panic() = 0;
  virtual Meters& meters() noexcept = 0;
};

class TakeReviewBackend {
 public:
  virtual ~TakeReviewBackend() = default;
  [[nodiscard]] virtual std::vector<MurmelinKeyTake> getKeyTakes(int key) = 0;
  virtual bool previewTake(int key, int take) = 0;
  virtual bool setTakeEnabled(int key, int take, bool enabled) = 0;
};

class InstrumentFileBackend {
 public:
  virtual ~InstrumentFileBackend() = default;
  [[nodiscard]] virtual juce::String getInstrumentName() const = 0;
  virtual std::expected<void, MurmelinFileError> saveInstrumentFile(const juce::File& file, const juce::String& name) = 0;
  virtual std::expected<void, MurmelinFileError> loadInstrumentFile(const juce::File& file) = 0;
  virtual std::expected<void, MurmelinFileError> exportWavSfz(const juce::File& folder, const juce::String& name) = 0;
  virtual std::expected<void, MurmelinFileError> importAudioFile(const juce::File& file) = 0;
  virtual bool resetBank() = 0;
};

class EditorBackend : public RecordingBackend, public TakeReviewBackend, public InstrumentFileBackend {
 public:
  [[nodiscard]] virtual std::vector<KeySummary> getKeyMap() = 0;
  virtual bool rebuildMapping() = 0;

  virtual juce::AudioProcessorValueTreeState& parameterTree() noexcept = 0;
  virtual juce::MidiKeyboardState& keyboardState() noexcept = 0;
  // The notes the host plays, for the keyboard to show beside its own.
  [[nodiscard]] virtual const HostNotes& hostNotes() const noexcept = 0;
  virtual MidiLearn& midiLearn() noexcept = 0;
};

}  // namespace brindlex::murmelin::editor
