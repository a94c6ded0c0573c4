// The MIDI bank panel against scripted statuses: what each shows, the exact commands it sends, and
// the drag-out of a pattern's file with the checks on the path the worker reports.
#include "brindlex/plugin_editor/midi_bank_panel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlex/test_support/connected_display.hpp"
#include "brindlex/test_support/fifo.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
// Xlib names an event type so.
#undef KeyPress

namespace juce {
// Declared by hand because JUCE's public headers do not offer it. The signature has to match
// JUCE's own definition or the test will not link. drain() uses it to deliver queued messages
// without running a message loop.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace brindlex::plugin_editor {

// Hands the tests the panel's own widgets by reference, so they read and change the live state and
// not a copy. It holds only a reference and must not be used once the fixture has reset the panel.
struct MidiBankPanelInspector {
  PluginMidiBankPanel& panel;
  juce::Label& header() { return panel.headerLabel; }
  juce::Label& status() { return panel.statusLabel; }
  juce::ComboBox& projects() { return panel.projectBox; }
  juce::ComboBox& noteReferences() { return panel.noteReferenceBox; }
  juce::TextEditor& search() { return panel.searchEditor; }
  juce::TextEditor& name() { return panel.nameEditor; }
  juce::TextEditor& patch() { return panel.patchEditor; }
  juce::TextEditor& pitch() { return panel.pitchEditor; }
  juce::TextEditor& channel() { return panel.channelEditor; }
  juce::TextEditor& label() { return panel.labelEditor; }
  juce::ListBox& list() { return panel.list; }
  juce::TextButton& previous() { return panel.previousButton; }
  juce::TextButton& next() { return panel.nextButton; }
  juce::TextButton& copy() { return panel.copyButton; }
  juce::TextButton& showFile() { return panel.showFileButton; }
  juce::TextButton& rename() { return panel.renameButton; }
  juce::TextButton& saveRename() { return panel.saveRenameButton; }
  juce::TextButton& saveLabel() { return panel.saveLabelButton; }
  juce::TextButton& removeLabel() { return panel.removeLabelButton; }
  juce::TextButton& noteLabels() { return panel.noteLabelsToggle; }
  MidiBankDragButton& drag() { return panel.dragButton; }
  // Counted from zero, while the status line counts from one: page 1 of 2 reads "Page 2 / 2".
  int page() const { return panel.page; }
};

namespace {

// JUCE returns a void value for malformed JSON, so a typing error in a scripted status shows up as
// an empty status and not as a parse failure.
juce::var parse(const std::string& text) { return juce::JSON::parse(juce::String(text)); }
// Compact JSON text, members in their order.
std::string line(const juce::var& value) {
  // Objects are joined by hand because JUCE's one-line form puts spaces after colons and commas.
  // The expected command strings therefore have no such spaces, and they also pin the order in
  // which the panel sets its members.
  if (juce::DynamicObject* object = value.getDynamicObject()) {
    std::string text = "{";
    for (const auto& member : object->getProperties()) {
      if (text.size() > 1) text += ",";
      text += juce::JSON::toString(member.name.toString()).toStdString() + ":" + line(member.value);
    }
    return text + "}";
  }
  // Everything but an object ends the recursion here. An array goes to JUCE whole, so objects
  // inside it would keep JUCE's spacing.
  return juce::JSON::toString(value, true).toStdString();
}

// The arguments go into the JSON unescaped, so a quote or backslash in an id, title or path would
// break the text. Without a path, the entry carries an empty midiPath.
std::string entry(const std::string& id, const std::string& project, const std::string& title, const std::string& path = {}) {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","project":{"id":")" + project + R"(","name":"Project )" + project +
         R"("},"bpm":120,"noteCount":16,"midiPath":")" + path + R"("})";
}
// The current project is p1 in each status built here, so entries of p1 are the panel's own and
// those of p2 belong to another project. The members text must not be empty, as a comma precedes
// it.
std::string bank(const std::string& members) { return R"({"midiBank":{"project":{"id":"p1","name":"Song"},)" + members + "}}"; }

// Runs a real panel with both ends replaced: it reads its status from a field, and its commands
// land in a list as compact text. Time passes only when a test calls the tick, either directly or
// through show(), so the tests can count ticks exactly.
class MidiBankPanel : public test_support::ConnectedDisplayTest {
 protected:
  static void SetUpTestSuite() {
    ConnectedDisplayTest::SetUpTestSuite();
    // JUCE starts only after the base class has a display, since its GUI needs one. The one
    // instance serves the whole suite.
    if (display_ != nullptr) juce_ = new juce::ScopedJuceInitialiser_GUI();
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up order: JUCE shuts down while the display it uses is still there.
    // Without a display the pointer is null and the delete does nothing.
    delete juce_;
    juce_ = nullptr;
    ConnectedDisplayTest::TearDownTestSuite();
  }
  void SetUp() override {
    ConnectedDisplayTest::SetUp();
    // A skip in the base class does not end this function by itself. Without the return, a panel
    // would be built with no display behind it.
    if (IsSkipped()) return;
    // Both callbacks capture the fixture, so they use the values of status and accept at the
    // moment of the call. A test can change either one later and the panel sees it at its next
    // call. A refused command is recorded in sent all the same.
    panel = std::make_unique<PluginMidiBankPanel>([this] { return status; },
                                                  [this](const juce::var& command) {
                                                    sent.push_back(line(command));
                                                    return accept;
                                                  });
    // With its timer running, the panel could also tick while drain() dispatches messages, and the
    // tests that count ticks would no longer be exact.
    panel->stopTimer();
    // Shown, as the tick does nothing for a hidden panel.
    panel->addToDesktop(0);
    panel->setVisible(true);
    panel->setRevealFile([this](const juce::File& file) { revealed.push_back(file.getFullPathName().toStdString()); });
    // Stands in for the system drag. It records the files and whether a move is allowed, then
    // keeps the completion callback, so the drag counts as running until the test calls
    // finishDrag.
    panel->setExternalFileDrag([this](const juce::StringArray& files, bool canMove, juce::Component*, std::function<void()> done) {
      drags.push_back(files.joinIntoString("|").toStdString() + (canMove ? " move" : " copy"));
      finishDrag = std::move(done);
      return true;
    });
    // Drops anything sent while the panel was built and shown, so a test sees only the commands it
    // causes.
    sent.clear();
  }
  void TearDown() override {
    // The panel goes first, while JUCE is still up. Messages left in the queue are then delivered
    // here and do not reach the next test.
    panel.reset();
    drain();
  }
  static void drain() {
    // The argument true makes the call return false on an empty queue instead of waiting, which
    // ends the loop. Messages posted by a handler along the way are delivered too.
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
  }
  static void press(juce::Button& button) {
    // triggerClick only posts a message, so the click happens in the drain that follows. JUCE
    // ignores it for a disabled button.
    button.triggerClick();
    drain();
  }
  // Each call is also one tick, and it counts towards the panel's periodic re-listing.
  void show(const std::string& json) {
    status = parse(json);
    panel->timerCallback();
  }
  MidiBankPanelInspector look() { return MidiBankPanelInspector{*panel}; }
  // Calls mouseDrag directly, with no press or release around it. The press position is fixed at
  // (10, 10) and the pointer moves only to the right, so a distance of 4 puts it at (14, 10) and
  // the drag distance is exactly the argument.
  void drag_by(juce::Component& component, int distance) {
    const juce::Point<float> start(10.0f, 10.0f);
    const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), start.translated(static_cast<float>(distance), 0.0f),
                                 juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &component,
                                 &component, juce::Time::getCurrentTime(), start, juce::Time::getCurrentTime(), 1, true);
    component.mouseDrag(event);
  }

  static inline juce::ScopedJuceInitialiser_GUI* juce_ = nullptr;
  juce::var status;
  bool accept = true;
  std::vector<std::string> sent;
  std::vector<std::string> revealed;
  std::vector<std::string> drags;
  // The completion callback of the drag in progress. Tests take it out with std::exchange before
  // calling it, so it is empty afterwards and cannot run twice by mistake.
  std::function<void()> finishDrag;
  std::unique_ptr<PluginMidiBankPanel> panel;
};

// ---- what a status shows -----------------------------------------------------------------------

TEST_F(MidiBankPanel, TheHeaderStatusLineAndProjectsFollowTheBank) {
  auto p = look();
  EXPECT_EQ(p.header().getText(), "MIDI bank");
  EXPECT_EQ(p.status().getText(), "Opening MIDI bank...");
  show(R"({"error":"no_session"})");
  EXPECT_EQ(p.status().getText(), "MIDI bank unavailable: no_session");
  // The processor's words, where it has them, before the worker's code.
  show(R"({"phase":"stopped","error":"sharing_worker_stopped","message":"The share worker stopped."})");
  EXPECT_EQ(p.status().getText(), "MIDI bank unavailable: The share worker stopped.");
  EXPECT_EQ(p.status().getTooltip(), "The share worker stopped.");

  show(R"({"midiBank":{"project":{"id":"p1","name":"Song","scope":"plugin"},"total":0,"pages":0,
           "projects":[{"id":"p1","name":"Song"},{"id":"p2","name":"Demo"},{"id":"p3","name":"Live"}]}})");
  EXPECT_EQ(p.header().getText(), "MIDI bank  /  Song");
  EXPECT_EQ(p.status().getText(), "No patterns here yet. Use Export to host at the MIDI station.");
  // Three projects give four items: the current project p1 appears as the first item and not again
  // by name. Item ids start at 1, so 1 is the current project, 2 is all projects, and the others
  // follow from 3. Live is therefore 4.
  ASSERT_EQ(p.projects().getNumItems(), 4);
  EXPECT_EQ(p.projects().getItemText(0), "This plug-in (host has no project adapter)");
  EXPECT_EQ(p.projects().getItemText(1), "All projects");
  EXPECT_EQ(p.projects().getItemText(2), "Demo");
  EXPECT_EQ(p.projects().getItemText(3), "Live");

  // The chosen other project is kept by id when the list changes, and "All projects" stands in
  // once it is gone.
  p.projects().setSelectedId(4, juce::sendNotificationSync);
  EXPECT_EQ(sent.back(), R"({"action":"midi-bank-list","filter":"p3","query":"","page":0})");
  show(R"({"midiBank":{"project":{"id":"p1","name":"Song"},"projects":[{"id":"p3","name":"Live"},{"id":"p4","name":"New"}]}})");
  // Without the "plugin" scope the first item has its ordinary name. Live has moved from id 4 to
  // id 3 because Demo is gone, so keeping the numeric id would have lost the choice.
  EXPECT_EQ(p.projects().getItemText(0), "This project");
  EXPECT_EQ(p.projects().getText(), "Live");
  show(R"({"midiBank":{"project":{"id":"p1","name":"Song"},"projects":[{"id":"p4","name":"New"}]}})");
  EXPECT_EQ(p.projects().getSelectedId(), 2);

  // An error inside the bank replaces the whole line and has its underscores turned into spaces,
  // while the top-level code above is shown as it came. Skipped entries only add a sentence,
  // whether or not there are patterns.
  const struct {
    const char* members;
    const char* line;
  } lines[] = {
      {R"("total":3,"page":1,"pages":2)", "3 patterns  |  Page 2 / 2  |  Drag a pattern into your DAW."},
      {R"("total":3,"page":0,"pages":1,"error":"bank_file_unreadable")", "MIDI bank: bank file unreadable"},
      {R"("total":3,"page":0,"pages":1,"skipped":2)", "3 patterns  |  Page 1 / 1  |  Drag a pattern into your DAW. Some damaged entries were skipped."},
      {R"("total":0,"skipped":1)", "No patterns here yet. Use Export to host at the MIDI station. Some damaged entries were skipped."},
  };
  for (const auto& row : lines) {
    show(bank(row.members));
    EXPECT_EQ(p.status().getText(), row.line) << row.members;
  }
}

TEST_F(MidiBankPanel, TheSelectionIsKeptByEntryAndProjectAndBusyKeepsThePage) {
  auto p = look();
  // Both entries have the id e1, so only the project tells them apart.
  const std::string two = "[" + entry("e1", "p1", "Riff") + "," + entry("e1", "p2", "Riff") + "]";
  show(bank(R"("total":2,"page":1,"pages":3,"entries":)" + two));
  ASSERT_EQ(p.list().getModel()->getNumRows(), 2);
  EXPECT_EQ(p.page(), 1);
  EXPECT_TRUE(p.previous().isEnabled());
  EXPECT_TRUE(p.next().isEnabled());
  p.list().selectRow(1);
  EXPECT_TRUE(p.copy().isEnabled()) << "another project's entry can be copied";
  EXPECT_FALSE(p.rename().isEnabled());
  // Same id, other project order: the selection follows the entry of project p2.
  show(bank(R"("total":3,"page":1,"pages":3,"entries":[)" + entry("e1", "p2", "Riff") + "," + entry("e9", "p1", "New") + "," +
            entry("e1", "p1", "Riff") + "]"));
  // Keeping the row number would have selected e9, which now stands in row 1.
  EXPECT_EQ(p.list().getSelectedRow(), 0);
  // An unchanged bank text leaves the list alone, even a selection the user just made.
  p.list().selectRow(2);
  // A tick with the same status as before. Row 2 belongs to p1, the current project, so it can be
  // renamed but not copied, the opposite of the entry of p2.
  panel->timerCallback();
  EXPECT_EQ(p.list().getSelectedRow(), 2);
  EXPECT_TRUE(p.rename().isEnabled());
  EXPECT_FALSE(p.copy().isEnabled());
  // Busy: the page stays where it was.
  show(bank(R"("busy":true,"total":3,"page":0,"pages":3,"entries":[])"));
  // The busy status says page 0 but the panel stays on page 1. Its empty entry list is still
  // applied, which clears the selection.
  EXPECT_EQ(p.page(), 1);
  EXPECT_EQ(p.list().getSelectedRow(), -1) << "the entry is gone";
  EXPECT_FALSE(p.showFile().isEnabled());
  show(bank(R"("total":3,"page":0,"pages":3,"entries":[])"));
  EXPECT_EQ(p.page(), 0);
  EXPECT_FALSE(p.previous().isEnabled());
}

TEST_F(MidiBankPanel, NoteReferencesFillTheEditorsAndLabelsAreSentOnlyWhenComplete) {
  auto p = look();
  show(bank(R"("noteLabels":[{"patch":"Kit 1","label":"Kick","pitch":36,"channel":10}])"));
  ASSERT_EQ(p.noteReferences().getNumItems(), 1);
  EXPECT_EQ(p.noteReferences().getItemText(0), juce::String::fromUTF8("Kit 1 \xc2\xb7 Kick \xc2\xb7 36 (ch 10)"));
  EXPECT_FALSE(p.patch().isVisible());
  press(p.noteLabels());
  EXPECT_TRUE(p.patch().isVisible());
  p.noteReferences().setSelectedId(1, juce::sendNotificationSync);
  EXPECT_EQ(p.patch().getText(), "Kit 1");
  EXPECT_EQ(p.pitch().getText(), "36");
  EXPECT_EQ(p.channel().getText(), "10");
  EXPECT_EQ(p.label().getText(), "Kick");

  // The patch and label are trimmed before sending. Saving needs a patch, a pitch and a label,
  // while removing does without the label. The channel is not set by the rows: the 10 comes from
  // the note reference chosen above.
  const struct {
    const char* patchText;
    const char* pitchText;
    const char* labelText;
    bool remove;
    const char* command;
  } cases[] = {
      {" Kit 1 ", "36", " Snare ", false, R"({"action":"midi-bank-label","patch":"Kit 1","label":"Snare","pitch":36,"channel":10,"remove":false})"},
      {"Kit 1", "36", "  ", false, nullptr},
      {"Kit 1", "36", "", true, R"({"action":"midi-bank-label","patch":"Kit 1","label":"","pitch":36,"channel":10,"remove":true})"},
      {"  ", "36", "Kick", false, nullptr},
      {"Kit 1", "", "Kick", true, nullptr},
  };
  for (const auto& row : cases) {
    sent.clear();
    p.patch().setText(row.patchText, juce::dontSendNotification);
    p.pitch().setText(row.pitchText, juce::dontSendNotification);
    p.label().setText(row.labelText, juce::dontSendNotification);
    press(row.remove ? p.removeLabel() : p.saveLabel());
    EXPECT_EQ(sent, row.command != nullptr ? std::vector<std::string>{row.command} : std::vector<std::string>{}) << row.patchText << "/" << row.labelText;
  }
}

// ---- listing -----------------------------------------------------------------------------------

TEST_F(MidiBankPanel, ListingFollowsTheTicksTheSearchAndThePaging) {
  auto p = look();
  show(bank(R"("total":60,"page":0,"pages":3)"));
  sent.clear();
  // Three keys in quick succession: one request on the next tick, with all three and page 0.
  p.search().grabKeyboardFocus();
  // The editor reports its changes through the message queue, so the drain below has to run before
  // the panel knows of them. Even then nothing is sent until the tick.
  for (const char* key : {"a", "b", "c"}) p.search().insertTextAtCaret(key);
  drain();
  EXPECT_TRUE(sent.empty());
  panel->timerCallback();
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"midi-bank-list","filter":"current","query":"abc","page":0})"});
  // An idle panel re-lists every 8 ticks.
  sent.clear();
  // The request just sent restarts the count: seven ticks stay quiet and the eighth lists again.
  for (int tick = 0; tick < 7; ++tick) panel->timerCallback();
  EXPECT_TRUE(sent.empty());
  panel->timerCallback();
  EXPECT_EQ(sent.size(), 1u);
  // Paging follows the page the bank reports; a project choice starts at page 0 again.
  show(bank(R"("total":61,"page":1,"pages":3)"));
  sent.clear();
  // The bank reported page 1 and no new status arrives between the clicks, so the panel moves its
  // own page at once: 1 to 0, then 1, then 2. The project choice keeps the query but drops page 2
  // for page 0.
  press(p.previous());
  press(p.next());
  press(p.next());
  p.projects().setSelectedId(2, juce::sendNotificationSync);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"action":"midi-bank-list","filter":"current","query":"abc","page":0})",
                                            R"({"action":"midi-bank-list","filter":"current","query":"abc","page":1})",
                                            R"({"action":"midi-bank-list","filter":"current","query":"abc","page":2})",
                                            R"({"action":"midi-bank-list","filter":"all","query":"abc","page":0})"}));
  show(bank(R"("total":61,"page":0,"pages":1)"));
  EXPECT_FALSE(p.previous().isEnabled());
  EXPECT_FALSE(p.next().isEnabled());
  // A refusal shows only when a command is sent. The first tick is not yet due to list, so the
  // line stays; the next eight ticks include the due request, and its refusal changes the line.
  accept = false;
  panel->timerCallback();
  EXPECT_EQ(p.status().getText(), "61 patterns  |  Page 1 / 1  |  Drag a pattern into your DAW.");
  for (int tick = 0; tick < 8; ++tick) panel->timerCallback();
  EXPECT_EQ(p.status().getText(), "MIDI bank is unavailable. Reopen the pane to retry.");
}

// ---- rename and copy -----------------------------------------------------------------------------

TEST_F(MidiBankPanel, ARenameIsCheckedAndSentWithTheTitleItStartedFrom) {
  auto p = look();
  show(bank(R"("total":2,"pages":1,"entries":[)" + entry("e1", "p1", "Riff") + "," + entry("e2", "p2", "Other") + "]"));
  // Another project's entry cannot be renamed.
  p.list().selectRow(1);
  panel->keyPressed(juce::KeyPress(juce::KeyPress::F2Key));
  EXPECT_FALSE(panel->isRenaming());
  p.list().selectRow(0);
  EXPECT_TRUE(panel->keyPressed(juce::KeyPress(juce::KeyPress::F2Key)));
  ASSERT_TRUE(panel->isRenaming());
  EXPECT_EQ(p.name().getText(), "Riff");
  EXPECT_TRUE(p.name().isVisible());
  EXPECT_FALSE(p.next().isVisible());

  // Nothing is listed while renaming, even with the search changed.
  sent.clear();
  // Ten ticks are more than the eight after which an idle panel lists again, so this holds back
  // both the periodic request and the one for the changed search.
  p.search().setText("zz", true);
  drain();
  for (int tick = 0; tick < 10; ++tick) panel->timerCallback();
  EXPECT_TRUE(sent.empty());

  // The literal is split because a hex escape takes every hex digit that follows it: joined, the
  // digits of 160 would become part of \x93.
  const std::string refused = juce::String::fromUTF8("Enter a name of 1\xe2\x80\x93" "160 UTF-8 bytes.").toStdString();
  juce::String fiftyFour;
  // The euro sign takes 3 bytes in UTF-8, so 54 of them make 162 bytes. That is over the limit of
  // 160 although there are only 54 characters.
  for (int index = 0; index < 54; ++index) fiftyFour += juce::String::fromUTF8("\xe2\x82\xac");
  const struct {
    juce::String title;
    bool sends;
  } cases[] = {{juce::String(std::string(161, 'x')), false}, {fiftyFour, false}, {"   ", false}, {juce::String(std::string(160, 'y')), true}};
  // The accepted title has to come last. A refused one leaves the rename open for the next row,
  // while the accepted one closes it.
  for (const auto& row : cases) {
    sent.clear();
    p.name().setText(row.title, juce::dontSendNotification);
    press(p.saveRename());
    if (row.sends) {
      EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"midi-bank-rename","project":"p1","entry":"e1","expected":"Riff","title":")" +
                                               std::string(160, 'y') + "\"}"});
      EXPECT_FALSE(panel->isRenaming());
      EXPECT_EQ(p.status().getText(), juce::String::fromUTF8("Renaming saved pattern\xe2\x80\xa6"));
    } else {
      EXPECT_TRUE(sent.empty()) << row.title.getNumBytesAsUTF8();
      EXPECT_TRUE(panel->isRenaming());
      EXPECT_EQ(p.status().getText().toStdString(), refused);
    }
  }

  // The same title but for spaces closes without sending; a refused send keeps the rename open.
  press(p.rename());
  sent.clear();
  p.name().setText("  Riff ", juce::dontSendNotification);
  p.name().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
  drain();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(panel->isRenaming());
  press(p.rename());
  // The command still reaches the callback and is recorded, hence one entry in sent, but the false
  // it returns keeps the editor open with the typed name.
  accept = false;
  p.name().setText("Riff 2", juce::dontSendNotification);
  press(p.saveRename());
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(panel->isRenaming());
  EXPECT_EQ(p.status().getText(), "Could not reach the project bank. Your original pattern is unchanged.");
  // A project change under the rename ends it.
  show(R"({"midiBank":{"project":{"id":"p7","name":"Else"}}})");
  EXPECT_FALSE(panel->isRenaming());
}

TEST_F(MidiBankPanel, CopyTakesTheEntryIntoThisProjectAndResetsTheFilter) {
  auto p = look();
  show(bank(R"("total":1,"pages":1,"projects":[{"id":"p2","name":"Demo"}],"entries":[)" + entry("e5", "p2", "Groove") + "]"));
  // Id 3 is the first project after the two fixed items, here p2.
  p.projects().setSelectedId(3, juce::sendNotificationSync);
  p.search().setText("gro", juce::dontSendNotification);
  p.list().selectRow(0);
  // Choosing the project above sent a list request. With that cleared, the exact comparison below
  // also shows that resetting the filter and search sends no list request of its own during the
  // click.
  sent.clear();
  press(p.copy());
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"midi-bank-copy","project":"p2","entry":"e5"})"});
  EXPECT_EQ(p.projects().getSelectedId(), 1);
  EXPECT_EQ(p.search().getText(), "");
}

// ---- drag-out and the file the worker names ----------------------------------------------------------

TEST_F(MidiBankPanel, OnlyAnExistingRegularMidiFileIsDraggedOrRevealed) {
  test_support::TemporaryFolder folder;
  const std::filesystem::path midi = folder.path() / "groove.mid";
  std::ofstream(midi) << "MThd";
  std::ofstream(folder.path() / "notes.txt") << "x";
  std::filesystem::create_directory(folder.path() / "folder.mid");
  // The link points at the valid file, so a check that follows links would accept it.
  std::filesystem::create_symlink(midi, folder.path() / "link.mid");
  ASSERT_TRUE(test_support::make_fifo(folder.path() / "pipe.mid"));
  // The relative name is refused although a file of that name exists in the folder. GROOVE.MID was
  // not created, so on a case-sensitive file system it is simply missing.
  const struct {
    std::string path;
    bool offered;
  } cases[] = {{midi.string(), true},
               {(folder.path() / "link.mid").string(), false},
               {(folder.path() / "folder.mid").string(), false},
               {(folder.path() / "pipe.mid").string(), false},
               {(folder.path() / "notes.txt").string(), false},
               {(folder.path() / "missing.mid").string(), false},
               {"groove.mid", false},
               {(folder.path() / "GROOVE.MID").string(), false},
               {"", false}};
  auto p = look();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    drags.clear();
    revealed.clear();
    show(bank(R"("total":1,"pages":1,"entries":[)" + entry("e1", "p1", row.path, row.path) + "]"));
    p.list().selectRow(0);
    EXPECT_TRUE(p.drag().isEnabled()) << "enabled for any selected entry";
    // Six pixels is past the distance at which a drag starts, so a missing drag can only come from
    // the path check.
    drag_by(p.drag(), 6);
    press(p.showFile());
    EXPECT_EQ(drags, row.offered ? std::vector<std::string>{row.path + " copy"} : std::vector<std::string>{});
    EXPECT_EQ(revealed, row.offered ? std::vector<std::string>{row.path} : std::vector<std::string>{});
    juce::SparseSet<int> firstRow;
    firstRow.addRange({0, 1});
    // The list's own drag goes through the same check: it describes the row by its path, or by a
    // void value that leaves nothing to drag.
    EXPECT_EQ(panel->getDragSourceDescription(firstRow),
              row.offered ? juce::var(juce::String(row.path)) : juce::var());
    // Only an accepted row leaves a callback. Calling it ends the drag, since the button starts no
    // second one while the first is running.
    if (finishDrag) std::exchange(finishDrag, nullptr)();
  }
}

TEST_F(MidiBankPanel, ADragStartsAtFivePixelsOnceAtATime) {
  test_support::TemporaryFolder folder;
  const std::filesystem::path midi = folder.path() / "riff.mid";
  std::ofstream(midi) << "MThd";
  auto p = look();
  show(bank(R"("total":1,"pages":1,"entries":[)" + entry("e1", "p1", "Riff", midi.string()) + "]"));
  p.list().selectRow(0);
  // Confirms that the button already holds the path, so the missing drag at 4 pixels is due to the
  // distance alone.
  ASSERT_EQ(p.drag().currentPath(), juce::String(midi.string()));
  drag_by(p.drag(), 4);
  EXPECT_TRUE(drags.empty());
  drag_by(p.drag(), 5);
  EXPECT_EQ(drags.size(), 1u);
  EXPECT_TRUE(p.drag().isDragging());
  // A second gesture while the system drag runs starts nothing; once it ends, one may start again.
  drag_by(p.drag(), 30);
  EXPECT_EQ(drags.size(), 1u);
  ASSERT_TRUE(finishDrag);
  std::exchange(finishDrag, nullptr)();
  EXPECT_FALSE(p.drag().isDragging());
  drag_by(p.drag(), 30);
  EXPECT_EQ(drags.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(midi)) << "a copy: the bank's file stays";
  // A drag that could not start leaves the button idle.
  std::exchange(finishDrag, nullptr)();
  panel->setExternalFileDrag([](const juce::StringArray&, bool, juce::Component*, std::function<void()>) { return false; });
  drag_by(p.drag(), 30);
  EXPECT_FALSE(p.drag().isDragging());

  // The list's own drag leaving the window becomes a copy of that one file; any other drag does not.
  juce::StringArray files;
  // Starts as true so that the check below proves the panel sets it to false. With a move allowed,
  // the target could take the file out of the bank.
  bool canMove = true;
  juce::DragAndDropTarget::SourceDetails fromList(juce::var(juce::String(midi.string())), &p.list(), {});
  EXPECT_TRUE(panel->shouldDropFilesWhenDraggedExternally(fromList, files, canMove));
  EXPECT_EQ(files, juce::StringArray(juce::String(midi.string())));
  EXPECT_FALSE(canMove);
  // Emptied so that the final check shows that neither refused drag added a file. The first is
  // refused for its source, the button, and the second because its description is a number and not
  // text.
  files.clear();
  juce::DragAndDropTarget::SourceDetails fromButton(juce::var(juce::String(midi.string())), &p.drag(), {});
  EXPECT_FALSE(panel->shouldDropFilesWhenDraggedExternally(fromButton, files, canMove));
  juce::DragAndDropTarget::SourceDetails noText(juce::var(3), &p.list(), {});
  EXPECT_FALSE(panel->shouldDropFilesWhenDraggedExternally(noText, files, canMove));
  EXPECT_TRUE(files.isEmpty());
  EXPECT_EQ(panel->getTooltipForRow(0), "Drag this pattern onto a DAW track. The original stays in the bank.");
  // The bank has one entry, so row 1 is past the end and gives an empty text.
  EXPECT_EQ(panel->getTooltipForRow(1), "");
}

}  // namespace
}  // namespace brindlex::plugin_editor
