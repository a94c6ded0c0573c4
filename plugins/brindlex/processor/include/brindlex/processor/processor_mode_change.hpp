#pragma once
// The processor's change of the hosted plugin's editor mode (Direct and Shared) as one owned object
// with its own tick: the running plugin's fresh state is captured, the plugin retired, the plugin
// of the other mode made from the capture and checked to be the same plugin with the same
// controls; one that does not come up in time gives way to the captured previous state, and when
// that fails too the audio stops with the edits kept in the project state. Message thread only.

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/processor/hosted_parameters.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/nested_plugin_slot.hpp"
#include "brindlex/processor/process_gate.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace brindlex::processor {

// The plugin of a record in this build's editor modes: "Shared" records make the separate-process
// kind, "Direct" records go to makeNestedAdapter, whose VST3 kind keeps its timings on clock.
ProcessorResult<std::unique_ptr<NestedPluginAdapter>> makeModeAdapter(const NestedPluginSavedState& record,
                                                                      const juce::String& instanceIdentity,
                                                                      std::shared_ptr<const base::MonotonicClock> clock);

class ProcessorModeChange {
 public:
  // What the change reads of its processor and asks of it.
  struct Owner {
    std::function<bool()> isHostedListPending;       // the DAW's hosted list waits for a rebuild
    std::function<bool()> isProcessingSuspended;     // the host's processing switch
    std::function<void(bool)> suspendProcessing;
    std::function<bool()> isNonRealtime;             // the render mode the replacement resumes in
    std::function<juce::String()> instanceIdentity;  // the instance's identity, for the factory
    std::function<size_t()> hostedDescriptorCount;   // how many descriptors the DAW's list was built from
    std::function<void()> endHostedGestures;         // before the running plugin is retired
    std::function<void()> dropHostRequests;          // the retired plugin's editor requests
    std::function<void(int)> setLatencySamples;      // what the DAW is told with no plugin left
    // The DAW parameter of a nested descriptor position, or null; and the notice that the DAW's
    // list changed its grid.
    std::function<HostedAutomationParameter*(size_t)> hostedParameter;
    std::function<void()> parameterInfoChanged;
    std::function<void()> updateRackLatency;         // the chain's latency with the replacement
    std::function<void()> markProjectDirty;          // the host must offer to save
    // The host's log hears how a change ended (problem: it did not happen), since a DAW may show no
    // editor and a change may end after its request returned.
    std::function<void(const juce::String&, bool problem)> tellHost;
  };

  // How long the replacement may take to come up before the previous state is restored.
  static constexpr double kDeadlineMs = 35000;

  // The callback lock and gate keep the audio thread out while the plugin is retired and
  // replaced; primary is the nested plugin slot whose plugin changes mode; clock is the processor's,
  // which the deadline and the replacement plugin are kept on.
  ProcessorModeChange(const juce::CriticalSection& callbackLock, ProcessGate& gate, NestedPluginSlot& primary, Owner owner,
                      std::shared_ptr<const base::MonotonicClock> clock)
      : callbackLock_(callbackLock), gate_(gate), primary_(primary), owner_(std::move(owner)), clock_(std::move(clock)) {}
  ProcessorModeChange(const ProcessorModeChange&) = delete;
  ProcessorModeChange& operator=(const ProcessorModeChange&) = delete;

  // Whether a change could start now: nothing under way and a ready plugin with no load, release,
  // activation, preset or hosted list pending.
  bool canStart() const;
  // Moves the running plugin into the other mode (nothing when it is in that mode already);
  // callback runs once the state is captured, before the plugin is retired. The reason when
  // refused or failed; a replacement that is still starting is finished by tick().
  [[nodiscard]] ProcessorResult<> request(bool privateEditor, const std::function<void()>& callback = {});
  // One timer tick of a waiting change: finished once the replacement processes, the previous
  // state restored when it fails or misses the deadline (nothing when no change waits).
  void tick();

  // A step of the change runs right now: the processor's own tick and commands wait for it.
  bool isStepRunning() const noexcept { return stepRunning_; }
  // A replacement is made and waits to come up.
  bool isPending() const noexcept { return pending_ != nullptr; }
  // A change is running or waits: the plugin, the rack and the list stay as it captured them.
  bool underWay() const noexcept { return stepRunning_ || pending_ != nullptr; }

  // Where the plugin of the other mode comes from (none: makeModeAdapter on this clock), and the
  // clock, which the processor hands on when its own changes.
  void setFactory(NestedAdapterFactory factory) { factory_ = std::move(factory); }
  void setClock(std::shared_ptr<const base::MonotonicClock> clock) { clock_ = std::move(clock); }

 private:
  struct Pending {
    NestedPluginSavedState previous;
    NestedPluginSavedState target;
    std::vector<NestedParameterDescriptor> descriptors;
    NestedAdapterFactory factory;
    juce::String instanceIdentity;
    juce::String pluginIdentity;
    juce::String failure;
    bool wasActive = false;
    bool failed = false;
    double deadline = 0;
  };
  class StepScope;

  [[nodiscard]] ProcessorResult<> createAdapter(const NestedPluginSavedState& state);
  [[nodiscard]] ProcessorResult<> verifyAdapter(const NestedPluginSavedState& state) const;
  void finish();
  void tell(const juce::String& text, bool problem) const;
  static juce::String refusal(const Pending& change);
  void stopAfterFailure(const juce::String& error);

  const juce::CriticalSection& callbackLock_;
  ProcessGate& gate_;
  NestedPluginSlot& primary_;
  Owner owner_;
  bool stepRunning_ = false;
  std::unique_ptr<Pending> pending_;
  NestedAdapterFactory factory_;
  std::shared_ptr<const base::MonotonicClock> clock_;
};

}  // namespace brindlex::processor
