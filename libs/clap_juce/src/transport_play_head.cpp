/*
 * Translates the host's transport into the position a JUCE processor asks for, leaving unset each
 * value whose flag the host did not raise.
 */
#include "transport_play_head.hpp"

namespace brindlex::clap_juce {

juce::Optional<juce::AudioPlayHead::PositionInfo> TransportPlayHead::getPosition() const {
  // Empty, not zero: no block is running or the host gave no transport.
  if (transport_ == nullptr) return {};
  const auto& t = *transport_;
  PositionInfo info;
  if ((t.flags & CLAP_TRANSPORT_HAS_TEMPO) != 0) info.setBpm(t.tempo);
  if ((t.flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0) info.setTimeSignature(TimeSignature{t.tsig_num, t.tsig_denom});
  if ((t.flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0) {
    // Fixed point to quarter notes: three halves of the factor become 1.5.
    const auto beats = [](clap_beattime value) { return static_cast<double>(value) / CLAP_BEATTIME_FACTOR; };
    info.setPpqPosition(beats(t.song_pos_beats));
    info.setPpqPositionOfLastBarStart(beats(t.bar_start));
    info.setBarCount(t.bar_number);
    info.setLoopPoints(LoopPoints{beats(t.loop_start_beats), beats(t.loop_end_beats)});
  }
  if ((t.flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0) {
    info.setTimeInSeconds(static_cast<double>(t.song_pos_seconds) / CLAP_SECTIME_FACTOR);
  }
  // These three are plain states, so a missing flag means false, not unknown.
  info.setIsPlaying((t.flags & CLAP_TRANSPORT_IS_PLAYING) != 0);
  info.setIsRecording((t.flags & CLAP_TRANSPORT_IS_RECORDING) != 0);
  info.setIsLooping((t.flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0);
  return info;
}

}  // namespace brindlex::clap_juce
