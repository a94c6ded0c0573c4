#pragma once
// The block records as the processor fills them from the DAW: the play head read into the one
// transport record that every hosted kind receives.

#include "brindlex/c_abi/block_records.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace brindlex::plugin_kinds {

// The defaults of an unknown play head when there is none or it gives no position. // real-time
[[nodiscard]] BlockTransport blockTransportFromPlayHead(juce::AudioPlayHead* playHead);
// A position the play head gave. // real-time
[[nodiscard]] BlockTransport blockTransportFromPosition(const juce::AudioPlayHead::PositionInfo& position);

}  // namespace brindlex::plugin_kinds
