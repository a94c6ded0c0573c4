// One block: the host's events in, the audio through the processor, MIDI and parameter changes
// out. Everything here runs on the audio thread and never locks or waits; it allocates only when a
// block brings more MIDI than the buffer was sized for at activation.
#include "plugin_wrapper.hpp"

#include "drainer_scope.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brindlex::clap_juce {

// real-time
clap_process_status PluginWrapper::process(const clap_process_t& process) {
  const uint32_t frames = process.frames_count;
  // Refused before the map is held or buffer_ touched. A block of exactly max_frames_ passes, and
  // so does one of zero frames.
  if (!active_ || frames > max_frames_) return CLAP_PROCESS_ERROR;
  // Held until return, so the map positions and parameter pointers that the event handlers look up
  // stay valid for the whole block.
  const MapGate::Hold hold(map_gate_);
  if (!hold.open()) {
    // The main thread rebuilds the parameter list: a silent block, its events dropped.
    for (uint32_t port = 0; port < process.audio_outputs_count; ++port) {
      const clap_audio_buffer_t& out = process.audio_outputs[port];
      for (uint32_t channel = 0; out.data32 != nullptr && channel < out.channel_count; ++channel) {
        if (out.data32[channel] != nullptr) std::memset(out.data32[channel], 0, sizeof(float) * frames);
      }
    }
    // Nothing was drained on this path: outgoing changes stay queued for a later block or flush,
    // and outgoing_flush_asked_ keeps its value.
    return CLAP_PROCESS_CONTINUE;
  }
  const DrainerScope scope(drainer_thread_);
  // midi_ carries events both ways, so without the clear the last block's MIDI would be played
  // into this one.
  midi_.clear();
  // The whole list is applied before any audio runs. A parameter value stamped for frame 40
  // therefore holds from frame 0; only MIDI keeps its offset within the block.
  apply_host_events(process.in_events, &midi_, false);
  // A block without frames still takes events and hands out parameter changes. It must skip
  // send_midi_out, whose clamp to frames - 1 would get an upper bound of -1.
  if (frames > 0) {
    copy_inputs(process, frames);
    // A view of the first frames samples of buffer_, not a copy: with room for 512 and a block of
    // 64 the processor sees 64, and copy_outputs reads what it wrote in place.
    juce::AudioBuffer<float> block(buffer_.getArrayOfWritePointers(), buffer_.getNumChannels(), static_cast<int>(frames));
    run_processor(process, block);
    copy_outputs(process, block, frames);
    send_midi_out(process.out_events, frames);
  }
  if (process.out_events != nullptr) {
    // Cleared before the drain, so that a request another thread marks while the queue is being
    // emptied is not wiped out afterwards.
    outgoing_flush_asked_.store(false, std::memory_order_release);
    outgoing_.drain(*process.out_events);
  }
  return CLAP_PROCESS_CONTINUE;
}

// real-time
void PluginWrapper::apply_host_events(const clap_input_events_t* events, juce::MidiBuffer* midi, bool tell_listeners_now) {
  if (events == nullptr) return;
  const uint32_t count = events->size(events);
  for (uint32_t index = 0; index < count; ++index) {
    if (const auto* event = events->get(events, index); event != nullptr) apply_host_event(*event, midi, tell_listeners_now);
  }
  if (tell_listeners_now) deliver_host_changes();
}

// real-time
void PluginWrapper::copy_inputs(const clap_process_t& process, uint32_t frames) {
  const int channels = buffer_.getNumChannels();
  // Channels that get no input below, such as output-only ones or a port with null data, must read
  // as silence and not as the previous block.
  for (int channel = 0; channel < channels; ++channel) buffer_.clear(channel, 0, static_cast<int>(frames));
  for (size_t bus = 0; bus < input_channels_.size() && bus < process.audio_inputs_count; ++bus) {
    const clap_audio_buffer_t& port = process.audio_inputs[bus];
    if (port.data32 == nullptr) continue;
    // The smaller count wins: a second channel sent to a mono bus is ignored, and one channel sent
    // to a stereo bus leaves the other silent.
    const uint32_t count = std::min(port.channel_count, input_channels_[bus]);
    for (uint32_t channel = 0; channel < count; ++channel) {
      // JUCE lays all buses out in one buffer, so with two stereo inputs the first channel of bus
      // 1 lands at index 2.
      const int target = processor_->getChannelIndexInProcessBlockBuffer(true, static_cast<int>(bus), static_cast<int>(channel));
      if (target < 0 || target >= channels || port.data32[channel] == nullptr) continue;
      juce::FloatVectorOperations::copy(buffer_.getWritePointer(target), port.data32[channel], static_cast<int>(frames));
    }
  }
}

// real-time
void PluginWrapper::run_processor(const clap_process_t& process, juce::AudioBuffer<float>& block) {
  play_head_.set(process.transport);
  processor_->setPlayHead(&play_head_);
  if (processor_->isSuspended()) {
    // The block still holds the inputs at this point, which would otherwise pass straight to the
    // outputs.
    block.clear();
  } else {
    processor_->processBlock(block, midi_);
  }
  // The transport belongs to this call's process struct, so neither pointer may outlive the block.
  processor_->setPlayHead(nullptr);
  play_head_.set(nullptr);
}

// real-time
void PluginWrapper::copy_outputs(const clap_process_t& process, const juce::AudioBuffer<float>& block, uint32_t frames) {
  const int channels = block.getNumChannels();
  for (size_t bus = 0; bus < output_channels_.size() && bus < process.audio_outputs_count; ++bus) {
    const clap_audio_buffer_t& port = process.audio_outputs[bus];
    if (port.data32 == nullptr) continue;
    // Runs over the host's channel count, not the bus's, so that surplus channels are zeroed too:
    // for a stereo port on a mono bus, channel 0 is copied and channel 1 gets source -1 and is
    // cleared.
    for (uint32_t channel = 0; channel < port.channel_count; ++channel) {
      if (port.data32[channel] == nullptr) continue;
      const int source = channel < output_channels_[bus]
                             ? processor_->getChannelIndexInProcessBlockBuffer(false, static_cast<int>(bus), static_cast<int>(channel))
                             : -1;
      if (source >= 0 && source < channels) {
        juce::FloatVectorOperations::copy(port.data32[channel], block.getReadPointer(source), static_cast<int>(frames));
      } else {
        juce::FloatVectorOperations::clear(port.data32[channel], static_cast<int>(frames));
      }
    }
    process.audio_outputs[bus].constant_mask = 0;
  }
}

// real-time
void PluginWrapper::send_midi_out(const clap_output_events_t* out, uint32_t frames) {
  // After processBlock midi_ can still hold the host's own input, which a processor that makes no
  // MIDI must not send back.
  if (out == nullptr || !processor_->producesMidi()) return;
  for (const auto metadata : midi_) {
    // The event has room for three bytes, so longer messages such as sysex are left out.
    if (metadata.numBytes < 1 || metadata.numBytes > 3) continue;
    clap_event_midi_t event{};
    // Keeps the time inside the block: of 64 frames, position 70 becomes 63 and -1 becomes 0.
    event.header = {sizeof(event), static_cast<uint32_t>(std::clamp(metadata.samplePosition, 0, int(frames) - 1)),
                    CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    std::memcpy(event.data, metadata.data, static_cast<size_t>(metadata.numBytes));
    out->try_push(out, &event.header);
  }
}

// real-time
void PluginWrapper::apply_host_event(const clap_event_header_t& event, juce::MidiBuffer* midi, bool tell_listeners_now) {
  // Type numbers have a meaning only within their event space.
  if (event.space_id != CLAP_CORE_EVENT_SPACE_ID) return;
  const int time = static_cast<int>(event.time);
  switch (event.type) {
    case CLAP_EVENT_PARAM_VALUE: {
      // The reference is to a bare header, so each case checks the size before it reads the larger
      // struct behind it; a shorter event is dropped.
      if (event.size < sizeof(clap_event_param_value_t)) return;
      const auto& change = reinterpret_cast<const clap_event_param_value_t&>(event);
      set_value_from_host(change.param_id, change.value, tell_listeners_now);
      return;
    }
    case CLAP_EVENT_PARAM_GESTURE_BEGIN:
    case CLAP_EVENT_PARAM_GESTURE_END: {
      if (event.size < sizeof(clap_event_param_gesture_t) || properties_ == nullptr) return;
      const auto& gesture = reinterpret_cast<const clap_event_param_gesture_t&>(event);
      const int index = map_index_of(gesture.param_id);
      if (index < 0) return;
      // The hook takes JUCE's parameter index, not the position in the map.
      properties_->hostParameterGesture(parameters_by_id_[static_cast<size_t>(index)].second->getParameterIndex(),
                                        event.type == CLAP_EVENT_PARAM_GESTURE_BEGIN);
      return;
    }
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF: {
      if (midi == nullptr || event.size < sizeof(clap_event_note_t)) return;
      const auto& note = reinterpret_cast<const clap_event_note_t&>(event);
      // MIDI has no note for a key outside this range, which includes CLAP's negative wildcard.
      if (note.key < 0 || note.key > 127) return;
      // CLAP counts channels from 0 and JUCE from 1, so 15 becomes 16; a wildcard or out-of-range
      // channel goes to 1.
      const int channel = note.channel >= 0 && note.channel < 16 ? note.channel + 1 : 1;
      // Scales 0..1 to 0..127 with rounding: 0.5 gives 63.5 and so 64.
      const auto velocity = static_cast<juce::uint8>(std::clamp(std::lround(note.velocity * 127.0), 0L, 127L));
      midi->addEvent(event.type == CLAP_EVENT_NOTE_ON ? juce::MidiMessage::noteOn(channel, note.key, velocity)
                                                      : juce::MidiMessage::noteOff(channel, note.key, velocity),
                     time);
      return;
    }
    case CLAP_EVENT_MIDI: {
      if (midi == nullptr || event.size < sizeof(clap_event_midi_t)) return;
      const auto& message = reinterpret_cast<const clap_event_midi_t&>(event);
      // The status byte decides how many of the three bytes count: 0x90 gives 3, 0xC0 gives 2, and
      // the unused byte is not added.
      const int length = juce::MidiMessage::getMessageLengthFromFirstByte(message.data[0]);
      if (length >= 1 && length <= 3) midi->addEvent(message.data, length, time);
      return;
    }
    case CLAP_EVENT_MIDI_SYSEX: {
      if (midi == nullptr || event.size < sizeof(clap_event_midi_sysex_t)) return;
      const auto& sysex = reinterpret_cast<const clap_event_midi_sysex_t&>(event);
      if (sysex.buffer != nullptr && sysex.size > 0) midi->addEvent(sysex.buffer, static_cast<int>(sysex.size), time);
      return;
    }
    default:
      return;
  }
}

// real-time: the value is set at once, so that this block uses it. JUCE's listeners lock, so
// unless the caller is on JUCE's message thread they hear of it there later.
void PluginWrapper::set_value_from_host(clap_id id, double value, bool tell_listeners_now) {
  const int index = map_index_of(id);
  if (index < 0) return;
  auto* parameter = parameters_by_id_[static_cast<size_t>(index)].second;
  // The host's values are JUCE's normalized ones, so a whole-number parameter from 0 to 5 reads
  // 0.8 as 4.
  const float normalized = static_cast<float>(std::clamp(value, 0.0, 1.0));
  parameter->setValue(normalized);
  if (properties_ != nullptr) properties_->hostSetParameter(parameter->getParameterIndex(), normalized);
  // Stored before the common flag below, so that a thread that sees the common flag finds this one
  // set as well.
  listeners_pending_[static_cast<size_t>(index)].store(true, std::memory_order_release);
  // Only the change that turns the flag on asks for a callback; further ones in the same block
  // find it set and ride along.
  if (!tell_listeners_now && !any_listener_pending_.exchange(true, std::memory_order_acq_rel)) {
    host_->request_callback(host_);
  }
}

}  // namespace brindlex::clap_juce
