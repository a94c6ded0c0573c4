#pragma once
// The preview of a preset: once the provider arms a capture token, the next played note of the
// hosted plugin is recorded on the audio thread as a mono excerpt decimated to about 8 kHz, and the
// provider analyses the finished excerpt into sound tags. The audio thread is the only writer of
// the samples; tokens and the end position are atomic words that the other threads read and change
// without a lock, so feeding a block never blocks, allocates or fails.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kCaptureSamples = 6144;
inline constexpr std::size_t kCaptureBlockFrames = 8192;
inline constexpr std::uint32_t kCaptureOutputRate = 8000;
inline constexpr std::uint32_t kCaptureMinimumRate = 8000;
inline constexpr std::uint32_t kCaptureMaximumRate = 192000;
// Input louder than this before processing cancels a capture: no input audio reaches a preview.
inline constexpr float kCaptureInputSilence = 0.0001F;

// The sound tag bits of a preset, and the names that filters show.
enum SoundTag : std::uint8_t {
  kSoundTagPlucky = 1,
  kSoundTagSustained = 2,
  kSoundTagBright = 4,
  kSoundTagDark = 8,
  kSoundTagNoisy = 16,
  kSoundTagTonal = 32,
};
// Their validity is the one rule of the preset messages (plugin_bridge::sound_tags_are_valid).

class PresetCaptureState {
 public:
  static constexpr std::uint64_t kNoEndPosition = std::numeric_limits<std::uint64_t>::max();

  // Provider: a fresh token (the first is 1), which becomes the requested one.
  std::uint64_t arm() noexcept;
  // Any thread; also what the adapters call on a preset change or input bleed. // real-time
  void disarm() noexcept { requested_.store(0, std::memory_order_release); }
  [[nodiscard]] bool armed() const noexcept { return requested_.load(std::memory_order_acquire) != 0; }  // real-time
  [[nodiscard]] std::uint64_t requested_token() const noexcept { return requested_.load(std::memory_order_acquire); }
  // The last token whose samples are complete; 0 before any.
  [[nodiscard]] std::uint64_t completed_token() const noexcept { return completed_.load(std::memory_order_acquire); }
  // Input frames from the capture's start to the first reported note end; kNoEndPosition when none came.
  [[nodiscard]] std::uint64_t end_position() const noexcept { return end_.load(std::memory_order_acquire); }
  // Input frames taken for the current token.
  [[nodiscard]] std::uint64_t captured() const noexcept { return captured_.load(std::memory_order_acquire); }
  // The rate at which the current capture started; 0 before a start.
  [[nodiscard]] std::uint32_t start_rate() const noexcept { return start_rate_.load(std::memory_order_acquire); }
  // The samples of `token` once it is the completed one, else nothing.
  [[nodiscard]] std::optional<std::span<const float>> samples_of(std::uint64_t token) const noexcept;

  // The input frames one output sample stands for at `rate`.
  static constexpr std::uint64_t decimation(std::uint32_t rate) noexcept { return rate / kCaptureOutputRate; }

 private:
  friend void preset_audition_capture_block(PresetCaptureState&, std::uint32_t, std::span<const float>,
                                            std::span<const float>, std::optional<std::uint32_t>,
                                            std::optional<std::uint32_t>) noexcept;
  friend struct PresetAuditionAnalysis preset_audition_analyse(PresetCaptureState&, std::uint64_t);
  void lower_end_position(std::uint64_t position) noexcept;  // real-time

  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint64_t> requested_{0};
  std::atomic<std::uint64_t> current_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> captured_{0};
  std::atomic<std::uint64_t> end_{kNoEndPosition};
  std::atomic<std::uint32_t> start_rate_{0};
  bool started_ = false;  // the audio thread's own
  std::array<float, kCaptureSamples> buffer_{};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// One processed block (audio thread): the left and right channels, which must be of one length,
// and the block offsets of its first note start and note end, when it has them. Blocks outside the
// capture's bounds (rate 8000 to 192000 Hz, at most 8192 frames) are ignored. // real-time
void preset_audition_capture_block(PresetCaptureState& state, std::uint32_t sample_rate, std::span<const float> left,
                                   std::span<const float> right, std::optional<std::uint32_t> start_offset,
                                   std::optional<std::uint32_t> end_offset) noexcept;

struct PresetAuditionAnalysis {
  bool consumed = false;       // the capture was this token's, and it found something to tag
  std::uint8_t sound_tags = 0;
  friend bool operator==(const PresetAuditionAnalysis&, const PresetAuditionAnalysis&) = default;
};
// Provider thread: the sound tags of the completed capture of `token` (level shape from the RMS
// envelope; brightness and noisiness from windowed 128-point spectra), and the capture disarmed.
// A token that is not both the requested and the completed one gives {false, 0} and changes nothing.
[[nodiscard]] PresetAuditionAnalysis preset_audition_analyse(PresetCaptureState& state, std::uint64_t token);

}  // namespace brindlex::plugin_host::presets
