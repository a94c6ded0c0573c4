// The share panel as a component: its controls as built, the three views and the Advanced
// sub-view, the strip layout and the painting.
#include "brindlex/plugin_editor/share_panel.hpp"

namespace brindlex::plugin_editor {

namespace {

const juce::Colour kPlaceholderColour(0xff808080);

// Callers pass the same control twice because its tooltip and its title come from two unrelated
// base classes. An empty string leaves the present value alone.
void describe(juce::SettableTooltipClient& tooltipped, juce::Component& component, const juce::String& title, const juce::String& tooltip) {
  if (title.isNotEmpty()) component.setTitle(title);
  if (tooltip.isNotEmpty()) tooltipped.setTooltip(tooltip);
}

// Ids count from 1, since JUCE uses 0 for "nothing selected". Other code compares these ids, so
// inserting or reordering items changes what a selection means. The selection is set without
// calling onChange.
void fill(juce::ComboBox& box, std::initializer_list<const char*> items, int selected) {
  int id = 0;
  for (const char* item : items) box.addItem(item, ++id);
  box.setSelectedId(selected, juce::dontSendNotification);
}

// Takes a strip of n pixels from one side of what remains (never more than remains).
juce::Rectangle<int> top(juce::Rectangle<int>& area, int n) { return area.removeFromTop(n); }
juce::Rectangle<int> bottom(juce::Rectangle<int>& area, int n) { return area.removeFromBottom(n); }
juce::Rectangle<int> left(juce::Rectangle<int>& area, int n) { return area.removeFromLeft(n); }
juce::Rectangle<int> right(juce::Rectangle<int>& area, int n) { return area.removeFromRight(n); }

// The other half of the hiding at the start of resized(): a control is visible only if the current
// view places it.
void place(juce::Component& component, juce::Rectangle<int> bounds) {
  component.setBounds(bounds);
  component.setVisible(true);
}

}  // namespace

PluginSharePanel::PluginSharePanel(StatusProvider provider, CommandSender sender)
    : statusProvider(std::move(provider)), commandSender(std::move(sender)) {
  // Texts, ranges and selections are set before connectHandlers(), so building the controls sends
  // no command.
  describeChildren();
  colourLook();
  addChildren();
  // What each handler sends is in share_panel_commands.cpp.
  connectHandlers();

  // The box was filled without a notification, so its starting choice, "Read & write", has to be
  // applied by hand.
  applyAccessPreset(accessLevelBox.getSelectedId());
  inviteLinkEditor.setReadOnly(true);
  createInviteButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff8650c8));

  // Both are stored functions, so opening a page or copying a link can be replaced without
  // touching the handlers that use them.
  browser = [](const juce::String& url) { juce::URL(url).launchInDefaultBrowser(); };
  clipboard = [](const juce::String& text) { juce::SystemClipboard::copyTextToClipboard(text); };

  setSize(kWidth, kHeight);
  // Fires four times a second. The direct call after it fills the panel at once instead of after
  // the first quarter of a second.
  startTimer(250);
  timerCallback();
}

void PluginSharePanel::describeChildren() {
  titleLabel.setText("Share a little inspiration.", juce::dontSendNotification);
  titleLabel.setFont(juce::Font(26.0f, juce::Font::bold));
  templateNoteLabel.setText("Copy into this synth's session, then open it in the website editor.", juce::dontSendNotification);
  worldStatusLabel.setText("VRChat: waiting for a template Apply request.", juce::dontSendNotification);
  maxJoinsLabel.setText("Maximum joins", juce::dontSendNotification);

  customServerEditor.setTextToShowWhenEmpty("HTTPS Brindlex server", kPlaceholderColour);
  describe(customServerEditor, customServerEditor, "Brindlex server",
           "Use your own HTTPS Brindlex server. Stop sharing before changing servers.");
  inviteLinkEditor.setTitle("Generated invitation link");
  shareMediaToggle.setTooltip(
      "Guests start muted. Image viewing needs Shared mode; mirror input additionally requires permission to change controls.");
  shareRecentMidiToggle.setTooltip("Let guests read recent incoming notes on the enrolled instrument. Off unless you select it.");
  applyTemplatesToggle.setTooltip(
      "Allows saved templates in your running VRChat world. With media sharing enabled, Brindlex prepares the local world "
      "connection automatically. World Save placement updates the saved template.");
  exchangeTagsToggle.setTooltip("Opt in on this host. Only preset fingerprints and sound traits are exchanged, never audio or patch files.");
  excludedBanksEditor.setTextToShowWhenEmpty("Exclude banks or folders (separate with ;)", kPlaceholderColour);
  excludedBanksEditor.setTooltip("Hide exact bank or folder names from guest browsing and tag exchange.");

  maxJoinsSlider.setSliderStyle(juce::Slider::IncDecButtons);
  maxJoinsSlider.setTextBoxStyle(juce::Slider::TextBoxLeft, false, 90, 30);
  // Whole numbers from 1 to 10000, so a link always admits at least one guest. The starting value
  // below is 5.
  maxJoinsSlider.setRange(1.0, 10000.0, 1.0);
  maxJoinsSlider.setValue(5.0, juce::dontSendNotification);
  describe(maxJoinsSlider, maxJoinsSlider, "Maximum joins",
           "Maximum new guests admitted by this link. Reconnecting does not use another join. Up to eight guests can retain access "
           "at once.");

  fill(accessLevelBox, {"Read only", "Read & write", "Custom"}, 2);
  describe(accessLevelBox, accessLevelBox, "Access",
           "Read & write: change parameters and presets, hear and view the synth, edit templates and apply them in VRChat. "
           "Customize individual permissions under Advanced.");
  // Id 1 is the draft-only choice, and the handler in connectHandlers() tests for exactly that id.
  fill(templatePermissionBox,
       {"Templates: browser drafts only", "Templates: read saved session templates", "Templates: read and save to session"}, 1);
  templatePermissionBox.setTitle("Template permissions");
  fill(presetPermissionBox, {"Presets: not shared", "Presets: browse only", "Presets: browse, load and save"}, 1);
  presetPermissionBox.setTitle("Preset permissions");
  // The default is the fifth entry, "Never expires", which is the case the tooltip below
  // describes.
  fill(linkExpiryBox, {"Expires in 15 minutes", "Expires in 1 hour", "Expires in 24 hours", "Expires in 7 days", "Never expires"}, 5);
  describe(linkExpiryBox, linkExpiryBox, "Link expiry",
           "No time limit on the invitation. Closing the DAW or stopping sharing ends this live session; reopening currently "
           "requires a new invitation.");
  inviteBox.setTextWhenNothingSelected("Choose an invite from this synth");
  savedTemplateBox.setTextWhenNothingSelected("Saved templates from earlier sessions");
  describe(savedTemplateBox, savedTemplateBox, "Owner's saved templates", "Saved templates from earlier sessions.");
  fill(shareScopeBox, {"Whole session", "This synth"}, 1);
  describe(shareScopeBox, shareScopeBox, "What to share",
           "Whole session includes synths added while sharing. This synth shares only the instrument from which you opened Share.");
  serverBox.setTitle("Share server");
  refreshServerListButton.setTitle("Refresh private servers");
  // The button's own toggle state is the only record of whether the Advanced view is open;
  // selectTab(), toggleAdvanced() and resized() read it from here.
  advancedButton.setClickingTogglesState(true);
  serverLabel.setText("Server", juce::dontSendNotification);
  serverNoteLabel.setFont(juce::Font(13.0f));
  peopleHeadingLabel.setText("People with access", juce::dontSendNotification);
  peopleHeadingLabel.setFont(juce::Font(18.0f, juce::Font::bold));
  peopleNoteLabel.setText("Revoke removes one guest. Disable an invite to close it for everyone who used it and prevent new joins.",
                          juce::dontSendNotification);
  peopleNoteLabel.setFont(juce::Font(13.5f));
  peopleNoteLabel.setJustificationType(juce::Justification::centredLeft);
  copyTemplateButton.setTooltip("Copy the saved template into this synth's session. This does not apply it or change sound.");
  privateServerButton.setTooltip("Open information about private hosting in your browser.");
}

// The colours go on the shared look, so the children pick them up without being set one by one. A
// colour set on a control itself, as for the create button, takes precedence.
void PluginSharePanel::colourLook() {
  look.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff352044));
  look.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff8952ce));
  look.setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff20152d));
  look.setColour(juce::ComboBox::outlineColourId, juce::Colour(0xff72528e));
  look.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff180f23));
  look.setColour(juce::TextEditor::outlineColourId, juce::Colour(0xff72528e));
  look.setColour(juce::Label::textColourId, juce::Colour(0xfff1e7ff));
}

// A new control must be listed here as well as placed in resized(), because the layout hides and
// shows only children of the panel.
void PluginSharePanel::addChildren() {
  for (juce::Component* child : std::initializer_list<juce::Component*>{
           &titleLabel, &statusLabel, &templateNoteLabel, &worldStatusLabel, &maxJoinsLabel, &customServerEditor, &inviteLinkEditor,
           &shareMediaToggle, &shareRecentMidiToggle, &applyTemplatesToggle, &changeParametersToggle, &exchangeTagsToggle,
           &excludedBanksEditor, &applyIndexButton, &maxJoinsSlider, &accessLevelBox, &templatePermissionBox, &presetPermissionBox,
           &linkExpiryBox, &inviteBox, &savedTemplateBox, &shareScopeBox, &serverBox, &refreshServerListButton, &stopAndSwitchButton,
           &cancelSwitchButton, &inviteTabButton, &peopleTabButton, &templatesTabButton, &advancedButton, &serverLabel,
           &serverNoteLabel, &peopleHeadingLabel, &peopleNoteLabel, &guestList, &refreshPeopleButton, &refreshTemplateListButton,
           &previousPageButton, &nextPageButton, &copyTemplateButton, &useCustomServerButton, &connectDeviceButton,
           &createInviteButton, &copyLinkButton, &disableInviteButton, &stopSharingButton, &privateServerButton}) {
    addAndMakeVisible(*child);
  }
  // Installed once the children are in, so that every child (the slider's buttons too) is made
  // again in this look.
  setLookAndFeel(&look);
}

void PluginSharePanel::connectHandlers() {
  refreshPeopleButton.onClick = [this] { sendCommand("people"); };
  refreshServerListButton.onClick = [this] { sendCommand("refresh_servers"); };
  stopSharingButton.onClick = [this] { sendCommand("stop"); };
  connectDeviceButton.onClick = [this] {
    // With a pairing address at hand the button opens it in the browser; without one it asks for
    // pairing to begin.
    if (pairingUrl.isNotEmpty()) {
      openInBrowser(pairingUrl);
    } else {
      sendCommand("pair");
    }
  };
  createInviteButton.onClick = [this] { sendInviteRequest(); };
  disableInviteButton.onClick = [this] {
    const int id = inviteBox.getSelectedId();
    // Item ids start at 1 and the list at 0, so id 3 reads linkIds[2]. The range check also covers
    // id 0, when no invite is selected.
    if (id >= 1 && id <= linkIds.size()) sendCommand("revoke", {{"link", linkIds[id - 1]}});
  };
  refreshTemplateListButton.onClick = [this] { sendCommand("template_archive", {{"offset", libraryOffset}}); };
  // Pages are 32 entries apart: from offset 64, next asks for 96 and previous for 32. The buttons
  // only send the request and leave libraryOffset as it is.
  nextPageButton.onClick = [this] { sendCommand("template_archive", {{"offset", libraryOffset + 32}}); };
  // Limited to 0, so going back from the first page asks for the first page again.
  previousPageButton.onClick = [this] { sendCommand("template_archive", {{"offset", std::max(0, libraryOffset - 32)}}); };
  copyTemplateButton.onClick = [this] {
    const int id = savedTemplateBox.getSelectedId();
    if (id >= 1 && id <= templateIds.size()) sendCommand("template_reuse", {{"id", templateIds[id - 1]}});
  };
  // Three controls send the same settings. Typing in the exclusion field alone sends nothing until
  // Return or the apply button is pressed.
  exchangeTagsToggle.onClick = [this] { sendPresetIndexSettings(); };
  applyIndexButton.onClick = [this] { sendPresetIndexSettings(); };
  excludedBanksEditor.onReturnKey = [this] { sendPresetIndexSettings(); };
  copyLinkButton.onClick = [this] {
    if (inviteLinkEditor.getText().isNotEmpty() && clipboard != nullptr) clipboard(inviteLinkEditor.getText());
  };
  privateServerButton.onClick = [this] {
    // The page is read from the status again at the click and opened only if it equals the one the
    // panel last stored. If the destination changed in between, nothing opens.
    const juce::String page = statusProvider != nullptr ? statusProvider()["destination"]["hostingPage"].toString() : juce::String();
    if (page.isNotEmpty() && page == hostingPage) openInBrowser(page);
  };
  useCustomServerButton.onClick = [this] { requestServerSwitch(customServerEditor.getText().trim(), "custom server", true); };
  serverBox.onChange = [this] { chooseServerFromBox(); };
  stopAndSwitchButton.onClick = [this] { confirmServerSwitch(true); };
  // The pending row has to disappear from the layout, so cancelling is followed by a new one.
  cancelSwitchButton.onClick = [this] {
    cancelServerSwitch();
    resized();
  };
  accessLevelBox.onChange = [this] { applyAccessPreset(accessLevelBox.getSelectedId()); };
  // Changing any single permission marks the access as custom, so the preset shown does not claim
  // something the controls no longer say.
  for (juce::Button* toggle : {static_cast<juce::Button*>(&shareMediaToggle), static_cast<juce::Button*>(&shareRecentMidiToggle),
                               static_cast<juce::Button*>(&changeParametersToggle), static_cast<juce::Button*>(&applyTemplatesToggle)}) {
    toggle->onClick = [this] { markCustomAccess(); };
  }
  presetPermissionBox.onChange = [this] { markCustomAccess(); };
  templatePermissionBox.onChange = [this] {
    // Draft-only templates take the apply permission with them. The toggle is changed silently, so
    // its own handler does not run.
    if (templatePermissionBox.getSelectedId() == 1) applyTemplatesToggle.setToggleState(false, juce::dontSendNotification);
    markCustomAccess();
  };
  inviteTabButton.onClick = [this] { selectTab(0); };
  peopleTabButton.onClick = [this] { selectTabAndSend(1, "people", {}); };
  // Opening the tab starts from offset 0, whatever page was shown before.
  templatesTabButton.onClick = [this] { selectTabAndSend(2, "template_archive", {{"offset", 0}}); };
  advancedButton.onClick = [this] { toggleAdvanced(); };
}

// The timer is stopped first so that no callback meets a half-destroyed panel. The look is a
// member, so it must be detached before it is destroyed, or components would still point to it.
PluginSharePanel::~PluginSharePanel() {
  stopTimer();
  setLookAndFeel(nullptr);
}

// ---- views ---------------------------------------------------------------------------------------

void PluginSharePanel::selectTab(int tab) {
  activeTab = tab;
  cancelServerSwitch();
  // Laid out explicitly because setSize() calls resized() only when the size really changes. Going
  // from People to Templates keeps kHeight, and the old controls would otherwise stay on screen.
  resized();
  // The greater height applies only to the invitation tab with Advanced open. The toggle is left
  // alone on other tabs, so coming back restores that view.
  setSize(kWidth, activeTab == 0 && advancedButton.getToggleState() ? kAdvancedHeight : kHeight);
  timerCallback();
}

// The tab is switched before the command goes out, so the view is already in place when an answer
// arrives.
void PluginSharePanel::selectTabAndSend(int tab, const juce::String& action, std::initializer_list<Property> members) {
  selectTab(tab);
  sendCommand(action, members);
}

void PluginSharePanel::toggleAdvanced() {
  cancelServerSwitch();
  resized();
  // JUCE flips the toggle before it calls onClick, so this reads the new state.
  const bool on = advancedButton.getToggleState();
  advancedButton.setButtonText(on ? "Back to invitation" : "Advanced");
  setSize(kWidth, on ? kAdvancedHeight : kHeight);
  resized();
}

// ---- layout and painting ---------------------------------------------------------------------------

void PluginSharePanel::resized() {
  // Starts from everything hidden, and the view then shows what it needs. The tooltip window
  // manages its own visibility and is left out.
  for (juce::Component* child : getChildren()) {
    if (child != &tooltipWindow) child->setVisible(false);
  }
  // Each helper call cuts a strip off this rectangle, so the order of the calls is the layout.
  // Title, tabs and status with their gaps take 142 pixels below the margin of 22, and the body of
  // each view starts at y = 164.
  juce::Rectangle<int> area = getLocalBounds().reduced(22);
  place(titleLabel, top(area, 42));
  top(area, 12);

  juce::Rectangle<int> tabs = top(area, 32);
  place(inviteTabButton, left(tabs, 164));
  left(tabs, 6);
  place(peopleTabButton, left(tabs, 164));
  left(tabs, 6);
  place(templatesTabButton, tabs);
  inviteTabButton.setToggleState(activeTab == 0, juce::dontSendNotification);
  peopleTabButton.setToggleState(activeTab == 1, juce::dontSendNotification);
  templatesTabButton.setToggleState(activeTab == 2, juce::dontSendNotification);
  top(area, 12);

  juce::Rectangle<int> statusRow = top(area, 34);
  place(statusLabel, left(statusRow, 360));
  // The button gets what is left of the row after the status label's 360 pixels; when it is not
  // needed that space stays empty.
  if (showConnectDevice) place(connectDeviceButton, statusRow);
  top(area, 10);
  // Taken from the bottom before the views divide the rest, so the stop button keeps its place on
  // every tab.
  place(stopSharingButton, bottom(area, 38));

  // Shared by the plain invitation view and the Advanced view, which both have to offer the
  // pending server switch.
  const auto switchRow = [this](juce::Rectangle<int> row) {
    place(cancelSwitchButton, right(row, 75));
    right(row, 6);
    place(stopAndSwitchButton, row);
  };

  if (activeTab == 1) {
    juce::Rectangle<int> heading = top(area, 30);
    place(refreshPeopleButton, right(heading, 82));
    place(peopleHeadingLabel, heading);
    // The strips below the list are cut off first, from the bottom up: gap, invite row, note. With
    // the heading and its gap they use 115 pixels, and the guest list gets all that remains.
    bottom(area, 8);
    juce::Rectangle<int> invites = bottom(area, 32);
    place(disableInviteButton, right(invites, 118));
    right(invites, 6);
    place(inviteBox, invites);
    place(peopleNoteLabel, bottom(area, 40));
    top(area, 5);
    place(guestList, area);
  } else if (activeTab == 2) {
    juce::Rectangle<int> list = top(area, 34);
    place(refreshTemplateListButton, right(list, 80));
    right(list, 8);
    place(savedTemplateBox, list);
    top(area, 12);
    juce::Rectangle<int> paging = top(area, 34);
    place(previousPageButton, left(paging, 42));
    left(paging, 6);
    place(nextPageButton, left(paging, 42));
    left(paging, 8);
    place(copyTemplateButton, paging);
  } else if (!advancedButton.getToggleState()) {
    juce::Rectangle<int> server = top(area, 34);
    place(serverLabel, left(server, 62));
    place(refreshServerListButton, right(server, 78));
    right(server, 6);
    place(serverBox, server);
    juce::Rectangle<int> note = top(area, 30);
    // The pending switch takes over the row of the note and the hosting button, so the controls
    // below do not move.
    if (switchPending()) {
      switchRow(note);
    } else {
      // Shown only while a hosting page is known. It is placed before the note, which then fills
      // the remaining width.
      if (hostingPage.isNotEmpty()) place(privateServerButton, right(note, 148));
      place(serverNoteLabel, note);
    }
    top(area, 4);
    place(shareScopeBox, top(area, 38));
    top(area, 12);
    juce::Rectangle<int> access = top(area, 38);
    place(accessLevelBox, left(access, 248));
    left(access, 8);
    place(linkExpiryBox, access);
    top(area, 12);
    const juce::Rectangle<int> joins = top(area, 34);
    // Takes its x and width from the boxes above to keep the two columns aligned, so those boxes
    // must already have their bounds.
    place(maxJoinsLabel, {accessLevelBox.getX(), joins.getY(), accessLevelBox.getWidth(), joins.getHeight()});
    place(maxJoinsSlider, {linkExpiryBox.getX(), joins.getY(), linkExpiryBox.getWidth(), joins.getHeight()});
    top(area, 10);
    place(advancedButton, top(area, 30));
    top(area, 18);
    place(createInviteButton, top(area, 42));
    top(area, 10);
    juce::Rectangle<int> link = top(area, 34);
    place(copyLinkButton, right(link, 96));
    right(link, 8);
    place(inviteLinkEditor, link);
  } else {
    place(advancedButton, top(area, 30));
    top(area, 8);
    juce::Rectangle<int> custom = top(area, 32);
    place(useCustomServerButton, right(custom, 108));
    right(custom, 8);
    place(customServerEditor, custom);
    top(area, 4);
    // Here the row has no place reserved: it is cut off only while a switch is pending, and
    // everything below then moves down by 30 pixels.
    if (switchPending()) switchRow(top(area, 30));
    top(area, 4);
    place(changeParametersToggle, top(area, 28));
    juce::Rectangle<int> media = top(area, 28);
    // Integer division gives an odd pixel to the right half: a width of 501 splits into 250 and
    // 251.
    place(shareMediaToggle, left(media, media.getWidth() / 2));
    place(shareRecentMidiToggle, media);
    place(templatePermissionBox, top(area, 30));
    top(area, 6);
    place(presetPermissionBox, top(area, 30));
    place(applyTemplatesToggle, top(area, 28));
    place(exchangeTagsToggle, top(area, 30));
    juce::Rectangle<int> index = top(area, 30);
    place(applyIndexButton, right(index, 80));
    right(index, 6);
    place(excludedBanksEditor, index);
    // worldStatusLabel is not placed in any view, so its text is shown through this tooltip, which
    // is put together again whenever the Advanced view is laid out.
    applyTemplatesToggle.setTooltip(worldStatusLabel.getText() + " Apply permission does not automatically apply a template.");
  }
}

void PluginSharePanel::paint(juce::Graphics& g) {
  // The gradient runs to the current height, so it spans the panel at both of its sizes.
  g.setGradientFill(juce::ColourGradient(juce::Colour(0xff48256b), 0.0f, 0.0f, juce::Colour(0xff09080f), 0.0f,
                                         static_cast<float>(getHeight()), false));
  g.fillAll();
  const int width = getWidth();
  // The dots take a remainder by the width, which must not be zero.
  if (width <= 0) return;
  // Positions come from the index alone, so repaints at the same width draw the same dots. At
  // width 400, index 3 gives x = 442 % 400 = 42 and y = 152 % 94 = 58, with diameter 3 and opacity
  // 0.24. The remainder by 94 keeps the dots in the top band.
  for (int index = 0; index < 17; ++index) {
    const int x = (31 + 137 * index) % width;
    const int y = (11 + 47 * index) % 94;
    const float diameter = index % 3 == 0 ? 3.0f : 1.5f;
    g.setColour(juce::Colour(0xffe2c3ff).withAlpha(0.12f + 0.04f * static_cast<float>(index % 4)));
    g.fillEllipse(static_cast<float>(x), static_cast<float>(y), diameter, diameter);
  }
}

}  // namespace brindlex::plugin_editor
