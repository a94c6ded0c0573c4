/*
 * Copies the saved record of a nested plug-in and supplies the fallback answers of the adapter
 * base class. Copies duplicate the binary blocks, so two records share no bytes, and a lighter
 * copy leaves out the plug-in state. The fallbacks let an adapter kind override only the
 * operations it supports.
 */
#include "brindlex/processor/nested_plugin_adapter.hpp"

namespace brindlex::processor {

namespace {
// An empty block becomes a fresh one, so the data pointer of an empty block is not passed on.
juce::MemoryBlock copyOf(const juce::MemoryBlock& block) {
  return block.isEmpty() ? juce::MemoryBlock() : juce::MemoryBlock(block.getData(), block.getSize());
}
}  // namespace

// The fields are listed by hand, so a new field must be added here and in copyWithoutState or it
// is silently lost in copies.
NestedPluginSavedState::NestedPluginSavedState(const NestedPluginSavedState& other)
    : format(other.format),
      bundlePath(other.bundlePath),
      pluginId(other.pluginId),
      pluginName(other.pluginName),
      pluginVersion(other.pluginVersion),
      opaqueState(copyOf(other.opaqueState)),
      bridgeIdentities(copyOf(other.bridgeIdentities)),
      presetFavorites(copyOf(other.presetFavorites)),
      privateEditor(other.privateEditor) {}

// Builds a full copy first and then moves it in, so an exception while copying leaves this record
// unchanged. The type needs a move assignment; without one this line would call itself without
// end.
NestedPluginSavedState& NestedPluginSavedState::operator=(const NestedPluginSavedState& other) {
  if (this != &other) *this = NestedPluginSavedState(other);
  return *this;
}

// Leaves opaqueState empty, which spares copying what may be a large block when only the identity
// and bindings are wanted.
NestedPluginSavedState NestedPluginSavedState::copyWithoutState() const {
  NestedPluginSavedState copy;
  copy.format = format;
  copy.bundlePath = bundlePath;
  copy.pluginId = pluginId;
  copy.pluginName = pluginName;
  copy.pluginVersion = pluginVersion;
  copy.bridgeIdentities = copyOf(bridgeIdentities);
  copy.presetFavorites = copyOf(presetFavorites);
  copy.privateEditor = privateEditor;
  return copy;
}

// What a kind that does not provide an operation does.
bool NestedPluginAdapter::isReady() const { return true; }
// Follows isReady, so a kind that overrides only isReady is also held back from processing until
// then.
bool NestedPluginAdapter::canProcess() const { return isReady(); }
// True here means that nothing is left to do, not that something was sent.
bool NestedPluginAdapter::flushParameters() { return true; }
void NestedPluginAdapter::publishOutput(const juce::AudioBuffer<float>&, int) {}
bool NestedPluginAdapter::needsMetadataRefresh() const { return false; }
bool NestedPluginAdapter::refreshMetadata() { return true; }
bool NestedPluginAdapter::hasPendingPreset() const { return false; }
bool NestedPluginAdapter::presetNeedsDeactivation() const { return true; }
bool NestedPluginAdapter::applyPendingPreset() { return true; }
bool NestedPluginAdapter::usesPrivateEditor() const { return true; }
bool NestedPluginAdapter::setPrivateEditorMode(bool) { return true; }
// Reports zero and leaves the two reference arguments unwritten, so a caller must test the result
// before using them.
uint64_t NestedPluginAdapter::copyEditorImage(void*, uint64_t, int&, int&) { return 0; }
juce::String NestedPluginAdapter::diagnosticsText() const { return {}; }
bool NestedPluginAdapter::sendEditorPointer(int, double, double, int) { return false; }
void NestedPluginAdapter::setEditorOption(int) {}
bool NestedPluginAdapter::ownsEditorMessage(const EditorMessage&) { return false; }
bool NestedPluginAdapter::supportsPrivateEditor() const { return false; }
bool NestedPluginAdapter::privateEditorReady(PrivateEditorGeometry&) { return false; }
bool NestedPluginAdapter::takeEditorMessage(EditorMessage&) { return false; }
void* NestedPluginAdapter::mirrorHandle() const { return nullptr; }
void NestedPluginAdapter::syncEditorBounds(int) {}
// Overwrites the whole record, including any state it held, and returns the same object for
// chaining.
NestedPluginSavedState& NestedPluginAdapter::refreshSavedBindings(NestedPluginSavedState& record) {
  record = savedState().copyWithoutState();
  return record;
}
juce::MemoryBlock NestedPluginAdapter::auditionSnapshot() { return {}; }
juce::String NestedPluginAdapter::auditionIdentity() const { return {}; }
// False tells the caller that the bytes were not taken, unlike the operations above that succeed
// by doing nothing.
bool NestedPluginAdapter::loadState(const juce::MemoryBlock&) { return false; }

}  // namespace brindlex::processor
