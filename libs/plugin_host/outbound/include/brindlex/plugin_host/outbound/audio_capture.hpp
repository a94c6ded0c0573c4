#pragma once
// The outbound audio capture: the audio thread hands its processed stereo blocks to a queue, and a
// worker thread ("instance-audio-capture") keeps the most recent captured audio for the outbound
// path. Capture is off until switched on; while it is off the audio thread queues nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::outbound {

inline constexpr std::uint32_t kOutboundRecordFrames = 512;
inline constexpr std::uint32_t kOutboundMaxBlockFrames = 8192;
// How much captured audio the worker keeps, newest last.
inline constexpr std::uint32_t kOutboundRetainedSeconds = 5;

// Blocks of at most 512 frames that the queue holds at a sample rate: a fifth of a second and 32 more.
[[nodiscard]] constexpr std::uint64_t outbound_queue_capacity(std::uint32_t sample_rate) {
  return (sample_rate / 5 + 511) / 512 + 32;
}

struct OutboundAudioRecord {
  std::uint64_t first_frame = 0;  // the running frame counter at the record's first frame
  std::uint32_t frames = 0;
  float samples[kOutboundRecordFrames * 2] = {};  // interleaved left, right
};

struct CaptureError {
  enum class Kind : std::uint8_t { unsupported_rate, worker };
  Kind kind = Kind::unsupported_rate;
  std::string detail;  // the system's reason, for a worker that could not start
  // "Unsupported capture sample rate", "Could not start the audio capture worker: <detail>"
  [[nodiscard]] std::string text() const;
};

// Shared by the capture handle, its worker and the audio thread's producer.
struct CaptureShared {
  explicit CaptureShared(std::uint32_t rate) : sample_rate(rate) {}
  const std::uint32_t sample_rate;
  std::atomic<bool> active{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> queued_frames{0};
  std::atomic<std::uint64_t> dropped_frames{0};
  std::mutex buffer_lock;
  std::vector<float> retained;  // interleaved; under buffer_lock
};

enum class PushStatus : std::uint8_t { accepted, refused };

// The audio thread's end.
class OutboundProducer {
 public:
  OutboundProducer(OutboundProducer&&) noexcept = default;
  OutboundProducer& operator=(OutboundProducer&&) noexcept = default;
  // One stereo block: equal lengths of at most 8192 frames, else refused without effect. While
  // capture is on the block goes to the queue in records of at most 512 frames; a record that does
  // not fit (queue full, worker gone) is dropped and counted.
  [[nodiscard]] PushStatus push_block(std::span<const float> left, std::span<const float> right) noexcept;  // real-time
  // False once the capture's worker has ended.
  [[nodiscard]] bool consumer_alive() const noexcept { return queue_.consumer_alive(); }  // real-time

 private:
  friend struct CaptureStarter;
  OutboundProducer(std::shared_ptr<CaptureShared> shared, audio_engine::RealtimeProducer<OutboundAudioRecord> queue)
      : shared_(std::move(shared)), queue_(std::move(queue)) {}
  std::shared_ptr<CaptureShared> shared_;
  audio_engine::RealtimeProducer<OutboundAudioRecord> queue_;
  std::uint64_t frame_counter_ = 0;
  OutboundAudioRecord scratch_{};
};

class OutboundAudioCapture {
 public:
  OutboundAudioCapture(OutboundAudioCapture&&) noexcept = default;
  OutboundAudioCapture& operator=(OutboundAudioCapture&& other) noexcept;
  OutboundAudioCapture(const OutboundAudioCapture&) = delete;
  OutboundAudioCapture& operator=(const OutboundAudioCapture&) = delete;
  // Stops the capture (outbound_audio_stop_capture) before letting go of the shared state.
  ~OutboundAudioCapture();

  [[nodiscard]] const CaptureShared& shared() const { return *shared_; }
  [[nodiscard]] bool worker_running() const { return worker_.has_value(); }
  // The retained audio, interleaved, oldest first.
  [[nodiscard]] std::vector<float> retained_audio() const;

 private:
  friend struct CaptureStarter;
  friend void outbound_audio_set_active(OutboundAudioCapture& capture, bool active);
  friend void outbound_audio_stop_capture(OutboundAudioCapture& capture);
  OutboundAudioCapture(std::shared_ptr<CaptureShared> shared, std::jthread worker)
      : shared_(std::move(shared)), worker_(std::move(worker)) {}
  std::shared_ptr<CaptureShared> shared_;
  std::optional<std::jthread> worker_;
};

struct StartedCapture {
  OutboundAudioCapture capture;
  OutboundProducer producer;
};

// Sample rates from 8000 to 192000 Hz. Capture starts switched off.
[[nodiscard]] base::Result<StartedCapture, CaptureError> outbound_audio_start_capture(std::uint32_t sample_rate);

// Switching changes the generation and discards the retained audio; the same value does nothing.
void outbound_audio_set_active(OutboundAudioCapture& capture, bool active);

// Switches capture off, tells the worker to stop and waits for it, without a time limit. A second
// stop returns at once. Never fails; a worker that ended through a fault of its own is not reported.
void outbound_audio_stop_capture(OutboundAudioCapture& capture);

}  // namespace brindlex::plugin_host::outbound
