/*
 * Turns audio and editor-frame records into little-endian bytes and back, refusing those that
 * break their limits in either direction. The write functions append to a buffer that may already
 * hold data, and the encode functions run them on a fresh one. The decoders check length and tag
 * before they read header fields at fixed offsets, then apply the same predicates as the writers.
 * A QXA5 window wraps a whole QXA4 record, while QXA6 carries Opus packets behind a longer header.
 * The layout is spelled out twice, as write order and as read offsets, so both must change
 * together.
 */
#include "brindlex/remote_relay/media_records.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::remote_relay {

namespace {

// Every refusal made in this file is the same default RelayError, so a caller learns that a record
// was refused but not which rule it broke.
std::unexpected<RelayError> rejected() { return std::unexpected(RelayError{}); }

// Tag 4, leading word 4, two UUIDs 32, sequence and position 16, then five 32-bit fields 20: 76
// bytes. The samples start at this offset.
constexpr std::size_t kPcmHeaderBytes = 76;
// Tag 4, leading word 4, stream UUID 16, epoch 4 and reserved 4 make 32, where the nested QXA4
// record begins.
constexpr std::size_t kWindowHeaderBytes = 32;
// The same 32 bytes as a QXA5 window, then two UUIDs 32, sequence and position 16, and six 32-bit
// fields 24: 104 bytes before the first packet length.
constexpr std::size_t kOpusHeaderBytes = 104;
constexpr std::size_t kFrameHeaderBytes = 40;
// Tag 4, seven 32-bit fields 28, one 64-bit field 8 and six more 32-bit fields 24 make 64, the
// offset of the first tile.
constexpr std::size_t kDeltaHeaderBytes = 64;
constexpr std::size_t kTileHeaderBytes = 20;

// The records' fields at their fixed widths, over base's byte writer.
class Writer {
 public:
  // Writes go straight through to the caller's buffer and follow what it already holds, so the
  // writer must not outlive that buffer.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void tag(std::string_view text) { out_.text(text); }
  void u16(std::uint16_t value) { out_.le(value); }
  void u32(std::uint32_t value) { out_.le(value); }
  void u64(std::uint64_t value) { out_.le(value); }
  void uuid(const base::Uuid& id) { out_.bytes(id.bytes()); }
  void bytes(std::span<const std::uint8_t> data) { out_.bytes(data); }
  // The cast keeps the bit pattern, so a negative sample survives the trip: -2 becomes 0xFFFE, is
  // stored as FE FF, and is cast back by decode_pcm16_samples.
  void samples(std::span<const std::int16_t> samples) {
    for (const std::int16_t sample : samples) u16(static_cast<std::uint16_t>(sample));
  }

 private:
  base::ByteWriter out_;
};

// The offset readers leave length checks to their callers. Each decoder therefore tests the size
// of the input in the same condition as, or ahead of, its first read.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return base::read_le<std::uint16_t>(bytes, offset);
}
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return base::read_le<std::uint32_t>(bytes, offset);
}
std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return base::read_le<std::uint64_t>(bytes, offset);
}
// The result of from_bytes is dereferenced unchecked, which relies on the span holding 16 bytes
// from the offset on; the decoders' minimum lengths guarantee that.
base::Uuid uuid_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return *base::Uuid::from_bytes(bytes.subspan(offset, 16));
}
// Checks the length first, so it can be called on input of any size, even empty. The tag passed in
// must have at least four characters, since exactly four are compared.
bool tag_at(std::span<const std::uint8_t> bytes, std::string_view tag) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), tag.data(), 4) == 0;
}

// What a QXA4 record and a QXA6 window both require of the audio they describe.
bool audio_identity_valid(const PcmAudioRecord& audio) {
  // Nil UUIDs and a zero sequence are refused, but position may hold any value. The writers and
  // decoders both call this, so a limit changed here moves for both directions.
  return !audio.instance.is_nil() && !audio.runtime.is_nil() && audio.sequence != 0 && audio.age <= kMaxAudioAge;
}

// Counts single samples, not frames. Two samples make one frame, so the count has to be even and
// at least 2.
bool pcm_samples_valid(std::size_t count) { return count >= 2 && count <= kMaxAudioSamples && count % 2 == 0; }

// An empty list and an empty packet are both refused. Each packet's length is written in two
// bytes, so kMaxOpusPacketBytes must stay within 65535.
bool packets_valid(const std::vector<std::vector<std::uint8_t>>& packets) {
  return !packets.empty() && packets.size() <= kMaxOpusPackets &&
         std::all_of(packets.begin(), packets.end(),
                     [](const auto& packet) { return !packet.empty() && packet.size() <= kMaxOpusPacketBytes; });
}

// Looks only for the JPEG start marker FF D8 and end marker FF D9. The size test keeps the indexes
// in range, but the shortest input that can pass has four bytes, FF D8 FF D9, because in two or
// three bytes the markers would overlap and contradict each other.
bool jpeg_valid(std::span<const std::uint8_t> jpeg) {
  return jpeg.size() >= 2 && jpeg.size() <= kMaxJpegBytes && jpeg[0] == 0xFF && jpeg[1] == 0xD8 &&
         jpeg[jpeg.size() - 2] == 0xFF && jpeg[jpeg.size() - 1] == 0xD9;
}

// The frame may be smaller than the editor it shows but not larger, and both stay within the same
// maximum. Sequence and generation start from 1, as zero is refused.
bool frame_header_valid(const EditorFrameRecord& record) {
  return record.sequence != 0 && record.generation != 0 && record.width >= 1 && record.width <= kMaxEditorWidth &&
         record.height >= 1 && record.height <= kMaxEditorHeight && record.editor_width >= record.width &&
         record.editor_width <= kMaxEditorWidth && record.editor_height >= record.height &&
         record.editor_height <= kMaxEditorHeight;
}

// The signature and an IHDR of 13 bytes for an 8-bit RGBA image of the tile's size, not interlaced.
bool png_header_valid(const FrameTile& tile) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto& png = tile.png;
  // 33 bytes is the signature 8, chunk length 4, chunk type 4, IHDR data 13 and CRC 4. This test
  // has to come first, as the reads below go up to offset 28.
  if (png.size() < 33 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) return false;
  // PNG stores its integers big-endian, unlike the records around it, hence read_be here.
  if (base::read_be<std::uint32_t>(png, 8) != 13 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return false;
  return base::read_be<std::uint32_t>(png, 16) == tile.width && base::read_be<std::uint32_t>(png, 20) == tile.height && png[24] == 8 && png[25] == 6 &&
         png[26] == 0 && png[27] == 0 && png[28] == 0;
}

// Rounds up, so a partial tile at the edge counts as one. Were the tile size 64, a width of 130
// would give 193 / 64 = 3 tiles, the last only 2 wide.
std::uint32_t tiles_across(std::uint32_t size) { return (size + kEditorTileSize - 1) / kEditorTileSize; }

// A record's bytes on their own: what its writer appends, written into a fresh buffer.
template <class Record, base::Result<void, RelayError> (*write)(const Record&, std::vector<std::uint8_t>&)>
base::Result<std::vector<std::uint8_t>, RelayError> written_alone(const Record& record) {
  std::vector<std::uint8_t> out;
  if (auto written = write(record, out); !written) return std::unexpected(written.error());
  return out;
}

}  // namespace

// The count n is in bytes and is cut to what the span holds. A trailing odd byte is ignored: with
// n = 5 the loop takes offsets 0 and 2 and stops, giving two samples.
std::vector<std::int16_t> decode_pcm16_samples(std::span<const std::uint8_t> bytes, std::size_t n) {
  n = std::min(n, bytes.size());
  std::vector<std::int16_t> samples;
  samples.reserve(n / 2);
  for (std::size_t index = 0; 2 * index + 1 < n; ++index) {
    samples.push_back(static_cast<std::int16_t>(u16_at(bytes, 2 * index)));
  }
  return samples;
}

// ---- QXA4 -------------------------------------------------------------------------------------------

base::Result<void, RelayError> pcm_audio_record_write(const PcmAudioRecord& record, std::vector<std::uint8_t>& out) {
  // Nothing is appended until the record has passed, so a refused record leaves the buffer as it
  // was.
  if (!audio_identity_valid(record) || !pcm_samples_valid(record.samples.size())) return rejected();
  out.reserve(out.size() + kPcmHeaderBytes + 2 * record.samples.size());
  Writer writer(out);
  writer.tag("QXA4");
  writer.u32(1);
  writer.uuid(record.instance);
  writer.uuid(record.runtime);
  writer.u64(record.sequence);
  writer.u64(record.position);
  writer.u32(kMediaSampleRate);
  writer.u32(kMediaChannels);
  // The field holds frames, not samples: 960 samples are written as 480 frames, which the decoder
  // multiplies by 4 to get bytes.
  writer.u32(static_cast<std::uint32_t>(record.samples.size() / 2));
  writer.u32(record.age);
  writer.u32(0);
  writer.samples(record.samples);
  return {};
}

base::Result<std::vector<std::uint8_t>, RelayError> pcm_audio_record_encode(const PcmAudioRecord& record) {
  return written_alone<PcmAudioRecord, pcm_audio_record_write>(record);
}

base::Result<PcmAudioRecord, RelayError> pcm_audio_record_decode(std::span<const std::uint8_t> bytes) {
  // The shortest record carries one frame of 4 bytes. The lower bound also makes the fixed-offset
  // reads below valid.
  if (bytes.size() < kPcmHeaderBytes + 4 || bytes.size() > kPcmHeaderBytes + 2 * kMaxAudioSamples) return rejected();
  if (!tag_at(bytes, "QXA4") || u32_at(bytes, 4) != 1 || u32_at(bytes, 56) != kMediaSampleRate ||
      u32_at(bytes, 60) != kMediaChannels || u32_at(bytes, 72) != 0) {
    return rejected();
  }
  // Kept in 64 bits so that 4 * frames can't wrap. The exact size match then ties this untrusted
  // count to the bytes really present, before any samples are allocated.
  const std::uint64_t frames = u32_at(bytes, 64);
  if (bytes.size() != kPcmHeaderBytes + 4 * frames) return rejected();
  PcmAudioRecord record;
  record.instance = uuid_at(bytes, 8);
  record.runtime = uuid_at(bytes, 24);
  record.sequence = u64_at(bytes, 40);
  record.position = u64_at(bytes, 48);
  record.age = u32_at(bytes, 68);
  if (!audio_identity_valid(record) || !pcm_samples_valid(2 * frames)) return rejected();
  record.samples = decode_pcm16_samples(bytes.subspan(kPcmHeaderBytes), 4 * frames);
  return record;
}

// ---- QXA5 and QXA6 ----------------------------------------------------------------------------------

base::Result<void, RelayError> audio_window_record_write(const AudioWindowRecord& record,
                                                         std::vector<std::uint8_t>& out) {
  if (record.stream.is_nil() || record.epoch == 0) return rejected();
  // Remembered because the QXA5 path writes its header before the nested record has been checked;
  // a refusal there cuts the buffer back to this length, keeping earlier contents.
  const std::size_t start = out.size();
  Writer writer(out);
  // The presence of packets selects the format. Without them the PCM samples are sent as QXA5,
  // which has no place for reset; with them the samples are left out and reset is written.
  if (!record.packets) {
    writer.tag("QXA5");
    writer.u32(1);
    writer.uuid(record.stream);
    writer.u32(record.epoch);
    writer.u32(record.reserved);
    if (auto audio = pcm_audio_record_write(record.audio, out); !audio) {
      out.resize(start);
      return std::unexpected(audio.error());
    }
    return {};
  }
  const auto& packets = *record.packets;
  // All the QXA6 checks come before the first byte is written, so this path needs no rollback.
  if (!packets_valid(packets) || !audio_identity_valid(record.audio)) return rejected();
  writer.tag("QXA6");
  writer.u32(1);
  writer.uuid(record.stream);
  writer.u32(record.epoch);
  writer.u32(record.reserved);
  writer.uuid(record.audio.instance);
  writer.uuid(record.audio.runtime);
  writer.u64(record.audio.sequence);
  writer.u64(record.audio.position);
  writer.u32(kMediaSampleRate);
  writer.u32(kMediaChannels);
  writer.u32(static_cast<std::uint32_t>(packets.size() * kOpusFramesPerPacket));
  writer.u32(record.audio.age);
  writer.u32(record.reset ? 1 : 0);
  writer.u32(static_cast<std::uint32_t>(packets.size()));
  for (const auto& packet : packets) {
    writer.u16(static_cast<std::uint16_t>(packet.size()));
    writer.bytes(packet);
  }
  return {};
}

base::Result<std::vector<std::uint8_t>, RelayError> audio_window_record_encode(const AudioWindowRecord& record) {
  return written_alone<AudioWindowRecord, audio_window_record_write>(record);
}

base::Result<AudioWindowRecord, RelayError> audio_window_record_decode(std::span<const std::uint8_t> bytes) {
  AudioWindowRecord record;
  if (tag_at(bytes, "QXA6")) {
    constexpr std::size_t kLongest = kOpusHeaderBytes + kMaxOpusPackets * (2 + kMaxOpusPacketBytes);
    // The least a QXA6 record can hold after its header is one packet, a two-byte length and one
    // byte of data. The reset word must be 0 or 1.
    if (bytes.size() < kOpusHeaderBytes + 3 || bytes.size() > kLongest || u32_at(bytes, 4) != 1 ||
        u32_at(bytes, 80) != kMediaSampleRate || u32_at(bytes, 84) != kMediaChannels || u32_at(bytes, 96) > 1) {
      return rejected();
    }
    const std::uint32_t count = u32_at(bytes, 100);
    // The count is bounded before it is multiplied, and the frame field must agree with it, so the
    // two can't tell different durations.
    if (count < 1 || count > kMaxOpusPackets || u32_at(bytes, 88) != count * kOpusFramesPerPacket) return rejected();
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t at = kOpusHeaderBytes;
    for (std::uint32_t index = 0; index < count; ++index) {
      // Together with the check after the length is read, this keeps at within the input, so
      // bytes.size() - at can't wrap below zero.
      if (at + 2 > bytes.size()) return rejected();
      const std::size_t length = u16_at(bytes, at);
      at += 2;
      if (length < 1 || length > kMaxOpusPacketBytes || length > bytes.size() - at) return rejected();
      packets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
    // The packets must use up the input exactly; leftover bytes refuse the whole record.
    if (at != bytes.size()) return rejected();
    record.stream = uuid_at(bytes, 8);
    record.epoch = u32_at(bytes, 24);
    record.reserved = u32_at(bytes, 28);
    record.audio.instance = uuid_at(bytes, 32);
    record.audio.runtime = uuid_at(bytes, 48);
    record.audio.sequence = u64_at(bytes, 64);
    record.audio.position = u64_at(bytes, 72);
    record.audio.age = u32_at(bytes, 92);
    record.reset = u32_at(bytes, 96) == 1;
    if (record.stream.is_nil() || record.epoch == 0 || !audio_identity_valid(record.audio)) return rejected();
    record.packets = std::move(packets);
    return record;
  }
  if (tag_at(bytes, "QXA5")) {
    if (bytes.size() < kWindowHeaderBytes + kPcmHeaderBytes + 4 ||
        bytes.size() > kWindowHeaderBytes + kPcmHeaderBytes + 2 * kMaxAudioSamples || u32_at(bytes, 4) != 1) {
      return rejected();
    }
    // The nested decoder checks its own tag, leading word and exact length, so this branch only
    // has to validate the window fields. packets stays unset, which marks the record as PCM when
    // it is written again.
    auto audio = pcm_audio_record_decode(bytes.subspan(kWindowHeaderBytes));
    if (!audio) return std::unexpected(audio.error());
    record.stream = uuid_at(bytes, 8);
    record.epoch = u32_at(bytes, 24);
    record.reserved = u32_at(bytes, 28);
    if (record.stream.is_nil() || record.epoch == 0) return rejected();
    record.audio = std::move(*audio);
    return record;
  }
  return rejected();
}

// ---- QXR3 -------------------------------------------------------------------------------------------

base::Result<void, RelayError> editor_frame_record_write(const EditorFrameRecord& record,
                                                         std::vector<std::uint8_t>& out) {
  if (!frame_header_valid(record) || !jpeg_valid(record.jpeg)) return rejected();
  out.reserve(out.size() + kFrameHeaderBytes + record.jpeg.size());
  Writer writer(out);
  writer.tag("QXR3");
  writer.u32(1);
  writer.u32(record.sequence);
  writer.u32(record.generation);
  writer.u32(record.width);
  writer.u32(record.height);
  writer.u32(record.editor_width);
  writer.u32(record.editor_height);
  writer.u64(record.value);
  writer.bytes(record.jpeg);
  return {};
}

base::Result<std::vector<std::uint8_t>, RelayError> editor_frame_record_encode(const EditorFrameRecord& record) {
  return written_alone<EditorFrameRecord, editor_frame_record_write>(record);
}

base::Result<EditorFrameRecord, RelayError> editor_frame_record_decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderBytes + 4 || bytes.size() > kFrameHeaderBytes + kMaxJpegBytes ||
      !tag_at(bytes, "QXR3") || u32_at(bytes, 4) != 1) {
    return rejected();
  }
  EditorFrameRecord record;
  record.sequence = u32_at(bytes, 8);
  record.generation = u32_at(bytes, 12);
  record.width = u32_at(bytes, 16);
  record.height = u32_at(bytes, 20);
  record.editor_width = u32_at(bytes, 24);
  record.editor_height = u32_at(bytes, 28);
  record.value = u64_at(bytes, 32);
  const auto jpeg = bytes.subspan(kFrameHeaderBytes);
  // The JPEG is checked while still a view of the input and copied only once the record is
  // accepted.
  if (!frame_header_valid(record) || !jpeg_valid(jpeg)) return rejected();
  record.jpeg.assign(jpeg.begin(), jpeg.end());
  return record;
}

// ---- QXD4 -------------------------------------------------------------------------------------------

bool frame_delta_is_valid(const FrameDelta& delta) {
  // A base must be older than the frame itself. Base 0 is allowed and means there is no earlier
  // frame to build on, which the final return takes into account.
  if (delta.sequence == 0 || delta.geometry == 0 || delta.base >= delta.sequence) return false;
  if (delta.width < 1 || delta.width > kMaxEditorWidth || delta.height < 1 || delta.height > kMaxEditorHeight) {
    return false;
  }
  if (delta.source_width < delta.width || delta.source_width > kMaxEditorWidth || delta.source_height < delta.height ||
      delta.source_height > kMaxEditorHeight) {
    return false;
  }
  if (delta.tiles.size() > kMaxFrameDeltaTiles) return false;
  std::set<std::pair<std::uint32_t, std::uint32_t>> places;
  std::size_t total = 0;
  for (const auto& tile : delta.tiles) {
    // Order matters: x and y are tested against the frame size first, so the unsigned subtractions
    // below can't wrap. Tiles must start on a grid corner and fill their cell, shrinking only at
    // the right and bottom edges. The set refuses a second tile at the same place.
    if (tile.x >= delta.width || tile.y >= delta.height || tile.x % kEditorTileSize != 0 ||
        tile.y % kEditorTileSize != 0 || tile.width != std::min(delta.width - tile.x, kEditorTileSize) ||
        tile.height != std::min(delta.height - tile.y, kEditorTileSize) || !places.emplace(tile.x, tile.y).second ||
        !png_header_valid(tile)) {
      return false;
    }
    // The tile headers count towards the limit, so the total matches what follows the 64-byte
    // header and the decoder can apply the same limit to its input length.
    total += tile.png.size() + kTileHeaderBytes;
    if (total > kMaxFrameDeltaTileBytes) return false;
  }
  // With base 0 the whole picture has to be present. The tiles are already known to be distinct
  // and on the grid, so comparing their number with the grid's is enough. With any other base,
  // even an empty list passes.
  return delta.base != 0 || delta.tiles.size() == std::size_t{tiles_across(delta.width)} * tiles_across(delta.height);
}

base::Result<void, RelayError> frame_delta_write(const FrameDelta& delta, std::vector<std::uint8_t>& out) {
  if (!frame_delta_is_valid(delta)) return rejected();
  Writer writer(out);
  writer.tag("QXD4");
  writer.u32(1);
  writer.u32(delta.sequence);
  writer.u32(delta.geometry);
  writer.u32(delta.width);
  writer.u32(delta.height);
  writer.u32(delta.source_width);
  writer.u32(delta.source_height);
  writer.u64(delta.reserved);
  writer.u32(delta.base);
  writer.u32(static_cast<std::uint32_t>(delta.tiles.size()));
  writer.u32(delta.reserved_after_base);
  writer.u32(delta.encode_time);
  writer.u32(delta.age);
  writer.u32(delta.reserved_last);
  for (const auto& tile : delta.tiles) {
    writer.u32(tile.x);
    writer.u32(tile.y);
    writer.u32(tile.width);
    writer.u32(tile.height);
    writer.u32(static_cast<std::uint32_t>(tile.png.size()));
    writer.bytes(tile.png);
  }
  return {};
}

base::Result<std::vector<std::uint8_t>, RelayError> encode_frame_delta(const FrameDelta& delta) {
  return written_alone<FrameDelta, frame_delta_write>(delta);
}

base::Result<FrameDelta, RelayError> decode_frame_delta(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDeltaHeaderBytes || bytes.size() > kDeltaHeaderBytes + kMaxFrameDeltaTileBytes ||
      !tag_at(bytes, "QXD4") || u32_at(bytes, 4) != 1) {
    return rejected();
  }
  const std::uint32_t count = u32_at(bytes, 44);
  // Limits the loop before any tile is read; the full validation runs only after parsing.
  if (count > kMaxFrameDeltaTiles) return rejected();
  FrameDelta delta;
  delta.sequence = u32_at(bytes, 8);
  delta.geometry = u32_at(bytes, 12);
  delta.width = u32_at(bytes, 16);
  delta.height = u32_at(bytes, 20);
  delta.source_width = u32_at(bytes, 24);
  delta.source_height = u32_at(bytes, 28);
  // The reserved fields are kept and written back unchanged rather than required to be zero,
  // unlike the last header word of a QXA4 record.
  delta.reserved = u64_at(bytes, 32);
  delta.base = u32_at(bytes, 40);
  delta.reserved_after_base = u32_at(bytes, 48);
  delta.encode_time = u32_at(bytes, 52);
  delta.age = u32_at(bytes, 56);
  delta.reserved_last = u32_at(bytes, 60);
  std::size_t at = kDeltaHeaderBytes;
  for (std::uint32_t index = 0; index < count; ++index) {
    // at never passes the end of the input, so the subtraction can't wrap. The same holds for the
    // PNG length check below, made before the bytes are copied.
    if (bytes.size() - at < kTileHeaderBytes) return rejected();
    FrameTile tile;
    tile.x = u32_at(bytes, at);
    tile.y = u32_at(bytes, at + 4);
    tile.width = u32_at(bytes, at + 8);
    tile.height = u32_at(bytes, at + 12);
    const std::size_t length = u32_at(bytes, at + 16);
    at += kTileHeaderBytes;
    if (length > bytes.size() - at) return rejected();
    tile.png.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    delta.tiles.push_back(std::move(tile));
  }
  if (at != bytes.size() || !frame_delta_is_valid(delta)) return rejected();
  return delta;
}

// The label limit of 512 counts bytes, not characters, so text outside ASCII reaches it sooner.
bool editor_identity_is_valid(const EditorIdentity& identity) {
  return !identity.label.empty() && identity.label.size() <= 512 && base::is_valid_utf8(identity.label) &&
         !base::contains_control(identity.label) && !identity.source.is_nil() && !identity.instance.is_nil() &&
         !identity.runtime.is_nil() && identity.process_id != 0;
}

}  // namespace brindlex::remote_relay
