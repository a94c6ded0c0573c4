// The share panel's status display: every tick reads one status object and brings every text,
// list and enablement in line with it. Lists are rebuilt only when their compact JSON text
// changes, so a selection the user just made survives an unchanged status.
#include "brindlex/plugin_editor/share_panel.hpp"

#include "status_values.hpp"

namespace brindlex::plugin_editor {

namespace {

using status_values::compact;
using status_values::flag;
using status_values::number;
using status_values::text;

// Picks one line by priority, and the first match wins. A template stage of "applied" is reported
// even if the world owner still gives a waiting reason. Missing objects read as empty text, so a
// status without either member falls through to the last line.
juce::String worldStatusText(const juce::var& status) {
  const juce::var templateWorld = status["templateWorld"];
  const juce::var worldOwner = status["worldOwner"];
  const juce::String templateStage = text(templateWorld, "stage");
  const juce::String templateReason = text(templateWorld, "reason");
  const juce::String ownerReason = text(worldOwner, "reason");
  if (templateStage == "applied") return "VRChat: template receipt confirmed.";
  if (templateStage == "connecting") return "VRChat: waiting for the world's receipt...";
  if (templateReason == "world_source_unavailable") return "VRChat: select this synth in the running world, then retry Apply.";
  if (ownerReason == "waiting_for_world_setup") return "VRChat: press Host this instance in the world to connect.";
  if (ownerReason == "waiting_for_running_world") return "VRChat: waiting for your running world.";
  if (ownerReason == "world_setup_unconfirmed") return "VRChat: setup not confirmed. Press Host this instance; check MIDI if it persists.";
  if (ownerReason == "world_client_changed") return "VRChat: client changed; reconnecting without replaying old input.";
  if (ownerReason == "world_media_approval_required") return "VRChat: enable media sharing for automatic world setup.";
  // Tested after the owner's reasons, so a connected owner that still reports one of them shows
  // that reason. It also comes before the two template reasons below, which a connected owner
  // therefore hides.
  if (text(worldOwner, "stage") == "connected") return "VRChat: world owner available. Apply a saved template from the website.";
  if (templateReason == "running_world_unavailable" || templateReason == "world_connection_lost") {
    return "VRChat: running-world connection unavailable. Apply was not confirmed.";
  }
  return "VRChat: waiting for a template Apply request.";
}

}  // namespace

// Keeps only non-empty strings: ["Ann", "", 7, "Bo"] gives Ann and Bo. A member that is not an
// array gives an empty list.
juce::StringArray PluginSharePanel::onlineGuestNames(const juce::var& status) {
  juce::StringArray names;
  if (const juce::Array<juce::var>* online = status["onlineNames"].getArray()) {
    for (const juce::var& name : *online) {
      if (name.isString() && name.toString().isNotEmpty()) names.add(name.toString());
    }
  }
  return names;
}

// Works from one snapshot of the status, so the controls agree with each other within a tick. The
// order matters: updateServers has to run before the invite button and the guest list, which
// depend on the pending switch and on serverRevision.
void PluginSharePanel::timerCallback() {
  // Without a provider the status is a void var, from which each read below gives empty text,
  // false or 0.
  const juce::var status = statusProvider != nullptr ? statusProvider() : juce::var();
  const bool busy = flag(status, "busy");
  const bool paired = flag(status, "paired");

  const juce::var presetIndex = status["presetIndexSettings"];
  if (presetIndex.isObject()) {
    const juce::String json = compact(presetIndex);
    // The flag lets the first settings through whatever presetIndexJson starts as. After that,
    // text typed into the bank editor stays until the worker reports different settings.
    if (!presetIndexLoaded || json != presetIndexJson) {
      presetIndexLoaded = true;
      presetIndexJson = json;
      exchangeTagsToggle.setToggleState(flag(presetIndex, "community"), juce::dontSendNotification);
      juce::StringArray banks;
      if (const juce::Array<juce::var>* excluded = presetIndex["excludedBanks"].getArray()) {
        for (const juce::var& bank : *excluded) banks.add(bank.toString());
      }
      // sendPresetIndexSettings splits at the semicolon and trims, so this text reads back as the
      // same list.
      excludedBanksEditor.setText(banks.joinIntoString("; "), juce::dontSendNotification);
    }
  }

  const juce::String online = onlineGuestNames(status).joinIntoString(", ");
  titleLabel.setText(online.isNotEmpty() ? "Online: " + online : juce::String("Share a little inspiration."), juce::dontSendNotification);
  titleLabel.setTooltip(online.isNotEmpty() ? "Guests online: " + online : juce::String());

  // May drop a pending switch and sets serverRevision, both of which are used further down.
  updateServers(status, busy);

  pairingUrl = text(status["pairing"], "url");
  connectDeviceButton.setButtonText(pairingUrl.isNotEmpty() ? "Open approval" : "Connect device");
  // The layout depends on whether the connect button is shown, so it is redone only when that
  // changes and not on each tick.
  if (showConnectDevice != !paired) {
    showConnectDevice = !paired;
    resized();
  }

  const juce::String error = text(status, "error");
  const juce::String source = text(status, "source");
  // The line is built from the weakest source to the strongest, each later assignment replacing
  // the earlier one: phase with error, waiting for controls, pairing code, the worker's message,
  // no status at all. A phase "idle" with the error "not_found" reads "idle / not found" unless
  // something stronger follows.
  juce::String line = text(status, "phase");
  if (error.isNotEmpty()) line += " / " + error.replace("_", " ");
  if (paired && !busy && source.isEmpty() && error.isEmpty()) line = "Connected. Waiting for this synth's controls...";
  if (pairingUrl.isNotEmpty()) line = "Approve this device. Code: " + text(status["pairing"], "code");
  if (const juce::String message = text(status, "message"); message.isNotEmpty()) line = message;
  if (status.isVoid() || status.isUndefined()) line = "Waiting for the sharing worker...";
  statusLabel.setText(line, juce::dontSendNotification);
  // A long line (the paths a missing worker was looked for at) is cut in the label: whole on hover.
  statusLabel.setTooltip(line);

  const juce::var destination = status["destination"];
  const bool available = flag(destination, "available");
  // sendCommand switches this button off when a command goes out; this line brings it back once
  // the worker is idle and the other conditions hold. An empty source means there is no synth to
  // share yet.
  createInviteButton.setEnabled(paired && !busy && !switchPending() && available && !flag(status, "pendingStop") && source.isNotEmpty());
  connectDeviceButton.setEnabled(!busy && !paired && available);
  // Ids above 1 are "read" and "edit"; without template access there is nothing to apply.
  applyTemplatesToggle.setEnabled(!busy && templatePermissionBox.getSelectedId() > 1);
  worldStatusLabel.setText(worldStatusText(status), juce::dontSendNotification);

  const juce::String linkUrl = text(status["link"], "url");
  // Written only when it differs, so a selection the user made in the link text is not disturbed
  // by each tick.
  if (inviteLinkEditor.getText() != linkUrl) inviteLinkEditor.setText(linkUrl, juce::dontSendNotification);
  copyLinkButton.setEnabled(linkUrl.isNotEmpty());

  const juce::var links = status["links"];
  if (const juce::String json = compact(links); json != linksJson) {
    linksJson = json;
    const int selected = inviteBox.getSelectedId();
    // The selection is remembered by link id because positions shift. With b selected in a, b, c
    // and a then revoked, b moves from item 2 to item 1 and is selected there.
    const juce::String remembered = selected >= 1 && selected <= linkIds.size() ? linkIds[selected - 1] : juce::String();
    inviteBox.clear(juce::dontSendNotification);
    linkIds.clear();
    if (const juce::Array<juce::var>* list = links.getArray()) {
      for (const juce::var& link : *list) {
        // Revoked links get no item and no entry in linkIds, so item id n stays at index n - 1.
        if (flag(link, "revoked")) continue;
        linkIds.add(text(link, "linkId"));
        inviteBox.addItem("Invite " + juce::String(linkIds.size()) + " / " + link["uses"].toString() + " joins", linkIds.size());
      }
    }
    // If the selected link is gone, nothing is selected, so the disable button cannot slide onto
    // another invitation. A lone link is preselected only if none was selected before.
    if (const int index = remembered.isNotEmpty() ? linkIds.indexOf(remembered) : -1; index >= 0) {
      inviteBox.setSelectedId(index + 1, juce::dontSendNotification);
    } else if (remembered.isEmpty() && linkIds.size() == 1) {
      inviteBox.setSelectedId(1, juce::dontSendNotification);
    }
  }
  disableInviteButton.setEnabled(!busy && inviteBox.getSelectedId() > 0);

  const bool canManagePeople = flag(status, "canManagePeople");
  // The callback is handed to the guest list, so it holds a SafePointer, which turns null once the
  // panel is deleted. It sends the revision the list passes back, not the panel's current one.
  guestList.update(status, serverRevision, canManagePeople && !busy, [safe = juce::Component::SafePointer<PluginSharePanel>(this)](const juce::String& member, int revision) {
    if (safe != nullptr) safe->sendCommand("member_revoke", {{"member", member}, {"expected", revision}});
  });
  refreshPeopleButton.setEnabled(!busy && canManagePeople);
  // The short circuit means that only ticks with the guest tab open and the worker idle are
  // counted. The twentieth one asks for the people again. The counter restarts even when the user
  // may not manage people.
  if (activeTab == 1 && !busy && ++peopleRefreshTicks >= 20) {
    peopleRefreshTicks = 0;
    if (canManagePeople) sendCommand("people");
  }

  const juce::var library = status["library"];
  libraryOffset = number(library, "offset");
  // Rebuilding clears the selection and does not restore it, so the copy button stays off until a
  // template is picked from the new page.
  if (const juce::String json = compact(library["entries"]); json != libraryEntriesJson) {
    libraryEntriesJson = json;
    savedTemplateBox.clear(juce::dontSendNotification);
    templateIds.clear();
    if (const juce::Array<juce::var>* entries = library["entries"].getArray()) {
      for (const juce::var& entry : *entries) {
        templateIds.add(text(entry, "id"));
        savedTemplateBox.addItem(text(entry, "title") + " / revision " + entry["revision"].toString(), templateIds.size());
      }
    }
  }
  refreshTemplateListButton.setEnabled(paired && !busy);
  previousPageButton.setEnabled(paired && !busy && libraryOffset > 0);
  nextPageButton.setEnabled(paired && !busy && flag(library, "hasNext"));
  copyTemplateButton.setEnabled(!busy && flag(status, "canReuseTemplate") && savedTemplateBox.getSelectedId() > 0);
  savedTemplateBox.setEnabled(!busy);

  // A receipt with a template id marks a finished copy, and its note takes priority over the other
  // two.
  const bool copied = text(library["receipt"], "templateId").isNotEmpty();
  copyTemplateButton.setButtonText(copied ? "Copied" : "Copy to this session");
  if (copied) {
    templateNoteLabel.setText("Copied. Open Session templates in the website editor.", juce::dontSendNotification);
  } else if (flag(library, "loaded") && templateIds.isEmpty()) {
    // "loaded" separates an empty page from a library that has not been read yet; both have no
    // template ids.
    templateNoteLabel.setText("No saved templates on this page.", juce::dontSendNotification);
  } else {
    templateNoteLabel.setText("Copy into this synth's session; this does not apply it or change sound.", juce::dontSendNotification);
  }
}

// Brings the server box, its note and the custom address in line with the status. timerCallback
// calls it on each tick, and requestServerSwitch calls it when the choice was made on an outdated
// revision.
void PluginSharePanel::updateServers(const juce::var& status, bool busy) {
  const juce::var destination = status["destination"];
  const bool isObject = destination.isObject();
  const int revision = number(destination, "revision");
  // A parked switch belongs to one revision. When the destination disappears or moves on, it is
  // dropped, because confirming it would send an outdated "expected" value.
  if (switchPending() && (!isObject || revision != pendingRevision)) {
    cancelServerSwitch();
    resized();
  }
  currentServerId = text(destination, "id");
  serverRevision = revision;
  const bool available = flag(destination, "available");
  const bool privateKind = text(destination, "kind") == "private";
  const juce::Array<juce::var>* servers = destination["servers"].getArray();
  // The private server in use is unavailable although the list has a ready server with the same
  // id. The one in use is renamed here so the two stay apart. Otherwise chooseServerFromBox would
  // take the ready entry for the current server and ignore the choice.
  if (privateKind && !available && servers != nullptr) {
    for (const juce::var& server : *servers) {
      if (text(server, "id") != currentServerId) continue;
      if (text(server, "status") == "ready") currentServerId = "previous-private";
      break;
    }
  }
  if (const juce::String page = text(destination, "hostingPage"); page != hostingPage) {
    hostingPage = page;
    resized();
  }

  // Comparing the whole destination means that a change in any of its members rebuilds the box and
  // the note.
  if (const juce::String json = compact(destination); json != destinationJson) {
    destinationJson = json;
    serverBox.clear(juce::dontSendNotification);
    serverIds.clear();
    // The public server is at index 0 with item id 1. Each later server adds to serverIds first
    // and then uses the new size as its item id, which keeps the index + 1 rule
    // chooseServerFromBox relies on.
    serverIds.add("public");
    serverBox.addItem("Public server", 1);
    if (servers != nullptr) {
      for (const juce::var& server : *servers) {
        const juce::String serverStatus = text(server, "status");
        juce::String item = "Private: " + text(server, "label") + " - " + text(server, "location");
        if (serverStatus != "ready") {
          item += " (" + juce::String(serverStatus == "starting" ? "setting up" : serverStatus == "suspended" ? "subscription inactive" : "unavailable") + ")";
        }
        serverIds.add(text(server, "id"));
        serverBox.addItem(item, serverIds.size());
        // A server that is not ready stays visible with its reason but cannot be chosen.
        serverBox.setItemEnabled(serverIds.size(), serverStatus == "ready");
      }
    }
    // The server in use may not be in the list, as with a custom address or the renamed private
    // one. It gets a disabled item so the box can show it without offering it as a target.
    if (currentServerId.isNotEmpty() && !serverIds.contains(currentServerId)) {
      serverIds.add(currentServerId);
      serverBox.addItem(currentServerId == "previous-private" ? juce::String("Previous private server (unavailable)") : text(destination, "label"),
                        serverIds.size());
      serverBox.setItemEnabled(serverIds.size(), false);
    }
    // An unknown server gives -1, and the + 1 below turns that into 0, JUCE's id for no selection.
    const int current = currentServerId.isNotEmpty() ? serverIds.indexOf(currentServerId) : -1;
    serverBox.setSelectedId(current + 1, juce::dontSendNotification);

    const juce::String directory = text(destination, "directory");
    juce::String note;
    // The first matching case wins. A closing project share is therefore reported before an
    // unavailable private server, and that before the state of the server list.
    if (!isObject) {
      note = "Waiting for the matching host runtime...";
    } else if (directory == "project_changed") {
      note = "Closing the previous project's share. Stop sharing to retry.";
    } else if (privateKind && !available) {
      note = "Private server unavailable. Your session will not switch to Public.";
    } else if (directory == "unavailable") {
      note = "Private server list unavailable. Refresh to retry.";
    } else if (directory == "pairing_required") {
      note = "Connect your device on Public to see your private servers.";
    } else if (directory == "loading") {
      note = "Checking private servers...";
    } else if (serverIds.size() == 1) {
      // A size of 1 means that only the public entry was added. A custom server in use makes it 2
      // and leaves the note empty.
      note = "No private servers on this account.";
    }
    serverNoteLabel.setText(note, juce::dontSendNotification);
  }

  const bool usable = isObject && !busy;
  for (juce::Component* control : std::initializer_list<juce::Component*>{&useCustomServerButton, &serverBox, &refreshServerListButton, &stopAndSwitchButton}) {
    control->setEnabled(usable);
  }

  // The custom address: the editor is left alone while the user types, until the server or the
  // address changes.
  const juce::String address = text(status, "address");
  // The key joins server and address, so a change of either one refreshes the editor. For a server
  // other than "custom" the editor is emptied.
  if (const juce::String key = currentServerId + "/" + address; key != customAddressKey) {
    customAddressKey = key;
    customServerEditor.setText(currentServerId == "custom" ? address : juce::String(), juce::dontSendNotification);
  }
}

}  // namespace brindlex::plugin_editor
