#pragma once
// The import of a run of REAPER track effects that follow Brindlex in the FX chain into Brindlex
// itself: binding to REAPER, the FX chain window around the editor, the drag onto our hint, the
// checks that the move cannot change the sound, and the transaction (queued while the transport
// runs, staged off the rack, then one cutover inside one REAPER undo step, or everything put
// back). All of it runs on the message thread, which is REAPER's user-interface thread.

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/processor/chain_transfer.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"
#include "brindlex/processor/reaper_import/chain_window_port.hpp"
#include "brindlex/processor/reaper_import/reaper_api.hpp"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace brindlex::processor {

inline constexpr const char* kBrindlexClapId = "audio.tovik.brindlex";

// A selection of effects in one track, located again by GUID whenever it is used.
struct FxSelection {
  reaper::ReaProject* project = nullptr;
  reaper::MediaTrack* track = nullptr;
  reaper::Guid trackGuid{};
  reaper::Guid rackGuid{};
  std::vector<reaper::Guid> fx;
  bool matches(const FxSelection& other) const { return fx == other.fx; }
};

// 32 lower-case hex digits of the bytes in memory order.
juce::String guidText(const reaper::Guid& guid);

// One line of the probe log "import-events.txt" in $BRINDLEX_REAPER_FX_PROBE_DIR, CR LF ended,
// while the file is below 262144 bytes; nothing otherwise, and never a failure.
void writeProbeEvent(const juce::String& text);
inline constexpr int64_t kProbeLogLimit = 262144;

struct ReaperFxImportOptions {
  // REAPER's windows; null in this build, where they do not exist.
  std::shared_ptr<reaper::ChainWindowPort> port;
  // The clock of the staging deadline.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

// Moves each slot's callable into `target` and leaves the source slot empty.
void moveCallbacksInto(ReaperFxImport::HostCallbacks& target, ReaperFxImport::HostCallbacks& source) noexcept;

class ReaperFxImport::Impl final : public juce::Timer, public std::enable_shared_from_this<ReaperFxImport::Impl> {
 public:
  enum class Transfer : int { idle = 0, queued = 1, staging = 2 };

  explicit Impl(ReaperFxImportOptions options);
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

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

// The import object the processor holds: one shared Impl, which its windows' hooks, posted
// requests and the review functions reach only through weak references or the attached map.
class ReaperChainImport final : public ReaperFxImport {
 public:
  explicit ReaperChainImport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~ReaperChainImport() override;
  bool attach(const clap_host_t* host, void* window) override;
  Impl& impl() const noexcept { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the import: one allocation for the Impl and its counts, through `allocator`, then the
// callbacks moved in slot by slot. The argument is destroyed whatever happens; an allocation that
// fails leaves no import.
template <class Allocator>
ProcessorResult<std::unique_ptr<ReaperFxImport>> constructReaperFxImport(ReaperFxImport::HostCallbacks callbacks,
                                                                       ReaperFxImportOptions options,
                                                                       const Allocator& allocator) {
  ReaperFxImport::HostCallbacks argument = std::move(callbacks);
  try {
    std::shared_ptr<ReaperFxImport::Impl> impl = std::allocate_shared<ReaperFxImport::Impl>(allocator, std::move(options));
    moveCallbacksInto(impl->callbacks, argument);
    return std::unique_ptr<ReaperFxImport>(std::make_unique<ReaperChainImport>(std::move(impl)));
  } catch (const std::bad_alloc&) {
    return processorFailure("out of memory for the FX import");
  }
}

ProcessorResult<std::unique_ptr<ReaperFxImport>> constructReaperFxImport(ReaperFxImport::HostCallbacks callbacks,
                                                                       ReaperFxImportOptions options);

}  // namespace brindlex::processor
