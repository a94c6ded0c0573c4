// The hosted editor area: the current target's editor embedded in two child windows (Direct) or a
// private editor's component in a viewport (Shared), laid out, scrolled and followed.
#include "brindlex/plugin_editor/brindlex_editor.hpp"

#include "brindlex/platform/x11_child_window.hpp"
#include "brindlex/platform/x11_connection.hpp"

#include <algorithm>
#include <cstdint>

namespace brindlex::plugin_editor {

using namespace editor_layout;

namespace {

// Native window handles travel through the plugin interfaces as void pointers, so the X11 id is
// widened to pointer size and carried as the pointer's value. It must not be dereferenced.
void* windowHandle(const platform::X11ChildWindow& window) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(window.id()));
}

}  // namespace

uint64_t BrindlexAudioProcessorEditor::viewportWindowId() const noexcept {
  return viewportWindow != nullptr ? viewportWindow->id() : 0;
}

uint64_t BrindlexAudioProcessorEditor::nestedEditorWindowId() const noexcept {
  return nestedEditorWindow != nullptr ? nestedEditorWindow->id() : 0;
}

// The epoch is compared before the key is looked up, so a key from an earlier rack cannot match an
// insert in the new one. Callers must be ready for null.
NestedPluginAdapter* BrindlexAudioProcessorEditor::currentEditorAdapter() const {
  if (selectedInsertKey.isEmpty()) return facets.hosted.primaryAdapter();
  if (facets.rack.epoch() != selectedRackEpoch) return nullptr;
  const std::optional<RackInsertView> insert = facets.rack.insertView(selectedInsertKey);
  return insert.has_value() ? insert->adapter : nullptr;
}

// Opens the current target's editor if nothing is open and the plugin is not being rebuilt.
// Missing pieces, such as an absent peer, make it return quietly, because the tick calls it again.
// A private editor goes into the viewport as a component; another kind goes through
// openDirectEditor.
void BrindlexAudioProcessorEditor::openHostedEditor() {
  if (hostedEditorOpen || facets.mode.isInstrumentChanging() || facets.hosted.isParameterRebuildPending()) return;
  NestedPluginAdapter* adapter = currentEditorAdapter();
  NestedEditorRole* role = adapter != nullptr ? adapter->editor() : nullptr;
  juce::ComponentPeer* peer = getPeer();
  if (role == nullptr || peer == nullptr || peer->getNativeHandle() == nullptr) return;
  const double scale = peer->getPlatformScaleFactor();
  EditorSize size{0, 0, false};
  if (role->usesPrivateEditor()) {
    if (!role->createEditor(nullptr, scale, size)) {
      hostedStatusLabel.setText("Hosted plugin has no usable editor", juce::dontSendNotification);
      return;
    }
    juce::Component* component = role->editorComponent();
    if (component == nullptr) {
      role->closeEditor();
      return;
    }
    privateEditorComponent = component;
    // With false the viewport does not delete the component when it lets go of it; closing the
    // editor is left to its role.
    hostedViewport.setViewedComponent(component, false);
    hostedViewport.setVisible(true);
  } else if (!openDirectEditor(*role, scale, size)) {
    return;
  }
  // The flag and the sizes are set before the window is fitted. Fitting can run resized() and with
  // it layoutHostedEditor, which reads them to decide whether the plugin must follow the area.
  hostedEditorOpen = true;
  // Kept so that closeHostedEditor can tell whether the primary plugin is still the one whose
  // editor was opened.
  openedLoadGeneration = facets.hosted.loadGeneration();
  hostedEditorResizable = size.resizable;
  hostedEditorWidth = size.width;
  hostedEditorHeight = size.height;
  setResizable(hostedEditorResizable, hostedEditorResizable);
  fitWindowToEditor(hostedEditorWidth, hostedEditorHeight);
  // Needed even after the fit, because setting an unchanged size does not run resized().
  layoutHostedEditor();
}

// Builds two nested windows: the outer one sits in the editor's native window and clips, the inner
// one holds the plugin and is shifted beneath it when scrolling. Each failure removes what was
// made so far and leaves a message, so the caller finds no half-open editor.
bool BrindlexAudioProcessorEditor::openDirectEditor(NestedEditorRole& role, double scale, EditorSize& size) {
  const auto parent = static_cast<platform::X11WindowId>(reinterpret_cast<uintptr_t>(getPeer()->getNativeHandle()));
  auto viewport = platform::X11ChildWindow::create(parent, "Brindlex hosted editor viewport");
  if (!viewport) {
    hostedStatusLabel.setText("Could not create hosted editor viewport", juce::dontSendNotification);
    return false;
  }
  viewportWindow = std::make_unique<platform::X11ChildWindow>(std::move(*viewport));
  auto nested = platform::X11ChildWindow::create(viewportWindow->id(), "Brindlex nested editor");
  if (!nested) {
    viewportWindow.reset();
    hostedStatusLabel.setText("Could not create hosted editor container", juce::dontSendNotification);
    return false;
  }
  nestedEditorWindow = std::make_unique<platform::X11ChildWindow>(std::move(*nested));
  if (!role.createEditor(windowHandle(*nestedEditorWindow), scale, size)) {
    destroyHostedWindows();
    hostedStatusLabel.setText("Hosted plugin has no usable embedded editor", juce::dontSendNotification);
    return false;
  }
  // A kind that offers its editor as a component (VST3 through the toolkit) is placed into the
  // inner window here, with that window as its native parent.
  if (juce::Component* component = role.editorComponent()) {
    component->setTopLeftPosition(0, 0);
    component->setVisible(true);
    component->addToDesktop(0, windowHandle(*nestedEditorWindow));
    directEditorComponent = component;
  }
  return true;
}

void BrindlexAudioProcessorEditor::destroyHostedWindows() {
  // The inner window goes first. X11 destroys the children along with a parent, so the other order
  // would leave the inner object holding the id of a window already gone.
  nestedEditorWindow.reset();
  viewportWindow.reset();
}

// Returns the hosted area to its empty state and may be called with nothing open. The role closes
// its editor while the child windows still exist; the components are forgotten next, and the
// windows are destroyed after that.
void BrindlexAudioProcessorEditor::closeHostedEditor() {
  if (hostedEditorOpen) {
    // A primary plugin replaced behind the editor's back (a restore) closed its editor with it.
    const bool stale = selectedInsertKey.isEmpty() && facets.hosted.loadGeneration() != openedLoadGeneration;
    NestedPluginAdapter* adapter = stale ? nullptr : currentEditorAdapter();
    if (NestedEditorRole* role = adapter != nullptr ? adapter->editor() : nullptr) {
      // The toolkit destroys a component's window only when its loop next runs; by then the
      // windows it sits in must not be gone, so it leaves them at once.
      if (directEditorComponent != nullptr && directEditorComponent->isOnDesktop()) {
        if (auto connection = platform::X11Connection::open_default()) {
          (void)connection->withdraw(
              static_cast<platform::X11WindowId>(reinterpret_cast<uintptr_t>(directEditorComponent->getWindowHandle())));
        }
      }
      role->closeEditor();
    }
  }
  hostedEditorOpen = false;
  hostedViewport.setViewedComponent(nullptr, false);
  hostedViewport.setVisible(false);
  privateEditorComponent = nullptr;
  directEditorComponent = nullptr;
  horizontalScrollBar.setVisible(false);
  verticalScrollBar.setVisible(false);
  destroyHostedWindows();
  hostedEditorResizable = false;
  hostedEditorWidth = 0;
  hostedEditorHeight = 0;
  scrollX = 0;
  scrollY = 0;
  // Lifts the limits that fitWindowToEditor had matched to the display for the editor just closed.
  setLimitsKeepingResizable(kMaximumWidth, kMaximumHeight);
}

// The toolkit's resize limits also decide whether the host may resize; that stays as it was.
void BrindlexAudioProcessorEditor::setLimitsKeepingResizable(int maximumWidth, int maximumHeight) {
  // Both values are read first because setResizeLimits overwrites the host's permission to resize,
  // and the last line puts them back.
  const bool resizable = isResizable();
  const bool corner = resizableCorner != nullptr;
  setResizeLimits(kMinimumWidth, kMinimumHeight, maximumWidth, maximumHeight);
  setResizable(resizable, corner);
}

void BrindlexAudioProcessorEditor::layoutHostedEditor() {
  if (nestedEditorWindow == nullptr && privateEditorComponent == nullptr) return;
  const juce::Rectangle<int> area = hostedEditorArea();
  NestedPluginAdapter* adapter = currentEditorAdapter();
  NestedEditorRole* role = adapter != nullptr ? adapter->editor() : nullptr;
  // Asks a resizable plugin to take the area's size, but only when it differs from the stored one.
  // The stored size becomes what the plugin reports, which need not equal the area. If the plugin
  // refuses, the old size stays and the next layout asks again.
  const auto followArea = [&] {
    EditorSize size;
    if (hostedEditorOpen && role != nullptr && (area.getWidth() != hostedEditorWidth || area.getHeight() != hostedEditorHeight) &&
        role->resizeEditor(area.getWidth(), area.getHeight(), size)) {
      hostedEditorWidth = size.width;
      hostedEditorHeight = size.height;
    }
  };
  if (privateEditorComponent != nullptr) {
    horizontalScrollBar.setVisible(false);
    verticalScrollBar.setVisible(false);
    hostedViewport.setBounds(area);
    hostedViewport.setScrollBarsShown(!hostedEditorResizable, !hostedEditorResizable, false, false);
    if (hostedEditorResizable) followArea();
    privateEditorComponent->setBounds(0, 0, std::max(1, hostedEditorWidth), std::max(1, hostedEditorHeight));
    return;
  }
  hostedViewport.setVisible(false);
  if (viewportWindow == nullptr) return;
  // The child windows are in the native window's pixels.
  const double scale = getPeer() != nullptr ? getPeer()->getPlatformScaleFactor() * getDesktopScaleFactor() : 1.0;
  // Layout lengths become native pixels, rounded to the nearest: at a scale of 1.5, a length of
  // 101 gives 152. The sizes below are raised to at least 1 because X11 rejects a window with a
  // zero side.
  const auto pixels = [scale](int length) { return static_cast<int>(std::lround(length * scale)); };
  const auto place = [&](platform::X11ChildWindow& window, int x, int y, int width, int height) {
    (void)window.place(pixels(x), pixels(y), static_cast<uint32_t>(std::max(1, pixels(width))),
                       static_cast<uint32_t>(std::max(1, pixels(height))));
  };
  if (hostedEditorResizable) {
    horizontalScrollBar.setVisible(false);
    verticalScrollBar.setVisible(false);
    scrollX = 0;
    scrollY = 0;
    place(*viewportWindow, area.getX(), area.getY(), std::max(1, area.getWidth()), std::max(1, area.getHeight()));
    place(*nestedEditorWindow, 0, 0, std::max(1, area.getWidth()), std::max(1, area.getHeight()));
    followArea();
  } else {
    const int width = std::max(1, hostedEditorWidth);
    const int height = std::max(1, hostedEditorHeight);
    const ScrolledLayout layout = layoutScrolledEditor(area, width, height);
    const int viewWidth = std::max(1, layout.view.getWidth());
    const int viewHeight = std::max(1, layout.view.getHeight());
    if (layout.horizontal) {
      // Enlarging the window shrinks the scroll range, so an old offset may lie beyond it. With
      // content 800 wide and a view of 700 the limit is 100, and an offset of 250 is pulled back
      // to it.
      scrollX = std::clamp(scrollX, 0, std::max(0, width - viewWidth));
      horizontalScrollBar.setBounds(layout.horizontalBar);
      horizontalScrollBar.setRangeLimits(0, width, juce::dontSendNotification);
      // Without notification, since scrollBarMoved would otherwise start another layout from
      // inside this one.
      horizontalScrollBar.setCurrentRange(scrollX, viewWidth, juce::dontSendNotification);
      horizontalScrollBar.setVisible(true);
    } else {
      horizontalScrollBar.setVisible(false);
      scrollX = 0;
    }
    if (layout.vertical) {
      scrollY = std::clamp(scrollY, 0, std::max(0, height - viewHeight));
      verticalScrollBar.setBounds(layout.verticalBar);
      verticalScrollBar.setRangeLimits(0, height, juce::dontSendNotification);
      verticalScrollBar.setCurrentRange(scrollY, viewHeight, juce::dontSendNotification);
      verticalScrollBar.setVisible(true);
    } else {
      verticalScrollBar.setVisible(false);
      scrollY = 0;
    }
    place(*viewportWindow, layout.view.getX(), layout.view.getY(), viewWidth, viewHeight);
    // Scrolling right moves the content left: an offset of 120 puts the inner window at -120
    // before scaling, and the outer window hides what sticks out.
    place(*nestedEditorWindow, -scrollX, -scrollY, width, height);
  }
  if (directEditorComponent != nullptr) {
    directEditorComponent->setBounds(0, 0, std::max(1, hostedEditorWidth), std::max(1, hostedEditorHeight));
  }
}

// Sizes the window for an editor of the given size, within the display it is on, or the primary
// display if none matches. With no display at all, fitWindow uses its default maxima. The limits
// are set before the size so that the new size already lies within them.
void BrindlexAudioProcessorEditor::fitWindowToEditor(int width, int height) {
  std::optional<juce::Rectangle<double>> userArea;
  const juce::Displays& displays = juce::Desktop::getInstance().getDisplays();
  const juce::Displays::Display* display = displays.getDisplayForRect(getScreenBounds());
  if (display == nullptr) display = displays.getPrimaryDisplay();
  if (display != nullptr) userArea = display->userArea.toDouble();
  const WindowFit fit = editor_layout::fitWindow(width, height, facets.rack.insertCount(), userArea);
  setLimitsKeepingResizable(fit.maximumWidth, fit.maximumHeight);
  setSize(fit.width, fit.height);
}

}  // namespace brindlex::plugin_editor
