/*
 * Turns a voice bank and its source recording into a byte blob, and such a blob back into a bank
 * and source. Writing appends the fields in a fixed order. Reading runs one parser twice over the
 * same bytes, first to check them and add up the sizes, then to build. Nothing in the blob names
 * its fields, so the write order and the read order must change together, along with the version.
 * If the stored rate differs from the engine's, audio and loop points are scaled by the same
 * ratio. Audio is stored as 16-bit samples, so a round trip rounds it.
 */
#include "brindlex/voice_core/engine_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "brindlex/base/byte_order.hpp"

namespace brindlex::voice_core {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'M', 'L', 'B', '1'};
constexpr float kMinRate = 8000;
constexpr float kMaxRate = 384000;

// The blob's integers are little-endian; floats travel as their bits, PCM as 16-bit samples.
class Writer {
 public:
  explicit Writer(std::size_t reserve) { bytes_.reserve(reserve); }
  void u8(std::uint8_t v) { out_.le(v); }
  void u32(std::uint32_t v) { out_.le(v); }
  void u64(std::uint64_t v) { out_.le(v); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void pcm(std::span<const float> samples) {
    // The count field has 32 bits, so a longer span is cut and the count still matches the samples
    // that follow it.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples.size(), UINT32_MAX));
    u32(count);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 2 * std::size_t{count});
    for (std::uint32_t i = 0; i < count; ++i) {
      base::write_le(bytes_, at + 2 * std::size_t{i}, static_cast<std::uint16_t>(pcm16_of(samples[i])));
    }
  }
  // Moves the buffer out, so the writer is finished after this call.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  // Writes into bytes_, which has to be declared first because members are initialised in order of
  // declaration.
  base::ByteWriter out_{bytes_};
};

// Every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes), in_(bytes) {}
  [[nodiscard]] bool at_end() const { return in_.at_end(); }
  bool u8(std::uint8_t& v) { return in_.le(v); }
  bool u32(std::uint32_t& v) { return in_.le(v); }
  bool u64(std::uint64_t& v) { return in_.le(v); }
  bool f32(float& v) {
    std::uint32_t bits = 0;
    if (!u32(bits)) return false;
    v = std::bit_cast<float>(bits);
    return true;
  }
  // A PCM block's samples, left in place: where they start and how many.
  bool pcm(std::size_t& start, std::uint32_t& count) {
    if (!u32(count)) return false;
    start = in_.position();
    // A count that promises more bytes than remain fails here, before memory is allocated for it.
    return in_.skip(2 * std::size_t{count});
  }
  // Expects the start and count that a successful pcm() gave; the range is not checked again here.
  [[nodiscard]] std::vector<float> samples(std::size_t start, std::uint32_t count) const {
    std::vector<float> out(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      out[i] = sample_of(static_cast<std::int16_t>(base::read_le<std::uint16_t>(bytes_, start + 2 * std::size_t{i})));
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  base::ByteReader in_;
};

struct TakeHeader {
  // Version 1 blobs carry no enabled byte, so their takes keep this default and load as enabled.
  std::uint8_t source_note = 0, layer = 0, recorded = 0, has_loop = 0, enabled = 1;
  float score = 0;
  std::uint32_t loop_start = 0, loop_end = 0, crossfade = 0;
  float loop_score = 0;
};

// Reads the fields in the order write_state_blob writes them. Loop points are not judged here,
// since they can only be compared with the audio after resampling.
bool read_take_header(Reader& reader, std::uint32_t version, TakeHeader& take) {
  if (!reader.u8(take.source_note) || !reader.u8(take.layer) || !reader.u8(take.recorded) || !reader.u8(take.has_loop)) return false;
  if (version >= 2 && !reader.u8(take.enabled)) return false;
  return reader.f32(take.score) && reader.u32(take.loop_start) && reader.u32(take.loop_end) && reader.u32(take.crossfade) &&
         reader.f32(take.loop_score) && take.layer <= 3 && std::isfinite(take.score) && std::isfinite(take.loop_score);
}

// Zero and negative values give 0, because converting a negative double to an unsigned integer is
// undefined.
std::uint64_t rounded(double value) { return value <= 0 ? 0 : static_cast<std::uint64_t>(std::round(value)); }

// One pass over the blob. Without `out` it only checks the blob and the sizes it would make;
// with `out` it builds them, which the caller does only after a checking pass succeeded.
bool parse(std::span<const std::uint8_t> blob, float engine_rate, DecodedState* out) {
  Reader reader(blob);
  std::array<std::uint8_t, 4> magic{};
  for (std::uint8_t& byte : magic) {
    if (!reader.u8(byte)) return false;
  }
  std::uint32_t version = 0;
  float rate = 0;
  std::uint64_t generation = 0;
  std::uint32_t region_count = 0;
  if (magic != kMagic || !reader.u32(version) || (version != 1 && version != 2)) return false;
  // The rate is a divisor below, so zero, negative and non-finite values have to be refused first.
  if (!reader.f32(rate) || !std::isfinite(rate) || rate < kMinRate || rate > kMaxRate) return false;
  if (!reader.u64(generation) || !reader.u32(region_count)) return false;
  // Rates within half a hertz count as equal and the audio is kept sample for sample. From 44100
  // to 48000 the ratio is about 1.088, and 44100 samples become 48000.
  const bool resample = std::fabs(rate - engine_rate) > 0.5f;
  const double ratio = static_cast<double>(engine_rate) / static_cast<double>(rate);
  // Both what is stored and what the load makes of it stay within the limit.
  std::uint64_t stored_total = 0;
  std::uint64_t made_total = 0;
  // Both totals are needed because resampling can grow the audio: from 8000 to 48000 Hz, a block
  // of 1000 samples adds 1000 to the stored total and 6000 to the made one. The caller stops at
  // the first false, so the sums cannot run far past the limit.
  auto count_block = [&](std::uint32_t count) {
    stored_total += count;
    made_total += resample ? resampled_length(count, ratio) : count;
    return stored_total <= kMaxStateSamples && made_total <= kMaxStateSamples;
  };

  // Only the place of the source audio is noted here; its samples are built at the end.
  std::size_t source_start = 0;
  std::uint32_t source_count = 0;
  if (!reader.pcm(source_start, source_count) || !count_block(source_count)) return false;
  std::uint32_t key_count = 0;
  if (!reader.u32(key_count) || key_count != kKeyCount) return false;
  // The bank is made for the engine's rate, not the blob's, as the takes are brought to that rate.
  // The stored generation is read only to step past it.
  if (out != nullptr) out->bank = make_empty_bank(engine_rate, 0);
  for (std::size_t key = 0; key < kKeyCount; ++key) {
    std::uint32_t take_count = 0;
    if (!reader.u32(take_count) || take_count > kMaxTakesPerKey) return false;
    for (std::uint32_t t = 0; t < take_count; ++t) {
      TakeHeader header;
      std::size_t start = 0;
      std::uint32_t count = 0;
      if (!read_take_header(reader, version, header) || !reader.pcm(start, count) || !count_block(count)) return false;
      // The checking pass ends here for a take: its header is read and its samples are counted,
      // with no audio allocated.
      if (out == nullptr) continue;
      std::vector<float> audio = reader.samples(start, count);
      // Widened to 64 bits, since a 32-bit position scaled by a ratio above 1 may no longer fit in
      // 32.
      std::uint64_t loop_start = header.loop_start, loop_end = header.loop_end, crossfade = header.crossfade;
      if (resample) {
        audio = resample_linear(audio, ratio);
        loop_start = rounded(static_cast<double>(loop_start) * ratio);
        loop_end = rounded(static_cast<double>(loop_end) * ratio);
        crossfade = rounded(static_cast<double>(crossfade) * ratio);
      }
      KeySample take;
      take.length = audio.size();
      // A loop that does not fit the audio is dropped and the take is kept. The test runs on the
      // scaled values, because the points are rounded one by one. With start 200, end 600 and
      // crossfade 500 the loop goes, as its 400 samples are shorter than the crossfade.
      if (header.has_loop == 1 && loop_start < loop_end && loop_end <= take.length && loop_end - loop_start >= crossfade) {
        take.has_loop = 1;
        take.loop_start = loop_start;
        take.loop_end = loop_end;
        take.crossfade = crossfade;
        take.loop_score = header.loop_score;
      }
      take.samples = std::make_shared<const std::vector<float>>(std::move(audio));
      // The header check only made sure the score is finite, so the range is enforced here.
      take.score = std::clamp(header.score, 0.0f, 1.0f);
      take.recorded = header.recorded != 0 ? 1 : 0;
      take.enabled = header.enabled;
      take.layer = header.layer;
      take.source_note = header.source_note;
      out->bank.keys[key].push_back(std::move(take));
    }
  }
  // Bytes left after the last take mean that the layout was misread or is not this one, so the
  // blob is refused.
  if (!reader.at_end()) return false;
  if (out != nullptr) {
    out->bank.region_count = static_cast<std::int32_t>(region_count);
    std::vector<float> source = reader.samples(source_start, source_count);
    out->source = resample ? resample_linear(source, ratio) : std::move(source);
    // Summaries are not stored in the blob but derived from the keys, so the takes must be in
    // place first.
    build_key_summaries(out->bank);
  }
  return true;
}

}  // namespace

std::int16_t pcm16_of(float sample) noexcept {
  // Half away from zero by truncating after adding a signed half; in double the sum is exact.
  // A sample that is not a number is stored as 0.
  if (!(sample == sample)) return 0;
  // Without the test above, a NaN would pass through clamp and its conversion would be undefined.
  // A sample of 0.5 scales to 16383.5 and gives 16384, and -0.5 gives -16384. Results stay within
  // -32767 to 32767.
  const double scaled = static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32767.0;
  return static_cast<std::int16_t>(scaled + (scaled < 0 ? -0.5 : 0.5));
}

// Uses the same scale as pcm16_of. A stored -32768, which pcm16_of does not make, comes out
// slightly below -1.
float sample_of(std::int16_t pcm) noexcept { return static_cast<float>(pcm) / 32767.0f; }

std::uint64_t resampled_length(std::uint64_t length, double ratio) noexcept {
  if (length == 0) return 0;
  // Audio that is not empty keeps at least one sample: one sample at ratio 0.25 rounds to 0 and is
  // raised to 1. The size check in parse and the allocation in resample_linear both use this
  // function, so they agree.
  return std::max<std::uint64_t>(1, rounded(static_cast<double>(length) * ratio));
}

std::vector<float> resample_linear(std::span<const float> x, double ratio) {
  std::vector<float> y(resampled_length(x.size(), ratio));
  const std::size_t last = x.empty() ? 0 : x.size() - 1;
  for (std::size_t k = 0; k < y.size(); ++k) {
    // Position of output k in the input: at ratio 2, output 3 lies at 1.5, halfway between x[1]
    // and x[2].
    const double p = static_cast<double>(k) / ratio;
    const auto i = static_cast<std::size_t>(p);
    // Past the end the last sample is held. Two samples at ratio 2 make four, and output 3 at
    // position 1.5 takes x[1] for both neighbours.
    const float a = x[std::min(i, last)];
    const float b = x[std::min(i + 1, last)];
    y[k] = a + (b - a) * static_cast<float>(p - static_cast<double>(i));
  }
  return y;
}

std::vector<std::uint8_t> write_state_blob(std::span<const float> source, const VoiceBank& bank) {
  std::size_t take_samples = 0;
  std::size_t takes = 0;
  for (const auto& key : bank.keys) {
    takes += key.size();
    for (const KeySample& take : key) take_samples += take.samples ? take.samples->size() : 0;
  }
  // An estimate that saves reallocations; one that is too low only lets the vector grow. A take
  // needs 29 bytes beside its samples: five single bytes and six fields of four.
  Writer writer(64 + 2 * (source.size() + take_samples) + 40 * takes);
  for (std::uint8_t byte : kMagic) writer.u8(byte);
  // The takes below are written with the enabled byte, which the reader expects from version 2 on.
  writer.u32(kStateVersion);
  writer.f32(bank.sample_rate);
  writer.u64(bank.generation);
  writer.u32(static_cast<std::uint32_t>(bank.region_count));
  writer.pcm(source);
  writer.u32(static_cast<std::uint32_t>(bank.keys.size()));
  for (const auto& key : bank.keys) {
    writer.u32(static_cast<std::uint32_t>(key.size()));
    for (const KeySample& take : key) {
      // Without a loop the loop fields are still written, as zeros, because the reader expects a
      // header of fixed size.
      const bool loop = take.has_loop != 0;
      writer.u8(take.source_note);
      writer.u8(take.layer);
      writer.u8(take.recorded);
      writer.u8(loop ? 1 : 0);
      writer.u8(take.enabled);
      writer.f32(take.score);
      writer.u32(loop ? static_cast<std::uint32_t>(take.loop_start) : 0);
      writer.u32(loop ? static_cast<std::uint32_t>(take.loop_end) : 0);
      writer.u32(loop ? static_cast<std::uint32_t>(take.crossfade) : 0);
      writer.f32(loop ? take.loop_score : 0.0f);
      // The take's length and its vector may disagree, and first() needs a count within the span,
      // so the smaller one counts. A take without samples writes an empty block.
      const std::span<const float> audio =
          take.samples ? std::span<const float>(*take.samples).first(std::min<std::size_t>(take.length, take.samples->size()))
                       : std::span<const float>();
      writer.pcm(audio);
    }
  }
  return writer.take();
}

std::expected<DecodedState, StateRefusal> read_state_blob(std::span<const std::uint8_t> blob, float engine_rate) {
  // The first pass refuses a bad blob before audio is built, so the caller gets a complete state
  // or none.
  if (!parse(blob, engine_rate, nullptr)) return std::unexpected(StateRefusal::refused);
  DecodedState state;
  if (!parse(blob, engine_rate, &state)) return std::unexpected(StateRefusal::refused);
  return state;
}

}  // namespace brindlex::voice_core
