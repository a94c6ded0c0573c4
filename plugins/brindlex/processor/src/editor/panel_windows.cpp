// The windows the editor opens beside itself: the share panel's and the MIDI bank panel's. The
// panels never hold the processor; their callbacks hold a safe pointer to this editor.
#include "brindlex/processor/brindlex_editor.hpp"
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/processor/editor/share_panel.hpp"

namespace brindlex::processor {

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
  return {[safe] { return safe != nullptr ? safe->processor.shareStatus() : juce::var(); },
          [safe](const juce::var& command) { return safe != nullptr && safe->processor.sendShareCommand(command); }};
}

void BrindlexAudioProcessorEditor::openSharePanel() {
  PanelCallbacks callbacks = sharePanelCallbacks();
  shareWindow.reset();
  shareWindow = openPanelWindow("Share session", new PluginSharePanel(std::move(callbacks.status), std::move(callbacks.send)), *this, false);
}

}  // namespace brindlex::processor
