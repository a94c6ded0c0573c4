// A saved pattern leaves the plugin as a copy of its MIDI file: from the drag button, or by
// dragging its row out of the window. The file in the bank is never moved.
#include "brindlex/plugin_editor/midi_bank_panel.hpp"

#include "status_values.hpp"

#include <filesystem>

#include "brindlex/platform/file_status.hpp"

namespace brindlex::plugin_editor {

namespace {
constexpr int kDragThreshold = 5;
}

bool isOfferableMidiFile(const juce::String& path) {
  if (!juce::File::isAbsolutePath(path) || !path.endsWith(".mid")) return false;
  // Opened, not merely looked at: a FIFO, socket or device named ".mid" would block the DAW that
  // reads it, and a link could be swapped in between a look and the DAW's read.
  return platform::RegularFileReader::open(std::filesystem::path(path.toStdString())).has_value();
}

MidiBankDragButton::MidiBankDragButton() {
  setButtonText("Drag MIDI to DAW");
  setTooltip("Drag onto a DAW track. The original stays in the bank.");
  externalDrag = [](const juce::StringArray& files, bool canMoveFiles, juce::Component* source, std::function<void()> done) {
    return juce::DragAndDropContainer::performExternalDragDropOfFiles(files, canMoveFiles, source, std::move(done));
  };
}

void MidiBankDragButton::mouseDrag(const juce::MouseEvent& event) {
  juce::TextButton::mouseDrag(event);
  if (dragging || path.isEmpty() || event.getDistanceFromDragStart() < kDragThreshold) return;
  if (!isOfferableMidiFile(path) || externalDrag == nullptr) return;
  dragging = true;
  const bool started = externalDrag(juce::StringArray(path), false, this, [safe = juce::Component::SafePointer<MidiBankDragButton>(this)] {
    if (safe != nullptr) safe->dragging = false;
  });
  if (!started) dragging = false;
}

juce::var PluginMidiBankPanel::getDragSourceDescription(const juce::SparseSet<int>& rows) {
  if (rows.size() != 1) return {};
  const int row = rows[0];
  if (row < 0 || row >= entries.size()) return {};
  const juce::String path = status_values::text(entries.getReference(row), "midiPath");
  return path.isNotEmpty() && isOfferableMidiFile(path) ? juce::var(path) : juce::var();
}

bool PluginMidiBankPanel::shouldDropFilesWhenDraggedExternally(const juce::DragAndDropTarget::SourceDetails& details, juce::StringArray& files,
                                                                bool& canMoveFiles) {
  juce::Component* source = details.sourceComponent.get();
  if (source == nullptr || (source != &list && !list.isParentOf(source)) || !details.description.isString()) return false;
  files.add(details.description.toString());
  canMoveFiles = false;
  return true;
}

}  // namespace brindlex::plugin_editor
