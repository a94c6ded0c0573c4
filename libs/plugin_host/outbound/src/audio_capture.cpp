#include "brindlex/plugin_host/outbound/audio_capture.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "brindlex/platform/thread_name.hpp"

namespace brindlex::plugin_host::outbound {

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::unsupported_rate:
      return "Unsupported capture sample rate";
    case Kind::worker:
      return "Could not start the audio capture worker: " + detail;
  }
  return "Unsupported capture sample rate";
}

PushStatus OutboundProducer::push_block(std::span<const float> left, std::span<const float> right) noexcept {  // real-time
  if (left.size() != right.size() || left.size() > kOutboundMaxBlockFrames) return PushStatus::refused;
  const std::uint64_t block_start = frame_counter_;
  frame_counter_ += left.size();
  if (!shared_->active.load(std::memory_order_acquire)) return PushStatus::accepted;
  for (std::size_t offset = 0; offset < left.size(); offset += kOutboundRecordFrames) {
    const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(kOutboundRecordFrames, left.size() - offset));
    scratch_.first_frame = block_start + offset;
    scratch_.frames = frames;
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      scratch_.samples[2 * frame] = left[offset + frame];
      scratch_.samples[2 * frame + 1] = right[offset + frame];
    }
    if (queue_.push(scratch_).has_value()) {
      shared_->dropped_frames.fetch_add(frames, std::memory_order_relaxed);
    } else {
      shared_->queued_frames.fetch_add(frames, std::memory_order_relaxed);
    }
  }
  return PushStatus::accepted;
}

namespace {

// The worker's loop. It looks at the stop flag before every block, so it leaves after at most one
// more block or one 2 ms sleep. Its queue end goes with it, which tells the producer.
void run_worker(const std::shared_ptr<CaptureShared>& shared, audio_engine::RealtimeConsumer<OutboundAudioRecord>& queue) {
  const std::size_t retained_limit = std::size_t{shared->sample_rate} * kOutboundRetainedSeconds * 2;
  while (!shared->stop.load(std::memory_order_acquire)) {
    std::optional<OutboundAudioRecord> record = queue.pop();
    if (!record) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    std::lock_guard lock(shared->buffer_lock);
    std::vector<float>& retained = shared->retained;
    retained.insert(retained.end(), record->samples, record->samples + std::size_t{record->frames} * 2);
    if (retained.size() > retained_limit) {
      retained.erase(retained.begin(), retained.begin() + static_cast<std::ptrdiff_t>(retained.size() - retained_limit));
    }
  }
}

}  // namespace

struct CaptureStarter {
  static base::Result<StartedCapture, CaptureError> start(std::uint32_t sample_rate) {
    if (sample_rate < 8'000 || sample_rate > 192'000) return std::unexpected(CaptureError{CaptureError::Kind::unsupported_rate, {}});
    auto ends = audio_engine::make_realtime_queue<OutboundAudioRecord>(outbound_queue_capacity(sample_rate));
    if (!ends) return std::unexpected(CaptureError{CaptureError::Kind::worker, ends.error().text()});
    auto shared = std::make_shared<CaptureShared>(sample_rate);
    auto worker = platform::start_named_thread(
        "instance-audio-capture",
        [worker_shared = shared, consumer = std::move(ends->consumer)](std::stop_token) mutable {
          try {
            run_worker(worker_shared, consumer);
          } catch (...) {
            // A fault of the worker ends capture quietly; nobody waits for a report of it.
            (void)std::current_exception();
          }
          // Buffers, the queue end and the share of the state go now, not when the thread is joined.
          { audio_engine::RealtimeConsumer<OutboundAudioRecord> released = std::move(consumer); }
          worker_shared.reset();
        });
    if (!worker) return std::unexpected(CaptureError{CaptureError::Kind::worker, worker.error().text()});
    return StartedCapture{OutboundAudioCapture(shared, std::move(*worker)), OutboundProducer(shared, std::move(ends->producer))};
  }
};

base::Result<StartedCapture, CaptureError> outbound_audio_start_capture(std::uint32_t sample_rate) {
  return CaptureStarter::start(sample_rate);
}

OutboundAudioCapture& OutboundAudioCapture::operator=(OutboundAudioCapture&& other) noexcept {
  if (this != &other) {
    if (shared_) outbound_audio_stop_capture(*this);
    shared_ = std::move(other.shared_);
    worker_ = std::move(other.worker_);
    other.worker_.reset();
  }
  return *this;
}

OutboundAudioCapture::~OutboundAudioCapture() {
  if (shared_) outbound_audio_stop_capture(*this);
}

std::vector<float> OutboundAudioCapture::retained_audio() const {
  std::lock_guard lock(shared_->buffer_lock);
  return shared_->retained;
}

void outbound_audio_set_active(OutboundAudioCapture& capture, bool active) {
  CaptureShared& shared = *capture.shared_;
  if (shared.active.exchange(active, std::memory_order_acq_rel) == active) return;
  shared.generation.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(shared.buffer_lock);
  shared.retained.clear();
}

void outbound_audio_stop_capture(OutboundAudioCapture& capture) {
  outbound_audio_set_active(capture, false);
  capture.shared_->stop.store(true, std::memory_order_release);
  std::optional<std::jthread> worker = std::exchange(capture.worker_, std::nullopt);
  if (!worker) return;
  if (worker->joinable()) worker->join();
}

}  // namespace brindlex::plugin_host::outbound
