// The share panel against scripted status objects: what each status shows, the exact command
// objects the controls send, the guest list, the layout of the views and the look.
#include "brindlex/plugin_editor/share_panel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brindlex/test_support/connected_display.hpp"
// Xlib names an event type so.
#undef KeyPress

namespace juce {
// JUCE keeps this function inside its events module and does not declare it in its public headers,
// so the declaration is repeated here. It must match JUCE's own signature exactly or the test will
// not link. Passing true makes it return false as soon as nothing is pending, which is what lets
// drain() end.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace brindlex::plugin_editor {

// The panel's controls, for the tests that read and drive them.
struct SharePanelInspector {
  // Held by reference, so an inspector must not outlive the panel. The accessors hand back the
  // live controls, not snapshots: a test can take one inspector at its start and still read
  // current texts and states through it after later ticks.
  PluginSharePanel& panel;
  juce::Label& status() { return panel.statusLabel; }
  juce::Label& title() { return panel.titleLabel; }
  juce::Label& serverNote() { return panel.serverNoteLabel; }
  juce::Label& worldStatus() { return panel.worldStatusLabel; }
  juce::Label& templateNote() { return panel.templateNoteLabel; }
  juce::ComboBox& servers() { return panel.serverBox; }
  juce::ComboBox& invites() { return panel.inviteBox; }
  juce::ComboBox& templates() { return panel.savedTemplateBox; }
  juce::ComboBox& access() { return panel.accessLevelBox; }
  juce::ComboBox& templatePermission() { return panel.templatePermissionBox; }
  juce::ComboBox& presetPermission() { return panel.presetPermissionBox; }
  juce::ComboBox& expiry() { return panel.linkExpiryBox; }
  juce::ComboBox& scope() { return panel.shareScopeBox; }
  juce::TextButton& createInvite() { return panel.createInviteButton; }
  juce::TextButton& connectDevice() { return panel.connectDeviceButton; }
  juce::TextButton& disableInvite() { return panel.disableInviteButton; }
  juce::TextButton& refreshPeople() { return panel.refreshPeopleButton; }
  juce::TextButton& refreshServers() { return panel.refreshServerListButton; }
  juce::TextButton& useCustom() { return panel.useCustomServerButton; }
  juce::TextButton& stopAndSwitch() { return panel.stopAndSwitchButton; }
  juce::TextButton& cancelSwitch() { return panel.cancelSwitchButton; }
  juce::TextButton& copyTemplate() { return panel.copyTemplateButton; }
  juce::TextButton& refreshTemplates() { return panel.refreshTemplateListButton; }
  juce::TextButton& previousPage() { return panel.previousPageButton; }
  juce::TextButton& nextPage() { return panel.nextPageButton; }
  juce::TextButton& stopSharing() { return panel.stopSharingButton; }
  juce::TextButton& copyLink() { return panel.copyLinkButton; }
  juce::TextButton& privateServer() { return panel.privateServerButton; }
  juce::TextButton& advanced() { return panel.advancedButton; }
  juce::TextButton& inviteTab() { return panel.inviteTabButton; }
  juce::TextButton& peopleTab() { return panel.peopleTabButton; }
  juce::TextButton& templatesTab() { return panel.templatesTabButton; }
  juce::TextButton& applyIndex() { return panel.applyIndexButton; }
  juce::ToggleButton& media() { return panel.shareMediaToggle; }
  juce::ToggleButton& recentMidi() { return panel.shareRecentMidiToggle; }
  juce::ToggleButton& applyTemplates() { return panel.applyTemplatesToggle; }
  juce::ToggleButton& changeParameters() { return panel.changeParametersToggle; }
  juce::ToggleButton& exchangeTags() { return panel.exchangeTagsToggle; }
  juce::TextEditor& customServer() { return panel.customServerEditor; }
  juce::TextEditor& excludedBanks() { return panel.excludedBanksEditor; }
  juce::TextEditor& inviteLink() { return panel.inviteLinkEditor; }
  juce::Slider& maxJoins() { return panel.maxJoinsSlider; }
  ShareGuestList& guests() { return panel.guestList; }
  bool pending() const { return panel.switchPending(); }
};

namespace {

// JUCE's parser answers malformed text with a void value instead of an error. A typo in a test's
// JSON therefore looks like a worker that has not reported yet, which is worth checking first when
// a test unexpectedly sees the waiting texts.
juce::var parse(const std::string& text) { return juce::JSON::parse(juce::String(text)); }
// Compact JSON text, members in their order: what the processor writes for the worker.
std::string line(const juce::var& value) {
  // Objects are written by recursion with members in insertion order, so the expected strings in
  // the tests pin the order of a command's members as well as their values. Adding or moving a
  // member in a command means updating those strings.
  if (juce::DynamicObject* object = value.getDynamicObject()) {
    std::string text = "{";
    for (const auto& member : object->getProperties()) {
      // The text starts as the single opening brace, so a size above 1 means a member is already
      // written and a comma is due. An object without members comes out as {}. The array branch
      // uses the same test for its separators.
      if (text.size() > 1) text += ",";
      text += juce::JSON::toString(member.name.toString()).toStdString() + ":" + line(member.value);
    }
    return text + "}";
  }
  if (const juce::Array<juce::var>* array = value.getArray()) {
    std::string text = "[";
    for (const juce::var& element : *array) text += (text.size() > 1 ? "," : "") + line(element);
    return text + "]";
  }
  // Strings, numbers, booleans and void end up here. JUCE adds the quotes and escapes for strings,
  // and true keeps the result on one line.
  return juce::JSON::toString(value, true).toStdString();
}

// A paired, ready share on the public server with this synth attached: what the controls need to
// be usable.
std::string ready_status(const std::string& extra = {}) {
  // The object is left open so that extra can add members before the closing brace. A non-empty
  // extra must therefore begin with a comma, as in ,"busy":true.
  return R"({"paired":true,"source":"src-1","destination":{"id":"public","kind":"public","label":"Public","available":true,"revision":3,"servers":[]},"canManagePeople":true,"canReuseTemplate":true)" +
         extra + "}";
}

// Drives one panel by hand. The test sets status, a tick makes the panel read it, and the
// commands, opened pages and copied texts land in vectors in the order they happened. Tests clear
// a vector before a step when they want to compare the whole of it, which also catches a command
// sent twice.
class SharePanel : public test_support::ConnectedDisplayTest {
 protected:
  static void SetUpTestSuite() {
    // The display comes first because JUCE's GUI start-up needs it, and the teardown goes in
    // reverse order. Without a display juce_ stays null, and deleting a null pointer there does
    // nothing.
    ConnectedDisplayTest::SetUpTestSuite();
    if (display_ != nullptr) juce_ = new juce::ScopedJuceInitialiser_GUI();
  }
  static void TearDownTestSuite() {
    delete juce_;
    juce_ = nullptr;
    ConnectedDisplayTest::TearDownTestSuite();
  }
  void SetUp() override {
    ConnectedDisplayTest::SetUp();
    // A skip in the base SetUp does not stop this function by itself. Without the return a panel
    // would be built although JUCE may not have been started.
    if (IsSkipped()) return;
    // Both callbacks capture the fixture: the first is how the panel reads the current status, the
    // second is where its commands go. Its return value tells the panel whether the command was
    // accepted, and accept lets a test refuse one.
    panel = std::make_unique<PluginSharePanel>([this] { ++reads; return status; },
                                               [this](const juce::var& command) {
                                                 // Turned into text at once, so the record does not
                                                 // depend on the command object after the call.
                                                 sent.push_back(line(command));
                                                 return accept;
                                               });
    // With the panel's own timer stopped, ticks come only from explicit timerCallback() calls. A
    // timer left running could slip in a tick while drain() dispatches messages, which would upset
    // tick counts and the tests that change status between two ticks.
    panel->stopTimer();
    // Replaces the real browser launch and, on the next line, the real clipboard, so a test run
    // touches neither and can compare exactly what would have gone there.
    panel->setBrowserSeam([this](const juce::String& url) { opened.push_back(url.toStdString()); });
    panel->setClipboardSeam([this](const juce::String& text) { copied.push_back(text.toStdString()); });
  }
  void TearDown() override {
    // The panel goes first and the queue is emptied afterwards, so messages still posted for its
    // controls are consumed here and do not spill into the next test.
    panel.reset();
    drain();
  }

  // Runs what the toolkit has queued (a button's click is a posted message).
  static void drain() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
  }
  static void press(juce::Button& button) {
    // triggerClick() only posts a message, so without the drain the click would not have happened
    // when the test checks its result. JUCE ignores the click when the button is disabled at
    // delivery, so a press that sends something also shows that the button was enabled.
    button.triggerClick();
    drain();
  }
  // Changes the status and runs one tick, so the panel has seen it. Tests that assign status
  // without a tick do so on purpose: they set up a worker that has moved on since the panel last
  // looked.
  void show(const std::string& json) {
    status = parse(json);
    panel->timerCallback();
  }
  SharePanelInspector look() { return SharePanelInspector{*panel}; }

  // Shared by the tests of the suite, so JUCE starts once and not for each test. A raw pointer
  // lets the teardown choose the moment of deletion, before the display goes away.
  static inline juce::ScopedJuceInitialiser_GUI* juce_ = nullptr;
  juce::var status;
  bool accept = true;
  int reads = 0;
  std::vector<std::string> sent;
  std::vector<std::string> opened;
  std::vector<std::string> copied;
  // Declared last so that it is destroyed before the members its callbacks use, even if TearDown()
  // has not reset it.
  std::unique_ptr<PluginSharePanel> panel;
};

// ---- status display --------------------------------------------------------------------------

TEST_F(SharePanel, AVoidStatusWaitsForTheWorkerWithEveryListEmptyAndTheControlsOff) {
  // Each list gets an entry first, so the later zero counts show that a void status clears them,
  // and not merely that they started empty.
  show(R"({"links":[{"linkId":"a","uses":1}],"library":{"entries":[{"id":"t","title":"T","revision":1}]},"people":[{"memberId":"m1234567","username":"Ana"}],"peopleStatus":"current"})");
  ASSERT_EQ(look().invites().getNumItems(), 1);
  status = juce::var();
  panel->timerCallback();
  auto p = look();
  EXPECT_EQ(p.status().getText(), "Waiting for the sharing worker...");
  EXPECT_EQ(p.invites().getNumItems(), 0);
  EXPECT_EQ(p.templates().getNumItems(), 0);
  EXPECT_EQ(p.guests().rowCount(), 0);
  EXPECT_EQ(p.guests().emptyText().getText(), "No guests with access.");
  ASSERT_EQ(p.servers().getNumItems(), 1);
  EXPECT_EQ(p.servers().getItemText(0), "Public server");
  EXPECT_EQ(p.serverNote().getText(), "Waiting for the matching host runtime...");
  for (juce::Component* control : std::initializer_list<juce::Component*>{&p.createInvite(), &p.connectDevice(), &p.servers(), &p.useCustom(),
                                                                         &p.refreshServers(), &p.refreshPeople(), &p.refreshTemplates()}) {
    EXPECT_FALSE(control->isEnabled()) << control->getTitle() << " " << control->getName();
  }
}

// The rows cover how the parts combine. An error is joined to the phase with its underscores
// turned into spaces, so stopped with source_retired reads "stopped / source retired". A message
// replaces both the bare phase and the approval text. The wait for the synth's controls shows only
// for a running, paired share that has neither a source nor busy set.
TEST_F(SharePanel, TheStatusLineFollowsPhaseErrorPairingAndMessage) {
  const struct {
    const char* status;
    const char* line;
  } cases[] = {
      {R"({"phase":"stopped","error":"sharing_worker_stopped"})", "stopped / sharing worker stopped"},
      {R"({"phase":"stopped","error":"source_retired"})", "stopped / source retired"},
      {R"({"phase":"unavailable","message":"Load a synth inside Brindlex to share it."})", "Load a synth inside Brindlex to share it."},
      {R"({"phase":"running","paired":true})", "Connected. Waiting for this synth's controls..."},
      {R"({"phase":"running","paired":true,"busy":true})", "running"},
      {R"({"phase":"running","paired":true,"source":"s"})", "running"},
      {R"({"phase":"pairing","pairing":{"url":"https://example.test/approve","code":"4821"}})", "Approve this device. Code: 4821"},
      {R"({"phase":"pairing","pairing":{"url":"https://x"},"message":"Later text wins."})", "Later text wins."},
  };
  for (const auto& row : cases) {
    show(row.status);
    EXPECT_EQ(look().status().getText(), row.line) << row.status;
  }
  // One button serves both steps of pairing: while the status carries a pairing page it leads to
  // that page, otherwise it starts the pairing. The second status drops the pairing object, and
  // the text goes back.
  show(R"({"pairing":{"url":"https://example.test/approve","code":"1"}})");
  EXPECT_EQ(look().connectDevice().getButtonText(), "Open approval");
  show(R"({"paired":false})");
  EXPECT_EQ(look().connectDevice().getButtonText(), "Connect device");
  // The empty string and the number 7 are dropped without leaving a stray separator, so four
  // entries give two names.
  show(R"({"onlineNames":["Ana","",7,"Bo"]})");
  EXPECT_EQ(look().title().getText(), "Online: Ana, Bo");
  EXPECT_EQ(look().title().getTooltip(), "Guests online: Ana, Bo");
}

TEST_F(SharePanel, BusyDisablesMostControls) {
  // The extras make each control in the list below usable at once: a live link for disabling,
  // offset 32 so there is a page before this one, hasNext for the page after it, and an entry to
  // select for copying.
  const std::string links = R"(,"links":[{"linkId":"l1","uses":0}],"library":{"offset":32,"hasNext":true,"entries":[{"id":"t1","title":"Pad","revision":2}]})";
  show(ready_status(links));
  auto p = look();
  // Copying needs a chosen template. The choice is made without a notification, so it takes the
  // explicit tick below for the panel to notice it and enable the copy button.
  p.templates().setSelectedId(1, juce::dontSendNotification);
  panel->timerCallback();
  const std::initializer_list<juce::Component*> controls{&p.createInvite(), &p.disableInvite(), &p.refreshPeople(), &p.servers(),
                                                         &p.useCustom(), &p.refreshServers(), &p.stopAndSwitch(), &p.copyTemplate(),
                                                         &p.templates(), &p.previousPage(), &p.nextPage(), &p.refreshTemplates(),
                                                         &p.applyTemplates()};
  int index = 0;
  for (juce::Component* control : controls) EXPECT_TRUE(control->isEnabled()) << "control " << index++;
  // Only busy differs from the status above, so a control that goes off here went off because of
  // it. The links and entries are unchanged.
  show(ready_status(links + R"(,"busy":true)"));
  index = 0;
  for (juce::Component* control : controls) EXPECT_FALSE(control->isEnabled()) << "control " << index++;
  EXPECT_TRUE(p.stopSharing().isEnabled()) << "stopping stays possible";
}

TEST_F(SharePanel, TheInvitationListSkipsRevokedLinksAndKeepsTheSelectionById) {
  // Link a is revoked and left out, and the numbering counts only the links shown, so b becomes
  // Invite 1. The uses of c arrive as the string "3" and still read as 3 joins.
  show(R"({"links":[{"linkId":"a","uses":2,"revoked":true},{"linkId":"b","uses":0},{"linkId":"c","uses":"3"},{"linkId":"d","uses":1}]})");
  auto p = look();
  ASSERT_EQ(p.invites().getNumItems(), 3);
  EXPECT_EQ(p.invites().getItemText(0), "Invite 1 / 0 joins");
  EXPECT_EQ(p.invites().getItemText(1), "Invite 2 / 3 joins");
  EXPECT_EQ(p.invites().getItemText(2), "Invite 3 / 1 joins");
  EXPECT_EQ(p.invites().getSelectedId(), 0) << "several links: nothing chosen for the user";

  // An unchanged list leaves the user's pick alone; a rebuild keeps it by link id.
  p.invites().setSelectedId(2, juce::dontSendNotification);
  // A tick with the same links must not rebuild the box, or the user's choice would be disturbed
  // at each tick.
  panel->timerCallback();
  EXPECT_EQ(p.invites().getSelectedId(), 2);
  show(R"({"links":[{"linkId":"b","uses":0,"revoked":true},{"linkId":"c","uses":"4"},{"linkId":"d","uses":1}]})");
  // Item 2 was c. With b revoked c moves up to item 1, and the selection follows it there because
  // it is matched by link id. Matching by position would have left d selected, which is now item
  // 2.
  EXPECT_EQ(p.invites().getSelectedId(), 1);
  EXPECT_EQ(p.invites().getText(), "Invite 1 / 4 joins");

  // A lone live link is chosen when nothing was.
  show(R"({"links":[]})");
  show(R"({"links":[{"linkId":"z","uses":0}]})");
  // The empty list shown in between removes the earlier selection of c, so z is chosen because it
  // is the only live link and not because something was carried over.
  EXPECT_EQ(p.invites().getSelectedId(), 1);
}

TEST_F(SharePanel, TheServerListNamesEveryStateOfAPrivateServer) {
  // One server for each state, the last with a status the panel has no special text for, which
  // falls back to unavailable. The server in use is Public throughout this first status.
  show(R"({"destination":{"id":"public","available":true,"revision":1,"servers":[
           {"id":"s1","label":"Studio","location":"Berlin","status":"ready"},
           {"id":"s2","label":"Loft","location":"Oslo","status":"starting"},
           {"id":"s3","label":"Attic","location":"Rome","status":"suspended"},
           {"id":"s4","label":"Cellar","location":"Lima","status":"broken"}]}})");
  auto p = look();
  const char* expected[] = {"Public server", "Private: Studio - Berlin", "Private: Loft - Oslo (setting up)",
                            "Private: Attic - Rome (subscription inactive)", "Private: Cellar - Lima (unavailable)"};
  ASSERT_EQ(p.servers().getNumItems(), 5);
  for (int index = 0; index < 5; ++index) EXPECT_EQ(p.servers().getItemText(index), expected[index]);
  // isItemEnabled() takes the item's id, which starts at 1, while getItemText() takes a position,
  // which starts at 0. Id 2 is therefore Studio and id 3 is Loft, the text at position 2.
  EXPECT_TRUE(p.servers().isItemEnabled(2));
  EXPECT_FALSE(p.servers().isItemEnabled(3)) << "a server setting up cannot be chosen";
  EXPECT_EQ(p.servers().getSelectedId(), 1);
  EXPECT_EQ(p.serverNote().getText(), "");

  // The private server in use went away while its own entry still says ready.
  show(R"({"destination":{"id":"s1","kind":"private","label":"Studio","available":false,"revision":2,"servers":[
           {"id":"s1","label":"Studio","location":"Berlin","status":"ready"}]}})");
  // Public, the Studio entry and one added placeholder. The placeholder is selected although it is
  // disabled: it shows where the session still belongs without offering it as a choice, and the
  // panel does not fall back to Public on its own.
  ASSERT_EQ(p.servers().getNumItems(), 3);
  EXPECT_EQ(p.servers().getItemText(2), "Previous private server (unavailable)");
  EXPECT_FALSE(p.servers().isItemEnabled(3));
  EXPECT_EQ(p.servers().getSelectedId(), 3);
  EXPECT_EQ(p.serverNote().getText(), "Private server unavailable. Your session will not switch to Public.");

  const struct {
    const char* destination;
    const char* note;
  } notes[] = {
      {R"({"id":"public","available":true,"directory":"project_changed"})", "Closing the previous project's share. Stop sharing to retry."},
      {R"({"id":"public","available":true,"directory":"unavailable"})", "Private server list unavailable. Refresh to retry."},
      {R"({"id":"public","available":true,"directory":"pairing_required"})", "Connect your device on Public to see your private servers."},
      {R"({"id":"public","available":true,"directory":"loading"})", "Checking private servers..."},
      {R"({"id":"public","available":true})", "No private servers on this account."},
      {R"({"id":"custom","label":"my.example","available":true,"servers":[{"id":"s1","status":"ready"}]})", ""},
  };
  // The directory value picks the note. Without one, an empty server list gives the note about the
  // account, while a list with an entry gives none. The last row leaves the panel on the custom
  // server, which the two checks after the loop rely on.
  for (const auto& row : notes) {
    show(std::string(R"({"destination":)") + row.destination + "}");
    EXPECT_EQ(p.serverNote().getText(), row.note) << row.destination;
  }
  EXPECT_EQ(p.servers().getItemText(p.servers().getNumItems() - 1), "my.example") << "a custom server is listed by its label";
  // Ids run from 1 in list order, so the id of the last item equals the item count: Public, s1 and
  // my.example make 3.
  EXPECT_EQ(p.servers().getSelectedId(), p.servers().getNumItems());
}

// The order of the rules shows in the rows that set both objects. An applied template wins over an
// owner still waiting for setup, and a connected owner wins over a lost template connection. The
// same lost connection without that owner gives the unavailable text.
TEST_F(SharePanel, TheWorldStatusFollowsTheFirstRuleThatHolds) {
  const struct {
    const char* worlds;
    const char* text;
  } cases[] = {
      {R"("templateWorld":{"stage":"applied"},"worldOwner":{"reason":"waiting_for_world_setup"})", "VRChat: template receipt confirmed."},
      {R"("templateWorld":{"stage":"connecting"})", "VRChat: waiting for the world's receipt..."},
      {R"("templateWorld":{"reason":"world_source_unavailable"})", "VRChat: select this synth in the running world, then retry Apply."},
      {R"("worldOwner":{"reason":"waiting_for_world_setup"})", "VRChat: press Host this instance in the world to connect."},
      {R"("worldOwner":{"reason":"waiting_for_running_world"})", "VRChat: waiting for your running world."},
      {R"("worldOwner":{"reason":"world_setup_unconfirmed"})", "VRChat: setup not confirmed. Press Host this instance; check MIDI if it persists."},
      {R"("worldOwner":{"reason":"world_client_changed"})", "VRChat: client changed; reconnecting without replaying old input."},
      {R"("worldOwner":{"reason":"world_media_approval_required"})", "VRChat: enable media sharing for automatic world setup."},
      {R"("worldOwner":{"stage":"connected"},"templateWorld":{"reason":"world_connection_lost"})", "VRChat: world owner available. Apply a saved template from the website."},
      {R"("templateWorld":{"reason":"running_world_unavailable"})", "VRChat: running-world connection unavailable. Apply was not confirmed."},
      {R"("templateWorld":{"reason":"world_connection_lost"})", "VRChat: running-world connection unavailable. Apply was not confirmed."},
      {R"("worldOwner":{"stage":"starting"})", "VRChat: waiting for a template Apply request."},
  };
  // The loop ends with the owner starting, and that status stays in place for the tooltip check
  // below. Reordering the rows would change the text expected there.
  for (const auto& row : cases) {
    show(std::string("{") + row.worlds + "}");
    EXPECT_EQ(look().worldStatus().getText(), row.text) << row.worlds;
  }
  // The label itself is never shown; its text reaches the user through the Advanced tooltip.
  press(look().advanced());
  EXPECT_FALSE(look().worldStatus().isVisible());
  EXPECT_EQ(look().applyTemplates().getTooltip(),
            "VRChat: waiting for a template Apply request. Apply permission does not automatically apply a template.");
}

TEST_F(SharePanel, TheTemplatePageAndItsReceipt) {
  // Two entries and no receipt, so neither is chosen automatically.
  show(ready_status(R"(,"library":{"offset":0,"loaded":true,"entries":[{"id":"t1","title":"Pad","revision":2},{"id":"t2","title":"Bass","revision":7}]})"));
  auto p = look();
  ASSERT_EQ(p.templates().getNumItems(), 2);
  EXPECT_EQ(p.templates().getItemText(1), "Bass / revision 7");
  EXPECT_FALSE(p.copyTemplate().isEnabled()) << "nothing chosen";
  // Item id 2 is the second entry, t2. The command below identifies the template by its id and
  // carries no revision.
  p.templates().setSelectedId(2, juce::dontSendNotification);
  panel->timerCallback();
  EXPECT_TRUE(p.copyTemplate().isEnabled());
  press(p.copyTemplate());
  EXPECT_EQ(sent.back(), R"({"action":"template_reuse","id":"t2"})");
  // Only the revision of t2 differs, 7 to 8, yet the selection goes although t2 is still listed.
  // The invitation list behaves differently and keeps its choice by id, so the two must not share
  // one rebuild rule.
  show(ready_status(R"(,"library":{"offset":0,"loaded":true,"receipt":{"templateId":"t2"},"entries":[{"id":"t1","title":"Pad","revision":2},{"id":"t2","title":"Bass","revision":8}]})"));
  EXPECT_EQ(p.templates().getSelectedId(), 0) << "changed entries drop the selection";
  EXPECT_FALSE(p.copyTemplate().isEnabled());
  EXPECT_EQ(p.copyTemplate().getButtonText(), "Copied");
  EXPECT_EQ(p.templateNote().getText(), "Copied. Open Session templates in the website editor.");
  // A page with neither entries nor a receipt. The button returns to its normal text, which shows
  // that "Copied" belongs to the receipt in the current status and is not remembered.
  show(ready_status(R"(,"library":{"offset":32,"loaded":true,"entries":[]})"));
  EXPECT_EQ(p.templateNote().getText(), "No saved templates on this page.");
  EXPECT_EQ(p.copyTemplate().getButtonText(), "Copy to this session");
}

TEST_F(SharePanel, ThePresetIndexSettingsAreShownOnceAndThenOnlyWhenTheyChange) {
  show(R"({"presetIndexSettings":{"community":true,"excludedBanks":["Factory","User A"]}})");
  auto p = look();
  EXPECT_TRUE(p.exchangeTags().getToggleState());
  EXPECT_EQ(p.excludedBanks().getText(), "Factory; User A");
  // Stands in for a user halfway through editing the field. If the panel wrote the settings back
  // at each tick, the text would be lost before it could be applied.
  p.excludedBanks().setText("typing", juce::dontSendNotification);
  panel->timerCallback();
  EXPECT_EQ(p.excludedBanks().getText(), "typing") << "the same settings leave the user's text alone";
  show(R"({"presetIndexSettings":{"community":false,"excludedBanks":[]}})");
  EXPECT_FALSE(p.exchangeTags().getToggleState());
  EXPECT_EQ(p.excludedBanks().getText(), "");
}

// ---- commands ----------------------------------------------------------------------------------

TEST_F(SharePanel, TheFormAsBuiltAndAfterReadOnlySendsTheseInvitations) {
  // No control is touched before the first press, so the first expected command fixes the form's
  // initial values. A changed default in the panel shows up here.
  show(ready_status());
  auto p = look();
  press(p.createInvite());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            R"({"action":"generate","write":true,"wholeSession":true,"media":true,"recentMidi":false,"templates":"edit","applyTemplate":true,"presets":"edit","tracks":[],"lifetimeSeconds":0,"maxMembers":8,"maxUses":5})");
  EXPECT_EQ(p.status().getText(), "Working...");
  // An accepted command locks the form until the next tick, which keeps a second click from
  // sending it twice. That is why the test runs a tick before it presses again.
  EXPECT_FALSE(p.createInvite().isEnabled());

  // The preset acts through its change handler, which sets the template, preset and apply
  // permissions, so it needs the notification. Expiry, scope and joins are simply read when the
  // button is pressed. Item 2 gives 3600 seconds and selected tracks, 12 becomes maxUses, and
  // maxMembers stays at 8.
  p.access().setSelectedId(1, juce::sendNotificationSync);
  p.expiry().setSelectedId(2, juce::dontSendNotification);
  p.scope().setSelectedId(2, juce::dontSendNotification);
  p.maxJoins().setValue(12.0, juce::dontSendNotification);
  panel->timerCallback();
  press(p.createInvite());
  EXPECT_EQ(sent.back(),
            R"({"action":"generate","write":false,"wholeSession":false,"media":true,"recentMidi":false,"templates":"read","applyTemplate":false,"presets":"read","tracks":[],"lifetimeSeconds":3600,"maxMembers":8,"maxUses":12})");
  // A permission touched by hand turns the preset to Custom and keeps the rest.
  press(p.recentMidi());
  // Item 3 is Custom. The command below differs from the one before only in recentMidi, which
  // shows that the move to Custom did not reset the other permissions.
  EXPECT_EQ(p.access().getSelectedId(), 3);
  panel->timerCallback();
  press(p.createInvite());
  EXPECT_EQ(sent.back(),
            R"({"action":"generate","write":false,"wholeSession":false,"media":true,"recentMidi":true,"templates":"read","applyTemplate":false,"presets":"read","tracks":[],"lifetimeSeconds":3600,"maxMembers":8,"maxUses":12})");
  // Drafts-only templates turn applying off, and the toggle cannot be turned back on.
  p.access().setSelectedId(2, juce::sendNotificationSync);
  p.templatePermission().setSelectedId(1, juce::sendNotificationSync);
  // The edit preset was chosen just before, and it allows applying, so the false here comes from
  // the change of template permission. The same change moves the preset to Custom, as a click on a
  // toggle does.
  EXPECT_FALSE(p.applyTemplates().getToggleState());
  EXPECT_EQ(p.access().getSelectedId(), 3);
  panel->timerCallback();
  EXPECT_FALSE(p.applyTemplates().isEnabled());
}

TEST_F(SharePanel, ExcludedBanksDropBlankPiecesAndTrimTheRest) {
  const struct {
    // The first row splits at the semicolons into five pieces: Factory with spaces around it, a
    // lone space, User A, an empty piece and Drums. The two blank ones go and the rest are trimmed
    // at the ends only, so the space inside User A stays.
    const char* typed;
    const char* banks;
  } cases[] = {{" Factory ; ;User A;;  Drums  ", R"(["Factory","User A","Drums"])"}, {" ; ;; ", "[]"}, {"", "[]"}, {"One", R"(["One"])"}};
  // No share is shown first, so these presses also cover index settings being sent while the
  // status is still void.
  auto p = look();
  for (const auto& row : cases) {
    p.excludedBanks().setText(row.typed, juce::dontSendNotification);
    press(p.applyIndex());
    EXPECT_EQ(sent.back(), std::string(R"({"action":"preset-index-settings","community":false,"excludedBanks":)") + row.banks + "}") << row.typed;
  }
  // The toggle sends its state after the click; Return in the editor sends too.
  press(p.exchangeTags());
  // The bank name is left over from the last row of the table: clicking the toggle sends the whole
  // settings, including what the editor holds at that moment.
  EXPECT_EQ(sent.back(), R"({"action":"preset-index-settings","community":true,"excludedBanks":["One"]})");
  sent.clear();
  p.excludedBanks().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
  // Passing the key straight to the editor avoids the need for keyboard focus. JUCE's editor posts
  // its Return notification as a message, so the command exists only after the drain.
  drain();
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"preset-index-settings","community":true,"excludedBanks":["One"]})"});
}

TEST_F(SharePanel, TemplatePagesMoveByThirtyTwoAndNeverBelowZero) {
  auto p = look();
  // From 20 a step of 32 back would give -12, and the panel sends 0.
  show(ready_status(R"(,"library":{"offset":20,"hasNext":true})"));
  press(p.previousPage());
  EXPECT_EQ(sent.back(), R"({"action":"template_archive","offset":0})");
  show(ready_status(R"(,"library":{"offset":64,"hasNext":true})"));
  press(p.nextPage());
  EXPECT_EQ(sent.back(), R"({"action":"template_archive","offset":96})");
  // The offset comes from the status, not from the last request. The status still says 64, so a
  // refresh asks for 64 even though page 96 has just been requested. Opening the tab starts again
  // from 0.
  press(p.refreshTemplates());
  EXPECT_EQ(sent.back(), R"({"action":"template_archive","offset":64})");
  press(p.templatesTab());
  EXPECT_EQ(sent.back(), R"({"action":"template_archive","offset":0})");
}

TEST_F(SharePanel, TheServerSwitchTakesTwoStepsWhileAShareIsLiveAndAStaleRevisionSendsNothing) {
  const std::string servers = R"("servers":[{"id":"s1","label":"Studio","location":"Berlin","status":"ready"}])";
  // Builds a status on Public with the one private server s1. Two things vary: active says whether
  // a share is live and so decides between switching at once and asking first, and revision is the
  // number a command has to quote as expected.
  const auto destination = [&](bool active, int revision) {
    return std::string(R"({"paired":true,"destination":{"id":"public","available":true,"active":)") + (active ? "true" : "false") +
           R"(,"revision":)" + std::to_string(revision) + "," + servers + "}}";
  };
  auto p = look();
  // The server in use: nothing.
  show(destination(false, 4));
  p.servers().setSelectedId(1, juce::sendNotificationSync);
  EXPECT_TRUE(sent.empty());
  // No share live: at once, not stopping first; the box keeps showing the server in use.
  p.servers().setSelectedId(2, juce::sendNotificationSync);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"select_server","id":"s1","expected":4,"stopFirst":false})"});
  // JUCE's box reports a change only when the selection really differs. Going back to item 1 is
  // therefore also what lets the later steps choose item 2 again and be heard.
  EXPECT_EQ(p.servers().getSelectedId(), 1);
  // A live share: a confirmation first.
  sent.clear();
  show(destination(true, 5));
  p.servers().setSelectedId(2, juce::sendNotificationSync);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(p.pending());
  EXPECT_EQ(p.stopAndSwitch().getButtonText(), "Stop sharing & switch to Private: Studio - Berlin");
  EXPECT_EQ(p.stopAndSwitch().getTooltip(), "Ends existing invitations. No new invitation is created automatically.");
  EXPECT_TRUE(p.stopAndSwitch().isVisible());
  EXPECT_TRUE(p.cancelSwitch().isVisible());
  EXPECT_FALSE(p.serverNote().isVisible());
  EXPECT_FALSE(p.createInvite().isEnabled());
  press(p.stopAndSwitch());
  // The command quotes revision 5, the one the confirmation was based on, and asks for the live
  // share to be stopped first.
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"select_server","id":"s1","expected":5,"stopFirst":true})"});
  EXPECT_FALSE(p.pending());
  EXPECT_FALSE(p.stopAndSwitch().isVisible());
  // A revision that moved on between the last tick and the choice: nothing sent, the list renewed.
  sent.clear();
  // Assigned without a tick: the panel last saw revision 5 while the status already says 6. The
  // choice compares the two and is dropped. It also brings the panel up to date, so the same
  // choice made again below gets as far as the confirmation.
  status = parse(destination(true, 6));
  p.servers().setSelectedId(2, juce::sendNotificationSync);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(p.pending());
  // A pending switch ends when the revision moves on, and when the view changes.
  p.servers().setSelectedId(2, juce::sendNotificationSync);
  ASSERT_TRUE(p.pending());
  // The confirmation was given for revision 6. Dropping it at 7 keeps a later click from ending a
  // share on the strength of an outdated server list.
  show(destination(true, 7));
  EXPECT_FALSE(p.pending());
  p.servers().setSelectedId(2, juce::sendNotificationSync);
  ASSERT_TRUE(p.pending());
  press(p.peopleTab());
  EXPECT_FALSE(p.pending());
  // A custom address: the trimmed editor text; a blank one sends nothing.
  press(p.inviteTab());
  // Opening the people tab sent a refresh of its own, which has to go before the whole vector is
  // compared.
  sent.clear();
  show(destination(false, 7));
  // Three spaces trim to nothing. The revision and the missing live share are fine here, so the
  // blank address alone keeps the command back.
  p.customServer().setText("   ", juce::dontSendNotification);
  press(p.useCustom());
  EXPECT_TRUE(sent.empty());
  p.customServer().setText("  https://mine.example  ", juce::dontSendNotification);
  press(p.useCustom());
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"configure","address":"https://mine.example","expected":7,"stopFirst":false})"});
}

TEST_F(SharePanel, OnlyPeopleAndServerRefreshesStayQuiet) {
  show(ready_status());
  auto p = look();
  const struct {
    juce::Button* button;
    const char* command;
    bool working;
  } cases[] = {
      {&p.refreshServers(), R"({"action":"refresh_servers"})", false},
      {&p.peopleTab(), R"({"action":"people"})", false},
      {&p.refreshPeople(), R"({"action":"people"})", false},
      {&p.stopSharing(), R"({"action":"stop"})", true},
  };
  for (const auto& row : cases) {
    // A fresh status unlocks the form before each row, and the assertion below it makes sure that
    // a locked form is the work of this row's command and not of the one before.
    show(ready_status());
    ASSERT_TRUE(p.createInvite().isEnabled());
    press(*row.button);
    EXPECT_EQ(sent.back(), row.command);
    // Both comparisons work in either direction: a quiet command must leave the status text and
    // the form alone, and a stop must change both. A background refresh that locked the form would
    // interrupt the user at each interval.
    EXPECT_EQ(p.status().getText() == "Working...", row.working) << row.command;
    EXPECT_EQ(p.createInvite().isEnabled(), !row.working) << row.command;
  }
  // A refused command says so until the next tick.
  accept = false;
  press(p.stopSharing());
  EXPECT_EQ(p.status().getText(), "Sharing worker unavailable. Close and reopen Share to retry.");
}

TEST_F(SharePanel, ThePeopleViewRefreshesEveryTwentyTicksAndPausesWhileBusy) {
  show(ready_status());
  press(look().peopleTab());
  sent.clear();
  // The tab's own run is the first tick.
  for (int tick = 0; tick < 18; ++tick) panel->timerCallback();
  status = parse(ready_status(R"(,"busy":true)"));
  // The count goes 1 for the tab and 18 quiet ticks, which makes 19. The five busy ticks are not
  // counted, so nothing is sent during them, and the first tick after them is the 20th and sends
  // the refresh. Had the busy ticks reset the count, that tick would send nothing.
  for (int tick = 0; tick < 5; ++tick) panel->timerCallback();
  EXPECT_TRUE(sent.empty());
  status = parse(ready_status());
  panel->timerCallback();
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"people"})"});
}

TEST_F(SharePanel, OnlyAnHttpsPageIsOpenedInTheBrowser) {
  // The prefix is compared with its case, so HTTPS in capitals is refused along with the other
  // schemes. The address comes from the status, and this check stands between it and the system's
  // URL handler.
  const struct {
    const char* url;
    bool opens;
  } cases[] = {{"file:///etc/passwd", false}, {"http://approve.example/x", false}, {"HTTPS://approve.example/x", false},
               {"steam://run/1", false},      {"https://approve.example/x", true}};
  auto p = look();
  for (const auto& row : cases) {
    opened.clear();
    sent.clear();
    show(std::string(R"({"destination":{"id":"public","available":true},"pairing":{"url":")") + row.url + R"(","code":"9"}})");
    press(p.connectDevice());
    EXPECT_EQ(opened, row.opens ? std::vector<std::string>{row.url} : std::vector<std::string>{}) << row.url;
    EXPECT_TRUE(sent.empty()) << "a pairing in progress is not started again";
  }
  // Without a pairing page the button asks the worker to pair.
  show(R"({"destination":{"id":"public","available":true}})");
  press(p.connectDevice());
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"pair"})"});

  // The hosting page must still be the one that made the button visible.
  opened.clear();
  show(R"({"destination":{"id":"public","available":true,"hostingPage":"https://host.example/private"}})");
  EXPECT_TRUE(p.privateServer().isVisible());
  // Set without a tick, so the button still stands for the first address while the status already
  // names another. The click compares the two and opens neither. With the first address back, the
  // next click opens it.
  status = parse(R"({"destination":{"id":"public","available":true,"hostingPage":"https://elsewhere.example/"}})");
  press(p.privateServer());
  EXPECT_TRUE(opened.empty());
  status = parse(R"({"destination":{"id":"public","available":true,"hostingPage":"https://host.example/private"}})");
  press(p.privateServer());
  EXPECT_EQ(opened, std::vector<std::string>{"https://host.example/private"});
  show(R"({"destination":{"id":"public","available":true,"hostingPage":"http://host.example/private"}})");
  press(p.privateServer());
  // The tick has seen this address, so it matches at the click, and it is the http scheme that is
  // refused. The count stays at the one page opened before.
  EXPECT_EQ(opened.size(), 1u);

  // The link goes to the clipboard only when there is one.
  press(p.copyLink());
  EXPECT_TRUE(copied.empty());
  show(R"({"link":{"url":"https://join.example/#k"}})");
  EXPECT_EQ(p.inviteLink().getText(), "https://join.example/#k");
  press(p.copyLink());
  EXPECT_EQ(copied, std::vector<std::string>{"https://join.example/#k"});
}

// ---- the guest list ------------------------------------------------------------------------------

TEST_F(SharePanel, GuestNamesAreTellApartByTheirMemberIds) {
  show(R"({"peopleStatus":"current","canManagePeople":true,"people":[
          {"memberId":"abcdefghiXone","username":"Sam","online":true,"wholeSession":true,"trackCount":1},
          {"memberId":"abcdefghiYtwo","username":"Sam","online":false,"wholeSession":false,"trackCount":0},
          {"memberId":"abc","username":"Kim","trackCount":2},
          {"memberId":"abd","username":"Kim"},
          {"memberId":"same-id-1","username":"Lee"},
          {"memberId":"same-id-1","username":"Lee"},
          {"memberId":"","username":"NoId"},
          {"memberId":"m-9","username":""},
          {"memberId":"zz","username":"Zoe"}]})");
  ShareGuestList& list = look().guests();
  // Nine people give seven rows: the one without a member id and the one without a name are left
  // out.
  ASSERT_EQ(list.rowCount(), 7);
  const char* names[] = {"Sam (abcdefghiX)", "Sam (abcdefghiY)", "Kim (abc)", "Kim (abd)", "Lee", "Lee", "Zoe"};
  // A member id is added only where a name occurs more than once, and only as much of it as tells
  // the two apart. The ids of the Sams share nine characters, so ten are shown; the Kims differ at
  // the third. The two Lees have the same id, which no prefix could separate, so their names stay
  // bare. Zoe is unique and needs none.
  for (int index = 0; index < 7; ++index) EXPECT_EQ(list.row(index).nameLabel.getText(), names[index]);
  EXPECT_EQ(list.row(0).detailLabel.getText(), "Online  /  Whole session  /  1 active track");
  EXPECT_EQ(list.row(1).detailLabel.getText(), "Offline  /  Selected tracks  /  0 active tracks");
  EXPECT_EQ(list.row(2).detailLabel.getText(), "Offline  /  Selected tracks  /  2 active tracks");
  EXPECT_EQ(list.row(0).revokeButton.getTooltip(), "Remove only Sam (abcdefghiX) from this share. Other guests keep access.");
  EXPECT_EQ(list.row(0).revokeButton.getTitle(), "Revoke access for Sam (abcdefghiX)");
  EXPECT_FALSE(list.emptyText().isVisible());
  // Each row is 118 high and nothing is added around them, so seven rows give 826.
  EXPECT_EQ(list.contentComponent().getHeight(), 7 * 118);
  show(R"({"peopleStatus":"idle","people":[{"memberId":"abc","username":"Kim"}]})");
  EXPECT_EQ(look().guests().row(0).detailLabel.getText(), "This invitation / live scope not reported by this server");
}

// The stronger permission of a pair decides the word, so write and read together give "edit".
// Names are matched exactly: the last row has an unknown one and one in capitals, so each item
// reads none or no. It still gets the full summary, because the unavailable text is for an empty
// or missing list.
TEST_F(SharePanel, ThePermissionSummaryHasFourLines) {
  const struct {
    const char* permissions;
    const char* text;
  } cases[] = {
      {"[]", "Permissions unavailable. Refresh to check."},
      {"null", "Permissions unavailable. Refresh to check."},
      {R"(["parameters_write","parameters_read","presets_write","mirror_input","audio_listen","shared_mix_write","midi_replay","template_write","template_apply"])",
       "Controls: edit    Presets: browse, load & save\nMirror: view & control    Audio: listen    Shared mix: edit\n"
       "MIDI bank: open, send & rename    Recent MIDI: read\nTemplates: open & save + apply in VRChat"},
      {R"(["parameters_read","presets_read","mirror_view","template_read"])",
       "Controls: view    Presets: browse\nMirror: view    Audio: none    Shared mix: no\nMIDI bank: open    Recent MIDI: no\nTemplates: open"},
      {R"(["unknown","PARAMETERS_WRITE"])",
       "Controls: none    Presets: none\nMirror: none    Audio: none    Shared mix: no\nMIDI bank: none    Recent MIDI: no\nTemplates: none"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(ShareGuestList::describeGuestPermissions(parse(std::string(R"({"permissions":)") + row.permissions + "}")), row.text)
        << row.permissions;
  }
}

TEST_F(SharePanel, AChangedMayRevokeKeepsTheRowsAndTheScrollPosition) {
  // The text is kept without its closing brace, so each status below can append members and close
  // it. The eight guests then stay identical between statuses, and only the appended member
  // differs.
  std::string people = R"({"paired":true,"peopleStatus":"current","canManagePeople":true,"destination":{"id":"public","revision":9},"people":[)";
  for (int index = 0; index < 8; ++index) {
    people += std::string(index == 0 ? "" : ",") + R"({"memberId":"member-)" + std::to_string(index) + R"(","username":"Guest )" +
              std::to_string(index) + R"(","permissions":["parameters_read"]})";
  }
  people += "]";
  show(people + "}");
  // The list gets its size from the layout of the people view, so that view has to be open before
  // scrolling means anything. Eight rows make 944, more than the panel's height, which leaves room
  // to scroll.
  press(look().peopleTab());
  ShareGuestList& list = look().guests();
  ASSERT_EQ(list.rowCount(), 8);
  ASSERT_GT(list.getHeight(), 0);
  list.view().setViewPosition(0, 300);
  // Read back instead of assumed, because the view limits a position to what its content allows.
  const int scrolled = list.view().getViewPositionY();
  ASSERT_GT(scrolled, 0);
  // The row's address serves as its identity. The check after the busy status compares it to tell
  // rows that were updated in place from rows that were built anew.
  const ShareGuestList::Row* first = &list.row(0);
  EXPECT_TRUE(first->revokeButton.isEnabled());
  show(people + R"(,"busy":true})");
  EXPECT_EQ(&list.row(0), first) << "the rows were rebuilt";
  EXPECT_FALSE(list.row(7).revokeButton.isEnabled());
  EXPECT_EQ(list.view().getViewPositionY(), scrolled);
  // Takes busy away again, since the Revoke button pressed next would ignore a click while
  // disabled.
  show(people + "}");
  // A Revoke carries the member and the revision of the rows.
  sent.clear();
  press(list.row(3).revokeButton);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"action":"member_revoke","member":"member-3","expected":9})"});
  // A new revision rebuilds, and the scroll position is kept across the rebuild too.
  show(people + R"(,"destination":{"id":"public","revision":10}})");
  // The appended status names destination twice, and JUCE keeps the later value, so the panel sees
  // revision 10. New rows are needed then, because a Revoke quotes the revision they were built
  // from. The user still must not be thrown back to the top.
  EXPECT_EQ(list.view().getViewPositionY(), scrolled);

  const struct {
    const char* state;
    const char* text;
  } empties[] = {{R"("peopleStatus":"unavailable","canManagePeople":true)", "Could not verify guest access. Refresh to retry."},
                 {R"("peopleStatus":"idle","canManagePeople":true)", "Checking guest access..."},
                 {R"("peopleStatus":"idle","canManagePeople":false,"destination":{"revision":11})", "No guests with access."},
                 {R"("peopleStatus":"current","people":[{"username":"NoId"}])", "No guests with access."}};
  // The text separates a list that failed, one still being fetched and one that is really empty.
  // An idle list counts as being fetched only when people can be managed, otherwise it would say
  // "Checking" with nothing to wait for. In the last row the only person has no member id, and the
  // list counts as empty.
  for (const auto& row : empties) {
    show(std::string("{") + row.state + "}");
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_TRUE(list.emptyText().isVisible());
    EXPECT_EQ(list.emptyText().getText(), row.text) << row.state;
    // Room for the one-line message replaces the row height, so no scrolling range is left over
    // from the eight rows.
    EXPECT_EQ(list.contentComponent().getHeight(), 34);
  }
}

// ---- views and look ------------------------------------------------------------------------------

TEST_F(SharePanel, AdvancedGrowsThePanelOnTheInviteTabOnly) {
  auto p = look();
  EXPECT_EQ(panel->getBounds(), juce::Rectangle<int>(0, 0, 560, 590));
  EXPECT_TRUE(p.createInvite().isVisible());
  EXPECT_FALSE(p.customServer().isVisible());
  press(p.advanced());
  // Advanced adds 240 to the normal 590.
  EXPECT_EQ(panel->getHeight(), 830);
  EXPECT_EQ(p.advanced().getButtonText(), "Back to invitation");
  EXPECT_TRUE(p.customServer().isVisible());
  EXPECT_TRUE(p.excludedBanks().isVisible());
  EXPECT_FALSE(p.createInvite().isVisible());
  press(p.peopleTab());
  EXPECT_EQ(panel->getHeight(), 590);
  EXPECT_TRUE(p.guests().isVisible());
  EXPECT_FALSE(p.advanced().isVisible());
  EXPECT_TRUE(p.peopleTab().getToggleState());
  EXPECT_FALSE(p.inviteTab().getToggleState());
  press(p.templatesTab());
  EXPECT_EQ(panel->getHeight(), 590);
  press(p.inviteTab());
  // The Advanced choice survives the visits to the other tabs: they show at 590, and coming back
  // restores 830 without another press.
  EXPECT_EQ(panel->getHeight(), 830);
  press(p.advanced());
  EXPECT_EQ(panel->getHeight(), 590);
  EXPECT_EQ(p.advanced().getButtonText(), "Advanced");
  EXPECT_FALSE(p.templateNote().isVisible());
  EXPECT_FALSE(p.worldStatus().isVisible());

  // The status row: the device button takes what the 360-pixel status label leaves.
  show(R"({"paired":false})");
  EXPECT_TRUE(p.connectDevice().isVisible());
  // 560 less 44 less 360 leaves 156.
  EXPECT_EQ(p.connectDevice().getWidth(), 560 - 44 - 360);
  show(R"({"paired":true})");
  EXPECT_FALSE(p.connectDevice().isVisible());

  // A panel too small for its strips: sizes reach 0, never below.
  panel->setSize(30, 100);
  // Taking fixed strips off a panel only 30 wide would make the remaining widths negative, so the
  // layout has to stop at 0. Going through the children covers controls added later as well.
  for (juce::Component* child : panel->getChildren()) {
    EXPECT_GE(child->getWidth(), 0);
    EXPECT_GE(child->getHeight(), 0);
  }
  EXPECT_EQ(p.createInvite().getWidth(), 0);
}

TEST_F(SharePanel, TheLookHasArrowButtonsBesideTheValueBox) {
  // The layout is asked for directly, with the slider passed in, so the rule can be checked at
  // widths the panel itself does not use.
  SharePanelLook shareLook;
  juce::Slider slider(juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft);
  const struct {
    int width;
    juce::Rectangle<int> buttons;
    juce::Rectangle<int> text;
  } cases[] = {{200, {176, 0, 24, 30}, {0, 0, 172, 30}}, {26, {2, 0, 24, 30}, {0, 0, 0, 30}}, {10, {-14, 0, 24, 30}, {0, 0, 0, 30}}};
  // The buttons keep 24 at the right edge and the text box gets the rest less a gap of 4. At 200
  // that is x 176 and a text width of 172. At 26 the text would be -2 and becomes 0. At 10 the
  // buttons still keep their width and start at -14.
  for (const auto& row : cases) {
    slider.setSize(row.width, 30);
    const auto layout = shareLook.getSliderLayout(slider);
    EXPECT_EQ(layout.sliderBounds, row.buttons) << row.width;
    EXPECT_EQ(layout.textBoxBounds, row.text) << row.width;
  }
  // JUCE hands over a new button that the caller owns, so the pointer is wrapped at once. The
  // second argument is true for the button that raises the value.
  std::unique_ptr<juce::Button> up(shareLook.createSliderButton(slider, true));
  std::unique_ptr<juce::Button> down(shareLook.createSliderButton(slider, false));
  // Built with fromUTF8 because JUCE's plain constructor from a char pointer expects ASCII only.
  EXPECT_EQ(up->getButtonText(), juce::String::fromUTF8("\xe2\x96\xb4"));
  EXPECT_EQ(down->getButtonText(), juce::String::fromUTF8("\xe2\x96\xbe"));
  // The panel's own slider carries them.
  juce::StringArray arrows;
  // The slider's children include its value box, and the cast picks out just the buttons. Their
  // order among the children is JUCE's business, so the texts are sorted before the comparison.
  for (juce::Component* child : look().maxJoins().getChildren()) {
    if (auto* arrow = dynamic_cast<juce::TextButton*>(child)) arrows.add(arrow->getButtonText());
  }
  arrows.sort(false);
  EXPECT_EQ(arrows, juce::StringArray(juce::String::fromUTF8("\xe2\x96\xb4"), juce::String::fromUTF8("\xe2\x96\xbe")));
  // The colours are looked up through the controls themselves, so this checks what they would be
  // drawn with in the panel. Creating an invitation and stopping the share must look different.
  EXPECT_EQ(look().createInvite().findColour(juce::TextButton::buttonColourId), juce::Colour(0xff8650c8));
  EXPECT_EQ(look().stopSharing().findColour(juce::TextButton::buttonColourId), juce::Colour(0xff352044));
  EXPECT_EQ(look().status().findColour(juce::Label::textColourId), juce::Colour(0xfff1e7ff));
}

}  // namespace
}  // namespace brindlex::plugin_editor
