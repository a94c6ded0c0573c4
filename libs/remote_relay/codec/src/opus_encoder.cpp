/*
 * Turns chunks of 16-bit PCM into Opus packets, one packet per fixed-size block, with a single
 * encoder whose history runs on from chunk to chunk. State remembers where the next chunk should
 * start, so encode can tell a continuation from a break and reset the encoder at a break. It also
 * keeps the last chunk's result, so that asking again for the same chunk does not advance the
 * encoder a second time.
 */
#include "brindlex/remote_relay/opus_encoder.hpp"

#include <opus/opus.h>

#include <array>

namespace brindlex::remote_relay {

namespace {

// Lets unique_ptr release the encoder through the Opus library, which allocated it.
struct EncoderFree {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

// Identifies the chunk behind the cached result; the sample values themselves are not kept or
// compared.
struct CachedChunk {
  std::uint64_t sequence = 0;
  std::uint64_t position = 0;
  std::size_t samples = 0;
};

}  // namespace

struct OpusChunkEncoder::State {
  std::unique_ptr<OpusEncoder, EncoderFree> encoder;
  std::uint32_t stream_key = 0;
  // Until the first chunk succeeds this is false, so a first stream key of 0, equal to the initial
  // stream_key, still causes a reset.
  bool has_next = false;
  // Counted in sample pairs, not in single samples.
  std::uint64_t next_position = 0;
  CachedChunk cached_chunk;
  std::optional<OpusPackets> cached_result;
  std::array<float, kOpusBlockSamples> block{};
  std::array<unsigned char, kMaxOpusPacketBytes> packet{};
};

OpusChunkEncoder::OpusChunkEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The special members are defaulted here, where State is complete and can be destroyed. A
// moved-from encoder has no State, so encode must not be called on it.
OpusChunkEncoder::OpusChunkEncoder(OpusChunkEncoder&&) noexcept = default;
OpusChunkEncoder& OpusChunkEncoder::operator=(OpusChunkEncoder&&) noexcept = default;
OpusChunkEncoder::~OpusChunkEncoder() = default;

base::Result<OpusChunkEncoder, RelayError> OpusChunkEncoder::create() {
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderFree> encoder(
      opus_encoder_create(static_cast<opus_int32>(kMediaSampleRate), static_cast<int>(kMediaChannels),
                          OPUS_APPLICATION_AUDIO, &error));
  if (error != OPUS_OK || !encoder) return std::unexpected(RelayError{});
  OpusEncoder* raw = encoder.get();
  // In this order; the first that fails frees the encoder.
  if (opus_encoder_ctl(raw, OPUS_SET_BITRATE(160000)) != OPUS_OK ||
      opus_encoder_ctl(raw, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)) != OPUS_OK ||
      opus_encoder_ctl(raw, OPUS_SET_VBR(1)) != OPUS_OK || opus_encoder_ctl(raw, OPUS_SET_VBR_CONSTRAINT(1)) != OPUS_OK ||
      opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(8)) != OPUS_OK) {
    return std::unexpected(RelayError{});
  }
  auto state = std::make_unique<State>();
  state->encoder = std::move(encoder);
  return OpusChunkEncoder(std::move(state));
}

base::Result<OpusPackets, RelayError> OpusChunkEncoder::encode(const PcmAudioRecord& chunk, std::uint32_t stream_key) {
  const std::size_t count = chunk.samples.size();
  // Only whole blocks are accepted, since each one fills exactly one packet and nothing is carried
  // over to the next call.
  if (chunk.instance.is_nil() || chunk.runtime.is_nil() || chunk.sequence == 0 || count == 0 ||
      count > kMaxAudioSamples || count % kOpusBlockSamples != 0 || chunk.age > kMaxAudioAge) {
    return std::unexpected(RelayError{});
  }
  State& state = *state_;
  const bool same_stream = stream_key == state.stream_key;
  // A repeat gets the same packets and the same reset flag. Encoding it again would give different
  // packets, because the encoder's history has moved on.
  if (same_stream && state.cached_result && state.cached_chunk.sequence == chunk.sequence &&
      state.cached_chunk.position == chunk.position && state.cached_chunk.samples == count) {
    return *state.cached_result;
  }
  OpusPackets result;
  // True for the first chunk, a changed stream key, or any gap or step back in position; the flag
  // is returned with the packets.
  result.reset = !(same_stream && state.has_next && chunk.position == state.next_position);
  if (result.reset && opus_encoder_ctl(state.encoder.get(), OPUS_RESET_STATE) != OPUS_OK) {
    return std::unexpected(RelayError{});
  }
  for (std::size_t start = 0; start < count; start += kOpusBlockSamples) {
    for (std::size_t index = 0; index < kOpusBlockSamples; ++index) {
      // Scales to the range Opus expects: -32768 becomes -1.0 and 16384 becomes 0.5.
      state.block[index] = static_cast<float>(chunk.samples[start + index]) / 32768.0F;
    }
    // Opus takes the frame size per channel, while the packet buffer's size caps the output.
    const opus_int32 written =
        opus_encode_float(state.encoder.get(), state.block.data(), static_cast<int>(kOpusFramesPerPacket),
                          state.packet.data(), static_cast<opus_int32>(state.packet.size()));
    if (written < 0) return std::unexpected(RelayError{});
    result.packets.emplace_back(state.packet.begin(), state.packet.begin() + written);
  }
  // Reached only when every block was encoded, so a failed chunk is neither cached nor counted as
  // the previous one.
  state.stream_key = stream_key;
  state.has_next = true;
  // Two samples make one position step: 1920 samples at position 0 put the next chunk at 960.
  state.next_position = chunk.position + count / 2;
  state.cached_chunk = {chunk.sequence, chunk.position, count};
  state.cached_result = result;
  return result;
}

}  // namespace brindlex::remote_relay
