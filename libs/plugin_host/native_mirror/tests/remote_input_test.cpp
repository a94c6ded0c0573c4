/*
 * Checks how a mirror state accepts, merges and refuses viewer input, and how states linked to an
 * owner share its capture and its input control. The tests set fields directly through the lock a
 * state hands out, then pass that same lock to the mirror functions. A linked state's capture
 * shows up as a watcher on its owner, and taking control writes its id and the input flag there,
 * so most checks act on one state and read the other. The last test runs these calls from four
 * threads at once, where a lock may be held on a linked state while the owner's is taken, and the
 * test code takes them in that order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;

// Without an owner the state stands alone, and such a state can never take control. Calling
// value() makes a failed creation end the test here instead of handing on a null state.
std::shared_ptr<MirrorState> new_state(std::shared_ptr<MirrorState> owner = nullptr) {
  return mirror_state_new(std::move(owner)).value();
}

MirrorFrame some_frame() { return std::make_shared<const MirrorFrameBytes>(std::vector<std::uint8_t>(28, 0)); }

// Only x varies between events, so two pointers of one phase compare unequal exactly when their x
// differs. An x of 1.5 is refused as invalid, while 0.0 to 0.9 are accepted.
PointerInput pointer(PointerPhase phase, double x = 0.5) { return PointerInput{phase, x, 0.5, 0}; }

// A session state ready for viewer input: capture requested, a frame, input enabled, geometry 3.
std::shared_ptr<MirrorState> ready_state() {
  // The lock is held until the return, so a caller can lock the state again straight away.
  auto state = new_state();
  auto lock = state->lock();
  lock->capture_requested = true;
  lock->latest_frame = some_frame();
  lock->input_enabled = true;
  lock->geometry_generation = 3;
  return state;
}

// Each row starts from a ready state and breaks one or more conditions. Rows that break several
// fix the order of the checks: event validity, then revision, then input enabled, then capture
// readiness. For example, x 1.5 with revision 2, input off and no frame must still report
// invalid_event.
TEST(RemoteInputQueue, RefusesInOrderAndTheFirstFailingCheckDecides) {
  struct Case {
    const char* name;
    std::function<void(MirrorStateFields&)> change;
    Input event;
    std::uint32_t revision;
    // An empty value means the push must be accepted.
    std::optional<InputRefusal> refusal;
  };
  const Case cases[] = {
      {"accepted", [](MirrorStateFields&) {}, pointer(PointerPhase::down), 3, std::nullopt},
      {"invalid event before every other check",
       [](MirrorStateFields& f) {
         f.input_enabled = false;
         f.latest_frame.reset();
       },
       pointer(PointerPhase::down, 1.5), 2, InputRefusal::invalid_event},
      {"revision one below the generation", [](MirrorStateFields& f) { f.input_enabled = false; },
       pointer(PointerPhase::down), 2, InputRefusal::geometry_changed},
      {"input not enabled before capture readiness",
       [](MirrorStateFields& f) {
         f.input_enabled = false;
         f.capture_failed = true;
       },
       pointer(PointerPhase::down), 3, InputRefusal::input_not_enabled},
      {"capture failed", [](MirrorStateFields& f) { f.capture_failed = true; }, pointer(PointerPhase::down), 3,
       InputRefusal::capture_not_ready},
      {"no frame", [](MirrorStateFields& f) { f.latest_frame.reset(); }, pointer(PointerPhase::down), 3,
       InputRefusal::capture_not_ready},
      {"capture not requested", [](MirrorStateFields& f) { f.capture_requested = false; }, pointer(PointerPhase::down),
       3, InputRefusal::capture_not_ready},
      {"a watcher stands for the request",
       [](MirrorStateFields& f) {
         // With the state's own request off, one watcher is enough to count as capture being
         // wanted, so the key is accepted.
         f.capture_requested = false;
         f.watchers = 1;
       },
       KeyInput{13, true}, 3, std::nullopt},
      {"full queue",
       [](MirrorStateFields& f) {
         // Filled with key events to exactly 64, the limit. The pushed event is a key too, so it
         // cannot get in by merging with a waiting move.
         f.input_queue.resize(64, MirrorInputEntry{3, Input(KeyInput{13, true})});
       },
       KeyInput{13, true}, 3, InputRefusal::queue_full},
  };
  for (const Case& item : cases) {
    auto state = ready_state();
    auto lock = state->lock();
    item.change(*lock);
    // Taken after the row's change, so the full row compares against 64 and not against the empty
    // queue of a ready state.
    const std::size_t queued = lock->input_queue.size();
    const auto pushed = mirror_input_queue_push(lock, item.revision, item.event);
    if (!item.refusal) {
      EXPECT_TRUE(pushed) << item.name;
      // Both accepted rows start with an empty queue, so nothing can merge and the size must grow
      // by one.
      EXPECT_EQ(lock->input_queue.size(), queued + 1) << item.name;
      continue;
    }
    // Must be an assertion that stops the test, since error() below needs a failed result.
    ASSERT_FALSE(pushed) << item.name;
    EXPECT_EQ(pushed.error(), *item.refusal) << item.name;
    // This refusal is the one that changes the state: input is switched off and the 64 waiting
    // entries are dropped. Every other refusal must leave the queue as it was.
    if (*item.refusal == InputRefusal::queue_full) {
      EXPECT_FALSE(lock->input_enabled) << "a full queue releases the held gesture";
      EXPECT_TRUE(lock->input_queue.empty());
    } else {
      EXPECT_EQ(lock->input_queue.size(), queued) << item.name;
    }
  }
  EXPECT_EQ(input_refusal_text(InputRefusal::invalid_event), "Invalid native input event");
  EXPECT_EQ(input_refusal_text(InputRefusal::geometry_changed),
            "Displayed editor geometry changed; enable input on the current image");
  EXPECT_EQ(input_refusal_text(InputRefusal::input_not_enabled),
            "Native input is not enabled; enable input on the current image");
  EXPECT_EQ(input_refusal_text(InputRefusal::capture_not_ready), "Native capture is not ready for input");
  EXPECT_EQ(input_refusal_text(InputRefusal::queue_full), "Native input queue full; held gesture released");
}

// A move replaces the entry before it only when that entry is also a move, so the order of
// presses, wheel turns and releases among moves is kept. In the last case the move to 0.3 gives
// way to 0.4, while the move to 0.5 stays because a wheel event lies between them.
TEST(RemoteInputQueue, CoalescesOnlyAMoveThatFollowsAMove) {
  using P = PointerPhase;
  struct Case {
    std::vector<Input> pushed;
    std::vector<Input> queued;
  };
  std::vector<Input> ten_moves;
  // Positions run from 0.0 to 0.9; ten pushes must leave one entry, holding the last position.
  for (int i = 0; i < 10; ++i) ten_moves.emplace_back(pointer(P::move, i / 10.0));
  const Case cases[] = {
      {ten_moves, {pointer(P::move, 0.9)}},
      {{pointer(P::move, 0.1), pointer(P::down, 0.2), pointer(P::move, 0.3)},
       {pointer(P::move, 0.1), pointer(P::down, 0.2), pointer(P::move, 0.3)}},
      {{pointer(P::down, 0.2), pointer(P::move, 0.3), pointer(P::move, 0.4), WheelInput{0.4, 0.4, 120},
        pointer(P::move, 0.5), pointer(P::up, 0.5)},
       {pointer(P::down, 0.2), pointer(P::move, 0.4), WheelInput{0.4, 0.4, 120}, pointer(P::move, 0.5),
        pointer(P::up, 0.5)}},
  };
  for (const Case& item : cases) {
    auto state = ready_state();
    auto lock = state->lock();
    for (const Input& event : item.pushed) ASSERT_TRUE(mirror_input_queue_push(lock, 3, event));
    // Compares the events alone; the revision stored beside each one is left out.
    std::vector<Input> queued;
    for (const MirrorInputEntry& entry : lock->input_queue) queued.push_back(entry.event);
    EXPECT_EQ(queued, item.queued);
  }
}

// The refusals differ although the same key is pushed twice: the 65th push finds the queue full
// and switches input off, so the 66th already fails at the earlier input-enabled check.
TEST(RemoteInputQueue, TheSixtyFifthEventReleasesInput) {
  auto state = ready_state();
  auto lock = state->lock();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(mirror_input_queue_push(lock, 3, KeyInput{9, i % 2 == 0}));
  EXPECT_EQ(mirror_input_queue_push(lock, 3, KeyInput{9, true}).error(), InputRefusal::queue_full);
  EXPECT_EQ(mirror_input_queue_push(lock, 3, KeyInput{9, true}).error(), InputRefusal::input_not_enabled);
}

// One owner with two states linked to it. The owner must be declared first, because members are
// initialised in order and both others are built from it.
struct Linked {
  std::shared_ptr<MirrorState> owner = new_state();
  std::shared_ptr<MirrorState> a = new_state(owner);
  std::shared_ptr<MirrorState> b = new_state(owner);

  // Locks just the linked state, and only for this call. The owner must not be locked by the
  // caller meanwhile, since taking control changes the owner's fields.
  bool take(const std::shared_ptr<MirrorState>& state, bool enable) {
    auto lock = state->lock();
    return mirror_take_control(lock, enable);
  }
  void capture(const std::shared_ptr<MirrorState>& state, bool enabled) {
    auto lock = state->lock();
    mirror_set_capture(lock, enabled);
  }
};

// Control needs three things in turn: the asking state must be capturing, the owner must have a
// frame, and nobody else may be using the owner's input. The steps add them one at a time, so each
// refusal has a single cause.
TEST(RemoteInputControl, OnlyAWatchingLinkedStateTakesControlOfAFrame) {
  Linked linked;
  EXPECT_FALSE(linked.take(linked.a, true)) << "not requesting capture";
  linked.capture(linked.a, true);
  EXPECT_EQ(linked.owner->lock()->watchers, 1U);
  EXPECT_FALSE(linked.take(linked.a, true)) << "the owner has no frame";
  // The temporary lock ends with this statement, which leaves the owner free for the next call.
  linked.owner->lock()->latest_frame = some_frame();
  ASSERT_TRUE(linked.take(linked.a, true));
  {
    const auto lock = linked.owner->lock();
    EXPECT_TRUE(lock->input_enabled);
    EXPECT_EQ(lock->controller, linked.a->id());
  }
  EXPECT_TRUE(linked.take(linked.a, true)) << "taking it again is allowed";

  linked.capture(linked.b, true);
  EXPECT_FALSE(linked.take(linked.b, true)) << "another linked state holds control";
  // Kept to show that a state without control can give it up without causing a reset on the owner.
  const std::uint64_t resets = linked.owner->lock()->reset_generation;
  EXPECT_TRUE(linked.take(linked.b, false)) << "giving up what one does not hold";
  EXPECT_EQ(linked.owner->lock()->controller, linked.a->id());
  EXPECT_EQ(linked.owner->lock()->reset_generation, resets) << "and changes nothing";

  {
    // Releasing through the controlling state clears the owner's controller, which lets the other
    // linked state succeed next.
    auto lock = linked.a->lock();
    mirror_release_input(lock);
  }
  EXPECT_FALSE(linked.owner->lock()->controller.has_value());
  EXPECT_TRUE(linked.take(linked.b, true));

  // Viewer input on the owner itself is never taken over.
  linked.take(linked.b, false);
  // Input enabled with no controller set stands for a viewer on the owner itself, and that blocks
  // a linked state just as another controller would.
  linked.owner->lock()->input_enabled = true;
  EXPECT_FALSE(linked.take(linked.a, true));
  auto unlinked = new_state();
  auto lock = unlinked->lock();
  EXPECT_FALSE(mirror_take_control(lock, true)) << "a state without an owner";
}

// Both linked states watch, but a alone controls. A reset from b must leave the owner's reset
// count alone, while one from a raises it by exactly one and keeps control.
TEST(RemoteInputControl, ALinkedStatesResetAndReleaseReachTheOwnerOnlyWhenItControls) {
  Linked linked;
  linked.owner->lock()->latest_frame = some_frame();
  linked.capture(linked.a, true);
  linked.capture(linked.b, true);
  ASSERT_TRUE(linked.take(linked.a, true));
  const std::uint64_t resets = linked.owner->lock()->reset_generation;
  {
    auto lock = linked.b->lock();
    mirror_reset_input(lock);
  }
  EXPECT_EQ(linked.owner->lock()->reset_generation, resets);
  {
    auto lock = linked.a->lock();
    mirror_reset_input(lock);
  }
  EXPECT_EQ(linked.owner->lock()->reset_generation, resets + 1);
  EXPECT_TRUE(linked.owner->lock()->input_enabled) << "a reset keeps control";

  // Pausing the owner's own capture does not end a linked state's control.
  {
    auto lock = linked.owner->lock();
    mirror_set_capture(lock, false);
    EXPECT_EQ(lock->controller, linked.a->id());
  }
  // Unlike the owner's own pause above, pausing the controlling state ends its control.
  linked.capture(linked.a, false);
  EXPECT_FALSE(linked.owner->lock()->controller.has_value()) << "the controller pausing releases its control";
}

// Follows the watcher count through 2, 1, 1 and 0. The frame must outlive the first departure and
// go with the last one, except when the owner itself asks for capture.
TEST(RemoteInputControl, TheLastWatcherDropsTheOwnersFrameUnlessTheOwnerWantsIt) {
  for (const bool owner_requests : {false, true}) {
    Linked linked;
    linked.capture(linked.a, true);
    linked.capture(linked.b, true);
    {
      auto lock = linked.owner->lock();
      lock->latest_frame = some_frame();
      lock->capture_requested = owner_requests;
    }
    linked.capture(linked.a, false);
    EXPECT_NE(linked.owner->lock()->latest_frame, nullptr) << "one watcher is left";
    // A repeated stop must not lower the count again; otherwise b's watch would be lost while b
    // still captures.
    linked.capture(linked.a, false);
    EXPECT_EQ(linked.owner->lock()->watchers, 1U) << "the same value twice counts once";
    linked.capture(linked.b, false);
    EXPECT_EQ(linked.owner->lock()->watchers, 0U);
    EXPECT_EQ(linked.owner->lock()->latest_frame != nullptr, owner_requests);
  }
  Linked failed;
  failed.capture(failed.a, true);
  failed.capture(failed.b, true);
  {
    // With the failure flag set, one departing watcher is enough to drop the frame even though b
    // is still watching.
    auto lock = failed.owner->lock();
    lock->latest_frame = some_frame();
    lock->capture_failed = true;
  }
  failed.capture(failed.a, false);
  EXPECT_EQ(failed.owner->lock()->latest_frame, nullptr) << "a failed capture drops the frame at once";
  failed.capture(failed.a, true);
  EXPECT_FALSE(failed.owner->lock()->capture_failed) << "a new watcher clears the failure";
}

// The capture thread, two viewers on the session's state and a linked observer that takes control,
// all at once; ThreadSanitizer checks the locking (the suite's tsan label).
TEST(MirrorStateThreads, CaptureViewersAndALinkedObserverTogether) {
  auto session = new_state();
  auto observer = new_state(session);
  constexpr int kRounds = 400;
  // Counts the four threads still at work. The capture thread goes on while the count is above
  // one, that is, until it is the last, so the viewers can still receive frames after their own
  // rounds.
  std::atomic<int> running{4};
  std::atomic<std::uint64_t> frames_seen{0};

  std::thread capture([&] {
    MirrorCaptureTiming timing = mirror_capture_timing(67ms, base::MonotonicInstant(1h));
    // A made-up clock, so no real waiting is needed. Each round moves it 70 ms, more than the 67
    // ms given to the timing.
    base::MonotonicInstant now = base::MonotonicInstant(1h);
    const std::vector<std::uint8_t> small(8 * 8 * 4, 3), large(16 * 8 * 4, 4);
    for (int i = 0; running.load() > 1 || i < kRounds; ++i) {
      now += 70ms;
      (void)mirror_take_pending_work(*session, timing, now);
      (void)mirror_capture_wanted(*session);
      // The size changes every 50 rounds: 0 to 49 are 8 by 8 with 256 bytes, 50 to 99 are 16 by 8
      // with 512 bytes. Viewers thus meet size changes while pushing input.
      const bool wide = (i / 50) % 2 == 1;
      (void)mirror_publish_frame(*session, timing, wide ? 16 : 8, 8, wide ? large : small);
      if (i % 97 == 0) mirror_request_fresh_frame(*session);
      if (i >= kRounds) std::this_thread::yield();
    }
    running.fetch_sub(1);
  });
  const auto viewer = [&](int seed) {
    int i = 0;
    const auto round = [&] {
      MirrorFrame held;
      {
        auto lock = session->lock();
        // Seed 1 acts in rounds 1, 21, 41 and 61; the first three switch capture on and the fourth
        // switches it off, then the pattern repeats. Seed 2 does the same one round later on the
        // same state.
        if (i % 20 == seed) mirror_set_capture(lock, (i / 20) % 4 != 3);
        lock->input_enabled = lock->latest_frame != nullptr && !lock->controller;
        (void)mirror_input_queue_push(lock, lock->geometry_generation, pointer(PointerPhase::move));
        // Copies the shared pointer under the lock, so the frame stays alive after the lock ends
        // even if the capture thread publishes another.
        held = lock->latest_frame;
      }
      // A send happens here, outside the lock, on the viewer's own reference.
      if (held && held->size() > kMirrorFrameHeaderBytes) frames_seen.fetch_add(1);
      if (i % 31 == seed) {
        auto lock = session->lock();
        mirror_connection_reset(lock);
      }
      ++i;
    };
    while (i < kRounds) round();
    // Past the rounds, until a frame was seen.
    (void)test_support::eventually(
        [&] {
          // The count is shared, so a frame seen by either viewer ends the wait for both.
          if (frames_seen.load() != 0) return true;
          round();
          return false;
        },
        20s, 0us);
    running.fetch_sub(1);
  };
  std::thread first(viewer, 1), second(viewer, 2);
  std::thread linked([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Held for the whole round, with the session's lock taken inside it. Taking the two in the
      // opposite order in another thread could deadlock; the viewers lock the session alone.
      auto lock = observer->lock();
      mirror_set_capture(lock, i % 7 != 0);
      if (mirror_take_control(lock, true)) {
        auto owner_lock = session->lock();
        (void)mirror_input_queue_push(owner_lock, owner_lock->geometry_generation, KeyInput{13, true});
      }
      if (i % 3 == 0) mirror_release_input(lock);
    }
    running.fetch_sub(1);
  });
  first.join();
  second.join();
  linked.join();
  // Joined last, as its loop cannot end before the other three have counted themselves out.
  capture.join();
  EXPECT_GT(frames_seen.load(), 0U);
  // The capture loop publishes at least kRounds times, and rounds with unchanged pixels are
  // expected to count too.
  EXPECT_GE(session->lock()->frame_sequence, static_cast<std::uint32_t>(kRounds));
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
