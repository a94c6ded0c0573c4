// The share panel in a window on a private X server, fed by the processor's share status and
// driven by XTest pointer events, its views compared by screen region; and the editor's panel
// windows with their callbacks.
#include "brindlex/plugin_editor/brindlex_editor.hpp"
#include "brindlex/plugin_editor/midi_bank_panel.hpp"
#include "brindlex/plugin_editor/share_panel.hpp"
#include "brindlex/processor/brindlex_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brindlex/platform/x11_connection.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "juce_window_test.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "share_status_fixture.hpp"

BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::plugin_editor {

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
  juce::TextEditor& inviteLink() { return panel.inviteLinkEditor; }
  ShareGuestList& guests() { return panel.guestList; }
};

struct MidiBankPanelInspector {
  PluginMidiBankPanel& panel;
  juce::ListBox& list() { return panel.list; }
  juce::TextEditor& name() { return panel.nameEditor; }
  juce::String title_of(int row) { return panel.entries[row]["title"].toString(); }
};

}  // namespace brindlex::plugin_editor

namespace brindlex::processor {

using plugin_editor::BrindlexAudioProcessorEditor;
using plugin_editor::MidiBankPanelInspector;
using plugin_editor::PluginMidiBankPanel;
using plugin_editor::PluginSharePanel;
using plugin_editor::SharePanelInspector;
using plugin_editor::ShareGuestList;
using plugin_editor::fullShareStatus;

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

// ---- a scripted live synth and audition session, for the review -----------------------------------

juce::MemoryBlock bytes(const juce::String& text) { return juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()); }

// A CLAP synth whose sound is the bytes it was last given.
class ReviewSynth final : public NestedPluginAdapter, public NestedAudioRole, public NestedStateRole {
 public:
  explicit ReviewSynth(juce::String& sound) : sound_(sound) {
    saved_.bundlePath = "/plugins/Synth.clap";
    saved_.pluginId = "org.example.synth";
    saved_.pluginName = "Test Synth";
  }
  int kind() const override { return kNestedFormatClap; }
  juce::String pluginIdentity() const override { return "synth"; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override {
    record = saved_;
    record.opaqueState = bytes(sound_);
    return record;
  }
  NestedAudioRole* audio() override { return this; }
  NestedStateRole* stateRole() override { return this; }
  bool activate(double, int, int, int, bool) override { return true; }
  void deactivate() override {}
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }
  ProcessorResult<NestedPluginSavedState> captureFreshState() override {
    NestedPluginSavedState record;
    return captureSavedState(record);
  }
  bool takeProjectDirty() override { return false; }
  juce::MemoryBlock auditionSnapshot() override { return bytes(sound_.paddedRight('.', 32).substring(0, 32)); }
  juce::String auditionIdentity() const override { return "0123456789abcdef0123456789abcdef"; }
  bool loadState(const juce::MemoryBlock& state) override {
    sound_ = state.toString();
    return true;
  }

 private:
  juce::String& sound_;
  NestedPluginSavedState saved_;
};

struct ReviewScript {
  uint64_t pending = 0;
  std::map<uint64_t, juce::String> states;
  std::vector<std::pair<uint64_t, juce::String>> replies;  // "" for applied
};

class ReviewSession final : public AuditionSessionPort {
 public:
  explicit ReviewSession(ReviewScript& script) : script_(script) {}
  bool isAlive() override { return true; }
  bool isActive() override { return true; }
  juce::String pageUrl() override { return "http://127.0.0.1:4312/#" + juce::String::repeatedString("ab", 32); }
  std::optional<juce::String> issueGuestLink(bool) override { return juce::String("http://127.0.0.1:4312/guest"); }
  uint64_t pendingProposal() override { return script_.pending; }
  std::optional<juce::MemoryBlock> takeState(uint64_t proposal) override {
    if (proposal != script_.pending || script_.states.count(proposal) == 0) return std::nullopt;
    return bytes(script_.states[proposal]);
  }
  void reply(uint64_t proposal, const juce::String* detail) override {
    script_.replies.emplace_back(proposal, detail != nullptr ? *detail : juce::String());
    script_.pending = 0;
  }
  void sourceRetired() override {}
  void feedBlock(double, int, const BlockTransport&, const BlockMidiEvent*, uint32_t) noexcept override {}
  void freeRecorder() override {}

 private:
  ReviewScript& script_;
};

// The sharing folder from which the supervisor starts the worker: Node.js and the fake worker of
// the tests' peers. XDG_DATA_HOME names it for this process while it lives.
class SharingFolder {
 public:
  SharingFolder() {
    folder_ = data_.path() / "Brindlex" / "sharing";
    std::filesystem::create_directories(folder_ / "src");
    std::filesystem::create_symlink(BRINDLEX_NODE_EXECUTABLE, folder_ / "node");
    std::filesystem::copy_file(BRINDLEX_FAKE_SHARE_WORKER, folder_ / "src" / "plugin-share-worker.mjs");
    std::ofstream(folder_ / "runtime.json") << "{}";
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  }
  ~SharingFolder() { unsetenv("XDG_DATA_HOME"); }
  SharingFolder(const SharingFolder&) = delete;
  SharingFolder& operator=(const SharingFolder&) = delete;
  static bool usable() { return test_support::is_executable(BRINDLEX_NODE_EXECUTABLE); }
  // Every line the worker has read so far.
  std::vector<std::string> lines() const {
    std::ifstream in(folder_ / "worker.log");
    std::vector<std::string> read;
    for (std::string line; std::getline(in, line);) read.push_back(line);
    return read;
  }
  // The instance of the first line of that type ("attach", "bank_attach"); empty before it came.
  std::string instance_of(const std::string& type) const {
    for (const std::string& line : lines()) {
      const juce::var message = juce::JSON::parse(juce::String(line));
      if (message["type"].toString().toStdString() == type) return message["instance"].toString().toStdString();
    }
    return {};
  }

 private:
  test_support::TemporaryFolder data_{"brindlex-share-panel"};
  std::filesystem::path folder_;
};

// A hosted synth with an instance identity, which the share registration publishes.
class HostedSynth final : public NestedPluginAdapter {
 public:
  explicit HostedSynth(const NestedPluginSavedState& record) : saved_(record) {
    saved_.pluginId = "org.example.synth";
    saved_.pluginName = "Hosted Synth";
  }
  int kind() const override { return kNestedFormatClap; }
  juce::String pluginIdentity() const override { return saved_.pluginId; }
  juce::String instanceIdentity() const override { return "00112233445566778899aabbccddeeff"; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved_; }

 private:
  NestedPluginSavedState saved_;
};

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
  // The window on the screen: the test's own, or one the editor opened.
  juce::Component* shownWindow() { return window != nullptr ? static_cast<juce::Component*>(window.get()) : opened.getComponent(); }
  juce::Component* nudgeTarget() override { return shownWindow(); }
  void TearDown() override {
    window.reset();
    panel.reset();
    editor.reset();
    processor.reset();
    sharing.reset();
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
  // The panel in a window of the test's own, fed by the processor's share of a hosted synth,
  // whose worker is the fake one behind the real supervisor.
  void make_panel_window() {
    sharing = std::make_unique<SharingFolder>();
    processor = std::make_unique<BrindlexAudioProcessor>();
    processor->setNestedAdapterFactory([](const NestedPluginSavedState& record, const juce::String&) { return std::make_unique<HostedSynth>(record); });
    ASSERT_TRUE(processor->facets().hosted.loadNestedClapPlugin("/plugins/Synth.clap", false));
    ASSERT_TRUE(processor->facets().sharing.attachShare());
    panel = std::make_unique<PluginSharePanel>([this] { return processor->facets().sharing.shareStatus(); },
                                               [this](const juce::var& command) { return processor->facets().sharing.sendShareCommand(command); });
    window = std::make_unique<PanelWindow>(*panel);
    SharePanelInspector p{*panel};
    // The worker's full share: 8 guests, 16 live links of 20, 32 templates.
    ASSERT_TRUE(pump_until([&] { return p.guests().rowCount() == 8 && p.invites().getNumItems() == 16 && p.templates().getNumItems() == 32; }));
    ASSERT_TRUE(pump_until([&] { return shown(panel->getWidth(), panel->getHeight()); }));
    shareInstance = sharing->instance_of("attach");
    ASSERT_EQ(shareInstance, "00112233445566778899aabbccddeeff");
  }
  // Waits until the worker has read this request of the share, as the sharing library writes it.
  bool worker_read(const std::string& request) {
    const std::string wanted = R"({"instance":")" + shareInstance + R"(","request":)" + request + R"(,"type":"action"})";
    const bool found = pump_until([&] {
      const auto read = sharing->lines();
      return std::find(read.begin(), read.end(), wanted) != read.end();
    });
    EXPECT_TRUE(found) << "the worker never read " << wanted;
    return found;
  }
  // The native window has the size and the panel's painting fills it: the gradient's colours at
  // the top and at the lowest row on the screen (the 768-pixel screen cuts a taller window).
  bool shown(int width, int height) {
    juce::Component* top = shownWindow();
    if (top == nullptr || top->getPeer() == nullptr) return false;
    XWindowAttributes attributes{};
    XSync(display_, False);
    if (XGetWindowAttributes(display_, static_cast<Window>(reinterpret_cast<uintptr_t>(top->getWindowHandle())), &attributes) == 0 ||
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
    juce::Component* top = shownWindow();
    if (top == nullptr || top->getPeer() == nullptr) return {};
    const Window root = DefaultRootWindow(display_);
    const juce::Rectangle<int> screen(0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_)));
    const juce::Rectangle<int> area = top->getScreenBounds().getIntersection(screen);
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
  juce::Component::SafePointer<juce::Component> opened;
  std::unique_ptr<SharingFolder> sharing;
  std::string shareInstance;
  std::unique_ptr<BrindlexAudioProcessorEditor> editor;
};

TEST_F(PanelWindows, TheSharePanelsViewsLookAsBuiltAndThePointerDrivesThem) {
  if (!SharingFolder::usable()) GTEST_SKIP() << "Node.js is not installed";
  make_panel_window();
  SharePanelInspector p{*panel};
  park_pointer();
  // Invite: the active tab in the "on" colour, the others and the invitation button in theirs.
  expect_region(p.inviteTab(), {8, 4, 20, 8}, buttonFace(0xff8952ce), "active Invite tab");
  expect_region(p.peopleTab(), {8, 4, 20, 8}, buttonFace(0xff352044), "People & links tab at rest");
  expect_region(p.createInvite(), {8, 6, 20, 10}, buttonFace(0xff8650c8), "Create invite link");

  // A click on "Create invite link" sends the form as built, and the worker's answer is the new link.
  click_at(p.createInvite(), {12, 12});
  ASSERT_TRUE(worker_read(
      R"({"action":"generate","applyTemplate":true,"lifetimeSeconds":0,"maxMembers":8,"maxUses":5,"media":true,"presets":"edit","recentMidi":false,"templates":"edit","tracks":[],"wholeSession":true,"write":true})"));
  EXPECT_TRUE(pump_until([&] { return p.inviteLink().getText() == "https://share.example/join#20"; })) << p.inviteLink().getText();

  // Advanced grows the window to 830 and shows the custom server row.
  click_at(p.advanced(), {12, 12});
  ASSERT_TRUE(pump_until([&] { return shown(560, 830); })) << "never grew to 560 x 830";
  park_pointer();
  expect_region(p.customServer(), {p.customServer().getWidth() - 40, 8, 30, 14}, juce::Colour(0xff180f23), "custom server editor");
  expect_region(p.advanced(), {8, 4, 20, 8}, buttonFace(0xff8952ce), "Advanced while on");

  // People & links returns it to 590, sends "people", and lists the 8 guests.
  click_at(p.peopleTab(), {12, 12});
  ASSERT_TRUE(pump_until([&] { return shown(560, 590); })) << "never went back to 560 x 590";
  ASSERT_TRUE(worker_read(R"({"action":"people"})"));
  ShareGuestList& guests = p.guests();
  ASSERT_EQ(guests.rowCount(), 8);
  EXPECT_EQ(guests.row(0).nameLabel.getText(), "Guest 0 (0123456789abcdef0123456789abcd10)");
  EXPECT_EQ(p.invites().getNumItems(), 17) << "20 links, 4 of them revoked, and the new one";
  park_pointer();
  expect_region(guests.row(0), {2, 60, 6, 20}, juce::Colour(0xff2b2233), "guest row");
  expect_region(guests.row(0).revokeButton, {4, 4, 10, 8}, buttonFace(0xff673345), "Revoke");
  expect_region(p.peopleTab(), {8, 4, 20, 8}, buttonFace(0xff8952ce), "active People & links tab");

  // A guest's Revoke sends that guest with the destination revision.
  click_at(guests.row(1).revokeButton, {10, 10});
  ASSERT_TRUE(worker_read(R"({"action":"member_revoke","expected":4,"member":"0123456789abcdef0123456789abcd11"})"));
  EXPECT_TRUE(pump_until([&] { return guests.rowCount() == 7; })) << "the worker's answer lists one guest less";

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

TEST_F(PanelWindows, TheMidiBankWindowShowsTheWorkersBankAndRenamesThroughIt) {
  if (!SharingFolder::usable()) GTEST_SKIP() << "Node.js is not installed";
  sharing = std::make_unique<SharingFolder>();
  make_processor();
  editor.reset(dynamic_cast<BrindlexAudioProcessorEditor*>(processor->createEditor()));
  ASSERT_NE(editor, nullptr);
  editor->midiBankButtonForTest().triggerClick();
  drain();
  opened = editor->midiBankWindowForTest();
  ASSERT_NE(opened.getComponent(), nullptr);
  auto* bankPanel = dynamic_cast<PluginMidiBankPanel*>(editor->midiBankWindowForTest()->getContentComponent());
  ASSERT_NE(bankPanel, nullptr);
  MidiBankPanelInspector p{*bankPanel};
  // The worker's bank arrives through the supervisor and the processor's status.
  ASSERT_TRUE(pump_until([&] { return p.list().getModel()->getNumRows() == 3; })) << bankPanel->getTitle();
  const std::string bank = sharing->instance_of("bank_attach");
  ASSERT_FALSE(bank.empty());
  p.list().selectRow(0);
  const auto row_area = [&](int row, juce::Rectangle<int> part) -> juce::Rectangle<int> {
    return shownWindow()->getLocalArea(&p.list(), part + p.list().getRowPosition(row, true).getPosition());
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

  // A double-click on the second row begins its rename; a typed name and Return send it to the worker.
  ASSERT_TRUE(double_click(p.list(), p.list().getRowPosition(1, true).getCentre(), [&] { return bankPanel->isRenaming(); }))
      << "no rename began";
  ASSERT_TRUE(pump_nudged([&] { return p.name().hasKeyboardFocus(false); })) << "the name editor never got the keyboard";
  key(XK_x);
  ASSERT_TRUE(pump_nudged([&] { return p.name().getText() == "x"; })) << p.name().getText();
  key(XK_Return);
  const std::string rename = R"({"instance":")" + bank +
                             R"(","request":{"action":"midi-bank-rename","entry":"e2","expected":"Bass line","project":"p1","title":"x"},"type":"action"})";
  ASSERT_TRUE(pump_until([&] {
    const auto read = sharing->lines();
    return std::find(read.begin(), read.end(), rename) != read.end();
  })) << "the worker never read " << rename;
  // The worker's answer is the next status: the row shows the new title.
  EXPECT_TRUE(pump_until([&] { return bankPanel->getNumRows() == 3 && !bankPanel->isRenaming() && p.title_of(1) == "x"; }));
}

TEST_F(PanelWindows, TheReviewAppliesDeclinesOrKeepsTheProposal) {
  make_processor();
  juce::String sound = "live";
  ReviewScript script;
  processor->setNestedAdapterFactory([&](const NestedPluginSavedState&, const juce::String&) { return std::make_unique<ReviewSynth>(sound); });
  processor->setAuditionSessionOpener([&](const NestedPluginSavedState&) -> ProcessorResult<std::unique_ptr<AuditionSessionPort>> {
    return std::make_unique<ReviewSession>(script);
  });
  processor->prepareToPlay(48000, 480);
  ASSERT_TRUE(processor->facets().hosted.loadNestedClapPlugin("/plugins/Synth.clap", false));
  // The station of the new synth first: opening it later (on the processor's own tick) would end
  // the audition opened before it.
  processor->serviceAuditionStation();
  juce::String error;
  ASSERT_TRUE(into(processor->facets().audition.open(false), error)) << error;
  editor.reset(dynamic_cast<BrindlexAudioProcessorEditor*>(processor->createEditor()));
  ASSERT_NE(editor, nullptr);
  editor->setSize(640, 480);
  struct Box {
    juce::String title, message;
    juce::StringArray buttons;
    std::function<void(int)> answer;
  };
  std::vector<Box> boxes;
  editor->setDialogSeam([&](const juce::MessageBoxOptions& options, std::function<void(int)> done) {
    juce::StringArray buttons;
    for (int index = 0; index < options.getNumButtons(); ++index) buttons.add(options.getButtonText(index));
    boxes.push_back({options.getTitle(), options.getMessage(), buttons, std::move(done)});
  });

  // No proposal: no button, and a review asks nothing.
  editor->timerCallback();
  EXPECT_FALSE(editor->reviewButtonForTest().isVisible());
  editor->reviewAuditionProposal();
  EXPECT_TRUE(boxes.empty());

  // A proposal shows the button at 600 pixels or more, and the review asks with three buttons.
  script.pending = 7;
  script.states[7] = "bright";
  editor->timerCallback();
  EXPECT_TRUE(editor->reviewButtonForTest().isVisible());
  editor->setSize(590, 480);
  editor->timerCallback();
  EXPECT_FALSE(editor->reviewButtonForTest().isVisible()) << "too narrow";
  editor->setSize(640, 480);
  editor->timerCallback();
  editor->reviewButtonForTest().triggerClick();
  drain();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Apply private audition sound?");
  EXPECT_EQ(boxes[0].message,
            "Apply the proposed sound to Test Synth in this exact Brindlex instance? Audio may briefly pause. Conflicting live edits "
            "prevent application. DAW routing and MIDI stay unchanged.");
  EXPECT_EQ(boxes[0].buttons, juce::StringArray("Apply sound", "Decline", "Keep pending"));

  // Keep pending: nothing changes and the button stays.
  boxes[0].answer(0);
  editor->timerCallback();
  EXPECT_TRUE(script.replies.empty());
  EXPECT_TRUE(editor->reviewButtonForTest().isVisible());

  // The proposal was replaced while the box was open: nothing applied, and the processor's reason shown.
  editor->reviewAuditionProposal();
  script.pending = 8;
  script.states[8] = "dark";
  boxes.back().answer(1);
  EXPECT_EQ(sound, "live");
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes.back().title, "Audition not applied");
  EXPECT_EQ(boxes.back().message, "Proposal cancelled or replaced. Review the current proposal first.");

  // Apply sound changes the live synth.
  editor->reviewAuditionProposal();
  boxes.back().answer(1);
  EXPECT_EQ(sound, "dark");
  ASSERT_FALSE(script.replies.empty());
  EXPECT_EQ(script.replies.back(), std::make_pair(uint64_t{8}, juce::String()));

  // Decline tells the page so, and the button goes once nothing is pending.
  script.pending = 9;
  script.states[9] = "odd";
  editor->reviewAuditionProposal();
  boxes.back().answer(2);
  EXPECT_EQ(script.replies.back(), std::make_pair(uint64_t{9}, juce::String("Host declined the proposal. Live sound unchanged; draft retained.")));
  EXPECT_EQ(sound, "dark");
  editor->timerCallback();
  EXPECT_FALSE(editor->reviewButtonForTest().isVisible());

  // A box answered after the editor is gone does nothing.
  script.pending = 10;
  script.states[10] = "late";
  editor->reviewAuditionProposal();
  std::function<void(int)> late = boxes.back().answer;
  editor.reset();
  late(1);
  EXPECT_EQ(sound, "dark");
}

TEST_F(PanelWindows, PanelWindowsAreReplacedAndTheirCallbacksDieWithTheEditor) {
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

  // The MIDI bank window: resizable within its limits.
  editor->midiBankButtonForTest().triggerClick();
  drain();
  juce::Component::SafePointer<juce::DialogWindow> bankWindow(editor->midiBankWindowForTest());
  ASSERT_NE(bankWindow.getComponent(), nullptr);
  EXPECT_EQ(bankWindow->getName(), "MIDI bank");
  EXPECT_TRUE(bankWindow->isResizable());
  ASSERT_NE(bankWindow->getConstrainer(), nullptr);
  EXPECT_EQ(bankWindow->getConstrainer()->getMinimumWidth(), 720);
  EXPECT_EQ(bankWindow->getConstrainer()->getMaximumHeight(), 1000);
  EXPECT_NE(dynamic_cast<PluginMidiBankPanel*>(bankWindow->getContentComponent()), nullptr);
  BrindlexAudioProcessorEditor::PanelCallbacks bankCallbacks = editor->midiBankPanelCallbacks();

  // The callbacks reach the processor while the editor lives...
  BrindlexAudioProcessorEditor::PanelCallbacks callbacks = editor->sharePanelCallbacks();
  EXPECT_EQ(callbacks.status()["phase"].toString(), "sharing");
  lines.clear();
  EXPECT_TRUE(callbacks.send(juce::JSON::parse(R"({"action":"people"})")));
  EXPECT_EQ(lines.size(), 1u);
  // ...and after it is gone answer a void status and false; its windows went with it.
  editor.reset();
  EXPECT_EQ(second.getComponent(), nullptr);
  EXPECT_EQ(bankWindow.getComponent(), nullptr) << "closing the editor closes the MIDI bank window";
  EXPECT_TRUE(callbacks.status().isVoid());
  EXPECT_FALSE(callbacks.send(juce::JSON::parse(R"({"action":"people"})")));
  EXPECT_TRUE(bankCallbacks.status().isVoid());
  EXPECT_FALSE(bankCallbacks.send(juce::JSON::parse(R"({"action":"midi-bank-list"})")));
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace brindlex::processor
