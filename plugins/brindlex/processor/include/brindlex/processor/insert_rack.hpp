#pragma once
// The rack of up to eight stereo inserts after the nested plugin: the inserts with their saved
// form, the lock-free order word the audio thread reads once per block, and the dry alignment
// delay line that keeps the dry mix in step with the wet path's latency.

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace brindlex::processor {

inline constexpr size_t kRackInsertLimit = 8;
inline constexpr uint64_t kInsertStateLimit = 8388608;
inline constexpr uint64_t kRackStateBudget = 33554432;
inline constexpr size_t kRackParameterLimit = 32768;
inline constexpr uint64_t kRackLatencyLimit = 262144;

inline constexpr const char* kRackBudgetText =
    "The newest effect state exceeds the available rack snapshot budget; the last complete state was retained.";
// An effect that keeps no state of its own cannot be saved; the budget text would be false for it.
inline constexpr const char* kInsertStatelessText = "This effect cannot save its state, so the rack cannot keep it.";

struct StereoInsertSpec {
  juce::String slot;
  NestedPluginSavedState saved;
  bool bypass = false;
};

// Makes the adapter of a rack insert: a stereo effect, with the slot identity as its outer
// identity and identities of its own, or says why it cannot.
using InsertAdapterFactory = std::function<ProcessorResult<std::unique_ptr<NestedPluginAdapter>>(
    const NestedPluginSavedState& saved, const juce::String& slot)>;

// The factory of this build: VST3 effects through JUCE; CLAP effects are refused until the nested
// CLAP host can make them.
InsertAdapterFactory defaultInsertAdapterFactory();

struct StereoInsert {
  juce::String slot;
  NestedPluginSavedState saved;
  bool bypass = false;
  std::unique_ptr<NestedPluginAdapter> adapter;
  juce::String lastError;
  HostRequests hostRequests;
  std::vector<uint64_t> hostParameterSlots;
  bool active = false;
  bool resetPending = false;
  juce::MidiBuffer midi;

  // What a saved child describes, or nothing when the child is not a valid insert.
  static std::optional<StereoInsertSpec> fromValueTree(const juce::ValueTree& child);
  juce::ValueTree toValueTree() const;
  // Always an insert; without an adapter (a placeholder keeping its saved state) when the plugin
  // could not be made, with lastError saying why.
  static std::unique_ptr<StereoInsert> createFromSpec(const StereoInsertSpec& spec, const InsertAdapterFactory& factory);
  bool activate(double sampleRate, int maximumBlock, int channels, bool offline);
  void deactivate();
  // Refreshes the saved state from the running plugin when it fits the budget.
  bool captureState(uint64_t budget);

  NestedAudioRole* audio() const noexcept { return adapter != nullptr ? adapter->audio() : nullptr; }
  size_t parameterCount() const;
};

// A random version-4 identity as 32 lower-case hexadecimal digits.
juce::String makeSlotIdentity();

class InsertRack {
 public:
  static constexpr uint32_t kIdentityOrder = 0x76543210;
  static constexpr int kDryDelayLimit = 262144;

  InsertRack() = default;
  InsertRack(const InsertRack&) = delete;
  InsertRack& operator=(const InsertRack&) = delete;

  int insertCount() const noexcept;
  uint32_t order() const noexcept { return order_.load(std::memory_order_acquire); }
  // Samples by which the dry copy is delayed to line up with the inserts' output.
  int dryDelaySamples() const noexcept { return static_cast<int>(std::min<uint64_t>(dryDelayLength_, 0x7fffffff)); }
  uint64_t dryDelayLength() const noexcept { return dryDelayLength_; }
  uint64_t latencySum() const;
  uint64_t tailSum() const;
  void normalizeOrder();
  bool reorder(const juce::String& moved, const juce::String& target);
  bool setDryDelay(uint64_t length);
  void clearDryDelay();
  // real-time
  void delayDry(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& dry, int inputChannels, int samples) noexcept;
  // real-time
  bool processInserts(juce::AudioBuffer<float>& buffer, juce::AudioPlayHead* playHead) noexcept;
  // real-time: the block was bypassed by the host, every running insert forgets its tails.
  void resetActive() noexcept;
  // real-time
  bool flushActive() noexcept;
  // Message thread: whether an active insert holds values that only a block or a flush hands it.
  bool anyWaitingForFlush() const;
  // Message thread: the values set for each inactive insert reach it now; false when one could not
  // take them.
  bool flushInactive();

  // The storage slots (occupied as a prefix) and the insert at a rack position.
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit>& slots() noexcept { return slots_; }
  const std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit>& slots() const noexcept { return slots_; }
  StereoInsert* atPosition(int position) const noexcept;
  StereoInsert* find(const juce::String& slot) const noexcept;
  // Takes every insert out and sets the order, the dry delay and the delay line back.
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> exchange(std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> inserts);

 private:
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> slots_;
  std::atomic<uint32_t> order_{kIdentityOrder};
  uint64_t dryDelayLength_ = 0;
  int dryWriteIndex_ = 0;
  juce::AudioBuffer<float> dryLine_;
  bool dryLineClear_ = true;
};

}  // namespace brindlex::processor
