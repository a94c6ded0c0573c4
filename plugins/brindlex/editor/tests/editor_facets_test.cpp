// Brindlex's editor in process, without a window, over scripted facets: what each line, chip and
// button shows is what its facet says, every click asks its own facet, and the window measures
// its opening on the window facet's clock. No processor: the editor knows only its facets.
#include "brindlex/plugin_editor/brindlex_editor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "brindlex/platform/signals.hpp"

namespace brindlex::plugin_editor {
namespace {

// JUCE's message queue wakes its loop through a socket pair that a late message may find closed.
const bool kBrokenPipeIgnored = platform::ignore_broken_pipe_signal().has_value();

// The text colours the tests expect on the status lines: the bridge line when ready, the hosted
// line in its normal state, and both when there is a problem.
const juce::Colour kStatusColour(116, 128, 150);
const juce::Colour kHostedColour(160, 171, 192);
const juce::Colour kProblemColour(245, 104, 104);

// The least processor the editor's base class and the output controls' tree can belong to.
class TreeHolder final : public juce::AudioProcessor {
 public:
  // The tree is built without an undo manager. Its parameters come from layout(), which is static
  // because it runs while this object is still under construction.
  TreeHolder() : tree(*this, nullptr, "PARAMETERS", layout()) {}
  const juce::String getName() const override { return "facets"; }
  void prepareToPlay(double, int) override {}
  void releaseResources() override {}
  void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
  double getTailLengthSeconds() const override { return 0; }
  bool acceptsMidi() const override { return true; }
  bool producesMidi() const override { return false; }
  // The fixture constructs the editor itself with its facets, so the processor does not make one.
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  bool hasEditor() const override { return true; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock&) override {}
  void setStateInformation(const void*, int) override {}

  juce::AudioProcessorValueTreeState tree;

 private:
  static juce::AudioProcessorValueTreeState::ParameterLayout layout() {
    juce::AudioProcessorValueTreeState::ParameterLayout parameters;
    // Each id also serves as the parameter's name. The range is 0 to 100 with a default of 0.
    for (const char* id : {"gain", "dry", "wet"}) {
      parameters.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{id, 1}, id, 0.0f, 100.0f, 0.0f));
    }
    return parameters;
  }
};

// Every facet, scripted: what it answers is a field, what it is asked is counted.
class ScriptedFacets final : public OutputFacet,
                             public StatusFacet,
                             public WindowFacet,
                             public HostedPluginFacet,
                             public RackFacet,
                             public ModeFacet,
                             public SharingFacet,
                             public AuditionFacet {
 public:
  // Keeps a reference, so the holder must outlive the facets; the fixture declares the holder
  // first for that reason.
  explicit ScriptedFacets(TreeHolder& holder) : holder_(holder) {}

  // The same object fills each of the eight places, converted to the facet type that place asks
  // for. The editor cannot tell, and a test reads all the answers and counts from one spot.
  EditorFacets all() { return {*this, *this, *this, *this, *this, *this, *this, *this}; }

  // ---- output
  juce::AudioProcessorValueTreeState& parameterTree() noexcept override { return holder_.tree; }
  void raisePendingNotice() noexcept override { ++notices; }
  // Hands back the count before lowering it, so two notices give 2, then 1, then 0. The check
  // keeps the unsigned count from wrapping below zero.
  uint32_t consumePendingNotice() noexcept override { return notices > 0 ? notices-- : 0; }
  bool isHearingLocally() const noexcept override { return hearing; }
  void toggleHearLocally() noexcept override { hearing = !hearing; }
  // ---- status
  uint32_t bridgeStatus() const override { return bridge; }
  juce::String bridgeHint() const override { return hint; }
  juce::String checkProjectStateSchema() const override { return projectText; }
  // ---- window
  const base::MonotonicClock& clock() const noexcept override { return manualClock; }
  int64_t editorOpenLatency() const noexcept override { return openLatency; }
  void setEditorOpenLatency(int64_t microseconds) noexcept override { openLatency = microseconds; }
  // Counts the call and reports success in one expression, since the count is above 0 after the
  // increment.
  bool attachReaperFxImport(void*) override { return ++importAttaches > 0; }
  // ---- hosted plugin
  bool isNestedLoadPending() const noexcept override { return loadPending; }
  bool hasNestedPlugin() const noexcept override { return hasPlugin; }
  NestedPluginAdapter* primaryAdapter() const noexcept override { return nullptr; }
  juce::String nestedPluginName() const override { return pluginName; }
  juce::String nestedParameterName(int) const override { return {}; }
  bool usesPrivateEditor() const override { return privateEditor; }
  uint64_t loadGeneration() const noexcept override { return generation; }
  bool isParameterRebuildPending() const noexcept override { return false; }
  // Both formats and the rack's add end in load(), which returns a default result and changes no
  // field. A test that wants a loaded plugin sets hasPlugin itself.
  ProcessorResult<> loadNestedClapPlugin(const juce::String& path, bool) override { return load(path); }
  ProcessorResult<> loadNestedVst3Plugin(const juce::String& path, bool) override { return load(path); }
  // Only counts. hasPlugin and the inserts stay as the test set them.
  void unloadAll() override { ++unloads; }
  juce::String hostedAudioStatusText() const override { return diagnostic; }
  bool takeNestedHostRequests(HostRequests&) override { return false; }
  // ---- rack
  int insertCount() const noexcept override { return static_cast<int>(inserts.size()); }
  // A position outside the list gives an empty key, and insertView answers an empty key with no
  // view.
  juce::String insertKeyAt(int position) const override {
    return position >= 0 && position < insertCount() ? inserts[static_cast<size_t>(position)] : juce::String();
  }
  // A key listed in inserts but missing from views also gives no view, so a test has to fill both
  // to script an effect.
  std::optional<RackInsertView> insertView(const juce::String& key) const override {
    const auto found = views.find(key);
    if (key.isEmpty() || found == views.end()) return std::nullopt;
    return found->second;
  }
  uint64_t revision() const noexcept override { return rackRevision; }
  uint64_t epoch() const noexcept override { return rackEpoch; }
  ProcessorResult<> add(const juce::String& path) override { return load(path); }
  void remove(const juce::String& key) override { removed.push_back(key); }
  bool setBypass(const juce::String& key, bool bypass) override {
    // The request is recorded but the view keeps its old bypass value, so a menu opened afterwards
    // still shows the effect as it was scripted.
    bypassed.emplace_back(key, bypass);
    return true;
  }
  bool move(const juce::String& moved, const juce::String& target) override {
    moves.emplace_back(moved, target);
    return true;
  }
  bool takeHostRequests(const juce::String&, HostRequests&) override { return false; }
  // ---- mode
  bool isInstrumentChanging() const noexcept override { return changing; }
  bool canSwitchEditorMode() const override { return canSwitch; }
  // The callback runs before privateEditor changes. Whatever it refreshes still sees the old mode,
  // which EachButtonAsksItsOwnFacet relies on when it checks the button's text after a click.
  ProcessorResult<> requestEditorModeChange(bool privateMode, const std::function<void()>& callback) override {
    modeRequests.push_back(privateMode);
    if (callback) callback();
    privateEditor = privateMode;
    return {};
  }
  // ---- sharing
  bool hasWorker() const noexcept override { return worker; }
  bool attachShare() override { return ++shareAttaches > 0; }
  juce::var shareStatus() const override {
    // Counts reads from inside a const method, which is why statusReads is mutable. The sharing
    // test uses it to see on which tick the editor asks.
    ++statusReads;
    return status;
  }
  bool sendShareCommand(const juce::var&) override { return false; }
  bool attachMidiBank() override { return false; }
  juce::var midiBankStatus() const override { return {}; }
  bool sendMidiBankCommand(const juce::var&) override { return false; }
  // ---- audition
  ProcessorResult<> open(bool) override { return {}; }
  uint64_t pendingProposal() const override { return proposal; }
  ProcessorResult<> apply(uint64_t) override { return {}; }
  void decline(uint64_t) override {}
  void requestReplayStop() noexcept override { ++replayStops; }

  uint32_t notices = 0;
  bool hearing = true;
  uint32_t bridge = 0;
  juce::String hint;
  juce::String projectText;
  base::ManualClock manualClock;
  // Starts at -1, which no elapsed time can be, so a stored measurement is easy to tell from none.
  int64_t openLatency = -1;
  int importAttaches = 0;
  bool loadPending = false;
  bool hasPlugin = false;
  juce::String pluginName;
  bool privateEditor = false;
  uint64_t generation = 1;
  int unloads = 0;
  juce::String diagnostic;
  std::vector<juce::String> inserts;
  std::map<juce::String, RackInsertView> views;
  uint64_t rackRevision = 1;
  uint64_t rackEpoch = 1;
  std::vector<juce::String> removed;
  std::vector<std::pair<juce::String, bool>> bypassed;
  std::vector<std::pair<juce::String, juce::String>> moves;
  bool changing = false;
  bool canSwitch = true;
  std::vector<bool> modeRequests;
  bool worker = false;
  int shareAttaches = 0;
  juce::var status;
  mutable int statusReads = 0;
  uint64_t proposal = 0;
  int replayStops = 0;

 private:
  static ProcessorResult<> load(const juce::String&) { return {}; }
  TreeHolder& holder_;
};

// Looks only at direct children that are buttons, and returns the first whose text matches
// exactly. The text has to be the one shown at that moment, so a button that changes its label is
// found under its new one.
juce::Component* child(juce::Component& parent, const juce::String& text) {
  for (juce::Component* c : parent.getChildren()) {
    if (auto* button = dynamic_cast<juce::Button*>(c); button != nullptr && button->getButtonText() == text) return c;
  }
  return nullptr;
}


class EditorFacetsTest : public ::testing::Test {
 protected:
  // Builds the editor over the current facet values. What a test sets before this call is there
  // for the constructor; what it sets later needs a tick or a refresh to show. A second call would
  // replace the first editor and leave the earlier reference dangling.
  BrindlexAudioProcessorEditor& make() {
    editor = std::make_unique<BrindlexAudioProcessorEditor>(holder, facets.all());
    return *editor;
  }
  // The editor goes first, while the facets, the processor and JUCE that it refers to still exist.
  void TearDown() override { editor.reset(); }

  // Members are destroyed in reverse order, so being declared first keeps JUCE initialised until
  // the others are gone.
  juce::ScopedJuceInitialiser_GUI juce_;
  TreeHolder holder;
  ScriptedFacets facets{holder};
  std::unique_ptr<BrindlexAudioProcessorEditor> editor;
};

TEST_F(EditorFacetsTest, TheStatusLinesSayWhatTheStatusFacetSays) {
  // Set before make(), and no tick follows before the first checks, so they cover what the
  // constructor itself writes.
  facets.bridge = 3;
  facets.projectText = "Project state: current";
  BrindlexAudioProcessorEditor& window = make();
  EXPECT_EQ(window.bridgeStatusLine().getText(), "Bridge: ready");
  EXPECT_EQ(window.bridgeStatusLine().findColour(juce::Label::textColourId), kStatusColour);

  // From here on a tick has to carry the change to the line. Text, tooltip and colour are checked
  // together, since all three depend on the bridge status.
  facets.bridge = 4;
  facets.hint = "brindlex-daemon is not running";
  window.timerCallback();
  EXPECT_EQ(window.bridgeStatusLine().getText(), "Bridge: retrying");
  EXPECT_EQ(window.bridgeStatusLine().getTooltip(), "brindlex-daemon is not running");
  EXPECT_EQ(window.bridgeStatusLine().findColour(juce::Label::textColourId), kProblemColour);
}

TEST_F(EditorFacetsTest, TheHostedLineIsTheHostedPluginsNameOrDiagnostic) {
  struct Case {
    bool loaded;
    const char* diagnostic;
    juce::String text;
    juce::Colour colour;
  };
  // The rows cover the ways name and diagnostic combine. A compatibility diagnostic counts as a
  // note: the line keeps the name and the normal colour, with the full text in the tooltip.
  // Another diagnostic on a loaded plugin replaces the name after "Audio: ", and without a plugin
  // it stands alone. Both of these use the problem colour.
  const std::vector<Case> cases{
      {true, "", "Hosted: Synth", kHostedColour},
      {true, "Compatibility: mapped",
       "Hosted: Synth" + juce::String::fromUTF8(" \xc2\xb7 Some controls use compatibility mapping (details on hover)."),
       kHostedColour},
      {true, "Hosted audio is not active.", "Audio: Hosted audio is not active.", kProblemColour},
      {false, "", "No hosted plugin loaded", kHostedColour},
      {false, "Import: moving", "Import: moving", kProblemColour},
  };
  // The name stays set in the rows without a plugin too, so "No hosted plugin loaded" shows that
  // the line goes by hasPlugin and not by the name.
  facets.pluginName = "Synth";
  BrindlexAudioProcessorEditor& window = make();
  // One window goes through the rows in turn, so each row also checks that the previous text and
  // colour are replaced. The fourth row, for example, has to return from the problem colour to the
  // normal one.
  for (const Case& c : cases) {
    facets.hasPlugin = c.loaded;
    facets.loadPending = c.loaded;
    facets.diagnostic = c.diagnostic;
    window.timerCallback();
    EXPECT_EQ(window.hostedStatus().getText(), c.text) << c.diagnostic;
    // The tooltip is the unshortened diagnostic in each case, and empty when there is none.
    EXPECT_EQ(window.hostedStatus().getTooltip(), juce::String(c.diagnostic));
    EXPECT_EQ(window.hostedStatus().findColour(juce::Label::textColourId), c.colour) << c.diagnostic;
  }
}

TEST_F(EditorFacetsTest, TheChipsAndTheirMenusFollowTheRackFacet) {
  facets.hasPlugin = facets.loadPending = true;
  facets.inserts = {"a", "b"};
  // The second field is the bypass state, which the chip shows as "[off]" in front of the name.
  facets.views["a"] = RackInsertView{"Reverb", true, nullptr};
  facets.views["b"] = RackInsertView{"Delay", false, nullptr};
  BrindlexAudioProcessorEditor& window = make();
  window.timerCallback();
  // Labels count from 1 while chip() counts from 0, so chip 0 reads "1.".
  EXPECT_EQ(window.chip(0).getButtonText(), "1. [off] Reverb");
  EXPECT_EQ(window.chip(1).getButtonText(), "2. Delay");
  EXPECT_EQ(window.chip(1).getTooltip(), "Delay: click to open; drag onto the other effect to change order.");
  // The slot after the last insert becomes the add button. With two inserts that is chip 2; chip 3
  // is hidden, and the add button has no options menu beside it.
  EXPECT_EQ(window.chip(2).getButtonText(), "+ Effect...");
  EXPECT_TRUE(window.chip(2).isVisible());
  EXPECT_FALSE(window.chip(3).isVisible());
  EXPECT_TRUE(window.chipMenuButton(1).isVisible());
  EXPECT_FALSE(window.chipMenuButton(2).isVisible());
  EXPECT_EQ(window.unloadButtonForTest().getButtonText(), "Unload all");

  // The options menu of the first effect: its bypass is ticked, it cannot move earlier, and each
  // answer asks the rack facet.
  std::vector<juce::PopupMenu> shown;
  std::function<void(int)> answer;
  // The seam takes the place of showing a menu. It keeps the menu for inspection and stores its
  // callback, so the test decides when the answer comes and what happens in between.
  window.setMenuSeam([&](const juce::PopupMenu& menu, juce::Component&, std::function<void(int)> done) {
    shown.push_back(menu);
    answer = std::move(done);
  });
  window.showRackEffectMenu(0);
  ASSERT_EQ(shown.size(), 1u);
  std::map<int, std::pair<bool, bool>> items;  // id: enabled, ticked
  // Collected by item id, so the checks do not depend on the order of the items.
  for (juce::PopupMenu::MenuItemIterator it(shown[0]); it.next();) {
    items[it.getItem().itemID] = {it.getItem().isEnabled, it.getItem().isTicked};
  }
  EXPECT_EQ(items[1], std::make_pair(true, true));
  // Id 2 moves the effect earlier, which the first one cannot do. Id 4 moves it later and is
  // enabled because a second effect follows.
  EXPECT_EQ(items[2], std::make_pair(false, false));
  EXPECT_EQ(items[4], std::make_pair(true, false));
  answer(1);
  ASSERT_EQ(facets.bypassed.size(), 1u);
  // The effect is scripted as bypassed, so choosing the ticked item asks for the opposite, false.
  EXPECT_EQ(facets.bypassed[0], std::make_pair(juce::String("a"), false));
  // Opening the menu again goes through the seam, which replaces the stored callback with that of
  // the new menu.
  window.showRackEffectMenu(0);
  answer(4);
  ASSERT_EQ(facets.moves.size(), 1u);
  // Moving later is asked for as a move of "a" onto its next neighbour "b", by key and not by
  // position.
  EXPECT_EQ(facets.moves[0], std::make_pair(juce::String("a"), juce::String("b")));
  // A menu answered after the rack changed asks nothing.
  window.showRackEffectMenu(0);
  // The inserts and views are the same as when the menu opened, so the revision is the only sign
  // of a change. The answer 3, which would remove the effect, must then be dropped.
  ++facets.rackRevision;
  answer(3);
  EXPECT_TRUE(facets.removed.empty());
}

TEST_F(EditorFacetsTest, EachButtonAsksItsOwnFacet) {
  BrindlexAudioProcessorEditor& window = make();
  window.timerCallback();  // the replay button reads "Stop replay" from the first tick on
  // A button that is not found gives null, which dynamic_cast passes on, so the test stops at the
  // assertions below and not at a null call.
  auto* stopReplay = dynamic_cast<juce::TextButton*>(child(window, "Stop replay"));
  auto* hear = dynamic_cast<juce::TextButton*>(child(window, "Hear this synth: ON"));
  ASSERT_NE(stopReplay, nullptr);
  ASSERT_NE(hear, nullptr);
  // Calling the handler directly runs it at once, without a mouse event or the message loop.
  stopReplay->onClick();
  EXPECT_EQ(facets.replayStops, 1);
  // Hearing starts on, so one click turns it off. The new label is expected without a tick, so the
  // click itself must refresh it.
  hear->onClick();
  EXPECT_FALSE(facets.hearing);
  EXPECT_NE(child(window, "Hear this synth: OFF"), nullptr);
  window.unloadButtonForTest().onClick();
  EXPECT_EQ(facets.unloads, 1);

  // With nothing loaded the mode switch only changes the mode the next load takes.
  window.editorModeButtonForTest().onClick();
  // An empty list shows that the facet was not asked. privateEditor is still false here.
  EXPECT_TRUE(facets.modeRequests.empty());
  EXPECT_EQ(window.editorModeButtonForTest().getButtonText(), "Current mode: Shared");
  // With a plugin configured it asks the mode facet for the other mode.
  facets.loadPending = facets.hasPlugin = true;
  window.editorModeButtonForTest().onClick();
  // privateEditor is false at the click, so the other mode is private and the request carries
  // true.
  EXPECT_EQ(facets.modeRequests, std::vector<bool>{true});
  // The scripted facet calls back before it changes privateEditor, so a label refreshed from that
  // callback still names the old mode.
  EXPECT_EQ(window.editorModeButtonForTest().getButtonText(), "Current mode: Shared");
  facets.canSwitch = false;
  // Refreshes the button directly, so the check does not depend on a tick.
  window.refreshEditorModeButton();
  EXPECT_FALSE(window.editorModeButtonForTest().isEnabled());

  // The review button shows while the audition facet holds a proposal, from a width of 600.
  facets.proposal = 7;
  // 599 and 600 are the two sides of the limit. The proposal stays the same, so the width alone
  // decides between hidden and visible.
  window.setSize(599, 400);
  window.timerCallback();
  EXPECT_FALSE(window.reviewButtonForTest().isVisible());
  window.setSize(600, 400);
  window.timerCallback();
  EXPECT_TRUE(window.reviewButtonForTest().isVisible());
}

TEST_F(EditorFacetsTest, WhileTheInstrumentChangesTheLinesWait) {
  // Ready before the window is made, so the bridge line has a value to keep.
  facets.bridge = 3;
  BrindlexAudioProcessorEditor& window = make();
  facets.changing = true;
  // The bridge status changes together with the instrument. If the tick still updated the bridge
  // line, it would no longer read "Bridge: ready".
  facets.bridge = 0;
  window.timerCallback();
  EXPECT_EQ(window.hostedStatus().getText(), "Restoring instrument; sharing stays connected...");
  EXPECT_EQ(window.editorModeButtonForTest().getButtonText(), "Switching mode...");
  EXPECT_FALSE(window.loadButtonForTest().isEnabled());
  EXPECT_EQ(window.bridgeStatusLine().getText(), "Bridge: ready") << "the bridge line keeps its last value";
}

TEST_F(EditorFacetsTest, TheSharingLineReadsTheSharingFacetEveryFifthTick) {
  BrindlexAudioProcessorEditor& window = make();
  window.timerCallback();
  EXPECT_EQ(facets.statusReads, 0) << "no worker and no line: nothing is read";

  // The tick before the worker appeared does not count towards the five. If it did, the status
  // would already be read on the fourth tick of the loop below and the next check would fail.
  facets.worker = true;
  // The empty string and the number 7 are not names, so two guests remain. The line, the button's
  // count and its tooltip all have to agree on that.
  facets.status = juce::JSON::parse(R"({"onlineNames":["Ann","",7,"Bo"]})");
  for (int tick = 1; tick < 5; ++tick) window.timerCallback();
  EXPECT_EQ(facets.statusReads, 0);
  window.timerCallback();  // the fifth
  EXPECT_EQ(facets.statusReads, 1);
  EXPECT_EQ(window.shareStatusLine().getText(), "Online: Ann, Bo");
  EXPECT_TRUE(window.shareStatusLine().isVisible());
  EXPECT_EQ(window.shareButtonForTest().getButtonText(), "Share (2)");
  EXPECT_EQ(window.shareButtonForTest().getTooltip(), "Guests online: Ann, Bo");

  facets.status = juce::JSON::parse(R"({"onlineNames":[]})");
  // Five more ticks bring exactly one more read. An empty list then hides the line and gives the
  // button back its plain label.
  for (int tick = 0; tick < 5; ++tick) window.timerCallback();
  EXPECT_EQ(facets.statusReads, 2);
  EXPECT_FALSE(window.shareStatusLine().isVisible());
  EXPECT_EQ(window.shareButtonForTest().getButtonText(), "Share...");
}

TEST_F(EditorFacetsTest, TheFirstPaintKeepsTheOpeningTimeOnTheWindowFacetsClock) {
  BrindlexAudioProcessorEditor& window = make();
  // The clock moves only when told to, so the time between making the window and its first paint
  // is exactly 250 ms, stored as 250000 microseconds.
  facets.manualClock.advance(std::chrono::milliseconds(250));
  juce::Image image(juce::Image::RGB, 480, 390, true);
  // Painting into an image reaches the editor's paint code without a window on the screen.
  juce::Graphics g(image);
  window.paintEntireComponent(g, false);
  EXPECT_EQ(facets.openLatency, 250000);
  // By the second paint 500 ms have passed, so measuring again would store 500000 and fail the
  // check.
  facets.manualClock.advance(std::chrono::milliseconds(250));
  window.paintEntireComponent(g, false);
  EXPECT_EQ(facets.openLatency, 250000) << "only the first paint is measured";
  // Both paints are counted although only the first is timed.
  EXPECT_EQ(window.paintCount(), 2);
}

}  // namespace
}  // namespace brindlex::plugin_editor
