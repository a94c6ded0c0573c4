// Capture, import, rebuild and the analysis worker through the C interface, and the live pitch
// correction.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "brindlex/voice_core/engine_state.hpp"
#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/voice_engine.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

constexpr float kRate = 48000;

// The C handle is the engine's own address, so the tests can reach the shared state behind the
// interface.
VoiceEngine& inside(MurmelinEngine* engine) { return *reinterpret_cast<VoiceEngine*>(engine); }

MurmelinStatus status_of(MurmelinEngine* engine) {
  MurmelinStatus status{};
  EXPECT_TRUE(murmelin_status_get(engine, &status));
  return status;
}

// Waits for the running analysis to end; the time-out only keeps a broken run from hanging.
MurmelinStatus wait_for_analysis(MurmelinEngine* engine, std::vector<float>* progress = nullptr) {
  // Polls without a pause while the state is 2, noting each change of progress. The last value is
  // added once more after the loop, so it may appear twice in a row, which a sortedness check
  // accepts. After a time-out the returned state is still 2, and the caller's expectation on the
  // state reports it.
  MurmelinStatus status{};
  (void)test_support::eventually(
      [&] {
        status = status_of(engine);
        if (status.state != 2) return true;
        if (progress != nullptr && (progress->empty() || progress->back() != status.progress)) progress->push_back(status.progress);
        return false;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(0));
  if (progress != nullptr) progress->push_back(status.progress);
  return status;
}

// Watches the worker's own flag instead of the state: after a state load the state is already 3
// while the older run may still be going.
void wait_for_worker(MurmelinEngine* engine) {
  (void)test_support::eventually([&] { return inside(engine).shared().worker_done.load(); }, std::chrono::seconds(120));
}

std::size_t source_length(MurmelinEngine* engine) {
  EngineShared& shared = inside(engine).shared();
  const std::lock_guard lock(shared.source_mutex);
  return shared.source_audio.size();
}

// Renders `samples` frames of voice input in blocks, so that an armed capture records them.
void sing(MurmelinEngine* engine, std::size_t samples, float level = 0.0f) {
  // The last block may be shorter than the others: 7199 frames go in as 4800 and then 2399, so
  // take lengths are exact to the sample. The same buffer feeds both input channels.
  std::vector<float> in(4800, level), out(4800);
  while (samples > 0) {
    const std::size_t frames = std::min<std::size_t>(samples, in.size());
    ASSERT_TRUE(murmelin_engine_process(engine, in.data(), in.data(), nullptr, nullptr, out.data(), out.data(), frames, nullptr, 0));
    samples -= frames;
  }
}

// Owns the handle and frees it at the end of the test. Copying is deleted because two copies would
// free the same engine twice.
struct Engine {
  MurmelinEngine* handle;
  explicit Engine(std::uint32_t seconds = 20) : handle(murmelin_engine_new(kRate, seconds)) {}
  ~Engine() { murmelin_engine_free(handle); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// Built on first use and then shared by the tests, which only read it.
const std::vector<float>& three_note_phrase() {
  static const std::vector<float> phrase = testing::phrase({57.0f, 60.0f, 64.0f}, 0.8f, 0.25f, kRate);
  return phrase;
}

TEST(EngineAnalysis, ImportAndRebuildReachReadyThroughTheProgressMilestones) {
  Engine engine;
  const std::vector<float>& phrase = three_note_phrase();
  ASSERT_TRUE(murmelin_audio_import(engine.handle, phrase.data(), phrase.size(), kRate));
  std::vector<float> progress;
  const MurmelinStatus ready = wait_for_analysis(engine.handle, &progress);
  EXPECT_EQ(std::tuple(ready.state, ready.error_code, ready.progress, ready.region_count), std::tuple(3u, 0u, 1.0f, 3u));
  EXPECT_GT(ready.mapped_key_count, 3u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Progress may be seen at up to 0.3, between 0.35 and 0.55, or at exactly 1. A value in one of
  // the gaps, such as 0.32 or 0.8, means that a stage reports outside its share.
  for (const float p : progress) {
    EXPECT_TRUE(p <= 0.3f || (p >= 0.35f && p <= 0.55f) || p == 1.0f) << p;
  }
  // The buffer has room for all 128 MIDI keys; the returned count then cuts it down to the entries
  // that were written.
  std::vector<KeySummary> keys(128);
  keys.resize(murmelin_keymap_get(engine.handle, keys.data(), keys.size()));
  for (const KeySummary& key : keys) {
    EXPECT_GE(key.key, 24);
    EXPECT_LE(key.key, 108);
  }
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const KeySummary& k) { return k.key == 60 && k.has_recorded == 1; }));

  ASSERT_TRUE(murmelin_bank_rebuild(engine.handle));
  const MurmelinStatus rebuilt = wait_for_analysis(engine.handle);
  EXPECT_EQ(rebuilt.state, 3u);
  EXPECT_GT(rebuilt.bank_generation, ready.bank_generation);
}

TEST(EngineAnalysis, SourcesWithoutANoteFailAndKeepTheOldBank) {
  Engine engine;
  const std::vector<float>& phrase = three_note_phrase();
  ASSERT_TRUE(murmelin_audio_import(engine.handle, phrase.data(), phrase.size(), kRate));
  // The generation of the bank from the good import. Each failure below must still report this
  // number, which shows that no failed run has published a bank.
  const std::uint64_t playing = wait_for_analysis(engine.handle).bank_generation;
  struct Case {
    const char* name;
    std::vector<float> source;
  };
  for (const Case& c : {Case{"silence", std::vector<float>(48000, 0.0f)}, Case{"noise", testing::white_noise(96000, 0.3f)}}) {
    // The import itself succeeds here, since length, rate and samples are acceptable. That there
    // is no note emerges only in the analysis, which ends in state 4 with code 2.
    ASSERT_TRUE(murmelin_audio_import(engine.handle, c.source.data(), c.source.size(), kRate)) << c.name;
    const MurmelinStatus failed = wait_for_analysis(engine.handle);
    EXPECT_EQ(std::tuple(failed.state, failed.error_code, failed.bank_generation), std::tuple(4u, 2u, playing)) << c.name;
  }
  // A take shorter than 150 ms: refused at the stop with code 1.
  ASSERT_TRUE(murmelin_capture_start(engine.handle));
  // At 48 kHz 150 ms are 7200 frames, so this take is one frame too short.
  sing(engine.handle, 7199);
  EXPECT_FALSE(murmelin_capture_stop(engine.handle));
  const MurmelinStatus short_take = status_of(engine.handle);
  EXPECT_EQ(std::tuple(short_take.state, short_take.error_code, short_take.bank_generation), std::tuple(4u, 1u, playing));
}

TEST(EngineAnalysis, ImportRefusals) {
  Engine engine;
  std::vector<float> sound(48000 * 2, 0.0f);
  struct Case {
    const char* name;
    std::size_t count;
    float rate;
    std::uint32_t code;
  };
  // Each case lies just past a limit: 150 ms at 8 kHz are 1200 samples, so 1199 fail, and 180 s
  // are 1,440,000, so one more fails. The duration is judged at the source's own rate.
  for (const Case& c : {Case{"rate too low", 48000, 7999, 5}, Case{"rate too high", 48000, 384001, 5},
                        Case{"shorter than 150 ms", 1199, 8000, 5},
                        Case{"longer than 180 s at 8 kHz", 8000 * 180 + 1, 8000, 6}}) {
    std::vector<float> samples(c.count, 0.0f);
    EXPECT_FALSE(murmelin_audio_import(engine.handle, samples.data(), samples.size(), c.rate)) << c.name;
    EXPECT_EQ(status_of(engine.handle).error_code, c.code) << c.name;
  }
  // One NaN among 96000 samples is enough to refuse the import. The state stays 0, since a refused
  // import reports only its error code and, unlike a refused take, does not enter state 4.
  sound[100] = NAN;
  EXPECT_FALSE(murmelin_audio_import(engine.handle, sound.data(), sound.size(), kRate));
  EXPECT_EQ(status_of(engine.handle).error_code, 6u);
  EXPECT_EQ(status_of(engine.handle).state, 0u);
  ASSERT_TRUE(murmelin_capture_start(engine.handle));
  // With the sample valid again, the armed capture is the only reason left for the refusal, and
  // the code is now 5 instead of 6.
  sound[100] = 0;
  EXPECT_FALSE(murmelin_audio_import(engine.handle, sound.data(), sound.size(), kRate));
  EXPECT_EQ(status_of(engine.handle).error_code, 5u);
  EXPECT_FALSE(murmelin_bank_rebuild(engine.handle));  // no source yet
}

TEST(EngineAnalysis, ImportsAtAnotherRateAreResampled) {
  struct Case {
    float rate;
    std::size_t length;
  };
  // 44100 samples at 44.1 kHz last one second and become 48000. A rate only 0.3 Hz off the
  // engine's counts as equal, so that source keeps its length.
  for (const Case c : {Case{44100, 48000}, Case{48000.3f, 44100}}) {
    Engine engine;
    const std::vector<float> source(44100, 0.0f);
    ASSERT_TRUE(murmelin_audio_import(engine.handle, source.data(), source.size(), c.rate));
    EXPECT_EQ(source_length(engine.handle), c.length) << c.rate;
    (void)wait_for_analysis(engine.handle);
  }
}

TEST(EngineAnalysis, ShutdownDuringAnalysisLeavesStateProgressAndBankAlone) {
  auto engine = murmelin_engine_new(kRate, 1);
  const std::vector<float> long_phrase = testing::phrase({57, 60, 64, 67, 69, 72, 74, 76}, 3.0f, 0.2f, kRate);
  ASSERT_TRUE(murmelin_audio_import(engine, long_phrase.data(), long_phrase.size(), kRate));
  // This reference keeps the shared state alive past the engine, so it can still be read after the
  // free.
  const std::shared_ptr<EngineShared> shared = inside(engine).shared_reference();
  (void)test_support::eventually([&] { return shared->progress.load() != 0.0f; }, std::chrono::seconds(120),
                                 std::chrono::milliseconds(0));
  // Freed only once progress has left zero, so the shutdown meets a run that is really under way.
  // The final use count of 1 shows that neither the engine nor its worker holds the shared state
  // any longer.
  murmelin_engine_free(engine);
  const float progress = shared->progress.load();
  EXPECT_EQ(shared->analysis_state.load(), 2u);
  EXPECT_LT(progress, 1.0f);
  EXPECT_EQ(shared->bank.current()->generation, 0u);
  EXPECT_EQ(shared->bank_generation_counter.load(), 2u);  // the stale run still took its number
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(EngineCapture, TakeLengthsAndTheSourceLimit) {
  Engine engine;
  ASSERT_TRUE(murmelin_capture_start(engine.handle));
  sing(engine.handle, 7199);
  EXPECT_FALSE(murmelin_capture_stop(engine.handle));
  EXPECT_EQ(std::tuple(status_of(engine.handle).state, status_of(engine.handle).error_code), std::tuple(4u, 1u));
  ASSERT_TRUE(murmelin_capture_start(engine.handle));
  sing(engine.handle, 7200);
  {
    // The worker writes its outcome under the publish lock: holding it keeps this short take's
    // analysis running however slowly this thread goes on.
    const std::lock_guard hold(inside(engine.handle).shared().publish_mutex);
    EXPECT_TRUE(murmelin_capture_stop(engine.handle));
    EXPECT_FALSE(murmelin_capture_start(engine.handle));  // analysing
    EXPECT_EQ(status_of(engine.handle).state, 2u);
  }
  (void)wait_for_analysis(engine.handle);
  // The reset empties the source as well as the bank; otherwise the earlier take would count
  // towards the total below.
  ASSERT_TRUE(murmelin_bank_reset(engine.handle));
  EXPECT_EQ(source_length(engine.handle), 0u);

  // Each analysis has to end before the next take, because a capture start is refused while one
  // runs.
  for (int take = 0; take < 2; ++take) {
    ASSERT_TRUE(murmelin_capture_start(engine.handle));
    sing(engine.handle, 480000);
    ASSERT_TRUE(murmelin_capture_stop(engine.handle));
    (void)wait_for_analysis(engine.handle);
  }
  // The second take is appended to the first with 5760 samples, 120 ms, between them.
  EXPECT_EQ(source_length(engine.handle), 960000u + 5760u);
}

TEST(EngineCapture, ATakeThatWouldPassThreeMinutesIsRefusedAndTheSourceKept) {
  Engine engine(10);
  // 175 s of source and a 5 s take make exactly 180 s, but the 120 ms join counts too: 8,400,000 +
  // 5,760 + 240,000 = 8,645,760 samples, over the 8,640,000 allowed. Loading the source as a state
  // blob avoids singing it in.
  const std::vector<float> source(static_cast<std::size_t>(175 * kRate), 0.0f);
  const std::vector<std::uint8_t> blob = write_state_blob(source, make_empty_bank(kRate));
  ASSERT_TRUE(murmelin_state_load(engine.handle, blob.data(), blob.size()));
  ASSERT_TRUE(murmelin_capture_start(engine.handle));
  sing(engine.handle, static_cast<std::size_t>(5 * kRate));
  EXPECT_FALSE(murmelin_capture_stop(engine.handle));
  EXPECT_EQ(std::tuple(status_of(engine.handle).state, status_of(engine.handle).error_code), std::tuple(4u, 4u));
  EXPECT_EQ(source_length(engine.handle), source.size());
}

TEST(EngineAnalysis, AStateLoadDuringAnalysisIsNeverOverwrittenByTheOlderRun) {
  Engine engine;
  const std::vector<float> long_phrase = testing::phrase({57, 60, 64, 67}, 3.0f, 0.2f, kRate);
  const std::vector<float>& short_phrase = three_note_phrase();
  // Another engine's bank and source, loaded while this engine's analysis runs.
  Engine other;
  ASSERT_TRUE(murmelin_audio_import(other.handle, short_phrase.data(), short_phrase.size(), kRate));
  ASSERT_EQ(wait_for_analysis(other.handle).state, 3u);
  // The first call, with a null buffer, only asks for the size; the second fills the buffer and
  // must report the same size.
  std::vector<std::uint8_t> blob(murmelin_state_save(other.handle, nullptr, 0));
  ASSERT_EQ(murmelin_state_save(other.handle, blob.data(), blob.size()), blob.size());

  ASSERT_TRUE(murmelin_audio_import(engine.handle, long_phrase.data(), long_phrase.size(), kRate));
  // The load comes while the import's worker is still busy. It must take effect at once, in bank,
  // source and state, without waiting for that worker.
  ASSERT_TRUE(murmelin_state_load(engine.handle, blob.data(), blob.size()));
  const MurmelinStatus loaded = status_of(engine.handle);
  EXPECT_EQ(loaded.state, 3u);
  EXPECT_EQ(source_length(engine.handle), short_phrase.size());
  // Only after the older run has ended can it be shown that its result was dropped: state,
  // generation, progress and source must be those right after the load.
  wait_for_worker(engine.handle);
  const MurmelinStatus after = status_of(engine.handle);
  EXPECT_EQ(std::tuple(after.state, after.bank_generation, after.progress), std::tuple(3u, loaded.bank_generation, loaded.progress));
  EXPECT_EQ(source_length(engine.handle), short_phrase.size());
}

TEST(EngineCapture, AStopWhileAnOlderWorkerIsStillRunningKeepsTheSourceAndTheCapture) {
  Engine engine;
  EngineShared& shared = inside(engine.handle).shared();
  // A worker that has not written its outcome yet (as a stale one after a load may be).
  std::atomic<bool> release{false};
  {
    const std::lock_guard lock(shared.worker_mutex);
    shared.worker_done.store(false);
    // Stands in for an analysis that hangs until `release` is set. `worker_done` is cleared under
    // the worker lock together with the thread's start, so the engine sees a worker that is still
    // busy.
    shared.worker = std::jthread([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ASSERT_TRUE(murmelin_capture_start(engine.handle));
  sing(engine.handle, 9600);
  EXPECT_FALSE(murmelin_capture_stop(engine.handle));
  EXPECT_EQ(source_length(engine.handle), 0u);
  // A stop refused for a busy worker is no failed take: the capture stays armed in state 1 and can
  // go on recording.
  EXPECT_TRUE(shared.capture_armed.load());
  EXPECT_EQ(status_of(engine.handle).state, 1u);
  sing(engine.handle, 4800);
  // The flag lets the next stop start a new analysis, and `release` lets the old thread return, so
  // that a join on it can finish.
  shared.worker_done.store(true);
  release.store(true);
  EXPECT_TRUE(murmelin_capture_stop(engine.handle));
  // Both parts of the take are there: 9600 frames from before the refused stop and 4800 from after
  // it.
  EXPECT_EQ(source_length(engine.handle), 14400u);
  (void)wait_for_analysis(engine.handle);
}

TEST(LivePitchCorrection, TargetsFollowTheScaleAndTheHumanizeAmount) {
  struct Case {
    float sung;
    float scale;
    float correction;
    int note;
  };
  // Humanize takes off part of the correction: 1 - 0.35 * 0.5 = 0.825. In scale 1, 61.4 is drawn
  // to 62, so 0.6 * 0.825 = 0.495 semitones are expected; 65.9 is drawn down to 65, giving
  // -0.7425. In scale 0 the nearest semitone 61 is the target, giving -0.33.
  const float amount = 1 - 0.35f * 0.5f;
  for (const Case c : {Case{61.4f, 1, 0.6f * amount, 61}, Case{65.9f, 1, -0.9f * amount, 66}, Case{61.4f, 0, -0.4f * amount, 61}}) {
    Engine engine;
    murmelin_param_set(engine.handle, scale_type, c.scale);
    const std::vector<float> voice = testing::sine(testing::hz_of_midi(c.sung), 0.3f, 48000, kRate);
    for (std::size_t at = 0; at + 480 <= voice.size(); at += 480) {
      ASSERT_TRUE(murmelin_monitor_process(engine.handle, voice.data() + at, voice.data() + at, 480));
    }
    EXPECT_NEAR(murmelin_monitor_pitch(engine.handle), c.correction, 0.02f) << c.sung << " scale " << c.scale;
    const MurmelinStatus status = status_of(engine.handle);
    // The reported note is the semitone nearest to the sung pitch, not the corrected target: 65.9
    // gives note 66 at -10 cents even though it is drawn to 65.
    EXPECT_EQ(status.detected_note, c.note);
    EXPECT_NEAR(status.detected_cents, (c.sung - static_cast<float>(c.note)) * 100, 3.0f);
    EXPECT_GT(status.pitch_confidence, 0.9f);
    // A sine of amplitude 0.3 has an RMS of 0.3 / sqrt(2) = 0.212, which is -13.5 dB.
    EXPECT_NEAR(status.input_level_db, -13.5f, 0.3f);
  }
}

TEST(LivePitchCorrection, TheRenderFlagKeepsItOutOfARender) {
  Engine engine;
  std::vector<float> in(480, 0.1f);
  // While the test holds the flag as a render would, the monitor call must refuse instead of
  // running beside it. Releasing the flag makes the same call succeed.
  ASSERT_TRUE(inside(engine.handle).take_render_flag());
  EXPECT_FALSE(murmelin_monitor_process(engine.handle, in.data(), in.data(), 480));
  inside(engine.handle).release_render_flag();
  EXPECT_TRUE(murmelin_monitor_process(engine.handle, in.data(), in.data(), 480));
  EXPECT_EQ(status_of(engine.handle).input_level_db, -120.0f);  // nothing analysed yet
}

}  // namespace
}  // namespace brindlex::voice_core
