// The capture rules on an in-memory window tree under a test clock: refusals, bounds, the
// first-paint wait, blank captures, popups composited in order and kept inside the viewport, the
// budget, an editor's own surface, and the diagnostics log.
#include "brindlex/plugin_host/native_mirror/capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/test_support/stepping_clock.hpp"
#include "fake_window_tree.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;
// Colours are written 0xRRGGBB, as pixel_at returns them. The two differ and neither is black, so
// an editor showing both is neither flat nor blank.
constexpr std::uint32_t kFace = 0x336699;
constexpr std::uint32_t kKnob = 0xCC8800;

// One editor: a retained background window at (20, 40) holding its container, the plugin's
// drawable in it, and a knob painted inside the drawable.
struct Editor {
  // All rectangles are in root coordinates, children included. The capture's origin is the
  // drawable's corner, (20, 40), so the knob at (30, 50) covers pixels (10, 10) to (19, 19). Tests
  // that need a flat editor remove the knob.
  explicit Editor(std::int32_t width = 300, std::int32_t height = 200) {
    background = tree.add({.class_name = "Background", .rectangle = {20, 40, width, height}});
    container = tree.add({.class_name = "Container", .parent = background, .rectangle = {20, 40, width, height}});
    drawable = tree.add({.class_name = "PluginView", .parent = container, .rectangle = {20, 40, width, height}, .colour = kFace});
    knob = tree.add({.class_name = "Knob", .parent = drawable, .rectangle = {30, 50, 10, 10}, .colour = kKnob});
  }
  // The state refers to this editor's tree and memo, and the callback holds `this`, so the Editor
  // has to outlive the state and stay where it is. States made from one Editor share its clock and
  // memo. With `desktop` false the state acts as if off the mirror desktop.
  MirrorCaptureState state(bool desktop = true) {
    MirrorCaptureOptions options;
    options.clock = clock;
    options.mirror_desktop = desktop;
    options.retained_windows = [this] { return std::vector<WindowId>{background}; };
    options.memo = &memo;
    return MirrorCaptureState(tree, container, std::move(options));
  }
  // `at` is in root coordinates: a popup at (60, 80) appears at (40, 40) in the capture. It has an
  // owner but no parent, unlike the knob, which is a child window.
  WindowId popup(WindowRectangle at, std::uint32_t colour) {
    return tree.add({.popup = true, .owner = container, .rectangle = at, .colour = colour});
  }

  FakeTree tree;
  // Lives beside the tree and not in a state, so a test can look at what remains after a state is
  // destroyed.
  PopupOwnerMemo memo;
  // Shared with the states, so advancing it here moves time for a state that already exists.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  WindowId background = 0, container = 0, drawable = 0, knob = 0;
};

std::uint32_t pixel_at(const CapturedImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
  // A pixel that is not opaque gets the top bit set and so matches no 0xRRGGBB value: 0x336699
  // with alpha 0 reads 0x80336699. Every colour check through this function thus checks opacity
  // too.
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2] | (p[3] == 255 ? 0 : 0x80000000u);
}

// Turns success into a fixed text, so that a capture which should have been refused fails with a
// readable difference.
std::string error_of(const base::Result<CapturedImage, CaptureError>& captured) {
  return captured ? std::string("(captured)") : captured.error().text();
}

// The failures that carry a detail compose their text from it; the others are their fixed texts.
TEST(DesktopErrors, TextsComposedFromTheirDetail) {
  // Size and window classes are both part of the text, so the message says which editor came out
  // blank and what it is built of.
  CaptureError blank{CaptureError::Kind::blank_image, 300, 200, "Pugl > GLView"};
  EXPECT_EQ(blank.text(), "Native editor returned a blank capture (300x200; Pugl > GLView; GPU rendering may be unsupported)");
  EXPECT_EQ(CaptureError::with_detail(CaptureError::Kind::display_unreadable, "no display").text(),
            "Cannot read the private display's windows: no display");
  EXPECT_EQ(CaptureError::of(CaptureError::Kind::popup_too_large).text(), kPopupTooLarge);
  EXPECT_EQ((InjectionError{InjectionError::Kind::display_unavailable, "no XTest"}).text(),
            "Cannot send input to the private display: no XTest");
  EXPECT_EQ((NativeOwnerError{NativeOwnerError::Kind::desktop_unavailable, "Xvfb did not start"}).text(),
            "Cannot create isolated mirror desktop: Xvfb did not start");
  // Only a missing, stale or mismatched host image gives the host its grace.
  for (const auto kind : {CaptureError::Kind::surface_mismatch, CaptureError::Kind::surface_stale,
                          CaptureError::Kind::waiting_for_surface}) {
    // These three ask the host for a new or matching image.
    EXPECT_TRUE(CaptureError::of(kind).owned_surface_problem());
  }
  for (const auto kind : {CaptureError::Kind::owned_surface_stale, CaptureError::Kind::surface_invalid,
                          CaptureError::Kind::over_budget}) {
    // `owned_surface_stale` is a kind of its own, apart from `surface_stale` above, and gets the
    // opposite answer.
    EXPECT_FALSE(CaptureError::of(kind).owned_surface_problem());
  }
}

// The plain case: the children's pixels are part of the image, and a success leaves both the size
// and the painted mark in the state.
TEST(Capture, AnEditorWithItsChildrenBecomesAnOpaqueRgbaImage) {
  Editor editor;
  auto state = editor.state();
  auto captured = mirror_capture_editor_window(state, nullptr, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_EQ(captured->width, 300u);
  EXPECT_EQ(captured->height, 200u);
  // Four bytes a pixel with no row padding: 240000 bytes.
  ASSERT_EQ(captured->rgba.size(), 300u * 200u * 4u);
  EXPECT_EQ(pixel_at(*captured, 0, 0), kFace) << "red, green, blue, then 255";
  // The knob's first pixel, 30 - 20 across and 50 - 40 down.
  EXPECT_EQ(pixel_at(*captured, 10, 10), kKnob);
  EXPECT_EQ(pixel_at(*captured, 299, 199), kFace);
  EXPECT_EQ(state.last_captured_size(), (std::pair<std::uint32_t, std::uint32_t>{300, 200}));
  EXPECT_TRUE(state.painted());
}

// Each row sets up one editor and names the refusal expected, or an empty text for a capture. The
// bound is inclusive: 1600 x 1200 passes, one more column or row does not.
TEST(Capture, RefusalsAndBounds) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::function<void(Editor&)> change;
    std::string_view expected;  // empty: captured
  };
  // An editor of 0 x 0 gets the same text as one past the bound, so that text stands for a size
  // out of range at either end.
  const Case cases[] = {
      {"exactly the bound", 1600, 1200, {}, ""},
      {"one column too wide", 1601, 1200, {}, kEditorTooLarge},
      {"one row too high", 1600, 1201, {}, kEditorTooLarge},
      {"empty", 0, 0, {}, kEditorTooLarge},
      {"hidden drawable", 300, 200, [](Editor& e) { e.tree[e.drawable].visible = false; }, kEditorHidden},
      {"no drawable", 300, 200,
       [](Editor& e) {
         // The child goes before its parent, so that no window in the tree names a parent already
         // removed.
         e.tree.remove(e.knob);
         e.tree.remove(e.drawable);
       },
       kEditorHidden},
      {"unmeasurable", 300, 200, [](Editor& e) { e.tree[e.drawable].unmeasurable = true; }, kEditorDimensions},
  };
  for (const Case& c : cases) {
    // A fresh editor for every row keeps one row's change from reaching the next.
    Editor editor(c.width, c.height);
    // Calling an empty std::function throws, and the rows that test size alone have no change to
    // make.
    if (c.change) c.change(editor);
    auto state = editor.state();
    auto captured = mirror_capture_editor_window(state, nullptr, false);
    if (c.expected.empty()) {
      EXPECT_TRUE(captured.has_value()) << c.name << ": " << error_of(captured);
      if (captured) {
        // The size is fixed because the one row expected to succeed is 1600 x 1200. Another
        // succeeding row of a different size would need its own figure here.
        EXPECT_EQ(captured->rgba.size(), std::size_t{1600} * 1200 * 4) << c.name;
      }
    } else {
      EXPECT_EQ(error_of(captured), c.expected) << c.name;
      // A refusal records no size in a state that has not captured before.
      EXPECT_EQ(state.last_captured_size(), std::nullopt) << c.name;
    }
  }
}

TEST(Capture, AFlatEditorWaitsTwoSecondsForItsFirstPaint) {
  Editor editor;
  // Without the knob all pixels have the face colour, which counts as not painted yet.
  editor.tree.remove(editor.knob);
  auto state = editor.state();
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, nullptr, false)), kWaitingForFirstPaint);
  // One millisecond short of the limit the answer is still to wait; the next step lands on exactly
  // 2000 ms, where it becomes final.
  editor.clock->advance(1999ms);
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, nullptr, false)), kWaitingForFirstPaint);
  editor.clock->advance(1ms);
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, nullptr, false)), kNeverPainted);

  // Once it has painted something, a flat image is shown; a black one never is.
  editor.knob = editor.tree.add({.parent = editor.drawable, .rectangle = {30, 50, 10, 10}, .colour = kKnob});
  // A second colour ends the wait even after the state had given up, and marks the editor as
  // painted from then on.
  ASSERT_TRUE(mirror_capture_editor_window(state, nullptr, false).has_value());
  editor.tree.remove(editor.knob);
  EXPECT_TRUE(mirror_capture_editor_window(state, nullptr, false).has_value()) << "flat after painting";
  // The paint mark excuses a flat image but not a black one.
  editor.tree[editor.drawable].colour = 0;
  editor.tree[editor.drawable].class_name = "Pugl";
  // Gives the drawable a child, so the message has to show the classes joined from parent to
  // child, "Pugl > GLView".
  const WindowId gl_view = editor.tree.add({.class_name = "GLView", .parent = editor.drawable, .rectangle = {20, 40, 1, 1}});
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, nullptr, false)),
            "Native editor returned a blank capture (300x200; Pugl > GLView; GPU rendering may be unsupported)");

  // A reset starts the wait again.
  editor.tree.remove(gl_view);
  // The colour comes back first so that the image is flat and no longer black; the refusal below
  // then comes from the reset alone.
  editor.tree[editor.drawable].colour = kFace;
  // Clears the painted mark. Without it the flat image would be captured, as it was a few lines
  // up.
  state.reset_first_paint();
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, nullptr, false)), kWaitingForFirstPaint);
}

// The same flat editor that has to wait on the mirror desktop is captured at once here, and its
// popup is left out.
TEST(Capture, OffTheMirrorDesktopThereIsNoWaitAndNoPopup) {
  Editor editor;
  editor.tree.remove(editor.knob);
  editor.popup({40, 60, 20, 20}, 0xFF0000);
  auto state = editor.state(false);
  auto captured = mirror_capture_editor_window(state, nullptr, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  // The popup covers (20, 20) to (39, 39) of the capture, so this pixel would be red if it had
  // been composited.
  EXPECT_EQ(pixel_at(*captured, 25, 25), kFace);
  EXPECT_TRUE(state.tracked_popups().empty());

  editor.tree[editor.drawable].colour = 0;
  // A window that cannot be read ends in the blank refusal, with the same text as a window that is
  // really black.
  editor.tree[editor.drawable].unreadable = true;
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, nullptr, false)),
            "Native editor returned a blank capture (300x200; PluginView; GPU rendering may be unsupported)")
      << "a failed read is a black one";
}

// Places three popups so that overlap, stacking order and the viewport's edges each decide some
// pixel, then changes the stack and the number of popups on the same state.
TEST(Capture, PopupsAreCompositedBottomMostFirstInsideTheViewport) {
  Editor editor;
  auto state = editor.state();
  const WindowId lower = editor.popup({60, 80, 40, 40}, 0xFF0000);   // at (40, 40) in the capture
  const WindowId upper = editor.popup({80, 100, 40, 40}, 0x00FF00);  // overlaps it from (60, 60)
  // Starts at column 280 and is 50 wide, so it would end at 330 in a viewport of 300.
  const WindowId right = editor.popup({300, 200, 50, 20}, 0x0000FF); // past the right edge
  auto captured = mirror_capture_editor_window(state, nullptr, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_EQ(pixel_at(*captured, 45, 45), 0xFF0000u);
  EXPECT_EQ(pixel_at(*captured, 65, 65), 0x00FF00u) << "the upper one wins where they overlap";
  EXPECT_EQ(pixel_at(*captured, 99, 99), 0x00FF00u);
  // That is 270 on the root, column 250 of the capture. The position is read from the tree, so the
  // window itself was moved and not just its picture.
  EXPECT_EQ(editor.tree.rectangle(right)->x, 20 + 300 - 50) << "moved left until its right edge meets the viewport's";
  EXPECT_EQ(pixel_at(*captured, 299, 160), 0x0000FFu);
  EXPECT_EQ(pixel_at(*captured, 250, 179), 0x0000FFu);
  // One column left of the moved popup and, in the next check, one row below it: the face shows,
  // so the popup was neither stretched nor shifted down.
  EXPECT_EQ(pixel_at(*captured, 249, 160), kFace);
  EXPECT_EQ(pixel_at(*captured, 250, 180), kFace);
  // The order is that of the stack, bottom-most first, and not of position.
  EXPECT_EQ(state.tracked_popups(), (std::vector<WindowId>{lower, upper, right}));

  // Raising the lower one puts it on top; a popup wider than the viewport goes to its left edge.
  editor.tree.raise(lower);
  // At 400 wide it cannot fit into 300, so its left edge is kept and the rest is cut. Its top, row
  // 260, lies below the viewport too; it moves up to 190, which is why row 195 shows white.
  const WindowId wide = editor.popup({200, 300, 400, 10}, 0xFFFFFF);
  captured = mirror_capture_editor_window(state, nullptr, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_EQ(pixel_at(*captured, 65, 65), 0xFF0000u);
  EXPECT_EQ(editor.tree.rectangle(wide)->x, 20);
  EXPECT_EQ(pixel_at(*captured, 0, 195), 0xFFFFFFu);

  // A failure keeps the tracked popups as they were.
  for (int more = 0; more < 6; ++more) editor.popup({30, 50, 5, 5}, 0x111111);
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, nullptr, false)), kTooManyPopups);
  // Still the four of the last successful capture: the list is replaced on success and not while a
  // capture is under way.
  EXPECT_EQ(state.tracked_popups().size(), 4u);

  // A new editor, because the first now has too many popups to get as far as reading one.
  Editor unreadable;
  auto second = unreadable.state();
  // A popup that cannot be read refuses the whole capture, whereas an unreadable drawable is taken
  // as black.
  unreadable.tree[unreadable.popup({40, 60, 10, 10}, 0xFF0000)].unreadable = true;
  EXPECT_EQ(error_of(mirror_capture_editor_window(second, nullptr, false)), kPopupComposite);
}

TEST(Capture, TheBudgetIsCheckedAfterThePopups) {
  Editor editor;
  auto state = editor.state();
  editor.popup({60, 80, 40, 40}, 0xFF0000);
  // Each look at the clock moves it on: reading and compositing takes longer than the budget.
  MirrorCaptureOptions options;
  // Time passes only when the clock is looked at, 120 ms a look, so the budget runs out without
  // the test being slow.
  options.clock = std::make_shared<test_support::SteppingClock>(120ms);
  options.mirror_desktop = true;
  options.memo = &editor.memo;
  // Shares the tree and memo with `state` and differs in its clock.
  MirrorCaptureState slow(editor.tree, editor.container, std::move(options));
  EXPECT_EQ(error_of(mirror_capture_editor_window(slow, nullptr, false)), kCaptureOverBudget);
  // The same windows under a clock that stands still are captured, so time is what refused the
  // slow state.
  EXPECT_TRUE(mirror_capture_editor_window(state, nullptr, false).has_value());
}

// An editor can hand over its own pixels in place of its window's. This follows one such surface
// from fresh to stale, then checks the fitting rules on their own.
TEST(Capture, AnEditorsOwnSurface) {
  Editor editor;
  auto state = editor.state();
  std::vector<std::uint8_t> rgba(300u * 200u * 4u);
  // Alpha stays 0 here, yet pixel_at flags pixels that are not opaque, so the checks below also
  // show that the capture sets alpha to 255.
  for (std::size_t at = 0; at < rgba.size(); at += 4) {
    rgba[at] = 0x12;
    rgba[at + 1] = 0x34;
    // Blue counts along the pixels, so a value tells its place: pixel (5, 0) is 0x123405.
    rgba[at + 2] = static_cast<std::uint8_t>(at / 4 % 256);
  }
  OwnedSurface surface{editor.drawable, 300, 200, rgba, editor.clock->now()};
  auto captured = mirror_capture_editor_window(state, &surface, false);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_EQ(pixel_at(*captured, 5, 0), 0x123405u) << "the surface, not the window's pixels";
  // The fake counts pixel reads; none means that the drawable was not read and then overwritten.
  EXPECT_EQ(editor.tree.reads, 0);

  // The surface keeps its old timestamp while the clock moves on, and at 1001 ms it is too old.
  editor.clock->advance(1001ms);
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, &surface, false)), kSurfaceStale);
  EXPECT_EQ(error_of(mirror_capture_editor_window(state, &surface, true)), kSurfaceStale) << "modal, but no popup";
  // An old surface is accepted when the editor is modal and a popup is open. The call before this
  // had the first without the second.
  editor.popup({60, 80, 40, 40}, 0xFF0000);
  captured = mirror_capture_editor_window(state, &surface, true);
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_EQ(pixel_at(*captured, 5, 0), 0x123405u) << "the old surface";
  EXPECT_EQ(pixel_at(*captured, 45, 45), 0xFF0000u) << "with the menu over it";

  struct Case {
    const char* name;
    WindowId window;
    std::uint32_t width, height;
    std::size_t bytes;
    std::string_view expected;  // empty: fits
  };
  // Covers exactly the drawable's rectangle, so its surface fits although it is another window.
  // The next one is a single column to the right and does not.
  const WindowId inner = editor.tree.add({.parent = editor.drawable, .rectangle = {20, 40, 300, 200}});
  const WindowId offset = editor.tree.add({.parent = editor.drawable, .rectangle = {21, 40, 300, 200}});
  const Case cases[] = {
      {"the drawable", editor.drawable, 300, 200, 300u * 200u * 4u, ""},
      {"a child of the same place", inner, 300, 200, 300u * 200u * 4u, ""},
      {"short of pixels", editor.drawable, 300, 200, 300u * 200u * 4u - 4, kSurfaceInvalid},
      {"too wide", editor.drawable, 1601, 200, 1601u * 200u * 4u, kSurfaceInvalid},
      {"empty", editor.drawable, 0, 0, 0, kSurfaceInvalid},
      {"outside the drawable", editor.background, 300, 200, 300u * 200u * 4u, kSurfaceInvalid},
      {"another size", editor.drawable, 299, 200, 299u * 200u * 4u, kSurfaceMismatch},
      {"another place", offset, 300, 200, 300u * 200u * 4u, kSurfaceMismatch},
  };
  for (const Case& c : cases) {
    // Takes the byte count without the pixels, so sizes can be tried without making images. The
    // short case lacks one pixel: 239996 bytes where 240000 are needed.
    auto fits = mirror_check_owned_surface(state, c.window, c.width, c.height, c.bytes);
    EXPECT_EQ(fits ? std::string() : fits.error().text(), c.expected) << c.name;
  }
  // Written by the other thread and read after join(), so it needs no lock.
  std::string from_other_thread;
  // The arguments are those of the first row, which fits; the calling thread is the one
  // difference, and it is enough for a refusal.
  std::thread([&] {
    auto fits = mirror_check_owned_surface(state, editor.drawable, 300, 200, 300u * 200u * 4u);
    from_other_thread = fits ? std::string() : fits.error().text();
  }).join();
  EXPECT_EQ(from_other_thread, kSurfaceInvalid);
}

// Ownership has two sources: windows under the container belong at once, popups and their children
// once a capture has tracked them.
TEST(Capture, EditorOwnedWindowsAndTheMemoOnDrop) {
  Editor editor;
  const WindowId menu = editor.popup({60, 80, 40, 40}, 0xFF0000);
  const WindowId item = editor.tree.add({.parent = menu, .rectangle = {60, 80, 10, 10}});
  // A popup with neither owner nor parent: nothing in the tree links it to this editor.
  const WindowId stranger = editor.tree.add({.popup = true, .rectangle = {0, 0, 5, 5}});
  {
    // The inner block exists so that the state is destroyed before the memo is looked at.
    auto state = editor.state();
    EXPECT_TRUE(mirror_window_is_editor_owned(state, editor.container));
    EXPECT_TRUE(mirror_window_is_editor_owned(state, editor.knob));
    EXPECT_FALSE(mirror_window_is_editor_owned(state, item)) << "not tracked before a capture";
    // The capture is what makes the state track the menu; the same question about `item` gets a
    // different answer before and after it.
    ASSERT_TRUE(mirror_capture_editor_window(state, nullptr, false).has_value());
    EXPECT_TRUE(mirror_window_is_editor_owned(state, menu));
    EXPECT_TRUE(mirror_window_is_editor_owned(state, item));
    EXPECT_FALSE(mirror_window_is_editor_owned(state, stranger));
    // Ownership runs down from the container. The background is its parent and stays outside.
    EXPECT_FALSE(mirror_window_is_editor_owned(state, editor.background));
    EXPECT_FALSE(mirror_window_is_editor_owned(state, 999));
    // The menu is still on the tracked list, but its process is checked when the question is
    // asked, so its child is no longer owned.
    editor.tree[menu].foreign = true;
    EXPECT_FALSE(mirror_window_is_editor_owned(state, item)) << "a popup of another process";

    // A popup without an owner goes by the memo, which forgets this editor when its state goes.
    editor.memo.set_current_input_editor(editor.container);
    EXPECT_TRUE(editor.memo.belongs(editor.tree, stranger, editor.container));
  }
  // Both the popup's entry and the current input editor are gone, so a later editor cannot inherit
  // them.
  EXPECT_EQ(editor.memo.size(), 0u);
  EXPECT_EQ(editor.memo.current_input_editor(), 0u);
}

// The log is switched on through the environment, so both variables are set before any state is
// made. They are removed at the end because they would otherwise reach other tests in this
// process.
TEST(Capture, TheDiagnosticsLog) {
  // The log needs a recorded native owner (any other process), which stays for the life of this
  // test program.
  if (!native_owner_is_recorded()) {
    ASSERT_TRUE(native_owner_record(platform::current_process_id() + 1).has_value());
  }
  // The process id in the name keeps test programs running side by side out of each other's
  // folder.
  const auto folder = std::filesystem::temp_directory_path() / ("capture-log-" + std::to_string(platform::current_process_id()));
  std::filesystem::create_directories(folder);
  ::setenv("BRINDLEX_RUNTIME_DIR", folder.c_str(), 1);
  ::setenv("BRINDLEX_PRESET_UI_DIAGNOSTICS", "1", 1);
  // Has to match the name the log gives its file; with another name `lines` would read nothing.
  const auto path = folder / ("preset-ui-" + std::to_string(platform::current_process_id()) + ".jsonl");
  // Reads the whole file again at each call, and gives an empty list when it does not exist.
  auto lines = [&] {
    std::vector<std::string> read;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) read.push_back(line);
    return read;
  };
  {
    Editor editor;
    editor.tree[editor.drawable].focused = true;
    editor.popup({60, 80, 40, 40}, 0xFF0000);
    auto off_desktop = editor.state(false);
    // The variables are set and an owner is recorded, so being off the mirror desktop is what
    // keeps this state from logging.
    EXPECT_FALSE(off_desktop.logging());
    auto state = editor.state();
    ASSERT_TRUE(state.logging());
    ASSERT_TRUE(mirror_capture_editor_window(state, nullptr, false).has_value());
    // A second capture of an unchanged scene must add no line to the five checked next.
    ASSERT_TRUE(mirror_capture_editor_window(state, nullptr, false).has_value());
    const auto written = lines();
    ASSERT_EQ(written.size(), 5u) << "root, drawable, the knob once; topology and popup count once while unchanged";
    // Compared whole, which fixes the keys in alphabetical order. The position is 0, 0 although
    // the container sits at (20, 40) on the root, so the log measures from the container.
    EXPECT_EQ(written[0],
              R"({"awareness":0,"callerAwareness":0,"class":"Container","dpi":96,"event":"root","focused":false,"h":200,)"
              R"("ownThread":true,"popups":0,"visible":true,"w":300,"x":0,"y":0})");
    EXPECT_NE(written[1].find(R"("event":"drawable","focused":true)"), std::string::npos) << written[1];
    EXPECT_NE(written[2].find(R"("class":"Knob")"), std::string::npos) << written[2];
    EXPECT_EQ(written[3], R"({"eligible":1,"event":"topology","linkedTools":0,"visibleOnPrivateThread":2})");
    EXPECT_NE(written[4].find(R"("event":"popup_count")"), std::string::npos);
    EXPECT_NE(written[4].find(R"("popups":1)"), std::string::npos);

    // Never more than 128 events for one state.
    for (int step = 0; step < 200; ++step) {
      // Adding and removing a popup around each capture keeps the scene changing, so the log has
      // something new to write and 200 rounds would go well past the limit.
      const WindowId extra = editor.popup({60, 80, 4, 4}, 0x00FF00);
      (void)mirror_capture_editor_window(state, nullptr, false);
      editor.tree.remove(extra);
    }
    // The total includes the five lines from before the loop, so at most 123 came from it.
    EXPECT_EQ(lines().size(), 128u);
  }
  ::unsetenv("BRINDLEX_PRESET_UI_DIAGNOSTICS");
  ::unsetenv("BRINDLEX_RUNTIME_DIR");
  // The state went with the block above, so nothing here still logs into the folder.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
