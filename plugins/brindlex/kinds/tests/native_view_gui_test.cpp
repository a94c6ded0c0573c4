// The separate-process kind's editor view on a private X server: it shows the image the host
// publishes in the mapping (the test publishes it, as the host would), and turns pointer, wheel and
// key input on it into the commands the host receives; a gesture that meets a full queue, and a
// fresh capture the host answers with nothing usable or abandons, are refused with their texts.
#include "brindlex/plugin_kinds/native_process_adapter.hpp"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <thread>

#include "brindlex/json/value.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/connected_display.hpp"
#include "brindlex/test_support/eventually.hpp"

// Xlib names an event type so; JUCE names a class.
#undef KeyPress

namespace juce {
// JUCE's Linux message pump; not in its public headers.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace brindlex::plugin_kinds {
namespace {

using namespace std::chrono_literals;
namespace np = plugin_host::native_process;

std::int64_t integer(const json::Value& message, std::string_view key) {
  const json::Value* member = message.find(key);
  if (member == nullptr) return -1;
  if (const auto* value = member->if_unsigned()) return static_cast<std::int64_t>(*value);
  if (const auto* value = member->if_signed()) return *value;
  return -1;
}
double number(const json::Value& message, std::string_view key) {
  const json::Value* member = message.find(key);
  return member != nullptr ? member->as_double().value_or(-1) : -1;
}

class NativeView : public test_support::ConnectedDisplayTest {
 protected:
  void SetUp() override {
    ConnectedDisplayTest::SetUp();
    if (IsSkipped()) return;
    juce_.emplace();
    owner_ = np::HostOwner::create().value();
    NestedPluginSavedState record;
    record.bundlePath = "/plugins/Viewed.clap";
    record.privateEditor = true;
    adapter_ = NativeProcessAdapter::attach(owner_, record);
    EditorSize size;
    ASSERT_TRUE(adapter_->createEditor(nullptr, 1.0, size));
    EXPECT_EQ(size.width, 800);
    EXPECT_EQ(size.height, 600);
    EXPECT_FALSE(size.resizable);
    view_ = adapter_->editorComponent();
    ASSERT_NE(view_, nullptr);
    window_ = std::make_unique<juce::DocumentWindow>("native view", juce::Colours::black, 0);
    window_->setUsingNativeTitleBar(true);
    window_->setContentNonOwned(view_, true);
    window_->setVisible(true);
  }
  void TearDown() override {
    if (window_ != nullptr) window_->clearContentComponent();
    window_.reset();
    adapter_.reset();
    juce_.reset();
  }

  // Runs JUCE's loop until `done` holds: each look dispatches what waits, then a step of 2 ms.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test_support::eventually(
        [&] {
          while (juce::dispatchNextMessageOnSystemQueue(true)) {
          }
          return done();
        },
        limit, 2ms);
  }
  // Runs JUCE's loop for a while: nothing ends it early.
  static void pump(std::chrono::milliseconds span) { (void)pump_until([] { return false; }, span); }

  // Publishes a 64 x 48 image, its left half red and its right half blue, as the host would.
  void publish() {
    ASSERT_TRUE(np::publish_image(owner_->mapping(), publisher_, [](std::span<std::uint8_t> pixels) {
      for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
          std::uint8_t* pixel = pixels.data() + (std::size_t{y} * 64 + x) * 4;
          pixel[0] = x < 32 ? 255 : 0;
          pixel[1] = 0;
          pixel[2] = x < 32 ? 0 : 255;
          pixel[3] = 0;  // ignored: shown opaque
        }
      }
      return np::FilledImage{64, 48, 64 * 48 * 4};
    }));
  }

  // A link to a host whose part the test plays through the pipes' other ends.
  static np::HostLink stand_in_link(platform::Descriptor commands, platform::Descriptor replies) {
    platform::Supervision supervision;
    supervision.input = std::move(commands);
    np::HostLink link;
    link.host.emplace(
        platform::SupervisedChild::supervise(test_support::start_idle_child().value(), std::move(supervision)).value());
    link.replies = std::move(replies);
    return link;
  }

  // The commands queued so far, as the host would receive them (answered one by one).
  std::vector<json::Value> drain() {
    std::vector<json::Value> taken;
    auto commands = platform::make_pipe().value();
    auto replies = platform::make_pipe().value();
    EXPECT_TRUE(platform::set_non_blocking(commands.write, true));
    np::HostLink link = stand_in_link(std::move(commands.write), std::move(replies.read));
    np::HostSupervisor supervisor(owner_, std::move(link));
    np::PipeReceiver receiver;
    while (true) {
      const std::size_t before = owner_->queued();
      (void)supervisor.pass(owner_->clock().now());
      auto message = receiver.read(commands.read);
      if (!message || !*message) {
        if (before == 0) break;
        continue;
      }
      taken.push_back(**message);
      EXPECT_TRUE(np::write_message(replies.write, np::reply_message(integer(**message, "request"))));
    }
    return taken;
  }
  // Plays the host until the adapter's fresh capture has its answer: every other command is
  // answered as received, the capture with `answer` (given its request and the reply pipe's end).
  template <typename Answer>
  auto capture_answered(Answer answer) {
    auto commands = platform::make_pipe().value();
    auto replies = platform::make_pipe().value();
    EXPECT_TRUE(platform::set_non_blocking(commands.write, true));
    np::HostLink link = stand_in_link(std::move(commands.write), std::move(replies.read));
    std::atomic<bool> done{false};
    std::thread host([&] {
      np::HostSupervisor supervisor(owner_, std::move(link));
      np::PipeReceiver receiver;
      (void)test_support::eventually(
          [&] {
            if (done.load() || !supervisor.pass(owner_->clock().now())) return true;
            auto message = receiver.read(commands.read);
            if (!message || !*message) return false;
            const std::int64_t request = integer(**message, "request");
            if (np::command_action(**message) == "capture") {
              answer(request, replies.write);
            } else {
              EXPECT_TRUE(np::write_message(replies.write, np::reply_message(request)));
            }
            return false;
          },
          30s);
    });
    auto captured = adapter_->captureFreshState();
    done.store(true);
    host.join();
    return captured;
  }
  static std::vector<json::Value> only(const std::vector<json::Value>& commands, std::string_view action) {
    std::vector<json::Value> kept;
    for (const auto& command : commands) {
      if (np::command_action(command) == action) kept.push_back(command);
    }
    return kept;
  }

  juce::MouseEvent event(juce::Point<float> at, juce::ModifierKeys modifiers, int clicks) const {
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, modifiers, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                            view_, view_, juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), clicks, false);
  }

  std::optional<juce::ScopedJuceInitialiser_GUI> juce_;
  std::shared_ptr<np::HostOwner> owner_;
  std::unique_ptr<NativeProcessAdapter> adapter_;
  juce::Component* view_ = nullptr;
  std::unique_ptr<juce::DocumentWindow> window_;
  np::ImagePublisher publisher_;
};

TEST_F(NativeView, ShowsTheHostsImageAndMapsInputToCommands) {
  const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);
  // Before the first image: a text, and pointer input is dropped.
  pump(200ms);
  view_->mouseDown(event({400, 150}, left, 1));
  auto commands = drain();
  EXPECT_TRUE(only(commands, "input").empty());
  EXPECT_EQ(only(commands, "view").size(), 1U);
  // A loaded machine can leave the 15 Hz timer no tick in those 200 ms: it is given more.
  const bool focus_reported = !only(commands, "focus").empty() ||
                              pump_until([&] { return !only(drain(), "focus").empty(); }, 10s);
  EXPECT_TRUE(focus_reported) << "the view reports its focus every tick";
  EXPECT_FALSE(adapter_->sendEditorInput(R"({"kind":"text","text":"a"})"));

  publish();
  // The 15 Hz timer copies it in and repaints.
  juce::Image shown;
  (void)pump_until(
      [&] {
        shown = view_->createComponentSnapshot(view_->getLocalBounds());
        return shown.getPixelAt(100, 300) != juce::Colours::black;
      },
      20s);
  EXPECT_EQ(shown.getPixelAt(100, 300), juce::Colour(255, 0, 0)) << "the left half, stretched";
  EXPECT_EQ(shown.getPixelAt(700, 300), juce::Colour(0, 0, 255)) << "the right half, stretched";
  HostRequests requests;
  EXPECT_TRUE(adapter_->pollHostRequests(requests));
  EXPECT_EQ(requests.resize, 1);
  EXPECT_EQ(requests.width, 64U);
  EXPECT_EQ(requests.height, 48U);
  (void)drain();

  const std::int64_t epoch = static_cast<std::int64_t>(owner_->mapping().input_epoch());
  view_->mouseDown(event({400, 150}, left, 1));
  view_->mouseDown(event({400, 150}, left, 2));
  view_->mouseDown(event({400, 150}, left, 3));
  view_->mouseUp(event({400, 150}, left, 1));
  view_->mouseDown(event({0, 599}, juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier), 1));
  view_->mouseWheelMove(event({799, 0}, {}, 0), juce::MouseWheelDetails{0.0f, 0.25f, false, false, false});
  const auto inputs = only(drain(), "input");
  struct Expected {
    std::int64_t phase;
    double x, y;
    std::int64_t button;
  };
  const std::vector<Expected> expected = {
      {1, 400.0 / 799, 150.0 / 599, 0}, {4, 400.0 / 799, 150.0 / 599, 0}, {1, 400.0 / 799, 150.0 / 599, 0},
      {3, 400.0 / 799, 150.0 / 599, 0}, {1, 0.0, 1.0, 2},                 {5, 1.0, 0.0, 300},
  };
  ASSERT_EQ(inputs.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(integer(inputs[index], "phase"), expected[index].phase);
    EXPECT_DOUBLE_EQ(number(inputs[index], "x"), expected[index].x);
    EXPECT_DOUBLE_EQ(number(inputs[index], "y"), expected[index].y);
    EXPECT_EQ(integer(inputs[index], "button"), expected[index].button);
    EXPECT_EQ(integer(inputs[index], "geometry"), 2) << "the generation of the image on screen";
    EXPECT_EQ(integer(inputs[index], "input_epoch"), epoch);
    EXPECT_GT(integer(inputs[index], "expires"), 0);
  }

  // Keys: a navigation key goes down and up; Ctrl and Alt are left to others; text goes as text.
  EXPECT_TRUE(view_->keyPressed(juce::KeyPress(juce::KeyPress::leftKey)));
  EXPECT_FALSE(view_->keyPressed(juce::KeyPress('a', juce::ModifierKeys::ctrlModifier, 'a')));
  EXPECT_TRUE(view_->keyPressed(juce::KeyPress('A', juce::ModifierKeys::shiftModifier, 'A')));
  std::vector<std::string> events;
  for (const auto& command : only(drain(), "event")) events.emplace_back(np::text_member(command, "event"));
  EXPECT_EQ(events, (std::vector<std::string>{R"({"kind":"key","code":37,"down":true})",
                                              R"({"kind":"key","code":37,"down":false})", R"({"kind":"text","text":"A"})"}));

  // Closing releases held input (the epoch moves) and hides the host's editor.
  window_->clearContentComponent();
  adapter_->closeEditor();
  EXPECT_EQ(adapter_->editorComponent(), nullptr);
  EXPECT_EQ(static_cast<std::int64_t>(owner_->mapping().input_epoch()), epoch + 1);
  const auto closing = drain();
  ASSERT_FALSE(only(closing, "view").empty());
  EXPECT_EQ(only(closing, "view").back().find("visible")->if_bool() != nullptr &&
                *only(closing, "view").back().find("visible")->if_bool(),
            false);
}

// A capture the host answers without a state it can be restored from, or that the host stops
// answering, replaces nothing and says which; the record kept is the one from before.
TEST_F(NativeView, AFreshCaptureThatCannotBeUsedIsRefused) {
  struct Case {
    const char* what;
    std::function<void(std::int64_t, platform::Descriptor&)> answer;
    const char* text;
  };
  const Case cases[] = {
      {"no state",
       [](std::int64_t request, platform::Descriptor& replies) {
         EXPECT_TRUE(np::write_message(replies, np::captured_message(request, json::Value(), "")));
       },
       "Fresh state capture is invalid. The instrument was not replaced."},
      {"a state that is not a record",
       [](std::int64_t request, platform::Descriptor& replies) {
         EXPECT_TRUE(np::write_message(replies, np::captured_message(request, json::Value("state"), "")));
       },
       "Fresh state capture is invalid. The instrument was not replaced."},
      // Last: the host is gone for good after it.
      {"the host goes while capturing",
       [](std::int64_t, platform::Descriptor& replies) {
         EXPECT_TRUE(np::write_message(replies, np::stage_message("saving state")));
         replies = platform::Descriptor();
       },
       "Fresh state capture did not finish (saving state). The instrument was not replaced."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const auto captured = capture_answered(test.answer);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().message, test.text);
    NestedPluginSavedState record;
    adapter_->refreshSavedBindings(record);
    EXPECT_EQ(record.bundlePath, "/plugins/Viewed.clap") << "the record from before";
  }
}

// A gesture on the shown image that meets a host with a full queue is dropped, and the view says so.
TEST_F(NativeView, AGestureMeetingAFullQueueIsNotReplayed) {
  publish();
  (void)pump_until(
      [&] { return view_->createComponentSnapshot(view_->getLocalBounds()).getPixelAt(100, 300) != juce::Colours::black; },
      20s);
  (void)drain();
  EXPECT_TRUE(adapter_->diagnosticsText().isEmpty());
  while (owner_->queued() < np::kMaxQueuedCommands) adapter_->setEditorVisible(owner_->queued() % 2 == 0);
  view_->mouseDown(event({400, 150}, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1));
  EXPECT_EQ(adapter_->diagnosticsText(), "Editor input queue full; this gesture was not replayed.");
  EXPECT_TRUE(only(drain(), "input").empty());
}

}  // namespace
}  // namespace brindlex::plugin_kinds
