// The input injection on an in-memory window tree: the events each gesture becomes, where they go,
// what a release lets go of and in which order, and the deferred queue's bound and retirement.
#include "brindlex/plugin_host/native_mirror/injection.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "fake_window_tree.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;
using Kind = InjectedEvent::Kind;

// Accepts every event, so a test sees the complete sequence in the order of delivery and no
// failure comes from the delivery side.
class Recorder final : public InputDelivery {
 public:
  bool deliver(const InjectedEvent& event) override {
    events.push_back(event);
    return true;
  }
  std::vector<InjectedEvent> events;
};

// An editor of 300 x 200 at (20, 40) with a knob at (30, 50), 10 x 10; captured once.
struct Editor {
  // Windows are added parent first, because each needs its parent's id. In a fresh tree this gives
  // background 1, container 2, drawable 3 and knob 4, the numbers the gesture table relies on.
  explicit Editor(std::int32_t width = 300, std::int32_t height = 200) {
    background = tree.add({.class_name = "Background", .rectangle = {20, 40, width, height}});
    container = tree.add({.parent = background, .rectangle = {20, 40, width, height}});
    drawable = tree.add({.parent = container, .rectangle = {20, 40, width, height}, .colour = 0x336699});
    knob = tree.add({.parent = drawable, .rectangle = {30, 50, 10, 10}, .colour = 0xCC8800});
    MirrorCaptureOptions options;
    // Shared with the capture state, so advancing the editor's clock moves time for the state as
    // well.
    options.clock = clock;
    options.mirror_desktop = true;
    // The callback holds this and the memo is passed by address, so an Editor must stay where it
    // was built: a copied or moved one would still refer to the first object.
    options.retained_windows = [this] { return std::vector<WindowId>{background}; };
    options.memo = &memo;
    state.emplace(tree, container, std::move(options));
  }
  bool capture() { return mirror_capture_editor_window(*state, nullptr, false).has_value(); }

  // The tree and memo are declared before the state that uses them. Members are destroyed in
  // reverse order, so both outlive it.
  FakeTree tree;
  PopupOwnerMemo memo;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  WindowId background = 0, container = 0, drawable = 0, knob = 0;
  std::optional<MirrorCaptureState> state;
  Recorder recorder;
};

// The fraction of a 300 x 200 editor that lands on pixel (x, y).
PointerInput at(PointerPhase phase, double x, double y, std::uint8_t button = 0) {
  // Divides by the last pixel index, not by the size, so pixel 299 is exactly 1.0. Pixel (15, 15)
  // is screen (35, 55), which lies in the knob and is (5, 5) relative to it.
  return PointerInput{phase, x / 299.0, y / 199.0, button};
}

// The record belongs to the process and several tests call this, so it is made only when absent.
// The id is the current one plus 1, so the recorded owner is a process other than this one. A
// failed assertion here leaves only this helper, not the calling test.
void record_owner() {
  if (!native_owner_is_recorded()) {
    ASSERT_TRUE(native_owner_record(platform::current_process_id() + 1).has_value());
  }
}

// Runs each gesture without the deferred queue, so events reach the recorder during inject.
// Coordinates are relative to the receiving window: the drag ends at screen (120, 140), which is
// (90, 90) from the knob's corner at (30, 50). The last number in an expected event is the set of
// buttons held after it, so a press already includes its own button and a release no longer does.
TEST(Injection, GesturesBecomeTheseEvents) {
  constexpr WindowId kKnob = 4, kDrawable = 3;  // the ids the fake gives in creation order
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::vector<InjectedEvent> expected;
  };
  // Input buttons 0, 1 and 2 become event buttons 1, 2 and 3. A wheel delta is split into steps of
  // 120, each a press and release: 240 gives two pairs of button 4, and -120 one pair of button 5.
  // Wheel buttons never show up as held.
  const Case cases[] = {
      {"click on the knob",
       {at(PointerPhase::down, 15, 15), at(PointerPhase::up, 15, 15)},
       {{Kind::button_down, kKnob, 5, 5, 1, kButton1Held}, {Kind::button_up, kKnob, 5, 5, 1, 0}}},
      {"a drag stays with the window that took the press",
       {at(PointerPhase::down, 15, 15), at(PointerPhase::move, 100, 100), at(PointerPhase::up, 100, 100)},
       {{Kind::button_down, kKnob, 5, 5, 1, kButton1Held},
        {Kind::motion, kKnob, 90, 90, 0, kButton1Held},
        {Kind::button_up, kKnob, 90, 90, 1, 0}}},
      {"a plain move goes to the window under it", {at(PointerPhase::move, 100, 100)}, {{Kind::motion, kDrawable, 100, 100, 0, 0}}},
      {"middle and right",
       {at(PointerPhase::down, 50, 60, 1), at(PointerPhase::down, 50, 60, 2)},
       {{Kind::button_down, kDrawable, 50, 60, 2, kButton2Held},
        {Kind::button_down, kDrawable, 50, 60, 3, kButton2Held | kButton3Held}}},
      {"a double click is a second press",
       {at(PointerPhase::double_click, 15, 15)},
       {{Kind::button_down, kKnob, 5, 5, 1, kButton1Held}}},
      {"two notches away, one towards",
       {WheelInput{100.0 / 299.0, 0.0, 240}, WheelInput{100.0 / 299.0, 0.0, -120}},
       {{Kind::button_down, kDrawable, 100, 0, 4, 0},
        {Kind::button_up, kDrawable, 100, 0, 4, 0},
        {Kind::button_down, kDrawable, 100, 0, 4, 0},
        {Kind::button_up, kDrawable, 100, 0, 4, 0},
        {Kind::button_down, kDrawable, 100, 0, 5, 0},
        {Kind::button_up, kDrawable, 100, 0, 5, 0}}},
      {"keys go to the last target without a focus or popup",
       {at(PointerPhase::move, 15, 15), KeyInput{13, true}, KeyInput{13, false}, KeyInput{46, true}},
       {{Kind::motion, kKnob, 5, 5, 0, 0},
        {Kind::key_down, kKnob, 0, 0, 0xFF0D, 0},
        {Kind::key_up, kKnob, 0, 0, 0xFF0D, 0},
        {Kind::key_down, kKnob, 0, 0, 0xFFFF, 0}}},
      {"text one character at a time, one beyond U+FFFF as one",
       {at(PointerPhase::move, 15, 15), TextInput{"a\xC3\xA9\xF0\x9F\x98\x80"}},
       {{Kind::motion, kKnob, 5, 5, 0, 0},
        {Kind::character, kKnob, 0, 0, 'a', 0},
        {Kind::character, kKnob, 0, 0, 0xE9, 0},
        {Kind::character, kKnob, 0, 0, 0x1F600, 0}}},
      {"cancel releases left, then the key, then cancels",
       {at(PointerPhase::down, 15, 15), KeyInput{13, true}, CancelInput{}},
       {{Kind::button_down, kKnob, 5, 5, 1, kButton1Held},
        {Kind::key_down, kKnob, 0, 0, 0xFF0D, kButton1Held},
        {Kind::button_up, kKnob, 5, 5, 1, 0},
        {Kind::key_up, kKnob, 0, 0, 0xFF0D, 0},
        {Kind::cancel, kKnob, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    // A fresh editor per case, because held buttons, the focus and the last target would otherwise
    // leak into the next row.
    Editor editor;
    // The table names windows by number, so a change in the order of creation must stop the test
    // here and not show up as puzzling event differences.
    ASSERT_EQ(editor.knob, kKnob);
    ASSERT_TRUE(editor.capture());
    PrivateEditorInput input(*editor.state, editor.recorder);
    for (const Input& event : c.inputs) {
      auto injected = input.inject(event);
      EXPECT_TRUE(injected.has_value()) << c.name << ": " << injected.error().text();
    }
    // Compares the whole list, so an additional event fails as surely as a missing or reordered
    // one.
    EXPECT_EQ(editor.recorder.events, c.expected) << c.name;
  }
}

TEST(Injection, RefusalsGeometryAndPixelMapping) {
  {
    Editor editor;
    PrivateEditorInput input(*editor.state, editor.recorder);
    EXPECT_EQ(input.inject(at(PointerPhase::down, 15, 15)).error().text(), kGeometryChanged) << "nothing captured yet";
    // The refused press must not count as held, or a later release would send an up without a
    // down.
    EXPECT_EQ(input.held_buttons(), 0u);
    ASSERT_TRUE(editor.capture());
    EXPECT_EQ(input.inject(KeyInput{7, true}).error().text(), kInvalidInput);
    // 400 x 300 is a valid resize event, so this refusal comes from the injector and not from the
    // range check.
    EXPECT_EQ(input.inject(ResizeInput{400, 300}).error().text(), kResizeRefused);
    // Holds a button so that the next refusal has something to let go of.
    ASSERT_TRUE(input.inject(at(PointerPhase::down, 15, 15)).has_value());
    // One pixel wider than the captured 300 is enough to make the capture stale.
    editor.tree[editor.drawable].rectangle.width = 301;
    EXPECT_EQ(input.inject(at(PointerPhase::move, 20, 20)).error().text(), kGeometryChanged);
    EXPECT_EQ(input.held_buttons(), 0u) << "released";
    EXPECT_EQ(editor.recorder.events.back().kind, Kind::cancel);
    // The background started with three windows above it, so 0 shows that it was moved to the end
    // of the stacking list.
    EXPECT_EQ(editor.tree.windows_above(editor.background, 64), 0u) << "the editor was raised to the top";
  }
  Editor wide(800, 600);
  ASSERT_TRUE(wide.capture());
  PrivateEditorInput input(*wide.state, wide.recorder);
  // Fractions scale by size minus one: 1.0 * 799 = 799, and 0.5 * 599 = 299.5, which rounds to
  // 300.
  EXPECT_EQ(input.hit_test(1.0, 0.5), (base::Result<HitTarget, InjectionError>(HitTarget{wide.drawable, 799, 300})));
  EXPECT_EQ(input.hit_test(0.5, 0.0)->x, 400) << "399.5 rounds away from zero";
  // hit_test does not refuse a NaN but maps it to pixel 0.
  EXPECT_EQ(input.hit_test(std::nan(""), 0.0)->x, 0);
  // The knob goes first so that it is not left naming a removed parent. With the drawable gone
  // too, the container has no child to hit.
  wide.tree.remove(wide.knob);
  wide.tree.remove(wide.drawable);
  EXPECT_EQ(input.hit_test(0.5, 0.5).error().text(), kChildDetached);
}

TEST(Injection, KeysGoToTheTopMostTrackedPopupAndAPressFocuses) {
  record_owner();
  Editor editor;
  const WindowId lower = editor.tree.add({.popup = true, .owner = editor.container, .rectangle = {60, 80, 40, 40}});
  const WindowId upper = editor.tree.add({.popup = true, .owner = editor.container, .rectangle = {200, 80, 40, 40}});
  ASSERT_TRUE(editor.capture());
  // Tracked popups are listed bottom to top, so the last visible entry is the one that gets the
  // keys.
  ASSERT_EQ(editor.state->tracked_popups(), (std::vector<WindowId>{lower, upper}));
  PrivateEditorInput input(*editor.state, editor.recorder);
  ASSERT_TRUE(input.inject(KeyInput{27, true}).has_value());
  EXPECT_EQ(editor.recorder.events.back().window, upper);
  // Hidden without a new capture: visibility is looked at when the key is injected, not remembered
  // from the capture. The key up therefore goes to the lower popup although the upper one got the
  // key down.
  editor.tree[upper].visible = false;
  ASSERT_TRUE(input.inject(KeyInput{27, false}).has_value());
  EXPECT_EQ(editor.recorder.events.back().window, lower);

  // With both popups hidden, neither can take the text below, which leaves the focus to decide.
  editor.tree[lower].visible = false;
  ASSERT_TRUE(input.inject(at(PointerPhase::down, 15, 15)).has_value());
  EXPECT_TRUE(editor.tree[editor.knob].focused) << "a left press gives the window the focus";
  ASSERT_TRUE(input.inject(at(PointerPhase::up, 15, 15)).has_value());
  // Makes the drawable the last target while the knob keeps the focus, so the two rules give
  // different answers.
  ASSERT_TRUE(input.inject(at(PointerPhase::move, 100, 100)).has_value());
  ASSERT_TRUE(input.inject(TextInput{"x"}).has_value());
  EXPECT_EQ(editor.recorder.events.back(), (InjectedEvent{Kind::character, editor.knob, 0, 0, 'x', 0}))
      << "text goes to the focused window, not the last target";
}

TEST(Injection, TheDeferredQueue) {
  record_owner();
  Editor editor;
  ASSERT_TRUE(editor.capture());
  PrivateEditorInput input(*editor.state, editor.recorder);
  input.enable_deferred();
  ASSERT_TRUE(input.deferred());

  // A release queues the cancel first, then the ups.
  ASSERT_TRUE(input.inject(at(PointerPhase::down, 15, 15)).has_value());
  ASSERT_TRUE(input.inject(KeyInput{13, true}).has_value());
  // The press and key down still waiting are dropped, so what is taken below holds only the cancel
  // and the two ups.
  input.release();
  EXPECT_TRUE(editor.recorder.events.empty()) << "nothing is sent while deferred";
  std::vector<InjectedEvent> taken;
  while (auto event = input.take_deferred()) taken.push_back(*event);
  EXPECT_EQ(taken, (std::vector<InjectedEvent>{{Kind::cancel, editor.knob, 0, 0, 0, 0},
                                               {Kind::button_up, editor.knob, 5, 5, 1, 0},
                                               {Kind::key_up, editor.knob, 0, 0, 0xFF0D, 0}}));

  // A press taken 1.5 s late is retired; the release it causes is what comes instead.
  ASSERT_TRUE(input.inject(at(PointerPhase::down, 15, 15)).has_value());
  // Only the manual clock moves, so the press ages without the test sleeping.
  editor.clock->advance(1500ms);
  auto next = input.take_deferred();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, (InjectedEvent{Kind::cancel, editor.knob, 0, 0, 0, 0}));
  EXPECT_EQ(input.take_deferred(), (std::optional<InjectedEvent>(InjectedEvent{Kind::button_up, editor.knob, 5, 5, 1, 0})));
  // The retired press itself is never handed out: the cancel and the button up are all that is
  // left.
  EXPECT_EQ(input.take_deferred(), std::nullopt);

  // A press whose window moved since is retired too.
  ASSERT_TRUE(input.inject(at(PointerPhase::down, 15, 15)).has_value());
  editor.tree[editor.knob].rectangle.x += 1;
  EXPECT_EQ(input.take_deferred()->kind, Kind::cancel);
  // Puts the knob back and drains the remaining release, so that the count below starts from an
  // empty queue and the captured geometry.
  editor.tree[editor.knob].rectangle.x -= 1;
  while (input.take_deferred()) {
  }

  // 512 wait; the 513th does not.
  for (int move = 0; move < 512; ++move) {
    // Identical moves are not merged: each takes a place of its own.
    ASSERT_TRUE(input.inject(at(PointerPhase::move, 100, 100)).has_value()) << move;
  }
  EXPECT_EQ(input.queued(), 512u);
  EXPECT_EQ(input.inject(at(PointerPhase::move, 100, 100)).error().text(), kInputQueueFull);
  input.release();
  // No button or key is held after plain moves, so no up follows the cancel.
  EXPECT_EQ(input.queued(), 1u) << "emptied, then the cancel";
  EXPECT_EQ(input.take_deferred()->kind, Kind::cancel);

  Editor off_desktop;
  MirrorCaptureOptions options;
  options.mirror_desktop = false;
  options.memo = &off_desktop.memo;
  // A second state on the same tree, with the mirror desktop turned off; the editor's own state
  // has it on and is not used here.
  MirrorCaptureState state(off_desktop.tree, off_desktop.container, std::move(options));
  PrivateEditorInput direct(state, off_desktop.recorder);
  direct.enable_deferred();
  EXPECT_FALSE(direct.deferred()) << "only on the mirror desktop";
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
