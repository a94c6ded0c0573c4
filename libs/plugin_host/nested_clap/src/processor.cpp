/*
 * Runs a CLAP plugin inside the DAW's audio block. A block is checked, the plugin started if it is
 * stopped, audio routed in, and voice notes, MIDI and parameter changes gathered into one
 * time-sorted event list; then the plugin runs, its audio is routed out and the preset capture is
 * fed. The parameter flush uses the same parameter gathering without audio, so both paths share
 * the event list, the mailbox reader and the bridge. What the plugin reports comes back through
 * the output event callback during either call. The first step that fails ends the block.
 */
#include "brindlex/plugin_host/nested_clap/processor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "brindlex/audio_engine/realtime_guard.hpp"
#include "brindlex/platform/tick_clock.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "parameter_events.hpp"
#include "processor_failure.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

// A block with more MIDI events than this is rejected whole by check_block, not cut short.
constexpr std::size_t kMaximumBlockMidiEvents = 256;
// Bounds the refresh work of one block. The refresh popped by the caller counts as the first, so
// up to 127 more are popped and the rest wait for the next block.
constexpr int kRefreshesPerBlock = 128;

// Restores the thread's audio mark and closes the real-time section on every path.
class AudioSection {
 public:
  AudioSection() noexcept = default;
  // The result, success or failure, becomes `crossed` when the section saw a refused lock or was
  // not opened by this scope.
  template <class T>
  base::Result<T, NestedClapError> close(base::Result<T, NestedClapError> result, const char* crossed) noexcept {
    // Leaving comes first because its result tells what happened inside the section. The work is
    // already done by then, since callers pass its result as an argument.
    const audio_engine::RealtimeGuardLeave left = section_.leave();
    if (left.refused_locks > 0 || left.not_entered_by_this_scope) {
      return fail(Kind::plugin, crossed);
    }
    return result;
  }

 private:
  // Declared before section_, so it is set up first and undone last: the thread keeps its audio
  // mark for the whole real-time section.
  AudioThreadScope mark_;
  audio_engine::RealtimeSection section_;
};

// Converts to CLAP's fixed-point time with 31 fractional bits: 1.5 becomes 1.5 * 2147483648 =
// 3221225472. NaN gives 0 and values out of range stop at the limits, because casting either to an
// integer is undefined.
std::int64_t fixed_point(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  const long double scaled = std::roundl(static_cast<long double>(value) * 2147483648.0L);
  // Where long double is no wider than double, the integer maximum rounds up to 2^63. Comparing
  // with >= keeps that value out of the cast below, which could not hold it.
  if (scaled >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (scaled <= static_cast<long double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(scaled);
}

// Guards what build_transport does with these values: the times go through fixed_point, and both
// signature parts are narrowed to 16 bits, which is why they must lie between 1 and 65535.
bool transport_valid(const BlockTransport& t) {
  const auto signature_part = [](std::int32_t value) { return value >= 1 && value <= 65535; };
  return std::isfinite(t.tempo) && t.tempo > 0.0 && std::isfinite(t.position_quarter_notes) &&
         std::isfinite(t.time_seconds) && std::isfinite(t.loop_start_quarter_notes) &&
         std::isfinite(t.loop_end_quarter_notes) && std::isfinite(t.last_bar_start_quarter_notes) &&
         signature_part(t.time_signature_numerator) && signature_part(t.time_signature_denominator);
}

// Copies between channel sets of different widths: equal counts channel by channel, one source
// into every destination, many sources averaged into one destination, else the common channels.
template <class Source, class Destination>
void copy_channels(std::size_t source_count, Source source, std::size_t destination_count, Destination destination,
                   std::uint64_t frames) {
  // With either side empty the destination keeps what it held, so a caller that needs silence must
  // have cleared it before.
  if (source_count == 0 || destination_count == 0) {
    return;
  }
  // The two-sided case copies the channels both have: 6 into 2 copies the first two, and 2 into 6
  // leaves the last four destination channels untouched.
  if (source_count == destination_count || (source_count != 1 && destination_count != 1)) {
    for (std::size_t channel = 0; channel < std::min(source_count, destination_count); ++channel) {
      std::memcpy(destination(channel), source(channel), frames * sizeof(float));
    }
  } else if (source_count == 1) {
    for (std::size_t channel = 0; channel < destination_count; ++channel) {
      std::memcpy(destination(channel), source(0), frames * sizeof(float));
    }
  } else {
    float* out = destination(0);
    // Averaging instead of summing keeps the mix within the range of its sources: samples 0.5 and
    // 0.25 give 0.75 * 0.5 = 0.375.
    const float scale = 1.0F / static_cast<float>(source_count);
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
      float sum = 0.0F;
      for (std::size_t channel = 0; channel < source_count; ++channel) {
        sum += source(channel)[frame];
      }
      out[frame] = sum * scale;
    }
  }
}

// A CLAP plugin does not echo its input events, so the host's side would never hear of a
// command's value: it is written to the from-plugin half as the plugin's own change would be,
// and the DAW's parameter follows it. One write per command, since a slot keeps only its last
// change until the message thread reads it: an end carries the slot's value, so that a begin or
// a value merged into it in the same tick still reaches the DAW.
// The echo rule for the DAW's changes of this block does not apply: the command's events come after
// them, so its value is the one the plugin keeps.
void mirror_bridge_command(ParameterMailbox& mailbox, const hosted_bridge::HostedParameterCommand& command,
                           GesturePhase kind) noexcept {  // real-time
  if (kind == GesturePhase::update && !command.native_value) {
    return;  // a value change without a value changed nothing
  }
  // The plugin's own changes reach the DAW as begin, value or end, so an abandoned gesture is
  // closed there as an ordinary end.
  const GesturePhase mirrored = kind == GesturePhase::cancel ? GesturePhase::end : kind;
  // Refused only for a value outside the range, which the bridge has already checked: the plugin
  // took the command either way.
  (void)mailbox.param_mailbox_report_applied(command.native_id, command.native_value, mirrored);
}

}  // namespace

// ---- input events ----------------------------------------------------------------------------

InputEventList::InputEventList()
    : storage_(kReservedEvents * kEventBytes), order_(kReservedEvents), scratch_(kReservedEvents) {
  // The C callbacks find the list through this pointer, so it holds only while the object stays at
  // the address where it was built.
  clap_.ctx = this;
  clap_.size = [](const clap_input_events_t* list) noexcept {
    return static_cast<std::uint32_t>(static_cast<const InputEventList*>(list->ctx)->size());
  };
  clap_.get = [](const clap_input_events_t* list, std::uint32_t index) noexcept {
    return static_cast<const InputEventList*>(list->ctx)->at(index);
  };
}

// Copies the whole event, not just its header: event.size bytes are read from the header's
// address, so the header must be the start of a complete event of that size. Each event gets a
// slot of kEventBytes. False means the list is full or the size does not fit a slot, and nothing
// was added.
bool InputEventList::append(const clap_event_header_t& event) noexcept {
  if (count_ == kReservedEvents || event.size > kEventBytes || event.size < sizeof(clap_event_header_t)) {
    return false;
  }
  std::memcpy(storage_.data() + count_ * kEventBytes, &event, event.size);
  order_[count_] = static_cast<std::uint32_t>(count_);
  ++count_;
  return true;
}

// The index is a position in sorted order, which order_ maps to a storage slot. Past the end it
// gives null. The pointer leads into storage_, so its content lasts until the slot is written
// again after a clear.
const clap_event_header_t* InputEventList::at(std::size_t index) const noexcept {
  if (index >= count_) {
    return nullptr;
  }
  return reinterpret_cast<const clap_event_header_t*>(storage_.data() + order_[index] * kEventBytes);
}

// Sorts the slot numbers in order_ and leaves the events in place. For times 4, 0, 4 in slots 0,
// 1, 2 the first pass gives 1, 0, 2 and the second keeps it, so the two events at time 4 stay in
// the order they were appended.
void InputEventList::merge_sort_by_time() noexcept {
  auto time_of = [this](std::uint32_t slot) {
    return reinterpret_cast<const clap_event_header_t*>(storage_.data() + slot * kEventBytes)->time;
  };
  // Bottom-up merge sort over the preallocated scratch: stable, and no allocation.
  std::uint32_t* from = order_.data();
  std::uint32_t* to = scratch_.data();
  for (std::size_t width = 1; width < count_; width *= 2) {
    for (std::size_t left = 0; left < count_; left += 2 * width) {
      // Both bounds stop at count_, so a short last run is merged as it is, and a run without a
      // partner is copied over unchanged.
      const std::size_t middle = std::min(left + width, count_);
      const std::size_t right = std::min(left + 2 * width, count_);
      std::size_t a = left;
      std::size_t b = middle;
      std::size_t out = left;
      while (a < middle && b < right) {
        // The right run wins only when it is strictly earlier. Taking it on a tie would swap
        // events of equal time and lose the append order.
        to[out++] = time_of(from[b]) < time_of(from[a]) ? from[b++] : from[a++];
      }
      while (a < middle) {
        to[out++] = from[a++];
      }
      while (b < right) {
        to[out++] = from[b++];
      }
    }
    // The pass has written its result to the other array, so that one is the source of the next
    // pass.
    std::swap(from, to);
  }
  // An odd number of passes ends in scratch_. Two events need one pass and are copied back here;
  // three need two passes and already end in order_.
  if (from != order_.data()) {
    std::copy_n(from, count_, order_.data());
  }
}

// ---- output events ---------------------------------------------------------------------------

// What the plugin reports back in a block or in its flush, taken as PluginReports.
struct OutputEventsBinding {
  // The list carries a plain pointer to the processor and is rebuilt for each plugin call. The
  // caller keeps it in a local variable that outlives the call.
  static clap_output_events_t make(NestedAudioProcessor& processor) noexcept {
    return clap_output_events_t{&processor, try_push};
  }

  static bool CLAP_ABI try_push(const clap_output_events_t* list, const clap_event_header_t* event) noexcept {
    // True tells the plugin that the event was taken. Events outside the core space are dropped
    // this way, so the plugin does not see a full queue. The same answer is given below while the
    // reader or mailbox is absent.
    if (list == nullptr || event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID) {
      return true;
    }
    auto& processor = *static_cast<NestedAudioProcessor*>(list->ctx);
    if (!processor.reader_ || !processor.mailbox_) {
      return true;
    }
    PluginReports{processor.bridge_.get(), *processor.mailbox_, *processor.reader_, processor.lookup_index_,
                  *processor.parameter_changes_, true}
        .take(*event);
    return true;
  }
};

// ---- block processing ------------------------------------------------------------------------

base::Result<void, NestedClapError> NestedAudioProcessor::append_change(const PluginParameterChange& change) noexcept {
  // Tested ahead of the lookup so that a mapping without a parameter gets its own message instead
  // of the one for an unknown parameter.
  if (change.native_id == CLAP_INVALID_ID) {
    return fail(Kind::bridge, "nested proxy mapped CLAP_INVALID_ID");
  }
  const ParameterLookupEntry* entry = parameter_lookup(lookup_index_, change.native_id);
  if (entry == nullptr) {
    return fail(Kind::bridge, "nested proxy mapped an unknown CLAP parameter cookie");
  }
  // A full list fails the block, because a dropped parameter change would leave the plugin at
  // another value than the DAW.
  if (!append_host_change(events_, *entry, change)) {
    return fail(Kind::capacity, "nested CLAP input event list is full");
  }
  return {};
}

base::Result<void, NestedClapError> NestedAudioProcessor::apply_value_refreshes(
    std::optional<ValueRefresh> first) noexcept {
  // The caller has already popped `first`, so round 0 must use it or its value would be lost. An
  // empty `first` ends the loop without another pop.
  for (int taken = 0; taken < kRefreshesPerBlock; ++taken) {
    const std::optional<ValueRefresh> refresh = taken == 0 ? first : refresh_consumer_->pop();
    if (!refresh) {
      break;
    }
    // Bridge and mailbox both get the value, so that the two sides agree on it. No event is added
    // to events_ for a refresh.
    if (bridge_ && !bridge_->set_native(refresh->native_id, refresh->plain_value)) {
      return fail(Kind::bridge, "nested hosted-parameter bridge rejected a value refresh");
    }
    if (!mailbox_->param_mailbox_set_native(*reader_, refresh->native_id, refresh->plain_value,
                                            GesturePhase::update)) {
      return fail(Kind::bridge, "nested automation proxy rejected a value refresh");
    }
  }
  return {};
}

base::Result<void, NestedClapError> NestedAudioProcessor::drain_host_changes() noexcept {
  // Runs until the mailbox has no further change for this reader. Each change becomes an input
  // event, so a full event list also ends the loop, as an error.
  while (const std::optional<PluginParameterChange> change = mailbox_->param_mailbox_drain_next(*reader_)) {
    // feed_capture compares this counter with the value it noted last, so a change drained here
    // disarms the preview capture in the same block.
    parameter_changes_->fetch_add(1, std::memory_order_relaxed);
    // A gesture end without a value carries the slot's current value: nothing new to publish.
    if (bridge_ && change->kind != GesturePhase::cancel &&
        !bridge_->set_native(change->native_id, change->plain_value)) {
      return fail(Kind::bridge, "nested hosted-parameter bridge rejected outer host automation");
    }
    if (auto appended = append_change(*change); !appended) {
      return appended;
    }
  }
  return {};
}

// Turns the bridge's queued commands into input events and tells whether the event list grew.
// Without a bridge there is nothing to do, which is no failure.
base::Result<bool, NestedClapError> NestedAudioProcessor::append_bridge_commands() noexcept {
  if (!bridge_) {
    return false;
  }
  const std::size_t before = events_.size();
  // At most one queue's worth is taken, so commands that keep arriving while the queue is drained
  // cannot hold up the audio block.
  for (std::size_t taken = 0; taken < hosted_bridge::kHostedQueueCapacity; ++taken) {
    const std::optional<hosted_bridge::HostedParameterCommand> command = bridge_->pop_command();
    if (!command) {
      break;
    }
    const ParameterLookupEntry* entry = parameter_lookup(lookup_index_, command->native_id);
    if (entry == nullptr) {
      // The bridge only queues its own bindings, which are the model's parameters.
      return fail(Kind::bridge, "nested hosted-parameter bridge sent an unknown CLAP parameter");
    }
    // Accepting is only the first half: flush_commands completes it after the plugin has been
    // given the events, in route_audio_out or at the end of the parameter flush.
    bridge_->accept_command(*command);
    const GesturePhase kind = bridge_command_kind(*command);
    if (!append_bridge_command(events_, *entry, *command, kind)) {
      return fail(Kind::capacity, "nested CLAP input event list is full");
    }
    // Done after the append has succeeded, so the DAW does not hear of a value that never entered
    // the event list.
    mirror_bridge_command(*mailbox_, *command, kind);
  }
  const bool added = events_.size() != before;
  // One step is enough for the whole batch, since feed_capture looks only at whether the counter
  // differs.
  if (added) {
    parameter_changes_->fetch_add(1, std::memory_order_relaxed);
  }
  return added;
}

// Plays voice notes as MIDI on channel 16, at the start of the block. hold_frames_ keeps the
// frames left for each key, and zero means that no voice note holds it. Order matters: a release
// request comes first, then holds that run out, then the new notes.
void NestedAudioProcessor::append_voice_notes(std::uint64_t frames) noexcept {
  if (!voice_consumer_) {
    return;
  }
  constexpr int kVoiceNotesPerBlock = 64;
  auto note_off = [this](std::uint8_t key) {
    // The key counts as free from here on, so a later voice in the same block can start it again.
    hold_frames_[key] = 0;
    append_midi(BlockMidiEvent{0, 3, {0x8F, key, 0}, 0});
  };
  // A release request ends the held keys and discards up to 64 queued notes. The early return
  // keeps this block from starting new ones.
  if (voice_consumer_->take_release_request()) {
    for (std::uint8_t key = 0; key < 128; ++key) {
      if (hold_frames_[key] != 0) {
        note_off(key);
      }
    }
    for (int taken = 0; taken < kVoiceNotesPerBlock && voice_consumer_->pop(); ++taken) {
    }
    return;
  }
  for (std::uint8_t key = 0; key < 128; ++key) {
    if (hold_frames_[key] != 0) {
      // Holds end on block starts. With 100 frames left and blocks of 64, this block leaves 36; in
      // the next one 36 is not above 64, so the note-off goes out at offset 0.
      if (hold_frames_[key] <= frames) {
        note_off(key);
      } else {
        hold_frames_[key] -= static_cast<std::uint32_t>(frames);
      }
    }
  }
  // Two seconds in frames, so 48000 Hz gives 96000. The upper limit is the largest 32-bit value,
  // which keeps the later cast in range.
  const double hold = std::clamp(2.0 * activation_.sample_rate, 0.0, 4294967295.0);
  for (int taken = 0; taken < kVoiceNotesPerBlock; ++taken) {
    const std::optional<voice::VoiceNote> voice = voice_consumer_->pop();
    if (!voice) {
      break;
    }
    // Masking keeps the key between 0 and 127, the range the loops above use to index
    // hold_frames_.
    const std::uint8_t key = voice->note & 0x7F;
    if (voice->velocity != 0) {
      // A key that is already held gets no second note-on; its hold just starts afresh. A release
      // for a key that is not held is ignored.
      if (hold_frames_[key] == 0) {
        append_midi(BlockMidiEvent{0, 3, {0x9F, key, voice->velocity}, 0});
      }
      hold_frames_[key] = static_cast<std::uint32_t>(hold);
    } else if (hold_frames_[key] != 0) {
      note_off(key);
    }
  }
}

// Writes one MIDI message in the form the note port takes: raw bytes for the MIDI dialects, a CLAP
// note event otherwise. When the event list is full the message is dropped and the block goes on,
// unlike parameter changes, which fail it.
void NestedAudioProcessor::append_midi(const BlockMidiEvent& midi) noexcept {
  if (!note_input_) {
    return;
  }
  const std::uint16_t port = note_input_->port_index;
  if (note_input_->dialect == NoteDialect::midi || note_input_->dialect == NoteDialect::midi_mpe) {
    clap_event_midi_t event{};
    event.header = {sizeof(clap_event_midi_t), static_cast<std::uint32_t>(midi.offset), CLAP_CORE_EVENT_SPACE_ID,
                    CLAP_EVENT_MIDI, 0};
    event.port_index = port;
    event.data[0] = midi.data[0];
    event.data[1] = midi.data[1];
    event.data[2] = midi.data[2];
    (void)events_.append(event.header);
    return;
  }
  // CLAP note events are made only from complete note messages. Controllers, pitch bend and
  // shorter messages have no counterpart here and end at one of these returns.
  if (midi.length != 3) {
    return;
  }
  const std::uint8_t kind = midi.data[0] & 0xF0;
  std::uint16_t type = 0;
  if (kind == 0x90) {
    // MIDI treats a note-on with velocity 0 as a note-off, so 0x90, 60, 0 becomes
    // CLAP_EVENT_NOTE_OFF for key 60.
    type = midi.data[2] != 0 ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF;
  } else if (kind == 0x80) {
    type = CLAP_EVENT_NOTE_OFF;
  } else {
    return;
  }
  clap_event_note_t event{};
  event.header = {sizeof(clap_event_note_t), static_cast<std::uint32_t>(midi.offset), CLAP_CORE_EVENT_SPACE_ID, type, 0};
  // No note id is assigned; the plugin matches the note by port, channel and key.
  event.note_id = -1;
  event.port_index = static_cast<std::int16_t>(port);
  event.channel = static_cast<std::int16_t>(midi.data[0] & 0x0F);
  event.key = static_cast<std::int16_t>(midi.data[1] & 0x7F);
  // Scales 0 to 127 onto 0.0 to 1.0. The bytes 0x91, 60, 127 therefore give channel 1, key 60 and
  // velocity 1.0.
  event.velocity = (kind == 0x90 && midi.data[2] == 0) ? 0.0 : (midi.data[2] & 0x7F) / 127.0;
  (void)events_.append(event.header);
}

base::Result<std::uint8_t, NestedClapError> NestedAudioProcessor::nested_clap_process_block(
    std::span<const InputChannel> inputs, std::span<const OutputChannel> outputs,
    std::span<const BlockMidiEvent> midi, const BlockTransport& transport) noexcept {
  AudioSection section;
  // run_block is evaluated as the argument, so each of its returns has happened before close
  // leaves the section.
  return section.close(run_block(inputs, outputs, midi, transport),
                       "nested CLAP callback crossed the real-time safety boundary");
}

// Runs the steps of one block and stops at the first failure. Since outputs are cleared during
// routing in, a failure after that point but before the plugin runs leaves the DAW with silence; a
// block refused by check_block leaves its outputs as they were.
base::Result<std::uint8_t, NestedClapError> NestedAudioProcessor::run_block(std::span<const InputChannel> inputs,
                                                                            std::span<const OutputChannel> outputs,
                                                                            std::span<const BlockMidiEvent> midi,
                                                                            const BlockTransport& transport) noexcept {
  // Each step is inlined here: reading the block as steps costs it no calls.
  const auto frames = check_block(inputs, outputs, midi, transport);
  if (!frames) {
    return std::unexpected(frames.error());
  }
  if (auto started = ensure_started(); !started) {
    return std::unexpected(started.error());
  }
  if (auto prepared = prepare_port_buffers(*frames); !prepared) {
    return std::unexpected(prepared.error());
  }
  route_audio_in(inputs, outputs, *frames);
  if (auto gathered = gather_events(midi, *frames); !gathered) {
    return std::unexpected(gathered.error());
  }
  // Without a valid transport the record still holds an earlier block's values. That does no harm,
  // because call_plugin then passes null instead of it.
  if (transport.valid != 0) {
    build_transport(transport);
  }
  const auto status = call_plugin(*frames, transport.valid != 0);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (auto finished = route_audio_out(outputs, *frames); !finished) {
    return std::unexpected(finished.error());
  }
  // Comes after the output routing, since the capture reads the DAW's output channels.
  if (capture_) {
    feed_capture(inputs, outputs, midi, *frames);
  }
  // Counts the frames of blocks that finished. A block that failed on the way does not move the
  // plugin's time forward.
  steady_time_ += *frames;
  // call_plugin lets through only CONTINUE (1) to SLEEP (4), so the caller receives 0 to 3 and the
  // subtraction cannot wrap.
  return static_cast<std::uint8_t>(*status - 1);
}

// real-time: the activation's bounds, before anything of the block is touched.
[[gnu::always_inline]] inline base::Result<std::uint64_t, NestedClapError> NestedAudioProcessor::check_block(
    std::span<const InputChannel> inputs, std::span<const OutputChannel> outputs, std::span<const BlockMidiEvent> midi,
    const BlockTransport& transport) const noexcept {
  // Later steps read outputs[0], front() and back(), so an empty output list is refused first.
  // Inputs may be empty if the activation had none.
  if (outputs.empty() || outputs.size() != activation_.output_channels || inputs.size() != activation_.input_channels) {
    return fail(Kind::plugin, "nested CLAP channel count changed after activation");
  }
  // The first output sets the length of the block; the other channels, in and out, must have the
  // same.
  const std::uint64_t frames = outputs[0].length;
  bool within = frames >= 1 && frames <= activation_.maximum_frames && midi.size() <= kMaximumBlockMidiEvents;
  for (const OutputChannel& channel : outputs) {
    within = within && channel.length == frames && channel.samples != nullptr;
  }
  for (const InputChannel& channel : inputs) {
    within = within && channel.length == frames && channel.samples != nullptr;
  }
  for (const BlockMidiEvent& event : midi) {
    // Offsets count from 0, so a block of 64 frames takes 0 to 63. The sign is tested before the
    // cast to unsigned.
    within = within && event.offset >= 0 && static_cast<std::uint64_t>(event.offset) < frames && event.length >= 1 &&
             event.length <= 3;
  }
  // A transport marked as absent is not read later, so its fields may hold anything.
  if (transport.valid != 0) {
    within = within && transport_valid(transport);
  }
  if (!within) {
    return fail(Kind::invalid_argument, "nested CLAP block violates its activation bounds");
  }
  return frames;
}

// real-time
[[gnu::always_inline]] inline base::Result<void, NestedClapError> NestedAudioProcessor::ensure_started() noexcept {
  // Acts only on a stopped plugin. The reclaimed state passes through here without an error and is
  // refused by call_plugin's own state check.
  if (start_state_ == StartState::stopped) {
    start_state_ = StartState::reclaimed;  // held while start_processing runs
    if (!plugin_->start_processing()) {
      // Back to stopped, so that the next block tries start_processing again.
      start_state_ = StartState::stopped;
      return fail(Kind::plugin, "nested CLAP plugin rejected start_processing");
    }
    start_state_ = StartState::started;
  }
  return {};
}

// real-time
[[gnu::always_inline]] inline base::Result<void, NestedClapError> NestedAudioProcessor::prepare_port_buffers(std::uint64_t frames) noexcept {
  // With flat input channels, route_audio_in writes through the stored pointers and the port
  // buffers need no preparation. In the same way, direct output skips the output buffers, since
  // the plugin then writes into the DAW's memory.
  if (flat_input_channels_.empty()) {
    for (audio_engine::PlanarAudioBuffer& buffer : layout_.input_buffers()) {
      if (auto prepared = buffer.prepare(frames); !prepared) {
        return fail(Kind::invalid_argument, "audio frame count is outside the port buffers' bound");
      }
    }
  }
  if (!direct_output_) {
    for (audio_engine::PlanarAudioBuffer& buffer : layout_.output_buffers()) {
      if (auto prepared = buffer.prepare(frames); !prepared) {
        return fail(Kind::invalid_argument, "audio frame count is outside the port buffers' bound");
      }
    }
  }
  return {};
}

// real-time: the DAW's inputs into the ports, its outputs cleared, the plugin's tables bound.
[[gnu::always_inline]] inline void NestedAudioProcessor::route_audio_in(std::span<const InputChannel> inputs, std::span<const OutputChannel> outputs,
                                          std::uint64_t frames) noexcept {
  auto& input_ports = layout_.input_buffers();
  if (!flat_input_channels_.empty()) {
    // The DAW's channels fill the ports' channels in order; only the rest is cleared.
    const std::size_t filled = std::min(inputs.size(), flat_input_channels_.size());
    // With two DAW channels and four port channels, the first two are copied and the loop after
    // this one zeroes the other two, so no samples of an earlier block remain. DAW channels beyond
    // the ports' count are ignored.
    for (std::size_t channel = 0; channel < filled; ++channel) {
      std::memcpy(flat_input_channels_[channel], inputs[channel].samples, frames * sizeof(float));
    }
    for (std::size_t channel = filled; channel < flat_input_channels_.size(); ++channel) {
      std::fill_n(flat_input_channels_[channel], frames, 0.0F);
    }
  } else if (const auto main = layout_.main_input(); main && !input_ports.empty()) {
    // This route fills the main input port only, fitting the DAW's width to the port's by copying,
    // spreading or averaging.
    audio_engine::PlanarAudioBuffer& port = input_ports[*main];
    copy_channels(
        inputs.size(), [&inputs](std::size_t c) { return inputs[c].samples; }, port.channel_count(),
        [&port](std::size_t c) { return port.channel_data(c); }, frames);
  }
  // Must follow the input copy: if the DAW passes the same memory for input and output, clearing
  // first would wipe the input. It also leaves silence in output channels that nothing writes
  // later.
  for (const OutputChannel& channel : outputs) {
    std::fill_n(channel.samples, frames, 0.0F);
  }
  // Set afresh because the tables live on between blocks. Samples are passed as 32-bit floats, so
  // data64 is null, and a zero constant_mask claims no channel to be constant.
  for (auto& table : layout_.clap_inputs()) {
    table.data64 = nullptr;
    table.latency = 0;
    table.constant_mask = 0;
  }
  for (auto& table : layout_.clap_outputs()) {
    table.data64 = nullptr;
    table.latency = 0;
    table.constant_mask = 0;
  }
  // The pointers are taken again each block, since the DAW may hand over other buffers. Their
  // number was checked against the activation in check_block.
  if (direct_output_) {
    for (std::size_t channel = 0; channel < outputs.size(); ++channel) {
      direct_outputs_[channel] = outputs[channel].samples;
    }
    layout_.clap_outputs()[0].data32 = direct_outputs_.data();
  } else if (!layout_.clap_outputs().empty()) {
    layout_.clap_outputs()[0].data32 = layout_.output_buffers()[0].channel_count() == 0 ? nullptr : first_output_channels_;
  }
}

// real-time: voice notes, MIDI and parameter events, in time order.
[[gnu::always_inline]] inline base::Result<void, NestedClapError> NestedAudioProcessor::gather_events(std::span<const BlockMidiEvent> midi,
                                                                       std::uint64_t frames) noexcept {
  // Empties the list of the last block. Voice notes go in first, then MIDI, then parameter events;
  // sorting follows once the list is complete, because the sources are not in time order between
  // them.
  events_.clear();
  // Without a note input port neither notes nor MIDI are taken, but parameter events are still
  // gathered.
  if (note_input_) {
    append_voice_notes(frames);
    for (const BlockMidiEvent& event : midi) {
      append_midi(event);
    }
  }
  if (auto appended = append_parameter_events(); !appended) {
    return std::unexpected(appended.error());
  }
  events_.sort_by_time();
  return {};

}

// real-time
[[gnu::always_inline]] inline void NestedAudioProcessor::build_transport(const BlockTransport& transport) noexcept {
  // Built only when the block has a transport: clearing the whole record every block is a
  // measurable share of a short block.
  {
    clap_event_transport_t& clap_transport = transport_event_;
    // Cleared as a whole, so no field keeps a value from an earlier block.
    clap_transport = clap_event_transport_t{};
    clap_transport.header = {sizeof(clap_event_transport_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    // The four HAS flags are fixed, because check_block has already verified tempo, positions and
    // signature for a valid transport. The three state flags follow the DAW's block.
    clap_transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                           CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                           (transport.playing != 0 ? std::uint32_t{CLAP_TRANSPORT_IS_PLAYING} : 0U) |
                           (transport.recording != 0 ? std::uint32_t{CLAP_TRANSPORT_IS_RECORDING} : 0U) |
                           (transport.looping != 0 ? std::uint32_t{CLAP_TRANSPORT_IS_LOOP_ACTIVE} : 0U);
    clap_transport.song_pos_beats = fixed_point(transport.position_quarter_notes);
    clap_transport.song_pos_seconds = fixed_point(transport.time_seconds);
    clap_transport.tempo = transport.tempo;
    clap_transport.tempo_inc = 0.0;
    clap_transport.loop_start_beats = fixed_point(transport.loop_start_quarter_notes);
    clap_transport.loop_end_beats = fixed_point(transport.loop_end_quarter_notes);
    clap_transport.bar_start = fixed_point(transport.last_bar_start_quarter_notes);
    clap_transport.bar_number = transport.bar_count;
    clap_transport.tsig_num = static_cast<std::uint16_t>(transport.time_signature_numerator);
    clap_transport.tsig_denom = static_cast<std::uint16_t>(transport.time_signature_denominator);
  }
}

// real-time
[[gnu::always_inline]] inline base::Result<clap_process_status, NestedClapError> NestedAudioProcessor::call_plugin(std::uint64_t frames,
                                                                                    bool with_transport) noexcept {
  // Catches the reclaimed state that ensure_started lets pass, so process is not called on a
  // plugin that is not started.
  if (start_state_ != StartState::started) {
    return fail(Kind::plugin, "nested CLAP processor did not enter started state");
  }
  const clap_plugin_t& clap = *clap_;
  if (clap.process == nullptr) {
    return fail(Kind::plugin, "nested CLAP process call failed");
  }
  // A local is enough here: the plugin pushes its reports while process runs, and the list is not
  // used after that.
  const clap_output_events_t output_events = OutputEventsBinding::make(*this);
  clap_process_t process{};
  process.steady_time = static_cast<std::int64_t>(steady_time_);
  process.frames_count = static_cast<std::uint32_t>(frames);
  // In CLAP a null transport means a free-running host.
  process.transport = with_transport ? &transport_event_ : nullptr;
  process.audio_inputs = layout_.clap_inputs().data();
  process.audio_outputs = layout_.clap_outputs().data();
  process.audio_inputs_count = static_cast<std::uint32_t>(layout_.clap_inputs().size());
  process.audio_outputs_count = static_cast<std::uint32_t>(layout_.clap_outputs().size());
  process.in_events = events_.clap_events();
  process.out_events = &output_events;
  // A plugin that takes longer than its block's share of real time is counted, so the user learns
  // which plugin makes the DAW miss its deadlines.
  const std::uint64_t started = ticks_.now();
  const clap_process_status status = clap.process(&clap, &process);
  const std::uint64_t elapsed = ticks_.now() - started;
  // The budget grows with the block: with ticks_per_frame_ at 500, a block of 64 frames may take
  // 32000 ticks, and 32001 count as an overrun. An overrun is only counted and does not fail the
  // block.
  if (static_cast<double>(elapsed) > static_cast<double>(frames) * ticks_per_frame_) {
    overruns_->fetch_add(1, std::memory_order_relaxed);
  }
  // Refuses CLAP_PROCESS_ERROR and values CLAP does not define. run_block relies on this range
  // when it subtracts one.
  if (status < CLAP_PROCESS_CONTINUE || status > CLAP_PROCESS_SLEEP) {
    return fail(Kind::plugin, "nested CLAP process call failed");
  }
  return status;
}

// real-time: the daemon's commands the plugin took are confirmed, the main output goes to the DAW.
[[gnu::always_inline]] inline base::Result<void, NestedClapError> NestedAudioProcessor::route_audio_out(std::span<const OutputChannel> outputs,
                                                                         std::uint64_t frames) noexcept {
  if (bridge_) {
    bridge_->flush_commands();
    // A bridge failure reported earlier does not fail this block again; only a changed failure
    // count does.
    if (bridge_failure_is_new()) {
      return fail(Kind::bridge, "nested hosted-parameter bridge failed in process");
    }
  }
  // With direct output the plugin has already written into the DAW's buffers. Otherwise the main
  // output port alone is passed on, so a mono plugin reaches every DAW channel, and other output
  // ports are not heard.
  if (!direct_output_) {
    audio_engine::PlanarAudioBuffer& main_output = layout_.output_buffers()[layout_.main_output()];
    copy_channels(
        main_output.channel_count(), [&main_output](std::size_t c) { return main_output.channel_data(c); },
        outputs.size(), [&outputs](std::size_t c) { return outputs[c].samples; }, frames);
  }
  return {};
}

// real-time: the block's output to the preset preview. A change of parameters, state or preset
// since the last block means the sound is no longer the one the capture was armed for; input that
// is not silent would reach the preview.
[[gnu::always_inline]] inline void NestedAudioProcessor::feed_capture(std::span<const InputChannel> inputs,
                                                                      std::span<const OutputChannel> outputs,
                                                                      std::span<const BlockMidiEvent> midi,
                                                                      std::uint64_t frames) noexcept {
  // Relaxed order is enough, because the counters are only compared and no other data is read on
  // the strength of them.
  const std::uint64_t parameter_changes = parameter_changes_->load(std::memory_order_relaxed);
  const std::uint64_t state_changes = shared_->state_changed_notifications.load(std::memory_order_relaxed);
  const std::uint64_t preset_loads = shared_->preset_loaded_notifications.load(std::memory_order_relaxed);
  // Comes before the armed test, so changes seen while nothing is armed are noted too and do not
  // disarm a capture armed later. The block in which a change shows up is not captured.
  if (parameter_changes != noted_parameter_changes_ || state_changes != noted_state_changes_ ||
      preset_loads != noted_preset_loads_) {
    noted_parameter_changes_ = parameter_changes;
    noted_state_changes_ = state_changes;
    noted_preset_loads_ = preset_loads;
    capture_->disarm();
    return;
  }
  if (!capture_->armed()) {
    return;
  }
  // Looks at no more than the first two input channels, and only if the plugin has a main input to
  // hear them. A sample exactly at the limit still counts as silence.
  if (!inputs.empty() && layout_.main_input()) {
    for (std::size_t channel = 0; channel < std::min<std::size_t>(inputs.size(), 2); ++channel) {
      for (std::uint64_t frame = 0; frame < frames; ++frame) {
        if (std::fabs(inputs[channel].samples[frame]) > presets::kCaptureInputSilence) {
          capture_->disarm();
          return;
        }
      }
    }
  }
  // Holds the offsets of the block's first note-on and first note-off; later ones are ignored. A
  // note-on at 10 and a note-off at 40 give 10 and 40, and a missing one stays empty. Voice notes
  // are not in `midi`, so they do not count.
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> end;
  for (const BlockMidiEvent& event : midi) {
    if (event.length != 3) {
      continue;
    }
    const std::uint8_t kind = event.data[0] & 0xF0;
    if (!start && kind == 0x90 && event.data[2] != 0) {
      start = static_cast<std::uint32_t>(event.offset);
    } else if (!end && (kind == 0x80 || (kind == 0x90 && event.data[2] == 0))) {
      end = static_cast<std::uint32_t>(event.offset);
    }
  }
  const double rate = std::clamp(activation_.sample_rate, 0.0, 4294967295.0);
  // The first and last output channels serve as the two sides of the capture. For stereo these are
  // left and right; for mono both are the same channel.
  presets::preset_audition_capture_block(*capture_, static_cast<std::uint32_t>(rate),
                                         std::span<const float>(outputs.front().samples, frames),
                                         std::span<const float>(outputs.back().samples, frames), start, end);
}

// real-time
base::Result<void, NestedClapError> NestedAudioProcessor::append_parameter_events() noexcept {
  // Gathers parameter changes for both the audio block and the flush. Without the reader or the
  // refresh consumer it fails, as there would be no way to learn of changes.
  if (!reader_) {
    return fail(Kind::wrong_state, "nested proxy audio endpoint is unavailable");
  }
  reader_->begin_block();
  if (bridge_hand_off_ && bridge_hand_off_->adopt(bridge_)) {
    // Failures the adopted bridge had before the hand-over count as reported, so only later ones
    // fail a block.
    reported_bridge_failures_ = bridge_->failure_count();
  }
  if (bridge_) {
    bridge_->clear_pending();
  }
  if (!refresh_consumer_) {
    return fail(Kind::wrong_state, "nested parameter refresh endpoint is unavailable");
  }
  // Most blocks have nothing to hand over: each source's own published state is looked at once,
  // and the work of taking changes is done only when one of them has some. The daemon's commands
  // are looked for by the bridge itself.
  std::optional<ValueRefresh> first_refresh = refresh_consumer_->pop();
  // The short way out needs all three sources to be idle. With a bridge present the full path is
  // taken in every block, because this test does not see its commands.
  if (!first_refresh && !bridge_ && mailbox_->to_plugin_quiet(*reader_)) {
    return {};
  }
  return append_pending_parameter_events(first_refresh);
}

// Refreshes go first, so that a DAW change drained after them overwrites the refreshed value in
// the bridge. A failing step ends the sequence, and the sources behind it are not drained.
base::Result<void, NestedClapError> NestedAudioProcessor::append_pending_parameter_events(
    std::optional<ValueRefresh> first_refresh) noexcept {
  if (auto refreshed = apply_value_refreshes(first_refresh); !refreshed) {
    return std::unexpected(refreshed.error());
  }
  if (auto drained = drain_host_changes(); !drained) {
    return std::unexpected(drained.error());
  }
  if (auto commanded = append_bridge_commands(); !commanded) {
    return std::unexpected(commanded.error());
  }
  return {};
}

// Delivers waiting parameter changes without processing audio. False means there were none and the
// plugin was not called; true means its flush ran.
base::Result<bool, NestedClapError> NestedAudioProcessor::nested_processor_flush_parameters() noexcept {
  AudioSection section;
  // The work sits in a lambda so that each early return still passes through close below.
  auto flush = [this]() -> base::Result<bool, NestedClapError> {
    events_.clear();
    if (auto appended = append_parameter_events(); !appended) {
      return std::unexpected(appended.error());
    }
    if (bridge_failure_is_new()) {
      return fail(Kind::bridge, "nested hosted-parameter bridge failed before parameter flush");
    }
    if (events_.size() == 0) {
      return false;
    }
    events_.sort_by_time();
    // The reclaimed state is also held while start_processing runs, so a flush coming from inside
    // that call is refused here.
    if (start_state_ == StartState::reclaimed) {
      return fail(Kind::wrong_state, "nested CLAP processor was already reclaimed");
    }
    if (params_ == nullptr || params_->flush == nullptr) {
      if (bridge_) {
        bridge_->fail(hosted_bridge::HostedSlotFault::plugin_flush_unavailable, 0);
        reported_bridge_failures_ = bridge_->failure_count();  // this flush reports it
      }
      return fail(Kind::plugin, "nested CLAP active parameter flush failed: params extension has no flush callback");
    }
    const clap_output_events_t output_events = OutputEventsBinding::make(*this);
    params_->flush(&plugin_->plugin(), events_.clap_events(), &output_events);
    // Completes the commands accepted while gathering, as route_audio_out does for a block.
    if (bridge_) {
      bridge_->flush_commands();
      if (bridge_failure_is_new()) {
        return fail(Kind::bridge, "nested hosted-parameter bridge failed after parameter flush");
      }
    }
    return true;
  };
  return section.close(flush(), "nested CLAP parameter flush crossed the real-time safety boundary");
}

// Reports a failure once, and changes state in doing so. With 2 reported and a count of 3 the
// first call returns true and stores 3; the next returns false until the count moves again.
// Several failures between two calls give one report.
bool NestedAudioProcessor::bridge_failure_is_new() noexcept {
  if (!bridge_ || !bridge_->failed()) {
    return false;
  }
  const std::uint64_t failures = bridge_->failure_count();
  if (failures == reported_bridge_failures_) {
    return false;
  }
  reported_bridge_failures_ = failures;
  return true;
}

// Passes a reset on to the plugin under the audio thread mark, except in the reclaimed state.
// Gathered events are dropped in either case, while the start state and steady_time_ stay as they
// are.
void NestedAudioProcessor::nested_clap_processor_reset() noexcept {
  AudioThreadScope mark;
  const clap_plugin_t& clap = plugin_->plugin();
  if (start_state_ != StartState::reclaimed && clap.reset != nullptr) {
    clap.reset(&clap);
  }
  events_.clear();
}

}  // namespace brindlex::plugin_host::nested_clap
