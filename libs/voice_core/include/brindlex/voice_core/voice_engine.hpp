#pragma once
// The voice engine's real-time half: one engine per plugin instance renders stereo from the voice
// input, an optional outside carrier and the block's MIDI through the sampler, the vocoder and the
// reverb. What the control side changes reaches the render through EngineShared, without a lock on
// the audio path.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "brindlex/voice_core/bank_exchange.hpp"
#include "brindlex/voice_core/murmelin_records.h"
#include "brindlex/voice_core/pitch.hpp"
#include "brindlex/voice_core/sampler.hpp"
#include "brindlex/voice_core/vocoder.hpp"
#include "brindlex/voice_core/voice_bank.hpp"

namespace brindlex::voice_core {

inline constexpr std::size_t kParameterCount = 42;
inline constexpr float kMinSampleRate = 8000;
inline constexpr float kMaxSampleRate = 384000;

// Slots of the parameter block that the engine reads.
enum Parameter : std::uint32_t {
  attack_ms = 0, decay_ms = 1, sustain = 2, release_ms = 3, monitor_gain = 4, output_gain = 5,
  scale_root = 6, scale_type = 7, clamp_to_scale = 8, fill_range = 9, reverb_mix = 10,
  enhance_samples = 11, improve_voice = 12, autotune_enabled = 13, retune_ms = 14, humanize = 15,
  formant_preserve = 16, vocoder_enabled = 17, vocoder_bands = 18, vocoder_attack_ms = 19,
  vocoder_release_ms = 20, vocoder_clarity = 21, vocoder_mix = 22, unison_enabled = 23,
  unison_voices = 24, unison_detune = 25, unison_spread = 26, unison_stack = 27, unison_range = 28,
  unison_blend = 29, unison_scatter_ms = 30, note_switch_threshold = 31, transient_merge_ms = 32,
  computer_keyboard_octave = 33, pitch_bend_range = 34, mod_wheel_target = 35, mod_wheel_depth = 36,
  aftertouch_target = 37, aftertouch_depth = 38, midi_learn_cc = 39, midi_learn_target = 40,
  midi_learn_depth = 41,
};

inline constexpr std::array<float, kParameterCount> kInitialParameters{
    5, 80, 0.9f, 180, 1, 0.8f, 0, 0, 1, 5, 0.08f, 1, 0, 0, 30, 0.5f, 1, 0, 24, 5, 100,
    0.65f, 1, 0, 4, 9, 0.65f, 0, 1, 0.75f, 0, 0.75f, 80, 4, 2, 1, 0.7f, 2, 0.5f, 0, 0, 0.5f};

// Engine states reported as `analysis_state`.
enum class EngineState : std::uint32_t { empty = 0, capturing = 1, analysing = 2, ready = 3, failed = 4 };

// The state an engine shares with its analysis runs. Everything that crosses threads here is atomic
// or guarded by one of the two control-side mutexes; the render takes neither.
struct EngineShared {
  EngineShared(float rate, std::uint64_t capture_capacity);

  std::mutex source_mutex;
  std::vector<float> source_audio;  // guarded by source_mutex
  // The analysis worker: at most one thread, its handle guarded by worker_mutex. worker_done says
  // that the worker has written its outcome and is about to end, so joining it is brief.
  std::mutex worker_mutex;
  std::jthread worker;
  std::atomic<bool> worker_done{true};
  // Held for a publication together with its last staleness check, so a state load can never be
  // overwritten by the older bank of a worker that was already running.
  std::mutex publish_mutex;

  // Written by the render only while it holds render_busy and capture is armed; read by the
  // control side only after it has disarmed capture and seen render_busy clear.
  std::vector<float> capture_buffer;
  std::uint64_t capture_capacity;
  std::atomic<std::uint64_t> capture_write_position{0};
  std::atomic<bool> render_busy{false};
  std::atomic<bool> capture_armed{false};
  std::atomic<bool> capture_full{false};

  BankExchange bank;
  std::array<std::atomic<float>, kParameterCount> parameters;
  std::atomic<std::uint64_t> bank_generation_counter{1};
  std::atomic<std::uint64_t> job_counter{0};
  float sample_rate;

  std::atomic<std::uint32_t> analysis_state{0};
  std::atomic<float> progress{0};
  std::atomic<std::uint32_t> error_code{0};
  std::atomic<std::int32_t> detected_note{-1};
  std::atomic<float> detected_cents{0};
  std::atomic<float> pitch_confidence{0};
  std::atomic<float> input_level_db{-120};
  std::atomic<float> live_pitch_correction{0};

  std::atomic<std::uint32_t> preview_request{0};  // key x 256 + min(take, 255) + 1; 0 none
  std::atomic<bool> panic_request{false};
};

struct EngineError {
  enum class Kind { sample_rate_out_of_range };
  Kind kind;
};

// One exponential smoother: current moves toward target by its coefficient every sample.
struct Smoother {
  float current = 0, target = 0, coefficient = 0;
  float step() noexcept {  // real-time
    current = target + (current - target) * coefficient;
    if (std::fabs(current - target) <= 1e-6f) current = target;
    return current;
  }
};

// The block's view of the parameter block: converted, clamped and switched once.
struct BlockParameters {
  SamplerBlockParameters sampler;
  bool vocoder_enabled = false;
  std::uint64_t vocoder_band_request = 24;
  std::array<float, 18> smoothed_targets{};
  std::array<bool, 18> smoothed_finite{};
};

// What one block reads and writes; the carriers may be null, the rest has at least `frames`.
struct RenderBuffers {
  std::span<const float> voice_left;
  std::span<const float> voice_right;
  const float* carrier_left = nullptr;
  const float* carrier_right = nullptr;
  std::span<float> out_left;
  std::span<float> out_right;
};

// 1.0 becomes about 0.98808; anything up to 0.95 passes unchanged.
[[nodiscard]] float soft_clip(float x) noexcept;

class VoiceEngine {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<VoiceEngine>, EngineError> create(float sample_rate,
                                                                                      std::uint32_t capture_seconds);
  ~VoiceEngine();
  VoiceEngine(const VoiceEngine&) = delete;
  VoiceEngine& operator=(const VoiceEngine&) = delete;

  // Renders one block of the shortest buffer's length. False when another render or the live
  // pitch tracker holds the render flag: the outputs are silence then.
  bool render(const RenderBuffers& buffers, std::span<const MurmelinMidiEvent> events) noexcept;  // real-time

  // The render flag, shared with the live pitch tracker: true when this call took it.
  [[nodiscard]] bool take_render_flag() noexcept;  // real-time
  void release_render_flag() noexcept;             // real-time

  // Control side: capture, import and analysis runs (each false when refused, with the error
  // code set where one applies).
  bool capture_start();
  bool capture_stop();
  bool capture_abort();
  bool import_audio(std::span<const float> samples, float sample_rate);
  bool rebuild();
  bool reset_bank();
  // Switches one take on or off by publishing a copy of the bank with the same generation.
  bool configure_take(std::uint8_t key, std::uint64_t take, bool enabled);
  // The "MLB1" blob of the source audio and bank, and its restore (code 10 when refused).
  [[nodiscard]] std::vector<std::uint8_t> save_state();
  bool load_state(std::span<const std::uint8_t> blob);

  // Audio thread, before the render: the live pitch tracker over the voice input. False when the
  // render flag is taken.
  bool live_pitch_process(std::span<const float> left, std::span<const float> right) noexcept;  // real-time
  // The smoothed correction in semitones, -24..24.
  [[nodiscard]] float live_pitch_correction() const noexcept;

  // Control side.
  void set_parameter(std::uint32_t index, float value) noexcept;
  void request_panic() noexcept;
  void request_preview(std::uint8_t key, std::uint64_t take) noexcept;
  // Publishes a bank whose summaries are built; its generation is kept as it is.
  void publish_bank(std::shared_ptr<const VoiceBank> bank);
  // The next bank generation number.
  [[nodiscard]] std::uint64_t next_generation() noexcept;
  // Frees retired banks the render no longer reaches; the number freed.
  std::size_t reclaim_banks();

  [[nodiscard]] EngineShared& shared() noexcept { return *shared_; }
  [[nodiscard]] const std::shared_ptr<EngineShared>& shared_reference() const noexcept { return shared_; }
  [[nodiscard]] float sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] const Sampler& sampler() const noexcept { return sampler_; }
  [[nodiscard]] const Vocoder& vocoder() const noexcept { return vocoder_; }

 private:
  struct Checked {};  // only create() has checked the rate

 public:
  VoiceEngine(Checked, std::shared_ptr<EngineShared> shared, float sample_rate);

 private:

  void copy_capture(const RenderBuffers& buffers, std::size_t frames) noexcept;   // real-time
  [[nodiscard]] BlockParameters read_parameters() noexcept;                       // real-time
  void clear_effects() noexcept;                                                  // real-time
  void apply_event(const MurmelinMidiEvent& event) noexcept;                      // real-time
  void render_frame(const RenderBuffers& buffers, std::size_t i, const BlockParameters& block,
                    bool outside_carrier) noexcept;                               // real-time

  std::shared_ptr<EngineShared> shared_;
  CombReverb reverb_;
  float sample_rate_;
  Sampler sampler_;
  Vocoder vocoder_;
  std::array<Smoother, 18> smoothers_{};
  SamplerSmoothedParameters smoothed_;
  std::uint64_t seen_generation_ = 0;
  std::uint32_t bypass_countdown_ = 0;
  std::uint32_t bypass_length_;
  std::atomic<bool> render_flag_{false};
  LivePitchTracker live_pitch_;
  float smoothed_correction_ = 0;

  // With worker_mutex held: whether a new worker may start (an earlier one that has written its
  // outcome is joined first), and the start itself.
  [[nodiscard]] bool worker_free_locked();
  void start_analysis_locked(std::vector<float> samples);
  // Disarms capture and waits until the render is out of the capture buffer.
  void quiesce_capture() noexcept;
};

}  // namespace brindlex::voice_core
