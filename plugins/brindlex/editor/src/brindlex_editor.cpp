// The editor window: its members, layout, painting, the 10 Hz tick and the editor-mode switch.
#include "brindlex/plugin_editor/brindlex_editor.hpp"

#include "brindlex/platform/x11_child_window.hpp"

#include <algorithm>

namespace brindlex::plugin_editor {

namespace {

using namespace editor_layout;

const juce::Colour kLabelColour(188, 197, 214);
const juce::Colour kStatusColour(116, 128, 150);
const juce::Colour kShareColour(176, 227, 197);
const juce::Colour kHostedColour(160, 171, 192);
const juce::Colour kProblemColour(245, 104, 104);

// dontSendNotification sets the text without telling label listeners, so styling code cannot be
// mistaken for an edit.
void styleColumnLabel(juce::Label& label, const juce::String& text) {
  label.setText(text, juce::dontSendNotification);
  label.setJustificationType(juce::Justification::centred);
  label.setFont(juce::Font(13.0f, juce::Font::bold));
  label.setColour(juce::Label::textColourId, kLabelColour);
}

// Shared look of the three knobs: dragging works in either direction, and the value box under the
// knob stays editable because the read-only argument is false. The suffix is only display text and
// does not change the value.
void styleRotary(juce::Slider& slider, int textWidth, const juce::String& suffix, double doubleClickValue) {
  slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
  slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, textWidth, 24);
  slider.setTextValueSuffix(suffix);
  slider.setDoubleClickReturnValue(true, doubleClickValue);
}

// A length taken from what is left: never more, never negative.
int take(int wanted, int left) { return std::max(0, std::min(wanted, left)); }

}  // namespace

// The link's status in the table's words; when no daemon answers, the line turns the problem's
// colour and its tooltip says what to start.
void BrindlexAudioProcessorEditor::refreshBridgeStatus() {
  bridgeStatusLabel.setText(bridgeStatusText(static_cast<int>(facets.status.bridgeStatus())), juce::dontSendNotification);
  const juce::String hint = facets.status.bridgeHint();
  bridgeStatusLabel.setTooltip(hint);
  bridgeStatusLabel.setColour(juce::Label::textColourId, hint.isEmpty() ? kStatusColour : kProblemColour);
}

// The numbers are the integer values of the status enum that refreshBridgeStatus casts, so this
// table has to follow the order of that enum. A value outside 0 to 5 still gives readable text.
juce::String BrindlexAudioProcessorEditor::bridgeStatusText(int code) {
  switch (code) {
    case 0: return "Bridge: disconnected";
    case 1: return "Bridge: connecting";
    case 2: return "Bridge: registering";
    case 3: return "Bridge: ready";
    case 4: return "Bridge: retrying";
    case 5: return "Bridge: assigning copy identity";
    default: return "Bridge: unknown";
  }
}

// Children are built first, then attached to their parameters, then laid out, and only then does
// the timer start, so neither resized() nor a tick meets a half-built window. The clock reading
// taken in the initialiser list is the start point for the latency measured at the first paint.
BrindlexAudioProcessorEditor::BrindlexAudioProcessorEditor(juce::AudioProcessor& owner, EditorFacets editorFacets)
    : juce::AudioProcessorEditor(owner), facets(editorFacets), created(editorFacets.window.clock().now()) {
  // An opaque component promises to cover its whole area itself. paint() keeps that promise by
  // filling all of the bounds with a gradient of solid colours.
  setOpaque(true);
  setResizable(true, true);
  setResizeLimits(kMinimumWidth, kMinimumHeight, kMaximumWidth, kMaximumHeight);

  addMixControls();
  addStatusRow();
  addRackControls();
  addHostedView();

  // Each attachment copies the parameter's current value into its slider and then keeps the two in
  // step. The three strings must be parameter IDs present in the tree. The sliders must outlive
  // the attachments, which is why the destructor resets these first.
  gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(facets.output.parameterTree(), "gain", gainSlider);
  dryAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(facets.output.parameterTree(), "dry", drySlider);
  wetAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(facets.output.parameterTree(), "wet", wetSlider);

  // Setting the size runs resized(), which places the children added above. It therefore has to
  // follow the add calls.
  setSize(kInitialWidth, kInitialHeight);
  startTimerHz(10);
  // The hosted editor needs a native window as its parent, and a component under construction has
  // none yet. Posting the call lets the host attach this editor first. The safe pointer turns null
  // if the editor is deleted before the message arrives, and a call that still comes too early is
  // made up for by the tick.
  juce::MessageManager::callAsync([safe = juce::Component::SafePointer<BrindlexAudioProcessorEditor>(this)] {
    if (safe != nullptr) safe->openHostedEditor();
  });
}

void BrindlexAudioProcessorEditor::addMixControls() {
  styleRotary(gainSlider, 96, " dB", 0.0);
  styleRotary(drySlider, 72, " %", 0.0);
  styleRotary(wetSlider, 72, " %", 100.0);
  // A change made here is reported as the editor's, not as host automation.
  for (juce::Slider* slider : {&gainSlider, &drySlider, &wetSlider}) {
    // The notice is raised for the length of the drag and consumed at its end, so the two handlers
    // must stay a pair.
    slider->onDragStart = [this] { facets.output.raisePendingNotice(); };
    slider->onDragEnd = [this] { facets.output.consumePendingNotice(); };
  }
  styleColumnLabel(gainLabel, "GAIN");
  styleColumnLabel(dryLabel, "DRY");
  styleColumnLabel(wetLabel, "WET");
  for (juce::Component* control : std::initializer_list<juce::Component*>{&gainSlider, &gainLabel, &drySlider, &dryLabel, &wetSlider, &wetLabel}) {
    addAndMakeVisible(*control);
  }
}

void BrindlexAudioProcessorEditor::addStatusRow() {
  bridgeStatusLabel.setJustificationType(juce::Justification::centred);
  bridgeStatusLabel.setFont(juce::Font(11.0f));
  refreshBridgeStatus();
  addAndMakeVisible(bridgeStatusLabel);
  const juce::String projectText = facets.status.checkProjectStateSchema();
  projectStateLabel.setText(projectText, juce::dontSendNotification);
  // The tooltip repeats the text in full, because the label gets only a share of the status strip
  // and may have to cut it short.
  projectStateLabel.setTooltip(projectText);
  projectStateLabel.setJustificationType(juce::Justification::centred);
  projectStateLabel.setFont(juce::Font(10.0f));
  projectStateLabel.setColour(juce::Label::textColourId, kStatusColour);
  addAndMakeVisible(projectStateLabel);

  editorModeButton.setTitle("Editor mode");
  editorModeButton.setTooltip(
      "Shared isolates this synth and offers private image/input when its editor supports capture. Some GPU editors need "
      "Direct mode locally. Generated controls work in both modes.");
  editorModeButton.onClick = [this] { toggleEditorMode(); };
  addAndMakeVisible(editorModeButton);

  shareButton.onClick = [this] { openSharePanel(); };
  addAndMakeVisible(shareButton);
  shareStatusLabel.setJustificationType(juce::Justification::centredRight);
  shareStatusLabel.setColour(juce::Label::textColourId, kShareColour);
  // Added hidden: refreshSharingLine shows it once somebody is online, and resized() gives it room
  // only while it is visible.
  addChildComponent(shareStatusLabel);
  midiBankButton.onClick = [this] { openMidiBankPanel(); };
  addAndMakeVisible(midiBankButton);

  stopReplayButton.setTooltip(
      "Stop captured MIDI replay on this synth. DAW MIDI continues. Start capture and replay from the web or VRChat track "
      "controls.");
  stopReplayButton.onClick = [this] { facets.audition.requestReplayStop(); };
  addAndMakeVisible(stopReplayButton);
  hearButton.setTooltip(
      "Off mutes this synth in your DAW. Guests still hear the mix unless the pattern player chooses pattern-only. Switch On to "
      "restore the mix. Other tracks are unchanged.");
  // The button text is read back after the toggle, so it shows the state that resulted and not the
  // one that was asked for. The tick writes the same text, which covers changes made elsewhere.
  hearButton.onClick = [this] {
    facets.output.toggleHearLocally();
    hearButton.setButtonText(facets.output.isHearingLocally() ? "Hear this synth: ON" : "Hear this synth: OFF");
    // This switch is not reported to the host as a parameter change, so the host is told that
    // other plugin state changed and can treat its project as modified.
    processor.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
  };
  addAndMakeVisible(hearButton);
  reviewAuditionButton.onClick = [this] { reviewAuditionProposal(); };
  // Added hidden; the tick shows it while a proposal is waiting and the window is at least 600
  // wide.
  addChildComponent(reviewAuditionButton);
  auditionButton.setTooltip(
      "Audition sounds on a private copy of this synth in your browser. The live sound changes only when you apply a "
      "proposal.");
  auditionButton.onClick = [this] { openAuditionPage(); };
  addAndMakeVisible(auditionButton);
  refreshEditorModeButton();
}

void BrindlexAudioProcessorEditor::addRackControls() {
  // The mode is read when the button is clicked, not when the handler is made, so a toggle of the
  // editor mode beforehand counts for the plugin chosen here.
  loadButton.onClick = [this] { chooseHostedPlugin(currentModeIsShared(), false); };
  addAndMakeVisible(loadButton);
  synthButton.setTooltip("Open the primary plugin editor.");
  // An empty key stands for the primary plugin wherever an editor target is kept; a non-empty one
  // names an insert in the rack.
  synthButton.onClick = [this] { selectEditorTarget({}); };
  addAndMakeVisible(synthButton);
  // All the chips and their menu buttons are made once, and both arrays share the same index. The
  // position is captured by value because the loop variable is gone by the time a click or drag
  // arrives.
  for (int position = 0; position < kRackChipCount; ++position) {
    RackChip& rackChip = rackChips[static_cast<size_t>(position)];
    rackChip.setComponentID("rack-position-" + juce::String(position));
    rackChip.onDragStart = [this, position] { beginRackChipDrag(position); };
    rackChip.onClick = [this, position] { handleRackChipClick(position); };
    rackChip.onDrop = [this](const juce::MouseEvent& event) { handleRackChipDrop(event); };
    addAndMakeVisible(rackChip);
    juce::TextButton& menuButton = rackMenuButtons[static_cast<size_t>(position)];
    menuButton.setButtonText("...");
    menuButton.onClick = [this, position] { showRackEffectMenu(position); };
    addAndMakeVisible(menuButton);
  }
  refreshRackChips();
  // The editor is closed while its plugin is still loaded, so closeHostedEditor can reach the
  // adapter and let it shut its editor down before the unload takes it away.
  unloadButton.onClick = [this] {
    closeHostedEditor();
    facets.hosted.unloadAll();
  };
  addAndMakeVisible(unloadButton);
}

void BrindlexAudioProcessorEditor::addHostedView() {
  hostedStatusLabel.setText("No hosted plugin loaded", juce::dontSendNotification);
  hostedStatusLabel.setJustificationType(juce::Justification::centredLeft);
  hostedStatusLabel.setFont(juce::Font(12.0f));
  hostedStatusLabel.setColour(juce::Label::textColourId, kHostedColour);
  addAndMakeVisible(hostedStatusLabel);

  hostedViewport.setScrollBarThickness(kScrollBarThickness);
  hostedViewport.setScrollBarsShown(true, true, false, false);
  // Shared mode shows the private editor's component in this viewport. It stays hidden until
  // openHostedEditor has something to put in it.
  addChildComponent(hostedViewport);
  // These two bars are separate from the viewport's own. They scroll the native child windows of a
  // Direct editor, which a viewport cannot move. Auto-hide is off because layoutHostedEditor alone
  // decides when they show.
  for (juce::ScrollBar* bar : {&horizontalScrollBar, &verticalScrollBar}) {
    bar->setAutoHide(false);
    bar->setSingleStepSize(32);
    bar->addListener(this);
    addChildComponent(*bar);
  }
}

// The timer stops first so that no tick can reopen the hosted editor during teardown. The editor
// is then closed while the facets, labels and native window it uses are still there.
BrindlexAudioProcessorEditor::~BrindlexAudioProcessorEditor() {
  stopTimer();
  closeHostedEditor();
  // Attachments go before the sliders they attach to.
  wetAttachment.reset();
  dryAttachment.reset();
  gainAttachment.reset();
  fileChooser.reset();
  midiBankWindow.reset();
  shareWindow.reset();
}

// ---- painting and layout ------------------------------------------------------------------------

void BrindlexAudioProcessorEditor::paint(juce::Graphics& g) {
  // Only the first paint of this window can record a latency, and only if the facet still holds a
  // negative value, which means none has been stored. A second editor opened later therefore
  // leaves the first figure alone. The result is in microseconds.
  if (paints++ == 0 && facets.window.editorOpenLatency() < 0) {
    facets.window.setEditorOpenLatency(std::chrono::duration_cast<std::chrono::microseconds>(facets.window.clock().now() - created).count());
  }
  const auto bounds = getLocalBounds();
  g.setGradientFill(juce::ColourGradient(juce::Colour(24, 28, 36), 0.0f, 0.0f, juce::Colour(10, 12, 17),
                                         static_cast<float>(bounds.getWidth()), static_cast<float>(bounds.getHeight()), false));
  g.fillAll();
  // The inset is capped at half of each side so that a tiny window cannot turn the panel inside
  // out: a width of 40 gives an inset of 20 and a panel of width 0.
  const auto panel = bounds.reduced(std::min(24, bounds.getWidth() / 2), std::min(24, bounds.getHeight() / 2)).toFloat();
  // The cast picks the overload that takes alpha from 0 to 255 instead of a fraction, so 12 is a
  // white veil of about 5 per cent.
  g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(12)));
  g.fillRoundedRectangle(panel, 14.0f);
  g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(28)));
  g.drawRoundedRectangle(panel, 14.0f, 1.0f);
  g.setColour(juce::Colour(233, 237, 245));
  g.setFont(juce::Font(20.0f, juce::Font::bold));
  g.drawText("Brindlex", juce::Rectangle<int>(16, 22, std::max(0, getWidth() - 300), 30), juce::Justification::centredLeft, true);
  // The invitation is drawn in the same rectangle the hosted editor would occupy, and only while
  // this query answers false.
  if (!facets.hosted.isNestedLoadPending()) {
    g.setColour(juce::Colour(160, 210, 188));
    g.setFont(juce::Font(15.0f));
    const auto area = hostedEditorArea();
    g.drawFittedText("Load a plug-in, or drag an existing REAPER FX here\nSelect this empty Brindlex immediately before the source FX first",
                     area.reduced(std::min(18, area.getWidth() / 2), std::min(18, area.getHeight() / 2)), juce::Justification::centred, 3);
  }
}

// The insert count matters because a fuller rack may need more rows, and each row takes height
// from the hosted area.
juce::Rectangle<int> BrindlexAudioProcessorEditor::hostedEditorArea() const {
  return editor_layout::hostedEditorArea(getWidth(), getHeight(), facets.rack.insertCount());
}

// Cuts the window from the outside in: header, controls row, then the rack from the bottom, with
// the middle left for the hosted editor. The heights cut here must agree with
// editor_layout::hostedEditorArea, which works out that middle on its own; otherwise the plugin
// would overlap the controls or leave a gap.
void BrindlexAudioProcessorEditor::resized() {
  const int width = getWidth();
  // The three header buttons hang from the right edge with gaps of 6. At a width of 800 they span
  // 612 to 784, 536 to 606 and 434 to 530.
  editorModeButton.setBounds(width - 188, 22, 172, 28);
  shareButton.setBounds(width - 264, 22, 70, 28);
  midiBankButton.setBounds(width - 366, 22, 96, 28);

  juce::Rectangle<int> area(kMargin, kMargin, std::max(0, width - 2 * kMargin), std::max(0, getHeight() - 2 * kMargin));
  const int areaWidth = area.getWidth();
  area.removeFromTop(take(kHeaderHeight, area.getHeight()));
  juce::Rectangle<int> row = area.removeFromTop(take(kControlsHeight, area.getHeight()));
  // The row is captured by reference, so each call eats its column from the left and the next call
  // starts where it ended. The label takes up to 20 pixels at the top and the slider gets the
  // rest.
  const auto column = [&row](juce::Slider& slider, juce::Label& label, int columnWidth) {
    juce::Rectangle<int> place = row.removeFromLeft(take(columnWidth, row.getWidth()));
    label.setBounds(place.removeFromTop(take(20, place.getHeight())));
    slider.setBounds(place);
  };
  column(gainSlider, gainLabel, 88);
  row.removeFromLeft(take(4, row.getWidth()));
  column(drySlider, dryLabel, 72);
  row.removeFromLeft(take(4, row.getWidth()));
  column(wetSlider, wetLabel, 72);
  row.removeFromLeft(take(8, row.getWidth()));
  juce::Rectangle<int> buttons = row;
  const int buttonsWidth = buttons.getWidth();
  juce::Rectangle<int> topLine = buttons.removeFromTop(take(28, buttons.getHeight()));
  loadButton.setBounds(topLine.removeFromLeft(take(106, topLine.getWidth())));
  topLine.removeFromLeft(take(6, topLine.getWidth()));
  unloadButton.setBounds(topLine.removeFromLeft(take(60, topLine.getWidth())));
  topLine.removeFromLeft(take(6, topLine.getWidth()));
  auditionButton.setBounds(topLine.removeFromLeft(take(136, topLine.getWidth())));
  // The bottom line is cut before the status label is placed, so the label gets what remains
  // between the two button lines and is the first to lose height in a short row.
  juce::Rectangle<int> bottomLine = buttons.removeFromBottom(take(22, buttons.getHeight()));
  stopReplayButton.setBounds(bottomLine.removeFromLeft(take(146, buttonsWidth)));
  bottomLine.removeFromLeft(take(4, bottomLine.getWidth()));
  hearButton.setBounds(bottomLine.removeFromLeft(take(160, bottomLine.getWidth())));
  bottomLine.removeFromLeft(take(6, bottomLine.getWidth()));
  reviewAuditionButton.setBounds(bottomLine.removeFromLeft(take(136, bottomLine.getWidth())));
  hostedStatusLabel.setBounds(buttons.getX(), buttons.getY(), buttonsWidth, take(28, buttons.getHeight()));

  const int inserts = facets.rack.insertCount();
  const int columns = rackColumns(width);
  const int rows = rackRows(inserts, columns);
  juce::Rectangle<int> rack = area.removeFromBottom(take(rows * kRackRowHeight + kStatusStripHeight, area.getHeight()));
  const int synthWidth = take(56, areaWidth);
  // Whole-pixel division may leave a few pixels unused at the right. With an area of 690 and a
  // synth column of 56, four columns get 634 / 4 = 158 each and 2 pixels stay empty. The divisor
  // is at least 2, because rackColumns clamps it.
  const int cellWidth = (areaWidth - synthWidth) / columns;
  for (int rowIndex = 0; rowIndex < rows; ++rowIndex) {
    juce::Rectangle<int> line = rack.removeFromTop(take(kRackRowHeight, rack.getHeight()));
    juce::Rectangle<int> synthColumn = line.removeFromLeft(synthWidth);
    // Only the first row carries the synth button; later rows keep the same column empty so that
    // the chips line up beneath each other.
    if (rowIndex == 0) {
      synthButton.setBounds(synthColumn.getX() + 1, synthColumn.getY() + 1, std::max(0, synthColumn.getWidth() - 2),
                            std::max(0, synthColumn.getHeight() - 2));
    }
    for (int columnIndex = 0; columnIndex < columns; ++columnIndex) {
      // Positions run row by row: with four columns, row 1 and column 2 give position 6. The last
      // row can have more cells than there are chips, and those are skipped before the arrays are
      // indexed.
      const int position = rowIndex * columns + columnIndex;
      juce::Rectangle<int> cell = line.removeFromLeft(take(cellWidth, line.getWidth()));
      if (position >= kRackChipCount) continue;
      juce::Rectangle<int> inner(cell.getX() + 1, cell.getY() + 1, std::max(0, cell.getWidth() - 2), std::max(0, cell.getHeight() - 2));
      rackMenuButtons[static_cast<size_t>(position)].setBounds(inner.removeFromRight(take(28, inner.getWidth())));
      rackChips[static_cast<size_t>(position)].setBounds(inner);
    }
  }
  // With the rows removed, what remains of the rack is the status strip. When somebody is online
  // the sharing line takes a third on the right and the other two labels halve the rest: 600
  // pixels become 200 each. Otherwise they get 300 each.
  juce::Rectangle<int> status = rack;
  if (shareStatusLabel.isVisible()) shareStatusLabel.setBounds(status.removeFromRight(areaWidth / 3));
  bridgeStatusLabel.setBounds(status.removeFromLeft(status.getWidth() / 2));
  projectStateLabel.setBounds(status);
  layoutHostedEditor();
  // The toolkit repaints a resized window before its native window takes the new size, clipped to
  // the old one, so a grown band waits on the X server's expose alone (seen lost under load, leaving
  // it black). By now the window has its size: repaint all of it.
  repaint();
}

// ---- the tick ------------------------------------------------------------------------------------

void BrindlexAudioProcessorEditor::refreshSharingLine() {
  const juce::var status = facets.sharing.shareStatus();
  juce::StringArray names;
  // getArray returns null for anything that is not an array, so a missing or malformed list counts
  // as nobody online. Entries that are not strings, or are empty, are left out of the count as
  // well.
  if (const juce::Array<juce::var>* online = status["onlineNames"].getArray()) {
    for (const juce::var& name : *online) {
      if (name.isString() && name.toString().isNotEmpty()) names.add(name.toString());
    }
  }
  const juce::String joined = names.joinIntoString(", ");
  shareStatusLabel.setText(names.isEmpty() ? juce::String() : "Online: " + joined, juce::dontSendNotification);
  shareStatusLabel.setTooltip(joined);
  shareButton.setTooltip(names.isEmpty() ? juce::String("Share this session") : "Guests online: " + joined);
  shareButton.setButtonText(names.isEmpty() ? juce::String("Share...") : "Share (" + juce::String(names.size()) + ")");
  // True when the label's visibility disagrees with the list: shown with no names, or hidden with
  // some. Only then is the layout redone, since the status strip is divided differently with and
  // without this label.
  if (shareStatusLabel.isVisible() == names.isEmpty()) {
    shareStatusLabel.setVisible(!names.isEmpty());
    resized();
  }
}

// Runs ten times a second on the message thread and brings the widgets in line with the facets by
// polling. Target checks come first, then button states, then opening the editor, and last the
// plugin's own window requests, so that each step works on a target already known to be current.
void BrindlexAudioProcessorEditor::timerCallback() {
  // True on ticks 0, 5, 10 and so on, which makes the sharing line refresh twice a second,
  // starting with the first tick.
  const bool sharingTick = timerTickCount % 5 == 0;
  ++timerTickCount;
  // The visibility test keeps the refresh going after the worker has gone, so that old names are
  // cleared and do not stay on screen.
  if (sharingTick && (facets.sharing.hasWorker() || shareStatusLabel.isVisible())) refreshSharingLine();
  // Tried on each tick because the peer exists only while the editor is on the desktop, and its
  // native window may differ after the host reattaches it.
  if (auto* peer = getPeer(); peer != nullptr && peer->getNativeHandle() != nullptr) {
    (void)facets.window.attachReaperFxImport(peer->getNativeHandle());
  }

  // The shown insert has gone, or its rack was replaced: the primary plugin is the target again.
  if (selectedInsertKey.isNotEmpty() &&
      (facets.rack.epoch() != selectedRackEpoch || !facets.rack.insertView(selectedInsertKey).has_value())) {
    // Closing must come before the key is cleared. With the old key the adapter lookup finds
    // nothing and no plugin is touched; with an empty key it would find the primary plugin and
    // could close the wrong editor.
    closeHostedEditor();
    selectedInsertKey.clear();
  }
  refreshRackChips();

  if (facets.rack.insertCount() > 0) {
    unloadButton.setButtonText("Unload all");
    unloadButton.setTooltip("Unload the synth and its effects. To remove one effect, use its options.");
  } else {
    unloadButton.setButtonText("Unload");
    unloadButton.setTooltip("Unload the primary plugin.");
  }
  // While the instrument changes, the tick stops after the buttons and the message. The hosted
  // plugin is then neither asked for its name nor opened, and its requests are not taken.
  const bool changing = facets.mode.isInstrumentChanging();
  loadButton.setEnabled(!changing);
  unloadButton.setEnabled(!changing && facets.hosted.isNestedLoadPending());
  if (changing) {
    refreshEditorModeButton();
    hostedStatusLabel.setText("Restoring instrument; sharing stays connected...", juce::dontSendNotification);
    return;
  }

  reviewAuditionButton.setVisible(facets.audition.pendingProposal() != 0 && getWidth() >= 600);
  stopReplayButton.setButtonText("Stop replay");
  hearButton.setButtonText(facets.output.isHearingLocally() ? "Hear this synth: ON" : "Hear this synth: OFF");
  refreshEditorModeButton();
  refreshBridgeStatus();
  const juce::String projectText = facets.status.checkProjectStateSchema();
  projectStateLabel.setText(projectText, juce::dontSendNotification);
  projectStateLabel.setTooltip(projectText);

  const juce::String diagnostic = facets.hosted.hostedAudioStatusText();
  if (facets.hosted.hasNestedPlugin()) {
    // The prefix separates a mild note from a real fault. A compatibility note keeps the normal
    // colour and moves its details to the tooltip, while other non-empty text is shown in the
    // problem colour.
    const bool compatibility = diagnostic.startsWith("Compatibility:");
    const juce::String name = facets.hosted.nestedPluginName();
    juce::String text;
    if (diagnostic.isEmpty()) {
      text = "Hosted: " + name;
    } else if (compatibility) {
      text = "Hosted: " + name + juce::String::fromUTF8(" \xc2\xb7 Some controls use compatibility mapping (details on hover).");
    } else {
      text = "Audio: " + diagnostic;
    }
    hostedStatusLabel.setText(text, juce::dontSendNotification);
    hostedStatusLabel.setTooltip(diagnostic);
    hostedStatusLabel.setColour(juce::Label::textColourId, diagnostic.isNotEmpty() && !compatibility ? kProblemColour : kHostedColour);
    // The tick would otherwise log the same text ten times a second. Only a change is logged: A,
    // A, B, A gives three entries. An empty diagnostic does not reset the memory, so A, empty, A
    // gives one.
    if (diagnostic.isNotEmpty() && diagnostic != lastLoggedDiagnostic) {
      juce::Logger::writeToLog("Brindlex hosted-plugin diagnostic: " + diagnostic);
      lastLoggedDiagnostic = diagnostic;
    }
    // Also serves as the retry for an open that came too early or failed. It returns at once when
    // an editor is already open.
    openHostedEditor();
  } else {
    hostedStatusLabel.setText(diagnostic.isEmpty() ? juce::String("No hosted plugin loaded") : diagnostic, juce::dontSendNotification);
    hostedStatusLabel.setTooltip(diagnostic);
    hostedStatusLabel.setColour(juce::Label::textColourId, diagnostic.isNotEmpty() ? kProblemColour : kHostedColour);
  }
  unloadButton.setEnabled(facets.hosted.isNestedLoadPending());
  serviceEditorRequests();
}

// Takes what the shown plugin has asked of its host since the last call and carries it out.
// Requests come from the selected insert if there is one, otherwise from the primary plugin.
void BrindlexAudioProcessorEditor::serviceEditorRequests() {
  HostRequests requests;
  const bool taken = selectedInsertKey.isNotEmpty() ? facets.rack.takeHostRequests(selectedInsertKey, requests)
                                                    : facets.hosted.takeNestedHostRequests(requests);
  if (!taken) return;
  if (requests.closed != 0 || requests.destroyed != 0) closeHostedEditor();
  // A size with a zero side is ignored. A valid one is stored before the window is fitted, because
  // the fit can run resized(), and the layout there reads the stored size.
  if (requests.resize != 0 && requests.width > 0 && requests.height > 0) {
    hostedEditorWidth = static_cast<int>(requests.width);
    hostedEditorHeight = static_cast<int>(requests.height);
    fitWindowToEditor(hostedEditorWidth, hostedEditorHeight);
  }
  // The adapter is looked up again at this point, since the steps above may have closed the
  // editor. If show and hide arrive together, hide is applied last and wins.
  if (NestedPluginAdapter* adapter = currentEditorAdapter(); adapter != nullptr && adapter->editor() != nullptr) {
    if (requests.show != 0) adapter->editor()->setEditorVisible(true);
    if (requests.hide != 0) adapter->editor()->setEditorVisible(false);
  }
}

// ---- the editor mode -----------------------------------------------------------------------------

bool BrindlexAudioProcessorEditor::currentModeIsShared() const {
  return facets.hosted.isNestedLoadPending() ? facets.hosted.usesPrivateEditor() : pendingSharedMode;
}

void BrindlexAudioProcessorEditor::refreshEditorModeButton() {
  const bool shared = currentModeIsShared();
  const bool insertTarget = selectedInsertKey.isNotEmpty();
  if (facets.mode.isInstrumentChanging()) {
    editorModeButton.setButtonText("Switching mode...");
  } else if (insertTarget) {
    editorModeButton.setButtonText("FX editor: local");
  } else {
    editorModeButton.setButtonText(shared ? "Current mode: Shared" : "Current mode: Direct");
  }
  editorModeButton.setToggleState(shared, juce::dontSendNotification);
  // An insert's editor has no mode to choose, so the button is off for it. For the primary target
  // it works freely while there is nothing to switch, and otherwise only when the mode facet
  // allows a switch.
  editorModeButton.setEnabled(!insertTarget && (!facets.hosted.isNestedLoadPending() || facets.mode.canSwitchEditorMode()));
  editorModeButton.setDescription(shared ? "Editor mode: Shared. Switch to Direct."
                                         : "Editor mode: Direct. Switch to Shared; native image support depends on the instrument.");
}

void BrindlexAudioProcessorEditor::toggleEditorMode() {
  if (facets.mode.isInstrumentChanging()) return;
  // With nothing to rebuild, the click only flips the choice kept for the next load.
  if (!facets.hosted.isNestedLoadPending()) {
    pendingSharedMode = !pendingSharedMode;
    refreshEditorModeButton();
    return;
  }
  editorModeButton.setEnabled(false);
  // The mode change may run code that deletes this editor. The callback and the code after the
  // call therefore go through the safe pointer, and no member is touched until it has been
  // checked.
  const juce::Component::SafePointer<BrindlexAudioProcessorEditor> safe(this);
  const auto switched = facets.mode.requestEditorModeChange(!currentModeIsShared(), [safe] {
    if (safe != nullptr) safe->closeHostedEditor();
  });
  if (safe == nullptr) return;
  refreshEditorModeButton();
  // The editor is reopened after success and failure alike, since the callback may already have
  // closed it before a switch failed.
  openHostedEditor();
  if (!switched) {
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, "Editor mode unchanged", switched.error().message);
  }
}

// Called when the user moves a bar. It stores the offset in whole pixels and lays out again, which
// moves the inner window. The layout sets the bars without notification, so it does not call back
// into here.
void BrindlexAudioProcessorEditor::scrollBarMoved(juce::ScrollBar* bar, double newRangeStart) {
  const int offset = static_cast<int>(std::lround(newRangeStart));
  if (bar == &horizontalScrollBar) scrollX = offset;
  if (bar == &verticalScrollBar) scrollY = offset;
  layoutHostedEditor();
}

}  // namespace brindlex::plugin_editor
