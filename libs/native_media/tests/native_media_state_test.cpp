/*
 * Checks the media handle through its public calls, and the queue, window and freshness rules
 * behind it through free functions on a bare NativeMediaState. The handle tests start real lane
 * workers and count this process's threads by name, so they poll where a thread may still be
 * starting or leaving. The state tests start no threads: they fill a state by hand and pass in one
 * fixed now, which makes the age limits exact instead of dependent on timing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>

#include "brindlex/json/value.hpp"
#include "brindlex/native_media/native_media.hpp"
#include "brindlex/native_media/native_media_state.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/threads.hpp"
#include "editor_identity_fixture.hpp"

namespace brindlex::native_media {
namespace {

using namespace std::chrono_literals;

// The directory has to be absolute and the process id has to equal the identity's;
// RefusesBadStartInputs breaks both rules starting from this config.
remote_relay::NativeMediaConfig valid_config() {
  return {std::filesystem::temp_directory_path().string(), 4242};
}

// The threads of this process; with a name, those of that name.
int threads(std::string_view named = {}) {
  return named.empty() ? test_support::thread_count() : test_support::threads_named(named);
}

// A joined thread can stay listed for a moment after its join returns, while the kernel reaps it.
bool lane_workers_gone() {
  return test_support::eventually([] { return threads("share-image") + threads("share-audio") == 0; });
}

// A worker names itself once it runs.
bool both_lane_workers_run() {
  return test_support::eventually([] { return threads("share-image") == 1 && threads("share-audio") == 1; });
}

// Neither lane is switched on here, so both stay idle with zero counts although their workers
// already run.
TEST(NativeMediaHandle, FreshHandleReportsIdleLanesAndStopsOnDestruction) {
  auto media = NativeMedia::start(valid_config(), sample_editor_identity());
  ASSERT_TRUE(media) << media.error().text();
  // Taken while both workers are alive, so the count after the reset must be lower by at least
  // two.
  const int with_workers = threads();
  EXPECT_TRUE(both_lane_workers_run());
  // The status is compared as one exact text, so an added, renamed or reordered field fails here
  // too.
  EXPECT_EQ(json::value_to_json((*media)->status()),
            R"({"audio":{"attempts":0,"encoded":0,"phase":"idle","received":0,"rejected":0},"input":"idle",)"
            R"("video":{"attempts":0,"encoded":0,"phase":"idle","received":0,"rejected":0}})");
  EXPECT_EQ((*media)->generation(), 0u);
  EXPECT_EQ((*media)->audio_sequence(), 0u);
  EXPECT_FALSE((*media)->audio_window(0));
  EXPECT_EQ((*media)->identity(), sample_editor_identity());
  media->reset();
  EXPECT_TRUE(lane_workers_gone()) << "both workers joined";
  // At most as many: a thread of an earlier test may have left meanwhile.
  EXPECT_LE(threads(), with_workers - 2);
}

TEST(NativeMediaHandle, RefusesBadStartInputs) {
  struct Case {
    const char* name;
    void (*spoil)(remote_relay::NativeMediaConfig&, remote_relay::EditorIdentity&);
  };
  // The pid 0 case clears both ids, so that a mismatch between them cannot be what causes the
  // refusal. The U+0085 label is split into two literals because the hex escape would otherwise
  // take the following b as another digit.
  const Case cases[] = {
      {"relative directory", [](auto& config, auto&) { config.runtime_directory = "run/brindlex"; }},
      {"pid 0", [](auto& config, auto& identity) { config.process_id = 0; identity.process_id = 0; }},
      {"empty label", [](auto&, auto& identity) { identity.label.clear(); }},
      {"513-byte label", [](auto&, auto& identity) { identity.label = std::string(513, 'a'); }},
      {"U+0085 in label", [](auto&, auto& identity) { identity.label = "a\xC2\x85" "b"; }},
      {"nil runtime", [](auto&, auto& identity) { identity.runtime = base::Uuid{}; }},
      {"pid mismatch", [](auto&, auto& identity) { identity.process_id = 4243; }},
  };
  const int before = threads();
  for (const Case& c : cases) {
    // Fresh copies for each case keep one case's damage out of the next.
    auto config = valid_config();
    auto identity = sample_editor_identity();
    c.spoil(config, identity);
    auto media = NativeMedia::start(config, identity);
    ASSERT_FALSE(media) << c.name;
    // The refusals share one text that doesn't tell the cause, hence the case name in the message.
    EXPECT_EQ(media.error().text(), "native media unavailable") << c.name;
    // At most as many: a thread of an earlier test may still be leaving.
    EXPECT_LE(threads(), before) << c.name << ": no worker started";
  }
  // The bounds themselves pass.
  auto identity = sample_editor_identity();
  // 512 bytes is the longest label accepted; the 513-byte case above is refused.
  identity.label = std::string(512, 'a');
  EXPECT_TRUE(NativeMedia::start(valid_config(), identity));
}

TEST(NativeMediaHandle, SwitchingAudioOffEmptiesTheQueueAndSequencesGoOn) {
  auto media = NativeMedia::start(valid_config(), sample_editor_identity());
  ASSERT_TRUE(media);
  auto& state = (*media)->shared().state;
  {
    // The lane workers run on this same state, so the push needs the mutex; the block releases it
    // before the handle is called again.
    std::lock_guard lock(state.mutex);
    ASSERT_TRUE(push_audio_chunk(state, {std::vector<std::int16_t>(960), {}, {}, 0, 0, 0, MediaClock::now()}));
  }
  ASSERT_TRUE((*media)->audio_after(0));
  (*media)->set_audio_enabled(false);
  EXPECT_FALSE((*media)->audio_after(0));
  {
    std::lock_guard lock(state.mutex);
    // The chunk is passed with sequence 0 and the push numbers it. The first one got 1, so this
    // one gets 2: switching off drops the queued chunks but doesn't restart the count.
    ASSERT_TRUE(push_audio_chunk(state, {std::vector<std::int16_t>(960), {}, {}, 0, 480, 0, MediaClock::now()}));
  }
  auto record = (*media)->audio_after(0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sequence, 2u);
  EXPECT_EQ(record->position, 480u);
}

// start counts sample frames while samples counts single values of two channels: 960 samples cover
// 480 positions, so a chunk at 0 is followed without a gap by one at 480. stored_age is in
// microseconds and adds to the time waited: 60000 and 150 ms make 210 ms.
struct ChunkSpec {
  std::uint64_t sequence;
  std::uint64_t start;
  std::size_t samples;
  std::uint32_t stored_age = 0;
  std::chrono::milliseconds waited{0};
};

struct WindowCase {
  const char* name;
  std::vector<ChunkSpec> chunks;
  // Only chunks with a higher sequence are taken: after 5 gives chunks 6 and 7, which is 1920
  // samples from position 480.
  std::uint64_t after;
  std::optional<std::size_t> samples;  // none: no window
  std::uint64_t start = 0;
  // The sequence of the last chunk taken, not of the first.
  std::uint64_t sequence = 0;
};

TEST(NativeMediaState, AudioWindows) {
  // In the gap case chunk 1 ends at 480 and chunk 2 starts at 500, so the window stops after chunk
  // 1. In the 9,600 case two chunks of 4800 fill the window exactly, and the third is left out
  // although it follows directly. A chunk that is too old is passed over and the window starts at
  // the next one.
  const WindowCase cases[] = {
      {"after 5", {{5, 0, 960}, {6, 480, 960}, {7, 960, 960}}, 5, 1920, 480, 7},
      {"after 7", {{5, 0, 960}, {6, 480, 960}, {7, 960, 960}}, 7, std::nullopt},
      {"a gap ends it", {{1, 0, 960}, {2, 500, 960}}, 0, 960, 0, 1},
      {"9,600 samples fit", {{1, 0, 4800}, {2, 2400, 4800}, {3, 4800, 2}}, 0, 9600, 0, 2},
      {"210 ms skipped", {{1, 0, 960, 60000, 150ms}, {2, 480, 960}}, 0, 960, 480, 2},
      {"190 ms taken", {{1, 0, 960, 40000, 150ms}, {2, 480, 960}}, 0, 1920, 0, 2},
  };
  const auto now = MediaClock::now();
  for (const WindowCase& c : cases) {
    NativeMediaState state;
    for (const ChunkSpec& spec : c.chunks) {
      std::vector<std::int16_t> samples(spec.samples);
      // Samples count up from a hundred times the sequence, so the first sample of a window tells
      // which chunk leads it: 600 means chunk 6.
      std::iota(samples.begin(), samples.end(), static_cast<std::int16_t>(spec.sequence * 100));
      state.audio.push_back({std::move(samples), {}, {}, spec.sequence, spec.start, spec.stored_age, now - spec.waited});
    }
    auto window = audio_window_of(state, c.after, now);
    if (!c.samples) {
      EXPECT_FALSE(window) << c.name;
      continue;
    }
    ASSERT_TRUE(window) << c.name;
    EXPECT_EQ(window->samples.size(), *c.samples) << c.name;
    EXPECT_EQ(window->start, c.start) << c.name;
    EXPECT_EQ(window->sequence, c.sequence) << c.name;
    // The first chunk taken leads, its samples first.
    EXPECT_EQ(window->samples.front(), static_cast<std::int16_t>((c.sequence - (*c.samples > 960 && *c.samples <= 1920 ? 1 : 0) -
                                                                  (*c.samples == 9600 ? 1 : 0)) * 100))
        << c.name;
  }
}

TEST(NativeMediaState, TheEleventhChunkDropsTheOldest) {
  NativeMediaState state;
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(push_audio_chunk(state, {std::vector<std::int16_t>(2), {}, {}, 0, 0, 0, MediaClock::now()}));
  }
  // The queue holds ten chunks; the eleventh push removes sequence 1, leaving 2 to 11.
  ASSERT_EQ(state.audio.size(), 10u);
  EXPECT_EQ(state.audio.front().sequence, 2u);
  EXPECT_EQ(state.audio.back().sequence, 11u);
  // With the counter at its maximum the push is refused, so sequences never wrap round to values a
  // reader has already passed.
  state.audio_sequence = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(push_audio_chunk(state, {std::vector<std::int16_t>(2), {}, {}, 0, 0, 0, MediaClock::now()}));
}

TEST(NativeMediaState, FramesAreServedWhileFreshAndNarrowEnough) {
  remote_relay::EditorFrameEncoder encoder;
  remote_relay::EditorImage image;
  image.width = 800;
  image.height = 4;
  image.pixels.assign(std::size_t{800} * 4 * 4, 0x7f);
  image.geometry = 1;
  const auto now = MediaClock::now();
  image.received = now;
  auto frame = encoder.encode(image, 1600);
  ASSERT_TRUE(frame);
  struct Case {
    std::chrono::milliseconds age;
    std::uint32_t max_width;
    bool served;
  };
  // An age of 2000 ms is already too old. A frame wider than the guest's limit is withheld, not
  // scaled down: 800 pixels fail a limit of 640 but pass one of exactly 800.
  for (const Case c : {Case{1900ms, 1600, true}, Case{2000ms, 1600, false}, Case{0ms, 640, false},
                       Case{0ms, 800, true}}) {
    NativeMediaState state;
    state.frame = *frame;
    // Only the capture time of the copy changes, so one encoded frame serves all the cases.
    state.frame->capture_time = now - c.age;
    EXPECT_EQ(frame_delta_of(state, 0, c.max_width, now).has_value(), c.served)
        << c.age.count() << " ms, max width " << c.max_width;
  }
  NativeMediaState empty;
  EXPECT_FALSE(frame_delta_of(empty, 0, 1600, now));
}

}  // namespace
}  // namespace brindlex::native_media

namespace brindlex::native_media {
namespace {

TEST(NativeMediaState, InputNeedsAFreshFrameOfTheGuestsGeometry) {
  const auto now = MediaClock::now();
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    std::uint32_t generation;
    bool identity;
    bool passes;
  };
  // Each failing case breaks one condition alone. The age limit is inclusive, at 750 ms, and is
  // tighter than the one for serving frames.
  const Case cases[] = {
      {"750 ms", std::chrono::milliseconds(750), 3, true, true},
      {"751 ms", std::chrono::milliseconds(751), 3, true, false},
      {"another geometry", std::chrono::milliseconds(0), 4, true, false},
      {"no identity", std::chrono::milliseconds(0), 3, false, false},
  };
  for (const Case& c : cases) {
    NativeMediaState state;
    state.frame.emplace();
    state.frame->geometry = 3;
    state.frame->capture_time = now - c.age;
    if (c.identity) state.frame_identity = json::Value("binding");
    state.frame_revision = 7;
    auto target = input_target_of(state, c.generation, now);
    ASSERT_EQ(target.has_value(), c.passes) << c.name;
    if (target) {
      // The target carries the frame's revision, which is separate from the geometry number the
      // guest sent.
      EXPECT_EQ(target->revision, 7u) << c.name;
    }
  }
  // Generation 0 on an empty state must not pass as a match: without a frame there is no target.
  EXPECT_FALSE(input_target_of(NativeMediaState{}, 0, now));
}

}  // namespace
}  // namespace brindlex::native_media
