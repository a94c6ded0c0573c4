// The Murmelin editor's instrument menu, file choosers, drag and drop and start fresh.
#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include "editor_style.hpp"

namespace brindlex::murmelin::editor {

// The item ids are the ones onInstrumentMenuResult tests, so both places must change together.
// Everything is locked while busy, and saving, exporting and starting fresh also need a loaded
// bank.
juce::PopupMenu MurmelinEditor::instrumentMenu() const {
  const bool busy = status.busy();
  const bool bank = status.bankLoaded;
  juce::PopupMenu menu;
  menu.addItem(1, "Open instrument...", !busy);
  menu.addItem(2, "Save instrument as...", bank && !busy);
  menu.addItem(3, "Export samples (WAV + SFZ)...", bank && !busy);
  menu.addSeparator();
  menu.addItem(4, "Start fresh...", bank && !busy);
  return menu;
}

void MurmelinEditor::showInstrumentMenu() {
  juce::Component::SafePointer<MurmelinEditor> self(this);
  // Set before the menu is shown and cleared in its callback, which JUCE also calls when the menu
  // is dismissed. If the editor is gone by then, the callback must return before it touches any
  // member.
  menuOpen = true;
  instrumentMenu().showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&instrumentButton), [self](int id) {
    if (self == nullptr) return;
    self->menuOpen = false;
    self->onInstrumentMenuResult(id);
  });
}

// A dismissed menu returns 0, which matches no item, so only the focus is restored.
void MurmelinEditor::onInstrumentMenuResult(int id) {
  if (id == 1) chooseInstrumentToLoad();
  if (id == 2) chooseInstrumentToSave();
  if (id == 3) chooseExportFolder();
  // This goes through the button, so the menu and the button share one path. JUCE posts the click
  // as a message, so it is handled after this method has returned.
  if (id == 4) startFreshButton.triggerClick();
  restoreKeyboardFocus();
}

void MurmelinEditor::chooseInstrumentToLoad() {
  // launchAsync returns while the dialog is still open, so the chooser has to live in a member; a
  // local one would be destroyed at once and take the dialog with it.
  fileChooser = std::make_unique<juce::FileChooser>("Load Murmelin instrument", juce::File(), "*.mmz", true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onFileToOpenChosen(chooser.getResult());
                           });
}

// Ends in the same handler as chooseInstrumentToLoad. openFile decides from the file itself
// whether it is an instrument or audio, not from the chooser it came through.
void MurmelinEditor::chooseAudioToImport() {
  fileChooser = std::make_unique<juce::FileChooser>("Import voice audio and map it automatically", juce::File(),
                                                    "*.wav;*.wave;*.aif;*.aiff", true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onFileToOpenChosen(chooser.getResult());
                           });
}

void MurmelinEditor::chooseInstrumentToSave() {
  juce::String name = backend.getInstrumentName();
  if (name.isEmpty()) name = "Murmelin Instrument";
  const juce::File documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
  // If the platform reports no documents folder, an empty File leaves the starting place to the
  // chooser. Otherwise an instrument named Choir is offered as Choir.mmz in that folder.
  const juce::File initial = documents == juce::File() ? juce::File() : documents.getChildFile(name + ".mmz");
  fileChooser = std::make_unique<juce::FileChooser>("Save self-contained instrument", initial, "*.mmz", true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  // JUCE asks before an existing file is chosen, so onSaveChosen doesn't ask again.
  fileChooser->launchAsync(juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                               juce::FileBrowserComponent::warnAboutOverwriting,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onSaveChosen(chooser.getResult());
                           });
}

void MurmelinEditor::chooseExportFolder() {
  fileChooser = std::make_unique<juce::FileChooser>("Choose where to export processed WAV samples and SFZ",
                                                    juce::File::getSpecialLocation(juce::File::userDocumentsDirectory),
                                                    juce::String(), true);
  juce::Component::SafePointer<MurmelinEditor> self(this);
  // Picks a folder instead of a file, because an export writes several files; that is also why the
  // filter is empty.
  fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                           [self](const juce::FileChooser& chooser) {
                             if (self != nullptr) self->onExportFolderChosen(chooser.getResult());
                           });
}

// A cancelled chooser returns an empty File, which doesn't exist as a file, so only the focus is
// restored.
void MurmelinEditor::onFileToOpenChosen(const juce::File& file) {
  if (file.existsAsFile()) {
    openFile(file);
    return;
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::onSaveChosen(const juce::File& file) {
  // Tests the path and not whether the file exists, since a new save names a file that isn't there
  // yet. An empty path means the chooser was cancelled.
  if (file.getFullPathName().isNotEmpty()) {
    juce::String error;
    if (backend.saveInstrumentFile(file, savedInstrumentName(file), error)) {
      showNotice("Instrument saved", true);
    } else {
      showNotice(error, false);
    }
  }
  restoreKeyboardFocus();
}

void MurmelinEditor::onExportFolderChosen(const juce::File& folder) {
  // A cancelled chooser gives an empty File, which is no directory, so nothing is exported and no
  // notice appears.
  if (folder.isDirectory()) {
    juce::String error;
    if (backend.exportWavSfz(folder, backend.getInstrumentName(), error)) {
      showNotice("WAV + SFZ export complete", true);
    } else {
      showNotice(error, false);
    }
  }
  restoreKeyboardFocus();
}

// The shared route for chosen and dropped files. While a take is busy it refuses before calling
// the backend, so the current work isn't disturbed.
void MurmelinEditor::openFile(const juce::File& file) {
  if (status.busy()) {
    showNotice("Finish or cancel the current take before opening another file.", false);
    return;
  }
  const bool instrument = isInstrumentFile(file);
  juce::String error;
  const bool ok = instrument ? backend.loadInstrumentFile(file, error) : backend.importAudioFile(file, error);
  if (ok) {
    // Only audio leaves an import pending; loading an instrument clears the flag. After a failed
    // call the flag keeps its old value.
    status.importPending = !instrument;
    // Shows the new key map at once instead of waiting for timerCallback to notice a new bank
    // generation.
    refreshKeyboardMap();
    // An instrument is ready when the call returns, but imported audio is still being analyzed.
    // Its result is announced later, when timerCallback gets an import outcome from status.
    showNotice(instrument ? "Instrument loaded" : "Analyzing imported audio...", true);
  } else {
    showNotice(error, false);
  }
  restoreKeyboardFocus();
}

bool MurmelinEditor::isInterestedInFileDrag(const juce::StringArray& files) { return firstAcceptedPath(files).isNotEmpty(); }

void MurmelinEditor::fileDragEnter(const juce::StringArray&, int, int) {
  dragHover = true;
  repaint();
}

void MurmelinEditor::fileDragExit(const juce::StringArray&) {
  dragHover = false;
  repaint();
}

void MurmelinEditor::filesDropped(const juce::StringArray& files, int, int) {
  // The highlight is cleared even when no dropped file is accepted, because JUCE may not send
  // fileDragExit after a drop.
  dragHover = false;
  repaint();
  const juce::String path = firstAcceptedPath(files);
  // One path is opened however many files were dropped, and openFile applies the same busy check
  // as for a chosen file.
  if (path.isNotEmpty()) openFile(juce::File(path));
}

void MurmelinEditor::confirmStartFresh() {
  juce::Component::SafePointer<MurmelinEditor> self(this);
  // The call returns before the user answers, so nothing may be cleared here; the bank is reset
  // only from the callback.
  juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                   .withIconType(juce::MessageBoxIconType::QuestionIcon)
                                   .withTitle("Start fresh?")
                                   .withMessage("This clears the recorded phrases and mapped keyboard.")
                                   .withButton("Clear Bank")
                                   .withButton("Cancel")
                                   .withAssociatedComponent(this),
                               [self](int result) {
                                 if (self != nullptr) self->onStartFreshAnswered(result);
                               });
}

void MurmelinEditor::onStartFreshAnswered(int result) {
  // Only the answer 1, from the first button, clears the bank, so the order of the buttons in
  // confirmStartFresh matters. Any other result leaves the bank as it is.
  if (result == 1) backend.resetBank();
}

// ---- actions -------------------------------------------------------------------------------------

}  // namespace brindlex::murmelin::editor
