#pragma once
// The audition ingress: the audio thread hands every DAW block (its transport and MIDI) to the
// private audition through the recorder, which checks it and copies it into a 512-block real-time
// queue; the audition controller takes the blocks at the other end. Nothing is pushed while the
// controller neither captures nor follows the DAW; a refused block, or one that finds the queue
// full, is counted and never waited for.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/c_abi/block_records.h"

namespace brindlex::plugin_host::audition {

inline constexpr std::size_t kAuditionBlockEvents = 256;
inline constexpr std::uint64_t kAuditionIngressCapacity = 512;
inline constexpr std::uint32_t kAuditionMaxFrames = 8192;

// One queue item, in this field order.
struct AuditionBlock {
  BlockMidiEvent events[kAuditionBlockEvents] = {};
  double sample_rate = 0.0;
  std::uint64_t event_count = 0;
  std::uint64_t generation = 0;
  BlockTransport transport{};  // its time signature saturated at 65,535
  std::uint32_t frames = 0;

  [[nodiscard]] std::span<const BlockMidiEvent> used_events() const {
    return {events, static_cast<std::size_t>(event_count)};
  }
};

// Shared by the recorder and the controller.
struct AuditionIngressState {
  std::atomic<std::uint64_t> generation{0};  // the controller moves it to disown blocks in flight
  std::atomic<std::uint64_t> dropped_blocks{0};
  std::atomic<bool> capture_armed{false};
  std::atomic<bool> follow_armed{false};
};

// The builds of the events' check. Every build gives the same answer for every block.
enum class AuditionEventCheck : std::uint8_t {
  portable,  // one event at a time, on every processor
  avx2,      // eight events at a time in 256-bit vectors, the last few one at a time
};

// The widest build this processor can run. Asks the processor; call it off the audio thread.
[[nodiscard]] AuditionEventCheck widest_audition_event_check() noexcept;

// Whether this processor can run `check`.
[[nodiscard]] bool audition_event_check_runs_here(AuditionEventCheck check) noexcept;

// The audio thread's end. Chooses its build of the check when it is made.
class AuditionRecorder {
 public:
  AuditionRecorder(std::shared_ptr<AuditionIngressState> state, audio_engine::RealtimeProducer<AuditionBlock> queue)
      : state_(std::move(state)), queue_(std::move(queue)) {}
  [[nodiscard]] AuditionIngressState& state() const { return *state_; }

 private:
  friend void audition_recorder_feed(AuditionRecorder&, double, std::uint32_t, const BlockTransport&,
                                     std::span<const BlockMidiEvent>) noexcept;
  std::shared_ptr<AuditionIngressState> state_;
  audio_engine::RealtimeProducer<AuditionBlock> queue_;
  AuditionEventCheck event_check_ = widest_audition_event_check();
  // Built here rather than on the stack, so a block costs no clearing of its 256 event slots.
  AuditionBlock block_{};
};

// The controller's end.
struct AuditionIngress {
  std::shared_ptr<AuditionIngressState> state;
  audio_engine::RealtimeConsumer<AuditionBlock> queue;
};

struct AuditionIngressEnds {
  AuditionRecorder recorder;
  AuditionIngress controller;
};

// A fresh state (generation 0, nothing dropped, nothing armed) and the queue of 512 blocks.
[[nodiscard]] base::Result<AuditionIngressEnds, audio_engine::RealtimeQueueError> audition_ingress_new();

// Whether a block may go to the controller: rate 8000..192000 Hz, 1..8192 frames, the transport
// present with a finite positive tempo, finite positions and a time signature without a zero, at
// most 256 events in time order, each a channel message of its proper size, with data bytes below
// 0x80 and an offset inside the block. Needs a `check` that runs here.
[[nodiscard]] bool audition_block_acceptable(AuditionEventCheck check, double sample_rate, std::uint32_t frames, const BlockTransport& transport,
                                             std::span<const BlockMidiEvent> events) noexcept;  // real-time

// real-time: checks the block and copies it into the queue; never waits, never allocates.
void audition_recorder_feed(AuditionRecorder& recorder, double sample_rate, std::uint32_t frames,
                            const BlockTransport& transport, std::span<const BlockMidiEvent> events) noexcept;

}  // namespace brindlex::plugin_host::audition
