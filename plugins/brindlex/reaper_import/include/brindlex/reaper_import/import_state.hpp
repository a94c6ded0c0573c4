#pragma once
// What the REAPER import keeps between REAPER's calls, for the sources that implement it and their
// tests; the processor sees only ReaperFxImport and its factory (chain_import.hpp), tests also
// the constructor with options (reaper_fx_import.hpp).

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"
#include "brindlex/reaper_import/reaper_fx_import.hpp"

#include <juce_events/juce_events.h>

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace brindlex::processor {

// A selection of effects in one track, located again by GUID whenever it is used.
struct FxSelection {
  reaper::ReaProject* project = nullptr;
  reaper::MediaTrack* track = nullptr;
  reaper::Guid trackGuid{};
  reaper::Guid rackGuid{};
  std::vector<reaper::Guid> fx;
  bool matches(const FxSelection& other) const { return fx == other.fx; }
};

// Moves each slot's callable into `target` and leaves the source slot empty.
void moveCallbacksInto(ReaperFxImport::HostCallbacks& target, ReaperFxImport::HostCallbacks& source) noexcept;

// The import's shared state: its binding to REAPER, the windows it is attached to, the gesture and
// the transaction. Three sources implement it: import_attach, import_checks and
// import_transaction.
class ReaperImportState final : public juce::Timer, public std::enable_shared_from_this<ReaperImportState> {
 public:
  enum class Transfer : int { idle = 0, queued = 1, staging = 2 };

  explicit ReaperImportState(ReaperFxImportOptions options);
  ~ReaperImportState() override;
  ReaperImportState(const ReaperImportState&) = delete;
  ReaperImportState& operator=(const ReaperImportState&) = delete;

  // ---- binding and windows ------------------------------------------------------------------
  bool attach(const clap_host_t* host, reaper::WindowHandle editorWindow);
  void detach();
  void teardown();

  // ---- shared lookups -----------------------------------------------------------------------
  int findFxByGuid(const reaper::Guid& guid) const;
  reaper::Guid currentTrackGuid() const;
  bool selectionStillMatches(const FxSelection& selection) const;
  FxSelection captureSelection() const;
  bool chainListIsPlain(bool checkList) const;
  juce::String namedConfigText(int fx, const char* name) const;
  bool namedConfigIsNonZero(int fx, const char* name) const;
  juce::String ownerKeyOf(const FxSelection& selection) const;
  juce::String describeSelection(const FxSelection& selection) const;
  reaper::Guid fxGuid(int fx) const;

  // ---- which effects may move, and their records ----------------------------------------------
  ProcessorResult<std::vector<int>> validateSelection(const FxSelection& selection, int rack, bool checkList) const;
  ProcessorResult<> checkFxAutomation(int fx) const;
  ProcessorResult<> checkFxRouting(int fx) const;
  ProcessorResult<NestedPluginSavedState> describeFx(int fx) const;
  ProcessorResult<> verifyUnchanged() const;

  // ---- the gesture and the review functions -------------------------------------------------
  reaper::ChainEventAnswer chainEvent(reaper::WindowHandle receiver, const reaper::ChainWindowEvent& event);
  // Posts the request that starts the transaction once the message is delivered.
  bool postImportRequest(const FxSelection& selection);
  static bool reviewImportChain(reaper::MediaTrack* track, int firstFx, int numberOfFx, int destinationFx);

  // ---- the transaction -----------------------------------------------------------------------
  void beginImport(const FxSelection& selection);
  void stage();
  void timerCallback() override;
  void finish(bool success, juce::String error);
  void cancelQueued(const juce::String& text);
  void reject(const juce::String& text);
  void reset();
  void endUndo(const juce::String& text);

  // ---- state, read by the owner and its tests ---------------------------------------------------
  ReaperFxImport::HostCallbacks callbacks;
  bool alive = true;
  bool dragArmed = false;
  bool gaveUp = false;
  Transfer transfer = Transfer::idle;
  std::pair<uint64_t, uint64_t> revisionSnapshot{};
  juce::String lastAttachMessage;
  reaper::WindowHandle chainWindow = nullptr;
  reaper::WindowHandle fxList = nullptr;
  reaper::WindowHandle hintWindow = nullptr;
  reaper::WindowRect dropArea;
  reaper::ReaProject* project = nullptr;
  reaper::MediaTrack* track = nullptr;
  reaper::Guid rackGuid{};
  FxSelection dragSelection;
  FxSelection mouseDownSelection;
  FxSelection pendingSelection;
  std::vector<int> pendingIndices;
  std::vector<NestedPluginSavedState> stagedRows;
  bool undoOpen = false;
  bool enableRestoreValue = true;
  bool destinationEmpty = false;
  bool destinationBypassedForStaging = false;
  int destinationIndex = -1;
  double stagingDeadline = 0;
  reaper::ReaperApi api;
  bool apiBound = false;
  reaper::RegisterFunction registeredWith = nullptr;

 private:
  bool refuseAttach(const juce::String& text, bool result);
  bool dropAreaOf(reaper::WindowRect& area) const;
  void registerReviewApi(const ReaperPluginInfo& info);
  void hideHint();
  double now() const;
  int playState() const;
  bool projectAndTrackValid() const;

  ReaperFxImportOptions options_;
};

// The import object the processor holds: one shared state, which its windows' hooks, posted
// requests and the review functions reach only through weak references or the attached map.
class ReaperChainImport final : public ReaperFxImport {
 public:
  explicit ReaperChainImport(std::shared_ptr<ReaperImportState> state) : state_(std::move(state)) {}
  ~ReaperChainImport() override;
  bool attach(const clap_host_t* host, void* window) override;
  ReaperImportState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<ReaperImportState> state_;
};

// Builds the import: one allocation for the state and its counts, through `allocator`, then the
// callbacks moved in slot by slot. The argument is destroyed whatever happens; an allocation that
// fails leaves no import.
template <class Allocator>
ProcessorResult<std::unique_ptr<ReaperFxImport>> constructReaperFxImport(ReaperFxImport::HostCallbacks callbacks,
                                                                       ReaperFxImportOptions options,
                                                                       const Allocator& allocator) {
  ReaperFxImport::HostCallbacks argument = std::move(callbacks);
  try {
    std::shared_ptr<ReaperImportState> state = std::allocate_shared<ReaperImportState>(allocator, std::move(options));
    moveCallbacksInto(state->callbacks, argument);
    return std::unique_ptr<ReaperFxImport>(std::make_unique<ReaperChainImport>(std::move(state)));
  } catch (const std::bad_alloc&) {
    return processorFailure("out of memory for the FX import");
  }
}

}  // namespace brindlex::processor
