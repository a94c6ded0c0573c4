#include "brindlex/plugin_host/audition/ingress.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brindlex::plugin_host::audition {

base::Result<AuditionIngressEnds, audio_engine::RealtimeQueueError> audition_ingress_new() {
  auto ends = audio_engine::make_realtime_queue<AuditionBlock>(kAuditionIngressCapacity);
  if (!ends) return std::unexpected(ends.error());
  auto state = std::make_shared<AuditionIngressState>();
  return AuditionIngressEnds{AuditionRecorder(state, std::move(ends->producer)),
                             AuditionIngress{state, std::move(ends->consumer)}};
}

bool audition_block_acceptable(double sample_rate, std::uint32_t frames, const BlockTransport& transport,
                               std::span<const BlockMidiEvent> events) noexcept {  // real-time
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 192000.0) return false;
  if (frames < 1 || frames > kAuditionMaxFrames) return false;
  if (transport.valid == 0 || !std::isfinite(transport.tempo) || !(transport.tempo > 0.0)) return false;
  for (const double position : {transport.position_quarter_notes, transport.time_seconds, transport.loop_start_quarter_notes,
                                transport.loop_end_quarter_notes, transport.last_bar_start_quarter_notes}) {
    if (!std::isfinite(position)) return false;
  }
  if (transport.time_signature_numerator == 0 || transport.time_signature_denominator == 0) return false;
  if (events.size() > kAuditionBlockEvents) return false;
  // Without early exits or branches, so the loop runs straight through: every event is looked at.
  std::uint32_t previous = 0;
  std::uint32_t bad = 0;
  for (const BlockMidiEvent& event : events) {
    const std::uint32_t status = event.data[0];
    const std::uint32_t kind = status & 0xF0;
    const std::uint32_t two_bytes = static_cast<std::uint32_t>(kind == 0xC0) | static_cast<std::uint32_t>(kind == 0xD0);
    const auto offset = static_cast<std::uint32_t>(event.offset);  // a negative one lies past every block
    const auto size = static_cast<std::uint32_t>(event.length);
    bad |= static_cast<std::uint32_t>(offset < previous) | static_cast<std::uint32_t>(offset >= frames);
    bad |= static_cast<std::uint32_t>(status - 0x80 > 0x6F) | static_cast<std::uint32_t>(size != 3 - two_bytes);
    bad |= (event.data[1] >> 7) | ((event.data[2] >> 7) & (two_bytes ^ 1));
    previous = offset;
  }
  if (bad != 0) return false;
  return true;
}

void audition_recorder_feed(AuditionRecorder& recorder, double sample_rate, std::uint32_t frames,
                            const BlockTransport& transport, std::span<const BlockMidiEvent> events) noexcept {  // real-time
  AuditionIngressState& state = *recorder.state_;
  if (!state.capture_armed.load(std::memory_order_acquire) && !state.follow_armed.load(std::memory_order_acquire)) return;
  if (!audition_block_acceptable(sample_rate, frames, transport, events)) {
    state.dropped_blocks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AuditionBlock& block = recorder.block_;
  std::memcpy(block.events, events.data(), events.size() * sizeof(BlockMidiEvent));
  block.sample_rate = sample_rate;
  block.event_count = events.size();
  block.generation = state.generation.load(std::memory_order_acquire);
  block.transport = transport;
  // A signature part read as unsigned, as the controller's u16 fields take it.
  const auto signature_part = [](std::int32_t part) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(static_cast<std::uint32_t>(part), 0xffff));
  };
  block.transport.time_signature_numerator = signature_part(transport.time_signature_numerator);
  block.transport.time_signature_denominator = signature_part(transport.time_signature_denominator);
  block.frames = frames;
  if (recorder.queue_.push(block).has_value()) state.dropped_blocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace brindlex::plugin_host::audition
