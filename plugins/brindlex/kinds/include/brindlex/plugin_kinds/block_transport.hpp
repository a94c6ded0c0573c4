#pragma once
// What one block carries besides audio: its MIDI as fixed 12-byte entries, and the play head.

#include "brindlex/midi_station/block_midi_event.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace brindlex::plugin_kinds {

using BlockMidiEvent = midi_station::BlockMidiEvent;
using midi_station::kBlockMidiEventCapacity;

struct BlockTransport {
  int32_t valid = 0;
  int32_t playing = 0;
  int32_t recording = 0;
  int32_t looping = 0;
  double tempo = 120.0;
  double positionQuarterNotes = 0;
  double timeSeconds = 0;
  double loopStartQuarterNotes = 0;
  double loopEndQuarterNotes = 0;
  double lastBarStartQuarterNotes = 0;
  int32_t barCount = 0;
  int32_t timeSignatureNumerator = 4;
  int32_t timeSignatureDenominator = 4;

  // real-time
  static BlockTransport fromPlayHead(juce::AudioPlayHead* playHead);
};

}  // namespace brindlex::plugin_kinds
