#pragma once
// The processor's rack as one owned object: the inserts, the factory that makes them, the counters
// that say when the rack changed, and every operation on it (add, remove, bypass, move, the
// reported latency and tail, its part of the project state). The DAW's parameters of the inserts
// stay the processor's: the rack tells its owner when they must change and does nothing else. It is
// the editor's rack facet.

#include "brindlex/plugin_editor/editor_facets.hpp"
#include "brindlex/processor/insert_rack.hpp"
#include "brindlex/processor/nested_plugin_slot.hpp"
#include "brindlex/processor/process_gate.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brindlex::processor {

using RackInserts = std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit>;

// Deactivates and deletes inserts that are out of the rack (message thread, outside the callback
// lock: a plugin's teardown may take its time).
void retireInserts(RackInserts& inserts);

class ProcessorRack final : public plugin_editor::RackFacet {
 public:
  // What the rack reads of its owner and tells it (message thread).
  struct Owner {
    std::function<uint64_t()> sourceGeneration;   // bumped by every primary-plugin load
    std::function<bool()> preparedOffline;        // the render mode the audio was last prepared for
    std::function<bool()> modeChangeUnderWay;     // the rack stays as an editor mode change captured it
    std::function<void(int)> setLatencySamples;   // what the DAW is told of the whole chain
    std::function<void()> markProjectDirty;       // the host must offer to save
    std::function<void()> parametersChanged;      // the inserts' DAW parameters must be rebuilt
    std::function<void()> replaced;               // the whole rack was replaced: its DAW parameters rebound or rebuilt
    std::function<void(const juce::String&)> tellHost;  // a line for the host's log
    // The changes an insert's plugin made itself, for the insert's DAW parameters.
    std::function<void(StereoInsert&, NestedParameterRole&)> forwardParameterEvents;
  };

  // The callback lock and gate keep the audio thread out while the rack changes; primary is the
  // nested plugin, whose configuration the inserts run with and whose latency comes first.
  ProcessorRack(const juce::CriticalSection& callbackLock, ProcessGate& gate, const NestedPluginSlot& primary, Owner owner)
      : callbackLock_(callbackLock), gate_(gate), primary_(primary), owner_(std::move(owner)) {}
  ProcessorRack(const ProcessorRack&) = delete;
  ProcessorRack& operator=(const ProcessorRack&) = delete;

  void setFactory(InsertAdapterFactory factory) { factory_ = std::move(factory); }
  const InsertAdapterFactory& factory() const noexcept { return factory_; }
  // The inserts, for the block and the parameter bindings.
  InsertRack& inserts() noexcept { return inserts_; }
  const InsertRack& inserts() const noexcept { return inserts_; }
  // Bumped by every change of the rack's inserts or order.
  uint64_t revision() const noexcept override { return revision_; }
  // Bumped only when the whole rack is replaced (a restore, an unload).
  uint64_t epoch() const noexcept override { return epoch_; }
  int insertCount() const noexcept override { return inserts_.insertCount(); }
  // The key of the insert at a rack position; empty at or beyond the count.
  juce::String insertKeyAt(int position) const override;
  std::optional<plugin_editor::RackInsertView> insertView(const juce::String& key) const override;
  // What the insert's plugin asked of its editor since the last call (collected by the tick).
  bool takeHostRequests(const juce::String& key, HostRequests& requests) override;
  // real-time: bumped with every replacement, so a DAW parameter bound before it is stale.
  uint64_t layoutGeneration() const noexcept { return layoutGeneration_.load(std::memory_order_acquire); }
  // The tail of the primary plugin and the inserts, as last updated.
  uint64_t tailSamples() const noexcept { return tailSamples_.load(); }

  // ---- operations (message thread) ------------------------------------------------------------
  [[nodiscard]] ProcessorResult<> add(const juce::String& bundlePath) override;
  void remove(const juce::String& slot) override;
  bool setBypass(const juce::String& slot, bool bypass) override;
  bool move(const juce::String& moved, const juce::String& target) override;
  // Appends inserts made and activated off the rack, in one step (a chain transfer's commit).
  void append(std::span<std::unique_ptr<StereoInsert>> staged);
  // Takes every insert out; they are the caller's to retire. Nothing when the rack is empty.
  std::optional<RackInserts> takeAll();
  // The rack forgets everything it was (an unload of the whole instance).
  void forget() noexcept {
    ++revision_;
    ++epoch_;
  }
  // With the callback lock held (re-entrant): the dry alignment, latency and tail follow the chain.
  void updateLatency();
  // Activates every insert again with the primary plugin's configuration.
  void reactivate();
  // The timer's service of every insert: a changed parameter list is taken up (with the insert
  // stopped, unless metadataRefreshAllowed is false, as in an offline render), its host requests
  // collected, and its own parameter changes handed to the owner.
  void tick(bool metadataRefreshAllowed);

  // ---- project state ----------------------------------------------------------------------------
  // The rack's children and schema marker written into the tree.
  void save(juce::ValueTree& state);
  // The inserts a restored tree asks for, taken out of it and checked before anything changes.
  bool parse(juce::ValueTree& state, std::vector<StereoInsertSpec>& specs) const;
  static bool fitsSchema(int schema, size_t inserts);
  // The schema a save writes now, from the rack's size.
  int currentSchema() const;
  // The inserts of a restored rack, made off the rack; none when together they exceed the
  // parameter limit.
  std::optional<RackInserts> create(const std::vector<StereoInsertSpec>& specs) const;
  // Makes created the rack, retires the previous inserts and activates the new ones when the
  // primary plugin runs. Nothing when both are empty.
  void install(RackInserts created);

 private:
  void serve(StereoInsert& insert, bool metadataRefreshAllowed);

  const juce::CriticalSection& callbackLock_;
  ProcessGate& gate_;
  const NestedPluginSlot& primary_;
  Owner owner_;
  InsertRack inserts_;
  InsertAdapterFactory factory_ = defaultInsertAdapterFactory();
  uint64_t revision_ = 0;
  uint64_t epoch_ = 0;
  std::atomic<uint64_t> layoutGeneration_{0};
  std::atomic<uint64_t> tailSamples_{0};
};

}  // namespace brindlex::processor
