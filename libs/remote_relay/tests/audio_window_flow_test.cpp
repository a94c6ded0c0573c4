/*
 * Checks the flow control of audio windows: what an acknowledgement removes, when a new epoch
 * begins, and when another window may be sent. Most cases start from five_in_flight, which has
 * sequences 101 to 105 outstanding in epoch 1, and pass in the time, so no test waits on a real
 * clock. The last test builds its own flows to reach the limits on windows, frames and waiting
 * time.
 */
#include "brindlex/remote_relay/audio_window_flow.hpp"

#include <gtest/gtest.h>

#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;
using std::chrono::milliseconds;

const MonotonicInstant kStart{std::chrono::seconds(100)};

MonotonicInstant at(int ms) { return kStart + milliseconds(ms); }

// Five windows of 960 frames (1,920 samples) sent at 0, 10, 20, 30 and 40 ms after sequence 100.
AudioWindowFlow five_in_flight() {
  AudioWindowFlow flow = AudioWindowFlow::start(kRequest, 100);
  // Window i gets sequence 100 + i at 10 * (i - 1) ms, so 103 goes out at 20 ms. Two samples make
  // one frame, which puts 5 * 960 = 4,800 frames in flight.
  for (int i = 1; i <= 5; ++i) audio_window_sent(flow, 100 + static_cast<std::uint64_t>(i), 1920, at(10 * (i - 1)));
  return flow;
}

std::vector<std::uint64_t> queued(const AudioWindowFlow& flow) {
  std::vector<std::uint64_t> sequences;
  for (const auto& window : flow.in_flight) sequences.push_back(window.sequence);
  return sequences;
}

// Outdated acknowledgements succeed without effect, while impossible ones are errors; both must
// leave the flow exactly as it was.
TEST(AudioWindowFlow, AcknowledgementsThatChangeNothingOrAreRefused) {
  const AudioWindowFlow before = five_in_flight();
  struct Case {
    const char* name;
    base::Uuid stream;
    std::uint32_t epoch;
    std::uint64_t sequence;
    bool accepted;
  };
  // In the stream and epoch rows 103 is really in flight, so only the stream or epoch can decide
  // the outcome. 100 is the sequence the flow started from, and 106 is one past the last sent.
  const Case cases[] = {
      {"another stream", kOther, 1, 103, true},
      {"an older epoch", kRequest, 0, 103, true},
      {"at most the last acknowledged", kRequest, 1, 100, true},
      {"a newer epoch", kRequest, 2, 103, false},
      {"never sent", kRequest, 1, 106, false},
  };
  for (const auto& c : cases) {
    AudioWindowFlow flow = before;
    EXPECT_EQ(audio_window_acknowledge(flow, c.stream, c.epoch, c.sequence, false, 500, at(50)).has_value(), c.accepted)
        << c.name;
    EXPECT_EQ(queued(flow), queued(before)) << c.name;
    EXPECT_EQ(flow.frames_in_flight, 4800u) << c.name;
    EXPECT_EQ(flow.epoch, 1u) << c.name;
  }
}

// An acknowledgement is cumulative: 103 also removes 101 and 102, taking 2,880 of the 4,800 frames
// and leaving 1,920.
TEST(AudioWindowFlow, AcknowledgingTheThirdOfFiveLeavesTwo) {
  AudioWindowFlow flow = five_in_flight();
  ASSERT_TRUE(audio_window_acknowledge(flow, kRequest, 1, 103, false, 500, at(120)).has_value());
  EXPECT_EQ(queued(flow), (std::vector<std::uint64_t>{104, 105}));
  EXPECT_EQ(flow.frames_in_flight, 1920u);
  EXPECT_EQ(flow.last_acknowledged, 103u);
  EXPECT_EQ(flow.epoch, 1u);
  // Again: at most the last acknowledged, so ignored; a removed one below it likewise.
  EXPECT_TRUE(audio_window_acknowledge(flow, kRequest, 1, 103, false, 500, at(130)).has_value());
  EXPECT_TRUE(audio_window_acknowledge(flow, kRequest, 1, 101, false, 500, at(130)).has_value());
  EXPECT_EQ(queued(flow), (std::vector<std::uint64_t>{104, 105}));
}

TEST(AudioWindowFlow, ALateAcknowledgementOrAResetStartsANewEpoch) {
  struct Case {
    const char* name;
    int acknowledged_at_ms;  // the window acknowledged was sent at 20 ms
    bool reset;
    std::uint32_t epoch;
  };
  // The round trip runs from the sending of 103 to its acknowledgement: 420 - 20 = 400 ms is still
  // in time, 401 is late. In the last row the difference is -20 ms, which must count as in time
  // and not as a huge unsigned value.
  const Case cases[] = {
      {"400 ms round trip", 420, false, 1},
      {"401 ms round trip", 421, false, 2},
      {"reset in time", 30, true, 2},
      {"a clock that reads earlier", 0, false, 1},
  };
  for (const auto& c : cases) {
    AudioWindowFlow flow = five_in_flight();
    ASSERT_TRUE(audio_window_acknowledge(flow, kRequest, 1, 103, c.reset, 900, at(c.acknowledged_at_ms)).has_value())
        << c.name;
    EXPECT_EQ(flow.epoch, c.epoch) << c.name;
    if (c.epoch == 2) {
      EXPECT_TRUE(flow.in_flight.empty()) << c.name;
      EXPECT_EQ(flow.frames_in_flight, 0u) << c.name;
      // Both marks jump to the 900 passed in, so numbering in the new epoch continues from there
      // and nothing counts as outstanding.
      EXPECT_EQ(flow.last_sent, 900u) << c.name;
      EXPECT_EQ(flow.last_acknowledged, 900u) << c.name;
      // Acknowledgements of the old epoch are now ignored.
      EXPECT_TRUE(audio_window_acknowledge(flow, kRequest, 1, 104, false, 900, at(500)).has_value()) << c.name;
    } else {
      EXPECT_EQ(queued(flow), (std::vector<std::uint64_t>{104, 105})) << c.name;
    }
  }
}

// 4294967295 is the largest 32-bit epoch, and one more would wrap to 0 and look old. The
// acknowledged windows are removed before the new epoch is refused, so here an error does not mean
// an unchanged flow.
TEST(AudioWindowFlow, AtTheLastEpochANewOneIsRefusedAndTheRemovalStays) {
  AudioWindowFlow flow = five_in_flight();
  flow.epoch = 4294967295u;
  EXPECT_FALSE(audio_window_acknowledge(flow, kRequest, 4294967295u, 103, true, 900, at(30)).has_value());
  EXPECT_EQ(queued(flow), (std::vector<std::uint64_t>{104, 105}));
  EXPECT_EQ(flow.last_acknowledged, 103u);
  EXPECT_EQ(flow.epoch, 4294967295u);
}

// Covers two separate questions: audio_window_admits looks at the sequence and the amount in
// flight, audio_window_may_send at the time.
TEST(AudioWindowFlow, AdmissionAndTheOneSecondWait) {
  AudioWindowFlow flow = AudioWindowFlow::start(kRequest, 0);
  EXPECT_TRUE(audio_window_may_send(flow, at(0)));
  EXPECT_FALSE(audio_window_admits(flow, 0, 1920));  // not newer than the last sent
  for (std::uint64_t sequence = 1; sequence <= 23; ++sequence) {
    // Two samples are a single frame, so the limit on the number of windows is reached long before
    // the one on frames.
    ASSERT_TRUE(audio_window_admits(flow, sequence, 2)) << sequence;
    audio_window_sent(flow, sequence, 2, at(0));
  }
  EXPECT_TRUE(audio_window_admits(flow, 24, 2));  // the 24th may go
  audio_window_sent(flow, 24, 2, at(0));
  EXPECT_FALSE(audio_window_admits(flow, 25, 2));  // with 24 in flight, no more

  AudioWindowFlow frames = AudioWindowFlow::start(kRequest, 0);
  // One window of 19,000 frames leaves room for 200 more, so here the frame limit decides and not
  // the window count. Asking about sequence 2 twice works because audio_window_admits records
  // nothing.
  audio_window_sent(frames, 1, 2 * 19000, at(0));
  EXPECT_TRUE(audio_window_admits(frames, 2, 2 * 200));   // exactly 19,200 frames
  EXPECT_FALSE(audio_window_admits(frames, 2, 2 * 201));  // past them
  // The window sent at 0 ms is still unacknowledged: at 999 ms sending may go on, at exactly 1,000
  // ms it stops.
  EXPECT_TRUE(audio_window_may_send(frames, at(999)));
  EXPECT_FALSE(audio_window_may_send(frames, at(1000)));
}

}  // namespace
}  // namespace brindlex::remote_relay
