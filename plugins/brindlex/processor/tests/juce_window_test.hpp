#pragma once
// A test suite's fixture for JUCE windows on a private X server: JUCE set up once for the suite,
// its loop run until a condition holds, and XTest pointer events that return once the toolkit
// has seen them. GoogleTest comes before Xlib, whose macros would rename parts of it.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <thread>

#include "brindlex/test_support/connected_display.hpp"
#include "brindlex/test_support/eventually.hpp"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// Xlib names an event type so.
#undef KeyPress

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace brindlex::processor {

class JuceWindowTest : public test_support::ConnectedDisplayTest {
 protected:
  static void SetUpTestSuite() {
    ConnectedDisplayTest::SetUpTestSuite();
    if (display_ != nullptr) juce_ = new juce::ScopedJuceInitialiser_GUI();
  }
  static void TearDownTestSuite() {
    delete juce_;
    juce_ = nullptr;
    ConnectedDisplayTest::TearDownTestSuite();
  }

  // The window that the pointer waits nudge (see nudge()); none by default.
  virtual juce::Component* nudgeTarget() { return nullptr; }

  // Runs JUCE's loop for a while: nothing ends it early.
  static void pump(int milliseconds) { (void)pump_until([] { return false; }, milliseconds); }
  // Runs the loop until the condition holds; generous, as a loaded machine is slow to map and paint.
  // Each look dispatches what is waiting (a bounded batch, so that the limit is still looked at) and
  // then waits a step for more.
  static bool pump_until(const std::function<bool()>& done, int milliseconds = 20000) {
    return test_support::eventually(
        [&] {
          if (done()) return true;
          for (int message = 0; message < 100 && juce::dispatchNextMessageOnSystemQueue(true); ++message) {
            if (done()) return true;
          }
          return false;
        },
        std::chrono::milliseconds(milliseconds));
  }
  // Runs what is queued now (a button's click is a posted message), without waiting for more.
  static void drain() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
  }

  // XTest pointer events at the screen position of a point of a component; each returns once the
  // toolkit has seen the event (its mouse source is there, or its button is in that state).
  static juce::MouseInputSource mouse() { return juce::Desktop::getInstance().getMainMouseSource(); }
  // The toolkit reads its X events when its connection's descriptor turns readable; events that a
  // request of its own already pulled into its queue wait for the next arrival. A message to its
  // window is such an arrival, so the wait below keeps sending one.
  void nudge() {
    juce::Component* window = nudgeTarget();
    if (window == nullptr || window->getPeer() == nullptr) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(reinterpret_cast<uintptr_t>(window->getWindowHandle()));
    event.xclient.message_type = XInternAtom(display_, "BRINDLEX_TEST_NUDGE", False);
    event.xclient.format = 32;
    XSendEvent(display_, event.xclient.window, False, NoEventMask, &event);
    XFlush(display_);
  }
  bool pump_nudged(const std::function<bool()>& done, int milliseconds = 10000) {
    return test_support::eventually(
        [&] {
          if (done()) return true;
          nudge();
          pump(20);
          return false;
        },
        std::chrono::milliseconds(milliseconds), std::chrono::milliseconds(0));
  }
  void move_to(juce::Point<int> screen) {
    XTestFakeMotionEvent(display_, -1, screen.x, screen.y, CurrentTime);
    XFlush(display_);
    EXPECT_TRUE(pump_nudged([&] { return mouse().getScreenPosition().roundToInt() == screen; })) << "pointer never arrived";
  }
  void pointer_to(juce::Component& component, juce::Point<int> local) { move_to(component.localPointToGlobal(local)); }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XFlush(display_);
    EXPECT_TRUE(pump_nudged([&] { return mouse().isDragging() == down; }))
        << "button never went " << (down ? "down" : "up") << " at " << mouse().getScreenPosition().toString() << " over "
        << (mouse().getComponentUnderMouse() != nullptr ? mouse().getComponentUnderMouse()->getComponentID() + "/" + mouse().getComponentUnderMouse()->getName() : juce::String("nothing"));
    pump(20);
  }
  void click(juce::Component& component) { click_at(component, component.getLocalBounds().getCentre()); }
  void click_at(juce::Component& component, juce::Point<int> local) {
    SCOPED_TRACE(("click on " + component.getComponentID() + " " + component.getTitle() + " " +
                  (dynamic_cast<juce::Button*>(&component) != nullptr ? dynamic_cast<juce::Button*>(&component)->getButtonText() : juce::String()))
                     .toStdString());
    pointer_to(component, local);
    button(true);
    button(false);
  }
  void drag(juce::Component& from, juce::Point<int> start, juce::Component& to, juce::Point<int> end) {
    pointer_to(from, start);
    button(true);
    const juce::Point<int> first = from.localPointToGlobal(start);
    const juce::Point<int> last = to.localPointToGlobal(end);
    for (int step = 1; step <= 8; ++step) move_to(first + (last - first) * step / 8);
    button(false);
  }

  static inline juce::ScopedJuceInitialiser_GUI* juce_ = nullptr;
};

}  // namespace brindlex::processor
