#pragma once
// The CLAP transport as JUCE's play head, valid for one block.

#include <juce_audio_processors/juce_audio_processors.h>

#include <clap/clap.h>

namespace brindlex::clap_juce {

class TransportPlayHead final : public juce::AudioPlayHead {
 public:
  // real-time
  void set(const clap_event_transport_t* transport) noexcept { transport_ = transport; }
  // real-time
  juce::Optional<PositionInfo> getPosition() const override;

 private:
  const clap_event_transport_t* transport_ = nullptr;
};

}  // namespace brindlex::clap_juce
