// The MIDI bank panel: listing, paging and search, rename, copy, note labels, and what each
// status shows. Everything shown comes from the next status: the panel never changes entries
// locally.
#include "brindlex/plugin_editor/midi_bank_panel.hpp"

#include "status_values.hpp"

namespace brindlex::plugin_editor {

namespace {

using status_values::compact;
using status_values::flag;
using status_values::number;
using status_values::text;

const juce::Colour kHintColour(128, 128, 128);
// The literal is split after \x93 because a hex escape swallows the hex digits that follow it;
// joined up, the 1, 6 and 0 would become part of the escape.
const char* const kRenameHint = "Enter a name of 1\xe2\x80\x93" "160 UTF-8 bytes.";
// Counted in UTF-8 bytes, as commitRename checks it, not in characters.
constexpr int kMaximumTitleBytes = 160;
// Counted in timer ticks: 8 ticks of 250 ms make a new list request about 2 seconds after the last
// one.
constexpr int kRelistTicks = 8;

// juce::String's plain char constructor expects ASCII, so literals with a dash, dot or ellipsis in
// them go through here.
juce::String fromUtf8(const char* literal) { return juce::String::fromUTF8(literal); }

// Pass nullptr for empty when the editor is given a starting value, as pitch and channel are. The
// maximum length counts characters, and allowed narrows which characters can be typed.
void hint(juce::TextEditor& editor, const char* empty, const char* title, int maximumLength, const juce::String& allowed = {}) {
  if (empty != nullptr) editor.setTextToShowWhenEmpty(empty, kHintColour);
  editor.setTitle(title);
  editor.setInputRestrictions(maximumLength, allowed);
}

// The project id sits in a nested object. refreshView matches an entry by this id together with
// the entry's own id.
juce::String projectIdOf(const juce::var& entry) { return text(entry["project"], "id"); }

}  // namespace

// Wires the controls first, then sizes the panel, starts the timer, shows one status at once and
// asks for the first list. Preset values are set without notification, so no request goes out
// before the panel is ready.
PluginMidiBankPanel::PluginMidiBankPanel(StatusFunction status, CommandSender sender)
    : statusFunction(std::move(status)), commandSender(std::move(sender)) {
  noteLabelsToggle.setClickingTogglesState(true);
  // resized() reads the toggle and both shows and places the note label row, so nothing else has
  // to happen on a click.
  noteLabelsToggle.onClick = [this] { resized(); };
  noteReferenceBox.setTextWhenNothingSelected(fromUtf8("Host note references \xc2\xb7 choose to edit"));
  noteReferenceBox.onChange = [this] {
    // Item ids are the index in noteLabels plus one, because a combo box uses id 0 for "nothing
    // selected". With nothing chosen the index is -1 and the editors keep their text.
    const int index = noteReferenceBox.getSelectedId() - 1;
    if (index < 0 || index >= noteLabels.size()) return;
    const juce::var& reference = noteLabels.getReference(index);
    patchEditor.setText(text(reference, "patch"), juce::dontSendNotification);
    pitchEditor.setText(text(reference, "pitch"), juce::dontSendNotification);
    channelEditor.setText(text(reference, "channel"), juce::dontSendNotification);
    labelEditor.setText(text(reference, "label"), juce::dontSendNotification);
  };
  hint(patchEditor, "Patch name", "Host patch reference", 48);
  hint(pitchEditor, nullptr, "MIDI pitch 0 to 127", 3, "0123456789");
  pitchEditor.setText("60", juce::dontSendNotification);
  hint(channelEditor, nullptr, "MIDI channel 1 to 16", 2, "0123456789");
  channelEditor.setText("1", juce::dontSendNotification);
  hint(labelEditor, "e.g. Kick", "Musical note label", 48);
  saveLabelButton.onClick = [this] { sendNoteLabel(false); };
  removeLabelButton.onClick = [this] { sendNoteLabel(true); };
  addAndMakeVisible(noteLabelsToggle);
  // Added hidden: resized() makes these visible when the toggle is on.
  for (juce::Component* part : std::initializer_list<juce::Component*>{&noteReferenceBox, &patchEditor, &pitchEditor, &channelEditor,
                                                                      &labelEditor, &saveLabelButton, &removeLabelButton}) {
    addChildComponent(*part);
  }

  headerLabel.setText("MIDI bank", juce::dontSendNotification);
  headerLabel.setFont(juce::Font(22.0f, juce::Font::bold));
  projectBox.setTitle("MIDI bank project");
  projectBox.addItem("This project", 1);
  projectBox.addItem("All projects", 2);
  projectBox.setSelectedId(1, juce::dontSendNotification);
  // A page number belongs to one filter and search, so a change of either starts again at page 0.
  projectBox.onChange = [this] {
    page = 0;
    sendListRequest();
  };
  hint(searchEditor, "Search patterns or projects", "Search MIDI bank", 160);
  // Typing only raises the flag, and the next tick sends the request. Several keystrokes within
  // one 250 ms tick therefore cost a single list request.
  searchEditor.onTextChange = [this] {
    page = 0;
    searchPending = true;
  };
  list.setTitle("Saved MIDI patterns");
  list.setModel(this);
  list.setRowHeight(46);
  list.setMultipleSelectionEnabled(false);
  list.setColour(juce::ListBox::backgroundColourId, juce::Colour(21, 27, 37));
  // The page moves here before the bank has answered; refreshView takes the bank's own page number
  // once the bank is no longer busy.
  previousButton.onClick = [this] {
    if (page > 0) --page;
    sendListRequest();
  };
  nextButton.onClick = [this] {
    ++page;
    sendListRequest();
  };
  refreshButton.onClick = [this] { sendListRequest(); };
  copyButton.setTooltip("Keep the original and add a copy to this project's bank.");
  copyButton.onClick = [this] { copySelectedEntry(); };
  showFileButton.onClick = [this] {
    const juce::String path = text(selectedEntry(), "midiPath");
    // The file is opened again at the moment of the click, since it may have gone or changed since
    // the status that named it.
    if (path.isNotEmpty() && isOfferableMidiFile(path) && revealFile != nullptr) revealFile(juce::File(path));
  };
  for (juce::Component* part : std::initializer_list<juce::Component*>{&headerLabel, &statusLabel, &projectBox, &searchEditor, &list,
                                                                      &previousButton, &nextButton, &copyButton, &showFileButton,
                                                                      &refreshButton, &dragButton}) {
    addAndMakeVisible(*part);
  }

  renameButton.setButtonText(fromUtf8("Rename\xe2\x80\xa6"));
  renameButton.setTitle("Rename saved pattern");
  renameButton.setTooltip("Rename in this project's MIDI bank (F2 or double-click a row). Existing DAW items are untouched.");
  renameButton.onClick = [this] { beginRename(list.getSelectedRow()); };
  saveRenameButton.onClick = [this] { commitRename(); };
  cancelRenameButton.onClick = [this] { endRename(); };
  nameEditor.setTitle("Saved pattern name");
  // This limits characters only; commitRename does the byte check.
  nameEditor.setInputRestrictions(kMaximumTitleBytes);
  nameEditor.onReturnKey = [this] { commitRename(); };
  nameEditor.onEscapeKey = [this] { endRename(); };
  addAndMakeVisible(renameButton);
  for (juce::Component* part : std::initializer_list<juce::Component*>{&saveRenameButton, &cancelRenameButton, &nameEditor}) {
    addChildComponent(*part);
  }

  revealFile = [](const juce::File& file) { file.revealToUser(); };
  setWantsKeyboardFocus(true);
  updateSelectionButtons();
  // Triggers the first resized(), so it comes after the children have been added.
  setSize(720, 620);
  startTimer(250);
  // Runs one tick by hand so the panel has content before the timer first fires. firstTick lets
  // this call through although the panel is not on the screen yet.
  timerCallback();
  sendListRequest();
}

// The list is a member that points back to this panel as its model. Both the timer and that
// pointer are cut before the members are destroyed, so neither can call into a half-destroyed
// panel.
PluginMidiBankPanel::~PluginMidiBankPanel() {
  stopTimer();
  list.setModel(nullptr);
}

// ---- commands ------------------------------------------------------------------------------------

bool PluginMidiBankPanel::send(const juce::String& action, std::initializer_list<Member> members) {
  // The var takes a counted reference straight away and frees the object in the end. Properties
  // set through the raw pointer afterwards land in the same object that command holds.
  auto* object = new juce::DynamicObject();
  const juce::var command(object);
  object->setProperty("action", action);
  for (const Member& member : members) object->setProperty(member.first, member.second);
  // False means that there is no sender or that the sender refused the command. True says only
  // that it was accepted; the outcome shows in a later status.
  return commandSender != nullptr && commandSender(command);
}

// Asks for one page of the list, using the project choice, search text and page as they stand now.
void PluginMidiBankPanel::sendListRequest() {
  const int choice = projectBox.getSelectedId();
  juce::String filter = "current";
  if (choice == 2) filter = "all";
  // Ids from 3 up are positions in otherProjectIds: choice 4 means otherProjectIds[1].
  // refreshProjects has to keep the box and that array in step.
  if (choice >= 3) filter = otherProjectIds[choice - 3];
  if (!send("midi-bank-list", {{"filter", filter}, {"query", searchEditor.getText()}, {"page", page}})) {
    statusLabel.setText("MIDI bank is unavailable. Reopen the pane to retry.", juce::dontSendNotification);
  }
  // Reset even when the send failed, so a failing sender is tried again after eight ticks and not
  // on each one.
  searchPending = false;
  tickCount = 0;
}

void PluginMidiBankPanel::sendNoteLabel(bool remove) {
  const juce::String patch = patchEditor.getText().trim();
  const juce::String label = labelEditor.getText().trim();
  const juce::String pitch = pitchEditor.getText();
  const juce::String channel = channelEditor.getText();
  // Removing needs no label text, only patch, pitch and channel. Saving with an empty label does
  // nothing.
  if (patch.isEmpty() || pitch.isEmpty() || channel.isEmpty() || (!remove && label.isEmpty())) return;
  (void)send("midi-bank-label",
             {{"patch", patch}, {"label", label}, {"pitch", pitch.getIntValue()}, {"channel", channel.getIntValue()}, {"remove", remove}});
}

void PluginMidiBankPanel::copySelectedEntry() {
  // Read before the filter is changed below. Without a selection this is a void var and no command
  // is sent.
  const juce::var entry = selectedEntry();
  if (!entry.isObject()) return;
  const juce::String project = projectIdOf(entry);
  const juce::String id = text(entry, "id");
  // Goes back to the first page of this project with no search, where the copy is to appear. The
  // controls change silently, so no list request is sent from here; the tick's next one picks up
  // the new choice.
  projectBox.setSelectedId(1, juce::dontSendNotification);
  searchEditor.setText({}, juce::dontSendNotification);
  page = 0;
  (void)send("midi-bank-copy", {{"project", project}, {"entry", id}});
}

// ---- rename -----------------------------------------------------------------------------------------

void PluginMidiBankPanel::beginRename(int row) {
  // The row may be -1, from F2 with nothing selected.
  if (row < 0 || row >= entries.size()) return;
  const juce::var& entry = entries.getReference(row);
  // Only patterns of the current project can be renamed, so a double-click on another project's
  // row ends here without effect.
  if (projectIdOf(entry) != currentProjectId) return;
  // The rename is tied to ids and not to the row, so the list may be refilled or reordered while
  // the name is being typed. The old title is kept to detect an unchanged name and to send as
  // "expected".
  renameEntryId = text(entry, "id");
  renameProjectId = currentProjectId;
  renameTitle = text(entry, "title");
  nameEditor.setText(renameTitle, juce::dontSendNotification);
  // Must come before the focus call: it is resized() that makes the name editor visible, and JUCE
  // gives focus only to a component that is showing.
  resized();
  if (isShowing()) nameEditor.grabKeyboardFocus();
  nameEditor.selectAll();
}

void PluginMidiBankPanel::commitRename() {
  // The project can change during a rename; a name typed for one project is not sent once another
  // is current.
  if (!isRenaming() || currentProjectId != renameProjectId) return;
  const juce::String title = nameEditor.getText().trim();
  // The editor admits 160 characters, but one character can take up to four bytes. 100 letters of
  // two bytes each pass the editor, measure 200 bytes here and are turned down, with the editor
  // left open for a shorter name.
  if (title.isEmpty() || title.getNumBytesAsUTF8() > kMaximumTitleBytes) {
    statusLabel.setText(fromUtf8(kRenameHint), juce::dontSendNotification);
    return;
  }
  if (title == renameTitle) {
    endRename();
    return;
  }
  if (send("midi-bank-rename", {{"project", renameProjectId}, {"entry", renameEntryId}, {"expected", renameTitle}, {"title", title}})) {
    // Closes the editor without touching the row; the new title appears when a status brings it.
    // After a failed send the editor stays open and keeps the typed text.
    endRename();
    statusLabel.setText(fromUtf8("Renaming saved pattern\xe2\x80\xa6"), juce::dontSendNotification);
  } else {
    statusLabel.setText("Could not reach the project bank. Your original pattern is unchanged.", juce::dontSendNotification);
  }
}

// The ids are cleared before resized(), which asks isRenaming() whether to show the name editor or
// the paging buttons.
void PluginMidiBankPanel::endRename() {
  renameEntryId.clear();
  renameProjectId.clear();
  renameTitle.clear();
  resized();
}

bool PluginMidiBankPanel::keyPressed(const juce::KeyPress& key) {
  // While a rename is open F2 is left unhandled, so it cannot start over and discard the typed
  // name.
  if (key.getKeyCode() == juce::KeyPress::F2Key && !isRenaming()) {
    beginRename(list.getSelectedRow());
    return true;
  }
  return false;
}

// ---- the tick and the view ------------------------------------------------------------------------

void PluginMidiBankPanel::timerCallback() {
  // A hidden panel neither polls the status nor sends list requests, apart from the first tick run
  // by the constructor.
  if (!firstTick && !isShowing()) return;
  firstTick = false;
  // A press in the list may be the start of a drag: a refresh now would move the row under it.
  if (list.isMouseButtonDown(true) || isDragAndDropActive()) return;
  const juce::var status = statusFunction != nullptr ? statusFunction() : juce::var();
  const juce::var bank = status["midiBank"];
  // Without a bank the rows already listed stay as they are, and returning here also holds back
  // the list requests.
  if (!bank.isObject()) {
    // The processor's words for what is missing, where it has them; else the worker's code.
    const juce::String message = text(status, "message");
    const juce::String error = message.isNotEmpty() ? message : text(status, "error");
    statusLabel.setText(error.isNotEmpty() ? "MIDI bank unavailable: " + error : juce::String("Opening MIDI bank..."), juce::dontSendNotification);
    statusLabel.setTooltip(error);
    return;
  }
  // The whole bank is compared as text. Ticks that bring nothing new leave the view alone, so the
  // list is not refilled and its selection not rebuilt four times a second.
  if (const juce::String json = compact(bank); json != lastMidiBankText) {
    lastMidiBankText = json;
    refreshView(bank);
  }
  // A rename holds back list requests, and a search typed meanwhile stays pending until it ends.
  // sendListRequest() resets both the flag and the count.
  if (!isRenaming() && (searchPending || ++tickCount >= kRelistTicks)) sendListRequest();
}

void PluginMidiBankPanel::refreshView(const juce::var& bank) {
  // Set first, because the rename check, the project box and the selection buttons below all
  // compare against it.
  currentProjectId = text(bank["project"], "id");
  if (isRenaming() && renameProjectId != currentProjectId) endRename();

  const juce::var labels = bank["noteLabels"];
  // Compared apart from the rest of the bank: refilling the box drops its selection, so that
  // happens only when the labels themselves have changed.
  if (const juce::String json = compact(labels); json != noteLabelsJson) {
    noteLabelsJson = json;
    noteLabels.clear();
    if (const juce::Array<juce::var>* array = labels.getArray()) noteLabels = *array;
    noteReferenceBox.clear(juce::dontSendNotification);
    const juce::String dot = fromUtf8(" \xc2\xb7 ");
    for (int index = 0; index < noteLabels.size(); ++index) {
      const juce::var& reference = noteLabels.getReference(index);
      noteReferenceBox.addItem(text(reference, "patch") + dot + text(reference, "label") + dot + text(reference, "pitch") + " (ch " +
                                   text(reference, "channel") + ")",
                               index + 1);
    }
  }

  headerLabel.setText("MIDI bank  /  " + text(bank["project"], "name"), juce::dontSendNotification);
  refreshProjects(bank);

  // Taken before entries is cleared. The var keeps its object alive, so the ids can still be read
  // and looked up among the new entries.
  const juce::var selected = selectedEntry();
  const juce::String selectedId = text(selected, "id");
  const juce::String selectedProject = projectIdOf(selected);
  entries.clear();
  if (const juce::Array<juce::var>* array = bank["entries"].getArray()) entries = *array;
  // The list asks getNumRows() here, so entries must already hold the new rows.
  list.updateContent();
  // A row number may now stand for another pattern. If a new entry pushes the selected one from
  // row 2 to row 3, row 3 is selected below; if the pattern is no longer on this page, nothing is.
  list.deselectAllRows();
  if (selected.isObject()) {
    for (int row = 0; row < entries.size(); ++row) {
      if (text(entries.getReference(row), "id") == selectedId && projectIdOf(entries.getReference(row)) == selectedProject) {
        list.selectRow(row);
        break;
      }
    }
  }
  updateSelectionButtons();

  // While the bank is busy its page may still be the old one. After Next on page 0, taking it over
  // would put the local 1 back to 0.
  if (!flag(bank, "busy")) page = number(bank, "page");
  const int pages = number(bank, "pages");
  previousButton.setEnabled(page > 0);
  // Pages count from 0 here and from 1 in the status line. With 3 pages, page 2 is the last: 2 + 1
  // < 3 is false, and the line reads "Page 3 / 3".
  nextButton.setEnabled(page + 1 < pages);

  juce::String line;
  if (const juce::String error = text(bank, "error"); error.isNotEmpty()) {
    // Error codes are written with underscores, which are shown as spaces.
    line = "MIDI bank: " + error.replace("_", " ");
  } else if (number(bank, "total") == 0) {
    line = "No patterns here yet. Use Export to host at the MIDI station.";
  } else {
    line = juce::String(number(bank, "total")) + " patterns  |  Page " + juce::String(page + 1) + " / " + juce::String(pages) +
           "  |  Drag a pattern into your DAW.";
  }
  // Added to whichever line was chosen above, an error included.
  if (number(bank, "skipped") > 0) line += " Some damaged entries were skipped.";
  statusLabel.setText(line, juce::dontSendNotification);
  // The rows are drawn from entries, which can change while their number stays the same.
  list.repaint();
}

void PluginMidiBankPanel::refreshProjects(const juce::var& bank) {
  juce::StringArray ids;
  juce::StringArray names;
  if (const juce::Array<juce::var>* projects = bank["projects"].getArray()) {
    for (const juce::var& project : *projects) {
      // The current project is left out because item 1 already stands for it.
      if (text(project, "id") == currentProjectId) continue;
      ids.add(text(project, "id"));
      names.add(text(project, "name"));
    }
  }
  // projectsFilled makes the first status fill the box even when there are no other projects,
  // since item 1 may need its other wording. Later the box is rebuilt only when the lists differ.
  if (projectsFilled && ids == otherProjectIds && names == otherProjectNames) return;
  const int choice = projectBox.getSelectedId();
  // Looked up in the old array before it is replaced, because the choice is only a position. If
  // choice 4 was project B and B comes first in the new list, B has to be chosen as 3.
  const juce::String chosenOther = choice >= 3 ? otherProjectIds[choice - 3] : juce::String();
  otherProjectIds = ids;
  otherProjectNames = names;
  projectsFilled = true;
  projectBox.clear(juce::dontSendNotification);
  projectBox.addItem(text(bank["project"], "scope") == "plugin" ? "This plug-in (host has no project adapter)" : "This project", 1);
  projectBox.addItem("All projects", 2);
  for (int index = 0; index < names.size(); ++index) projectBox.addItem(names[index], index + 3);
  if (chosenOther.isNotEmpty()) {
    const int index = otherProjectIds.indexOf(chosenOther);
    // A chosen project that is gone from the list, or has become the current one, falls back to
    // "All projects". This is silent; the next list request uses it.
    projectBox.setSelectedId(index >= 0 ? index + 3 : 2, juce::dontSendNotification);
  } else {
    projectBox.setSelectedId(choice == 2 ? 2 : 1, juce::dontSendNotification);
  }
}

// Returns a void var when nothing is selected, so callers test isObject(). The range check also
// covers a selection that points past the end of entries.
juce::var PluginMidiBankPanel::selectedEntry() const {
  const int row = list.getSelectedRow();
  return row >= 0 && row < entries.size() ? entries[row] : juce::var();
}

void PluginMidiBankPanel::updateSelectionButtons() {
  const juce::var entry = selectedEntry();
  const bool chosen = entry.isObject();
  dragButton.setPath(text(entry, "midiPath"));
  dragButton.setEnabled(chosen);
  showFileButton.setEnabled(chosen);
  // Copy and rename exclude each other: copying is for another project's pattern, renaming for one
  // of the current project.
  copyButton.setEnabled(chosen && projectIdOf(entry) != currentProjectId);
  renameButton.setEnabled(chosen && projectIdOf(entry) == currentProjectId);
}

// ---- the list --------------------------------------------------------------------------------------

int PluginMidiBankPanel::getNumRows() { return entries.size(); }

void PluginMidiBankPanel::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
  // JUCE may ask for a row beyond the last one while it fills the visible area.
  if (row < 0 || row >= entries.size()) return;
  const juce::var& entry = entries.getReference(row);
  if (selected) g.fillAll(juce::Colour(60, 70, 93));
  g.setColour(juce::Colour(245, 245, 245));
  g.setFont(juce::Font(15.0f));
  g.drawText(text(entry, "title"), 10, 3, width - 20, 22, juce::Justification::centredLeft, true);
  g.setColour(juce::Colour(180, 186, 204));
  g.setFont(juce::Font(12.0f));
  // In a row of 46 pixels the title takes 3 to 25 and this line the remaining 21.
  g.drawText(text(entry["project"], "name") + "  |  " + text(entry, "bpm") + " BPM  |  " + text(entry, "noteCount") + " notes", 10, 25,
             width - 20, height - 25, juce::Justification::centredLeft, true);
}

void PluginMidiBankPanel::listBoxItemDoubleClicked(int row, const juce::MouseEvent&) { beginRename(row); }

// Runs for the user's clicks and also when refreshView clears and restores the selection. The row
// passed in is not needed, as selectedEntry() asks the list.
void PluginMidiBankPanel::selectedRowsChanged(int) { updateSelectionButtons(); }

juce::String PluginMidiBankPanel::getTooltipForRow(int row) {
  return row >= 0 && row < entries.size() ? juce::String("Drag this pattern onto a DAW track. The original stays in the bank.") : juce::String();
}

juce::MouseCursor PluginMidiBankPanel::getMouseCursorForRow(int row) {
  // Not DraggingHandCursor: on X11 JUCE decodes that one from a GIF whose decoder reads out of
  // bounds. The system's own hand cursor says "drag me" as well.
  return row >= 0 && row < entries.size() ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor;
}

// ---- painting and layout ------------------------------------------------------------------------------

void PluginMidiBankPanel::paint(juce::Graphics& g) { g.fillAll(juce::Colour(27, 32, 43)); }

// Cuts strips off one rectangle, so the order of the calls is the layout and the list gets what is
// left. It also decides which optional controls are visible, which is why the toggle, beginRename
// and endRename call it.
void PluginMidiBankPanel::resized() {
  juce::Rectangle<int> area = getLocalBounds().reduced(18);
  const int width = area.getWidth();
  juce::Rectangle<int> header = area.removeFromTop(34);
  noteLabelsToggle.setBounds(header.removeFromRight(112));
  headerLabel.setBounds(header);
  area.removeFromTop(12);

  const bool labels = noteLabelsToggle.getToggleState();
  for (juce::Component* part : std::initializer_list<juce::Component*>{&noteReferenceBox, &patchEditor, &pitchEditor, &channelEditor,
                                                                      &labelEditor, &saveLabelButton, &removeLabelButton}) {
    part->setVisible(labels);
  }
  if (labels) {
    noteReferenceBox.setBounds(area.removeFromTop(25));
    juce::Rectangle<int> row = area.removeFromTop(30);
    removeLabelButton.setBounds(row.removeFromRight(65));
    saveLabelButton.setBounds(row.removeFromRight(65));
    // A third of the full width, not of what is left in the row. At 720 pixels the inner width is
    // 684: the patch gets 228 and the label the last 240.
    patchEditor.setBounds(row.removeFromLeft(width / 3));
    pitchEditor.setBounds(row.removeFromLeft(48));
    channelEditor.setBounds(row.removeFromLeft(38));
    labelEditor.setBounds(row);
    area.removeFromTop(5);
  }

  juce::Rectangle<int> filter = area.removeFromTop(30);
  projectBox.setBounds(filter.removeFromLeft(260));
  filter.removeFromLeft(10);
  searchEditor.setBounds(filter);
  area.removeFromTop(12);

  // From here the strips come off the bottom upwards: buttons, status line, then paging.
  juce::Rectangle<int> buttons = area.removeFromBottom(32);
  dragButton.setBounds(buttons.removeFromLeft(170));
  buttons.removeFromLeft(8);
  copyButton.setBounds(buttons.removeFromLeft(170));
  buttons.removeFromLeft(8);
  showFileButton.setBounds(buttons.removeFromLeft(135));
  buttons.removeFromLeft(8);
  refreshButton.setBounds(buttons);
  area.removeFromBottom(10);
  statusLabel.setBounds(area.removeFromBottom(38));
  juce::Rectangle<int> paging = area.removeFromBottom(28);
  // Paging and renaming share one strip, so exactly one of the two groups is visible at a time.
  const bool renaming = isRenaming();
  for (juce::Component* part : std::initializer_list<juce::Component*>{&previousButton, &nextButton, &renameButton}) part->setVisible(!renaming);
  for (juce::Component* part : std::initializer_list<juce::Component*>{&nameEditor, &saveRenameButton, &cancelRenameButton}) part->setVisible(renaming);
  if (renaming) {
    cancelRenameButton.setBounds(paging.removeFromRight(78));
    saveRenameButton.setBounds(paging.removeFromRight(78));
    nameEditor.setBounds(paging);
  } else {
    previousButton.setBounds(paging.removeFromLeft(90));
    nextButton.setBounds(paging.removeFromRight(90));
    // Centred between the paging buttons; the minimums keep it inside the strip when the panel is
    // narrow.
    renameButton.setBounds(paging.withSizeKeepingCentre(std::min(120, paging.getWidth()), std::min(28, paging.getHeight())));
  }
  area.removeFromBottom(8);
  // At 720 by 620 this leaves 380 pixels, or 320 with the note label row open, which takes 25 + 30
  // + 5.
  list.setBounds(area);
}

}  // namespace brindlex::plugin_editor
