/*
 * Checks the broadcast stage through its C functions, from argument checks to the audio that
 * leaves it. The first tests cover prepare and the gain ramp, which work on the caller's buffers
 * in place. The later ones configure a stream and then look behind the C interface with
 * broadcast_stream_reader, whose state shows the input rate, the enabled flag and the frame
 * counters. Configure reads the runtime directory from the process environment, so those tests
 * point BRINDLEX_RUNTIME_DIR at a temporary folder first and restore it afterwards.
 */
#include "brindlex/plugin_core/broadcast.h"
#include "brindlex/plugin_core/broadcast_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <limits>
#include <memory>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

// Gives a stage back through the C interface that made it, so a test that leaves early on a failed
// ASSERT still frees it.
struct StageDeleter {
  void operator()(BrindlexBroadcastStage* stage) const { brindlex_broadcast_free(stage); }
};
using Stage = std::unique_ptr<BrindlexBroadcastStage, StageDeleter>;

// Uses EXPECT because ASSERT macros return without a value and cannot stand in a function that
// returns one. A refused prepare therefore marks the test as failed but still hands the stage
// back.
Stage prepared_stage(double rate = 48000, uint32_t block = 512, uint32_t channels = 2) {
  Stage stage(brindlex_broadcast_new());
  EXPECT_EQ(brindlex_broadcast_prepare(stage.get(), rate, block, channels), 0);
  return stage;
}

// One stage serves the whole table, so the refusals also come after successful prepares and must
// depend on the arguments alone.
TEST(BroadcastStage, PrepareRefusesWhatCannotBeProcessed) {
  Stage stage(brindlex_broadcast_new());
  // The rows sit on both sides of each limit: blocks of 1 and 1048576 frames pass while 0 and
  // 1048577 fail, and 1 and 64 channels pass while 0 and 65 fail. Rates that are zero, negative,
  // infinite or NaN give status 1.
  const struct {
    double rate;
    uint32_t block;
    uint32_t channels;
    int32_t status;
  } cases[] = {
      {48000, 512, 2, 0},      {48000, 1, 1, 0},       {48000, 1048576, 64, 0},
      {48000, 0, 2, 1},        {48000, 1048577, 2, 1}, {48000, 512, 0, 1},
      {48000, 512, 65, 1},     {0, 512, 2, 1},         {-44100, 512, 2, 1},
      {std::numeric_limits<double>::infinity(), 512, 2, 1}, {std::nan(""), 512, 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brindlex_broadcast_prepare(stage.get(), c.rate, c.block, c.channels), c.status)
        << c.rate << " " << c.block << " " << c.channels;
  }
  EXPECT_EQ(brindlex_broadcast_prepare(nullptr, 48000, 512, 2), 1);
}

// The statuses tell three refusals apart: 1 for a bad argument, 2 for a stage that was not
// prepared, and 3 for a block larger than the prepared size.
TEST(BroadcastStage, GainFunctionsReportTheirStatuses) {
  Stage fresh(brindlex_broadcast_new());
  std::vector<float> left(8, 1.0f), right(8, 1.0f);
  float* channels[] = {left.data(), right.data()};
  float* with_null[] = {left.data(), nullptr};
  EXPECT_EQ(brindlex_gain_set_target(nullptr, 0), 1);
  EXPECT_EQ(brindlex_gain_set_target(fresh.get(), std::nanf("")), 1);
  EXPECT_EQ(brindlex_gain_set_target(fresh.get(), std::numeric_limits<float>::infinity()), 1);
  EXPECT_EQ(brindlex_gain_apply(nullptr, channels, 2, 8), 1);
  EXPECT_EQ(brindlex_gain_apply(fresh.get(), nullptr, 2, 8), 1);
  // The stage is unprepared here too, yet the status is 1 and not 2, so the arguments are checked
  // before the stage's own state.
  EXPECT_EQ(brindlex_gain_apply(fresh.get(), channels, 0, 8), 1);
  EXPECT_EQ(brindlex_gain_apply(fresh.get(), channels, 2, 8), 2);

  Stage stage = prepared_stage(48000, 8, 2);
  // The array holds two pointers and the buffers eight samples, so the calls with 3 channels and
  // with 9 frames must be refused before anything past those ends is read.
  EXPECT_EQ(brindlex_gain_apply(stage.get(), channels, 3, 8), 3);
  EXPECT_EQ(brindlex_gain_apply(stage.get(), channels, 2, 9), 3);
  // The target has to differ from 0 dB: at unity gain left[0] would stay 1.0 even if the first
  // channel had been processed before the null second one was noticed.
  ASSERT_EQ(brindlex_gain_set_target(stage.get(), -20), 0);
  EXPECT_EQ(brindlex_gain_apply(stage.get(), with_null, 2, 8), 1);
  EXPECT_EQ(left[0], 1.0f) << "nothing may be written before the checks pass";
}

// Recomputes the ramp sample by sample. At 48000 Hz the 5 ms time constant is 240 samples, so the
// coefficient is exp(-1/240), about 0.99584. From gain 1 towards 0.001 the first output is 0.999 *
// 0.99584 + 0.001, about 0.99585.
TEST(BroadcastStage, GainMovesByTheOnePoleLawWithoutJumping) {
  const double rate = 48000;
  Stage stage = prepared_stage(rate, 512, 1);
  ASSERT_EQ(brindlex_gain_set_target(stage.get(), -60), 0);
  // With an input of ones, the output samples are the gain values themselves.
  std::vector<float> ones(512, 1.0f);
  float* channels[] = {ones.data()};
  ASSERT_EQ(brindlex_gain_apply(stage.get(), channels, 1, 512), 0);
  const double coefficient = std::exp(-1.0 / (0.005 * rate));
  const double target = std::pow(10.0, -60.0 / 20.0);
  double expected = 1.0;
  for (size_t i = 0; i < ones.size(); ++i) {
    expected = (expected - target) * coefficient + target;  // the first sample already moves
    ASSERT_NEAR(ones[i], expected, 1e-5) << i;
    if (i > 0) {
      // Strictly falling values rule out a gain that is held for several samples and then stepped,
      // which could stay inside the tolerance above.
      ASSERT_LT(ones[i], ones[i - 1]);
    }
  }
  // A value outside the range is clamped, so +20 dB behaves as +6 dB.
  ASSERT_EQ(brindlex_gain_set_target(stage.get(), 20), 0);
  ASSERT_EQ(brindlex_broadcast_prepare(stage.get(), rate, 512, 1), 0);  // snaps to the target
  // Four samples are enough only because prepare has snapped the gain. The earlier block ended
  // near 0.12, and a ramp from there would still be below 0.2 at the last sample.
  std::vector<float> unit(4, 1.0f);
  float* one[] = {unit.data()};
  ASSERT_EQ(brindlex_gain_apply(stage.get(), one, 1, 4), 0);
  // 6 dB is a factor of about 1.995, while 20 dB without the clamp would give 10.
  EXPECT_NEAR(unit[3], std::pow(10.0, 6.0 / 20.0), 1e-5);
}

// Sets or clears environment variables for its lifetime and puts back what was there.
class ScopedVariables {
 public:
  // A null value clears the variable. The names in one list must differ: a repeated name would
  // save the value just set by its first entry, and the destructor would end on that one.
  ScopedVariables(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* before = getenv(name);
      // The old value is copied into a string before the variable changes, because the text that
      // getenv points to may not survive setenv or unsetenv.
      saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // The environment belongs to the whole process, so nested objects must end in reverse order of
  // their creation, as block scopes make them do.
  ~ScopedVariables() {
    for (const auto& [name, before] : saved_) {
      if (before) {
        setenv(name.c_str(), before->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means that the variable was unset, which is kept apart from one set to an
  // empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* kIdentity = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// The capture state behind the running stream; a restart gives a new one.
const void* stream_state(const BrindlexBroadcastStage* stage) {
  // The reader is released on return, so the address is for comparing only. A freed state's
  // address could come up again in a new stream, which is why the tests hold a reader of the old
  // stream where they compare across a restart.
  auto reader = brindlex::plugin_core::broadcast_stream_reader(stage);
  return reader ? static_cast<const void*>(&reader->state()) : nullptr;
}

// Why the stage's last configure left it without a stream.
std::string failure_of(const BrindlexBroadcastStage* stage) {
  // The zeroed buffer reads as an empty string when the call has nothing to write.
  char text[512] = {};
  static_cast<void>(brindlex_broadcast_failure(stage, text, sizeof text));
  return text;
}

// Goes through the life of a stream: refused arguments, a first start, calls that must keep it,
// and changes that must restart or stop it.
TEST(BroadcastStage, ConfigureStartsAStreamOnlyForRealtimeWholeRatesAndAnIdentity) {
  // Declared before the variables and the stages, so it is destroyed after them and the folder
  // still exists while a stream shuts down.
  const brindlex::test_support::TemporaryFolder runtime("broadcast-runtime");
  const ScopedVariables variables{{"BRINDLEX_RUNTIME_DIR", runtime.path().c_str()}};
  Stage fresh(brindlex_broadcast_new());
  EXPECT_EQ(stream_state(fresh.get()), nullptr) << "a new stage has no stream";
  std::vector<float> samples(64, 0.5f);
  float* one[] = {samples.data()};
  brindlex_broadcast_push(fresh.get(), one, 1, 64);  // nothing to push to

  // Offline rendering never broadcasts, and is no failure to tell.
  struct Case {
    const char* name;
    const char* identity;
    double rate;
    // Taken as an integer flag. The value 0x101 is nonzero without being 1, so a comparison with
    // exactly 1 would miss it.
    int32_t non_realtime;
    const char* failure;
  };
  constexpr const char* kRate = "Unsupported capture sample rate";
  constexpr const char* kNotUuid = "the instance identity is not a UUID";
  for (const Case& c : {Case{"offline", kIdentity, 48000, 1, ""}, Case{"offline in the low byte", kIdentity, 48000, 0x101, ""},
                        Case{"fractional rate", kIdentity, 44100.5, 0, kRate}, Case{"rate too low", kIdentity, 7999, 0, kRate},
                        Case{"rate too high", kIdentity, 192001, 0, kRate}, Case{"NaN rate", kIdentity, std::nan(""), 0, kRate},
                        Case{"no identity", nullptr, 48000, 0, "the instance identity is missing"},
                        Case{"nil identity", "00000000-0000-0000-0000-000000000000", 48000, 0, kNotUuid},
                        Case{"not a UUID", "id", 48000, 0, kNotUuid}, Case{"invalid UTF-8", "\xff", 48000, 0, kNotUuid}}) {
    Stage stage = prepared_stage();
    // Starts a good stream in front of the refusal. Without it, the null state below would only
    // show that nothing had started, not that a running stream was stopped.
    ASSERT_TRUE(brindlex_broadcast_configure(stage.get(), kIdentity, 44100, 0)) << c.name;
    EXPECT_EQ(failure_of(stage.get()), "") << c.name;
    EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), c.identity, c.rate, c.non_realtime)) << c.name;
    EXPECT_EQ(stream_state(stage.get()), nullptr) << c.name << ": a refused configure stops the stream";
    EXPECT_EQ(failure_of(stage.get()), c.failure) << c.name;
  }
  EXPECT_FALSE(brindlex_broadcast_configure(nullptr, kIdentity, 48000, 0));

  Stage stage = prepared_stage();
  // The stage was prepared at 48000, so the 44100 read from the state below shows that the stream
  // takes its rate from configure and not from prepare.
  ASSERT_TRUE(brindlex_broadcast_configure(stage.get(), kIdentity, 44100.0, 0));
  const void* first = stream_state(stage.get());
  ASSERT_NE(first, nullptr);
  const auto first_reader = brindlex::plugin_core::broadcast_stream_reader(stage.get());  // a restart could not reuse it
  EXPECT_EQ(brindlex::plugin_core::broadcast_stream_reader(stage.get())->state().input_rate, 44100u);
  EXPECT_TRUE(brindlex::plugin_core::broadcast_stream_reader(stage.get())->state().enabled.load())
      << "the stream's audio-only mirror session switches the capture on";
  // That session's descriptor tells listeners where to connect, for as long as the stream runs.
  const auto descriptors = [&] {
    // Lists the folder afresh at each call. With the error code, a missing folder gives an empty
    // list instead of an exception, which the last check of this test accepts as well.
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path() / "daw-audio", ignored)) {
      found.push_back(entry.path());
    }
    return found;
  };
  ASSERT_EQ(descriptors().size(), 1U);
  EXPECT_TRUE(descriptors().front().filename().string().starts_with("6ba7b810-9dad-41d1-80b4-00c04fd430c8-"))
      << descriptors().front();
  EXPECT_TRUE(brindlex_broadcast_configure(stage.get(), kIdentity, 44100.0, 0));
  EXPECT_EQ(stream_state(stage.get()), first) << "unchanged arguments keep the stream";
  // Capitals, missing hyphens, braces and the URN prefix spell the same 16 bytes, so the
  // comparison with the running stream has to use the parsed identity and not the text.
  for (const char* form : {"6BA7B810-9DAD-41D1-80B4-00C04FD430C8", "6ba7b8109dad41d180b400c04fd430c8",
                           "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8"}) {
    EXPECT_TRUE(brindlex_broadcast_configure(stage.get(), form, 44100.0, 0)) << form;
    EXPECT_EQ(stream_state(stage.get()), first) << form << " names the same instance";
  }
  EXPECT_TRUE(brindlex_broadcast_configure(stage.get(), kIdentity, 48000.0, 0));
  EXPECT_EQ(brindlex::plugin_core::broadcast_stream_reader(stage.get())->state().input_rate, 48000u)
      << "a new rate restarts the stream";
  const brindlex::test_support::TemporaryFolder other("broadcast-runtime-other");
  {
    // Identity and rate stay the same in this block, so the changed directory is the one reason
    // left for a restart. Its end puts the first folder back into the environment.
    const ScopedVariables moved{{"BRINDLEX_RUNTIME_DIR", other.path().c_str()}};
    const auto held = brindlex::plugin_core::broadcast_stream_reader(stage.get());  // keeps the old state apart
    const void* before = stream_state(stage.get());
    EXPECT_TRUE(brindlex_broadcast_configure(stage.get(), kIdentity, 48000.0, 0));
    EXPECT_NE(stream_state(stage.get()), nullptr);
    EXPECT_NE(stream_state(stage.get()), before) << "another runtime directory restarts the stream";
  }
  {
    // The other two variables must go as well, because the runtime folder can also be derived from
    // XDG_DATA_HOME or HOME.
    const ScopedVariables nowhere{{"BRINDLEX_RUNTIME_DIR", nullptr}, {"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}};
    EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), kIdentity, 48000.0, 0)) << "no runtime directory";
    EXPECT_EQ(stream_state(stage.get()), nullptr);
  }
  // This looks in the first folder, which the stream left when it moved to the other one.
  EXPECT_TRUE(descriptors().empty()) << "a stopped stream's descriptor is gone";
}

// Where the stream's mirror session cannot start (its folder is taken by a file), no capture runs
// and the configure fails, also in place of a stream that ran.
TEST(BroadcastStage, ConfigureFailsAndCapturesNothingWithoutItsMirrorSession) {
  const brindlex::test_support::TemporaryFolder runtime("broadcast-runtime-blocked");
  // The temporary stream closes at the end of the statement, so the file is in place before any
  // configure looks at the folder.
  std::ofstream(runtime.path() / "daw-audio") << "not a folder";
  const brindlex::test_support::TemporaryFolder working("broadcast-runtime-working");
  // Lives outside the block below, so the stream started in the working folder is still running
  // when the blocked folder takes its place.
  Stage stage = prepared_stage();
  {
    const ScopedVariables variables{{"BRINDLEX_RUNTIME_DIR", working.path().c_str()}};
    ASSERT_TRUE(brindlex_broadcast_configure(stage.get(), kIdentity, 48000.0, 0));
    ASSERT_NE(stream_state(stage.get()), nullptr);
  }
  const ScopedVariables variables{{"BRINDLEX_RUNTIME_DIR", runtime.path().c_str()}};
  // The first attempt replaces a running stream and the second starts from none; both must fail in
  // the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(brindlex_broadcast_configure(stage.get(), kIdentity, 48000.0, 0)) << attempt;
    EXPECT_EQ(stream_state(stage.get()), nullptr) << attempt;
    EXPECT_NE(failure_of(stage.get()), "") << attempt << ": the mirror session's refusal is kept";
  }
}

// The calls cover the limits of a push: 8192 frames pass, while 0 or 8193 frames, a third channel,
// a null channel or a null array must leave the counter at 0.
TEST(BroadcastStage, PushFeedsTheStreamsCaptureWithinItsBounds) {
  const brindlex::test_support::TemporaryFolder runtime("broadcast-runtime");
  const ScopedVariables variables{{"BRINDLEX_RUNTIME_DIR", runtime.path().c_str()}};
  Stage stage = prepared_stage();
  ASSERT_TRUE(brindlex_broadcast_configure(stage.get(), kIdentity, 48000, 0));
  const auto reader = *brindlex::plugin_core::broadcast_stream_reader(stage.get());
  brindlex::plugin_host::outbound::outbound_audio_set_active(reader, true);
  // The buffers really hold 8193 samples, so the push that is one frame too long is refused for
  // its count and reads no foreign memory if the check fails.
  std::vector<float> left(8193, 0.5f), right(8193, -0.5f);
  float* stereo[] = {left.data(), right.data()};
  float* missing[] = {left.data(), nullptr};
  float* absent_first[] = {nullptr, right.data()};
  brindlex_broadcast_push(stage.get(), stereo, 2, 8193);
  brindlex_broadcast_push(stage.get(), stereo, 2, 0);
  brindlex_broadcast_push(stage.get(), stereo, 3, 64);
  brindlex_broadcast_push(stage.get(), missing, 2, 64);
  brindlex_broadcast_push(stage.get(), absent_first, 2, 64);
  brindlex_broadcast_push(stage.get(), nullptr, 2, 64);
  EXPECT_EQ(reader.state().pushed_frames.load(), 0u) << "pushes out of bounds are ignored";
  brindlex_broadcast_push(stage.get(), stereo, 2, 8192);
  EXPECT_EQ(reader.state().pushed_frames.load(), 8192u);
  // How the frames divide between captured and dropped depends on how fast the stream drains them,
  // so only the sum is fixed.
  EXPECT_EQ(reader.state().captured_frames.load() + reader.state().callback_dropped_frames.load(), 8192u);

  // A mono block goes out on both sides: the packets hold equal pairs.
  Stage mono_stage = prepared_stage();
  ASSERT_TRUE(brindlex_broadcast_configure(mono_stage.get(), kIdentity, 48000, 0));
  const auto mono_reader = *brindlex::plugin_core::broadcast_stream_reader(mono_stage.get());
  brindlex::plugin_host::outbound::outbound_audio_set_active(mono_reader, true);
  std::vector<float> ramp(256);
  // The samples differ from one frame to the next, from 0 up to 255/512, so equal pairs cannot
  // come from a constant signal or from neighbouring mono samples taken as left and right.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 512.0f;
  float* mono[] = {ramp.data()};
  std::optional<brindlex::plugin_host::outbound::OutboundAudioChunk> chunk;
  (void)brindlex::test_support::eventually([&] {
    // A packet may need more than one block, so the poll pushes again until eight blocks of 256
    // frames are in, then only waits for the stream to deliver.
    if (mono_reader.state().pushed_frames.load() < 2048) brindlex_broadcast_push(mono_stage.get(), mono, 1, 256);
    chunk = brindlex::plugin_host::outbound::outbound_audio_read_after(mono_reader, 0, {}, {});
    return chunk.has_value();
  });
  ASSERT_TRUE(chunk.has_value());
  // The samples are interleaved, so index i is the left side of a frame and i + 1 its right side.
  for (size_t i = 0; i < chunk->samples.size(); i += 2) ASSERT_EQ(chunk->samples[i], chunk->samples[i + 1]) << i;
}

}  // namespace
