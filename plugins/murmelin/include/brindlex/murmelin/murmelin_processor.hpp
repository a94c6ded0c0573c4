#pragma once
// Murmelin's JUCE processor: it owns the voice engine (reached only through its C functions), the
// 42 parameters, the keyboard state, the live tuner, the meters and the actions extension. The
// audio thread renders without locks or allocation; everything else runs on the message thread
// and reaches the engine only through EngineUseGuard, so that prepare can replace it safely.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/clap_juce/clap_properties.hpp"
#include "brindlex/murmelin/block_stages.hpp"
#include "brindlex/murmelin/editor/editor_backend.hpp"
#include "brindlex/murmelin/live_pitch_shifter.hpp"
#include "brindlex/murmelin/murmelin_parameters.hpp"
#include "brindlex/murmelin/plugin_state.hpp"
#include "brindlex/murmelin/sample_export.hpp"
#include "brindlex/voice_actions_abi/murmelin_actions.h"
#include "brindlex/voice_core/murmelin_engine.h"

namespace brindlex::murmelin {

// The largest engine blob saved: what the engine's loader takes (160 M samples of 16-bit audio,
// plus its headers), so that a saved bank can always be loaded again.
inline constexpr std::uint64_t kMaxEngineBlob = 2 * 160'000'000ULL + (1ULL << 20);
static_assert(kMaxEngineBlob <= kMaxStateBlock);

// Live Auto-Tune: the pitch shifter that retunes the monitored voice (40 ms blocks, 10 ms hops),
// and the delay line that keeps the engine's output in step with it; both lag by L samples.
class LiveTuner {
 public:
  static constexpr std::uint32_t kSeed = 0x4D4C4251;
  void prepare(double sample_rate, std::size_t maximum_block);
  void reset() noexcept;
  [[nodiscard]] std::size_t latency() const noexcept { return engine_delay_.latency(); }
  [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] const LivePitchShifter& shifter() const noexcept { return shifter_; }
  // The voice retuned by `pitch_factor`; `tonality_limit` is a fraction of the rate (0: none).
  void tune(const float* voice_left, const float* voice_right, float* out_left, float* out_right, std::size_t count,
            float pitch_factor, float tonality_limit) noexcept;                             // real-time
  void delayEngineOutput(float* left, float* right, std::size_t count) noexcept;  // real-time

 private:
  double sample_rate_ = 48000;
  LivePitchShifter shifter_{kSeed};
  TunerDelayLine engine_delay_;
};

// The engine's audio-thread entries that the block calls. A host never changes them; tests put in
// recording ones to see exactly what the engine is fed.
struct EngineRenderCalls {
  decltype(&murmelin_monitor_process) monitor_process = &murmelin_monitor_process;
  decltype(&murmelin_engine_process) engine_process = &murmelin_engine_process;
  decltype(&murmelin_monitor_pitch) monitor_pitch = &murmelin_monitor_pitch;
};

class MurmelinProcessor final : public juce::AudioProcessor,
                                public juce::AsyncUpdater,
                                public clap_juce::ClapProperties,
                                public editor::EditorBackend,
                                private juce::MidiKeyboardState::Listener {
 public:
  // `clock` stamps the keyboard's notes with when they were played and paces the editor it opens;
  // tests hand in a manual one.
  explicit MurmelinProcessor(std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());
  ~MurmelinProcessor() override;

  // ---- JUCE ------------------------------------------------------------------------------------
  const juce::String getName() const override { return "Murmelin 0.6"; }
  bool acceptsMidi() const override { return true; }
  bool producesMidi() const override { return false; }
  bool isMidiEffect() const override { return false; }
  bool supportsMPE() const override { return false; }
  double getTailLengthSeconds() const override { return 5.0; }
  bool hasEditor() const override { return true; }
  juce::AudioProcessorEditor* createEditor() override;
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  bool isBusesLayoutSupported(const BusesLayout& layout) const override;
  void prepareToPlay(double sample_rate, int maximum_block) override;
  void releaseResources() override;
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;  // real-time
  using juce::AudioProcessor::processBlock;
  void getStateInformation(juce::MemoryBlock& destination) override;
  void setStateInformation(const void* data, int size) override;
  void handleAsyncUpdate() override;

  // ---- CLAP ------------------------------------------------------------------------------------
  const void* getExtension(const char* id) const override;
  bool canRestoreState(const void* data, int size) const override;
  // Applies a saved "MLS1" state; false leaves the parameters as they were.
  bool restoreState(const void* data, int size) override;

  // ---- editor and host operations (message thread) ---------------------------------------------
  [[nodiscard]] MurmelinStatus getStatus() override;
  [[nodiscard]] std::vector<MurmelinTakeInfo> getTakeList();
  [[nodiscard]] std::vector<KeySummary> getKeyMap() override;
  [[nodiscard]] std::vector<MurmelinKeyTake> getKeyTakes(int key) override;
  bool previewTake(int key, int take) override;
  bool setTakeEnabled(int key, int take, bool enabled) override;
  bool startCapture() override;
  bool stopCapture() override;
  bool discardTake() override;
  bool rebuildMapping() override;
  bool resetBank() override;
  bool panic() override;
  [[nodiscard]] float getParameterValue(int index) const;
  [[nodiscard]] juce::String getInstrumentName() const override;
  std::expected<void, MurmelinFileError> saveInstrumentFile(const juce::File& file, const juce::String& name) override;
  std::expected<void, MurmelinFileError> loadInstrumentFile(const juce::File& file) override;
  // Every enabled take as a WAV file plus an SFZ map, in a new subfolder of `folder`.
  std::expected<void, MurmelinFileError> exportWavSfz(const juce::File& folder, const juce::String& name) override;
  // A WAV or AIFF file as the voice the engine analyses into a new bank; names the instrument.
  std::expected<void, MurmelinFileError> importAudioFile(const juce::File& file) override;

  juce::AudioProcessorValueTreeState& parameterTree() noexcept override { return parameters_; }
  juce::MidiKeyboardState& keyboardState() noexcept override { return keyboard_; }
  const HostNotes& hostNotes() const noexcept override { return host_notes_; }
  Meters& meters() noexcept override { return meters_; }
  MidiLearn& midiLearn() noexcept override { return learn_; }
  [[nodiscard]] int pendingLatency() const noexcept { return pending_latency_.load(std::memory_order_relaxed); }
  [[nodiscard]] const murmelin_actions_extension& actions() const noexcept { return actions_; }
  // Not while the audio thread may be in processBlock.
  void setEngineRenderCalls(const EngineRenderCalls& calls) noexcept { render_calls_ = calls; }

  // Holds the engine against replacement for the length of one non-audio use.
  class EngineUseGuard {
   public:
    explicit EngineUseGuard(MurmelinProcessor& processor) noexcept;
    ~EngineUseGuard();
    EngineUseGuard(const EngineUseGuard&) = delete;
    EngineUseGuard& operator=(const EngineUseGuard&) = delete;
    [[nodiscard]] MurmelinEngine* engine() const noexcept { return engine_; }

   private:
    MurmelinProcessor& processor_;
    bool counted_ = false;
    MurmelinEngine* engine_ = nullptr;
  };

 private:
  struct EngineBlob {
    std::vector<std::uint8_t> bytes;
    bool too_large = false;  // the engine holds a bank that could not be taken
  };
  [[nodiscard]] EngineBlob saveEngineState(MurmelinEngine* engine) const;
  void recreateEngine(double sample_rate);
  void retireEngineUsers() noexcept;
  [[nodiscard]] std::vector<std::uint8_t> currentState(bool& bank_too_large);
  void pushParameters(MurmelinEngine* engine) const noexcept { values_.push_to(engine); }
  float renderChunk(MurmelinEngine* engine, const float* voice_left, const float* voice_right, const float* carrier_left,
                    const float* carrier_right, float* out_left, float* out_right, std::uint32_t start, std::uint32_t length,
                    std::span<const MurmelinMidiEvent> events, bool live_tune) noexcept;  // real-time

  // The keyboard state's notes (message thread), handed to the block without its lock.
  void handleNoteOn(juce::MidiKeyboardState*, int channel, int note, float velocity) override;
  void handleNoteOff(juce::MidiKeyboardState*, int channel, int note, float velocity) override;

  // Actions extension callbacks.
  static std::uint32_t actionsStatus(void* context, murmelin_actions_status* status);
  static std::uint32_t actionsPushAudio(void* context, const float* samples, std::uint32_t count, std::uint32_t sample_rate);
  static std::uint32_t actionsPerform(void* context, std::uint32_t code);
  static std::uint32_t actionsKeyMap(void* context, murmelin_actions_key* entries, std::uint32_t capacity);

  std::shared_ptr<const base::MonotonicClock> clock_;
  juce::AudioProcessorValueTreeState parameters_;
  ParameterValues values_;
  juce::MidiKeyboardState keyboard_;
  KeyboardHandOff keyboard_notes_;
  KeyboardHandOff::Records keyboard_events_{};  // audio thread only
  HostNotes host_notes_;
  EngineRenderCalls render_calls_;
  std::atomic<MurmelinEngine*> engine_{nullptr};
  std::atomic<bool> engine_retiring_{false};
  std::atomic<std::int32_t> engine_users_{0};
  std::vector<std::uint8_t> pending_engine_state_;
  std::uint64_t last_notified_bank_generation_ = 0;
  murmelin_actions_extension actions_{};
  LiveTuner tuner_;
  std::uint32_t chunk_size_ = 512;
  juce::AudioBuffer<float> engine_out_;
  juce::AudioBuffer<float> tuned_voice_;
  OutputStage output_;
  Meters meters_;
  MidiLearn learn_;
  bool live_tune_ = false;
  std::atomic<std::int32_t> pending_latency_{0};
  TransportWatch transport_;
  BlockEvents events_{};
  BlockEvents chunk_events_{};
};

}  // namespace brindlex::murmelin
