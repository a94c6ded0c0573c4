/*
 * Turns the optional readings of a JUCE playhead into the flat BlockTransport record that is
 * handed to the core with a block. The playhead overload answers a missing playhead or position
 * with a default record and passes the rest to the position overload.
 */
#include "brindlex/plugin_kinds/block_transport.hpp"

#include <algorithm>
#include <limits>

namespace brindlex::plugin_kinds {

BlockTransport blockTransportFromPlayHead(juce::AudioPlayHead* playHead) {
  if (playHead == nullptr) return BlockTransport{};
  const auto position = playHead->getPosition();
  if (!position.hasValue()) return BlockTransport{};
  return blockTransportFromPosition(*position);
}

BlockTransport blockTransportFromPosition(const juce::AudioPlayHead::PositionInfo& position) {
  // A reading the host leaves out keeps its value-initialised default, so valid means a position
  // was read, not that a tempo came with it.
  BlockTransport transport{};
  transport.valid = 1;
  transport.playing = position.getIsPlaying() ? 1 : 0;
  transport.recording = position.getIsRecording() ? 1 : 0;
  transport.looping = position.getIsLooping() ? 1 : 0;
  if (const auto bpm = position.getBpm()) transport.tempo = *bpm;
  if (const auto ppq = position.getPpqPosition()) transport.position_quarter_notes = *ppq;
  if (const auto seconds = position.getTimeInSeconds()) transport.time_seconds = *seconds;
  if (const auto loop = position.getLoopPoints()) {
    transport.loop_start_quarter_notes = loop->ppqStart;
    transport.loop_end_quarter_notes = loop->ppqEnd;
  }
  if (const auto barStart = position.getPpqPositionOfLastBarStart()) transport.last_bar_start_quarter_notes = *barStart;
  if (const auto bars = position.getBarCount()) {
    // Clamped as int64_t before the cast: a count of 3000000000 becomes 2147483647 instead of
    // wrapping.
    transport.bar_count = static_cast<int32_t>(std::clamp<int64_t>(*bars, std::numeric_limits<int32_t>::min(),
                                                                  std::numeric_limits<int32_t>::max()));
  }
  if (const auto signature = position.getTimeSignature()) {
    // A signature of 0/4 becomes 1/4, so neither part is ever zero here.
    transport.time_signature_numerator = std::clamp(signature->numerator, 1, 65535);
    transport.time_signature_denominator = std::clamp(signature->denominator, 1, 65535);
  }
  return transport;
}

}  // namespace brindlex::plugin_kinds
