/*
 * Carries stereo float audio from a real-time caller to polling readers as 48 kHz 16-bit packets.
 * push_block() puts stamped blocks into the ring, run_worker() hands them to an
 * OutboundPacketMaker, and outbound_audio_read_after_at() copies finished packets out of the
 * shared OutboundCaptureState. Worker and reader both compare the generation number, so audio from
 * before a switch is passed over without the threads waiting for each other. The packet list is
 * under a lock that push_block() does not take. CaptureStarter builds the parts, and
 * outbound_capture_stop() ends the worker.
 */
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numbers>

#include "brindlex/json/value.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::plugin_host::outbound {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, so it cannot wrap itself: for a = max - 1 and b = 3, a is
// above max - 3 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

// A double position as an unsigned 64-bit frame: negative gives 0, too large the maximum.
std::uint64_t frame_of(double value) {
  // Written as a negated comparison so that NaN, which compares false with everything, gives 0
  // too.
  if (!(value > 0.0)) return 0;
  // The literal is 2^64, the first double that no longer fits; casting it or anything larger would
  // be undefined.
  if (value >= 18446744073709551616.0) return kMax64;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::unsupported_rate:
      return "Unsupported capture sample rate";
    case Kind::worker:
      return "Audio capture worker unavailable: " + detail;
  }
  // Reached only by a value that is none of the enumerators.
  return "Unsupported capture sample rate";
}

std::vector<float> outbound_resampler_kernel(std::uint32_t input_rate) {
  // In cycles per input frame, and tied to the lower of the two rates so that nothing folds back:
  // 96000 Hz gives 0.23, which is 22080 Hz; 44100 Hz gives 0.46, which is 20286 Hz.
  const double cutoff = 0.46 * std::min(1.0, static_cast<double>(kOutboundRate) / static_cast<double>(input_rate));
  std::vector<float> kernel(kResamplerPhases * kResamplerTaps);
  for (std::size_t phase = 0; phase < kResamplerPhases; ++phase) {
    float* taps = kernel.data() + phase * kResamplerTaps;
    float sum = 0.0F;
    for (std::size_t tap = 0; tap < kResamplerTaps; ++tap) {
      // The tap's distance from the output position in input frames. Phase 0 runs from -31 to 32;
      // at phase 128 taps 31 and 32 lie at -0.5 and 0.5.
      const double d = static_cast<double>(tap) - 31.0 - static_cast<double>(phase) / 256.0;
      // At distance 0 the quotient is 0/0, so its limit, twice the cutoff, stands in. This happens
      // at phase 0, tap 31.
      const double sinc = std::fabs(d) < 1e-9 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * d) / (std::numbers::pi * d);
      // A raised cosine that falls to 0 at 32 frames either way. The distance stays within that
      // range, so the window does not rise again at the edges.
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / 32.0);
      taps[tap] = static_cast<float>(window * sinc);
      sum += taps[tap];
    }
    // Without this the gain would differ slightly from phase to phase, and a constant input would
    // come out with a ripple.
    for (std::size_t tap = 0; tap < kResamplerTaps; ++tap) taps[tap] /= sum;
  }
  return kernel;
}

// The step is the input frames per output frame: 2 at 96000 Hz, 0.91875 at 44100 Hz. The zeroed
// history lets the first outputs reach back before the first frame.
OutboundResampler::OutboundResampler(std::uint32_t input_rate)
    : input_rate_(input_rate),
      step_(static_cast<double>(input_rate) / static_cast<double>(kOutboundRate)),
      kernel_(outbound_resampler_kernel(input_rate)),
      left_(kHistory, 0.0F),
      right_(kHistory, 0.0F) {}

void OutboundResampler::reset(std::uint64_t frame) {
  // Clearing the first 63 places is enough: later places are written by push_frame() before a
  // filter pass reads them.
  std::fill(left_.begin(), left_.begin() + kKeep, 0.0F);
  std::fill(right_.begin(), right_.begin() + kKeep, 0.0F);
  fill_ = kKeep;
  // Both start at n, so the first output comes with input frame n + 32, the 33rd one pushed.
  received_ = frame;
  position_ = static_cast<double>(frame);
}

// Runs when the history is full, once in 961 frames. Places 961 to 1023 move to 0 to 62; the two
// ranges are far apart, so a plain forward copy will do.
void OutboundResampler::compact() {
  std::copy(left_.end() - kKeep, left_.end(), left_.begin());
  std::copy(right_.end() - kKeep, right_.end(), right_.begin());
  fill_ = kKeep;
}

std::int16_t outbound_sample(float value, std::uint64_t& clipped) {
  // Must come first: NaN passes through clamp unchanged, and casting it to an integer is
  // undefined.
  if (!std::isfinite(value)) {
    ++clipped;
    return 0;
  }
  if (std::fabs(value) > 1.0F) ++clipped;
  // 0.5 becomes 16383.5 and rounds to 16384. Exactly 1.0 gives 32767 and is not counted as
  // clipped; -1.0 gives -32767.
  const float scaled = std::round(std::clamp(value, -1.0F, 1.0F) * 32767.0F);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

// The resampler reads the rate through state_, since the parameter has been moved from; state_
// must therefore stay declared before resampler_.
OutboundPacketMaker::OutboundPacketMaker(std::shared_ptr<OutboundCaptureState> state)
    : state_(std::move(state)), resampler_(state_->input_rate) {
  buffer_.reserve(kPacketSamples);
}

void OutboundPacketMaker::take_block(const OutboundAudioBlock& block) {
  OutboundCaptureState& state = *state_;
  if (!state.enabled.load(std::memory_order_acquire)) return;
  if (block.generation != state.generation.load(std::memory_order_acquire)) return;
  const std::uint64_t pushed = state.pushed_frames.load(std::memory_order_acquire);
  // A block that starts at or after the total counts as 0 behind; the plain subtraction would
  // wrap.
  const std::uint64_t behind = pushed > block.start_frame ? pushed - block.start_frame : 0;
  // A fifth of the rate is 200 ms. At 48000 Hz the limit is 9600 frames, so a block starting at
  // 10000 is dropped once 19601 frames were pushed. expected_frame_ stays as it was, so the next
  // block kept is seen as a gap.
  if (behind > state.input_rate / 5) {
    state.discarded_frames.fetch_add(block.count, std::memory_order_relaxed);
    return;
  }
  // Blocks lost to a full ring show up here: after frame 1024 was expected, a start of 1536
  // restarts the resampler. The first block does so too, because last_generation_ begins at 0 and
  // the state's generation at 1.
  if (block.start_frame != expected_frame_ || block.generation != last_generation_) {
    last_generation_ = block.generation;
    resampler_.reset(block.start_frame);
    buffer_.clear();  // a partly filled packet is lost with the gap
  }
  for (std::uint64_t frame = 0; frame < block.count; ++frame) {
    resampler_.push_frame(block.frames[2 * frame], block.frames[2 * frame + 1],
                          [this](double position, float left, float right) { add_frame(position, left, right); });
  }
  expected_frame_ = block.start_frame + block.count;
}

void OutboundPacketMaker::add_frame(double position, float left, float right) {
  if (buffer_.empty()) {
    // Worked out afresh for each packet, and the rounding absorbs small errors of the summed
    // position. At 44100 Hz packets starting at input frames 100 and 982 get 109 and 1069, exactly
    // 960 apart, as the reader's contiguity test requires.
    buffer_start_ = frame_of(std::round(position * kOutboundRate / static_cast<double>(state_->input_rate)));
  }
  // Tallied locally, so a frame costs one atomic add at most and none when it did not clip.
  std::uint64_t clipped = 0;
  buffer_.push_back(outbound_sample(left, clipped));
  buffer_.push_back(outbound_sample(right, clipped));
  if (clipped != 0) state_->clipped_samples.fetch_add(clipped, std::memory_order_relaxed);
  if (buffer_.size() == kPacketSamples) complete_packet();
}

void OutboundPacketMaker::complete_packet() {
  OutboundCaptureState& state = *state_;
  sequence_ += 1;
  // Stored before the packet is listed, so last_sequence can briefly be ahead of what a reader
  // finds.
  state.last_sequence.store(sequence_, std::memory_order_release);
  OutboundAudioPacket packet{std::move(buffer_), state.clock->now(), last_generation_, sequence_, buffer_start_};
  // The old buffer went with the packet. Replacing it here, like reading the clock above, keeps
  // that work outside the lock.
  buffer_ = std::vector<std::int16_t>();
  buffer_.reserve(kPacketSamples);
  {
    const std::scoped_lock hold(state.packets_lock);
    // Readers do not remove packets, so the oldest has to make room: 16 packets are 320 ms of
    // audio.
    if (state.packets.size() >= kRetainedPackets) {
      state.packets.pop_front();
      state.discarded_frames.fetch_add(kPacketFrames, std::memory_order_relaxed);
    }
    state.packets.push_back(std::move(packet));
  }
  state.encoded_bytes.fetch_add(kPacketSamples * sizeof(std::int16_t), std::memory_order_relaxed);
}

void OutboundAudioWriter::push_block(const float* left, std::size_t left_frames, const float* right,
                                     std::size_t right_frames) noexcept {  // real-time
  if (left_frames != right_frames || left_frames > kOutboundMaxBlockFrames) return;
  if (left_frames != 0 && (left == nullptr || right == nullptr)) return;
  OutboundCaptureState& state = *state_;
  const std::uint64_t start = total_;
  // Counted before the enabled test, so start frames keep their place in the stream across a time
  // switched off.
  total_ = saturating_add(total_, left_frames);
  // Published before the blocks go into the ring, so the worker measures a block's lag against a
  // total that already includes it.
  state.pushed_frames.store(total_, std::memory_order_release);
  if (!state.enabled.load(std::memory_order_acquire)) return;
  // Read once, so all blocks of one call carry the same generation even if a switch comes in
  // between.
  const std::uint64_t generation = state.generation.load(std::memory_order_acquire);
  // 1200 frames go out as blocks of 512, 512 and 176.
  for (std::size_t offset = 0; offset < left_frames; offset += kOutboundBlockFrames) {
    const std::size_t count = std::min<std::size_t>(kOutboundBlockFrames, left_frames - offset);
    block_.generation = generation;
    block_.start_frame = saturating_add(start, offset);
    block_.count = count;
    for (std::size_t frame = 0; frame < count; ++frame) {
      block_.frames[2 * frame] = left[offset + frame];
      block_.frames[2 * frame + 1] = right[offset + frame];
    }
    // block_ is reused from call to call, so a short block would otherwise carry the tail of a
    // longer one: with 176 frames, floats 352 to 1023 are cleared.
    std::fill(block_.frames + 2 * count, block_.frames + 2 * kOutboundBlockFrames, 0.0F);
    // A returned value means that the block did not go in.
    if (ring_.push(block_).has_value()) {
      state.callback_dropped_frames.fetch_add(count, std::memory_order_relaxed);
    } else {
      state.captured_frames.fetch_add(count, std::memory_order_relaxed);
    }
  }
}

namespace {

// Looks at the stop flag before every block, so it leaves after at most one more block; between
// polls of the queue it waits 2 ms, or until the stop. Blocks still in the ring are left there.
void run_worker(const std::shared_ptr<OutboundCaptureState>& state, audio_engine::RealtimeConsumer<OutboundAudioBlock>& ring) {
  // Lives on the worker thread alone, so the resampler and the half-filled packet need no lock.
  OutboundPacketMaker maker(state);
  while (!state->stop.load(std::memory_order_acquire)) {
    std::optional<OutboundAudioBlock> block = ring.pop();
    if (!block) {
      (void)state->stop_wake->wait(std::chrono::milliseconds(2));
      continue;
    }
    maker.take_block(*block);
  }
}

}  // namespace

// The owner's constructor is private and names this struct as a friend, so the capture is put
// together here.
struct CaptureStarter {
  static base::Result<OutboundCapture, CaptureError> start(std::uint32_t input_rate,
                                                          std::shared_ptr<const base::MonotonicClock> clock) {
    // Checked before anything is built; this also keeps out 0, by which later code would divide.
    if (input_rate < kOutboundMinInputRate || input_rate > kOutboundMaxInputRate) {
      return std::unexpected(CaptureError{CaptureError::Kind::unsupported_rate, {}});
    }
    // At 48000 Hz this is 19 blocks for the 200 ms and 32 more, 51 in all.
    auto ends = audio_engine::make_realtime_queue<OutboundAudioBlock>(outbound_queue_capacity(input_rate));
    if (!ends) return std::unexpected(CaptureError{CaptureError::Kind::worker, ends.error().text()});
    auto state = std::make_shared<OutboundCaptureState>(input_rate, std::move(clock));
    auto stop_wake = platform::WakeEvent::make();
    if (!stop_wake) return std::unexpected(CaptureError{CaptureError::Kind::worker, stop_wake.error().text()});
    // Must be in place before the thread starts, because run_worker() uses it without a check.
    state->stop_wake.emplace(std::move(*stop_wake));
    auto worker = platform::start_named_thread(
        "instance-audio-capture",
        [worker_state = state, consumer = std::move(ends->consumer)](std::stop_token) mutable {
          // An exception that left the thread's function would end the whole process.
          try {
            run_worker(worker_state, consumer);
          } catch (...) {
            // A fault of the worker ends capture quietly; nobody waits for a report of it.
            (void)std::current_exception();
          }
          // The ring's end and the share of the state go now, not when the thread is joined.
          { audio_engine::RealtimeConsumer<OutboundAudioBlock> released = std::move(consumer); }
          worker_state.reset();
        });
    if (!worker) return std::unexpected(CaptureError{CaptureError::Kind::worker, worker.error().text()});
    return OutboundCapture{OutboundAudioWriter(state, std::move(ends->producer)),
                           OutboundCaptureOwner(OutboundCaptureReader(state), std::move(*worker))};
  }
};

base::Result<OutboundCapture, CaptureError> outbound_audio_start_capture(
    std::uint32_t input_rate, std::shared_ptr<const base::MonotonicClock> clock) {
  return CaptureStarter::start(input_rate, std::move(clock));
}

void outbound_audio_set_active(const OutboundCaptureReader& reader, bool active) {
  OutboundCaptureState& state = reader.state();
  // The exchange lets only the call that changes the value go on, even when two threads switch at
  // the same moment.
  if (state.enabled.exchange(active, std::memory_order_acq_rel) == active) return;
  // Raised before the list is cleared: a packet the worker still appends afterwards carries the
  // old number, and readers skip it.
  state.generation.fetch_add(1, std::memory_order_acq_rel);
  const std::scoped_lock hold(state.packets_lock);
  state.packets.clear();
}

std::optional<OutboundAudioChunk> outbound_audio_read_after(const OutboundCaptureReader& reader, std::uint64_t after,
                                                            const OutboundTag& tag_a, const OutboundTag& tag_b) {
  return outbound_audio_read_after_at(reader, after, tag_a, tag_b, reader.state().clock->now());
}

std::optional<OutboundAudioChunk> outbound_audio_read_after_at(const OutboundCaptureReader& reader, std::uint64_t after,
                                                               const OutboundTag& tag_a, const OutboundTag& tag_b,
                                                               base::MonotonicInstant now) {
  OutboundCaptureState& state = reader.state();
  if (!state.enabled.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t generation = state.generation.load(std::memory_order_acquire);
  OutboundAudioChunk chunk;
  std::size_t selected = 0;
  std::uint64_t previous_start = 0;
  {
    const std::scoped_lock hold(state.packets_lock);
    for (const OutboundAudioPacket& packet : state.packets) {
      if (selected == kReadPackets) break;
      // Sequences begin at 1, so a cursor of 0 takes in the first packet. A packet exactly 150 ms
      // old is already too old.
      if (packet.sequence <= after || packet.generation != generation || now - packet.produced_at >= kPacketFreshness) {
        continue;
      }
      // Only the last contiguous run goes out: a gap restarts the gathering.
      if (selected == 0 || packet.start_frame != previous_start + kPacketFrames) {
        chunk.samples.clear();
        chunk.start_frame = packet.start_frame;
      }
      // Copied under the lock, because the worker may drop this packet as soon as the lock is
      // free.
      chunk.samples.insert(chunk.samples.end(), packet.samples.begin(), packet.samples.end());
      chunk.cursor = packet.sequence;
      previous_start = packet.start_frame;
      ++selected;
    }
  }
  if (selected == 0) return std::nullopt;
  // pushed × 48000 / rate without overflow: the whole rates, then the remainder.
  const std::uint64_t pushed = state.pushed_frames.load(std::memory_order_acquire);
  const std::uint64_t whole = pushed / state.input_rate;
  // At 44100 Hz, 100000 pushed frames are 2 whole seconds and 11800 frames: 96000 + 12843 =
  // 108843.
  const std::uint64_t write_position =
      whole > kMax64 / kOutboundRate ? kMax64 : whole * kOutboundRate + (pushed % state.input_rate) * kOutboundRate / state.input_rate;
  const std::uint64_t lag = write_position > chunk.start_frame ? write_position - chunk.start_frame : 0;
  // 9600 frames are exactly the 200 ms limit.
  if (lag > std::uint64_t{kReadLatencyLimitUs} * kOutboundRate / 1'000'000) return std::nullopt;
  // A lag of 4800 frames gives 100000 microseconds. The limit above keeps the result at 200000 or
  // less, so it fits 32 bits.
  const std::uint64_t latency = lag * 1'000'000 / kOutboundRate;
  chunk.latency_us = static_cast<std::uint32_t>(latency);
  chunk.tag_a = tag_a;
  chunk.tag_b = tag_b;
  return chunk;
}

std::string outbound_audio_counters(const OutboundCaptureReader& reader) {
  // Each counter is loaded on its own, so while audio runs the figures need not belong to one
  // instant.
  const OutboundCaptureState& state = reader.state();
  json::Value counters = json::Value::object();
  counters.set("callback_dropped_frames", state.callback_dropped_frames.load(std::memory_order_relaxed));
  counters.set("captured_frames", state.captured_frames.load(std::memory_order_relaxed));
  counters.set("channels", 2);
  counters.set("clipped_samples", state.clipped_samples.load(std::memory_order_relaxed));
  counters.set("codec", "pcm_s16le");
  counters.set("discarded_frames", state.discarded_frames.load(std::memory_order_relaxed));
  counters.set("enabled", state.enabled.load(std::memory_order_relaxed));
  counters.set("encoded_bytes", state.encoded_bytes.load(std::memory_order_relaxed));
  counters.set("input_rate", state.input_rate);
  counters.set("output_rate", kOutboundRate);
  return json::value_to_json(counters);
}

OutboundCaptureOwner& OutboundCaptureOwner::operator=(OutboundCaptureOwner&& other) noexcept {
  if (this != &other) {
    // The old worker must be stopped this way first. It watches the state's stop flag and ignores
    // its stop token, so the join in jthread's own destructor would wait without end.
    if (reader_) outbound_capture_stop(*this);
    // A moved-from optional would still hold a value; the exchange empties it, so the other
    // owner's destructor does nothing.
    reader_ = std::exchange(other.reader_, std::nullopt);
    worker_ = std::exchange(other.worker_, std::nullopt);
  }
  return *this;
}

OutboundCaptureOwner::~OutboundCaptureOwner() {
  if (reader_) outbound_capture_stop(*this);
}

void outbound_capture_stop(OutboundCaptureOwner& owner) {
  if (!owner.reader_) return;
  // Switched off first, so the writer stops queuing and readers get nothing while the worker winds
  // down.
  outbound_audio_set_active(*owner.reader_, false);
  // Set before the signal: a worker woken earlier would find no stop and wait again.
  owner.reader_->state().stop.store(true, std::memory_order_release);
  if (owner.reader_->state().stop_wake) owner.reader_->state().stop_wake->signal();
  // Taken out of the owner, so worker_running() turns false and a second stop has nothing to join.
  // The reader stays, and the counters can still be read.
  std::optional<std::jthread> worker = std::exchange(owner.worker_, std::nullopt);
  if (worker && worker->joinable()) worker->join();
}

}  // namespace brindlex::plugin_host::outbound
