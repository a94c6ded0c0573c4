#include "brindlex/plugin_host/native_process/audio_mapping.hpp"

#include "brindlex/platform/futex.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

namespace brindlex::plugin_host::native_process {
namespace {

template <class T>
std::atomic_ref<T> shared(T& field) {
  static_assert(std::atomic_ref<T>::is_always_lock_free, "fields shared between processes must be lock-free");
  return std::atomic_ref<T>(field);
}

template <class T>
T load(T& field) {
  return shared(field).load(std::memory_order_acquire);
}

std::uint32_t state_value(SlotState state) { return static_cast<std::uint32_t>(state); }

constexpr std::uint64_t kEpochMask = (std::uint64_t{1} << 29) - 1;

// An entry holds what the reader has not taken yet of one parameter. Besides the four kinds a
// caller writes, it may hold two edges at once, so that merging never loses one: a whole gesture
// (begin with its value, then end) and an end followed by a new begin with its value. Kind 0 is an
// entry the reader has taken (the whole word is 0), so the writer knows not to merge with it.
constexpr std::uint32_t kTaken = 0;
constexpr std::uint32_t kWholeGesture = 5;
constexpr std::uint32_t kEndThenBegin = 6;

constexpr std::uint32_t kBegin = gesture_phase_number(GesturePhase::begin);
constexpr std::uint32_t kValue = gesture_phase_number(GesturePhase::update);
constexpr std::uint32_t kValueAndEnd = gesture_phase_number(GesturePhase::end);
constexpr std::uint32_t kEnd = gesture_phase_number(GesturePhase::cancel);

std::uint32_t kind_of(std::uint64_t entry) { return static_cast<std::uint32_t>((entry >> 32) & 7); }
float value_of(std::uint64_t entry) { return std::bit_cast<float>(static_cast<std::uint32_t>(entry)); }
std::uint32_t epoch_of(std::uint64_t entry) { return static_cast<std::uint32_t>((entry >> 35) & kEpochMask); }

std::uint64_t encode_entry(float value, std::uint32_t kind, std::uint32_t epoch) {
  return std::uint64_t{std::bit_cast<std::uint32_t>(value)} | (std::uint64_t{kind} << 32) |
         ((std::uint64_t{epoch} & kEpochMask) << 35);
}

struct Pending {
  std::uint32_t kind;
  float value;
};

// One caller's change (kinds 1 to 4) after what is pending. The reader must see every edge in an
// order that keeps them paired: a begin before its end, never an end without its begin. Several
// gestures between two reads keep the edges of the first and last; values keep only the newest.
Pending merged_step(Pending old, std::uint32_t kind, float value) {
  const bool ends = kind == kEnd || kind == kValueAndEnd;
  const float newest = kind == kEnd ? old.value : value;
  switch (old.kind) {
    case kValue:
    case kValueAndEnd:
    case kEnd:
      if (kind == kBegin) return {old.kind == kValue ? kBegin : kEndThenBegin, newest};
      if (ends || old.kind != kValue) return {old.kind == kEnd && kind == kEnd ? kEnd : kValueAndEnd, newest};
      return {kValue, newest};
    case kBegin:
      return {ends ? kWholeGesture : kBegin, newest};
    case kWholeGesture:
      return {kind == kBegin ? kBegin : kWholeGesture, newest};
    case kEndThenBegin:
      return {ends ? kValueAndEnd : kEndThenBegin, newest};
    default:
      return {kind, value};
  }
}

// Any entry (also one holding two edges) after what is pending, edge by edge.
Pending merged(Pending old, Pending later) {
  if (later.kind == kWholeGesture) return merged_step(merged_step(old, kBegin, later.value), kEnd, later.value);
  if (later.kind == kEndThenBegin) return merged_step(merged_step(old, kEnd, later.value), kBegin, later.value);
  return merged_step(old, later.kind, later.value);
}

// Puts `change` into the entry beside whatever the other side left there untaken: after it for the
// writer, before it for the reader handing back the second edge of an entry. Both sides write the
// entry only by compare-and-swap, so neither overwrites what the other just stored; the loop ends
// within a few turns, since the other side changes the entry at most once meanwhile.
enum class Place : std::uint8_t { after_pending, before_pending };
void merge_into(std::uint64_t& field, Pending change, std::uint32_t epoch, Place place) {
  auto entry = shared(field);
  std::uint64_t old = entry.load(std::memory_order_acquire);
  for (;;) {
    Pending stored = change;
    if (kind_of(old) != kTaken) {
      const Pending pending{kind_of(old), value_of(old)};
      if (epoch_of(old) == (epoch & kEpochMask)) {
        stored = place == Place::after_pending ? merged(pending, change) : merged(change, pending);
      } else if (place == Place::before_pending) {
        return;  // the writer has moved to a newer epoch: what is left of the old one is stale
      }
    }
    if (entry.compare_exchange_weak(old, encode_entry(stored.value, stored.kind, epoch), std::memory_order_acq_rel)) return;
  }
}

}  // namespace

bool claim_record(std::uint32_t& state, std::uint32_t from, std::uint32_t to) {
  return shared(state).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void store_state(std::uint32_t& state, std::uint32_t value) { shared(state).store(value, std::memory_order_release); }

std::optional<NativeAudioMapping> NativeAudioMapping::over(std::span<std::byte> memory) {
  if (memory.size() != kMappingBytes || reinterpret_cast<std::uintptr_t>(memory.data()) % 8 != 0) return std::nullopt;
  return NativeAudioMapping(reinterpret_cast<NativeAudioMappingLayout*>(memory.data()));
}

void NativeAudioMapping::initialise() {
  std::memset(static_cast<void*>(layout_), 0, sizeof(NativeAudioMappingLayout));
  auto& header = layout_->header;
  header.layout_version = kLayoutVersion;
  header.total_size = static_cast<std::uint32_t>(kMappingBytes);
  header.configuration_generation = 1;
  header.input_epoch = 1;
  header.parameter_epoch = 1;
  for (auto& slot : layout_->slots) {
    slot.tempo = 120.0;
    slot.time_signature_numerator = 4;
    slot.time_signature_denominator = 4;
  }
  // The magic goes in last, released: a reader that sees it (acquired) sees the whole layout.
  shared(header.magic).store(kMappingMagic, std::memory_order_release);
}

bool NativeAudioMapping::header_is_valid() const {
  auto& header = layout_->header;
  return load(header.magic) == kMappingMagic && load(header.layout_version) == kLayoutVersion &&
         load(header.total_size) == kMappingBytes;
}

HostState NativeAudioMapping::host_state() const { return static_cast<HostState>(load(layout_->header.host_state)); }
void NativeAudioMapping::set_host_state(HostState state) {
  (void)shared(layout_->header.host_state).exchange(static_cast<std::uint32_t>(state), std::memory_order_acq_rel);
}
bool NativeAudioMapping::processing_enabled() const { return load(layout_->header.processing_enabled) != 0; }
void NativeAudioMapping::set_processing_enabled(bool enabled) {
  (void)shared(layout_->header.processing_enabled).exchange(enabled ? 1U : 0U, std::memory_order_acq_rel);
}
std::uint64_t NativeAudioMapping::configuration_generation() const {
  return load(layout_->header.configuration_generation);
}
void NativeAudioMapping::step_configuration_generation() {
  shared(layout_->header.configuration_generation).fetch_add(1, std::memory_order_acq_rel);
}
std::uint32_t NativeAudioMapping::reset_generation() const { return load(layout_->header.reset_generation); }
void NativeAudioMapping::step_reset_generation() {
  shared(layout_->header.reset_generation).fetch_add(1, std::memory_order_acq_rel);
}
std::uint64_t NativeAudioMapping::input_epoch() const { return load(layout_->header.input_epoch); }
void NativeAudioMapping::step_input_epoch() { shared(layout_->header.input_epoch).fetch_add(1, std::memory_order_acq_rel); }
std::uint32_t NativeAudioMapping::parameter_epoch() const { return load(layout_->header.parameter_epoch); }
void NativeAudioMapping::step_parameter_epoch() {
  shared(layout_->header.parameter_epoch).fetch_add(1, std::memory_order_acq_rel);
}
std::int32_t NativeAudioMapping::latency() const { return load(layout_->header.latency); }
std::int32_t NativeAudioMapping::tail() const { return load(layout_->header.tail); }

NativeAudioMapping::Counters NativeAudioMapping::counters() const {
  auto& header = layout_->header;
  return {load(header.blocks_submitted), load(header.blocks_processed), load(header.output_underruns),
          load(header.slot_overflows)};
}

namespace {

// real-time: a free slot for the next block, after the processed ones that nothing reads any more
// (another configuration, or wholly before the cursor) are freed; null when all are taken.
NativeAudioSlot* take_free_slot(NativeAudioMappingLayout& layout, const BlockReader& reader) {
  NativeAudioSlot* taken = nullptr;
  for (auto& slot : layout.slots) {
    std::uint32_t state = load(slot.state);
    if (state == state_value(SlotState::processed)) {
      const std::uint64_t slot_generation = slot.configuration_generation;
      const std::uint64_t end = slot.stream_position + slot.frames + reader.delay_window;
      if (slot_generation != reader.configuration_seen || end <= reader.read_cursor) {
        store_state(slot.state, state_value(SlotState::free));
        state = state_value(SlotState::free);
      }
    }
    if (taken == nullptr && state == state_value(SlotState::free)) taken = &slot;
  }
  return taken;
}

// real-time: the block's records into the mapping's wire form, the one place they are converted.
// At most kMaxMidiEvents short messages; system-exclusive and the like do not travel.
void write_slot_midi(NativeAudioSlot& slot, std::span<const BlockMidiEvent> midi) {
  std::uint32_t stored = 0;
  for (const BlockMidiEvent& event : midi) {
    if (stored == kMaxMidiEvents) break;
    if (event.length < 0 || event.length > 3) continue;
    NativeMidiEvent& out = slot.midi[stored++];
    out.sample_offset = event.offset;
    out.size = static_cast<std::uint32_t>(event.length);
    std::memset(out.data, 0, sizeof out.data);
    std::memcpy(out.data, event.data, static_cast<std::size_t>(event.length));
  }
  slot.midi_count = stored;
}

// A stopped transport at 120 in 4/4, for a block whose play head tells nothing.
constexpr BlockTransport kUnknownTransport{};

// real-time
void write_slot_transport(NativeAudioSlot& slot, const BlockTransport& transport, std::int64_t time_samples) {
  const BlockTransport& known = transport.valid != 0 ? transport : kUnknownTransport;
  slot.playing = known.playing != 0 ? 1 : 0;
  slot.recording = known.recording != 0 ? 1 : 0;
  slot.looping = known.looping != 0 ? 1 : 0;
  slot.time_seconds = known.time_seconds;
  slot.ppq_position = known.position_quarter_notes;
  slot.tempo = known.tempo;
  slot.loop_start = known.loop_start_quarter_notes;
  slot.loop_end = known.loop_end_quarter_notes;
  slot.time_samples = transport.valid != 0 ? time_samples : 0;
  slot.time_signature_numerator = known.time_signature_numerator;
  slot.time_signature_denominator = known.time_signature_denominator;
}

// real-time: the block into a free slot, handed to the host with one wake; an overflow counted
// when there is none.
void submit_block(NativeAudioMappingLayout& layout, BlockReader& reader, std::span<float* const> channels,
                  std::uint32_t frames, std::uint32_t inputs, std::uint32_t outputs, std::span<const BlockMidiEvent> midi,
                  const BlockTransport& transport, std::int64_t time_samples) {
  auto& header = layout.header;
  const std::uint64_t generation = load(header.configuration_generation);
  if (generation != reader.configuration_seen) {
    reader.configuration_seen = generation;
    reader.read_cursor = 0;
  }
  NativeAudioSlot* taken = take_free_slot(layout, reader);
  if (taken == nullptr) {
    shared(header.slot_overflows).fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  NativeAudioSlot& slot = *taken;
  slot.frames = frames;
  slot.inputs = inputs;
  slot.outputs = outputs;
  slot.stream_position = reader.read_cursor;
  slot.configuration_generation = reader.configuration_seen;
  for (std::uint32_t channel = 0; channel < std::max(inputs, outputs); ++channel) {
    if (channel < inputs) {
      std::memcpy(slot.samples[channel], channels[channel], frames * sizeof(float));
    } else {
      std::fill_n(slot.samples[channel], frames, 0.0f);
    }
  }
  write_slot_midi(slot, midi);
  write_slot_transport(slot, transport, time_samples);
  store_state(slot.state, state_value(SlotState::submitted));  // after every other field
  shared(header.blocks_submitted).fetch_add(1, std::memory_order_acq_rel);
  // The doorbell's step before the look at its waiters, both in one order with the waiter's count
  // and its own look at the doorbell: either this sees the waiter, or the waiter's wait sees the
  // step and does not sleep.
  shared(header.submission_doorbell).fetch_add(1, std::memory_order_seq_cst);
  if (shared(header.submission_waiters).load(std::memory_order_seq_cst) != 0) {
    (void)platform::futex_wake(header.submission_doorbell);
  }
}

// real-time: the output for [cursor, cursor + frames) from every processed slot that covers part
// of it (silence elsewhere, and an underrun counted once the delay has passed).
void read_back(NativeAudioMappingLayout& layout, BlockReader& reader, std::span<float* const> channels,
               std::uint32_t frames, std::uint32_t outputs) {
  const std::uint32_t written = std::min<std::uint32_t>(outputs, static_cast<std::uint32_t>(channels.size()));
  // The output is silence where no slot's output lands. Zeros written first and then copied over
  // would write the block twice, so they go in only before a first copy that leaves part of the
  // block to them, or at the end when no copy came; once every sample is written, later copies
  // land over it as they would over the zeros.
  bool every_sample_written = false;
  const auto write_silence = [&] {
    for (std::uint32_t channel = 0; channel < written; ++channel) std::fill_n(channels[channel], frames, 0.0f);
    every_sample_written = true;
  };
  std::uint64_t found = 0;
  const std::uint64_t cursor = reader.read_cursor;
  for (auto& slot : layout.slots) {
    // A plain look first: a claim is a locked instruction even when it fails, on every slot of
    // every block.
    if (load(slot.state) != state_value(SlotState::processed)) continue;
    if (!claim_record(slot.state, state_value(SlotState::processed), state_value(SlotState::being_read))) continue;
    // Read once: the host wrote these before it handed the slot back.
    const std::uint64_t slot_generation = slot.configuration_generation;
    const std::uint64_t position = slot.stream_position;
    const std::uint32_t slot_frames = slot.frames;
    const std::uint32_t slot_outputs = slot.outputs;
    if (slot_generation != reader.configuration_seen) {
      store_state(slot.state, state_value(SlotState::free));
      continue;
    }
    const std::uint64_t start = position + reader.delay_window;
    const std::uint64_t end = start + slot_frames;
    const std::uint64_t low = std::max(start, cursor);
    const std::uint64_t high = std::min(cursor + frames, end);
    if (low < high && slot_frames <= kMaxFrames && slot_outputs <= kMaxChannels) {
      const std::uint32_t copied = std::min(slot_outputs, written);
      const bool whole = low == cursor && high == cursor + frames && copied == written;
      if (!every_sample_written && !whole) write_silence();
      every_sample_written = true;
      for (std::uint32_t channel = 0; channel < copied; ++channel) {
        std::memcpy(channels[channel] + (low - cursor), slot.samples[channel] + (low - start),
                    (high - low) * sizeof(float));
      }
      found += high - low;
    }
    store_state(slot.state, state_value(end > cursor + frames ? SlotState::processed : SlotState::free));
  }
  if (!every_sample_written) write_silence();
  if (cursor >= reader.delay_window && found < frames) {
    shared(layout.header.output_underruns).fetch_add(1, std::memory_order_acq_rel);
  }
  reader.read_cursor += frames;
}

}  // namespace

void submit_and_read_back(NativeAudioMapping mapping, BlockReader& reader, std::span<float* const> channels,
                          std::uint32_t frames, std::uint32_t inputs, std::uint32_t outputs,
                          std::span<const BlockMidiEvent> midi, const BlockTransport& transport,
                          std::int64_t time_samples) {
  auto& layout = mapping.layout();
  if (mapping.host_state() != HostState::running || !mapping.processing_enabled() || frames > kMaxFrames ||
      channels.size() < outputs) {
    for (float* channel : channels) std::fill_n(channel, frames, 0.0f);
    return;
  }
  const bool submittable = frames >= 1 && inputs <= kMaxChannels && outputs <= kMaxChannels &&
                           channels.size() >= std::max(inputs, outputs);
  if (submittable) submit_block(layout, reader, channels, frames, inputs, outputs, midi, transport, time_samples);
  read_back(layout, reader, channels, frames, outputs);
}

std::optional<TakenBlock> take_submitted_block(NativeAudioMapping mapping) {
  auto& layout = mapping.layout();
  std::optional<std::size_t> chosen;
  std::uint64_t chosen_position = 0;
  for (std::size_t index = 0; index < kSlotCount; ++index) {
    auto& slot = layout.slots[index];
    if (load(slot.state) != state_value(SlotState::submitted)) continue;
    const std::uint64_t position = slot.stream_position;
    if (!chosen || position < chosen_position) {
      chosen = index;
      chosen_position = position;
    }
  }
  if (!chosen) return std::nullopt;
  auto& slot = layout.slots[*chosen];
  if (!claim_record(slot.state, state_value(SlotState::submitted), state_value(SlotState::processing))) {
    return std::nullopt;
  }
  TakenBlock block;
  block.slot = *chosen;
  block.record = &slot;
  // Read once, then checked: the adapter is another process.
  const std::uint64_t generation = slot.configuration_generation;
  const std::uint32_t frames = slot.frames;
  const std::uint32_t inputs = slot.inputs;
  const std::uint32_t outputs = slot.outputs;
  const std::uint32_t midi_count = slot.midi_count;
  const std::uint32_t channel_count = std::max(inputs, outputs);
  block.valid = generation == mapping.configuration_generation() && frames >= 1 && frames <= kMaxFrames &&
                inputs <= kMaxChannels && outputs <= kMaxChannels && channel_count >= 1 && midi_count <= kMaxMidiEvents;
  if (block.valid) {
    block.frames = frames;
    block.inputs = inputs;
    block.outputs = outputs;
    block.channel_count = channel_count;
    for (std::uint32_t channel = 0; channel < channel_count; ++channel) {
      block.channels[channel] = std::span<float>(slot.samples[channel], frames);
    }
    block.midi = std::span<const NativeMidiEvent>(slot.midi, midi_count);
  }
  return block;
}

std::uint32_t NativeAudioMapping::submissions() const { return load(layout_->header.submission_doorbell); }

base::Result<platform::FutexOutcome, base::SystemError> wait_for_submission(NativeAudioMapping mapping,
                                                                            std::uint32_t seen,
                                                                            std::chrono::milliseconds limit) {
  auto& header = mapping.layout().header;
  shared(header.submission_waiters).fetch_add(1, std::memory_order_seq_cst);
  auto outcome = platform::futex_wait(header.submission_doorbell, seen, limit);
  shared(header.submission_waiters).fetch_sub(1, std::memory_order_seq_cst);
  return outcome;
}

void finish_block(NativeAudioMapping mapping, const TakenBlock& block) {
  auto& slot = mapping.layout().slots[block.slot];
  store_state(slot.state, state_value(SlotState::processed));
  shared(mapping.layout().header.blocks_processed).fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// The summary is a hint the reader may trust for "nothing here": a bitmap bit is set, then its
// summary bit; the reader clears summary bits, then reads their words again. Every access on both
// sides is sequentially consistent, so either the writer sees the bit cleared and sets it again or
// the reader's second look sees the writer's bitmap bit (on x86 the orders cost nothing more: the
// read-modify-writes are locked either way and the loads plain).
constexpr auto kOrdered = std::memory_order_seq_cst;

// Marks `index` as written and not yet taken. The summary's locked OR only when its bit is clear,
// which it stays while the reader has not emptied the bit's words.
void mark_written(ParameterQueue queue, std::size_t index) {
  shared(queue.queue.bitmap[index / 64]).fetch_or(std::uint64_t{1} << (index % 64), kOrdered);
  const std::uint64_t bit = std::uint64_t{1} << (index / 64 / kWordsPerSummaryBit);
  auto summary = shared(queue.summary);
  if ((summary.load(kOrdered) & bit) == 0) summary.fetch_or(bit, kOrdered);
}

bool words_are_empty(const NativeParameterQueue& queue, std::size_t group) {
  for (std::size_t word = group * kWordsPerSummaryBit; word < (group + 1) * kWordsPerSummaryBit; ++word) {
    if (std::atomic_ref<const std::uint64_t>(queue.bitmap[word]).load(kOrdered) != 0) return false;
  }
  return true;
}

// Clears the summary bits of groups the reader has read empty, then looks at their words again: a
// push that raced with the clear is put back.
void clear_summary(ParameterQueue queue, std::uint64_t emptied) {
  if (emptied == 0) return;
  auto summary = shared(queue.summary);
  summary.fetch_and(~emptied, kOrdered);
  for (std::uint64_t left = emptied; left != 0; left &= left - 1) {
    const auto group = static_cast<std::size_t>(std::countr_zero(left));
    if (!words_are_empty(queue.queue, group)) summary.fetch_or(std::uint64_t{1} << group, kOrdered);
  }
}

}  // namespace

bool parameter_queue_push(ParameterQueue queue, std::size_t index, float value, GesturePhase kind,
                          std::uint32_t epoch) {
  if (index >= kParameterCount || !(value >= 0.0f && value <= 1.0f) || !gesture_phase_known(kind)) return false;
  merge_into(queue.queue.entries[index], {gesture_phase_number(kind), value}, epoch, Place::after_pending);
  mark_written(queue, index);
  return true;
}

std::optional<HostedParameterEvent> parameter_queue_pop(ParameterQueue queue, ParameterQueueReader& reader,
                                                   std::uint32_t epoch) {
  // The words of a clear summary bit are passed without being read, the cursor still moved one step
  // per word. A search that finds nothing has read every word of every marked group, so it clears
  // the bits of the groups it read empty and took nothing from since the last such search: at most
  // once per drain, and not for a group that is busy. The cursor is kept in a local, so that the
  // loop does not store it at every word.
  const std::uint64_t groups = shared(queue.summary).load(kOrdered);
  std::uint64_t written = 0;  // groups with a word read non-empty in this call
  std::uint64_t position = reader.cursor;
  std::size_t step = 0;
  while (step < kBitmapWords) {
    const std::size_t word_index = position % kBitmapWords;
    const std::size_t group = word_index / kWordsPerSummaryBit;
    if ((groups >> group & 1) == 0) {
      // On to the next marked group, all unmarked ones between passed at once.
      const std::uint64_t ahead = std::rotr(groups, static_cast<int>((group + 1) % 64));
      const std::size_t passed = ahead == 0 ? kBitmapWords
                                            : kWordsPerSummaryBit - word_index % kWordsPerSummaryBit +
                                                  kWordsPerSummaryBit * static_cast<std::size_t>(std::countr_zero(ahead));
      const std::size_t skipped = std::min(passed, kBitmapWords - step);
      position += skipped;
      step += skipped;
      continue;
    }
    ++position;
    ++step;
    auto word = shared(queue.queue.bitmap[word_index]);
    std::uint64_t bits = word.load(std::memory_order_acquire);
    if (bits != 0) written |= std::uint64_t{1} << group;
    while (bits != 0) {
      const int lowest = std::countr_zero(bits);
      const std::uint64_t bit = std::uint64_t{1} << lowest;
      if (!word.compare_exchange_weak(bits, bits & ~bit, std::memory_order_acq_rel)) continue;  // bits reloaded
      const std::size_t index = word_index * 64 + static_cast<std::size_t>(lowest);
      // Emptied as it is taken, so a push from now on starts a new entry instead of merging.
      const std::uint64_t entry = shared(queue.queue.entries[index]).exchange(0, std::memory_order_acq_rel);
      const std::uint32_t kind = kind_of(entry);
      const float value = value_of(entry);
      if (epoch_of(entry) != (epoch & kEpochMask) || kind == kTaken || kind > kEndThenBegin || !(value >= 0.0f && value <= 1.0f)) {
        break;  // stale or already taken: dropped; the cursor has moved on, so the next call looks at the next word
      }
      reader.cursor = position;
      reader.recent_groups |= std::uint64_t{1} << group;
      if (kind == kWholeGesture || kind == kEndThenBegin) {
        // Two edges: the first goes out now, the second waits in the entry, before anything the
        // writer put there meanwhile, and is taken when the cursor comes round to it.
        const bool whole = kind == kWholeGesture;
        merge_into(queue.queue.entries[index], {whole ? kEnd : kBegin, value}, epoch, Place::before_pending);
        mark_written(queue, index);
        return HostedParameterEvent{static_cast<std::uint32_t>(index), value,
                                    whole ? GesturePhase::begin : GesturePhase::cancel};
      }
      // One of the four phases here: the others were dropped or split above.
      return HostedParameterEvent{static_cast<std::uint32_t>(index), value, *gesture_phase_from_number(kind)};
    }
  }
  reader.cursor = position;
  clear_summary(queue, groups & ~written & ~reader.recent_groups);
  reader.recent_groups = 0;
  return std::nullopt;
}

}  // namespace brindlex::plugin_host::native_process
