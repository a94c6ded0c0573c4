// What the editor reads and asks of the processor through the facets the processor keeps itself,
// and the editor built with them and with those of the processor's parts.
#include "own_editor_facets.hpp"

#include "brindlex/plugin_editor/brindlex_editor.hpp"

namespace brindlex::processor {

uint32_t BrindlexAudioProcessor::OwnEditorFacets::consumePendingNotice() noexcept {
  std::atomic<uint32_t>& notices = processor_.pendingNotices;
  uint32_t current = notices.load();
  while (current != 0 && !notices.compare_exchange_weak(current, current - 1)) {
  }
  return current;
}

juce::String BrindlexAudioProcessor::OwnEditorFacets::nestedParameterName(int index) const {
  auto* adapter = processor_.nested.adapter();
  const NestedParameterRole* role = adapter != nullptr ? adapter->parameterRole() : nullptr;
  if (role == nullptr) return {};
  const auto& list = role->parameters();
  return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)].name : juce::String();
}

juce::String BrindlexAudioProcessor::OwnEditorFacets::bridgeHint() const {
  return processor_.daemonLink.daemonUnreachable() ? ProcessorDaemonLink::notRunningHint() : juce::String();
}

void BrindlexAudioProcessor::OwnEditorFacets::unloadAll() {
  if (processor_.modeChange.underWay()) return;
  // The slot forgets the plugin with its load error, and the emptied rack its order.
  processor_.unloadNestedPluginAndRack();
  processor_.rack.forget();
}

ProcessorResult<> BrindlexAudioProcessor::requestEditorModeChange(bool privateEditor, const std::function<void()>& callback) {
  auto changed = modeChange.request(privateEditor, callback);
  if (!changed) reportToHost(juce::String(privateEditor ? "Brindlex could not change to Shared: " : "Brindlex could not change to Direct: ") + changed.error().message);
  return changed;
}

plugin_editor::EditorFacets BrindlexAudioProcessor::facets() {
  OwnEditorFacets& own = *ownEditorFacets;
  return {own, own, own, own, rack, own, share, audition};
}

juce::AudioProcessorEditor* BrindlexAudioProcessor::createEditor() {
  return new plugin_editor::BrindlexAudioProcessorEditor(*this, facets());
}

}  // namespace brindlex::processor
