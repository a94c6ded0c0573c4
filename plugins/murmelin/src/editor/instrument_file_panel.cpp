/*
 * Opens, saves and exports an instrument and imports audio, mostly through one popup menu. A menu
 * choice launches an asynchronous file chooser; its answer returns to a handler that checks the
 * path, calls the backend, shows the outcome as a notice and hands the focus back to the keyboard.
 * Starting fresh takes another road: the menu reports it to the owner, which calls back to have it
 * confirmed before the bank is reset. The shared status decides which menu entries are enabled and
 * whether a file may be opened. Callbacks that outlast the panel are caught by safe pointers.
 */
#include "brindlex/murmelin/editor/instrument_file_panel.hpp"

#include <algorithm>

#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

InstrumentFilePanel::InstrumentFilePanel(InstrumentFileBackend& backend, StatusCycle& status, juce::Component& dialog_owner,
                                         PanelShell shell)
    : backend_(backend), status_(status), dialogOwner_(dialog_owner), shell_(std::move(shell)) {
  styleLabel(instrumentNameLabel, backend_.getInstrumentName(), kText, bold(12.0f), juce::Justification::centredLeft);
  instrumentNameLabel.setTooltip("Self-contained instrument. Drop WAV/AIFF to build automatically, or drop .mmz to load.");
  for (juce::Component* c : std::initializer_list<juce::Component*>{&instrumentNameLabel, &loadButton, &saveButton, &exportButton,
                                                                    &instrumentButton}) {
    addAndMakeVisible(*c);
  }
  // The name label is left out here because it takes no clicks; a button that took the focus would
  // stop the computer keys from playing.
  for (juce::TextButton* b : {&loadButton, &saveButton, &exportButton, &instrumentButton}) disableKeyboardFocus(*b);
  for (juce::TextButton* b : {&loadButton, &saveButton, &exportButton}) {
    b->setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF252C3Du));
  }
  instrumentButton.onClick = [this] { showInstrumentMenu(); };
  loadButton.onClick = [this] { chooseInstrumentToLoad(); };
  saveButton.onClick = [this] { chooseInstrumentToSave(); };
  exportButton.onClick = [this] { chooseExportFolder(); };
}

// menuOpen limits the dismissal to a menu this panel opened, since dismissAllActiveMenus closes
// the menus of other components too.
InstrumentFilePanel::~InstrumentFilePanel() {
  fileChooser.reset();
  // JUCE closes a menu whose button is gone only when the pointer next moves over it; until then
  // it would stay on screen without its editor.
  if (menuOpen) juce::PopupMenu::dismissAllActiveMenus();
}

// The button sits at the right edge and the name gets the rest, with a 12 pixel gap on both sides.
// At a width of 400 the button starts at 280 and the label runs from 12 to 268. At a width of 100
// the label's width comes out as -24, which place() turns into 0.
void InstrumentFilePanel::resized() {
  const int h = getHeight();
  const int button_w = std::min(120, getWidth());
  place(instrumentButton, getWidth() - button_w, 3, button_w, h - 6);
  place(instrumentNameLabel, 12, 2, getWidth() - button_w - 24, h - 4);
}

// Reads the name again from the backend, so a newly loaded instrument shows up. The three separate
// buttons stay hidden, as the menu offers the same actions.
void InstrumentFilePanel::refreshControls() {
  instrumentNameLabel.setText(backend_.getInstrumentName(), juce::dontSendNotification);
  loadButton.setVisible(false);
  saveButton.setVisible(false);
  exportButton.setVisible(false);
}

// The ids are a contract with onInstrumentMenuResult and must change together with it. Opening
// needs just an idle status, while saving, exporting and starting fresh also need a loaded bank.
juce::PopupMenu InstrumentFilePanel::instrumentMenu() const {
  const bool busy = status_.busy();
  const bool bank = status_.bankLoaded;
  juce::PopupMenu menu;
  menu.addItem(1, "Open instrument...", !busy);
  menu.addItem(2, "Save instrument as...", bank && !busy);
  menu.addItem(3, "Export samples (WAV + SFZ)...", bank && !busy);
  menu.addSeparator();
  menu.addItem(4, "Start fresh...", bank && !busy);
  return menu;
}

void InstrumentFilePanel::showInstrumentMenu() {
  juce::Component::SafePointer<InstrumentFilePanel> self(this);
  // Set before the menu is shown, so the destructor knows of it from the first moment. The
  // callback may run after the panel has gone, which is why it tests the pointer before clearing
  // the flag.
  menuOpen = true;
  instrumentMenu().showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&instrumentButton), [self](int id) {
    if (self == nullptr) return;
    self->menuOpen = false;
    self->onInstrumentMenuResult(id);
  });
}

// Dismissing the menu gives id 0, which matches no choice and just returns the focus. The choosers
// open asynchronously, so for ids 1 to 3 the focus is restored here at once, and their handlers
// deal with it again when the chooser ends.
void InstrumentFilePanel::onInstrumentMenuResult(int id) {
  if (id == 1) chooseInstrumentToLoad();
  if (id == 2) chooseInstrumentToSave();
  if (id == 3) chooseExportFolder();
  if (id == 4 && onStartFreshChosen) onStartFreshChosen();
  shell_.restoreKeyboardFocus();
}

// The chooser must stay alive while its window is open, so the panel keeps it in a member;
// launching another one replaces it. Passing the handler as a member pointer lets all the choosers
// share this one lifetime check.
void InstrumentFilePanel::launchChooser(std::unique_ptr<juce::FileChooser> chooser, int browser_flags,
                                        void (InstrumentFilePanel::*handler)(const juce::File&)) {
  fileChooser = std::move(chooser);
  juce::Component::SafePointer<InstrumentFilePanel> self(this);
  fileChooser->launchAsync(browser_flags, [self, handler](const juce::FileChooser& done) {
    if (self != nullptr) (self.getComponent()->*handler)(done.getResult());
  });
}

void InstrumentFilePanel::chooseInstrumentToLoad() {
  launchChooser(std::make_unique<juce::FileChooser>("Load Murmelin instrument", juce::File(), "*.mmz", true),
                juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                &InstrumentFilePanel::onFileToOpenChosen);
}

// Ends in the same handler as loading an instrument: openFile decides between the two by looking
// at the file, not by which chooser produced it.
void InstrumentFilePanel::chooseAudioToImport() {
  launchChooser(std::make_unique<juce::FileChooser>("Import voice audio and map it automatically", juce::File(),
                                                    "*.wav;*.wave;*.aif;*.aiff", true),
                juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                &InstrumentFilePanel::onFileToOpenChosen);
}

void InstrumentFilePanel::chooseInstrumentToSave() {
  juce::String name = backend_.getInstrumentName();
  if (name.isEmpty()) name = "Murmelin Instrument";
  const juce::File documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
  // Without a documents folder the chooser gets an empty start file instead of a path built on
  // nothing. Otherwise an instrument named "Choir" is offered as Choir.mmz in that folder.
  const juce::File initial = documents == juce::File() ? juce::File() : documents.getChildFile(name + ".mmz");
  launchChooser(std::make_unique<juce::FileChooser>("Save self-contained instrument", initial, "*.mmz", true),
                juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                    juce::FileBrowserComponent::warnAboutOverwriting,
                &InstrumentFilePanel::onSaveChosen);
}

void InstrumentFilePanel::chooseExportFolder() {
  launchChooser(std::make_unique<juce::FileChooser>("Choose where to export processed WAV samples and SFZ",
                                                    juce::File::getSpecialLocation(juce::File::userDocumentsDirectory),
                                                    juce::String(), true),
                juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                &InstrumentFilePanel::onExportFolderChosen);
}

// A cancelled chooser yields an empty File, which does not exist, so nothing is opened.
void InstrumentFilePanel::onFileToOpenChosen(const juce::File& file) {
  if (file.existsAsFile()) {
    openFile(file);
    return;
  }
  shell_.restoreKeyboardFocus();
}

void InstrumentFilePanel::onSaveChosen(const juce::File& file) {
  // The target may be a new file, so existence cannot be the test here; an empty path is what
  // marks a cancelled chooser.
  if (file.getFullPathName().isNotEmpty()) {
    const auto saved = backend_.saveInstrumentFile(file, savedInstrumentName(file));
    shell_.showNotice(saved ? juce::String("Instrument saved") : saved.error().text(), saved.has_value());
  }
  shell_.restoreKeyboardFocus();
}

void InstrumentFilePanel::onExportFolderChosen(const juce::File& folder) {
  if (folder.isDirectory()) {
    const auto exported = backend_.exportWavSfz(folder, backend_.getInstrumentName());
    shell_.showNotice(exported ? juce::String("WAV + SFZ export complete") : exported.error().text(), exported.has_value());
  }
  shell_.restoreKeyboardFocus();
}

// Refuses while a take is in progress, before the file is looked at. A failed open shows the
// backend's error and leaves importPending and the keyboard map as they were.
void InstrumentFilePanel::openFile(const juce::File& file) {
  if (status_.busy()) {
    shell_.showNotice("Finish or cancel the current take before opening another file.", false);
    return;
  }
  const bool instrument = isInstrumentFile(file);
  const auto opened = instrument ? backend_.loadInstrumentFile(file) : backend_.importAudioFile(file);
  if (opened) {
    // Imported audio is still to be analysed when the call returns, so it is marked as pending; a
    // loaded instrument clears the mark.
    status_.importPending = !instrument;
    if (onFileOpened) onFileOpened();
    shell_.showNotice(instrument ? "Instrument loaded" : "Analyzing imported audio...", true);
  } else {
    shell_.showNotice(opened.error().text(), false);
  }
  shell_.restoreKeyboardFocus();
}

// Returns at once; the bank is untouched until the answer arrives in onStartFreshAnswered, where 1
// is the one result that resets it.
void InstrumentFilePanel::confirmStartFresh() {
  juce::Component::SafePointer<InstrumentFilePanel> self(this);
  juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                   .withIconType(juce::MessageBoxIconType::QuestionIcon)
                                   .withTitle("Start fresh?")
                                   .withMessage("This clears the recorded phrases and mapped keyboard.")
                                   .withButton("Clear Bank")
                                   .withButton("Cancel")
                                   .withAssociatedComponent(&dialogOwner_),
                               [self](int result) {
                                 if (self != nullptr) self->onStartFreshAnswered(result);
                               });
}

void InstrumentFilePanel::onStartFreshAnswered(int result) {
  if (result == 1) backend_.resetBank();
}

}  // namespace brindlex::murmelin::editor
