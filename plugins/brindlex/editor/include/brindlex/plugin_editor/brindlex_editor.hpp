#pragma once
// Brindlex's editor window: the output controls, the hosted plugin's load buttons and rack chips,
// the area in which the hosted plugin's own editor is shown (embedded in two child windows, or a
// private editor's component in a viewport), the editor-mode switch and the status lines. A
// polling client of its processor, which it reaches only through the facets it is built with: a
// 10 Hz timer reads their state; nothing is pushed.
//
// Its parts: the window (construction, layout, painting, the tick; brindlex_editor.cpp), the rack
// chips (rack_chips.cpp), the hosted editor area (hosted_editor_area.cpp) and the windows it opens
// beside itself (panel_windows.cpp).

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_editor/editor_facets.hpp"
#include "brindlex/plugin_editor/editor_layout.hpp"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace brindlex::platform {
class X11ChildWindow;
}

namespace brindlex::plugin_editor {

class BrindlexAudioProcessorEditor final : public juce::AudioProcessorEditor,
                                           public juce::Timer,
                                           public juce::ScrollBar::Listener {
 public:
  // A rack chip: a text button that also reports the press (a drag may start) and the release
  // that ends a drag.
  class RackChip final : public juce::TextButton {
   public:
    std::function<void()> onDragStart;
    std::function<void(const juce::MouseEvent&)> onDrop;
    bool dragMoved = false;
    bool inMouseUp = false;

    void mouseDown(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
  };

  // Test seams. The file chooser: called with the dialog's title, its first folder and its
  // pattern; it answers the chosen item (a nonexistent one for a cancel) through the callback.
  using FileChooserSeam = std::function<void(const juce::String& title, const juce::File& initial, const juce::String& pattern,
                                             std::function<void(const juce::File&)> done)>;
  // The options menu: called with the menu and the button it belongs to; it answers the item id
  // (0 dismissed) through the callback.
  using MenuSeam = std::function<void(const juce::PopupMenu& menu, juce::Component& target, std::function<void(int)> done)>;
  void setFileChooserSeam(FileChooserSeam seam) { fileChooserSeam = std::move(seam); }
  void setMenuSeam(MenuSeam seam) { menuSeam = std::move(seam); }
  // The editor's message boxes: called with the box's options; it answers the result (the first
  // button 1, the second 2, the last 0, as JUCE's boxes do) through the callback.
  using DialogSeam = std::function<void(const juce::MessageBoxOptions& options, std::function<void(int)> done)>;
  void setDialogSeam(DialogSeam seam) { dialogSeam = std::move(seam); }

  // owner is the processor the window belongs to, as the toolkit knows it; facets are its doors.
  BrindlexAudioProcessorEditor(juce::AudioProcessor& owner, EditorFacets facets);
  ~BrindlexAudioProcessorEditor() override;

  void paint(juce::Graphics& g) override;
  void resized() override;
  void timerCallback() override;
  void scrollBarMoved(juce::ScrollBar* bar, double newRangeStart) override;

  // ---- the window ----
  void refreshEditorModeButton();
  void refreshBridgeStatus();
  static juce::String bridgeStatusText(int code);
  // ---- loading and the rack chips ----
  void chooseHostedPlugin(bool sharedMode, bool insertEffect);
  void refreshRackChips();
  void selectEditorTarget(const juce::String& insertKey);
  void beginRackChipDrag(int position);
  void handleRackChipClick(int position);
  void handleRackChipDrop(const juce::MouseEvent& event);
  void showRackEffectMenu(int position);
  // ---- the panel windows ----
  // A panel's two callbacks: they reach the processor only while this editor exists, and answer a
  // void status and false after that.
  struct PanelCallbacks {
    std::function<juce::var()> status;
    std::function<bool(const juce::var&)> send;
  };
  PanelCallbacks sharePanelCallbacks();
  PanelCallbacks midiBankPanelCallbacks();
  void openSharePanel();
  void openMidiBankPanel();
  // ---- the audition review ----
  // Opens the private audition of the synth, or the one already open, at the owner's page.
  void openAuditionPage();
  void reviewAuditionProposal();
  void handleAuditionReviewResult(int result, uint64_t proposal);
  // ---- the hosted editor area ----
  void openHostedEditor();
  void closeHostedEditor();
  void layoutHostedEditor();
  void fitWindowToEditor(int width, int height);
  NestedPluginAdapter* currentEditorAdapter() const;

  // ---- what a test reads ----
  // How often the editor has painted since it opened (a window that is really shown paints).
  int paintCount() const noexcept { return paints; }
  int timerTicks() const noexcept { return timerTickCount; }
  bool isHostedEditorOpen() const noexcept { return hostedEditorOpen; }
  const juce::String& selectedInsert() const noexcept { return selectedInsertKey; }
  // The two child windows of the Direct mode (0 while there are none).
  uint64_t viewportWindowId() const noexcept;
  uint64_t nestedEditorWindowId() const noexcept;
  juce::Point<int> scrollOffset() const noexcept { return {scrollX, scrollY}; }
  juce::Rectangle<int> hostedEditorSize() const noexcept { return {hostedEditorWidth, hostedEditorHeight}; }
  juce::Label& hostedStatus() noexcept { return hostedStatusLabel; }
  juce::Label& shareStatusLine() noexcept { return shareStatusLabel; }
  juce::Label& bridgeStatusLine() noexcept { return bridgeStatusLabel; }
  juce::TextButton& shareButtonForTest() noexcept { return shareButton; }
  juce::TextButton& editorModeButtonForTest() noexcept { return editorModeButton; }
  juce::TextButton& reviewButtonForTest() noexcept { return reviewAuditionButton; }
  juce::TextButton& auditionButtonForTest() noexcept { return auditionButton; }
  juce::TextButton& midiBankButtonForTest() noexcept { return midiBankButton; }
  juce::DialogWindow* shareWindowForTest() const noexcept { return shareWindow.get(); }
  juce::DialogWindow* midiBankWindowForTest() const noexcept { return midiBankWindow.get(); }
  juce::TextButton& loadButtonForTest() noexcept { return loadButton; }
  juce::TextButton& unloadButtonForTest() noexcept { return unloadButton; }
  juce::TextButton& synthButtonForTest() noexcept { return synthButton; }
  RackChip& chip(int position) noexcept { return rackChips[static_cast<size_t>(position)]; }
  juce::TextButton& chipMenuButton(int position) noexcept { return rackMenuButtons[static_cast<size_t>(position)]; }
  juce::ScrollBar& horizontalBar() noexcept { return horizontalScrollBar; }
  juce::ScrollBar& verticalBar() noexcept { return verticalScrollBar; }
  juce::Viewport& hostedView() noexcept { return hostedViewport; }

 private:
  // The constructor's steps, in the order it takes them.
  void addMixControls();
  void addStatusRow();
  void addRackControls();
  void addHostedView();
  void toggleEditorMode();
  bool currentModeIsShared() const;
  void refreshSharingLine();
  void serviceEditorRequests();
  void finishHostedPluginChoice(const juce::File& chosen, bool sharedMode, bool insertEffect, uint64_t generation,
                                uint64_t revision);
  void handleRackEffectMenuResult(int result, uint64_t revision, const juce::String& key, const juce::String& previousKey,
                                  const juce::String& nextKey);
  bool openDirectEditor(NestedEditorRole& role, double scale, EditorSize& size);
  void destroyHostedWindows();
  void placeDirectWindows(juce::Rectangle<int> area);
  juce::Rectangle<int> hostedEditorArea() const;
  void setLimitsKeepingResizable(int maximumWidth, int maximumHeight);

  EditorFacets facets;
  juce::Slider gainSlider;
  juce::Label gainLabel;
  juce::Slider drySlider;
  juce::Label dryLabel;
  juce::Slider wetSlider;
  juce::Label wetLabel;
  juce::Label bridgeStatusLabel;
  juce::Label projectStateLabel;
  juce::TextButton loadButton{"Load plug-in..."};
  juce::TextButton unloadButton{"Unload"};
  juce::TextButton synthButton{"Synth"};
  std::array<RackChip, editor_layout::kRackChipCount> rackChips;
  std::array<juce::TextButton, editor_layout::kRackChipCount> rackMenuButtons;
  juce::String selectedInsertKey;
  juce::String dragSourceKey;
  int lastRackCount = -1;
  uint64_t selectedRackEpoch = 0;
  uint64_t dragRackRevision = 0;
  juce::TextButton shareButton{"Share..."};
  juce::Label shareStatusLabel;
  int timerTickCount = 0;
  std::unique_ptr<juce::DialogWindow> shareWindow;
  juce::TextButton midiBankButton{"MIDI bank..."};
  std::unique_ptr<juce::DialogWindow> midiBankWindow;
  juce::TextButton editorModeButton{"Current mode: Direct"};
  juce::TextButton stopReplayButton{"Private audition..."};
  juce::TextButton hearButton{"Hear this synth: ON"};
  juce::TextButton reviewAuditionButton{"Review audition"};
  juce::TextButton auditionButton{"Private audition..."};
  juce::TooltipWindow tooltipWindow{this, 1000};
  bool pendingSharedMode = false;
  juce::Label hostedStatusLabel;
  std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;
  std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> dryAttachment;
  std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> wetAttachment;
  std::unique_ptr<juce::FileChooser> fileChooser;
  juce::Viewport hostedViewport;
  juce::ScrollBar horizontalScrollBar{false};
  juce::ScrollBar verticalScrollBar{true};
  std::unique_ptr<platform::X11ChildWindow> viewportWindow;
  std::unique_ptr<platform::X11ChildWindow> nestedEditorWindow;
  juce::Component::SafePointer<juce::Component> privateEditorComponent;
  // A component offered in Direct mode lives in the inner child window instead of the viewport.
  juce::Component::SafePointer<juce::Component> directEditorComponent;
  bool hostedEditorOpen = false;
  uint64_t openedLoadGeneration = 0;
  bool hostedEditorResizable = false;
  int hostedEditorWidth = 0;
  int hostedEditorHeight = 0;
  int scrollX = 0;
  int scrollY = 0;
  juce::String lastLoggedDiagnostic;

  void showDialog(const juce::MessageBoxOptions& options, std::function<void(int)> done);

  FileChooserSeam fileChooserSeam;
  MenuSeam menuSeam;
  DialogSeam dialogSeam;
  base::MonotonicInstant created;  // on the processor's clock, for the open latency
  int paints = 0;
};

}  // namespace brindlex::plugin_editor
