// The private editor mirror on the in-memory window tree under a test clock: who may drive the
// editor, the focus samples, the capture pacing, the owned surface's age and its grace, the
// budget retries and the reset.
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"

#include <gtest/gtest.h>

#include "fake_window_tree.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;
using Kind = InjectedEvent::Kind;
using Clock = std::chrono::steady_clock;

// Accepts each event and keeps it, so a test can compare exact sequences. It holds a reference to
// the test's vector, which must outlive it.
class Recorder final : public InputDelivery {
 public:
  explicit Recorder(std::vector<InjectedEvent>& events) : events_(events) {}
  bool deliver(const InjectedEvent& event) override {
    events_.push_back(event);
    return true;
  }

 private:
  std::vector<InjectedEvent>& events_;
};

// A read that takes as long as the test says (the capture's UI budget is 100 ms).
class SlowTree final : public FakeTree {
 public:
  explicit SlowTree(const base::ManualClock& clock) : clock_(clock) {}
  bool read_pixels(WindowId window, std::int32_t width, std::int32_t height, std::span<std::uint8_t> out) override {
    // The clock moves before the pixels are handed over, so the capture sees the read itself as
    // slow. No real time passes, and 150 ms is over the budget on any machine.
    clock_.advance(read_time);
    return FakeTree::read_pixels(window, width, height, out);
  }
  Clock::duration read_time{};

 private:
  const base::ManualClock& clock_;
};

// An editor of 300 x 200 at (20, 40) with a knob at (30, 50) on the mirror desktop, and its mirror
// over a bare state that a client asks frames of.
struct Mirror {
  // The tree takes a reference to the clock in the initialiser list, which works only because
  // `clock` is declared before `tree`.
  explicit Mirror(bool surface_adapter = false, const EditorMirrorRules& rules = kVst3EditorMirror) : tree(*clock) {
    background = tree.add({.class_name = "Background", .rectangle = {20, 40, 300, 200}});
    container = tree.add({.parent = background, .rectangle = {20, 40, 300, 200}});
    // The drawable covers the whole editor and the knob is a small child in another colour, so
    // pointer input has a window of its own to hit and the picture is not one flat colour.
    drawable = tree.add({.parent = container, .rectangle = {20, 40, 300, 200}, .colour = 0x336699});
    knob = tree.add({.parent = drawable, .rectangle = {30, 50, 10, 10}, .colour = 0xCC8800});
    state = *mirror_state_new();
    WindowEditorSurface::Options options;
    // Capture and mirror run on the same test clock; with separate clocks surface ages, budgets
    // and pacing could not be compared.
    options.capture.clock = clock;
    options.capture.mirror_desktop = true;
    // Captures `this`, so a Mirror has to stay where it was built and cannot be moved or copied.
    options.capture.retained_windows = [this] { return std::vector<WindowId>{background}; };
    options.capture.memo = &memo;
    options.has_surface_adapter = surface_adapter;
    surface = std::make_unique<WindowEditorSurface>(tree, container, std::make_unique<Recorder>(events), std::move(options));
    mirror = std::make_unique<PrivateEditorMirror>(*surface, rules, clock);
    // The timing starts at the clock's present time, so the times in the tests count from here.
    mirror->attach_state(state, mirror_capture_timing(100ms, clock->now()));
  }
  void want_frames(bool wanted = true) { state->lock()->capture_requested = wanted; }
  // An event carries the geometry generation it was made for. By default that is the current one,
  // read under the same lock as the push so that it cannot change in between; a test passes 0 for
  // an event made on an older image.
  void queue(Input event, std::optional<std::uint32_t> revision = std::nullopt) {
    auto lock = state->lock();
    lock->input_queue.push_back({revision.value_or(lock->geometry_generation), std::move(event)});
  }
  std::uint32_t sequence() { return state->lock()->frame_sequence; }
  bool failed() { return state->lock()->capture_failed; }
  std::string status() { return state->lock()->status; }
  std::optional<std::string> owner_status() { return state->lock()->owner_status; }
  // One tick with the host showing the editor (focused) `later` after the last.
  base::Result<void, PrivateMirrorError> tick(Clock::duration later = 100ms, std::uint8_t visible = 1,
                                       HostFocus focus = HostFocus::yes, bool modal = false) {
    // The clock goes first, so `later` is the time between the end of the last tick and the start
    // of this one. Time spent in a slow read comes on top.
    clock->advance(later);
    return mirror->tick(HostView{visible != 0, focus}, modal);
  }
  // The knob (pixel 15, 15 of the editor).
  static PointerInput knob_at(PointerPhase phase, std::uint8_t button = 0) {
    // Positions are fractions of the last pixel, width - 1 and height - 1. 15 / 299 across 300
    // pixels is pixel 15; the knob starts 10 pixels into the editor, so the event reaches it at
    // (5, 5).
    return PointerInput{phase, 15.0 / 299.0, 15.0 / 199.0, button};
  }

  // The order of the members below matters: the clock comes before the tree that refers to it, and
  // the surface before the mirror, so the mirror is destroyed while its surface still exists.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  SlowTree tree;
  PopupOwnerMemo memo;
  WindowId background = 0, container = 0, drawable = 0, knob = 0;
  std::shared_ptr<MirrorState> state;
  std::vector<InjectedEvent> events;
  std::unique_ptr<WindowEditorSurface> surface;
  std::unique_ptr<PrivateEditorMirror> mirror;
};

TEST(PrivateEditorMirror, TheHostWinsAndRemoteInputResumesAfterIt) {
  Mirror m;
  ASSERT_TRUE(m.tick().has_value()) << "the first capture, which input needs";
  const auto down = Mirror::knob_at(PointerPhase::down);
  const auto up = Mirror::knob_at(PointerPhase::up);

  ASSERT_TRUE(m.mirror->apply_input(down, InputSource::host).has_value());
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::host);
  // Refused, not queued: the host's press is still held, and only its release makes room for the
  // other side.
  EXPECT_EQ(m.mirror->apply_input(down, InputSource::remote).error().text(), kHostIsEditing);
  const std::size_t before = m.events.size();
  ASSERT_TRUE(m.mirror->apply_input(CancelInput{}, InputSource::remote).has_value());
  EXPECT_EQ(m.events.size(), before) << "a cancel from the side that does not own the gesture changes nothing";
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::host);

  ASSERT_TRUE(m.mirror->apply_input(up, InputSource::host).has_value());
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::nobody);
  ASSERT_TRUE(m.mirror->apply_input(down, InputSource::remote).has_value()) << "the same event now goes through";
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::remote);

  // The host takes over: the remote press is let go first, then the host's move arrives.
  m.events.clear();
  // A move is enough to take over; the host does not have to press. The button_up lands at (5, 5),
  // where the remote press was, and the final motion carries no held button, so the two gestures
  // do not run together.
  ASSERT_TRUE(m.mirror->apply_input(Mirror::knob_at(PointerPhase::move), InputSource::host).has_value());
  ASSERT_GE(m.events.size(), 3u);
  EXPECT_EQ(m.events[0], (InjectedEvent{Kind::button_up, m.knob, 5, 5, 1, 0}));
  EXPECT_EQ(m.events[1].kind, Kind::cancel);
  EXPECT_EQ(m.events[2], (InjectedEvent{Kind::motion, m.knob, 5, 5, 0, 0}));
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::nobody) << "a move makes nobody the owner";

  // A failed injection releases and leaves nobody owning the editor.
  ASSERT_TRUE(m.mirror->apply_input(down, InputSource::host).has_value());
  // The press before it makes the host the owner with a button down; the refused resize then has
  // to undo both, as the next two checks show.
  EXPECT_EQ(m.mirror->apply_input(ResizeInput{400, 300}, InputSource::host).error().text(), kResizeRefused);
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::nobody);
  EXPECT_EQ(m.surface->input().held_buttons(), 0u);
}

TEST(PrivateEditorMirror, QueuedRemoteInputAndItsStops) {
  Mirror m;
  m.want_frames();
  ASSERT_TRUE(m.tick().has_value());
  ASSERT_EQ(m.sequence(), 1u);
  // Both events are queued before the tick, so one tick must deliver the two in order, the move
  // with the button still held.
  m.queue(Mirror::knob_at(PointerPhase::down));
  m.queue(Mirror::knob_at(PointerPhase::move));
  m.events.clear();
  ASSERT_TRUE(m.tick().has_value());
  EXPECT_EQ(m.events, (std::vector<InjectedEvent>{{Kind::button_down, m.knob, 5, 5, 1, kButton1Held},
                                                  {Kind::motion, m.knob, 5, 5, 0, kButton1Held}}));
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::remote);

  // An event made for an older image stops the run: released, and the rest dropped.
  m.queue(Mirror::knob_at(PointerPhase::up), 0);
  m.queue(Mirror::knob_at(PointerPhase::down));
  m.events.clear();
  ASSERT_TRUE(m.tick().has_value());
  EXPECT_EQ(m.status(), "Input stopped: Editor geometry changed");
  // The button_up is part of the release, not the queued event: that one was refused. Without the
  // release the button would stay down with no owner left to lift it.
  EXPECT_EQ(m.events, (std::vector<InjectedEvent>{{Kind::button_up, m.knob, 5, 5, 1, 0}, {Kind::cancel, m.knob, 0, 0, 0, 0}}));
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::nobody);
  EXPECT_TRUE(m.state->lock()->input_queue.empty());

  // A failing event stops it with its own text.
  m.queue(KeyInput{7, true});
  // Refused input is reported in the status only; the tick still succeeds, so capture does not
  // suffer from a bad event.
  ASSERT_TRUE(m.tick().has_value());
  EXPECT_EQ(m.status(), "Input stopped: Invalid native input");

  // A new session generation lets go of a remote gesture.
  m.queue(Mirror::knob_at(PointerPhase::down));
  ASSERT_TRUE(m.tick().has_value());
  ASSERT_EQ(m.mirror->input_owner(), InputOwner::remote);
  // Changed in the shared state, as the session would do it. The mirror notices at its next tick,
  // so the release is checked only after that.
  ++m.state->lock()->reset_generation;
  ASSERT_TRUE(m.tick().has_value());
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::nobody);
  EXPECT_EQ(m.surface->input().held_buttons(), 0u);
}

TEST(PrivateEditorMirror, FocusSamples) {
  Mirror m;
  // Ticks once and returns the owner status, which stays as it was when no new sample is due. The
  // sample number inside the text therefore shows that a new one was made.
  const auto sample = [&](Clock::duration later, std::uint8_t visible, HostFocus focus) {
    EXPECT_TRUE(m.tick(later, visible, focus).has_value());
    return m.owner_status().value_or("none");
  };
  EXPECT_EQ(sample(100ms, 1, HostFocus::yes), "none") << "at most one sample in 200 ms";
  // 200 ms after the start, so the first sample is due. A host that reports nothing gives null,
  // which is kept apart from false.
  EXPECT_EQ(sample(100ms, 1, HostFocus::not_reported),
            R"({"focused":null,"sample":1,"type":"host_focus","unfocused_for_ms":null})");
  EXPECT_EQ(sample(200ms, 1, HostFocus::yes),
            R"({"focused":true,"sample":2,"type":"host_focus","unfocused_for_ms":null})");
  // Hidden counts as not focused, whatever the host reports; the time grows from the first such tick.
  EXPECT_EQ(sample(200ms, 0, HostFocus::yes),
            R"({"focused":false,"sample":3,"type":"host_focus","unfocused_for_ms":0})");
  EXPECT_EQ(sample(1250ms, 0, HostFocus::yes),
            R"({"focused":false,"sample":4,"type":"host_focus","unfocused_for_ms":1250})");
  // Visible but without focus carries on the time begun while hidden: 1250 ms + 70 s is 71250 ms,
  // which is cut off at 60000.
  EXPECT_EQ(sample(70s, 1, HostFocus::no),
            R"({"focused":false,"sample":5,"type":"host_focus","unfocused_for_ms":60000})");
  EXPECT_EQ(sample(200ms, 1, HostFocus::yes),
            R"({"focused":true,"sample":6,"type":"host_focus","unfocused_for_ms":null})");
  EXPECT_EQ(sample(200ms, 1, HostFocus::no),
            R"({"focused":false,"sample":7,"type":"host_focus","unfocused_for_ms":0})")
      << "a focused tick starts the unfocused time again";
}

TEST(PrivateEditorMirror, CapturePacingAndTheHostsFrame) {
  Mirror m;
  ASSERT_TRUE(m.tick().has_value());
  ASSERT_TRUE(m.mirror->last_frame().has_value());
  EXPECT_EQ(m.mirror->last_frame()->width, 300u);
  EXPECT_EQ(m.mirror->last_frame()->pixels.size(), 300u * 200 * 4);
  EXPECT_EQ(m.sequence(), 0u) << "nothing published while no client asks";
  // The tree counts pixel reads, which tells a real capture from a kept frame.
  const int reads = m.tree.reads;
  ASSERT_TRUE(m.tick(65ms).has_value());
  EXPECT_EQ(m.tree.reads, reads) << "within 66 ms of the last capture nothing is captured";
  EXPECT_TRUE(m.mirror->last_frame().has_value()) << "and the last frame is kept";
  // 65 ms + 1 ms is exactly 66 ms after the last capture, the first moment at which the next one
  // is due.
  ASSERT_TRUE(m.tick(1ms).has_value());
  EXPECT_EQ(m.tree.reads, reads + 1);

  // Hidden and nobody asking: no capture, no frame.
  ASSERT_TRUE(m.tick(100ms, 0).has_value());
  EXPECT_EQ(m.tree.reads, reads + 1);
  EXPECT_FALSE(m.mirror->last_frame().has_value());

  // Hidden with a client asking: captured and published, not kept for the host.
  m.want_frames();
  // The client's request alone is reason enough to capture. The host shows nothing, so the same
  // picture is published but not held for it.
  ASSERT_TRUE(m.tick(100ms, 0).has_value());
  EXPECT_EQ(m.sequence(), 1u);
  EXPECT_FALSE(m.mirror->last_frame().has_value());
  EXPECT_EQ(m.status(), kStatusLive);
}

TEST(PrivateEditorMirror, TheThirdBudgetFailureFailsTheCapture) {
  Mirror m;
  m.want_frames();
  // Each read now takes 150 ms against the budget of 100 ms, so each capture attempted fails.
  m.tree.read_time = 150ms;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The retry is due a second after a failure: the hidden tick at 500 ms comes too early, and
    // 600 ms more makes 1100 ms. Only the third failure marks the capture failed.
    EXPECT_EQ(m.tick(attempt == 1 ? 50ms : 600ms).error().text(), kCaptureOverBudget) << attempt;
    EXPECT_EQ(m.failed(), attempt == 3) << attempt;
    EXPECT_FALSE(m.mirror->last_frame().has_value());
    EXPECT_EQ(m.mirror->last_error(), kCaptureOverBudget);
    if (attempt < 3) {
      const int reads = m.tree.reads;
      // Hidden, but a client still asks, so the pause is what holds the capture back. A tick
      // without a due capture succeeds.
      ASSERT_TRUE(m.tick(500ms, 0).has_value());
      EXPECT_EQ(m.tree.reads, reads) << "the retry waits a second";
    }
  }
  // The first 37 characters are the fixed part of the message; what follows is left out of the
  // comparison.
  EXPECT_EQ(m.status().substr(0, 37), "Native capture exceeded the UI budget");

  // A good capture clears the last error.
  Mirror good;
  good.tree.read_time = 150ms;
  EXPECT_FALSE(good.tick().has_value());
  good.tree.read_time = {};
  EXPECT_TRUE(good.tick().has_value());
  EXPECT_EQ(good.mirror->last_error(), "");
}

TEST(PrivateEditorMirror, OwnedSurfaceAgeAndItsGrace) {
  {
    // A surface made without an adapter refuses a submission even when its size and age are right.
    Mirror plain;
    const std::vector<std::uint8_t> pixels(300 * 200 * 4, 0x40);
    EXPECT_EQ(plain.surface->submit_owned_surface(plain.drawable, 300, 200, pixels, 0ms).error().text(), kNoSurfaceAdapter);
  }
  Mirror m(true);
  m.want_frames();
  std::vector<std::uint8_t> pixels(300 * 200 * 4, 0x40);
  // Only the first row is 0xF0. That also marks these pixels as the submitted ones when byte 0 of
  // the frame is checked below.
  for (std::size_t at = 0; at < 4 * 300; ++at) pixels[at] = 0xF0;  // not uniform
  // One millisecond beyond the limit; the surface accepted further down is exactly 1000 ms old.
  EXPECT_EQ(m.surface->submit_owned_surface(m.drawable, 300, 200, pixels, 1001ms).error().text(), kOwnedSurfaceStale);
  // The buffer holds 200 rows and 199 are claimed, so the bytes do not fit the size. The next case
  // has matching bytes but is one pixel wider than the drawable, which is a different error.
  EXPECT_EQ(m.surface->submit_owned_surface(m.drawable, 300, 199, pixels, 0ms).error().text(), kSurfaceInvalid);
  const std::vector<std::uint8_t> wider(301 * 200 * 4, 0x40);
  EXPECT_EQ(m.surface->submit_owned_surface(m.drawable, 301, 200, wider, 0ms).error().text(), kSurfaceMismatch);

  // No surface yet: two seconds of waiting without failing the mirror, then a due capture fails it.
  EXPECT_EQ(m.tick(100ms).error().text(), kWaitingForSurface);
  EXPECT_FALSE(m.failed());
  EXPECT_EQ(m.status(), kStatusWaitingForFreshFrame);
  // Counted from the first failure one tick earlier: 1899 ms here and 1999 ms at the next tick,
  // both within the grace of two seconds.
  EXPECT_EQ(m.tick(1899ms).error().text(), kWaitingForSurface);
  EXPECT_EQ(m.tick(100ms).error().text(), kWaitingForSurface);
  EXPECT_FALSE(m.failed()) << "1.999 s after the first problem";
  // With no client asking, the capture is made for the host's view alone. At 2099 ms the grace is
  // over, yet the mirror fails only once a client asks again.
  m.want_frames(false);
  EXPECT_EQ(m.tick(100ms).error().text(), kWaitingForSurface);
  EXPECT_FALSE(m.failed()) << "past the grace, but only the host's view was captured";
  m.want_frames();
  EXPECT_EQ(m.tick(100ms).error().text(), kWaitingForSurface);
  EXPECT_TRUE(m.failed());

  // A surface exactly one second old is accepted and still fresh enough to capture.
  Mirror fresh(true);
  fresh.want_frames();
  fresh.clock->advance(100ms);
  // Submitted as already 1000 ms old, so the tick must not move the clock: at 0 ms the age is just
  // within the limit, and 100 ms later it is 1100 ms.
  ASSERT_TRUE(fresh.surface->submit_owned_surface(fresh.drawable, 300, 200, pixels, 1000ms).has_value());
  ASSERT_TRUE(fresh.tick(0ms).has_value());
  EXPECT_EQ(fresh.sequence(), 1u);
  EXPECT_EQ(fresh.mirror->last_frame()->pixels[0], 0xF0) << "the host's own pixels";
  EXPECT_EQ(fresh.tick(100ms).error().text(), kSurfaceStale) << "1.1 s old";
  // A new surface and a good capture end the first stale spell, so the grace below starts from the
  // beginning.
  ASSERT_TRUE(fresh.surface->submit_owned_surface(fresh.drawable, 300, 200, pixels, 0ms).has_value());
  ASSERT_TRUE(fresh.tick(100ms).has_value());

  // Held input goes when the surface first goes stale.
  ASSERT_TRUE(fresh.mirror->apply_input(Mirror::knob_at(PointerPhase::down), InputSource::remote).has_value());
  // The surface was 100 ms old at the last capture and is now 1600 ms old. The press is released
  // at this first stale tick, without waiting for the grace to end.
  EXPECT_EQ(fresh.tick(1500ms).error().text(), kSurfaceStale);
  EXPECT_EQ(fresh.mirror->input_owner(), InputOwner::nobody);
  EXPECT_EQ(fresh.surface->input().held_buttons(), 0u);
  // 1900 ms after the first stale tick is still within the grace; the 100 ms that follow make it
  // exactly 2000 ms, which is enough to fail.
  EXPECT_EQ(fresh.tick(1900ms).error().text(), kSurfaceStale);
  EXPECT_FALSE(fresh.failed());
  EXPECT_EQ(fresh.tick(100ms).error().text(), kSurfaceStale);
  EXPECT_TRUE(fresh.failed()) << "two seconds after the first stale capture";
}

TEST(PrivateEditorMirror, ResetStartsAfreshAndCountsANewGeometry) {
  Mirror m;
  m.want_frames();
  ASSERT_TRUE(m.tick().has_value());
  ASSERT_EQ(m.state->lock()->geometry_generation, 1u);
  ASSERT_TRUE(m.mirror->apply_input(Mirror::knob_at(PointerPhase::down), InputSource::remote).has_value());
  // While the press is held, the mirror claims mouse messages for the editor's windows, the
  // container included. The background is the container's parent and so lies outside.
  EXPECT_TRUE(m.mirror->owns_message(m.knob, 0x201));
  EXPECT_TRUE(m.mirror->owns_message(m.container, 0x2A3));
  EXPECT_FALSE(m.mirror->owns_message(m.knob, 0x100)) << "not a mouse message";
  EXPECT_FALSE(m.mirror->owns_message(m.background, 0x200)) << "not the editor's";

  // Called in the middle of a press, so the reset has to let go of the button as well as forget
  // the frame and the captured size.
  m.mirror->reset();
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::nobody);
  EXPECT_EQ(m.surface->input().held_buttons(), 0u);
  EXPECT_FALSE(m.mirror->owns_message(m.knob, 0x201)) << "released";
  EXPECT_FALSE(m.mirror->last_frame().has_value());
  EXPECT_FALSE(m.surface->capture_state().last_captured_size().has_value());
  EXPECT_EQ(m.status(), kStatusWaitingForFreshFrame);
  // The coordinates were made for an image that no longer counts, so the press is refused until
  // the next capture has set the geometry again.
  EXPECT_EQ(m.mirror->apply_input(Mirror::knob_at(PointerPhase::down), InputSource::remote).error().text(), kGeometryChanged)
      << "input waits for the next capture";
  // The editor is still 300 x 200. The generation goes up because the reset forgot the captured
  // size, which makes events queued for the earlier image recognisable as old.
  ASSERT_TRUE(m.tick().has_value());
  EXPECT_EQ(m.state->lock()->geometry_generation, 2u) << "the same size counts as new after a reset";
}

// The CLAP kind's rules on the same mirror: whoever began a gesture keeps it, with the CLAP kind's
// texts, and its host view keeps its image through failures the session is told of.
TEST(PrivateEditorMirror, TheClapKindKeepsAGestureWithWhoeverBeganIt) {
  Mirror m(false, kClapEditorMirror);
  m.want_frames();
  ASSERT_TRUE(m.tick().has_value());
  const auto down = Mirror::knob_at(PointerPhase::down);
  const auto up = Mirror::knob_at(PointerPhase::up);

  // The remote side begins the gesture this time; under the VST3 rules the host's move below would
  // have taken it over.
  ASSERT_TRUE(m.mirror->apply_input(down, InputSource::remote).has_value());
  EXPECT_EQ(m.mirror->apply_input(Mirror::knob_at(PointerPhase::move), InputSource::host).error().text(), kOtherViewDragging)
      << "the host does not take over";
  EXPECT_EQ(m.surface->input().held_buttons(), kButton1Held) << "the remote gesture goes on";
  ASSERT_TRUE(m.mirror->apply_input(CancelInput{}, InputSource::host).has_value());
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::remote) << "a cancel from the other view changes nothing";
  ASSERT_TRUE(m.mirror->apply_input(up, InputSource::remote).has_value());

  ASSERT_TRUE(m.mirror->apply_input(down, InputSource::host).has_value());
  EXPECT_EQ(m.mirror->apply_input(ResizeInput{400, 300}, InputSource::host).error().text(), kResizeRefused);
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::host) << "a failed event leaves the gesture where it was";
  EXPECT_EQ(m.surface->input().held_buttons(), kButton1Held);
  EXPECT_EQ(m.mirror->apply_input(down, InputSource::remote).error().text(), kOtherViewDragging);
  // A cancel from the owner does end the gesture, unlike the one from the other view above.
  ASSERT_TRUE(m.mirror->apply_input(CancelInput{}, InputSource::host).has_value());
  EXPECT_EQ(m.mirror->input_owner(), InputOwner::nobody);

  // Made for generation 0, before the first capture. The run stops as for the VST3 kind, but the
  // reason is in the CLAP kind's words.
  m.queue(down, 0);
  ASSERT_TRUE(m.tick().has_value());
  EXPECT_EQ(m.status(), "Input stopped: Displayed editor geometry changed; retry on the current image");
}

TEST(PrivateEditorMirror, TheClapKindTellsTheSessionOfFailedViewCaptures) {
  Mirror m(false, kClapEditorMirror);
  // No client asks for frames in this test; the captures are made only because the host shows the
  // editor.
  ASSERT_TRUE(m.tick().has_value());
  ASSERT_TRUE(m.mirror->last_frame().has_value());
  m.tree.read_time = 150ms;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Ticks 100 ms apart, without the second's pause of the client captures above: the three
    // failures come on three ticks in a row.
    EXPECT_EQ(m.tick().error().text(), kCaptureOverBudget) << attempt;
    EXPECT_EQ(m.failed(), attempt == 3) << "two retries, though no client asked: " << attempt;
    EXPECT_TRUE(m.mirror->last_frame().has_value()) << "the last good image stays: " << attempt;
  }
  EXPECT_TRUE(m.status().starts_with("DAW editor capture failed: Native capture exceeded the UI budget")) << m.status();

  // The VST3 kind tells the session only of captures its clients asked for.
  Mirror vst3;
  ASSERT_TRUE(vst3.tick().has_value());
  vst3.tree.read_time = 150ms;
  // The same three failures under the other rules: each tick returns the error, but the session's
  // state is not marked and the host's last frame is dropped.
  for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_EQ(vst3.tick().error().text(), kCaptureOverBudget);
  EXPECT_FALSE(vst3.failed());
  EXPECT_FALSE(vst3.mirror->last_frame().has_value());
}

// An editor whose picture is wider than a mirror frame may be: the session refuses to publish it.
class TooWideSurface final : public EditorSurface {
 public:
  base::Result<CapturedImage, CaptureError> capture(bool) override {
    CapturedImage image;
    // One pixel over the limit, and only one row high to keep the buffer small. The byte count
    // matches the size, so the width is the only reason to refuse it.
    image.width = kMirrorMaxWidth + 1;
    image.height = 1;
    image.rgba.assign(std::size_t{image.width} * 4, 0xFF);
    return image;
  }
  // The test sends no input, so the remaining overrides need no behaviour; they are there because
  // the interface requires them.
  base::Result<void, InjectionError> inject(const Input&) override { return {}; }
  void release_input() override {}
  bool pointer_injected() const override { return false; }
  bool owns_window(WindowId) const override { return false; }
  void reset_geometry() override {}
};

// A refused frame is the tick's error for both kinds; only the CLAP kind also marks the capture
// failed, which stops capture until a client retries.
TEST(PrivateEditorMirror, ARefusedFrameIsTheTicksErrorAndFailsTheCaptureOnlyForTheClapKind) {
  struct Case {
    const char* kind;
    // A reference, which is fine because it refers to the two rule constants, and these outlive
    // the loop.
    const EditorMirrorRules& rules;
    bool capture_failed;
  };
  for (const Case& c : {Case{"vst3", kVst3EditorMirror, false}, Case{"clap", kClapEditorMirror, true}}) {
    auto clock = std::make_shared<base::ManualClock>();
    TooWideSurface surface;
    PrivateEditorMirror mirror(surface, c.rules, clock);
    std::shared_ptr<MirrorState> state = *mirror_state_new();
    mirror.attach_state(state, mirror_capture_timing(100ms, clock->now()));
    // Publishing happens only when a client asks; without this line the frame would not be offered
    // to the session and nothing could be refused.
    state->lock()->capture_requested = true;
    clock->advance(100ms);
    // The capture itself succeeds. The error comes from the publishing step after it, and the tick
    // has to pass it on instead of hiding it.
    auto ticked = mirror.tick(HostView{true, HostFocus::yes}, false);
    ASSERT_FALSE(ticked.has_value()) << c.kind;
    EXPECT_EQ(ticked.error().text(), kCaptureBoundText) << c.kind;
    EXPECT_EQ(state->lock()->capture_failed, c.capture_failed) << c.kind;
    // A refused frame must not count as a new one, or a client would look for a picture that was
    // not published.
    EXPECT_EQ(state->lock()->frame_sequence, 0u) << c.kind;
  }
}

TEST(PrivateEditorMirror, OpenRefusesOffTheMirrorDesktop) {
  // The path and window 7 are made up, yet the error is needs_owner: being off the mirror desktop
  // is what gets reported, not the unusable parameters.
  PrivateEditorSessionParameters parameters{"/nonexistent", "Synth", "Hosted synth", base::Uuid{}, base::Uuid{}};
  EXPECT_EQ(private_editor_mirror_open(7, parameters, false, false).error().kind, PrivateMirrorError::Kind::needs_owner);
  EXPECT_EQ(private_editor_mirror_open(7, parameters, false, false).error().text(), kPrivateEditorNeedsOwner);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
