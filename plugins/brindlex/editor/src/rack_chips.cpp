// Loading the hosted plugin, the rack chips and their options menu, and the editor target.
#include "brindlex/plugin_editor/brindlex_editor.hpp"

#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/plugin_files.hpp"

namespace brindlex::plugin_editor {

using editor_layout::kRackChipCount;

// ---- the chip --------------------------------------------------------------------------------------

void BrindlexAudioProcessorEditor::RackChip::mouseDown(const juce::MouseEvent& event) {
  // Runs before the base class sees the press, so whatever the callback records is in place before
  // any click or drop can follow from this press.
  if (onDragStart) onDragStart();
  juce::TextButton::mouseDown(event);
}

// Both flags are set before the base class handles the release, because the click it may fire runs
// handleRackChipClick, which reads them to tell a drag from a click and a mouse click from another
// trigger.
void BrindlexAudioProcessorEditor::RackChip::mouseUp(const juce::MouseEvent& event) {
  inMouseUp = true;
  // Only movement makes a drag: JUCE also counts a press held for 300 ms, which is still a click here.
  dragMoved = event.source.hasMovedSignificantlySincePressed();
  // The click handler may end up deleting this chip, so the pointer is checked before any member
  // is touched again.
  const juce::Component::SafePointer<RackChip> safe(this);
  juce::TextButton::mouseUp(event);  // may fire the click
  if (safe == nullptr) return;
  // A drop is reported only after the base class is done, while dragMoved is still true. The click
  // for the same release has by then been ignored, so one gesture never counts as both.
  if (dragMoved && onDrop) onDrop(event);
  dragMoved = false;
  // Cleared so that a later click without a mouse release, such as one from the keyboard, is not
  // compared with the revision of an old press.
  inMouseUp = false;
}

// ---- choosing a plugin -------------------------------------------------------------------------------

void BrindlexAudioProcessorEditor::chooseHostedPlugin(bool sharedMode, bool insertEffect) {
  // insertEffect is tested first, so it decides the title whatever sharedMode says.
  const juce::String title = insertEffect ? "Insert a stereo CLAP or VST3 audio effect"
                             : sharedMode ? "Choose a CLAP or VST3 for Shared mode"
                                          : "Choose a CLAP or VST3 plugin";
  // The system's CLAP folder, where the Windows form starts in the common files folder.
  const juce::File initial(juce::String::fromUTF8(platform::path_text(platform::system_clap_folder()).c_str()));
  const juce::String pattern = "*.clap;*.vst3";
  // The load generation and rack revision are noted before the chooser opens.
  // finishHostedPluginChoice compares them for an insert, since the user can take any length of
  // time to choose.
  const uint64_t generation = facets.hosted.loadGeneration();
  const uint64_t revision = facets.rack.revision();
  const juce::Component::SafePointer<BrindlexAudioProcessorEditor> safe(this);
  // A cancelled chooser yields an empty file, which does not exist, so the same test covers both
  // cancelling and a path that has vanished.
  auto done = [safe, sharedMode, insertEffect, generation, revision](const juce::File& chosen) {
    if (safe == nullptr || !chosen.exists()) return;
    // After the chooser has returned.
    juce::MessageManager::callAsync([safe, chosen, sharedMode, insertEffect, generation, revision] {
      // Checked a second time because the editor can be closed between posting this message and
      // running it.
      if (safe != nullptr) safe->finishHostedPluginChoice(chosen, sharedMode, insertEffect, generation, revision);
    });
  };
  // When the seam is set it takes the place of the native chooser, with the same title, folder,
  // pattern and callback, so everything after the choice runs the same way.
  if (fileChooserSeam) {
    fileChooserSeam(title, initial, pattern, std::move(done));
    return;
  }
  // Kept in a member because launchAsync returns at once and the chooser has to stay alive until
  // its callback.
  fileChooser = std::make_unique<juce::FileChooser>(title, initial, pattern, true, false, nullptr);
  // Folders can be chosen as well as files, since a VST3 bundle can be a directory.
  fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles |
                               juce::FileBrowserComponent::canSelectDirectories,
                           [done = std::move(done)](const juce::FileChooser& chooser) { done(chooser.getResult()); });
}

void BrindlexAudioProcessorEditor::finishHostedPluginChoice(const juce::File& chosen, bool sharedMode, bool insertEffect,
                                                            uint64_t generation, uint64_t revision) {
  // Destroying the chooser is possible here because this call was posted as a message and does not
  // run inside the chooser's own callback.
  fileChooser.reset();
  // The primary plugin or the rack changed meanwhile: the choice no longer applies.
  if (insertEffect && (facets.hosted.loadGeneration() != generation || facets.rack.revision() != revision)) return;
  // Replacing the primary plug-in closes the open editor window before the load starts and clears
  // the insert key, which makes the synth the editor target. Adding an insert leaves both alone
  // until it has loaded.
  if (!insertEffect) {
    closeHostedEditor();
    selectedInsertKey.clear();
  }
  // An insert goes to the rack whatever its extension. For the primary plug-in only .vst3, in any
  // letter case, picks the VST3 loader, and every other file goes to the CLAP loader.
  const ProcessorResult<> loaded = insertEffect ? facets.rack.add(chosen.getFullPathName())
                                   : chosen.getFileExtension().equalsIgnoreCase(".vst3")
                                       ? facets.hosted.loadNestedVst3Plugin(chosen.getFullPathName(), sharedMode)
                                       : facets.hosted.loadNestedClapPlugin(chosen.getFullPathName(), sharedMode);
  if (loaded) {
    // The new insert is looked up at the last position: with three inserts after the add, that is
    // position 2.
    if (insertEffect) selectEditorTarget(facets.rack.insertKeyAt(facets.rack.insertCount() - 1));
    openHostedEditor();
    return;
  }
  const juce::String& error = loaded.error().message;
  hostedStatusLabel.setText(error, juce::dontSendNotification);
  // The label shows the message as it came, while the alert puts a fixed sentence in place of an
  // empty one.
  juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, "Hosted plug-in could not load",
                                         error.isNotEmpty() ? error : juce::String("The selected plug-in was rejected without a diagnostic."));
}

// ---- the editor target and the chips ------------------------------------------------------------------

void BrindlexAudioProcessorEditor::selectEditorTarget(const juce::String& insertKey) {
  // An empty key stands for the synth and needs no lookup. Any other key must name an insert that
  // has an adapter, or the current selection stays as it is.
  if (insertKey.isNotEmpty()) {
    const std::optional<RackInsertView> insert = facets.rack.insertView(insertKey);
    if (!insert.has_value() || insert->adapter == nullptr) return;
  }
  // The key alone is not enough: if the rack's epoch has moved since the last selection, the
  // window is closed even for the same key. Selecting the current target again leaves its window
  // open.
  if (insertKey != selectedInsertKey || facets.rack.epoch() != selectedRackEpoch) {
    closeHostedEditor();
    selectedInsertKey = insertKey;
    selectedRackEpoch = facets.rack.epoch();
  }
  refreshRackChips();
  refreshEditorModeButton();
  openHostedEditor();
}

// Brings the chips in line with the rack. With two inserts, chips 0 and 1 carry names, chip 2
// becomes the add button and later ones are hidden.
void BrindlexAudioProcessorEditor::refreshRackChips() {
  const int count = facets.rack.insertCount();
  const bool changing = facets.mode.isInstrumentChanging();
  const bool usable = facets.hosted.hasNestedPlugin() && !changing;
  if (count != lastRackCount) {
    // Stored before the layout, so a refresh reached from resized() finds the count unchanged and
    // does not lay out again.
    lastRackCount = count;
    resized();  // the rack may have gained or lost a row
  }
  synthButton.setEnabled(usable);
  synthButton.setToggleState(selectedInsertKey.isEmpty(), juce::dontSendNotification);
  for (int position = 0; position < kRackChipCount; ++position) {
    RackChip& rackChip = rackChips[static_cast<size_t>(position)];
    juce::TextButton& menuButton = rackMenuButtons[static_cast<size_t>(position)];
    const juce::String key = facets.rack.insertKeyAt(position);
    const std::optional<RackInsertView> insert = facets.rack.insertView(key);
    rackChip.setVisible(position <= count);
    rackChip.setEnabled(usable);
    if (insert.has_value()) {
      const juce::String name = insert->pluginName;
      rackChip.setButtonText(juce::String(position + 1) + ". " + (insert->bypass ? "[off] " : "") + name);
      rackChip.setTooltip(name + ": click to open; drag onto the other effect to change order.");
      menuButton.setTitle("Options for effect " + juce::String(position + 1) + ": " + name);
    } else {
      rackChip.setButtonText("+ Effect...");
      rackChip.setTooltip("Add the next stereo effect.");
    }
    // Without the has_value() test an empty slot, whose key is empty, would light up whenever the
    // synth is selected, as its key is empty too.
    rackChip.setToggleState(insert.has_value() && key == selectedInsertKey, juce::dontSendNotification);
    menuButton.setVisible(insert.has_value());
    // Depends only on the instrument change, not on a loaded primary plug-in, so an effect's
    // options stay reachable when its chip is disabled for lack of one.
    menuButton.setEnabled(!changing);
  }
}

// Remembers the effect by key and the rack by revision. The click and drop handlers compare the
// revision and give up if the rack changed while the button was held.
void BrindlexAudioProcessorEditor::beginRackChipDrag(int position) {
  dragSourceKey = facets.rack.insertKeyAt(position);
  dragRackRevision = facets.rack.revision();
}

void BrindlexAudioProcessorEditor::handleRackChipClick(int position) {
  const RackChip& rackChip = rackChips[static_cast<size_t>(position)];
  if (rackChip.dragMoved) return;  // a drag is no click
  // The revision is compared only during a mouse release, because a click from the keyboard has no
  // press that would have recorded one.
  if (rackChip.inMouseUp && facets.rack.revision() != dragRackRevision) return;
  const juce::String key = facets.rack.insertKeyAt(position);
  if (key.isEmpty()) {
    chooseHostedPlugin(false, true);
  } else {
    selectEditorTarget(key);
  }
}

void BrindlexAudioProcessorEditor::handleRackChipDrop(const juce::MouseEvent& event) {
  if (facets.rack.revision() != dragRackRevision || dragSourceKey.isEmpty()) return;
  // The event arrives in the coordinates of the chip that was pressed, so it is converted to the
  // editor's before the search over the chips.
  const juce::Point<int> point = event.getEventRelativeTo(this).getPosition();
  for (int position = 0; position < kRackChipCount; ++position) {
    const juce::Rectangle<int> chipBounds = rackChips[static_cast<size_t>(position)].getBounds();
    const juce::Rectangle<int> menuBounds = rackMenuButtons[static_cast<size_t>(position)].getBounds();
    // A chip and its menu button form one drop target. If either has empty bounds, the other
    // serves alone.
    const juce::Rectangle<int> target = chipBounds.isEmpty() ? menuBounds
                                        : menuBounds.isEmpty() ? chipBounds
                                                               : chipBounds.getUnion(menuBounds);
    if (!target.contains(point)) continue;
    (void)facets.rack.move(dragSourceKey, facets.rack.insertKeyAt(position));
    refreshRackChips();
    return;
  }
}

// ---- the options menu ------------------------------------------------------------------------------------

void BrindlexAudioProcessorEditor::showRackEffectMenu(int position) {
  const juce::String key = facets.rack.insertKeyAt(position);
  const std::optional<RackInsertView> insert = facets.rack.insertView(key);
  if (!insert.has_value()) return;
  // The first effect has no previous key and the last no next key, which disables the matching
  // menu item. With two effects, the menu for position 1 offers only "Move earlier".
  const juce::String previousKey = position > 0 ? facets.rack.insertKeyAt(position - 1) : juce::String();
  const juce::String nextKey = facets.rack.insertKeyAt(position + 1);
  juce::PopupMenu menu;
  // The ids here are the cases in handleRackEffectMenuResult, so the two must change together.
  // They are not in display order: 4 comes before 3.
  menu.addItem(1, "Bypass effect", true, insert->bypass);
  menu.addItem(2, "Move earlier", previousKey.isNotEmpty(), false);
  menu.addItem(4, "Move later", nextKey.isNotEmpty(), false);
  menu.addSeparator();
  menu.addItem(3, "Remove effect", true, false);
  // The menu is asynchronous, so the revision goes along with the keys and lets the result handler
  // drop a choice made against a rack that has since changed.
  const uint64_t revision = facets.rack.revision();
  const juce::Component::SafePointer<BrindlexAudioProcessorEditor> safe(this);
  auto done = [safe, revision, key, previousKey, nextKey](int result) {
    if (safe != nullptr) safe->handleRackEffectMenuResult(result, revision, key, previousKey, nextKey);
  };
  juce::TextButton& target = rackMenuButtons[static_cast<size_t>(position)];
  if (menuSeam) {
    menuSeam(menu, target, std::move(done));
    return;
  }
  menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&target), std::move(done));
}

void BrindlexAudioProcessorEditor::handleRackEffectMenuResult(int result, uint64_t revision, const juce::String& key,
                                                              const juce::String& previousKey, const juce::String& nextKey) {
  // JUCE reports 0 when the menu is dismissed without a choice.
  if (result == 0 || facets.rack.revision() != revision || facets.mode.isInstrumentChanging()) return;
  const std::optional<RackInsertView> insert = facets.rack.insertView(key);
  if (!insert.has_value()) return;
  switch (result) {
    // The new state is the opposite of what the rack holds now, read again above, not of the tick
    // the menu showed.
    case 1: (void)facets.rack.setBypass(key, !insert->bypass); break;
    case 2: (void)facets.rack.move(key, previousKey); break;
    case 4: (void)facets.rack.move(key, nextKey); break;
    case 3:
      // The synth's editor replaces the effect's before the effect goes.
      if (key == selectedInsertKey) selectEditorTarget({});
      facets.rack.remove(key);
      break;
    default: break;
  }
  refreshRackChips();
}

}  // namespace brindlex::plugin_editor
