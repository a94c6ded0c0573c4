// A shared editor's input queue and focus report, under a clock the test moves, delivering into a
// recorder instead of an editor.
#include "brindlex/plugin_host/nested_clap/editor_input_host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using namespace std::chrono_literals;
namespace mirror = native_mirror;
using Clock = std::chrono::steady_clock;
using mirror::PointerPhase;

// Both positions are 0.5, which the host accepts; a later test sends x = 1.5 and gets the event
// refused.
const mirror::Input kDown = mirror::PointerInput{PointerPhase::down, 0.5, 0.5, 0};
const mirror::Input kUp = mirror::PointerInput{PointerPhase::up, 0.5, 0.5, 0};
const mirror::Input kCancel = mirror::CancelInput{};
// Only x varies, so the names made below are enough to tell one move from another.
mirror::Input move_to(double x) { return mirror::PointerInput{PointerPhase::move, x, 0.5, 0}; }

// Turns an event into a short word so that a whole queue can be compared as a list of strings. A
// move carries its x in hundredths, rounded so that a product such as 0.95 * 100 landing just
// under 95 still reads "move 95". Moves less than 0.01 apart can therefore share a name.
std::string name_of(const mirror::Input& event) {
  if (std::holds_alternative<mirror::CancelInput>(event)) return "cancel";
  if (const auto* pointer = std::get_if<mirror::PointerInput>(&event)) {
    switch (pointer->phase) {
      case PointerPhase::down: return "down";
      case PointerPhase::up: return "up";
      case PointerPhase::move: return "move " + std::to_string(std::lround(pointer->x * 100));
      default: return "other pointer";
    }
  }
  return "other";
}

// Reads the queue from its front without draining it, so a test can look at it and go on using the
// host.
std::vector<std::string> names_of(const NestedEditorInputHost& host) {
  std::vector<std::string> names;
  for (const QueuedEditorInput& entry : host.queued()) names.push_back(name_of(entry.event));
  return names;
}

TEST(NestedEditorInputHost, TheQueue) {
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    std::vector<mirror::Input> before;  // queued first, each accepted
    mirror::Input event;
    std::string error;  // empty: accepted
    // An empty list does not mean an empty queue: it asks for exactly 64 entries with the event at
    // the back, which spares writing out 64 names.
    std::vector<std::string> queued;
  };
  // Downs fill the queue because they stay separate entries, whereas a run of moves would collapse
  // into one. With 63 of them the next event is the 64th and fits; with 64 it is the 65th.
  std::vector<mirror::Input> sixty_three(63, kDown);
  std::vector<mirror::Input> sixty_four(64, kDown);
  // 63 downs and one move make 64 entries, so a further move can take over the last one without
  // the queue growing.
  std::vector<mirror::Input> sixty_four_ending_in_a_move(63, kDown);
  sixty_four_ending_in_a_move.push_back(move_to(0.1));
  // An overflow returns an error and still changes the queue: the 64 waiting entries and the new
  // event give way to a single cancel. A cancel that is accepted clears what was waiting in the
  // same way, but without an error.
  const std::vector<Case> cases = {
      {"ten moves keep the last", {move_to(0.1), move_to(0.2), move_to(0.3), move_to(0.4), move_to(0.5), move_to(0.6),
                                   move_to(0.7), move_to(0.8), move_to(0.9)},
       move_to(0.95), "", {"move 95"}},
      {"a move after a down waits behind it", {kDown}, move_to(0.3), "", {"down", "move 30"}},
      {"only the newest entry is replaced", {move_to(0.1), kDown}, move_to(0.3), "", {"move 10", "down", "move 30"}},
      {"a cancel behind 63 entries leaves itself", sixty_three, kCancel, "", {"cancel"}},
      {"the 64th entry fits", sixty_three, kUp, "", {}},
      {"the 65th releases the gesture", sixty_four, kUp, std::string(kEditorInputQueueFull), {"cancel"}},
      {"a move on a full queue ending in a move replaces it", sixty_four_ending_in_a_move, move_to(0.2), "", {}},
      {"a move on a full queue ending in a down overflows", sixty_four, move_to(0.2),
       std::string(kEditorInputQueueFull), {"cancel"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    NestedEditorInputHost host(true, t0);
    // Every preparing event has to be accepted, otherwise the queue would be shorter than the case
    // says and the limit would not be reached.
    for (const mirror::Input& event : test.before) ASSERT_TRUE(host.enqueue(event, t0).has_value());
    const auto queued = host.enqueue(test.event, t0);
    // Success is folded into an empty string, so one comparison covers both the outcome and the
    // error text.
    EXPECT_EQ(queued ? std::string() : queued.error(), test.error);
    if (!test.queued.empty()) {
      EXPECT_EQ(names_of(host), test.queued);
    } else {
      EXPECT_EQ(host.queued().size(), 64u);
      // The size alone could not show that a move was replaced: it is 64 before and after. The
      // back entry has to read "move 20" and no longer "move 10".
      EXPECT_EQ(name_of(host.queued().back().event), name_of(test.event));
    }
  }
}

TEST(NestedEditorInputHost, RefusesInputOutsideTheSharedModeAndInvalidEvents) {
  const Clock::time_point t0{};
  // The first constructor argument turns the shared mode on. With false, even a down that is
  // otherwise valid is refused.
  NestedEditorInputHost direct(false, t0);
  EXPECT_EQ(direct.enqueue(kDown, t0).error(), kInvalidEditorInput);
  NestedEditorInputHost shared(true, t0);
  ASSERT_TRUE(shared.enqueue(kDown, t0).has_value());
  EXPECT_EQ(shared.enqueue(mirror::PointerInput{PointerPhase::move, 1.5, 0.5, 0}, t0).error(), kInvalidEditorInput);
  // An invalid event is dropped by itself. Unlike an overflow it does not put a cancel in place of
  // what is already waiting.
  EXPECT_EQ(names_of(shared), std::vector<std::string>{"down"}) << "queue unchanged";
}

// The first event is queued at t0 and the up at the moment of delivery, so only the first one
// ages. Whatever the outcome, the queue has to be empty afterwards.
TEST(NestedEditorInputHost, DeliveryStalenessAndRefusals) {
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    Clock::duration age_of_first;  // the first entry's age at delivery; the rest are fresh
    mirror::Input first;
    // Left empty it refuses nothing, since no event has an empty name.
    std::string refuse;  // the delivery refuses the event with this name
    std::string error;
    std::vector<std::string> delivered;
  };
  // The limit is inclusive: 250 ms passes, 251 ms does not. A stale down is never delivered, and
  // the fresh up behind it is dropped too; the editor gets one cancel instead. A refusal also ends
  // in a cancel, sent after the event that was refused.
  const std::vector<Case> cases = {
      {"250 ms old is still fresh", 250ms, kDown, "", "", {"down", "up"}},
      {"251 ms old is released", 251ms, kDown, "", std::string(kEditorInputDelayed), {"cancel"}},
      {"a cancel goes whatever its age", 10s, kCancel, "", "", {"cancel", "up"}},
      {"a refused event stops the rest", 0ms, kDown, "down", "refused down", {"down", "cancel"}},
      {"a refused release leaves the first error", 0ms, kDown, "up", "refused up", {"down", "up", "cancel"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    NestedEditorInputHost host(true, t0);
    const Clock::time_point delivery = t0 + test.age_of_first;
    ASSERT_TRUE(host.enqueue(test.first, t0).has_value());
    ASSERT_TRUE(host.enqueue(kUp, delivery).has_value());
    std::vector<std::string> delivered;
    const auto result = host.deliver_queued(
        [&](const mirror::Input& event) -> base::Result<void, std::string> {
          delivered.push_back(name_of(event));
          // In the "up" case the closing cancel is refused as well. That gives two errors, and the
          // result must carry "refused up", not "refused cancel".
          if (name_of(event) == test.refuse || (test.refuse == "up" && name_of(event) == "cancel")) {
            return std::unexpected("refused " + name_of(event));
          }
          return {};
        },
        delivery);
    EXPECT_EQ(result ? std::string() : result.error(), test.error);
    EXPECT_EQ(delivered, test.delivered);
    EXPECT_TRUE(host.queued().empty()) << "delivered or discarded, never kept";
  }
}

// The callback queues an up while the down is being delivered. If delivery kept reading the live
// queue, the up would appear in the delivered list; it has to stay queued instead.
TEST(NestedEditorInputHost, InputArrivingDuringDeliveryWaitsForTheNextPoll) {
  const Clock::time_point t0{};
  NestedEditorInputHost host(true, t0);
  ASSERT_TRUE(host.enqueue(kDown, t0).has_value());
  std::vector<std::string> delivered;
  ASSERT_TRUE(host.deliver_queued(
                      [&](const mirror::Input& event) -> base::Result<void, std::string> {
                        delivered.push_back(name_of(event));
                        // Returning the result of enqueue makes a refused enqueue fail the
                        // delivery, and with it the assertion around the call.
                        if (delivered.size() == 1) return host.enqueue(kUp, t0);
                        return {};
                      },
                      t0)
                  .has_value());
  EXPECT_EQ(delivered, std::vector<std::string>{"down"});
  EXPECT_EQ(names_of(host), std::vector<std::string>{"up"});
}

TEST(NestedEditorInputHost, FocusSamplesAsTheViewersGetThem) {
  const Clock::time_point t0{};
  NestedEditorInputHost host(true, t0);
  auto state = *mirror::mirror_state_new();
  Clock::time_point now = t0;
  // One poll `later` after the last; the sample as the session stores it, or "none".
  const auto poll = [&](Clock::duration later, bool private_capture) {
    // The time is captured by reference, so a report_focus(…, now) between two polls is stamped
    // with the time of the last poll.
    now += later;
    // Cleared first, so that a poll without a sample reads "none" and not the status left by the
    // poll before.
    state->lock()->owner_status.reset();
    if (auto sample = host.sample_focus(private_capture, now)) mirror::mirror_set_owner_status(*state, *sample);
    return state->lock()->owner_status.value_or("none");
  };
  EXPECT_EQ(poll(100ms, true), "none") << "at most one sample in 200 ms";
  // The 200 ms count from the construction at t0. The poll at 100 ms used up no number, so this
  // sample is number 1.
  EXPECT_EQ(poll(100ms, true), R"({"focused":null,"sample":1,"type":"host_focus","unfocused_for_ms":null})")
      << "nothing reported yet";
  host.report_focus(1, now);
  EXPECT_EQ(poll(200ms, true), R"({"focused":true,"sample":2,"type":"host_focus","unfocused_for_ms":null})");
  // The report was made at 200 ms and this poll is at 700 ms, so it is exactly 500 ms old. At 800
  // ms, asked for next, it has lapsed.
  EXPECT_EQ(poll(300ms, true), R"({"focused":true,"sample":3,"type":"host_focus","unfocused_for_ms":null})")
      << "exactly 500 ms old still holds";
  EXPECT_EQ(host.focus_state(true, now + 100ms), mirror::HostFocus::not_reported) << "600 ms old says nothing";
  EXPECT_EQ(poll(200ms, true), R"({"focused":null,"sample":4,"type":"host_focus","unfocused_for_ms":null})");
  host.report_focus(0, now);
  // The report is 200 ms old, yet the unfocused time is 0: it starts with the first sample that
  // finds the host unfocused, not with the report.
  EXPECT_EQ(poll(200ms, true), R"({"focused":false,"sample":5,"type":"host_focus","unfocused_for_ms":0})");
  EXPECT_EQ(host.focus_state(true, now), mirror::HostFocus::no);
  // With the private editor's picture not wanted the host counts as not focused, and the time runs on.
  host.report_focus(1, now);
  // Counted from sample 5, the first unfocused one, 250 ms have passed. The focused report made in
  // between does not restart the count, because the picture is not wanted.
  EXPECT_EQ(poll(250ms, false), R"({"focused":false,"sample":6,"type":"host_focus","unfocused_for_ms":250})");
  // 250 ms and 70 s add up to 70250 ms, but the reported time stops at 60000.
  EXPECT_EQ(poll(70s, false), R"({"focused":false,"sample":7,"type":"host_focus","unfocused_for_ms":60000})");
  // The last report is over 70 s old, so even with the picture wanted again it no longer counts.
  EXPECT_EQ(host.focus_state(true, now + 1ns), mirror::HostFocus::not_reported);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
