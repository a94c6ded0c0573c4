// The "MLB1" blob: its exact bytes, the strict reader, resampling on load and the size limit
// checked before anything is allocated.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "brindlex/test_support/realtime_probe.hpp"
#include "brindlex/voice_core/engine_state.hpp"
#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/voice_engine.hpp"
#include "test_banks.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::voice_core {
namespace {

VoiceEngine& inside(MurmelinEngine* engine) { return *reinterpret_cast<VoiceEngine*>(engine); }

struct Engine {
  MurmelinEngine* handle;
  explicit Engine(float rate = 48000) : handle(murmelin_engine_new(rate, 1)) {}
  ~Engine() { murmelin_engine_free(handle); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Asks for the size with a null buffer, then saves into a buffer of exactly that size. Nothing
  // may change the engine's bank or source between the two calls, or the sizes would differ.
  std::vector<std::uint8_t> save() const {
    std::vector<std::uint8_t> blob(murmelin_state_save(handle, nullptr, 0));
    EXPECT_EQ(murmelin_state_save(handle, blob.data(), blob.size()), blob.size());
    return blob;
  }
  MurmelinStatus status() const {
    MurmelinStatus status{};
    EXPECT_TRUE(murmelin_status_get(handle, &status));
    return status;
  }
};

// Writes blobs field by field, for versions and faults the engine never writes.
struct BlobWriter {
  // Each method appends to these bytes and returns the writer, so a blob is written as one chain
  // in the order of its fields.
  std::vector<std::uint8_t> bytes;
  BlobWriter& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  BlobWriter& u32(std::uint32_t v) {
    // Least significant byte first, whatever the byte order of the machine running the test.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  BlobWriter& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    return u32(static_cast<std::uint32_t>(v >> 32));
  }
  BlobWriter& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  // The header is 24 bytes: magic 4, version 4, rate 4, generation 8 and region count 4. The
  // offsets used to damage single bytes further down depend on this size.
  BlobWriter& header(std::uint32_t version, float rate) {
    for (char c : std::string("MLB1")) u8(static_cast<std::uint8_t>(c));
    return u32(version).f32(rate).u64(77).u32(3);
  }
  BlobWriter& pcm(std::uint32_t count, std::int16_t value = 1000) {
    u32(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(value));
      // The cast to unsigned before the shift gives the plain upper byte of the two's complement
      // pattern for negative samples too.
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    return *this;
  }
  // One take: version 1 has no enabled byte.
  BlobWriter& take(std::uint32_t version, std::uint8_t layer, float score, std::uint32_t samples, bool loop = false,
                   std::uint8_t enabled = 1, std::uint32_t loop_end = 400) {
    u8(60).u8(layer).u8(7).u8(loop ? 1 : 0);
    if (version == 2) u8(enabled);
    // In version 2 the fields before the samples take 29 bytes: 5 single bytes, the score, three
    // loop numbers, the loop's float and the sample count. Version 1 has 28.
    return f32(score).u32(loop ? 100 : 0).u32(loop ? loop_end : 0).u32(loop ? 20 : 0).f32(loop ? 0.9f : 0).pcm(samples);
  }
  // Key 60 gets `takes`, every other key none.
  BlobWriter& keys(std::uint32_t version, std::uint32_t takes, std::uint32_t samples = 500, bool loop = false) {
    u32(128);
    for (int key = 0; key < 128; ++key) {
      u32(key == 60 ? takes : 0);
      for (std::uint32_t t = 0; key == 60 && t < takes; ++t) take(version, 1, 0.7f, samples, loop);
    }
    return *this;
  }
};

TEST(StateBlob, TheEmptyBlobIs544Bytes) {
  Engine engine;
  const std::vector<std::uint8_t> blob = engine.save();
  // 24 bytes of header, 4 for the empty source's count, 4 for the number of keys and 128 * 4 for
  // the take counts make 544.
  ASSERT_EQ(blob.size(), 544u);
  // Magic, version 2, the bank's rate, generation 0 and region count 0, no source, 128 empty keys.
  BlobWriter expected;
  for (char c : std::string("MLB1")) expected.u8(static_cast<std::uint8_t>(c));
  expected.u32(2).f32(48000).u64(0).u32(0).pcm(0).keys(2, 0);
  EXPECT_EQ(blob, expected.bytes);
}

TEST(StateBlob, Pcm16RoundsHalfAwayFromZero) {
  // 0.5 * 32767 = 16383.5 goes to 16384 and its negative to -16384. Values beyond full scale are
  // clamped, and -32768 is never produced, so both signs share the scale of 32767.
  const std::vector<std::pair<float, std::int16_t>> cases{{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
                                                          {2.0f, 32767},  {-3.0f, -32767}, {0.0f, 0}};
  for (const auto& [sample, pcm] : cases) EXPECT_EQ(pcm16_of(sample), pcm) << sample;
  EXPECT_EQ(sample_of(32767), 1.0f);
  EXPECT_EQ(sample_of(-32767), -1.0f);
}

TEST(StateBlob, ASavedBankComesBackWithANewGeneration) {
  Engine source;
  auto bank = std::make_shared<VoiceBank>(make_empty_bank(48000, 99));
  bank->keys[60].push_back(testing::looped(testing::take_of(testing::tone(4800, 261.6f, 48000), 2, 0.8f)));
  bank->keys[60].push_back(testing::take_of(testing::tone(2400, 261.6f, 48000), 3, 0.6f));
  bank->keys[60][1].enabled = 0;
  bank->region_count = 4;
  // The summaries are derived from the takes, so they are built after the last change to the keys
  // and before the bank is published.
  build_key_summaries(*bank);
  inside(source.handle).publish_bank(bank);
  const std::vector<std::uint8_t> blob = source.save();
  // The empty blob's 544 bytes, 29 for each of the two takes, and two bytes for each of their 7200
  // samples.
  EXPECT_EQ(blob.size(), 544u + 2 * 29 + 2 * (4800 + 2400));

  Engine target;
  ASSERT_TRUE(murmelin_state_load(target.handle, blob.data(), blob.size()));
  const MurmelinStatus status = target.status();
  // The region count 4 is carried over as stored, not recounted from the two takes; the mapped key
  // count is 1 because both takes sit on key 60.
  EXPECT_EQ(std::tuple(status.state, status.error_code, status.region_count, status.mapped_key_count), std::tuple(3u, 0u, 4u, 1u));
  EXPECT_NE(status.bank_generation, bank->generation);
  const auto loaded = inside(target.handle).shared().bank.current();
  const KeySample& looped = loaded->keys[60][0];
  EXPECT_EQ(std::tuple(looped.has_loop, looped.loop_start, looped.loop_end, looped.crossfade, looped.layer, looped.enabled),
            std::tuple(1u, 1200u, 3600u, 64u, 2, 1));
  EXPECT_EQ(loaded->keys[60][1].enabled, 0);
  // Rounding to 16 bits costs at most half a step, so one step of 1/32767 is a sufficient
  // tolerance.
  for (std::size_t i = 0; i < 4800; ++i) EXPECT_NEAR((*looped.samples)[i], (*bank->keys[60][0].samples)[i], 1.0f / 32767) << i;
  EXPECT_EQ(target.save().size(), blob.size());
}

TEST(StateBlob, VersionOneLoadsEveryTakeEnabled) {
  Engine engine;
  const std::vector<std::uint8_t> blob = BlobWriter{}.header(1, 48000).pcm(10).keys(1, 2).bytes;
  ASSERT_TRUE(murmelin_state_load(engine.handle, blob.data(), blob.size()));
  const auto bank = inside(engine.handle).shared().bank.current();
  ASSERT_EQ(bank->keys[60].size(), 2u);
  EXPECT_EQ(std::tuple(bank->keys[60][0].enabled, bank->keys[60][1].enabled, bank->keys[60][0].recorded), std::tuple(1, 1, 1));
  EXPECT_FLOAT_EQ((*bank->keys[60][0].samples)[0], 1000.0f / 32767);
}

TEST(StateBlob, OtherRatesAreResampledTakesSourceAndLoops) {
  struct Case {
    float engine_rate, rate;
    std::size_t take_length, source_length;
    std::uint64_t loop_start, loop_end, crossfade;
  };
  // From 44.1 to 48 kHz everything grows by 1.0884 and is rounded: 500 samples become 544, and the
  // loop 100 to 400 with crossfade 20 becomes 109 to 435 with 22. A rate 0.4 Hz off the engine's
  // is taken as equal and changes nothing.
  for (const Case c : {Case{48000, 44100, 544, 1088, 109, 435, 22}, Case{44100, 44100.4f, 500, 1000, 100, 400, 20}}) {
    Engine engine(c.engine_rate);
    const std::vector<std::uint8_t> blob = BlobWriter{}.header(2, c.rate).pcm(1000).keys(2, 1, 500, true).bytes;
    ASSERT_TRUE(murmelin_state_load(engine.handle, blob.data(), blob.size())) << c.rate;
    const KeySample& take = inside(engine.handle).shared().bank.current()->keys[60][0];
    EXPECT_EQ(std::tuple(take.length, take.loop_start, take.loop_end, take.crossfade),
              std::tuple(c.take_length, c.loop_start, c.loop_end, c.crossfade))
        << c.rate;
    const std::lock_guard lock(inside(engine.handle).shared().source_mutex);
    EXPECT_EQ(inside(engine.handle).shared().source_audio.size(), c.source_length) << c.rate;
  }
}

TEST(StateBlob, LoopPointsOutsideTheTakeAreDropped) {
  Engine engine;
  BlobWriter writer;
  writer.header(2, 48000).pcm(0).u32(128);
  for (int key = 0; key < 128; ++key) {
    writer.u32(key == 60 ? 1 : 0);
    // The loop ends at 301 in a take of 300 samples. Only the loop is given up: the take still
    // loads, in contrast to the faults in the next test, which refuse the blob.
    if (key == 60) writer.take(2, 0, 0.5f, 300, true, 1, 301);
  }
  ASSERT_TRUE(murmelin_state_load(engine.handle, writer.bytes.data(), writer.bytes.size()));
  EXPECT_EQ(inside(engine.handle).shared().bank.current()->keys[60][0].has_loop, 0u);
}

TEST(StateBlob, AnythingOutOfPlaceRefusesTheWholeBlob) {
  const std::vector<std::uint8_t> good = BlobWriter{}.header(2, 48000).pcm(10).keys(2, 1).bytes;
  // Copies the good blob and changes one byte, so each such case has exactly one fault.
  auto with = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> bad = good;
    bad[at] = value;
    return bad;
  };
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  BlobWriter thirteen;
  thirteen.header(2, 48000).pcm(0).u32(128);
  for (int key = 0; key < 128; ++key) {
    thirteen.u32(key == 0 ? 13 : 0);
    for (int t = 0; key == 0 && t < 13; ++t) thirteen.take(2, 0, 0.5f, 1);
  }
  BlobWriter nan_score;
  nan_score.header(2, 48000).pcm(0).u32(128);
  for (int key = 0; key < 128; ++key) {
    nan_score.u32(key == 0 ? 1 : 0);
    if (key == 0) nan_score.take(2, 0, NAN, 1);
  }
  // Header 24, source count 4, ten source samples 20, key count 4, the zero take counts of keys 0
  // to 59, and key 60's own count: 296 bytes come before the take.
  const std::size_t first_take = 24 + 4 + 20 + 4 + 60 * 4 + 4;  // layer byte of key 60's take follows its note byte
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases{
      {"three bytes", {'M', 'L', 'B'}},
      {"wrong magic", with(3, '2')},
      {"version 3", with(4, 3)},
      {"version 0", with(4, 0)},
      {"rate 7999", BlobWriter{}.header(2, 7999).pcm(0).keys(2, 0).bytes},
      {"rate not a number", BlobWriter{}.header(2, NAN).pcm(0).keys(2, 0).bytes},
      {"127 keys", with(24 + 4 + 20, 127)},
      {"thirteen takes", thirteen.bytes},
      {"layer 4", with(first_take + 1, 4)},
      {"score not a number", nan_score.bytes},
      {"truncated", truncated},
      {"a byte left over", trailing},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 24)},
  };
  Engine engine;
  // Read before the first refusal; every bad blob must leave this generation and state 0 in place
  // and change only the error code.
  const std::uint64_t generation = engine.status().bank_generation;
  for (const auto& [name, blob] : cases) {
    EXPECT_FALSE(murmelin_state_load(engine.handle, blob.data(), blob.size())) << name;
    EXPECT_EQ(std::tuple(engine.status().error_code, engine.status().state, engine.status().bank_generation),
              std::tuple(10u, 0u, generation))
        << name;
  }
  // The undamaged blob loads, so the refusals above come from the changes made to it, and a
  // successful load clears the old error code.
  EXPECT_TRUE(murmelin_state_load(engine.handle, good.data(), good.size()));
  EXPECT_EQ(engine.status().error_code, 0u);
}

TEST(StateBlob, ASmallBlobThatWouldGrowPastTheLimitIsRefusedBeforeAnyAllocation) {
  // 3.5 M samples at 8 kHz are 168 M samples at 384 kHz.
  const std::vector<std::uint8_t> blob = BlobWriter{}.header(2, 8000).pcm(0).keys(2, 1, 3'500'000).bytes;
  Engine engine(384000);
  // Blob and engine exist before the probe starts, and the counts are read before the first
  // expectation, so only allocations made by the load are counted.
  test_support::RealtimeProbe probe;
  const bool loaded = murmelin_state_load(engine.handle, blob.data(), blob.size());
  const auto counts = probe.counts();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(engine.status().error_code, 10u);
  // The same blob into an 8 kHz engine stays within the limit.
  Engine same_rate(8000);
  EXPECT_TRUE(murmelin_state_load(same_rate.handle, blob.data(), blob.size()));
}

}  // namespace
}  // namespace brindlex::voice_core
