// The VST3 kind's editor: embedded directly, or private in a window of its own on the mirror desktop
// of brindlex-native-host, where the hosted bridge's editor mirror captures it for its viewers and
// injects their input and the input that Brindlex's view of it sends.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include "vst3_adapter_detail.hpp"

#include "brindlex/plugin_core/build.h"
#include "brindlex/plugin_kinds/gpu_capture_shim.hpp"

#include <array>
#include <cstring>

namespace brindlex::plugin_kinds {

using namespace vst3_detail;

namespace {

// Smaller than this either way, an editor has not laid itself out yet.
constexpr int kSmallestEditorSide = 32;
// What the diagnostics line is read into.
constexpr size_t kDiagnosticsBuffer = 512;

uint64_t windowIdOf(const juce::Component& window) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window.getWindowHandle()));
}

}  // namespace

bool JuceVst3NestedAdapter::createEditor(void*, double, EditorSize& size) {
  if (editor_ != nullptr || instance_ == nullptr || !instance_->hasEditor()) return false;
  report(stageReporter_, "vendor editor construction");
  editor_.reset(instance_->createEditorIfNeeded());
  if (editor_ == nullptr) return false;
  editor_->setVisible(true);
  size = EditorSize{editor_->getWidth(), editor_->getHeight(), editor_->isResizable()};
  return true;
}

bool JuceVst3NestedAdapter::resizeEditor(int width, int height, EditorSize& size) {
  if (editor_ == nullptr) return false;
  if (editor_->isResizable()) editor_->setSize(std::max(width, 1), std::max(height, 1));
  size = EditorSize{editor_->getWidth(), editor_->getHeight(), editor_->isResizable()};
  return true;
}

void JuceVst3NestedAdapter::setEditorVisible(bool visible) {
  if (privateWindow_ != nullptr) {
    privateWindowVisible_ = visible;  // the private window itself stays up for the capture
    return;
  }
  if (editor_ != nullptr) editor_->setVisible(visible);
}

void JuceVst3NestedAdapter::closeEditor() {
  // The mirror goes while the window it captures still exists.
  brindlex_hosted_bridge_editor_closed(bridge_.get());
  privateWindow_.reset();
  privateWindowVisible_ = false;
  if (editor_ != nullptr) instance_->editorBeingDeleted(editor_.get());
  editor_.reset();
}

bool JuceVst3NestedAdapter::supportsPrivateEditor() const { return !effectOnly_ && brindlex_build_private_editor_enabled(); }

bool JuceVst3NestedAdapter::setPrivateEditorMode(bool privateMode) {
  if (!privateMode) {
    closeEditor();
    return true;
  }
  if (privateWindow_ != nullptr) return true;
  if (editor_ == nullptr) {
    if (instance_ == nullptr || !instance_->hasEditor()) return false;
    report(stageReporter_, "vendor editor construction");
    editor_.reset(instance_->createEditorIfNeeded());
    if (editor_ == nullptr) return false;
  }
  // JUCE embeds the plugin's own window when the editor first shows; made visible before its window
  // is on the desktop, it would embed it in a window of nowhere. So the window goes up first, then
  // the editor becomes visible inside it.
  editor_->setVisible(false);
  auto window = std::make_unique<juce::Component>("Private editor");
  window->setSize(std::max(editor_->getWidth(), 1), std::max(editor_->getHeight(), 1));
  report(stageReporter_, "private native window creation");
  window->addToDesktop(juce::ComponentPeer::windowIsTemporary);
  report(stageReporter_, "private window show");
  window->setVisible(true);
  report(stageReporter_, "private editor parenting");
  window->addAndMakeVisible(*editor_);
  editor_->setTopLeftPosition(0, 0);
  report(stageReporter_, "private mirror registration");
  // The display's own input reaches the editor at once: no loop of this host hands prepared
  // messages to windows, so none are retained for it.
  if (bridge_ == nullptr || !supportsPrivateEditor() ||
      brindlex_hosted_bridge_editor_private(bridge_.get(), windowIdOf(*window), shimActive_ ? 1 : 0, 0) != 1) {
    window->removeChildComponent(editor_.get());
    return false;  // the window goes with `window`
  }
  privateWindow_ = std::move(window);
  return true;
}

bool JuceVst3NestedAdapter::privateEditorReady(PrivateEditorGeometry& geometry) {
  if (!supportsPrivateEditor() || privateWindow_ == nullptr || brindlex_hosted_bridge_mirror_handle(bridge_.get()) == nullptr) {
    return false;
  }
  const auto bounds = privateWindow_->getScreenBounds();
  geometry = PrivateEditorGeometry{bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight()};
  return true;
}

void JuceVst3NestedAdapter::alignPrivateWindow() {
  const int windowWidth = privateWindow_->getWidth();
  const int windowHeight = privateWindow_->getHeight();
  const int editorWidth = editor_->getWidth();
  const int editorHeight = editor_->getHeight();
  if ((editorWidth < kSmallestEditorSide || editorHeight < kSmallestEditorSide) && windowWidth >= kSmallestEditorSide &&
      windowHeight >= kSmallestEditorSide) {
    editor_->setBounds(privateWindow_->getLocalBounds());
  } else if (editorWidth != windowWidth || editorHeight != windowHeight) {
    privateWindow_->setSize(std::max(editorWidth, 1), std::max(editorHeight, 1));
  }
}

void JuceVst3NestedAdapter::runMirrorCycle(int sync) {
  if (privateWindow_ == nullptr || editor_ == nullptr) return;
  alignPrivateWindow();
  // A failed cycle is the mirror's to tell its viewers; the diagnostics line keeps its text.
  (void)brindlex_hosted_bridge_mirror_tick(bridge_.get(), privateWindowVisible_ ? 1 : 0, hostFocus_, sync);
}

void JuceVst3NestedAdapter::syncEditorBounds(int value) { runMirrorCycle(value); }

void JuceVst3NestedAdapter::rebuildPrivateEditor() {
  if (privateWindow_ == nullptr || editor_ == nullptr) return;
  const auto bounds = privateWindow_->getLocalBounds();
  brindlex_hosted_bridge_mirror_reset(bridge_.get());
  privateWindow_->removeChildComponent(editor_.get());
  instance_->editorBeingDeleted(editor_.get());
  editor_.reset();
  editor_.reset(instance_->createEditorIfNeeded());
  if (editor_ == nullptr) return;
  editor_->setBounds(bounds);
  privateWindow_->addAndMakeVisible(*editor_);
  editor_->setBounds(bounds);
}

uint64_t JuceVst3NestedAdapter::copyEditorImage(void* destination, uint64_t capacity, int& width, int& height) {
  int32_t imageWidth = 0;
  int32_t imageHeight = 0;
  const uint64_t copied = brindlex_hosted_bridge_editor_image(bridge_.get(), static_cast<uint8_t*>(destination), capacity,
                                                              &imageWidth, &imageHeight);
  if (copied > 0) {
    width = imageWidth;
    height = imageHeight;
  }
  return copied;
}

bool JuceVst3NestedAdapter::sendEditorPointer(int type, double x, double y, int button) {
  // A wheel's delta travels as its two's complement.
  return brindlex_hosted_bridge_editor_pointer(bridge_.get(), static_cast<uint32_t>(type), x, y,
                                               static_cast<uint32_t>(button)) == 1;
}

bool JuceVst3NestedAdapter::sendEditorInput(const juce::String& event) {
  const char* bytes = event.toRawUTF8();
  return brindlex_hosted_bridge_editor_input(bridge_.get(), bytes, std::strlen(bytes)) == 1;
}

bool JuceVst3NestedAdapter::ownsEditorMessage(const EditorMessage& message) {
  const brindlex_editor_message raw{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(message.window)), message.message,
                                    message.wordParameter, message.longParameter};
  return brindlex_hosted_bridge_editor_owns_message(bridge_.get(), &raw) == 1;
}

bool JuceVst3NestedAdapter::takeEditorMessage(EditorMessage& message) {
  brindlex_editor_message raw{};
  if (brindlex_hosted_bridge_editor_next_message(bridge_.get(), &raw) != 1) return false;
  message = EditorMessage{reinterpret_cast<void*>(static_cast<uintptr_t>(raw.window)), raw.message, raw.word_parameter,
                          raw.long_parameter};
  return true;
}

void* JuceVst3NestedAdapter::mirrorHandle() const { return brindlex_hosted_bridge_mirror_handle(bridge_.get()); }

juce::String JuceVst3NestedAdapter::diagnosticsText() const {
  std::array<char, kDiagnosticsBuffer> buffer{};
  const size_t length = brindlex_hosted_bridge_diagnostics(bridge_.get(), buffer.data(), buffer.size());
  juce::String text = juce::String::fromUTF8(buffer.data(), static_cast<int>(length));
  if (shimActive_ && text.isNotEmpty()) text << "; " << juce::String(gpuCaptureDiagnostics());
  return text;
}

}  // namespace brindlex::plugin_kinds
