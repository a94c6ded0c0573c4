#pragma once
// The share panel: the content of the editor's "Share session" window. It holds no sharing logic
// of its own: four times a second it reads the share worker's status object through a status
// provider and shows it, and every action of the owner becomes one JSON command object handed to
// a command sender. Both come from the editor, which binds them to the processor while it exists.
//
// Its parts: the look (share_panel_look.cpp), the guest list (share_guest_list.cpp), the
// component with its layout (share_panel.cpp), the status display (share_panel_status.cpp) and
// the commands (share_panel_commands.cpp).

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace brindlex::plugin_editor {

// The panel's dark violet scheme and the small arrow buttons of its increment/decrement slider.
class SharePanelLook final : public juce::LookAndFeel_V4 {
 public:
  juce::Button* createSliderButton(juce::Slider& slider, bool isIncrement) override;
  juce::Slider::SliderLayout getSliderLayout(juce::Slider& slider) override;
};

// The scrolling list of the guests who hold access, each with a Revoke button.
class ShareGuestList final : public juce::Component {
 public:
  class Row final : public juce::Component {
   public:
    Row(const juce::String& name, const juce::String& detail, const juce::String& permissions, bool canRevoke,
        std::function<void()> revoke);
    void paint(juce::Graphics& g) override;
    void resized() override;

    juce::Label nameLabel;
    juce::Label detailLabel;
    juce::Label permissionsLabel;
    juce::TextButton revokeButton;
  };
  using RevokeCallback = std::function<void(const juce::String& memberId, int revision)>;

  ShareGuestList();
  ~ShareGuestList() override;

  // Called on every status tick; rebuilds the rows only when the people, their status or the
  // revision changed, otherwise only follows may-revoke.
  void update(const juce::var& status, int revision, bool mayRevoke, RevokeCallback revoke);
  static juce::String describeGuestPermissions(const juce::var& person);
  void resized() override;

  int rowCount() const noexcept { return static_cast<int>(rows.size()); }
  Row& row(int index) const { return *rows[static_cast<size_t>(index)]; }
  const juce::Label& emptyText() const noexcept { return emptyLabel; }
  juce::Viewport& view() noexcept { return viewport; }
  const juce::Component& contentComponent() const noexcept { return content; }

 private:
  juce::Component content;
  juce::Viewport viewport;
  juce::Label emptyLabel;
  std::vector<std::unique_ptr<Row>> rows;
  juce::String lastKey;
};

class PluginSharePanel final : public juce::Component, public juce::Timer {
 public:
  using StatusProvider = std::function<juce::var()>;
  using CommandSender = std::function<bool(const juce::var&)>;
  // Seams the tests replace: the default browser and the system clipboard.
  using BrowserSeam = std::function<void(const juce::String& url)>;
  using ClipboardSeam = std::function<void(const juce::String& text)>;

  static constexpr int kWidth = 560;
  static constexpr int kHeight = 590;
  static constexpr int kAdvancedHeight = 830;

  PluginSharePanel(StatusProvider statusProvider, CommandSender commandSender);
  ~PluginSharePanel() override;

  void selectTab(int tab);
  void paint(juce::Graphics& g) override;
  void resized() override;
  void timerCallback() override;

  void setBrowserSeam(BrowserSeam seam) { browser = std::move(seam); }
  void setClipboardSeam(ClipboardSeam seam) { clipboard = std::move(seam); }

 private:
  friend struct SharePanelInspector;
  using Property = std::pair<const char*, juce::var>;

  // ---- status display ----
  // The constructor's steps, in the order it takes them.
  void describeChildren();
  void colourLook();
  void addChildren();
  void connectHandlers();
  void updateServers(const juce::var& status, bool busy);
  static juce::StringArray onlineGuestNames(const juce::var& status);
  // ---- commands ----
  void sendCommand(const juce::String& action, std::initializer_list<Property> members = {});
  void sendInviteRequest();
  void sendPresetIndexSettings();
  void requestServerSwitch(const juce::String& id, const juce::String& label, bool custom);
  void confirmServerSwitch(bool stopFirst);
  void cancelServerSwitch();
  void applyAccessPreset(int level);
  void markCustomAccess();
  void chooseServerFromBox();
  void openInBrowser(const juce::String& url);
  void toggleAdvanced();
  void selectTabAndSend(int tab, const juce::String& action, std::initializer_list<Property> members);
  bool switchPending() const noexcept { return pendingServerId.isNotEmpty(); }

  SharePanelLook look;
  StatusProvider statusProvider;
  CommandSender commandSender;
  juce::Label titleLabel;
  juce::Label statusLabel;
  juce::Label templateNoteLabel;
  juce::Label worldStatusLabel;
  juce::Label maxJoinsLabel;
  juce::TextEditor customServerEditor;
  juce::TextEditor inviteLinkEditor;
  juce::ToggleButton shareMediaToggle{"Share image & audio"};
  juce::ToggleButton shareRecentMidiToggle{"Share recent MIDI notes"};
  juce::ToggleButton applyTemplatesToggle{"Apply templates in VRChat"};
  juce::ToggleButton changeParametersToggle{"Change synth parameters"};
  juce::ToggleButton exchangeTagsToggle{"Exchange suggested sound tags with my server"};
  juce::TextEditor excludedBanksEditor;
  juce::TextButton applyIndexButton{"Apply"};
  bool presetIndexLoaded = false;
  juce::String presetIndexJson;
  juce::Slider maxJoinsSlider;
  juce::ComboBox accessLevelBox;
  juce::ComboBox templatePermissionBox;
  juce::ComboBox presetPermissionBox;
  juce::ComboBox linkExpiryBox;
  juce::ComboBox inviteBox;
  juce::ComboBox savedTemplateBox;
  juce::ComboBox shareScopeBox;
  juce::ComboBox serverBox;
  juce::TextButton refreshServerListButton{"Refresh"};
  juce::TextButton stopAndSwitchButton{"Stop sharing & switch"};
  juce::TextButton cancelSwitchButton{"Cancel"};
  juce::TextButton inviteTabButton{"Invite"};
  juce::TextButton peopleTabButton{"People & links"};
  juce::TextButton templatesTabButton{"Templates"};
  juce::TextButton advancedButton{"Advanced"};
  juce::Label serverLabel;
  juce::Label serverNoteLabel;
  juce::Label peopleHeadingLabel;
  juce::Label peopleNoteLabel;
  ShareGuestList guestList;
  juce::TextButton refreshPeopleButton{"Refresh"};
  juce::TextButton refreshTemplateListButton{"Refresh"};
  juce::TextButton previousPageButton{"<"};
  juce::TextButton nextPageButton{">"};
  juce::TextButton copyTemplateButton{"Copy to this session"};
  juce::TextButton useCustomServerButton{"Use custom"};
  juce::TextButton connectDeviceButton{"Connect device"};
  juce::TextButton createInviteButton{"Create invite link"};
  juce::TextButton copyLinkButton{"Copy link"};
  juce::TextButton disableInviteButton{"Disable invite"};
  juce::TextButton stopSharingButton{"Stop sharing"};
  juce::String pairingUrl;
  juce::String linksJson;
  juce::StringArray linkIds;
  juce::String libraryEntriesJson;
  juce::StringArray templateIds;
  int libraryOffset = 0;
  juce::TextButton privateServerButton{"Get a private server..."};
  juce::String hostingPage;
  juce::String currentServerId;
  juce::String destinationJson;
  juce::String customAddressKey;
  juce::String pendingServerId;
  juce::StringArray serverIds;
  int serverRevision = 0;
  int pendingRevision = 0;
  int activeTab = 0;
  int peopleRefreshTicks = 0;
  bool showConnectDevice = false;
  bool pendingIsCustom = false;
  juce::TooltipWindow tooltipWindow{this, 3500};

  BrowserSeam browser;
  ClipboardSeam clipboard;
};

}  // namespace brindlex::plugin_editor
