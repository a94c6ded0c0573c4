// A nested instance's mirror side on the mirror desktop, with a real zam-plugins editor: the staged
// module and the session descriptor live exactly as long as the instance; input from the editor
// host's view and from the mirror's view take turns; the mirror's queued input drags a knob; an
// event made for an older image stops the mirror's input; a capture refusal becomes the session's
// failure, and without a session it is dropped. A program of its own: it records a
// native owner for the life of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/testing/native_host_desktop.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "../src/abi_handles.hpp"

#include <X11/Xlib.h>

namespace brindlex::plugin_host::nested_clap {
namespace {

using namespace std::chrono_literals;
namespace mirror = native_mirror;
constexpr const char* kBundle = "/usr/lib/clap/ZamGate.clap";
// The centre of its Attack knob, as fractions of its 644 x 107 editor.
constexpr double kKnobX = 50.0 / 643.0, kKnobY = 66.0 / 106.0;

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) found.push_back(item.path());
  return found;
}

class PrivateMirror : public testing::Test {
 protected:
  void SetUp() override {
    const auto entered = desktop_.enter();
    ASSERT_TRUE(entered.has_value()) << entered.error().text();
  }
  void TearDown() override { instance_.reset(); }

  // The instance as brindlex-native-host opens it: a shared editor, opened and captured once.
  void open_shared_editor() {
    NestedClapLoadRequest request{kBundle, "private-mirror", std::nullopt, true, std::nullopt,
                                  runtime_.path().string()};
    auto created = NestedClapInstance::nested_clap_instance_create(request, false);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    instance_ = std::move(*created);
    instance_->editor().private_editor = true;
    instance_->editor().table = &platform::RetainedEditor::thread_table();
    instance_->mirror().set_private_image_capture(true);
    ASSERT_TRUE(instance_->mirror().require_private(instance_->editor(), instance_->plugin()).has_value());
    (void)test_support::eventually(
        [&] {
          if (instance_->mirror().editor_image()) return true;
          service();
          return false;
        },
        10s, 20ms);
    ASSERT_TRUE(instance_->mirror().editor_image().has_value()) << "the editor was never captured";
  }
  void service() { ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value()); }
  base::Result<void, std::string> forward(const mirror::Input& event, std::uint8_t view) {
    return instance_->mirror().forward_input(instance_->editor(), instance_->plugin(), event, view);
  }
  // Services the instance until its editor image differs from `before` (the editor takes its X
  // events on its timer and redraws); false when it still equals it after a while.
  bool redrawn_from(const std::vector<std::uint8_t>& before, std::chrono::milliseconds within = 5s) {
    return test_support::eventually(
        [&] {
          service();
          const auto& image = instance_->mirror().editor_image();
          return image && !std::equal(image->pixels.begin(), image->pixels.end(), before.begin(), before.end());
        },
        within, 20ms);
  }
  std::vector<std::uint8_t> image() {
    const auto& kept = instance_->mirror().editor_image();
    return kept ? std::vector<std::uint8_t>(kept->pixels.begin(), kept->pixels.end()) : std::vector<std::uint8_t>{};
  }

  test_support::TemporaryFolder runtime_{"private-mirror"};
  std::unique_ptr<NestedClapInstance> instance_;
  mirror::testing::NativeHostDesktop desktop_;  // left after TearDown, once the instance is gone
};

TEST_F(PrivateMirror, StagingAndTheSessionLiveAsLongAsTheInstance) {
  brindlex_nested_clap_context* context = nullptr;
  char error[512] = {};
  EXPECT_EQ(brindlex_nested_clap_open(kBundle, nullptr, "k", nullptr, nullptr, 0, &context, error, sizeof error,
                                      BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
            BRINDLEX_STATUS_FAILED);
  EXPECT_STREQ(error, "Private editor hosting requires a runtime directory");

  ASSERT_EQ(brindlex_nested_clap_open(kBundle, nullptr, "k", runtime_.path().c_str(), nullptr, 0, &context, error,
                                      sizeof error, BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
            0)
      << error;
  const auto modules = files_in(runtime_.path() / "private-editor-modules");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_TRUE(modules[0].filename().string().ends_with("-ZamGate.clap")) << modules[0];
  const auto descriptors = files_in(runtime_.path() / "daw-mirrors");
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_NE(test_support::file_content(descriptors[0]).find(R"("control_url":"http://127.0.0.1:)"), std::string::npos)
      << "a session that takes input";
  brindlex_nested_clap_free(context);
  EXPECT_TRUE(files_in(runtime_.path() / "daw-mirrors").empty());
  EXPECT_TRUE(files_in(runtime_.path() / "private-editor-modules").empty());
}

TEST_F(PrivateMirror, TheTwoViewsTakeTurnsAndTheMirrorsInputDragsAKnob) {
  ASSERT_NO_FATAL_FAILURE(open_shared_editor());
  ASSERT_EQ(instance_->mirror().editor_image()->width, 644u);
  using mirror::PointerPhase;
  const mirror::PointerInput press{PointerPhase::down, kKnobX, kKnobY, 0};
  const mirror::PointerInput release{PointerPhase::up, kKnobX, kKnobY, 0};

  // While view 0 drags, view 1 only gets the refusal, and its cancel changes nothing.
  ASSERT_TRUE(forward(press, 0).has_value());
  EXPECT_EQ(forward(press, 1).error(), kOtherViewDragging);
  ASSERT_TRUE(forward(mirror::CancelInput{}, 1).has_value());
  EXPECT_EQ(instance_->mirror().input_owner(), 0);
  EXPECT_EQ(instance_->mirror().private_input()->held_buttons(), mirror::kButton1Held);
  ASSERT_TRUE(forward(release, 0).has_value());
  EXPECT_EQ(instance_->mirror().input_owner(), 2);
  EXPECT_EQ(forward(mirror::PointerInput{PointerPhase::down, 2.0, kKnobY, 0}, 1).error(), kInvalidImageInput);

  // The mirror's queued input, forwarded by the service: a drag of the knob, which redraws it.
  mirror::MirrorSession* session = instance_->mirror().desktop_session();
  ASSERT_NE(session, nullptr);
  session->state()->lock()->capture_requested = true;
  (void)test_support::eventually(
      [&] {
        if (session->state()->lock()->frame_sequence != 0) return true;
        service();
        return false;
      },
      10s, 20ms);
  const std::uint32_t generation = mirror::mirror_geometry_generation(*session);
  ASSERT_EQ(generation, 1u) << "a frame was published";
  ASSERT_FALSE(redrawn_from(image(), 500ms)) << "the editor stands still";
  const auto before = image();
  {
    auto lock = session->state()->lock();
    lock->input_queue.push_back({generation, press});
    for (int step = 1; step <= 5; ++step) {
      lock->input_queue.push_back({generation, mirror::PointerInput{PointerPhase::move, kKnobX, kKnobY - 0.04 * step, 0}});
    }
    lock->input_queue.push_back({generation, mirror::PointerInput{PointerPhase::up, kKnobX, kKnobY - 0.2, 0}});
  }
  EXPECT_TRUE(redrawn_from(before)) << "the knob moved";
  EXPECT_EQ(instance_->mirror().input_owner(), 2);
  EXPECT_EQ(instance_->mirror().private_input()->held_buttons(), 0u);

  // An event made for an older image stops the mirror's input, releasing what it held.
  {
    auto lock = session->state()->lock();
    lock->input_queue.push_back({generation, press});
    lock->input_queue.push_back({generation - 1, release});
  }
  service();
  EXPECT_EQ(session->state()->lock()->status, "Input stopped: Displayed editor geometry changed; retry on the current image");
  EXPECT_EQ(instance_->mirror().private_input()->held_buttons(), 0u);
  EXPECT_EQ(instance_->mirror().input_owner(), 2);
}

TEST_F(PrivateMirror, CaptureRefusalsBecomeTheSessionsFailureAndAreDroppedWithoutOne) {
  ASSERT_NO_FATAL_FAILURE(open_shared_editor());
  mirror::MirrorSession* session = instance_->mirror().desktop_session();
  ASSERT_NE(session, nullptr);
  // An unmapped container leaves the editor unviewable: a capture the mirror refuses.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XUnmapWindow(display, static_cast<Window>(instance_->editor().window->container()));
  XSync(display, False);
  XCloseDisplay(display);
  session->state()->lock()->capture_requested = true;
  (void)test_support::eventually(
      [&] {
        if (session->state()->lock()->capture_failed) return true;
        service();
        return false;
      },
      10s, 20ms);
  {
    auto lock = session->state()->lock();
    EXPECT_TRUE(lock->capture_failed);
    EXPECT_EQ(lock->status, "DAW editor capture failed: " + std::string(mirror::kEditorHidden) +
                                " \u2014 use generated controls or stop capture and explicitly retry");
  }

  // Without a session the same refusal fails nothing: the service succeeds and the kept image stays.
  const auto before = image();
  instance_->mirror().attach_desktop(nullptr);
  for (int pass = 0; pass < 5; ++pass) {
    service();
    std::this_thread::sleep_for(70ms);
  }
  EXPECT_EQ(image(), before);
}

// The editor host's own view through the C interface: pointer input waits in the queue until the
// request poll delivers it, drags the knob, and the real pointer's messages for the editor are the
// host's to drop only while that gesture is under way.
TEST_F(PrivateMirror, TheCInterfacesPointerInputIsQueuedAndDeliveredByThePoll) {
  brindlex_nested_clap_context* context = nullptr;
  char error[512] = {};
  ASSERT_EQ(brindlex_nested_clap_open(kBundle, nullptr, "k", runtime_.path().c_str(), nullptr, 0, &context, error,
                                      sizeof error, BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
            0)
      << error;
  ASSERT_EQ(brindlex_nested_clap_editor_private(context, 1), 0);
  brindlex_nested_editor_size size{};
  ASSERT_EQ(brindlex_nested_clap_editor_open(context, nullptr, 1.0, &size), 0);
  std::vector<std::uint8_t> pixels(std::size_t{1600} * 1200 * 4);
  std::int32_t width = 0, height = 0;
  const auto poll_image = [&] {
    brindlex_nested_host_requests requests{};
    EXPECT_EQ(brindlex_nested_clap_poll_requests(context, &requests), 0) << context->last_error;
    const std::uint64_t bytes = brindlex_nested_clap_editor_image(context, pixels.data(), pixels.size(), &width, &height);
    return std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(bytes));
  };
  // Until the editor has painted and stands still.
  std::vector<std::uint8_t> before, latest;
  (void)test_support::eventually(
      [&] {
        before = latest;
        latest = poll_image();
        return !latest.empty() && latest == before;
      },
      10s, 100ms);
  ASSERT_FALSE(latest.empty());
  ASSERT_EQ(latest, before) << "the editor never stood still";

  const brindlex_nested_editor_message wheel{context->instance->editor().window->container(), 0x20A, 0, 0};
  const brindlex_nested_editor_message key{wheel.window, 0x100, 0, 0};
  EXPECT_FALSE(brindlex_nested_clap_editor_owns_message(context, &wheel)) << "no injected pointer yet";
  ASSERT_EQ(brindlex_nested_clap_editor_pointer(context, 1, kKnobX, kKnobY, 0), 0);
  for (int step = 1; step <= 5; ++step) {
    ASSERT_EQ(brindlex_nested_clap_editor_pointer(context, 2, kKnobX, kKnobY - 0.04 * step, 0), 0);
  }
  EXPECT_EQ(context->editor_host.queued().size(), 2u) << "a press, and the moves collapsed into the last";
  EXPECT_EQ(context->instance->mirror().input_owner(), 2) << "nothing delivered before the poll";
  std::vector<std::uint8_t> dragged = poll_image();
  EXPECT_TRUE(context->editor_host.queued().empty());
  EXPECT_EQ(context->instance->mirror().input_owner(), 0) << "the editor host's view holds the gesture";
  EXPECT_TRUE(brindlex_nested_clap_editor_owns_message(context, &wheel));
  EXPECT_FALSE(brindlex_nested_clap_editor_owns_message(context, &key)) << "only pointer messages";
  ASSERT_EQ(brindlex_nested_clap_editor_pointer(context, 3, kKnobX, kKnobY - 0.2, 0), 0);
  (void)test_support::eventually(
      [&] {
        dragged = poll_image();
        return dragged != before;
      },
      5s, 20ms);
  EXPECT_NE(dragged, before) << "the knob was redrawn";
  ASSERT_EQ(brindlex_nested_clap_editor_pointer(context, 0, 0, 0, 0), 0);
  (void)poll_image();
  EXPECT_FALSE(brindlex_nested_clap_editor_owns_message(context, &wheel)) << "input released";
  brindlex_nested_clap_free(context);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap

namespace brindlex::plugin_host::nested_clap {
namespace {

// A shared editor as the C interface hosts it: private from the start, opened without a parent
// whatever the caller gives, never resizable from outside, its picture wanted while it is open or
// shown; closing and hiding let go of the gesture and the picture but keep the editor, and turning
// the private flag off destroys the editor made without a parent. Off the mirror desktop no shared
// instance is made.
TEST_F(PrivateMirror, ASharedEditorOpensPrivatelyAndClosingLetsGoOfItsPicture) {
  brindlex_nested_clap_context* context = nullptr;
  char error[512] = {};
  std::thread elsewhere([&] {
    EXPECT_EQ(brindlex_nested_clap_open(kBundle, nullptr, "k", runtime_.path().c_str(), nullptr, 0, &context, error,
                                        sizeof error, BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
              BRINDLEX_STATUS_FAILED);
  });
  elsewhere.join();
  EXPECT_STREQ(error, "Shared editor requires its isolated native host process") << "a thread off the mirror desktop";
  EXPECT_EQ(context, nullptr);

  ASSERT_EQ(brindlex_nested_clap_open(kBundle, nullptr, "k", runtime_.path().c_str(), nullptr, 0, &context, error,
                                      sizeof error, BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
            0)
      << error;
  NestedClapInstance& instance = *context->instance;
  EXPECT_TRUE(instance.editor().private_editor) << "shared creation sets the private flag by itself";
  EXPECT_FALSE(instance.mirror().private_image_capture());

  brindlex_nested_editor_size size{};
  ASSERT_EQ(brindlex_nested_clap_editor_open(context, reinterpret_cast<void*>(std::uintptr_t{0x1234}), 1.0, &size), 0)
      << context->last_error;
  EXPECT_EQ(size.size, std::uint64_t{644} | (std::uint64_t{107} << 32));
  EXPECT_EQ(size.resizable, 0);
  ASSERT_TRUE(instance.editor().window.has_value());
  EXPECT_TRUE(instance.editor().parentless) << "the parent given is not used";
  EXPECT_TRUE(instance.mirror().private_image_capture());
  EXPECT_NE(instance.mirror().private_input(), nullptr) << "hosted privately at once";
  const mirror::WindowId first = instance.editor().window->container();

  std::vector<std::uint8_t> pixels(std::size_t{1600} * 1200 * 4);
  std::int32_t width = 0, height = 0;
  const auto poll_for_image = [&] {
    std::uint64_t bytes = 0;
    (void)test_support::eventually(
        [&] {
          brindlex_nested_host_requests requests{};
          EXPECT_EQ(brindlex_nested_clap_poll_requests(context, &requests), 0) << context->last_error;
          bytes = brindlex_nested_clap_editor_image(context, pixels.data(), pixels.size(), &width, &height);
          return bytes != 0;
        },
        10s, 20ms);
    return bytes;
  };
  ASSERT_EQ(poll_for_image(), std::uint64_t{644} * 107 * 4);

  // A press held by the editor host's view, then the close: the gesture and the picture go.
  ASSERT_EQ(brindlex_nested_clap_editor_pointer(context, 1, kKnobX, kKnobY, 0), 0);
  ASSERT_EQ(poll_for_image(), std::uint64_t{644} * 107 * 4);
  ASSERT_EQ(instance.mirror().input_owner(), 0);
  ASSERT_EQ(brindlex_nested_clap_editor_close(context), 0) << context->last_error;
  EXPECT_EQ(instance.mirror().input_owner(), 2) << "the gesture was released";
  EXPECT_FALSE(instance.mirror().private_image_capture());
  EXPECT_EQ(brindlex_nested_clap_editor_image(context, pixels.data(), pixels.size(), &width, &height), 0u);
  ASSERT_TRUE(instance.editor().window.has_value()) << "the editor stays for the next open";
  EXPECT_EQ(instance.editor().window->container(), first);

  // Shown is opened again (the same editor), hidden is closed.
  ASSERT_EQ(brindlex_nested_clap_editor_show(context, 1), 0) << context->last_error;
  EXPECT_TRUE(instance.mirror().private_image_capture());
  EXPECT_EQ(instance.editor().window->container(), first);
  EXPECT_EQ(poll_for_image(), std::uint64_t{644} * 107 * 4);
  ASSERT_EQ(brindlex_nested_clap_editor_show(context, 0), 0) << context->last_error;
  EXPECT_FALSE(instance.mirror().private_image_capture());
  EXPECT_EQ(brindlex_nested_clap_editor_image(context, pixels.data(), pixels.size(), &width, &height), 0u);

  // The private flag off: the editor made without a parent goes; the next open makes a new one.
  ASSERT_EQ(brindlex_nested_clap_editor_private(context, 0), 0);
  EXPECT_FALSE(instance.editor().private_editor);
  EXPECT_FALSE(instance.editor().window.has_value());
  ASSERT_EQ(brindlex_nested_clap_editor_open(context, nullptr, 1.0, &size), 0) << context->last_error;
  EXPECT_TRUE(instance.editor().private_editor);
  ASSERT_TRUE(instance.editor().window.has_value());
  EXPECT_EQ(poll_for_image(), std::uint64_t{644} * 107 * 4);
  brindlex_nested_clap_free(context);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap

namespace brindlex::plugin_host::nested_clap {
namespace {

// The shared editor's JSON entry: one valid event of at most 1024 bytes is queued; anything longer,
// unreadable or out of range is refused and leaves the queue as it was.
TEST_F(PrivateMirror, TheJsonInputEntryQueuesOneValidEventOfAtMost1024Bytes) {
  brindlex_nested_clap_context* context = nullptr;
  char error[512] = {};
  ASSERT_EQ(brindlex_nested_clap_open(kBundle, nullptr, "k", runtime_.path().c_str(), nullptr, 0, &context, error,
                                      sizeof error, BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
            0)
      << error;
  const std::string down = R"({"kind":"pointer","phase":"down","x":0.5,"y":0.5,"button":0})";
  const std::string padded = down + std::string(1024 - down.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    bool queued;
    std::size_t queue_after;
  };
  const Case cases[] = {
      {"an event of exactly 1024 bytes", padded, true, 1},
      {"1025 bytes", padded + " ", false, 1},
      {"a point outside the editor", R"({"kind":"pointer","phase":"move","x":1.5,"y":0.5,"button":0})", false, 1},
      {"a button the editor has not", R"({"kind":"pointer","phase":"down","x":0.5,"y":0.5,"button":3})", false, 1},
      {"no event", "{", false, 1},
      {"a move behind the press", R"({"kind":"pointer","phase":"move","x":0.25,"y":0.5,"button":0})", true, 2},
      {"a cancel empties the queue first", R"({"kind":"cancel"})", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brindlex_nested_clap_editor_input(context, reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
              c.queued);
    EXPECT_EQ(context->editor_host.queued().size(), c.queue_after);
  }
  EXPECT_FALSE(brindlex_nested_clap_editor_input(context, nullptr, 0));
  EXPECT_TRUE(std::holds_alternative<mirror::CancelInput>(context->editor_host.queued().front().event));
  brindlex_nested_clap_free(context);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
