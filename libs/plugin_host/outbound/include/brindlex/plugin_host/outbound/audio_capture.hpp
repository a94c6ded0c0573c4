#pragma once
// The outbound audio capture: one real-time thread pushes stereo float blocks into a bounded ring;
// a worker thread ("instance-audio-capture") resamples them to 48 kHz, converts them to signed
// 16-bit stereo and cuts them into 20 ms packets, of which it keeps the newest 16; readers poll for
// the packets after a cursor and never wait for audio. The capture starts switched off; every
// switch on or off starts a new generation, so readers see only audio pushed after it.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::plugin_host::outbound {

inline constexpr std::uint32_t kOutboundBlockFrames = 512;
inline constexpr std::uint32_t kOutboundMaxBlockFrames = 8192;
inline constexpr std::uint32_t kOutboundRate = 48'000;
inline constexpr std::uint32_t kOutboundMinInputRate = 8'000;
inline constexpr std::uint32_t kOutboundMaxInputRate = 192'000;
inline constexpr std::uint32_t kPacketFrames = 960;  // 20 ms at 48 kHz
inline constexpr std::size_t kPacketSamples = std::size_t{kPacketFrames} * 2;
inline constexpr std::size_t kRetainedPackets = 16;
inline constexpr std::size_t kReadPackets = 5;
inline constexpr std::chrono::milliseconds kPacketFreshness{150};
inline constexpr std::uint32_t kReadLatencyLimitUs = 200'000;

// The 512-frame blocks in 200 ms at the input rate, rounded up, and 32 more.
[[nodiscard]] constexpr std::uint64_t outbound_queue_capacity(std::uint32_t input_rate) {
  return ((input_rate / 5 + 511) >> 9) + 32;
}

// What travels through the ring.
struct OutboundAudioBlock {
  float frames[kOutboundBlockFrames * 2] = {};  // interleaved left, right; pairs past count are zero
  std::uint64_t generation = 0;
  std::uint64_t start_frame = 0;  // the writer's frame total (input rate) before the first frame
  std::uint64_t count = 0;        // 1..512
};

struct OutboundAudioPacket {
  std::vector<std::int16_t> samples;  // kPacketSamples, interleaved
  base::MonotonicInstant produced_at;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;     // 1 for the first packet, never reset
  std::uint64_t start_frame = 0;  // the 48 kHz stream position of its first frame
};

// Shared by the writer, the worker and every reader. A packet's age is read on `clock`, the
// capture owner's.
struct OutboundCaptureState {
  explicit OutboundCaptureState(std::uint32_t rate,
                                std::shared_ptr<const base::MonotonicClock> owner_clock = base::steady_clock())
      : input_rate(rate), clock(std::move(owner_clock)) {}
  const std::uint32_t input_rate;
  const std::shared_ptr<const base::MonotonicClock> clock;
  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::uint64_t> pushed_frames{0};
  std::atomic<std::uint64_t> captured_frames{0};
  std::atomic<std::uint64_t> callback_dropped_frames{0};
  std::atomic<std::uint64_t> clipped_samples{0};
  std::atomic<std::uint64_t> encoded_bytes{0};
  std::atomic<std::uint64_t> discarded_frames{0};
  std::atomic<std::uint64_t> last_sequence{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> stop{false};
  // Signalled with the stop, so that the worker's pause between polls of its queue ends at once.
  std::optional<platform::WakeEvent> stop_wake;
  std::mutex packets_lock;
  std::deque<OutboundAudioPacket> packets;  // oldest first, at most kRetainedPackets; under packets_lock
};

using OutboundTag = std::array<std::uint8_t, 16>;

// What a read returns: whole packets, contiguous in the stream.
struct OutboundAudioChunk {
  std::vector<std::int16_t> samples;  // interleaved stereo at 48 kHz
  OutboundTag tag_a{};
  OutboundTag tag_b{};
  std::uint64_t cursor = 0;  // the sequence of the newest packet returned: the next read's `after`
  std::uint64_t start_frame = 0;
  std::uint32_t latency_us = 0;  // how far the first returned frame lies behind the write position
};

// The windowed-sinc kernel from an input rate to 48 kHz: 256 phases of 64 taps, each phase scaled
// to unit gain at 0 Hz. Phase p, tap j weighs the input frame j - 31 frames from the output
// position's whole frame, the position being p/256 of a frame past it.
inline constexpr std::size_t kResamplerPhases = 256;
inline constexpr std::size_t kResamplerTaps = 64;
[[nodiscard]] std::vector<float> outbound_resampler_kernel(std::uint32_t input_rate);

// The fixed-ratio converter, frame by frame. Frames before the last reset count as silence.
class OutboundResampler {
 public:
  explicit OutboundResampler(std::uint32_t input_rate);

  // The stream restarts at input frame n (absolute): history emptied, the output position n.
  void reset(std::uint64_t frame);
  // Feeds one frame (a sample that is not finite counts as 0) and calls sink(position, left, right)
  // for each output frame it completes, position being the output's place in input frames.
  template <class Sink>
  void push_frame(float left, float right, Sink&& sink) {
    if (fill_ == kHistory) compact();
    left_[fill_] = finite_or_zero(left);
    right_[fill_] = finite_or_zero(right);
    // An output frame needs its 32 frames of look-ahead; its oldest tap is then the frame kKeep
    // places before the newest. The position is never negative, so floor and trunc are the cast.
    while (received_ >= static_cast<std::uint64_t>(position_) + 32) {
      const double fraction = position_ - static_cast<double>(static_cast<std::uint64_t>(position_));
      const std::size_t phase = std::min<std::size_t>(static_cast<std::size_t>(fraction * 256.0), 255);
      const float* taps = kernel_.data() + phase * kResamplerTaps;
      float out_left = 0.0F;
      float out_right = 0.0F;
      dot(taps, left_.data() + fill_ - kKeep, right_.data() + fill_ - kKeep, out_left, out_right);
      sink(position_, out_left, out_right);
      position_ += step_;
    }
    ++received_;
    ++fill_;
  }

  [[nodiscard]] std::uint32_t input_rate() const { return input_rate_; }

 private:
  // Frames kept before the newest: enough for the oldest tap of any output still to come.
  static constexpr std::size_t kKeep = kResamplerTaps - 1;
  static constexpr std::size_t kHistory = 1024;
  static float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0F; }
  // Both channels in one pass over the taps, in vector registers of four running sums; four of
  // them a channel, so that no add waits long for the one before.
  using Lanes = float __attribute__((vector_size(16)));
  static Lanes load(const float* from) {
    Lanes lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
  }
  static float total(Lanes a, Lanes b, Lanes c, Lanes d) {
    const Lanes sum = (a + c) + (b + d);
    return (sum[0] + sum[2]) + (sum[1] + sum[3]);
  }
  static void dot(const float* taps, const float* left, const float* right, float& out_left, float& out_right) {
    Lanes l0 = {}, l1 = {}, l2 = {}, l3 = {}, r0 = {}, r1 = {}, r2 = {}, r3 = {};
    for (std::size_t i = 0; i < kResamplerTaps; i += 16) {
      const Lanes t0 = load(taps + i), t1 = load(taps + i + 4), t2 = load(taps + i + 8), t3 = load(taps + i + 12);
      l0 += t0 * load(left + i);
      l1 += t1 * load(left + i + 4);
      l2 += t2 * load(left + i + 8);
      l3 += t3 * load(left + i + 12);
      r0 += t0 * load(right + i);
      r1 += t1 * load(right + i + 4);
      r2 += t2 * load(right + i + 8);
      r3 += t3 * load(right + i + 12);
    }
    out_left = total(l0, l1, l2, l3);
    out_right = total(r0, r1, r2, r3);
  }
  void compact();

  std::uint32_t input_rate_;
  double step_;
  std::vector<float> kernel_;
  std::vector<float> left_;
  std::vector<float> right_;
  std::size_t fill_ = kKeep;  // where the next frame goes
  std::uint64_t received_ = 0;
  double position_ = 0.0;
};

// One channel value as a packet sample: clamped to full scale and rounded half away from zero, in
// single precision; a value beyond full scale or not finite adds one to `clipped` (not finite
// gives 0).
[[nodiscard]] std::int16_t outbound_sample(float value, std::uint64_t& clipped);

// The worker's work on the blocks it takes, apart from its thread: drops the blocks that no longer
// count, restarts the resampler at every gap and appends finished packets to the state.
class OutboundPacketMaker {
 public:
  explicit OutboundPacketMaker(std::shared_ptr<OutboundCaptureState> state);
  void take_block(const OutboundAudioBlock& block);

 private:
  void add_frame(double position, float left, float right);
  void complete_packet();

  std::shared_ptr<OutboundCaptureState> state_;
  OutboundResampler resampler_;
  std::vector<std::int16_t> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t expected_frame_ = 0;
  std::uint64_t last_generation_ = 0;
  std::uint64_t sequence_ = 0;
};

// The real-time thread's end: the ring's producer end and its own frame total.
class OutboundAudioWriter {
 public:
  OutboundAudioWriter(std::shared_ptr<OutboundCaptureState> state, audio_engine::RealtimeProducer<OutboundAudioBlock> ring)
      : state_(std::move(state)), ring_(std::move(ring)) {}
  OutboundAudioWriter(OutboundAudioWriter&&) noexcept = default;
  OutboundAudioWriter& operator=(OutboundAudioWriter&&) noexcept = default;

  // One planar stereo block. Counts that differ or exceed 8192 make the call do nothing. The frame
  // total advances even while the capture is off; while it is on the block goes to the ring in
  // blocks of at most 512 frames, each counted as captured, or as dropped when the ring is full or
  // the worker gone. A mono producer passes the same channel twice.
  void push_block(const float* left, std::size_t left_frames, const float* right, std::size_t right_frames) noexcept;  // real-time

 private:
  std::shared_ptr<OutboundCaptureState> state_;
  audio_engine::RealtimeProducer<OutboundAudioBlock> ring_;
  std::uint64_t total_ = 0;
  OutboundAudioBlock block_{};
};

// A reader's handle; copies share the capture.
class OutboundCaptureReader {
 public:
  explicit OutboundCaptureReader(std::shared_ptr<OutboundCaptureState> state) : state_(std::move(state)) {}
  [[nodiscard]] OutboundCaptureState& state() const { return *state_; }

 private:
  std::shared_ptr<OutboundCaptureState> state_;
};

// The owner's part: a reader handle and the worker. Dropping it stops the capture.
class OutboundCaptureOwner {
 public:
  OutboundCaptureOwner(OutboundCaptureOwner&& other) noexcept
      : reader_(std::exchange(other.reader_, std::nullopt)), worker_(std::exchange(other.worker_, std::nullopt)) {}
  OutboundCaptureOwner& operator=(OutboundCaptureOwner&& other) noexcept;
  OutboundCaptureOwner(const OutboundCaptureOwner&) = delete;
  OutboundCaptureOwner& operator=(const OutboundCaptureOwner&) = delete;
  ~OutboundCaptureOwner();

  [[nodiscard]] const OutboundCaptureReader& reader() const { return *reader_; }
  [[nodiscard]] bool worker_running() const { return worker_.has_value(); }

 private:
  friend struct CaptureStarter;
  friend void outbound_capture_stop(OutboundCaptureOwner& owner);
  OutboundCaptureOwner(OutboundCaptureReader reader, std::jthread worker) : reader_(std::move(reader)), worker_(std::move(worker)) {}
  std::optional<OutboundCaptureReader> reader_;
  std::optional<std::jthread> worker_;
};

struct OutboundCapture {
  OutboundAudioWriter writer;
  OutboundCaptureOwner owner;
};

struct CaptureError {
  enum class Kind : std::uint8_t { unsupported_rate, worker };
  Kind kind = Kind::unsupported_rate;
  std::string detail;  // the system's reason, for a worker that could not start
  // "Unsupported capture sample rate", "Audio capture worker unavailable: <detail>"
  [[nodiscard]] std::string text() const;
};

// Input rates from 8000 to 192000 Hz. The capture starts switched off. Packets are stamped, and
// their freshness judged, on `clock`.
[[nodiscard]] base::Result<OutboundCapture, CaptureError> outbound_audio_start_capture(
    std::uint32_t input_rate, std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

// Switching changes the generation and empties the packet list; the same value does nothing.
void outbound_audio_set_active(const OutboundCaptureReader& reader, bool active);

// Up to five fresh packets of the current generation after the cursor, the last contiguous run of
// them; nothing while switched off, when none is fresh, or when the audio lags more than 200 ms.
[[nodiscard]] std::optional<OutboundAudioChunk> outbound_audio_read_after(const OutboundCaptureReader& reader,
                                                                          std::uint64_t after, const OutboundTag& tag_a,
                                                                          const OutboundTag& tag_b);
// The same with the clock's reading given, for callers that judge freshness at a time of their own.
[[nodiscard]] std::optional<OutboundAudioChunk> outbound_audio_read_after_at(
    const OutboundCaptureReader& reader, std::uint64_t after, const OutboundTag& tag_a, const OutboundTag& tag_b,
    base::MonotonicInstant now);

// {"callback_dropped_frames":..,"captured_frames":..,"channels":2,"clipped_samples":..,
//  "codec":"pcm_s16le","discarded_frames":..,"enabled":..,"encoded_bytes":..,"input_rate":..,
//  "output_rate":48000}
[[nodiscard]] std::string outbound_audio_counters(const OutboundCaptureReader& reader);

// Switches the capture off, tells the worker to stop and waits for it. A second stop returns at
// once; a worker that ended through a fault of its own is not reported.
void outbound_capture_stop(OutboundCaptureOwner& owner);

}  // namespace brindlex::plugin_host::outbound
