// The audio-ports and note-ports extensions: the processor's enabled buses and its MIDI.
#include "plugin_wrapper.hpp"
#include "text_copy.hpp"
#include "trampoline.hpp"

namespace brindlex::clap_juce {

// Describes the processor's inputs and outputs to the host. Audio ports come from two lists of
// channel counts that choose_bus_layout takes from the enabled buses; the port count is a list's
// size, and audio_port combines an entry with the name of the matching bus. Note ports have no
// such list: the processor is asked on the spot whether it accepts or produces MIDI.
const clap_plugin_audio_ports_t PluginWrapper::kAudioPorts{
    [](const clap_plugin_t* p, bool is_input) noexcept {
      return call(p, Thread::main, "audio_ports.count", 0u, [&](PluginWrapper& self) {
        return static_cast<uint32_t>((is_input ? self.input_channels_ : self.output_channels_).size());
      });
    },
    [](const clap_plugin_t* p, uint32_t index, bool is_input, clap_audio_port_info_t* info) noexcept {
      return call(p, Thread::main, "audio_ports.get", false,
                  [&](PluginWrapper& self) { return info != nullptr && self.audio_port(index, is_input, *info); });
    },
};

const clap_plugin_note_ports_t PluginWrapper::kNotePorts{
    [](const clap_plugin_t* p, bool is_input) noexcept {
      return call(p, Thread::main, "note_ports.count", 0u, [&](PluginWrapper& self) {
        const auto& processor = *self.processor_;
        return (is_input ? processor.acceptsMidi() : processor.producesMidi()) ? 1u : 0u;
      });
    },
    [](const clap_plugin_t* p, uint32_t index, bool is_input, clap_note_port_info_t* info) noexcept {
      return call(p, Thread::main, "note_ports.get", false,
                  [&](PluginWrapper& self) { return info != nullptr && self.note_port(index, is_input, *info); });
    },
};

bool PluginWrapper::offers_note_ports() const { return processor_->acceptsMidi() || processor_->producesMidi(); }

// The lists are a snapshot, so this has to run again after buses are enabled, disabled or given
// other channel counts. Clearing first lets it be repeated without doubling the ports.
void PluginWrapper::choose_bus_layout() {
  input_channels_.clear();
  output_channels_.clear();
  for (int bus = 0; bus < processor_->getBusCount(true); ++bus) {
    if (auto* b = processor_->getBus(true, bus); b != nullptr && b->isEnabled()) {
      input_channels_.push_back(static_cast<uint32_t>(b->getNumberOfChannels()));
    }
  }
  for (int bus = 0; bus < processor_->getBusCount(false); ++bus) {
    if (auto* b = processor_->getBus(false, bus); b != nullptr && b->isEnabled()) {
      output_channels_.push_back(static_cast<uint32_t>(b->getNumberOfChannels()));
    }
  }
}

bool PluginWrapper::audio_port(uint32_t index, bool is_input, clap_audio_port_info_t& info) const {
  const auto& list = is_input ? input_channels_ : output_channels_;
  if (index >= list.size()) return false;
  // Ports are the processor's enabled buses in order; list index = bus index among enabled ones.
  int seen = -1;
  const juce::AudioProcessor::Bus* bus = nullptr;
  for (int candidate = 0; candidate < processor_->getBusCount(is_input); ++candidate) {
    const auto* b = processor_->getBus(is_input, candidate);
    // The counter advances just for enabled buses, because the earlier tests cut the expression
    // short. With buses enabled, disabled, enabled, index 1 finds bus 2.
    if (b != nullptr && b->isEnabled() && ++seen == static_cast<int>(index)) {
      bus = b;
      break;
    }
  }
  // Reached when fewer buses are enabled now than when the lists were made.
  if (bus == nullptr) return false;
  info = clap_audio_port_info_t{};
  info.id = index;
  copy_text(info.name, sizeof info.name, bus->getName());
  info.flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
  info.channel_count = list[index];
  // CLAP names port types for mono and stereo; other channel counts go out with a null type.
  info.port_type = list[index] == 1 ? CLAP_PORT_MONO : list[index] == 2 ? CLAP_PORT_STEREO : nullptr;
  const auto& other = is_input ? output_channels_ : input_channels_;
  // Main input and main output are offered as an in-place pair, by id 0, when their channel counts
  // match. Stereo in and out pair up; mono in with stereo out does not, nor does a port with
  // nothing opposite.
  info.in_place_pair = index == 0 && !other.empty() && other[0] == list[0] ? 0 : CLAP_INVALID_ID;
  return true;
}

bool PluginWrapper::note_port(uint32_t index, bool is_input, clap_note_port_info_t& info) const {
  // There is at most one note port in each direction, so any index but 0 is refused.
  if (index != 0 || !(is_input ? processor_->acceptsMidi() : processor_->producesMidi())) return false;
  info = clap_note_port_info_t{};
  info.id = 0;
  info.supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  info.preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
  copy_text(info.name, sizeof info.name, is_input ? "MIDI In" : "MIDI Out");
  return true;
}

}  // namespace brindlex::clap_juce
