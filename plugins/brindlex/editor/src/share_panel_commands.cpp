// The share panel's commands: every owner action ends in one command object ("action" first) for
// the share worker, or in the browser or the clipboard. Nothing here waits for the outcome: the
// worker's answer comes back only as later status.
#include "brindlex/plugin_editor/share_panel.hpp"

#include "status_values.hpp"

namespace brindlex::plugin_editor {

namespace {

// Maps a permission box's item id to the word the worker gets. Ids other than 2 and 3, including
// the 0 JUCE returns when nothing is selected, fall to "none", so an unset box grants nothing.
const char* permissionValue(int comboId) {
  switch (comboId) {
    case 2: return "read";
    case 3: return "edit";
    default: return "none";
  }
}

// Item ids 1 to 4 stand for 15 minutes, 1 hour, 1 day and 7 days (604800 = 7 * 86400). An unlisted
// id, or no selection, gives 0.
int lifetimeSeconds(int comboId) {
  switch (comboId) {
    case 1: return 900;
    case 2: return 3600;
    case 3: return 86400;
    case 4: return 604800;
    default: return 0;
  }
}

}  // namespace

void PluginSharePanel::sendCommand(const juce::String& action, std::initializer_list<Property> members) {
  auto* object = new juce::DynamicObject();
  // The var takes a counted reference to the object, so the raw pointer stays valid for the
  // setProperty calls below and needs no delete.
  const juce::var command(object);
  object->setProperty("action", action);
  // Members are set after "action", so a member with that same name would replace it.
  for (const Property& property : members) object->setProperty(property.first, property.second);
  // A missing sender and a refused command end the same way: the message is shown and the invite
  // button keeps its state.
  if (commandSender == nullptr || !commandSender(command)) {
    statusLabel.setText("Sharing worker unavailable. Close and reopen Share to retry.", juce::dontSendNotification);
    return;
  }
  // timerCallback sends "people" by itself while the guest tab is open. Without this exception
  // each such refresh would overwrite the status line and switch the invite button off. For the
  // other actions the next tick sets both again from the status.
  if (action != "people" && action != "refresh_servers") {
    createInviteButton.setEnabled(false);
    statusLabel.setText("Working...", juce::dontSendNotification);
  }
}

void PluginSharePanel::sendInviteRequest() {
  const int templates = templatePermissionBox.getSelectedId();
  // applyTemplate also needs a template permission above id 1, because a ticked toggle can be left
  // over from an earlier choice. With id 1 and the toggle ticked the command carries "none" and
  // false.
  sendCommand("generate", {{"write", changeParametersToggle.getToggleState()},
                           {"wholeSession", shareScopeBox.getSelectedId() == 1},
                           {"media", shareMediaToggle.getToggleState()},
                           {"recentMidi", shareRecentMidiToggle.getToggleState()},
                           {"templates", permissionValue(templates)},
                           {"applyTemplate", applyTemplatesToggle.getToggleState() && templates > 1},
                           {"presets", permissionValue(presetPermissionBox.getSelectedId())},
                           {"tracks", juce::Array<juce::var>()},
                           {"lifetimeSeconds", lifetimeSeconds(linkExpiryBox.getSelectedId())},
                           {"maxMembers", 8},
                           {"maxUses", static_cast<int>(maxJoinsSlider.getValue())}});
}

void PluginSharePanel::sendPresetIndexSettings() {
  juce::Array<juce::var> banks;
  juce::StringArray pieces;
  pieces.addTokens(excludedBanksEditor.getText(), ";", {});
  // Empty pieces are dropped after trimming: "A; ;B " becomes the two banks "A" and "B". The trim
  // also removes the space that timerCallback puts after each semicolon when it fills the editor.
  for (const juce::String& piece : pieces) {
    if (const juce::String trimmed = piece.trim(); trimmed.isNotEmpty()) banks.add(trimmed);
  }
  sendCommand("preset-index-settings", {{"community", exchangeTagsToggle.getToggleState()}, {"excludedBanks", banks}});
}

// ---- the permission presets -------------------------------------------------------------------

void PluginSharePanel::applyAccessPreset(int level) {
  // Id 3 is the custom entry that markCustomAccess selects. It must leave the controls as the user
  // set them.
  if (level != 1 && level != 2) return;
  const bool write = level == 2;
  // The changes go out without notification, so the controls' listeners do not take them for the
  // user's own edits. Both presets turn recent MIDI off.
  shareRecentMidiToggle.setToggleState(false, juce::dontSendNotification);
  changeParametersToggle.setToggleState(write, juce::dontSendNotification);
  shareMediaToggle.setToggleState(true, juce::dontSendNotification);
  // Ids 3 and 2 are "edit" and "read" in permissionValue.
  templatePermissionBox.setSelectedId(write ? 3 : 2, juce::dontSendNotification);
  presetPermissionBox.setSelectedId(write ? 3 : 2, juce::dontSendNotification);
  applyTemplatesToggle.setToggleState(write, juce::dontSendNotification);
}

void PluginSharePanel::markCustomAccess() { accessLevelBox.setSelectedId(3, juce::dontSendNotification); }

// ---- browser ------------------------------------------------------------------------------------

void PluginSharePanel::openInBrowser(const juce::String& url) {
  // Only a web page: the worker names the page, and any other scheme (file:, custom handlers)
  // would let it launch whatever the system associates with that scheme.
  if (!url.startsWith("https://") || browser == nullptr) return;
  browser(url);
}

// ---- the server switch, in two steps --------------------------------------------------------------

void PluginSharePanel::chooseServerFromBox() {
  const int index = serverBox.getSelectedId() - 1;
  // Item ids are list index + 1, so an empty selection arrives here as -1. Choosing the server
  // already in use does nothing.
  if (index < 0 || index >= serverIds.size() || serverIds[index] == currentServerId) return;
  // This is a copy because requestServerSwitch can reach updateServers, which clears serverIds.
  const juce::String id = serverIds[index];
  const juce::String label = serverBox.getItemText(serverBox.indexOfItemId(index + 1));
  // The box keeps showing the server in use until the switch is made.
  serverBox.setSelectedId(serverIds.indexOf(currentServerId) + 1, juce::dontSendNotification);
  requestServerSwitch(id, label, false);
}

// Starts a switch against a freshly read status. If sharing is active the target is parked until
// confirmServerSwitch is called; otherwise it is confirmed at once with stopFirst false.
void PluginSharePanel::requestServerSwitch(const juce::String& id, const juce::String& label, bool custom) {
  const juce::var status = statusProvider != nullptr ? statusProvider() : juce::var();
  const juce::var destination = status["destination"];
  if (id.isEmpty() || !destination.isObject() || status_values::flag(status, "busy")) return;
  // The user chose from a list built for another revision. The list is brought up to date and the
  // choice is dropped, so it has to be made again.
  if (status_values::number(destination, "revision") != serverRevision) {
    updateServers(status, false);
    return;
  }
  pendingServerId = id;
  pendingRevision = serverRevision;
  pendingIsCustom = custom;
  if (status_values::flag(destination, "active")) {
    // timerCallback keeps this button off as long as switchPending() holds.
    createInviteButton.setEnabled(false);
    stopAndSwitchButton.setButtonText("Stop sharing & switch to " + label);
    stopAndSwitchButton.setTooltip("Ends existing invitations. No new invitation is created automatically.");
    resized();
    return;
  }
  confirmServerSwitch(false);
}

void PluginSharePanel::confirmServerSwitch(bool stopFirst) {
  if (!switchPending()) return;
  // The three values are copied out first, since cancelServerSwitch clears them. Clearing before
  // sending leaves nothing behind for a second confirmation.
  const juce::String id = pendingServerId;
  const int revision = pendingRevision;
  const bool custom = pendingIsCustom;
  cancelServerSwitch();
  resized();
  if (custom) {
    // For a custom server the pending id is the address itself, which is why it travels under
    // another action and key. "expected" is the revision the choice was made against.
    sendCommand("configure", {{"address", id}, {"expected", revision}, {"stopFirst", stopFirst}});
  } else {
    sendCommand("select_server", {{"id", id}, {"expected", revision}, {"stopFirst", stopFirst}});
  }
}

// Only the pending fields are cleared; callers run resized() themselves.
void PluginSharePanel::cancelServerSwitch() {
  pendingServerId.clear();
  pendingRevision = 0;
  pendingIsCustom = false;
}

}  // namespace brindlex::plugin_editor
