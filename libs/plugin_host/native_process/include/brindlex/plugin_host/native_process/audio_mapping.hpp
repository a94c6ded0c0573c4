#pragma once
// The native audio mapping: 24,040,704 bytes of shared memory between the plugin's out-of-process
// adapter and brindlex-native-host, laid out byte for byte (little-endian, offsets pinned below):
// a header of states, counters, epochs and the queues' summaries, eight audio slots, two parameter
// queues with their dirty bitmaps and two editor image records. No lock guards it: records change
// hands through their state words (compare-and-swap where two sides may claim one), counters and
// epochs change with atomic increments. Every field the other process may write is read once, checked, then used.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brindlex/c_abi/block_records.h"
#include "brindlex/c_abi/parameter_records.h"
#include "brindlex/platform/futex.hpp"

namespace brindlex::plugin_host::native_process {

inline constexpr std::uint32_t kMappingMagic = 0x51584E50;  // "PNXQ" in memory order
inline constexpr std::uint32_t kLayoutVersion = 2;
inline constexpr std::size_t kMappingBytes = 24'040'704;
inline constexpr std::size_t kSlotCount = 8;
inline constexpr std::uint32_t kMaxFrames = 4096;
inline constexpr std::uint32_t kMaxChannels = 64;
inline constexpr std::uint32_t kMaxMidiEvents = 256;
inline constexpr std::size_t kParameterCount = 16'384;
inline constexpr std::size_t kBitmapWords = kParameterCount / 64;
inline constexpr std::size_t kMaxImageBytes = 7'680'000;  // 1,600 x 1,200 x 4

enum class HostState : std::uint32_t { starting = 0, loaded = 1, running = 2, busy = 3, failed = 4 };
enum class SlotState : std::uint32_t { free = 0, submitted = 1, processing = 2, processed = 3, being_read = 4 };
enum class ImageState : std::uint32_t { free = 0, being_written = 2, ready = 3, being_read = 4 };

struct NativeMappingHeader {
  std::uint32_t magic;
  std::uint32_t layout_version;
  std::uint32_t total_size;
  std::uint32_t host_state;
  std::uint32_t processing_enabled;
  std::uint32_t reset_generation;
  std::int32_t latency;
  std::int32_t tail;
  std::uint64_t configuration_generation;
  std::uint64_t blocks_submitted;
  std::uint64_t blocks_processed;
  std::uint64_t output_underruns;
  std::uint64_t slot_overflows;
  std::uint64_t input_epoch;
  std::uint32_t parameter_epoch;
  // Stepped after each submit and then woken: the one word a host's worker waits on, whichever
  // slot the block went to.
  std::uint32_t submission_doorbell;
  // A summary of each queue's bitmap, so that a pop visits only the words that may hold a change:
  // bit g of a queue's word is set by a push into bitmap words 4g to 4g + 3 and cleared by the
  // reader after it has read those four words empty.
  std::uint64_t queue_a_summary;
  std::uint64_t queue_b_summary;
  // Nonzero while a host's worker waits on the doorbell: a submit wakes only then, since a wake
  // with nobody waiting is still a system call on the audio thread (about 1 µs on a shared page).
  std::uint32_t submission_waiters;
  std::uint8_t reserved[20];
};

struct NativeMidiEvent {
  std::int32_t sample_offset;
  std::uint32_t size;
  std::uint8_t data[3];
  std::uint8_t reserved;
};

struct NativeAudioSlot {
  std::uint32_t state;
  std::uint32_t frames;
  std::uint32_t inputs;
  std::uint32_t outputs;
  std::uint32_t midi_count;
  std::uint32_t reserved0;
  std::uint64_t configuration_generation;
  std::uint64_t stream_position;
  std::uint32_t playing;
  std::uint32_t recording;
  std::uint32_t looping;
  std::uint32_t reserved1;
  double time_seconds;
  double ppq_position;
  double tempo;
  double loop_start;
  double loop_end;
  std::int64_t time_samples;
  std::int32_t time_signature_numerator;
  std::int32_t time_signature_denominator;
  NativeMidiEvent midi[kMaxMidiEvents];
  float samples[kMaxChannels][kMaxFrames];
  std::uint8_t reserved2[16];
};

struct NativeParameterQueue {
  std::uint64_t entries[kParameterCount];
  std::uint64_t bitmap[kBitmapWords];
};

// The bitmap words one bit of a queue's summary stands for.
inline constexpr std::size_t kWordsPerSummaryBit = kBitmapWords / 64;

// One parameter queue and its summary word in the header: what a push and a pop work on.
struct ParameterQueue {
  NativeParameterQueue& queue;
  std::uint64_t& summary;
};

struct NativeEditorImage {
  std::uint32_t state;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t reserved0;
  std::uint64_t frame_sequence;
  std::uint64_t geometry_generation;
  std::uint8_t pixels[kMaxImageBytes];
  std::uint8_t reserved1[32];
};

struct NativeAudioMappingLayout {
  NativeMappingHeader header;
  NativeAudioSlot slots[kSlotCount];
  NativeParameterQueue queue_a;  // adapter to host
  NativeParameterQueue queue_b;  // host to adapter
  NativeEditorImage image_a;
  NativeEditorImage image_b;
};

static_assert(sizeof(NativeMappingHeader) == 128);
static_assert(offsetof(NativeMappingHeader, host_state) == 12);
static_assert(offsetof(NativeMappingHeader, processing_enabled) == 16);
static_assert(offsetof(NativeMappingHeader, reset_generation) == 20);
static_assert(offsetof(NativeMappingHeader, latency) == 24);
static_assert(offsetof(NativeMappingHeader, tail) == 28);
static_assert(offsetof(NativeMappingHeader, configuration_generation) == 32);
static_assert(offsetof(NativeMappingHeader, blocks_submitted) == 40);
static_assert(offsetof(NativeMappingHeader, blocks_processed) == 48);
static_assert(offsetof(NativeMappingHeader, output_underruns) == 56);
static_assert(offsetof(NativeMappingHeader, slot_overflows) == 64);
static_assert(offsetof(NativeMappingHeader, input_epoch) == 72);
static_assert(offsetof(NativeMappingHeader, parameter_epoch) == 80);
static_assert(offsetof(NativeMappingHeader, submission_doorbell) == 84);
static_assert(offsetof(NativeMappingHeader, queue_a_summary) == 88);
static_assert(offsetof(NativeMappingHeader, queue_b_summary) == 96);
static_assert(offsetof(NativeMappingHeader, submission_waiters) == 104);
static_assert(offsetof(NativeMappingHeader, reserved) == 108);
static_assert(sizeof(NativeMidiEvent) == 12);
static_assert(offsetof(NativeMidiEvent, data) == 8);
static_assert(sizeof(NativeAudioSlot) == 1'051'776);
static_assert(offsetof(NativeAudioSlot, frames) == 4);
static_assert(offsetof(NativeAudioSlot, midi_count) == 16);
static_assert(offsetof(NativeAudioSlot, configuration_generation) == 24);
static_assert(offsetof(NativeAudioSlot, stream_position) == 32);
static_assert(offsetof(NativeAudioSlot, playing) == 40);
static_assert(offsetof(NativeAudioSlot, looping) == 48);
static_assert(offsetof(NativeAudioSlot, time_seconds) == 56);
static_assert(offsetof(NativeAudioSlot, ppq_position) == 64);
static_assert(offsetof(NativeAudioSlot, tempo) == 72);
static_assert(offsetof(NativeAudioSlot, loop_start) == 80);
static_assert(offsetof(NativeAudioSlot, loop_end) == 88);
static_assert(offsetof(NativeAudioSlot, time_samples) == 96);
static_assert(offsetof(NativeAudioSlot, time_signature_numerator) == 104);
static_assert(offsetof(NativeAudioSlot, time_signature_denominator) == 108);
static_assert(offsetof(NativeAudioSlot, midi) == 112);
static_assert(offsetof(NativeAudioSlot, samples) == 3'184);
static_assert(offsetof(NativeAudioSlot, reserved2) == 1'051'760);
static_assert(sizeof(NativeParameterQueue) == 133'120);
static_assert(offsetof(NativeParameterQueue, bitmap) == 131'072);
static_assert(sizeof(NativeEditorImage) == 7'680'064);
static_assert(offsetof(NativeEditorImage, frame_sequence) == 16);
static_assert(offsetof(NativeEditorImage, geometry_generation) == 24);
static_assert(offsetof(NativeEditorImage, pixels) == 32);
static_assert(offsetof(NativeEditorImage, reserved1) == 7'680'032);
static_assert(offsetof(NativeAudioMappingLayout, slots) == 128);
static_assert(offsetof(NativeAudioMappingLayout, queue_a) == 8'414'336);
static_assert(offsetof(NativeAudioMappingLayout, queue_a) + offsetof(NativeParameterQueue, bitmap) == 8'545'408);
static_assert(offsetof(NativeAudioMappingLayout, queue_b) == 8'547'456);
static_assert(offsetof(NativeAudioMappingLayout, queue_b) + offsetof(NativeParameterQueue, bitmap) == 8'678'528);
static_assert(offsetof(NativeAudioMappingLayout, image_a) == 8'680'576);
static_assert(offsetof(NativeAudioMappingLayout, image_b) == 16'360'640);
static_assert(sizeof(NativeAudioMappingLayout) == kMappingBytes);

// One view of a mapping, over memory of exactly kMappingBytes, aligned to 8 (a shared mapping
// starts on a page).
class NativeAudioMapping {
 public:
  // Nothing when the memory is not of the mapping's size or alignment.
  static std::optional<NativeAudioMapping> over(std::span<std::byte> memory);

  // Writes the initial contents: the header's values, every slot free with the transport defaults,
  // both queues and both images zero.
  void initialise();
  // The host's check before it uses the mapping: magic, layout version and size.
  [[nodiscard]] bool header_is_valid() const;

  [[nodiscard]] NativeAudioMappingLayout& layout() const { return *layout_; }

  // Header fields, each one atomic access.
  [[nodiscard]] HostState host_state() const;
  void set_host_state(HostState state);  // an exchange
  [[nodiscard]] bool processing_enabled() const;
  void set_processing_enabled(bool enabled);
  [[nodiscard]] std::uint64_t configuration_generation() const;
  void step_configuration_generation();
  [[nodiscard]] std::uint32_t reset_generation() const;
  void step_reset_generation();
  [[nodiscard]] std::uint64_t input_epoch() const;
  void step_input_epoch();
  [[nodiscard]] std::uint32_t parameter_epoch() const;
  void step_parameter_epoch();
  // The hosted instrument's latency and tail in samples, as the host last wrote them.
  [[nodiscard]] std::int32_t latency() const;
  [[nodiscard]] std::int32_t tail() const;
  // The submissions so far, as the doorbell counts them: read before looking for a block, then
  // handed to wait_for_submission.
  [[nodiscard]] std::uint32_t submissions() const;
  // The parameter queues with their summaries: A from the adapter to the host, B back.
  [[nodiscard]] ParameterQueue queue_a() const { return {layout_->queue_a, layout_->header.queue_a_summary}; }
  [[nodiscard]] ParameterQueue queue_b() const { return {layout_->queue_b, layout_->header.queue_b_summary}; }
  struct Counters {
    std::uint64_t blocks_submitted, blocks_processed, output_underruns, slot_overflows;
  };
  [[nodiscard]] Counters counters() const;

 private:
  explicit NativeAudioMapping(NativeAudioMappingLayout* layout) : layout_(layout) {}
  NativeAudioMappingLayout* layout_;
};

// ---- Audio blocks -------------------------------------------------------------------------------

// The adapter's side of the audio path: its stream position and what it last saw of the host's
// configuration.
struct BlockReader {
  std::uint64_t read_cursor = 0;
  std::uint64_t configuration_seen = 0;
  std::uint32_t delay_window = 0;  // twice the maximum block length of the last activation
};

// Submits one block of `frames` frames (`inputs` channels in, `outputs` out; `channels` holds at
// least max(inputs, outputs) channels of at least `frames` samples) with its MIDI (events longer
// than 3 bytes do not travel), its play head and the play head's time in samples (0 when it gives
// none), and reads back the output for the same stream positions one delay window later into the
// first `outputs` channels. Allocation- and wait-free. // real-time
void submit_and_read_back(NativeAudioMapping mapping, BlockReader& reader, std::span<float* const> channels,
                          std::uint32_t frames, std::uint32_t inputs, std::uint32_t outputs,
                          std::span<const BlockMidiEvent> midi, const BlockTransport& transport,
                          std::int64_t time_samples = 0);

// The host's side: one slot taken for processing, its block as the host may use it.
struct TakenBlock {
  std::size_t slot = 0;
  bool valid = false;  // passed the checks; an invalid block is only marked processed
  std::uint32_t frames = 0, inputs = 0, outputs = 0;
  std::span<float> channels[kMaxChannels];  // max(inputs, outputs) channels, processed in place
  std::uint32_t channel_count = 0;
  std::span<const NativeMidiEvent> midi;     // the events with size <= 3 and offset < frames are for it
  NativeAudioSlot* record = nullptr;         // transport fields
};

// The submitted slot with the smallest stream position (lowest index on a tie), set to processing.
std::optional<TakenBlock> take_submitted_block(NativeAudioMapping mapping);
// Marks the taken slot processed and counts it.
void finish_block(NativeAudioMapping mapping, const TakenBlock& block);
// The host's worker: waits at most `limit` for a submit after `seen` (what submissions() said),
// counted among the doorbell's waiters meanwhile so that the submit wakes it. Returns at once
// when a submit came in between.
base::Result<platform::FutexOutcome, base::SystemError> wait_for_submission(NativeAudioMapping mapping,
                                                                            std::uint32_t seen,
                                                                            std::chrono::milliseconds limit);

// ---- Parameter queues ---------------------------------------------------------------------------

// Writes a parameter change for `index`, merging with what the reader has not taken yet so that no
// gesture edge is lost and none arrives unpaired: only the newest value survives, a begin followed
// by an end arrives as the begin with the value and then the end, an end followed by a begin as the
// end and then the begin with its value. Refuses an index out of range, a value outside 0..1 (NaN
// included) and a kind that names no gesture phase. // real-time
bool parameter_queue_push(ParameterQueue queue, std::size_t index, float value, GesturePhase kind,
                          std::uint32_t epoch);

// The reader's own state for one queue: the bitmap word its next search starts at (a search moves
// it one step per word, whether read or passed), and the summary groups it has taken changes from
// since its last search that found nothing. Such a group keeps its summary bit through one more
// empty search, so that a parameter that moves between every two drains does not have its bit
// cleared and set again each time.
struct ParameterQueueReader {
  std::uint64_t cursor = 0;
  std::uint64_t recent_groups = 0;
};

// Takes one change written under `epoch` (stale ones are dropped), searching at most 256 bitmap
// words from the reader's cursor on; it reads only the words whose summary bit is set, and a search
// that finds nothing clears the bits of the groups it read empty and took nothing from lately. Of
// an entry that holds two edges it gives the first; the second stays queued for a later call.
// // real-time
std::optional<HostedParameterEvent> parameter_queue_pop(ParameterQueue queue, ParameterQueueReader& reader,
                                                   std::uint32_t epoch);

// ---- Editor images ------------------------------------------------------------------------------

// The host's side: claims a free record (A, then B), lets `fill` write up to kMaxImageBytes of
// pixels and say width, height and byte count, and publishes it when the count matches.
struct ImagePublisher {
  std::uint64_t sequence = 0;
  std::uint64_t geometry_generation = 1;
  std::uint32_t width = 0, height = 0;
};
struct FilledImage {
  std::uint32_t width = 0, height = 0;
  std::size_t bytes = 0;
};
template <class Fill>
bool publish_image(NativeAudioMapping mapping, ImagePublisher& publisher, Fill&& fill);

// The adapter's side: for record A, then B, a ready image newer than the last shown is handed to
// `show` (width, height, pixels); every ready record is freed. The number shown.
struct ImageReader {
  std::uint64_t last_sequence = 0;
  std::uint64_t geometry_generation = 0;
  std::uint32_t width = 0, height = 0;
};
template <class Show>
int read_images(NativeAudioMapping mapping, ImageReader& reader, Show&& show);

// Helpers of the templates above.
bool claim_record(std::uint32_t& state, std::uint32_t from, std::uint32_t to);
void store_state(std::uint32_t& state, std::uint32_t value);

template <class Fill>
bool publish_image(NativeAudioMapping mapping, ImagePublisher& publisher, Fill&& fill) {
  for (NativeEditorImage* record : {&mapping.layout().image_a, &mapping.layout().image_b}) {
    if (!claim_record(record->state, static_cast<std::uint32_t>(ImageState::free),
                      static_cast<std::uint32_t>(ImageState::being_written))) {
      continue;
    }
    const FilledImage filled = fill(std::span<std::uint8_t>(record->pixels, kMaxImageBytes));
    if (filled.bytes == 0 || filled.bytes > kMaxImageBytes ||
        filled.bytes != std::size_t{filled.width} * std::size_t{filled.height} * 4) {
      store_state(record->state, static_cast<std::uint32_t>(ImageState::free));
      return false;
    }
    if (filled.width != publisher.width || filled.height != publisher.height) {
      publisher.width = filled.width;
      publisher.height = filled.height;
      ++publisher.geometry_generation;
    }
    record->width = filled.width;
    record->height = filled.height;
    record->geometry_generation = publisher.geometry_generation;
    record->frame_sequence = ++publisher.sequence;
    store_state(record->state, static_cast<std::uint32_t>(ImageState::ready));  // after every field
    return true;
  }
  return false;
}

template <class Show>
int read_images(NativeAudioMapping mapping, ImageReader& reader, Show&& show) {
  int shown = 0;
  for (NativeEditorImage* record : {&mapping.layout().image_a, &mapping.layout().image_b}) {
    if (!claim_record(record->state, static_cast<std::uint32_t>(ImageState::ready),
                      static_cast<std::uint32_t>(ImageState::being_read))) {
      continue;
    }
    // Read once: the host may not touch a record it does not own, but a faulty one might.
    const std::uint64_t sequence = record->frame_sequence;
    const std::uint32_t width = record->width;
    const std::uint32_t height = record->height;
    const std::uint64_t geometry = record->geometry_generation;
    if (sequence > reader.last_sequence && width != 0 && height != 0 &&
        std::uint64_t{width} * height * 4 <= kMaxImageBytes) {
      show(width, height, std::span<const std::uint8_t>(record->pixels, std::size_t{width} * height * 4));
      reader.last_sequence = sequence;
      reader.width = width;
      reader.height = height;
      reader.geometry_generation = geometry;
      ++shown;
    }
    store_state(record->state, static_cast<std::uint32_t>(ImageState::free));
  }
  return shown;
}

}  // namespace brindlex::plugin_host::native_process
