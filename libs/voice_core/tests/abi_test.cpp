// The C interface: null handles, refusals, the two-call lists, take switching, copies that must
// fit whole, and the status record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/voice_engine.hpp"
#include "test_banks.hpp"

// Defined in the C test source. Without C linkage the linker would look for a C++ mangled name and
// not find it.
extern "C" int c_caller_round_trip(void);

namespace brindlex::voice_core {
namespace {

// The layouts are asserted on the C++ side as well, because the C and C++ translation units are
// compiled separately and must agree on each offset. The reserved field at 28 fills the gap before
// bank_generation, which sits on an 8-byte boundary at 32.
static_assert(sizeof(MurmelinStatus) == 56 && alignof(MurmelinStatus) == 8);
static_assert(offsetof(MurmelinStatus, state) == 0 && offsetof(MurmelinStatus, detected_note) == 4 &&
              offsetof(MurmelinStatus, detected_cents) == 8 && offsetof(MurmelinStatus, pitch_confidence) == 12 &&
              offsetof(MurmelinStatus, input_level_db) == 16 && offsetof(MurmelinStatus, capture_seconds) == 20 &&
              offsetof(MurmelinStatus, progress) == 24 && offsetof(MurmelinStatus, reserved) == 28 &&
              offsetof(MurmelinStatus, bank_generation) == 32 && offsetof(MurmelinStatus, mapped_key_count) == 40 &&
              offsetof(MurmelinStatus, region_count) == 44 && offsetof(MurmelinStatus, error_code) == 48);
// The byte-sized fields end with reserved at offset 7, so sample_rate starts at 8 with no hidden
// padding before it.
static_assert(sizeof(MurmelinTakeInfo) == 32 && offsetof(MurmelinTakeInfo, take) == 1 && offsetof(MurmelinTakeInfo, recorded) == 6 &&
              offsetof(MurmelinTakeInfo, reserved) == 7 && offsetof(MurmelinTakeInfo, sample_rate) == 8 &&
              offsetof(MurmelinTakeInfo, score) == 12 && offsetof(MurmelinTakeInfo, length) == 16 &&
              offsetof(MurmelinTakeInfo, loop_start) == 20 && offsetof(MurmelinTakeInfo, loop_end) == 24 &&
              offsetof(MurmelinTakeInfo, crossfade) == 28);
static_assert(sizeof(MurmelinKeyTake) == 16 && offsetof(MurmelinKeyTake, enabled) == 4 && offsetof(MurmelinKeyTake, score) == 8 &&
              offsetof(MurmelinKeyTake, seconds) == 12);
static_assert(sizeof(KeySummary) == 12 && offsetof(KeySummary, source_note) == 1 && offsetof(KeySummary, take_count) == 2 &&
              offsetof(KeySummary, layer_count) == 3 && offsetof(KeySummary, best_score) == 4 &&
              offsetof(KeySummary, has_loop) == 8 && offsetof(KeySummary, has_recorded) == 9 &&
              offsetof(KeySummary, low_quality) == 10 && offsetof(KeySummary, enabled_count) == 11);
static_assert(sizeof(MurmelinMidiEvent) == 12 && offsetof(MurmelinMidiEvent, kind) == 4 && offsetof(MurmelinMidiEvent, data2) == 9 &&
              offsetof(MurmelinMidiEvent, channel) == 10 && offsetof(MurmelinMidiEvent, all_channels) == 11);

// Looks behind the opaque handle. This holds only as long as the C interface hands out a pointer
// to the VoiceEngine itself, and it must not be called with a null handle.
VoiceEngine& inside(MurmelinEngine* engine) { return *reinterpret_cast<VoiceEngine*>(engine); }

// Owns one handle for the length of a test. Copying is deleted because two copies would free the
// same engine twice.
struct Engine {
  MurmelinEngine* handle;
  explicit Engine(float rate = 48000, std::uint32_t seconds = 1) : handle(murmelin_engine_new(rate, seconds)) {}
  ~Engine() { murmelin_engine_free(handle); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // The record starts zeroed, so a failed read is reported by the expectation and still returns
  // defined values.
  MurmelinStatus status() const {
    MurmelinStatus status{};
    EXPECT_TRUE(murmelin_status_get(handle, &status));
    return status;
  }
  // Ten keys of three takes each: 30 takes, all enabled.
  void publish_thirty_takes() {
    // The number comes from the engine's own counter, as for any new bank, so the renderer can
    // tell this bank from the ones before it.
    auto bank = std::make_shared<VoiceBank>(make_empty_bank(48000, inside(handle).next_generation()));
    for (std::size_t key = 50; key < 60; ++key) {
      for (int t = 0; t < 3; ++t) bank->keys[key].push_back(testing::looped(testing::take_of(testing::tone(4800, 300, 48000), 0, 0.7f)));
    }
    // Has to come before publishing: the exchange holds banks as const, and the key map is read
    // from these summaries.
    build_key_summaries(*bank);
    inside(handle).publish_bank(bank);
  }
};

TEST(MurmelinAbi, TheHeaderServesACCaller) { EXPECT_EQ(c_caller_round_trip(), 1); }

// Each entry point must accept a null handle: the ones that return bool give false, the counts and
// lengths give 0. The last two calls return nothing, so they pass by not crashing.
TEST(MurmelinAbi, ANullHandleDoesNothing) {
  MurmelinStatus status{};
  float sample = 0;
  std::uint8_t byte = 0;
  EXPECT_FALSE(murmelin_engine_process(nullptr, &sample, &sample, nullptr, nullptr, &sample, &sample, 1, nullptr, 0));
  EXPECT_FALSE(murmelin_monitor_process(nullptr, &sample, &sample, 1));
  EXPECT_EQ(murmelin_monitor_pitch(nullptr), 0.0f);
  // Joined with ||, so a single true from any of these calls fails the expectation, though the
  // message does not say which call it was.
  EXPECT_FALSE(murmelin_capture_start(nullptr) || murmelin_capture_stop(nullptr) || murmelin_capture_abort(nullptr) ||
               murmelin_panic(nullptr) || murmelin_audio_import(nullptr, &sample, 1, 48000) || murmelin_bank_rebuild(nullptr) ||
               murmelin_bank_reset(nullptr) || murmelin_status_get(nullptr, &status) || murmelin_take_preview(nullptr, 60, 0) ||
               murmelin_take_configure(nullptr, 60, 0, 1) || murmelin_state_load(nullptr, &byte, 1));
  EXPECT_EQ(murmelin_take_list(nullptr, nullptr, 0) + murmelin_keymap_get(nullptr, nullptr, 0) +
                murmelin_key_takes(nullptr, 60, nullptr, 0) + murmelin_sample_copy(nullptr, 60, 0, &sample, 1) +
                murmelin_state_save(nullptr, &byte, 1),
            0u);
  murmelin_param_set(nullptr, 0, 1);
  murmelin_engine_free(nullptr);
}

TEST(MurmelinAbi, CreationAndParameters) {
  EXPECT_EQ(murmelin_engine_new(7999, 60), nullptr);
  EXPECT_EQ(murmelin_engine_new(384001, 60), nullptr);
  EXPECT_EQ(murmelin_engine_new(NAN, 60), nullptr);
  Engine engine(48000, 0);
  // Zero seconds was raised to one, hence 48000 * 1 samples.
  EXPECT_EQ(inside(engine.handle).shared().capture_capacity, 48000u);
  auto slot = [&](std::uint32_t index) { return inside(engine.handle).shared().parameters[index].load(); };
  murmelin_param_set(engine.handle, 41, 0.25f);
  EXPECT_EQ(slot(41), 0.25f);
  // Values that are not finite must leave the 0.25 in slot 41, and the write to index 42 must not
  // land in any slot. The loop below leaves out the last slot because this test changed it.
  for (const float bad : {NAN, INFINITY, -INFINITY}) murmelin_param_set(engine.handle, 41, bad);
  murmelin_param_set(engine.handle, 42, 3.0f);
  EXPECT_EQ(slot(41), 0.25f);
  for (std::uint32_t i = 0; i < kParameterCount - 1; ++i) EXPECT_EQ(slot(i), kInitialParameters[i]) << i;
}

TEST(MurmelinAbi, ListsAreCalledTwiceAndCopyNoMoreThanTheCapacity) {
  Engine engine;
  EXPECT_EQ(murmelin_take_list(engine.handle, nullptr, 0), 0u);
  engine.publish_thirty_takes();
  // Eleven entries, but only a capacity of 10 is passed. The eleventh holds key 200 as a mark that
  // must survive the copy.
  std::vector<MurmelinTakeInfo> ten(11);
  ten[10].key = 200;
  EXPECT_EQ(murmelin_take_list(engine.handle, nullptr, 0), 30u);
  // The return value is the full count, not the number copied, so a caller can size its array with
  // a first call that passes null and 0.
  EXPECT_EQ(murmelin_take_list(engine.handle, ten.data(), 10), 30u);
  // The list runs by key and then by take. With three takes to a key, entry 3 is the first take of
  // key 51 and entry 9 the first of key 53.
  EXPECT_EQ(std::tuple(ten[0].key, ten[0].take, ten[3].key, ten[3].take, ten[9].key, ten[9].take, ten[10].key),
            std::tuple(50, 0, 51, 0, 53, 0, 200));
  EXPECT_EQ(std::tuple(ten[1].enabled, ten[1].has_loop, ten[1].length, ten[1].loop_start, ten[1].loop_end, ten[1].sample_rate),
            std::tuple(1, 1, 4800u, 1200u, 3600u, 48000.0f));
  std::vector<KeySummary> summaries(10);
  EXPECT_EQ(murmelin_keymap_get(engine.handle, summaries.data(), 10), 10u);
  EXPECT_EQ(std::tuple(summaries[9].key, summaries[9].take_count), std::tuple(59, 3));
  std::vector<MurmelinKeyTake> takes(3);
  EXPECT_EQ(murmelin_key_takes(engine.handle, 52, takes.data(), 3), 3u);
  // 4800 samples at 48000 Hz last 0.1 s.
  EXPECT_EQ(std::tuple(takes[2].key, takes[2].take, takes[2].seconds), std::tuple(52, 2, 0.1f));
  EXPECT_EQ(murmelin_key_takes(engine.handle, 61, takes.data(), 3), 0u);
  EXPECT_EQ(engine.status().mapped_key_count, 10u);
}

TEST(MurmelinAbi, TakeSwitchingPublishesACopyOfTheSameGeneration) {
  Engine engine;
  engine.publish_thirty_takes();
  const std::uint64_t generation = engine.status().bank_generation;
  // Asking for the state a take already has counts as success.
  EXPECT_TRUE(murmelin_take_configure(engine.handle, 50, 0, 1));  // already on
  EXPECT_TRUE(murmelin_take_configure(engine.handle, 50, 0, 0));
  EXPECT_TRUE(murmelin_take_configure(engine.handle, 50, 1, 0));
  // Taken after two of the three takes on key 50 went off, leaving take 2 as the last one enabled.
  // Holding this pointer also keeps the bank alive for the comparisons below.
  const auto before = inside(engine.handle).shared().bank.current();
  EXPECT_FALSE(murmelin_take_configure(engine.handle, 50, 2, 0));  // the key's last enabled take
  // The same pointer shows that the refused call published nothing at all, not even an equal copy.
  EXPECT_EQ(inside(engine.handle).shared().bank.current(), before);
  EXPECT_FALSE(murmelin_take_configure(engine.handle, 50, 3, 0));
  EXPECT_FALSE(murmelin_take_configure(engine.handle, 61, 0, 1));
  // An unchanged generation matters to render, which clears the vocoder and reverb when the number
  // changes. Switching a take therefore does not cut their tails.
  EXPECT_EQ(engine.status().bank_generation, generation);
  // Disabled takes leave the list: 30 - 2 = 28.
  EXPECT_EQ(murmelin_take_list(engine.handle, nullptr, 0), 28u);
  KeySummary summary{};
  // Room for one summary, yet the result is still all 10 keys; key 50 keeps its entry, now with
  // one take enabled.
  ASSERT_EQ(murmelin_keymap_get(engine.handle, &summary, 1), 10u);
  EXPECT_EQ(summary.enabled_count, 1);
  // The copy shares the sample arrays.
  EXPECT_EQ(before->keys[51][0].samples, inside(engine.handle).shared().bank.current()->keys[51][0].samples);
  float sample = 0;
  // Copying refuses a disabled take, while the preview below still accepts the same one.
  EXPECT_EQ(murmelin_sample_copy(engine.handle, 50, 0, &sample, 1), 0u);  // disabled
  EXPECT_TRUE(murmelin_take_preview(engine.handle, 50, 0));
  EXPECT_FALSE(murmelin_take_preview(engine.handle, 50, 3));
}

TEST(MurmelinAbi, ASampleCopyOneShortWritesNothing) {
  Engine engine;
  engine.publish_thirty_takes();
  // Filled with 7.0 so that even a partial write would show up in the count.
  std::vector<float> room(4800, 7.0f);
  // One sample short: the call returns the length it needs and leaves the buffer alone. A caller
  // must compare the result with its capacity before using the data.
  EXPECT_EQ(murmelin_sample_copy(engine.handle, 55, 1, room.data(), 4799), 4800u);
  EXPECT_EQ(std::count(room.begin(), room.end(), 7.0f), 4800);
  EXPECT_EQ(murmelin_sample_copy(engine.handle, 55, 1, room.data(), 4800), 4800u);
  EXPECT_EQ(room, *inside(engine.handle).shared().bank.current()->keys[55][1].samples);
  EXPECT_EQ(murmelin_sample_copy(engine.handle, 55, 1, nullptr, 0), 4800u);
  EXPECT_EQ(murmelin_sample_copy(engine.handle, 55, 3, room.data(), 4800), 0u);
  std::vector<std::uint8_t> blob(10, 9);
  // Saving the state follows the same rule: a blob that does not fit is not cut off, and the ten
  // bytes stay 9.
  const std::uint64_t length = murmelin_state_save(engine.handle, blob.data(), blob.size());
  EXPECT_GT(length, 10u);
  EXPECT_EQ(blob, std::vector<std::uint8_t>(10, 9));
}

TEST(MurmelinAbi, RenderRefusesZeroFramesAndMissingBuffers) {
  Engine engine;
  // The outputs start at 5.0, a value that shows whether a refused call touched them.
  std::vector<float> in(64, 0.1f), left(64, 5.0f), right(64, 5.0f);
  EXPECT_FALSE(murmelin_engine_process(engine.handle, in.data(), in.data(), nullptr, nullptr, left.data(), right.data(), 0, nullptr, 0));
  EXPECT_FALSE(murmelin_engine_process(engine.handle, nullptr, in.data(), nullptr, nullptr, left.data(), right.data(), 64, nullptr, 0));
  EXPECT_FALSE(murmelin_engine_process(engine.handle, in.data(), in.data(), nullptr, nullptr, left.data(), nullptr, 64, nullptr, 0));
  EXPECT_EQ(left[0], 5.0f);
  // A null event pointer with a count of 5 is accepted and renders as a block without events.
  EXPECT_TRUE(murmelin_engine_process(engine.handle, in.data(), in.data(), nullptr, nullptr, left.data(), right.data(), 64, nullptr, 5));
  // Silence despite an input of 0.1: render_frame uses the voice only as the vocoder's modulator
  // and never passes it straight to the output.
  EXPECT_EQ(left[0], 0.0f);
  EXPECT_FALSE(murmelin_monitor_process(engine.handle, in.data(), in.data(), 0));
}

TEST(MurmelinAbi, AFullCaptureBufferAddsOneHundredToTheCode) {
  Engine engine(48000, 1);
  ASSERT_TRUE(murmelin_capture_start(engine.handle));
  EXPECT_EQ(engine.status().state, 1u);
  std::vector<float> in(4800, 0.2f), out(4800);
  // Ten blocks of 4800 fill the 48000 samples exactly, but copy_capture reports full only when a
  // block does not fit. The eleventh finds no room, sets the flag and disarms.
  for (int block = 0; block < 11; ++block) {
    ASSERT_TRUE(murmelin_engine_process(engine.handle, in.data(), in.data(), nullptr, nullptr, out.data(), out.data(), 4800, nullptr, 0));
  }
  const MurmelinStatus status = engine.status();
  EXPECT_EQ(status.error_code, 100u);
  EXPECT_FLOAT_EQ(status.capture_seconds, 1.0f);
  EXPECT_FALSE(inside(engine.handle).shared().capture_armed.load());
  EXPECT_TRUE(murmelin_capture_abort(engine.handle));
  // Aborting clears the code, the state and the captured length together. A second abort has
  // nothing left to stop and returns false.
  EXPECT_EQ(std::tuple(engine.status().error_code, engine.status().state, engine.status().capture_seconds), std::tuple(0u, 0u, 0.0f));
  EXPECT_FALSE(murmelin_capture_abort(engine.handle));
}

}  // namespace
}  // namespace brindlex::voice_core
