/*
 * Drives the mirror state directly, without sockets or a live editor, and passes times in as
 * values so that nothing has to sleep. Frames enter through mirror_publish_frame, which adds a
 * header and updates the counters, while the capture side polls with mirror_take_pending_work,
 * which paces captures, drains queues and notices resets. Both work on a locked state and a
 * separate timing object that the tests use without a lock. A guard from lock() holds the state
 * until it is destroyed, so guards are kept short or put in braces before the next call that needs
 * the state.
 */
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MirrorState> new_state(std::shared_ptr<MirrorState> owner = nullptr) {
  return mirror_state_new(std::move(owner)).value();
}

// Byte i is seed + 7 * i, cut to eight bits: 1, 8, 15, 22 and so on for the default seed. As 7 is
// odd, values repeat only after 256 bytes, so shifted or swapped pixels show up. The size_t comes
// first to keep the product out of 32-bit arithmetic.
std::vector<std::uint8_t> pixels(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

std::vector<std::uint8_t> bytes_of(const MirrorFrame& frame) {
  return std::vector<std::uint8_t>(frame->bytes().begin(), frame->bytes().end());
}

// Reads a little-endian number, so the bytes 2, 0, 0, 0 give 2. The cast on the top byte keeps its
// shift unsigned. In a frame, offset 8 holds the sequence and offset 12 the geometry generation.
std::uint32_t u32_at(const MirrorFrame& frame, std::size_t at) {
  const std::span<const std::uint8_t> bytes = frame->bytes();
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

// A fixed origin for the made-up clock; tests add to it instead of waiting.
const base::MonotonicInstant kStart = base::MonotonicInstant(10h);

// A state that wants capture, so that frames, input and the capture side's queries have something to do.
struct Capture {
  std::shared_ptr<MirrorState> state = new_state();
  MirrorCaptureTiming timing = mirror_capture_timing(100ms, kStart);

  // The guard is a temporary, so the state is unlocked again at the end of this statement. The
  // same one-line form is used below wherever a single field is read or set.
  Capture() { state->lock()->capture_requested = true; }
  // A failed assertion here returns from this helper only; the calling test carries on with the
  // failure recorded.
  void publish(std::uint32_t width, std::uint32_t height) {
    ASSERT_TRUE(mirror_publish_frame(*state, timing, width, height, pixels(width, height)));
  }
};

// 1599 x 1199 is a large frame whose pixels end four bytes past a cache line.
TEST(MirrorFrame, IsByteExactAtTheSmallestAndLargestSize) {
  for (const auto& [width, height] : {std::pair{1U, 1U}, std::pair{1599U, 1199U}, std::pair{1600U, 1200U}}) {
    Capture capture;
    const auto image = pixels(width, height, 9);
    ASSERT_TRUE(mirror_publish_frame(*capture.state, capture.timing, width, height, image));
    // Copies the shared pointer while the lock is held, so the frame stays alive after the guard
    // has gone.
    const MirrorFrame frame = capture.state->lock()->latest_frame;
    ASSERT_NE(frame, nullptr);
    // The header is little-endian. After the four letters and a fixed 1 come the sequence and the
    // geometry generation, both 1 for the first frame of a new state, then width and height: 24
    // bytes in all.
    std::vector<std::uint8_t> expected = {'Q', 'X', 'M', 'F', 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    for (const std::uint32_t value : {width, height}) {
      // Lowest byte first: 1600 is 0x640 and becomes 0x40, 0x06, 0, 0.
      for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_EQ(bytes_of(frame), expected) << width << "x" << height;
    EXPECT_EQ(frame->size(), kMirrorFrameHeaderBytes + image.size());
  }
}

TEST(MirrorFrame, RefusesImagesOutsideTheBoundAndKeepsThePreviousFrame) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
  };
  // The first four have the byte count their size calls for, so only the side is at fault: one
  // past each maximum, then zero. The last two have a good size, but 2 x 2 needs exactly 16 bytes.
  const Case cases[] = {
      {1601, 1, 1601 * 4}, {1, 1201, 1201 * 4}, {0, 1, 0}, {1, 0, 0}, {2, 2, 15}, {2, 2, 17},
  };
  for (const Case& item : cases) {
    Capture capture;
    capture.publish(2, 2);
    const MirrorFrame before = capture.state->lock()->latest_frame;
    const auto refused = mirror_publish_frame(*capture.state, capture.timing, item.width, item.height,
                                              std::vector<std::uint8_t>(item.bytes));
    ASSERT_FALSE(refused) << item.width << "x" << item.height;
    EXPECT_EQ(refused.error(), (MirrorPublishError{MirrorPublishError::Kind::out_of_bounds, item.width, item.height, item.bytes}));
    EXPECT_EQ(refused.error().text(), "Capture dimensions exceed the local mirror bound");
    const auto lock = capture.state->lock();
    // Compares pointers: the very same frame must still be in place, not an equal copy. The
    // counters must not move for a refused image either.
    EXPECT_EQ(lock->latest_frame, before);
    EXPECT_EQ(lock->frame_sequence, 1U);
    EXPECT_EQ(lock->geometry_generation, 1U);
  }
}

TEST(MirrorFrame, OnlyANewSizeStartsAGenerationAndEndsInput) {
  Capture capture;
  capture.publish(4, 3);
  capture.state->lock()->input_enabled = true;
  capture.publish(4, 3);
  {
    // The braces end this guard before the next publish, which needs the state again.
    const auto lock = capture.state->lock();
    EXPECT_EQ(lock->frame_sequence, 2U);
    EXPECT_EQ(lock->geometry_generation, 1U);
    EXPECT_TRUE(lock->input_enabled) << "the same size keeps input";
    EXPECT_EQ(u32_at(lock->latest_frame, 8), 2U);
  }
  // 3 x 4 has as many pixels as 4 x 3, so the change can be noticed only by comparing the sides,
  // not the byte count.
  capture.publish(3, 4);
  const auto lock = capture.state->lock();
  EXPECT_EQ(lock->geometry_generation, 2U);
  EXPECT_EQ(u32_at(lock->latest_frame, 12), 2U);
  EXPECT_FALSE(lock->input_enabled) << "a new size releases input";
  EXPECT_EQ(lock->reset_generation, 2U) << "each new size, the first included, resets input";
}

TEST(MirrorFrame, AClientsFrameSurvivesANewerOne) {
  Capture capture;
  capture.publish(2, 1);
  const MirrorFrame held = capture.state->lock()->latest_frame;
  const std::vector<std::uint8_t> copy = bytes_of(held);
  // The pixels are the same each time, but the header's sequence number is not. Reusing the held
  // frame's buffer would therefore change its bytes at offset 8.
  for (int i = 0; i < 3; ++i) capture.publish(2, 1);
  EXPECT_EQ(bytes_of(held), copy);
  EXPECT_EQ(u32_at(capture.state->lock()->latest_frame, 8), 4U);
}

TEST(MirrorFrame, StatusTurnsLiveUnlessInputWasStopped) {
  Capture capture;
  capture.publish(1, 1);
  EXPECT_EQ(capture.state->lock()->status, "Live native editor");
  mirror_stop_input(*capture.state, "the page asked");
  EXPECT_EQ(capture.state->lock()->status, "Input stopped: the page asked");
  // A good frame normally sets the live status, but it must not wipe out the reason why input
  // stopped.
  capture.publish(1, 1);
  EXPECT_EQ(capture.state->lock()->status, "Input stopped: the page asked");
}

TEST(MirrorCaptureSide, RetriesTwiceASecondApartUntilAResetOrAGoodFrame) {
  Capture capture;
  MirrorCaptureTiming& timing = capture.timing;
  base::MonotonicInstant now = kStart + 1s;
  EXPECT_TRUE(mirror_take_pending_work(*capture.state, timing, now).capture_due);
  ASSERT_TRUE(mirror_capture_retry_take(timing, now));
  // 999 ms is far beyond the 100 ms capture interval, so only the pending retry can be holding the
  // capture back.
  now += 999ms;
  EXPECT_FALSE(mirror_take_pending_work(*capture.state, timing, now).capture_due) << "the retry waits a second";
  now += 1ms;
  EXPECT_TRUE(mirror_take_pending_work(*capture.state, timing, now).capture_due);
  ASSERT_TRUE(mirror_capture_retry_take(timing, now));
  // The allowance counts calls, not time: a second later the third is still refused.
  EXPECT_FALSE(mirror_capture_retry_take(timing, now + 1s)) << "a third failure gets no retry";

  capture.state->lock()->reset_generation += 1;
  // mirror_capture_retry_take sees only the timing, so a reset made on the state reaches it
  // through this call. Without it the retries would stay used up.
  const MirrorPendingWork work = mirror_take_pending_work(*capture.state, timing, now);
  EXPECT_TRUE(work.reset_changed);
  EXPECT_TRUE(mirror_capture_retry_take(timing, now)) << "a reset restores the retries";
  EXPECT_TRUE(mirror_capture_retry_take(timing, now));
  EXPECT_FALSE(mirror_capture_retry_take(timing, now));
  capture.publish(1, 1);
  // The good frame also cancels the wait left by the last retry, so the normal interval applies
  // again.
  EXPECT_FALSE(timing.next_retry.has_value());
  EXPECT_TRUE(mirror_capture_retry_take(timing, now)) << "a good frame restores the retries";
}

TEST(MirrorCaptureSide, FirstCaptureIsDue67MsAfterTheStartValue) {
  struct Case {
    std::chrono::milliseconds interval, first_due_after;
  };
  // The timing starts as if a capture had been taken 67 ms before the start value, so the first
  // one is due after the interval less 67 ms: at once for 67 ms, after 33 ms for 100 ms.
  for (const Case item : {Case{67ms, 0ms}, Case{100ms, 33ms}}) {
    Capture capture;
    capture.timing = mirror_capture_timing(item.interval, kStart);
    if (item.first_due_after > 0ms) {
      EXPECT_FALSE(mirror_take_pending_work(*capture.state, capture.timing, kStart + item.first_due_after - 1ms).capture_due);
    }
    EXPECT_TRUE(mirror_take_pending_work(*capture.state, capture.timing, kStart + item.first_due_after).capture_due);
    // A call that reports a capture as due also restarts the interval. For 100 ms, the first is
    // due at 33, nothing is due at 132, and the next is due at 133.
    EXPECT_FALSE(mirror_take_pending_work(*capture.state, capture.timing, kStart + item.first_due_after + item.interval - 1ms)
                     .capture_due);
    EXPECT_TRUE(
        mirror_take_pending_work(*capture.state, capture.timing, kStart + item.first_due_after + item.interval).capture_due);
  }
}

TEST(MirrorCaptureSide, PendingWorkDrainsQueuesAndTakesTheStopFlag) {
  Capture capture;
  {
    auto lock = capture.state->lock();
    lock->owner_commands = {4, 6};
    lock->input_queue.push_back(MirrorInputEntry{1, Input(CancelInput{})});
    lock->stop_host_requested = true;
  }
  MirrorPendingWork work = mirror_take_pending_work(*capture.state, capture.timing, kStart);
  EXPECT_EQ(work.owner_commands, (std::vector<std::uint8_t>{4, 6}));
  ASSERT_EQ(work.input.size(), 1U);
  EXPECT_TRUE(work.stop_host);
  // The first call handed everything over, so a second one at the same instant finds empty queues
  // and a cleared flag: no command or stop request is delivered twice.
  work = mirror_take_pending_work(*capture.state, capture.timing, kStart);
  EXPECT_TRUE(work.owner_commands.empty());
  EXPECT_TRUE(work.input.empty());
  EXPECT_FALSE(work.stop_host);
}

TEST(MirrorCaptureSide, NeverWaitsForAHeldLock) {
  Capture capture;
  capture.state->lock()->stop_host_requested = true;
  {
    const auto held = capture.state->lock();
    // The async policy matters: a deferred task would run inside get() on this thread, which
    // already holds the lock.
    auto other = std::async(std::launch::async, [&] {
      // An hour on, a capture is overdue and a stop is waiting, so an empty answer can only come
      // from the held lock.
      const MirrorPendingWork work = mirror_take_pending_work(*capture.state, capture.timing, kStart + 1h);
      return std::pair{work.capture_due || work.stop_host, mirror_capture_wanted(*capture.state)};
    });
    // Waits for the other thread with the lock still held; if either call blocked on it, the test
    // would hang here.
    const auto [did_something, wanted] = other.get();
    EXPECT_FALSE(did_something);
    EXPECT_EQ(wanted, MirrorCaptureWanted::busy);
  }
  // "busy" says nothing about the request itself: once the lock is free, the same state answers
  // "wanted".
  EXPECT_EQ(mirror_capture_wanted(*capture.state), MirrorCaptureWanted::wanted);
  // A failure outweighs the capture request, which is still set.
  capture.state->lock()->capture_failed = true;
  EXPECT_EQ(mirror_capture_wanted(*capture.state), MirrorCaptureWanted::not_wanted);
}

TEST(MirrorCaptureSide, FailureCutsTheMessageAndStopsCapture) {
  Capture capture;
  capture.publish(1, 1);
  const std::string long_message = std::string(249, 'a') + "\u00e9\u00e9tail";  // 250 characters end at the first é
  mirror_capture_failed(*capture.state, long_message);
  const auto lock = capture.state->lock();
  // The limit counts characters, not bytes, and applies to the message alone: the advice is
  // appended whole after the cut.
  EXPECT_EQ(lock->status, std::string(249, 'a') + "\u00e9 \u2014 use generated controls or stop capture and explicitly retry");
  EXPECT_TRUE(lock->capture_failed);
  // The failure withdraws the request as well, so capture does not resume until it is asked for
  // again.
  EXPECT_FALSE(lock->capture_requested);
  EXPECT_EQ(lock->latest_frame, nullptr);
}

TEST(MirrorCaptureSide, FreshFrameRequestDropsTheFrameAndResetsInput) {
  Capture capture;
  capture.publish(1, 1);
  // Taken after the publish, because the first frame's new size has already raised this counter.
  const std::uint64_t resets = capture.state->lock()->reset_generation;
  mirror_request_fresh_frame(*capture.state);
  {
    const auto lock = capture.state->lock();
    EXPECT_EQ(lock->latest_frame, nullptr);
    EXPECT_EQ(lock->reset_generation, resets + 1);
    EXPECT_EQ(lock->status, "Waiting for a fresh native editor frame");
  }
  mirror_request_fresh_frame(*capture.state);
  EXPECT_EQ(capture.state->lock()->reset_generation, resets + 1) << "nothing to reset without a frame or queued input";
  // The failure has already dropped the frame, so the request that follows has nothing to reset
  // and must leave the failure text readable.
  mirror_capture_failed(*capture.state, "gone");
  mirror_request_fresh_frame(*capture.state);
  EXPECT_TRUE(capture.state->lock()->status.starts_with("gone \u2014")) << "a failed capture keeps its status";
}

TEST(MirrorState, OwnerStatusIsStoredCompactWithSortedKeys) {
  auto state = new_state();
  json::Value status = json::Value::object();
  // Set in an order that is not alphabetical, so the sorted result below cannot come from
  // insertion order. The null member is kept, not dropped.
  status.set("type", "host_focus");
  status.set("sample", 3);
  status.set("focused", nullptr);
  mirror_set_owner_status(*state, status);
  EXPECT_EQ(state->lock()->owner_status, R"({"focused":null,"sample":3,"type":"host_focus"})");
}

TEST(MirrorState, AudioSourceFollowsTheAudioFlagAndConnectionResets) {
  auto capture = outbound::outbound_audio_start_capture(48000).value();
  auto other = outbound::outbound_audio_start_capture(48000).value();
  // Refers into capture.owner, which must therefore outlive each use of the reader.
  const outbound::OutboundCaptureReader& reader = capture.owner.reader();
  auto state = new_state();
  // Set before a source exists, so attaching one has to switch it on at once.
  state->lock()->audio_enabled = true;
  mirror_set_audio_source(*state, reader);
  EXPECT_TRUE(reader.state().enabled.load());
  EXPECT_EQ(state->lock()->audio_generation, 1U);
  mirror_set_audio_source(*state, other.owner.reader());
  EXPECT_FALSE(reader.state().enabled.load()) << "the old source is switched off";
  EXPECT_TRUE(other.owner.reader().state().enabled.load());

  {
    auto lock = state->lock();
    lock->external_audio = true;
    lock->capture_requested = true;
    // Takes the caller's guard, so the reset happens under the lock already held here and several
    // fields change as one step.
    mirror_connection_reset(lock);
    EXPECT_TRUE(other.owner.reader().state().enabled.load()) << "another state's source stays on";
    EXPECT_FALSE(lock->audio_enabled);
    EXPECT_FALSE(lock->capture_requested);
    EXPECT_EQ(lock->status, "Connected \u2014 capture paused");
    lock->external_audio = false;
    // The flags were cleared by the first reset, yet this one still switches the source off:
    // external_audio decides that, not audio_enabled.
    mirror_connection_reset(lock);
  }
  EXPECT_FALSE(other.owner.reader().state().enabled.load());
  outbound::outbound_capture_stop(capture.owner);
  outbound::outbound_capture_stop(other.owner);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
