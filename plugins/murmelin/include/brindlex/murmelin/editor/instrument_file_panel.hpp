#pragma once
// The instrument file at the header's right: the instrument's name and the Instrument menu (open,
// save, export, start fresh), the file choosers behind it, the opening of a chosen or dropped file
// and the "Start fresh?" question. The Load, Save and Export buttons exist but stay hidden: the
// menu replaces them.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "brindlex/murmelin/editor/editor_backend.hpp"
#include "brindlex/murmelin/editor/editor_status.hpp"
#include "brindlex/murmelin/editor/panel_shell.hpp"

namespace brindlex::murmelin::editor {

class InstrumentFilePanel final : public juce::Component {
 public:
  // `status` is the editor's status cycle (busy, bank, the pending import); `dialog_owner` the
  // component the "Start fresh?" question is centred on.
  InstrumentFilePanel(InstrumentFileBackend& backend, StatusCycle& status, juce::Component& dialog_owner, PanelShell shell);
  ~InstrumentFilePanel() override;

  void resized() override;

  // Every status tick.
  void refreshControls();

  [[nodiscard]] juce::PopupMenu instrumentMenu() const;
  void showInstrumentMenu();
  void onInstrumentMenuResult(int id);
  void chooseInstrumentToLoad();
  void chooseInstrumentToSave();
  void chooseExportFolder();
  void chooseAudioToImport();
  // The choosers' result handlers.
  void onFileToOpenChosen(const juce::File& file);
  void onSaveChosen(const juce::File& file);
  void onExportFolderChosen(const juce::File& folder);
  void openFile(const juce::File& file);
  void confirmStartFresh();
  void onStartFreshAnswered(int result);

  // The menu's Start fresh, which goes through the page's Start Fresh button; a file opened, after
  // which the keyboard shows the new key map.
  std::function<void()> onStartFreshChosen, onFileOpened;

  juce::Label instrumentNameLabel;
  juce::TextButton instrumentButton{"Instrument..."};
  juce::TextButton loadButton{"Load .mmz"}, saveButton{"Save .mmz"}, exportButton{"Export WAV/SFZ"};
  std::unique_ptr<juce::FileChooser> fileChooser;
  bool menuOpen = false;  // the Instrument menu is on screen

 private:
  // Owns the chooser until the next one; the result goes to `handler` while the panel lives.
  void launchChooser(std::unique_ptr<juce::FileChooser> chooser, int browser_flags,
                     void (InstrumentFilePanel::*handler)(const juce::File&));

  InstrumentFileBackend& backend_;
  StatusCycle& status_;
  juce::Component& dialogOwner_;
  PanelShell shell_;
};

}  // namespace brindlex::murmelin::editor
