#pragma once
// Moving a chain of effects out of the DAW's track into this instance without changing the sound:
// the inserts are made and activated off the rack, and enter it in one step only once the whole
// chain is known to fit and to run. The import that reads the DAW's chain drives it through the
// eleven callbacks of its host (chain_import.hpp).

#include "brindlex/processor/insert_rack.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/nested_plugin_slot.hpp"
#include "brindlex/processor/processor_rack.hpp"
#include "brindlex/reaper_import/chain_import.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <clap/host.h>
#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace brindlex::processor {

// A transfer between its staging and its end (committed, or taken back).
struct ChainTransferStaging {
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> stagedInserts;
  juce::StringArray stagedSlots;
  uint64_t count = 0;
  uint64_t sourceGenerationAtStaging = 0;
  uint64_t rackRevisionAtStaging = 0;
  double sampleRate = 0;
  int maximumBlockSize = 0;
  int totalOutputChannels = 0;
  bool lastNonRealtime = false;
  bool primaryCreated = false;
  bool committed = false;
};

// What a transfer reads of the instance it moves a chain into, and asks of it (message thread).
class ChainTransferDestination {
 public:
  virtual ~ChainTransferDestination() = default;
  virtual const NestedPluginSlot& primary() const = 0;
  virtual ProcessorRack& rack() = 0;
  virtual const ProcessorRack& rack() const = 0;
  // Bumped by every primary-plugin load.
  virtual uint64_t sourceGeneration() const = 0;
  virtual bool isRenderingOrRestoring() const = 0;
  // Gain 0 dB, Dry 0 %, Wet 100 % and the output heard through the host.
  virtual bool soundIsUnchanged() const = 0;
  virtual bool preparedOffline() const = 0;
  // The DAW's list of the primary plugin's parameters waits for a rebuild.
  virtual bool isHostedListPending() const = 0;
  [[nodiscard]] virtual ProcessorResult<> loadPrimary(const NestedPluginSavedState& record) = 0;
  virtual juce::String hostedAudioStatusText() const = 0;
  // Unloads the primary plugin and takes every insert out.
  virtual void unloadPrimaryAndRack() = 0;
  // The inserts were appended: their DAW parameters follow and the host must offer to save.
  virtual void rackGrew() = 0;
  // The project state, where the backups are recorded.
  virtual juce::ValueTree& projectState() = 0;
  virtual const juce::ValueTree& projectState() const = 0;
  virtual void markProjectDirty() = 0;
};

// The transfer of a DAW track's chain into one instance, as an owned object: the import it drives,
// the staged inserts, the import's notice. Its contract is the import's callbacks.
class ChainTransfer {
 public:
  explicit ChainTransfer(ChainTransferDestination& destination) : destination_(destination) {}
  ChainTransfer(const ChainTransfer&) = delete;
  ChainTransfer& operator=(const ChainTransfer&) = delete;

  void setImportFactory(ReaperFxImportFactory factory) { importFactory_ = std::move(factory); }
  // Makes the import on the first call, then attaches it with this host.
  bool attachImport(void* window, const clap_host_t* host);
  // The callbacks an import is made with: each reaches this object.
  ReaperFxImport::HostCallbacks hostCallbacks();

  // ---- what the import calls --------------------------------------------------------------------
  bool canAcceptImport() const;
  bool destinationIsEmpty() const;
  std::pair<uint64_t, uint64_t> destinationStamp() const;  // source generation, rack revision
  [[nodiscard]] ProcessorResult<> checkUnchangedSound() const;
  [[nodiscard]] ProcessorResult<> stage(const std::vector<NestedPluginSavedState>& chain);
  ReaperFxImport::AudioState stagedAudioState(juce::String& error) const;
  [[nodiscard]] ProcessorResult<> commit();
  void cancel();
  bool isOwnBackup(const juce::String& owner, const juce::String& fxId) const;
  void recordBackups(const juce::String& owner, const juce::StringArray& fxIds);
  void setImportNotice(const juce::String& text) { importNotice_ = text; }

  const juce::String& importNotice() const noexcept { return importNotice_; }
  bool hasStagedTransfer() const noexcept { return staged_ != nullptr; }

 private:
  juce::String backupOwnerKey(const juce::String& owner) const;

  ChainTransferDestination& destination_;
  // In this order, so that the import goes first, then what it staged.
  juce::String importNotice_;
  std::unique_ptr<ChainTransferStaging> staged_;
  ReaperFxImportFactory importFactory_ = defaultReaperFxImportFactory();
  std::unique_ptr<ReaperFxImport> import_;
};

}  // namespace brindlex::processor
