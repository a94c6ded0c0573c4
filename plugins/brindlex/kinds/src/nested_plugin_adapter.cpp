/*
 * Gives the plugin kinds their common ground: independent copies of the saved record, and default
 * behaviour for the parts a kind leaves out. A caller asks an adapter for a role and, if it gets
 * one, calls the operations on it; those the kind does not override end here, where they touch no
 * state. The saved record passes between adapters and callers by value, with or without the
 * plugin's own state bytes.
 */
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"

namespace brindlex::plugin_kinds {

juce::MemoryBlock copyOfBlock(const juce::MemoryBlock& block) {
  return block.isEmpty() ? juce::MemoryBlock() : juce::MemoryBlock(block.getData(), block.getSize());
}

// A field added to the record must also be listed here and in copyWithoutState(), or copies
// silently lose it.
NestedPluginSavedState::NestedPluginSavedState(const NestedPluginSavedState& other)
    : format(other.format),
      bundlePath(other.bundlePath),
      pluginId(other.pluginId),
      pluginName(other.pluginName),
      pluginVersion(other.pluginVersion),
      opaqueState(copyOfBlock(other.opaqueState)),
      bridgeIdentities(copyOfBlock(other.bridgeIdentities)),
      presetFavorites(copyOfBlock(other.presetFavorites)),
      privateEditor(other.privateEditor) {}

NestedPluginSavedState& NestedPluginSavedState::operator=(const NestedPluginSavedState& other) {
  // The full copy is built first and then moved in, so a failed allocation leaves the target as it
  // was. The temporary has to reach the move assignment; with copy assignment alone this line
  // would call itself without end.
  if (this != &other) *this = NestedPluginSavedState(other);
  return *this;
}

// opaqueState stays empty in the result, which spares copying what may be a large block when only
// the identity and bindings are wanted.
NestedPluginSavedState NestedPluginSavedState::copyWithoutState() const {
  NestedPluginSavedState copy;
  copy.format = format;
  copy.bundlePath = bundlePath;
  copy.pluginId = pluginId;
  copy.pluginName = pluginName;
  copy.pluginVersion = pluginVersion;
  copy.bridgeIdentities = copyOfBlock(bridgeIdentities);
  copy.presetFavorites = copyOfBlock(presetFavorites);
  copy.privateEditor = privateEditor;
  return copy;
}

// What a kind that does not provide an optional operation answers.
bool NestedAudioRole::canProcess() const { return true; }
bool NestedAudioRole::flushParameters() { return true; }
bool NestedAudioRole::hasParametersWaiting() const { return false; }
void NestedAudioRole::publishOutput(const juce::AudioBuffer<float>&, int) {}

bool NestedParameterRole::flushInactive() { return true; }
bool NestedParameterRole::needsMetadataRefresh() const { return false; }
bool NestedParameterRole::refreshMetadata() { return true; }
bool NestedParameterRole::parameterText(int, float, juce::String&) const { return false; }
bool NestedParameterRole::parameterValueForText(int, const juce::String&, float&) const { return false; }
void NestedParameterRole::restoreLayout(const std::vector<NestedParameterDescriptor>&) {}

juce::MemoryBlock NestedStateRole::auditionSnapshot() { return {}; }
juce::String NestedStateRole::auditionIdentity() const { return {}; }
bool NestedStateRole::loadState(const juce::MemoryBlock&) { return false; }

bool NestedEditorRole::usesPrivateEditor() const { return true; }
bool NestedEditorRole::setPrivateEditorMode(bool) { return true; }
bool NestedEditorRole::supportsPrivateEditor() const { return false; }
bool NestedEditorRole::privateEditorReady(PrivateEditorGeometry&) { return false; }
uint64_t NestedEditorRole::copyEditorImage(void*, uint64_t, int&, int&) { return 0; }
bool NestedEditorRole::sendEditorPointer(int, double, double, int) { return false; }
void NestedEditorRole::setEditorOption(int) {}
bool NestedEditorRole::ownsEditorMessage(const EditorMessage&) { return false; }
bool NestedEditorRole::takeEditorMessage(EditorMessage&) { return false; }
void* NestedEditorRole::mirrorHandle() const { return nullptr; }
void NestedEditorRole::syncEditorBounds(int) {}

bool NestedPluginAdapter::isReady() const { return true; }
juce::String NestedPluginAdapter::diagnosticsText() const { return {}; }
juce::String NestedPluginAdapter::takeNotice() { return {}; }
NestedPluginSavedState& NestedPluginAdapter::refreshSavedBindings(NestedPluginSavedState& record) {
  // Any state bytes the caller's record held are dropped too, since the whole record is replaced.
  record = savedState().copyWithoutState();
  return record;
}
// Null tells the caller that the kind has no such role, so each of these pointers must be tested
// before use.
NestedAudioRole* NestedPluginAdapter::audio() { return nullptr; }
NestedParameterRole* NestedPluginAdapter::parameterRole() { return nullptr; }
NestedStateRole* NestedPluginAdapter::stateRole() { return nullptr; }
NestedEditorRole* NestedPluginAdapter::editor() { return nullptr; }
NestedPresetRole* NestedPluginAdapter::presets() { return nullptr; }

}  // namespace brindlex::plugin_kinds
