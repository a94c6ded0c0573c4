// What the editor opens beside itself: the share panel's and the MIDI bank panel's windows, and the
// review of a sound proposed from the private audition. The panels never hold the processor; their
// callbacks, like the review's answer, hold a safe pointer to this editor.
#include "brindlex/plugin_editor/brindlex_editor.hpp"
#include "brindlex/plugin_editor/midi_bank_panel.hpp"
#include "brindlex/plugin_editor/share_panel.hpp"

namespace brindlex::plugin_editor {

namespace {

// Not modal, centred on the editor; Escape and the close button hide it (the editor deletes it).
// Shown at the panel's own size: the window takes its native border only once it is on the
// screen, and the content would otherwise grow into the border it had before.
std::unique_ptr<juce::DialogWindow> openPanelWindow(const juce::String& title, juce::Component* content, juce::Component& centreOn,
                                                    bool resizable) {
  const int width = content->getWidth();
  const int height = content->getHeight();
  juce::DialogWindow::LaunchOptions options;
  options.dialogTitle = title;
  options.content.setOwned(content);
  options.componentToCentreAround = &centreOn;
  options.escapeKeyTriggersCloseButton = true;
  options.useNativeTitleBar = true;
  options.resizable = resizable;
  std::unique_ptr<juce::DialogWindow> window(options.create());
  window->setVisible(true);
  window->setContentComponentSize(width, height);
  return window;
}

}  // namespace

BrindlexAudioProcessorEditor::PanelCallbacks BrindlexAudioProcessorEditor::sharePanelCallbacks() {
  const juce::Component::SafePointer<BrindlexAudioProcessorEditor> safe(this);
  return {[safe] { return safe != nullptr ? safe->facets.sharing.shareStatus() : juce::var(); },
          [safe](const juce::var& command) { return safe != nullptr && safe->facets.sharing.sendShareCommand(command); }};
}

BrindlexAudioProcessorEditor::PanelCallbacks BrindlexAudioProcessorEditor::midiBankPanelCallbacks() {
  const juce::Component::SafePointer<BrindlexAudioProcessorEditor> safe(this);
  return {[safe] { return safe != nullptr ? safe->facets.sharing.midiBankStatus() : juce::var(); },
          [safe](const juce::var& command) { return safe != nullptr && safe->facets.sharing.sendMidiBankCommand(command); }};
}

void BrindlexAudioProcessorEditor::openSharePanel() {
  // The panel shows the status whatever the attach answers.
  (void)facets.sharing.attachShare();
  PanelCallbacks callbacks = sharePanelCallbacks();
  shareWindow.reset();
  shareWindow = openPanelWindow("Share session", new PluginSharePanel(std::move(callbacks.status), std::move(callbacks.send)), *this, false);
}

void BrindlexAudioProcessorEditor::openMidiBankPanel() {
  (void)facets.sharing.attachMidiBank();
  PanelCallbacks callbacks = midiBankPanelCallbacks();
  midiBankWindow.reset();
  midiBankWindow = openPanelWindow("MIDI bank", new PluginMidiBankPanel(std::move(callbacks.status), std::move(callbacks.send)), *this, true);
  midiBankWindow->setResizeLimits(720, 480, 1200, 1000);
}

// ---- the audition review ---------------------------------------------------------------------------

void BrindlexAudioProcessorEditor::showDialog(const juce::MessageBoxOptions& options, std::function<void(int)> done) {
  if (dialogSeam != nullptr) {
    dialogSeam(options, std::move(done));
    return;
  }
  juce::AlertWindow::showAsync(options, std::move(done));
}

void BrindlexAudioProcessorEditor::openAuditionPage() {
  const auto opened = facets.audition.open(true);
  if (opened) return;
  showDialog(juce::MessageBoxOptions()
                 .withIconType(juce::MessageBoxIconType::WarningIcon)
                 .withTitle("Private audition not started")
                 .withMessage(opened.error().message)
                 .withButton("OK")
                 .withAssociatedComponent(this),
             nullptr);
}

void BrindlexAudioProcessorEditor::reviewAuditionProposal() {
  const uint64_t proposal = facets.audition.pendingProposal();
  if (proposal == 0) return;
  const auto options =
      juce::MessageBoxOptions()
          .withIconType(juce::MessageBoxIconType::QuestionIcon)
          .withTitle("Apply private audition sound?")
          .withMessage("Apply the proposed sound to " + facets.hosted.nestedPluginName() +
                       " in this exact Brindlex instance? Audio may briefly pause. Conflicting live edits prevent application. DAW "
                       "routing and MIDI stay unchanged.")
          .withButton("Apply sound")
          .withButton("Decline")
          .withButton("Keep pending")
          .withAssociatedComponent(this);
  // The box may be answered after the editor is gone: then the answer does nothing.
  showDialog(options, [safe = juce::Component::SafePointer<BrindlexAudioProcessorEditor>(this), proposal](int result) {
    if (safe != nullptr) safe->handleAuditionReviewResult(result, proposal);
  });
}

void BrindlexAudioProcessorEditor::handleAuditionReviewResult(int result, uint64_t proposal) {
  if (result == 1) {
    if (const auto applied = facets.audition.apply(proposal); !applied) {
      showDialog(juce::MessageBoxOptions()
                     .withIconType(juce::MessageBoxIconType::WarningIcon)
                     .withTitle("Audition not applied")
                     .withMessage(applied.error().message)
                     .withButton("OK")
                     .withAssociatedComponent(this),
                 nullptr);
    }
  } else if (result == 2) {
    facets.audition.decline(proposal);
  }
}

}  // namespace brindlex::plugin_editor
