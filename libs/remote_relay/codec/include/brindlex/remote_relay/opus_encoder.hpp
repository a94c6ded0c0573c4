#pragma once
// The publisher's Opus encoder: one audio chunk (a QXA4 record) into 1 to 5 packets of 20 ms. The
// encoder's state runs on across consecutive chunks of one stream and is reset on a change of stream
// or a gap; the same chunk asked for twice is answered from the last result. One thread uses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/remote_relay/media_records.hpp"
#include "brindlex/remote_relay/relay_error.hpp"

namespace brindlex::remote_relay {

struct OpusPackets {
  std::vector<std::vector<std::uint8_t>> packets;  // 1 to 5, in time order
  bool reset = false;                              // the encoder state was reset before the first
  friend bool operator==(const OpusPackets&, const OpusPackets&) = default;
};

inline constexpr std::size_t kOpusBlockSamples = 2 * kOpusFramesPerPacket;  // 1,920 interleaved samples

class OpusChunkEncoder {
 public:
  // 48 kHz stereo for general audio at 160 kbit/s, music, constrained variable bit rate, complexity 8.
  static base::Result<OpusChunkEncoder, RelayError> create();

  OpusChunkEncoder(OpusChunkEncoder&&) noexcept;
  OpusChunkEncoder& operator=(OpusChunkEncoder&&) noexcept;
  ~OpusChunkEncoder();

  // `stream_key` is the epoch of the stream the chunk belongs to. The chunk needs non-nil ids, a
  // sequence, an age of at most 200,000 and a sample count that is a non-zero multiple of 1,920 up to
  // 9,600.
  base::Result<OpusPackets, RelayError> encode(const PcmAudioRecord& chunk, std::uint32_t stream_key);

 private:
  struct State;
  explicit OpusChunkEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

inline base::Result<OpusChunkEncoder, RelayError> opus_chunk_encoder_new() { return OpusChunkEncoder::create(); }
inline base::Result<OpusPackets, RelayError> opus_chunk_encode(OpusChunkEncoder& encoder, const PcmAudioRecord& chunk,
                                                               std::uint32_t stream_key) {
  return encoder.encode(chunk, stream_key);
}

}  // namespace brindlex::remote_relay
