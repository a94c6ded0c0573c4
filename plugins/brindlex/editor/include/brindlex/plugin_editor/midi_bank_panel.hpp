#pragma once
// The MIDI bank panel: the content of the editor's "MIDI bank" window. It lists the saved MIDI
// patterns of this project (or of all projects) page by page with search, renames, copies,
// reveals and drags out a pattern's MIDI file, and edits the bank's note labels. The bank lives in
// the share worker: the panel only sends JSON commands and shows the state the worker reports.
//
// Its parts: the panel (midi_bank_panel.cpp) and the drag-out of a pattern's file
// (midi_bank_drag.cpp).

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <initializer_list>
#include <utility>

namespace brindlex::plugin_editor {

// Whether a path that the worker reports may be revealed or offered to the system as a dragged
// file: an absolute path to an existing regular file, not a link, whose name ends in ".mid". The
// worker is another program; without this it would choose which local file the user drags.
bool isOfferableMidiFile(const juce::String& path);

// The operating-system drag of files, behind a seam: no system drop target can be automated in a
// test. Answers whether the drag started; `done` runs when it ends.
using ExternalFileDrag = std::function<bool(const juce::StringArray& files, bool canMoveFiles, juce::Component* source,
                                            std::function<void()> done)>;

// "Drag MIDI to DAW": a press and a move of 5 pixels or more start a copy-only drag of the
// selected pattern's file. It has no click action.
class MidiBankDragButton final : public juce::TextButton {
 public:
  MidiBankDragButton();
  void mouseDrag(const juce::MouseEvent& event) override;

  void setPath(const juce::String& midiPath) { path = midiPath; }
  const juce::String& currentPath() const noexcept { return path; }
  bool isDragging() const noexcept { return dragging; }
  void setExternalFileDrag(ExternalFileDrag drag) { externalDrag = std::move(drag); }

 private:
  juce::String path;
  bool dragging = false;
  ExternalFileDrag externalDrag;
};

class PluginMidiBankPanel final : public juce::Component,
                                  public juce::DragAndDropContainer,
                                  public juce::ListBoxModel,
                                  public juce::Timer {
 public:
  using StatusFunction = std::function<juce::var()>;
  using CommandSender = std::function<bool(const juce::var&)>;
  // The system file browser, a seam the tests replace.
  using RevealFile = std::function<void(const juce::File&)>;

  PluginMidiBankPanel(StatusFunction statusFunction, CommandSender commandSender);
  ~PluginMidiBankPanel() override;

  // juce::ListBoxModel
  int getNumRows() override;
  void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
  void listBoxItemDoubleClicked(int row, const juce::MouseEvent& event) override;
  void selectedRowsChanged(int lastRowSelected) override;
  juce::var getDragSourceDescription(const juce::SparseSet<int>& rows) override;
  juce::String getTooltipForRow(int row) override;
  juce::MouseCursor getMouseCursorForRow(int row) override;
  // juce::DragAndDropContainer: a pattern dragged out of the window becomes a copy of its file.
  bool shouldDropFilesWhenDraggedExternally(const juce::DragAndDropTarget::SourceDetails& details, juce::StringArray& files,
                                            bool& canMoveFiles) override;
  // juce::Component
  void paint(juce::Graphics& g) override;
  void resized() override;
  bool keyPressed(const juce::KeyPress& key) override;
  // juce::Timer
  void timerCallback() override;

  void setRevealFile(RevealFile reveal) { revealFile = std::move(reveal); }
  void setExternalFileDrag(ExternalFileDrag drag) { dragButton.setExternalFileDrag(std::move(drag)); }
  bool isRenaming() const noexcept { return renameEntryId.isNotEmpty(); }

 private:
  friend struct MidiBankPanelInspector;
  using Member = std::pair<const char*, juce::var>;

  bool send(const juce::String& action, std::initializer_list<Member> members);
  void sendListRequest();
  void refreshView(const juce::var& bank);
  void refreshProjects(const juce::var& bank);
  void updateSelectionButtons();
  juce::var selectedEntry() const;
  void beginRename(int row);
  void commitRename();
  void endRename();
  void sendNoteLabel(bool remove);
  void copySelectedEntry();

  StatusFunction statusFunction;
  CommandSender commandSender;
  juce::TextButton noteLabelsToggle{"Note labels"};
  juce::TextButton saveLabelButton{"Save label"};
  juce::TextButton removeLabelButton{"Remove"};
  juce::ComboBox noteReferenceBox;
  juce::TextEditor patchEditor;
  juce::TextEditor pitchEditor;
  juce::TextEditor channelEditor;
  juce::TextEditor labelEditor;
  juce::Array<juce::var> noteLabels;
  juce::String noteLabelsJson;
  juce::Label headerLabel;
  juce::Label statusLabel;
  juce::ComboBox projectBox;
  juce::TextEditor searchEditor;
  juce::ListBox list;
  juce::TextButton previousButton{"Previous"};
  juce::TextButton nextButton{"Next"};
  juce::TextButton copyButton{"Copy to this project"};
  juce::TextButton showFileButton{"Show file"};
  juce::TextButton refreshButton{"Refresh"};
  MidiBankDragButton dragButton;
  juce::Array<juce::var> entries;
  juce::StringArray otherProjectIds;
  juce::StringArray otherProjectNames;
  juce::TextButton renameButton;
  juce::TextButton saveRenameButton{"Save"};
  juce::TextButton cancelRenameButton{"Cancel"};
  juce::TextEditor nameEditor;
  juce::String renameEntryId;
  juce::String renameProjectId;
  juce::String renameTitle;
  juce::String lastMidiBankText;
  juce::String currentProjectId;
  int page = 0;
  int tickCount = 0;
  bool searchPending = false;
  bool projectsFilled = false;
  bool firstTick = true;

  RevealFile revealFile;
};

}  // namespace brindlex::plugin_editor
