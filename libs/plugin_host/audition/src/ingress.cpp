/*
 * Passes blocks of MIDI events and transport from the audio callback to a consumer through a queue
 * of fixed capacity. audition_ingress_new makes the queue and the state that both ends share.
 * audition_recorder_feed returns at once unless capture or following is armed; otherwise it checks
 * the block, copies it into the recorder's own buffer, stamps the current generation and pushes
 * it. Blocks that are refused or do not fit raise the dropped count instead of waiting. The event
 * check comes as a scalar loop and as an AVX2 version that must accept the same events.
 */
#include "brindlex/plugin_host/audition/ingress.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlex::plugin_host::audition {

base::Result<AuditionIngressEnds, audio_engine::RealtimeQueueError> audition_ingress_new() {
  auto ends = audio_engine::make_realtime_queue<AuditionBlock>(kAuditionIngressCapacity);
  if (!ends) return std::unexpected(ends.error());
  auto state = std::make_shared<AuditionIngressState>();
  // Both ends hold the same state, so flags armed through the AuditionIngress are seen by the
  // recorder on its next block.
  return AuditionIngressEnds{AuditionRecorder(state, std::move(ends->producer)),
                             AuditionIngress{state, std::move(ends->consumer)}};
}

namespace {

// Nonzero when an event of [event, end) is out of time order (the one before the first at
// `previous`), outside the block, not a channel message of its proper size or has a data byte of
// 0x80 or more. Without early exits or branches, so the loop runs straight through.
[[gnu::always_inline]] inline std::uint32_t event_faults(std::uint32_t frames, const BlockMidiEvent* event,
                                                         const BlockMidiEvent* end, std::uint32_t previous) noexcept {
  std::uint32_t bad = 0;
  for (; event != end; ++event) {
    const std::uint32_t status = event->data[0];
    const std::uint32_t kind = status & 0xF0;
    // Program change (0xC0) and channel pressure (0xD0) carry one data byte, so their proper size
    // is 2 and not 3. The value is 1 for them and 0 for the other kinds.
    const std::uint32_t two_bytes = static_cast<std::uint32_t>(kind == 0xC0) | static_cast<std::uint32_t>(kind == 0xD0);
    const auto offset = static_cast<std::uint32_t>(event->offset);  // a negative one lies past every block
    const auto size = static_cast<std::uint32_t>(event->length);
    // Equal offsets pass, so several events may fall on the same frame.
    bad |= static_cast<std::uint32_t>(offset < previous) | static_cast<std::uint32_t>(offset >= frames);
    // The subtraction wraps for anything below 0x80: 0x7F gives 0xFFFFFFFF and fails. 0xEF gives
    // 0x6F and passes, and 0xF0 gives 0x70 and fails, which keeps system messages out.
    bad |= static_cast<std::uint32_t>(status - 0x80 > 0x6F) | static_cast<std::uint32_t>(size != 3 - two_bytes);
    // For a two-byte message the mask is 0, so whatever lies in the unused third byte is ignored.
    bad |= (event->data[1] >> 7) | ((event->data[2] >> 7) & (two_bytes ^ 1));
    previous = offset;
  }
  return bad;
}

bool events_acceptable_portable(std::uint32_t frames, std::span<const BlockMidiEvent> events) noexcept {
  return event_faults(frames, events.data(), events.data() + events.size(), 0) == 0;
}

#if defined(__x86_64__)
// Eight events are 96 bytes, three vectors of eight 32-bit words in which the offsets, the lengths
// and the data words take every third word. Two blends gather each field's words into one vector
// and a permutation puts them in event order; then every lane makes the scalar loop's tests, in
// unsigned arithmetic as it does.
constexpr std::size_t kEventLanes = 8;

[[gnu::target("avx2")]] bool events_acceptable_avx2(std::uint32_t frames, std::span<const BlockMidiEvent> events) noexcept {
  // This pins the size but not the layout. The masks below also count on offset, length and data
  // following each other as three 32-bit words, so reordering the fields of BlockMidiEvent needs
  // new masks.
  static_assert(sizeof(BlockMidiEvent) * kEventLanes == 3 * sizeof(__m256i));
  const __m256i offset_order = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i length_order = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i data_order = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  const __m256i one_later = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  // Needs at least one frame, which audition_block_acceptable checks first. With 0 this would wrap
  // to the largest value and let every offset through.
  const __m256i last_frame = _mm256_set1_epi32(static_cast<int>(frames - 1));
  const __m256i status_byte = _mm256_set1_epi32(0xFF), lowest_status = _mm256_set1_epi32(0x80);
  const __m256i status_span = _mm256_set1_epi32(0x6F);
  // 0xC0 and 0xD0 differ in the one bit that 0xE0 leaves out, so a single comparison finds both.
  const __m256i kind_bits = _mm256_set1_epi32(0xE0), two_byte_kinds = _mm256_set1_epi32(0xC0);
  const __m256i three = _mm256_set1_epi32(3);
  // x86 is little-endian: data[1] sits in bits 8 to 15 of its word and data[2] in bits 16 to 23,
  // and these are their top bits.
  const __m256i first_data_high = _mm256_set1_epi32(0x8000), second_data_high = _mm256_set1_epi32(0x800000);
  __m256i all_good = _mm256_set1_epi32(-1);
  __m256i high_bits = _mm256_setzero_si256();
  __m256i before = _mm256_setzero_si256();  // lane 0: the offset of the event before these eight
  const std::size_t whole = events.size() - events.size() % kEventLanes;
  const auto* words = reinterpret_cast<const __m256i*>(events.data());
  for (std::size_t at = 0; at < whole; at += kEventLanes, words += 3) {
    const __m256i a = _mm256_loadu_si256(words), b = _mm256_loadu_si256(words + 1), c = _mm256_loadu_si256(words + 2);
    // Offsets lie in words 0, 3, 6 of a, 1, 4, 7 of b and 2, 5 of c. The blends give events 0 3 6
    // 1 4 7 2 5, and the permutation sorts them to 0 through 7.
    const __m256i offsets =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x92), c, 0x24), offset_order);
    const __m256i lengths =
        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x24), c, 0x49), length_order);
    const __m256i data = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x49), c, 0x92), data_order);

    // Rotating by one lane puts offset 7 in lane 0 and offsets 0 to 6 in lanes 1 to 7. Lane 0 is
    // then taken from the round before, whose own rotation left its last offset there.
    const __m256i rotated = _mm256_permutevar8x32_epi32(offsets, one_later);
    const __m256i previous = _mm256_blend_epi32(rotated, before, 0x01);
    before = rotated;
    const __m256i in_order = _mm256_cmpeq_epi32(_mm256_max_epu32(offsets, previous), offsets);
    const __m256i in_block = _mm256_cmpeq_epi32(_mm256_min_epu32(offsets, last_frame), offsets);
    const __m256i status = _mm256_sub_epi32(_mm256_and_si256(data, status_byte), lowest_status);
    const __m256i channel_message = _mm256_cmpeq_epi32(_mm256_min_epu32(status, status_span), status);
    const __m256i two_bytes = _mm256_cmpeq_epi32(_mm256_and_si256(data, kind_bits), two_byte_kinds);  // all ones
    // two_bytes is all ones, or -1, in the lanes with short messages, so adding it to 3 gives 2
    // there.
    const __m256i proper_size = _mm256_cmpeq_epi32(lengths, _mm256_add_epi32(three, two_bytes));
    const __m256i checked_data = _mm256_or_si256(first_data_high, _mm256_andnot_si256(two_bytes, second_data_high));
    all_good = _mm256_and_si256(all_good, _mm256_and_si256(_mm256_and_si256(in_order, in_block),
                                                           _mm256_and_si256(channel_message, proper_size)));
    high_bits = _mm256_or_si256(high_bits, _mm256_and_si256(data, checked_data));
  }
  const bool vectors_good = _mm256_testc_si256(all_good, _mm256_set1_epi32(-1)) != 0 &&
                            _mm256_testz_si256(high_bits, high_bits) != 0;
  // The scalar loop takes the remainder and goes on from the last offset the vectors saw. With 19
  // events, 16 go through two rounds and event 16 is compared with event 15.
  const auto previous = whole == 0 ? 0U : static_cast<std::uint32_t>(events[whole - 1].offset);
  return vectors_good && event_faults(frames, events.data() + whole, events.data() + events.size(), previous) == 0;
}
// Asked at run time because the attribute compiles that one function for AVX2 whether or not the
// processor has it.
bool avx2_runs_here() noexcept { return __builtin_cpu_supports("avx2") != 0; }
#else
bool events_acceptable_avx2(std::uint32_t frames, std::span<const BlockMidiEvent> events) noexcept {
  return events_acceptable_portable(frames, events);
}
bool avx2_runs_here() noexcept { return false; }
#endif

}  // namespace

bool audition_event_check_runs_here(AuditionEventCheck check) noexcept {
  switch (check) {
    case AuditionEventCheck::portable:
      return true;
    case AuditionEventCheck::avx2:
      return avx2_runs_here();
  }
  return false;
}

AuditionEventCheck widest_audition_event_check() noexcept {
  return audition_event_check_runs_here(AuditionEventCheck::avx2) ? AuditionEventCheck::avx2 : AuditionEventCheck::portable;
}

bool audition_block_acceptable(AuditionEventCheck check, double sample_rate, std::uint32_t frames,
                               const BlockTransport& transport, std::span<const BlockMidiEvent> events) noexcept {  // real-time
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 192000.0) return false;
  if (frames < 1 || frames > kAuditionMaxFrames) return false;
  // A transport without valid data is refused outright, so a consumer gets no block whose position
  // or tempo is missing.
  if (transport.valid == 0 || !std::isfinite(transport.tempo) || !(transport.tempo > 0.0)) return false;
  for (const double position : {transport.position_quarter_notes, transport.time_seconds, transport.loop_start_quarter_notes,
                                transport.loop_end_quarter_notes, transport.last_bar_start_quarter_notes}) {
    if (!std::isfinite(position)) return false;
  }
  if (transport.time_signature_numerator == 0 || transport.time_signature_denominator == 0) return false;
  // audition_recorder_feed copies the events with no bounds check of its own and relies on this
  // limit.
  if (events.size() > kAuditionBlockEvents) return false;
  // The caller must choose a check that audition_event_check_runs_here accepts; an AVX2
  // instruction on a processor without it ends the process.
  return check == AuditionEventCheck::avx2 ? events_acceptable_avx2(frames, events) : events_acceptable_portable(frames, events);
}

void audition_recorder_feed(AuditionRecorder& recorder, double sample_rate, std::uint32_t frames,
                            const BlockTransport& transport, std::span<const BlockMidiEvent> events) noexcept {  // real-time
  AuditionIngressState& state = *recorder.state_;
  if (!state.capture_armed.load(std::memory_order_acquire) && !state.follow_armed.load(std::memory_order_acquire)) return;
  if (!audition_block_acceptable(recorder.event_check_, sample_rate, frames, transport, events)) {
    state.dropped_blocks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The buffer is reused from block to block, so entries past event_count still hold older events
  // and must not be read.
  AuditionBlock& block = recorder.block_;
  std::memcpy(block.events, events.data(), events.size() * sizeof(BlockMidiEvent));
  block.sample_rate = sample_rate;
  block.event_count = events.size();
  block.generation = state.generation.load(std::memory_order_acquire);
  block.transport = transport;
  // A signature part read as unsigned, as the controller's u16 fields take it.
  const auto signature_part = [](std::int32_t part) {
    // 4 stays 4, while -1 reads as 4294967295 and is capped at 65535. Zero does not get this far,
    // since the check above refuses it.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(static_cast<std::uint32_t>(part), 0xffff));
  };
  block.transport.time_signature_numerator = signature_part(transport.time_signature_numerator);
  block.transport.time_signature_denominator = signature_part(transport.time_signature_denominator);
  block.frames = frames;
  // A value returned by push means the block was not queued. It is counted and let go, because
  // waiting for room would hold up the audio callback.
  if (recorder.queue_.push(block).has_value()) state.dropped_blocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace brindlex::plugin_host::audition
