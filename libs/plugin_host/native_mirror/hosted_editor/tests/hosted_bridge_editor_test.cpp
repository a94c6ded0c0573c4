// The editor entries without a mirror: each gives its failure value for a null context and for a
// context whose editor is not open privately, and opening one in a process without a native owner
// is refused. The message a retained injected event becomes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "brindlex/plugin_host/native_mirror/hosted_bridge_editor.h"
#include "bridge_fixture.hpp"
#include "../src/hosted_editor_message.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using testing::BridgeFixture;
using testing::BridgePtr;
using native_mirror::editor_message_of;
using Kind = native_mirror::InjectedEvent::Kind;

// Every entry but the opening one, each answering whether it gave its failure value.
void expect_every_entry_refuses(BrindlexHostedBridge* bridge) {
  // 64 bytes is exactly one 4 x 4 RGBA image (4 x 4 x 4), so the buffer fits the surface call
  // below as its input and also serves the image call as its output.
  std::vector<std::uint8_t> pixels(64, 0);
  // No image has a width of -1, so finding it unchanged after the image call shows that a refusal
  // writes no size.
  int32_t width = -1, height = -1;
  const std::string input = R"({"kind":"cancel"})";
  // 0x200 lies in the pointer range a mirror may claim (0x200 to 0x20E), so the 0 expected from
  // the ownership call comes from the absent mirror and not from the message id.
  const brindlex_editor_message message{1, 0x200, 0, 0};
  brindlex_editor_message out{7, 7, 7, 7};
  // Filled without a terminator, so a '\0' in the first place can only have been written by the
  // diagnostics call. That call clears its output even when it has nothing to say, unlike the size
  // and message outputs, which stay as they were.
  char text[4] = {'x', 'x', 'x', 'x'};
  // This has to stay the first call: the debug-build test expects the thread report to name it.
  EXPECT_EQ(brindlex_hosted_bridge_mirror_tick(bridge, 1, 1, 0), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_image(bridge, pixels.data(), pixels.size(), &width, &height), 0u);
  EXPECT_EQ(width, -1);
  EXPECT_EQ(brindlex_hosted_bridge_editor_input(bridge, input.data(), input.size()), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_pointer(bridge, BRINDLEX_HOSTED_POINTER_CANCEL, 0, 0, 0), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_owns_message(bridge, &message), 0);
  EXPECT_EQ(brindlex_hosted_bridge_editor_next_message(bridge, &out), 0);
  EXPECT_EQ(out.window, 7u);
  EXPECT_EQ(brindlex_hosted_bridge_editor_surface(bridge, 1, 4, 4, pixels.data(), 64, 0), 0);
  EXPECT_EQ(brindlex_hosted_bridge_mirror_handle(bridge), nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_diagnostics(bridge, text, sizeof text), 0u);
  EXPECT_EQ(text[0], '\0') << "an empty text";
  // These two return nothing to compare; the test only needs them to come back for a null or
  // unopened context.
  brindlex_hosted_bridge_mirror_reset(bridge);
  brindlex_hosted_bridge_editor_closed(bridge);
}

TEST(BridgeEditor, EveryEntryRefusesWithoutAnOpenMirror) {
  {
    SCOPED_TRACE("a null context");
    EXPECT_EQ(brindlex_hosted_bridge_editor_private(nullptr, 1, 0, 0), 0);
    expect_every_entry_refuses(nullptr);
  }
  BridgeFixture fixture;
  auto opened = fixture.open(testing::parameters(1));
  ASSERT_EQ(opened.status, BRINDLEX_STATUS_OK) << opened.error;
  // Declared after the fixture, so the context is destroyed before the fixture and its runtime
  // directory.
  const BridgePtr bridge(opened.bridge);
  SCOPED_TRACE("no native owner: the open is refused and the context keeps no mirror");
  EXPECT_EQ(brindlex_hosted_bridge_editor_private(bridge.get(), 1, 0, 1), 0);
  expect_every_entry_refuses(bridge.get());
  // A missing directory and an empty one both pass. The existence check comes first because
  // is_empty throws on a path that is not there.
  EXPECT_FALSE(std::filesystem::exists(fixture.runtime.path() / "daw-mirrors") &&
               !std::filesystem::is_empty(fixture.runtime.path() / "daw-mirrors"))
      << "no session was started";
}

// The editor entries run where the context's other entries do, on the thread that opened it. Debug
// builds name the first one called elsewhere, once per context; the calls still answer.
TEST(BridgeEditor, DebugBuildsReportAnEditorEntryCalledOffTheOpeningThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  BridgeFixture fixture;
  auto opened = fixture.open(testing::parameters(1));
  ASSERT_EQ(opened.status, BRINDLEX_STATUS_OK) << opened.error;
  const BridgePtr bridge(opened.bridge);
  ::testing::internal::CaptureStderr();
  expect_every_entry_refuses(bridge.get());
  // Reading the text also ends this capture, which must happen before the next one starts, since
  // gtest allows one stderr capture at a time.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the opening thread is the right one";
  ::testing::internal::CaptureStderr();
  // Joining at once keeps the captured references valid and ensures that all the thread's output
  // is in before it is read.
  std::thread([&] {
    expect_every_entry_refuses(bridge.get());
    EXPECT_EQ(brindlex_hosted_bridge_editor_private(bridge.get(), 1, 0, 0), 0);
  }).join();
  // The comparison is exact, so the later calls on that thread, the opening one included, must add
  // no second line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brindlex: brindlex_hosted_bridge_mirror_tick called off the hosted bridge context's thread\n");
#endif
}

TEST(BridgeEditor, RetainedEventsBecomeTheEditorSidesMessages) {
  struct Case {
    const char* name;
    native_mirror::InjectedEvent event;
    // Empty when the event must produce no message at all.
    std::optional<brindlex_editor_message> message;
  };
  const std::uint32_t left_held = native_mirror::kButton1Held;
  // The events give window 9, the point, a button number or key code, and the held buttons. The
  // point packs y above x: (30, 40) becomes (40 << 16) | 30 = 2621470. Buttons 4 and 5 are wheel
  // notches, with the delta in the upper half of the word: 120, or 0xFF88, which is -120 in 16
  // bits. The press is already the whole notch, so its release yields nothing. For (-1, -2) the
  // halves are 0xFFFF and 0xFFFE, with no sign bits carried above bit 31.
  const Case cases[] = {
      {"a move with the left button held", {Kind::motion, 9, 30, 40, 0, left_held}, {{9, 0x200, 0x1, (40 << 16) | 30}}},
      {"a left press", {Kind::button_down, 9, 1, 2, 1, left_held}, {{9, 0x201, 0x1, (2 << 16) | 1}}},
      {"a left release", {Kind::button_up, 9, 1, 2, 1, 0}, {{9, 0x202, 0, (2 << 16) | 1}}},
      {"a middle press", {Kind::button_down, 9, 0, 0, 2, native_mirror::kButton2Held}, {{9, 0x207, 0x10, 0}}},
      {"a right release", {Kind::button_up, 9, 0, 0, 3, 0}, {{9, 0x205, 0, 0}}},
      {"a wheel notch away", {Kind::button_down, 9, 5, 6, 4, 0}, {{9, 0x20A, 120ULL << 16, (6 << 16) | 5}}},
      {"a wheel notch towards", {Kind::button_down, 9, 5, 6, 5, 0}, {{9, 0x20A, 0xFF88ULL << 16, (6 << 16) | 5}}},
      {"the release of a notch", {Kind::button_up, 9, 5, 6, 5, 0}, std::nullopt},
      {"a button beyond the wheel", {Kind::button_down, 9, 0, 0, 8, 0}, std::nullopt},
      {"a negative point keeps its 16 bits", {Kind::motion, 9, -1, -2, 0, 0}, {{9, 0x200, 0, 0xFFFEFFFFLL}}},
      {"a key press", {Kind::key_down, 9, 0, 0, 0xFF0D, 0}, {{9, 0x100, 0xFF0D, 0}}},
      {"a key release", {Kind::key_up, 9, 0, 0, 0xFF0D, 0}, {{9, 0x101, 0xFF0D, 0}}},
      {"a character", {Kind::character, 9, 0, 0, 0x20AC, 0}, {{9, 0x102, 0x20AC, 0}}},
      {"a cancel", {Kind::cancel, 9, 3, 4, 0, 0}, {{9, 0x1F, 0, (4 << 16) | 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = editor_message_of(c.event);
    // Stops the test on a mismatch, because the comparisons below would otherwise read an empty
    // optional.
    ASSERT_EQ(message.has_value(), c.message.has_value());
    // Both sides are empty here, so the case has already passed.
    if (!message) continue;
    EXPECT_EQ(message->window, c.message->window);
    EXPECT_EQ(message->message, c.message->message);
    EXPECT_EQ(message->word_parameter, c.message->word_parameter);
    EXPECT_EQ(message->long_parameter, c.message->long_parameter);
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
