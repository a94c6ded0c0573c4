#pragma once
// The binary media records that carry audio and editor images to guests, and arrive in the same form
// from the plugin's local media endpoint. All numbers are little-endian; a UUID is its 16 bytes in the
// order of its text. Every refusal is RelayError.
//
//   "QXA4"  PcmAudioRecord     48 kHz stereo 16-bit audio            (GuestReply Audio)
//   "QXA5"  AudioWindowRecord  a stream window holding a QXA4 record (GuestReply AudioWindow)
//   "QXA6"  AudioWindowRecord  a stream window of 1 to 5 Opus packets
//   "QXR3"  EditorFrameRecord  one JPEG image of the editor          (GuestReply Frame)
//   "QXD4"  FrameDelta         PNG tiles newer than a base           (GuestReply Update)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/records.hpp"
#include "brindlex/remote_relay/relay_error.hpp"

namespace brindlex::remote_relay {

inline constexpr std::uint32_t kMediaSampleRate = 48000;
inline constexpr std::uint32_t kMediaChannels = 2;
inline constexpr std::size_t kMaxAudioSamples = 9600;  // 4,800 stereo frames, 100 ms
inline constexpr std::uint32_t kMaxAudioAge = 200000;   // microseconds
inline constexpr std::size_t kOpusFramesPerPacket = 960;
inline constexpr std::size_t kMaxOpusPackets = 5;
inline constexpr std::size_t kMaxOpusPacketBytes = 1275;
inline constexpr std::size_t kMaxFrameDeltaTiles = 130;
inline constexpr std::size_t kMaxFrameDeltaTileBytes = 262144;  // the sum of (PNG + 20) over the tiles
inline constexpr std::size_t kMaxJpegBytes = 262144;
inline constexpr std::uint32_t kMaxEditorWidth = 1600;
inline constexpr std::uint32_t kMaxEditorHeight = 1200;
inline constexpr std::uint32_t kEditorTileSize = 128;

// "QXA4": one chunk of audio.
struct PcmAudioRecord {
  base::Uuid instance;
  base::Uuid runtime;
  std::uint64_t sequence = 0;
  std::uint64_t position = 0;  // the first sample frame within the source's audio
  std::uint32_t age = 0;       // microseconds, at most kMaxAudioAge
  std::vector<std::int16_t> samples;  // interleaved left/right
  friend bool operator==(const PcmAudioRecord&, const PcmAudioRecord&) = default;
};

// "QXA5" (no packets: the audio's samples) or "QXA6" (packets: the samples are not carried).
struct AudioWindowRecord {
  base::Uuid stream;
  std::uint32_t epoch = 0;
  std::uint32_t reserved = 0;  // carried through
  PcmAudioRecord audio;
  std::optional<std::vector<std::vector<std::uint8_t>>> packets;  // 1 to 5 of 1 to 1,275 bytes, 20 ms each
  bool reset = false;  // the Opus encoder was reset before the first packet
  friend bool operator==(const AudioWindowRecord&, const AudioWindowRecord&) = default;
};

// "QXR3": the editor as one JPEG image.
struct EditorFrameRecord {
  std::uint32_t sequence = 0;
  std::uint32_t generation = 0;  // of the editor's geometry
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t editor_width = 0;  // of the editor the image shows: the image may be smaller
  std::uint32_t editor_height = 0;
  std::uint64_t value = 0;  // carried through
  std::vector<std::uint8_t> jpeg;
  friend bool operator==(const EditorFrameRecord&, const EditorFrameRecord&) = default;
};

struct FrameTile {
  std::vector<std::uint8_t> png;  // 8-bit RGBA
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameTile&, const FrameTile&) = default;
};

// "QXD4": the tiles that take a guest holding `base` to `sequence`; base 0 is a full frame.
struct FrameDelta {
  std::vector<FrameTile> tiles;
  std::uint64_t reserved = 0;
  std::uint32_t sequence = 0;
  std::uint32_t geometry = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t base = 0;
  std::uint32_t reserved_after_base = 0;
  std::uint32_t encode_time = 0;  // microseconds
  std::uint32_t age = 0;          // microseconds
  std::uint32_t reserved_last = 0;
  friend bool operator==(const FrameDelta&, const FrameDelta&) = default;
};

// n / 2 signed 16-bit samples read little-endian from the first n bytes; an odd last byte is left.
std::vector<std::int16_t> decode_pcm16_samples(std::span<const std::uint8_t> bytes, std::size_t n);

// Writers append to `out` and write nothing when they refuse; readers take one whole record.
base::Result<void, RelayError> pcm_audio_record_write(const PcmAudioRecord& record, std::vector<std::uint8_t>& out);
base::Result<std::vector<std::uint8_t>, RelayError> pcm_audio_record_encode(const PcmAudioRecord& record);
base::Result<PcmAudioRecord, RelayError> pcm_audio_record_decode(std::span<const std::uint8_t> bytes);

base::Result<void, RelayError> audio_window_record_write(const AudioWindowRecord& record, std::vector<std::uint8_t>& out);
base::Result<std::vector<std::uint8_t>, RelayError> audio_window_record_encode(const AudioWindowRecord& record);
// "QXA5" or "QXA6", by the tag.
base::Result<AudioWindowRecord, RelayError> audio_window_record_decode(std::span<const std::uint8_t> bytes);

base::Result<void, RelayError> editor_frame_record_write(const EditorFrameRecord& record, std::vector<std::uint8_t>& out);
base::Result<std::vector<std::uint8_t>, RelayError> editor_frame_record_encode(const EditorFrameRecord& record);
base::Result<EditorFrameRecord, RelayError> editor_frame_record_decode(std::span<const std::uint8_t> bytes);

// The delta's own consistency: sizes and sequences, the tile grid, each PNG's header (8-bit RGBA of
// the tile's size), at most 256 KiB of tile records, and a full frame holding every tile.
[[nodiscard]] bool frame_delta_is_valid(const FrameDelta& delta);
base::Result<void, RelayError> frame_delta_write(const FrameDelta& delta, std::vector<std::uint8_t>& out);
base::Result<std::vector<std::uint8_t>, RelayError> encode_frame_delta(const FrameDelta& delta);
base::Result<FrameDelta, RelayError> decode_frame_delta(std::span<const std::uint8_t> bytes);

// A label of 1 to 512 bytes without control characters, non-nil ids and a process id.
[[nodiscard]] bool editor_identity_is_valid(const EditorIdentity& identity);

}  // namespace brindlex::remote_relay
