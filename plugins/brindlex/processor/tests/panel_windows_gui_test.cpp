// The share panel in a window on a private X server, fed by the processor's share status and
// driven by XTest pointer events, its views compared by screen region; and the editor's panel
// windows with their callbacks.
#include "brindlex/processor/brindlex_editor.hpp"
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/processor/editor/midi_bank_panel.hpp"
#include "brindlex/processor/editor/share_panel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brindlex/platform/x11_connection.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "juce_window_test.hpp"
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "share_status_fixture.hpp"

BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {

struct SharePanelInspector {
  PluginSharePanel& panel;
  juce::TextButton& createInvite() { return panel.createInviteButton; }
  juce::TextButton& advanced() { return panel.advancedButton; }
  juce::TextButton& inviteTab() { return panel.inviteTabButton; }
  juce::TextButton& peopleTab() { return panel.peopleTabButton; }
  juce::TextButton& templatesTab() { return panel.templatesTabButton; }
  juce::ComboBox& templates() { return panel.savedTemplateBox; }
  juce::ComboBox& invites() { return panel.inviteBox; }
  juce::TextEditor& customServer() { return panel.customServerEditor; }
  ShareGuestList& guests() { return panel.guestList; }
};

struct MidiBankPanelInspector {
  PluginMidiBankPanel& panel;
  juce::ListBox& list() { return panel.list; }
  juce::TextEditor& name() { return panel.nameEditor; }
};

namespace {

// The mean colour of a region of a captured window.
juce::Colour mean(const platform::WindowImage& image, juce::Rectangle<int> region) {
  uint64_t red = 0, green = 0, blue = 0, count = 0;
  for (int y = region.getY(); y < region.getBottom(); ++y) {
    for (int x = region.getX(); x < region.getRight(); ++x) {
      if (x < 0 || y < 0 || x >= static_cast<int>(image.width) || y >= static_cast<int>(image.height)) continue;
      const uint32_t pixel = image.pixels[static_cast<size_t>(y) * image.width + static_cast<size_t>(x)];
      red += (pixel >> 16) & 0xff;
      green += (pixel >> 8) & 0xff;
      blue += pixel & 0xff;
      ++count;
    }
  }
  if (count == 0) return juce::Colours::transparentBlack;
  return juce::Colour(static_cast<juce::uint8>(red / count), static_cast<juce::uint8>(green / count), static_cast<juce::uint8>(blue / count));
}
bool near(juce::Colour seen, juce::Colour wanted, int tolerance = 8) {
  return std::abs(seen.getRed() - wanted.getRed()) <= tolerance && std::abs(seen.getGreen() - wanted.getGreen()) <= tolerance &&
         std::abs(seen.getBlue() - wanted.getBlue()) <= tolerance;
}
// How the look draws a text button's face at rest: its colour a little less saturated.
juce::Colour buttonFace(juce::uint32 argb) { return juce::Colour(argb).withMultipliedSaturation(0.9f); }

// A window of the test's own that follows its content's size.
class PanelWindow final : public juce::DocumentWindow {
 public:
  explicit PanelWindow(juce::Component& content) : juce::DocumentWindow("Share panel", juce::Colours::black, 0) {
    setUsingNativeTitleBar(true);
    setContentNonOwned(&content, true);
    setTopLeftPosition(0, 0);
    addToDesktop();
    setVisible(true);
  }
  ~PanelWindow() override { clearContentComponent(); }
};

class PanelWindows : public JuceWindowTest {
 protected:
  juce::Component* nudgeTarget() override { return window.get(); }
  void TearDown() override {
    window.reset();
    panel.reset();
    editor.reset();
    processor.reset();
    pump(50);
  }

  void make_processor() {
    processor = std::make_unique<BrindlexAudioProcessor>();
    processor->setShareStatusSource([this] { return juce::JSON::parse(statusText); });
    processor->setShareCommandSink([this](const juce::String& text) {
      lines.push_back(text.toStdString());
      return true;
    });
  }
  void make_panel_window() {
    make_processor();
    panel = std::make_unique<PluginSharePanel>([this] { return processor->shareStatus(); },
                                               [this](const juce::var& command) { return processor->sendShareCommand(command); });
    window = std::make_unique<PanelWindow>(*panel);
    ASSERT_TRUE(pump_until([&] { return shown(panel->getWidth(), panel->getHeight()); }));
  }
  // The native window has the size and the panel's painting fills it: the gradient's colours at
  // the top and at the lowest row on the screen (the 768-pixel screen cuts a taller window).
  bool shown(int width, int height) {
    if (window == nullptr || window->getPeer() == nullptr) return false;
    XWindowAttributes attributes{};
    XSync(display_, False);
    if (XGetWindowAttributes(display_, static_cast<Window>(reinterpret_cast<uintptr_t>(window->getWindowHandle())), &attributes) == 0 ||
        attributes.width != width || attributes.height != height) {
      return false;
    }
    const platform::WindowImage image = capture();
    const int lowest = static_cast<int>(image.height) - 3;
    const juce::Colour bottom = juce::Colour(0xff48256b).interpolatedWith(juce::Colour(0xff09080f), static_cast<float>(lowest) / static_cast<float>(height));
    return near(mean(image, {2, 2, 6, 6}), juce::Colour(0xff48256b), 10) && near(mean(image, {2, lowest, 6, 2}), bottom, 10);
  }
  // What the screen shows of the window (the window's part that lies on the screen).
  platform::WindowImage capture() {
    if (window == nullptr || window->getPeer() == nullptr) return {};
    const Window root = DefaultRootWindow(display_);
    const juce::Rectangle<int> screen(0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_)));
    const juce::Rectangle<int> area = window->getScreenBounds().getIntersection(screen);
    if (area.isEmpty()) return {};
    XImage* shot = XGetImage(display_, root, area.getX(), area.getY(), static_cast<unsigned>(area.getWidth()), static_cast<unsigned>(area.getHeight()), AllPlanes, ZPixmap);
    if (shot == nullptr) return {};
    platform::WindowImage image;
    image.width = static_cast<uint32_t>(area.getWidth());
    image.height = static_cast<uint32_t>(area.getHeight());
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < area.getHeight(); ++y) {
      for (int x = 0; x < area.getWidth(); ++x) image.pixels[static_cast<size_t>(y) * image.width + static_cast<size_t>(x)] = static_cast<uint32_t>(XGetPixel(shot, x, y) & 0xffffff);
    }
    XDestroyImage(shot);
    return image;
  }
  // A region of a child of the panel, in the window's pixels.
  juce::Rectangle<int> region_of(juce::Component& child, juce::Rectangle<int> local) {
    return panel->getLocalArea(&child, local);
  }
  // Waits for the panel to repaint into the window and the region to take the colour.
  void expect_region(juce::Component& child, juce::Rectangle<int> local, juce::Colour wanted, const char* what) {
    const juce::Rectangle<int> area = region_of(child, local);
    juce::Colour seen;
    const bool found = pump_until([&] { return near(seen = mean(capture(), area), wanted); }, 10000);
    EXPECT_TRUE(found) << what << ": " << seen.toDisplayString(false) << " where " << wanted.toDisplayString(false) << " was wanted, at "
                       << area.toString();
  }
  // The pointer rests outside the panel, so that no button is drawn highlighted.
  void park_pointer() { move_to({panel->getWidth() + 40, 40}); }

  // Two presses and releases at once, so that their times make a double-click however slow the
  // machine is; returns once the condition holds.
  bool double_click(juce::Component& component, juce::Point<int> local, const std::function<bool()>& done) {
    pointer_to(component, local);
    for (const Bool down : {True, False, True, False}) XTestFakeButtonEvent(display_, 1, down, CurrentTime);
    XFlush(display_);
    return pump_nudged(done);
  }
  void key(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }
  // The brightest channel in a region: text drawn there shows as a light pixel.
  static int brightest(const platform::WindowImage& image, juce::Rectangle<int> region) {
    int found = 0;
    for (int y = std::max(0, region.getY()); y < std::min(static_cast<int>(image.height), region.getBottom()); ++y) {
      for (int x = std::max(0, region.getX()); x < std::min(static_cast<int>(image.width), region.getRight()); ++x) {
        const uint32_t pixel = image.pixels[static_cast<size_t>(y) * image.width + static_cast<size_t>(x)];
        found = std::max({found, static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff), static_cast<int>(pixel & 0xff)});
      }
    }
    return found;
  }

  std::string statusText = fullShareStatus().toStdString();
  std::vector<std::string> lines;
  std::unique_ptr<BrindlexAudioProcessor> processor;
  std::unique_ptr<PluginSharePanel> panel;
  std::unique_ptr<PanelWindow> window;
  std::unique_ptr<BrindlexAudioProcessorEditor> editor;
};

TEST_F(PanelWindows, TheSharePanelsViewsLookAsBuiltAndThePointerDrivesThem) {
  make_panel_window();
  SharePanelInspector p{*panel};
  park_pointer();
  // Invite: the active tab in the "on" colour, the others and the invitation button in theirs.
  expect_region(p.inviteTab(), {8, 4, 20, 8}, buttonFace(0xff8952ce), "active Invite tab");
  expect_region(p.peopleTab(), {8, 4, 20, 8}, buttonFace(0xff352044), "People & links tab at rest");
  expect_region(p.createInvite(), {8, 6, 20, 10}, buttonFace(0xff8650c8), "Create invite link");

  // A click on "Create invite link" sends the form as built.
  lines.clear();
  click_at(p.createInvite(), {12, 12});
  ASSERT_TRUE(pump_until([&] { return !lines.empty(); }, 5000));
  const juce::var sent = juce::JSON::parse(juce::String(lines.front()));
  EXPECT_EQ(sent["action"].toString(), "generate");
  EXPECT_EQ(sent.getDynamicObject()->getProperties().getName(0).toString(), "action") << "action first";
  EXPECT_EQ(static_cast<int>(sent["maxUses"]), 5);

  // Advanced grows the window to 830 and shows the custom server row.
  click_at(p.advanced(), {12, 12});
  ASSERT_TRUE(pump_until([&] { return shown(560, 830); })) << "never grew to 560 x 830";
  park_pointer();
  expect_region(p.customServer(), {p.customServer().getWidth() - 40, 8, 30, 14}, juce::Colour(0xff180f23), "custom server editor");
  expect_region(p.advanced(), {8, 4, 20, 8}, buttonFace(0xff8952ce), "Advanced while on");

  // People & links returns it to 590, sends "people", and lists the 8 guests.
  lines.clear();
  click_at(p.peopleTab(), {12, 12});
  ASSERT_TRUE(pump_until([&] { return shown(560, 590); })) << "never went back to 560 x 590";
  ASSERT_TRUE(pump_until([&] { return !lines.empty(); }, 5000));
  EXPECT_EQ(juce::JSON::parse(juce::String(lines.front()))["action"].toString(), "people");
  ShareGuestList& guests = p.guests();
  ASSERT_EQ(guests.rowCount(), 8);
  EXPECT_EQ(guests.row(0).nameLabel.getText(), "Guest 0 (0123456789abcdef0123456789abcd10)");
  EXPECT_EQ(p.invites().getNumItems(), 16) << "20 links, 4 of them revoked";
  park_pointer();
  expect_region(guests.row(0), {2, 60, 6, 20}, juce::Colour(0xff2b2233), "guest row");
  expect_region(guests.row(0).revokeButton, {4, 4, 10, 8}, buttonFace(0xff673345), "Revoke");
  expect_region(p.peopleTab(), {8, 4, 20, 8}, buttonFace(0xff8952ce), "active People & links tab");

  // A guest's Revoke sends that guest with the destination revision.
  lines.clear();
  click_at(guests.row(1).revokeButton, {10, 10});
  ASSERT_TRUE(pump_until([&] { return !lines.empty(); }, 5000));
  const juce::var revoke = juce::JSON::parse(juce::String(lines.front()));
  EXPECT_EQ(revoke["action"].toString(), "member_revoke");
  EXPECT_EQ(revoke["member"].toString(), "0123456789abcdef0123456789abcd11");
  EXPECT_EQ(static_cast<int>(revoke["expected"]), 4);

  // Templates: the 32 saved templates in their box.
  click_at(p.templatesTab(), {12, 12});
  ASSERT_TRUE(pump_until([&] { return p.templates().isShowing(); }, 5000));
  EXPECT_EQ(p.templates().getNumItems(), 32);
  park_pointer();
  expect_region(p.templates(), {p.templates().getWidth() - 90, 6, 30, 10}, juce::Colour(0xff20152d), "saved template box");
  // Invite again: Advanced is still on, so the window grows back.
  click_at(p.inviteTab(), {12, 12});
  EXPECT_TRUE(pump_until([&] { return shown(560, 830); })) << "Advanced kept across views";
}

TEST_F(PanelWindows, TheMidiBankPanelPaintsItsRowsAndADoubleClickRenamesOne) {
  const juce::var bank = juce::JSON::parse(R"({"midiBank":{"project":{"id":"p1","name":"Song"},"total":3,"page":0,"pages":1,"entries":[
      {"id":"e1","title":"Drum groove","project":{"id":"p1","name":"Song"},"bpm":96,"noteCount":64},
      {"id":"e2","title":"Bass line","project":{"id":"p1","name":"Song"},"bpm":96,"noteCount":22},
      {"id":"e3","title":"Pad","project":{"id":"p2","name":"Other"},"bpm":120,"noteCount":8}]}})");
  std::vector<std::string> sent;
  PluginMidiBankPanel bankPanel([&] { return bank; }, [&](const juce::var& command) {
    sent.push_back(juce::JSON::toString(command, true).toStdString());
    return true;
  });
  window = std::make_unique<PanelWindow>(bankPanel);
  MidiBankPanelInspector p{bankPanel};
  ASSERT_EQ(p.list().getModel()->getNumRows(), 3);
  p.list().selectRow(0);
  const auto row_area = [&](int row, juce::Rectangle<int> part) -> juce::Rectangle<int> {
    return bankPanel.getLocalArea(&p.list(), part + p.list().getRowPosition(row, true).getPosition());
  };
  // The selected row in its colour, the others on the list's background, each with its title.
  juce::Colour selected, other;
  ASSERT_TRUE(pump_until([&] {
    const platform::WindowImage image = capture();
    selected = mean(image, row_area(0, {2, 4, 6, 38}));
    other = mean(image, row_area(1, {2, 4, 6, 38}));
    return near(selected, juce::Colour(60, 70, 93), 4) && near(other, juce::Colour(21, 27, 37), 4) &&
           brightest(image, row_area(0, {10, 3, 60, 22})) > 200 && brightest(image, row_area(2, {10, 3, 40, 22})) > 200 &&
           brightest(image, row_area(1, {10, 25, 80, 18})) > 150;
  })) << "selected row " << selected.toDisplayString(false) << ", other row " << other.toDisplayString(false);

  // A double-click on the second row begins its rename; a typed name and Return send it.
  ASSERT_TRUE(double_click(p.list(), p.list().getRowPosition(1, true).getCentre(), [&] { return bankPanel.isRenaming(); }))
      << "no rename began";
  ASSERT_TRUE(pump_nudged([&] { return p.name().hasKeyboardFocus(false); })) << "the name editor never got the keyboard";
  sent.clear();
  key(XK_x);
  ASSERT_TRUE(pump_nudged([&] { return p.name().getText() == "x"; })) << p.name().getText();
  key(XK_Return);
  ASSERT_TRUE(pump_nudged([&] { return !sent.empty(); }));
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action": "midi-bank-rename", "project": "p1", "entry": "e2", "expected": "Bass line", "title": "x"})"});
  EXPECT_FALSE(bankPanel.isRenaming());
  window.reset();
}

TEST_F(PanelWindows, ShareReplacesItsWindowAndTheCallbacksDieWithTheEditor) {
  make_processor();
  editor.reset(dynamic_cast<BrindlexAudioProcessorEditor*>(processor->createEditor()));
  ASSERT_NE(editor, nullptr);
  editor->shareButtonForTest().triggerClick();
  drain();
  juce::Component::SafePointer<juce::DialogWindow> first(editor->shareWindowForTest());
  ASSERT_NE(first.getComponent(), nullptr);
  EXPECT_EQ(first->getName(), "Share session");
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(first->isResizable());
  juce::Component::SafePointer<juce::Component> firstPanel(first->getContentComponent());
  ASSERT_NE(dynamic_cast<PluginSharePanel*>(firstPanel.getComponent()), nullptr);
  EXPECT_EQ(firstPanel->getWidth(), 560);

  editor->shareButtonForTest().triggerClick();
  drain();
  EXPECT_EQ(first.getComponent(), nullptr) << "the first window is deleted";
  EXPECT_EQ(firstPanel.getComponent(), nullptr) << "and its panel with it";
  juce::Component::SafePointer<juce::DialogWindow> second(editor->shareWindowForTest());
  ASSERT_NE(second.getComponent(), nullptr);
  EXPECT_NE(dynamic_cast<PluginSharePanel*>(second->getContentComponent()), nullptr);

  // The callbacks reach the processor while the editor lives...
  BrindlexAudioProcessorEditor::PanelCallbacks callbacks = editor->sharePanelCallbacks();
  EXPECT_EQ(callbacks.status()["phase"].toString(), "sharing");
  lines.clear();
  EXPECT_TRUE(callbacks.send(juce::JSON::parse(R"({"action":"people"})")));
  EXPECT_EQ(lines.size(), 1u);
  // ...and after it is gone answer a void status and false; its windows went with it.
  editor.reset();
  EXPECT_EQ(second.getComponent(), nullptr);
  EXPECT_TRUE(callbacks.status().isVoid());
  EXPECT_FALSE(callbacks.send(juce::JSON::parse(R"({"action":"people"})")));
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace brindlex::processor
