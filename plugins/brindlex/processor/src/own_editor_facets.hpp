/*
 * Gives the editor five interfaces through one object that holds nothing but a reference to the
 * processor. Being nested in the processor class, it can read and change private members directly,
 * so its answers are the values at the time of the call and nothing is cached. Some requests, such
 * as notices and the local hearing toggle, only advance an atomic counter, while loads and mode
 * changes go to the processor and return its result.
 */
#pragma once
// The editor's facets that span the processor's parts, which the processor keeps itself: thin reads
// of state kept elsewhere and the few requests that reach more than one part.
#include "brindlex/plugin_editor/editor_facets.hpp"
#include "brindlex/processor/brindlex_processor.hpp"

namespace brindlex::processor {

class BrindlexAudioProcessor::OwnEditorFacets final : public plugin_editor::OutputFacet,
                                                      public plugin_editor::StatusFacet,
                                                      public plugin_editor::WindowFacet,
                                                      public plugin_editor::HostedPluginFacet,
                                                      public plugin_editor::ModeFacet {
 public:
  explicit OwnEditorFacets(BrindlexAudioProcessor& processor) : processor_(processor) {}

  // ---- output ----
  juce::AudioProcessorValueTreeState& parameterTree() noexcept override { return processor_.parameters; }
  // Adds to a count instead of setting a flag, so two notices raised in a row leave it two higher.
  void raisePendingNotice() noexcept override { processor_.pendingNotices.fetch_add(1); }
  uint32_t consumePendingNotice() noexcept override;
  bool isHearingLocally() const noexcept override { return processor_.isHearingLocally(); }
  // Advancing the word keeps every toggle, even when two arrive before the value is next read.
  void toggleHearLocally() noexcept override { processor_.hearLocallyWord.fetch_add(1); }

  // ---- status ----
  uint32_t bridgeStatus() const override { return processor_.bridgeStatus(); }
  juce::String bridgeHint() const override;
  juce::String checkProjectStateSchema() const override { return processor_.checkProjectStateSchema(); }

  // ---- window ----
  const base::MonotonicClock& clock() const noexcept override { return processor_.clock(); }
  int64_t editorOpenLatency() const noexcept override { return processor_.editorOpenLatencyValue; }
  // The processor only stores this figure, in microseconds; the measuring is up to the caller.
  void setEditorOpenLatency(int64_t microseconds) noexcept override { processor_.editorOpenLatencyValue = microseconds; }
  bool attachReaperFxImport(void* window) override { return processor_.transfer.attachImport(window, processor_.clapHost()); }

  // ---- hosted plugin ----
  bool isNestedLoadPending() const noexcept override { return processor_.nested.isAssigned(); }
  bool hasNestedPlugin() const noexcept override { return processor_.nested.adapter() != nullptr; }
  // A borrowed pointer, null when the slot is empty. A later load or unload destroys the adapter
  // behind it, so fetch it again instead of keeping it.
  NestedPluginAdapter* primaryAdapter() const noexcept override { return processor_.nested.adapter(); }
  juce::String nestedPluginName() const override { return processor_.nestedPluginName(); }
  juce::String nestedParameterName(int index) const override;
  bool usesPrivateEditor() const override { return processor_.usesPrivateEditor(); }
  uint64_t loadGeneration() const noexcept override { return processor_.sourceGeneration; }
  bool isParameterRebuildPending() const noexcept override {
    return processor_.hostedDirty.load() || processor_.rackDirty.load();
  }
  [[nodiscard]] ProcessorResult<> loadNestedClapPlugin(const juce::String& bundlePath, bool privateEditor) override {
    return processor_.loadNestedClapPlugin(bundlePath, privateEditor);
  }
  [[nodiscard]] ProcessorResult<> loadNestedVst3Plugin(const juce::String& bundlePath, bool privateEditor) override {
    return processor_.loadNestedVst3Plugin(bundlePath, privateEditor);
  }
  void unloadAll() override;
  juce::String hostedAudioStatusText() const override { return processor_.hostedAudioStatusText(); }
  bool takeNestedHostRequests(HostRequests& requests) override { return processor_.takeNestedHostRequests(requests); }

  // ---- mode ----
  bool isInstrumentChanging() const noexcept override { return processor_.modeChange.underWay(); }
  // A pending rack rebuild blocks the switch, but hostedDirty alone does not, although
  // isParameterRebuildPending reports both.
  bool canSwitchEditorMode() const override {
    return !processor_.restoring.load() && !processor_.rackDirty.load() && processor_.modeChange.canStart();
  }
  [[nodiscard]] ProcessorResult<> requestEditorModeChange(bool privateEditor, const std::function<void()>& callback) override {
    return processor_.requestEditorModeChange(privateEditor, callback);
  }

 private:
  // Not owned: the processor must outlive this object.
  BrindlexAudioProcessor& processor_;
};

}  // namespace brindlex::processor
