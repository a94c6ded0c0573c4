// The project state the host stores (the parameter tree as binary XML) and the instance identity
// it carries.
#include "brindlex/processor/brindlex_processor.hpp"

#include <mutex>
#include <set>

namespace brindlex::processor {
namespace {

constexpr int kProjectStateSchema = 2;
const juce::Identifier kSchemaProperty{"brindlexProjectStateSchema"};

// Identities claimed by the processors of this process: a copied track must not share one.
struct InstanceRegistry {
  std::mutex mutex;
  std::set<juce::String> identities;
};
InstanceRegistry& instanceRegistry() {
  static InstanceRegistry registry;
  return registry;
}

// The nested plugin's record, one property per field, written in this order.
const juce::Identifier kNestedFavorites{"brindlexNestedPresetFavorites"}, kNestedFormat{"brindlexNestedFormat"},
    kNestedBundle{"brindlexNestedBundle"}, kNestedPrivateEditor{"brindlexNestedPrivateEditor"},
    kNestedPluginId{"brindlexNestedPluginId"}, kNestedPluginName{"brindlexNestedPluginName"},
    kNestedPluginVersion{"brindlexNestedPluginVersion"}, kNestedOpaqueState{"brindlexNestedOpaqueState"},
    kNestedBridgeIdentities{"brindlexNestedBridgeIdentities"};

void removeNestedProperties(juce::ValueTree& state) {
  for (const auto* key : {&kNestedFavorites, &kNestedFormat, &kNestedBundle, &kNestedPrivateEditor, &kNestedPluginId,
                          &kNestedPluginName, &kNestedPluginVersion, &kNestedOpaqueState, &kNestedBridgeIdentities}) {
    state.removeProperty(*key, nullptr);
  }
}

juce::MemoryBlock blockOf(const juce::ValueTree& state, const juce::Identifier& key) {
  const juce::MemoryBlock* bytes = state.getProperty(key).getBinaryData();
  return bytes == nullptr || bytes->isEmpty() ? juce::MemoryBlock() : juce::MemoryBlock(bytes->getData(), bytes->getSize());
}

void writeNestedProperties(juce::ValueTree& state, const NestedPluginSavedState& saved) {
  removeNestedProperties(state);
  if (saved.bundlePath.isEmpty()) return;
  state.setProperty(kNestedFavorites, juce::var(saved.presetFavorites), nullptr);
  state.setProperty(kNestedFormat, saved.format == kNestedFormatVst3 ? "vst3" : "clap", nullptr);
  state.setProperty(kNestedBundle, saved.bundlePath, nullptr);
  state.setProperty(kNestedPrivateEditor, saved.privateEditor, nullptr);
  state.setProperty(kNestedPluginId, saved.pluginId, nullptr);
  state.setProperty(kNestedPluginName, saved.pluginName, nullptr);
  state.setProperty(kNestedPluginVersion, saved.pluginVersion, nullptr);
  state.setProperty(kNestedOpaqueState, juce::var(saved.opaqueState), nullptr);
  state.setProperty(kNestedBridgeIdentities, juce::var(saved.bridgeIdentities), nullptr);
}

NestedPluginSavedState readNestedProperties(const juce::ValueTree& state) {
  NestedPluginSavedState saved;
  saved.format = state.getProperty(kNestedFormat).toString() == "vst3" ? kNestedFormatVst3 : kNestedFormatClap;
  saved.bundlePath = state.getProperty(kNestedBundle).toString();
  saved.privateEditor = static_cast<bool>(state.getProperty(kNestedPrivateEditor, false));
  saved.pluginId = state.getProperty(kNestedPluginId).toString();
  saved.pluginName = state.getProperty(kNestedPluginName).toString();
  saved.pluginVersion = state.getProperty(kNestedPluginVersion).toString();
  saved.presetFavorites = blockOf(state, kNestedFavorites);
  saved.opaqueState = blockOf(state, kNestedOpaqueState);
  saved.bridgeIdentities = blockOf(state, kNestedBridgeIdentities);
  return saved;
}

}  // namespace

const juce::Identifier BrindlexAudioProcessor::brindlexInstanceId{"brindlexInstanceId"};

void BrindlexAudioProcessor::markProjectStateSchema() {
  if (!parameters.state.hasProperty(kSchemaProperty)) parameters.state.setProperty(kSchemaProperty, kProjectStateSchema, nullptr);
}

bool BrindlexAudioProcessor::claimInstanceIdentity(bool forceNew) {
  const juce::String stored = parameters.state.getProperty(brindlexInstanceId).toString();
  // Only JUCE's own dashed form of a non-null identity counts; anything else is replaced.
  juce::String text;
  if (stored.isNotEmpty()) {
    const juce::Uuid parsed(stored);
    if (!parsed.isNull() && parsed.toDashedString() == stored) text = stored;
  }
  auto& registry = instanceRegistry();
  {
    const std::lock_guard lock(registry.mutex);
    if (instanceIdentityText.isNotEmpty()) registry.identities.erase(instanceIdentityText);
    identityRegenerated = forceNew || text.isEmpty() || registry.identities.count(text) != 0;
    if (identityRegenerated) {
      do {
        text = juce::Uuid().toDashedString();
      } while (registry.identities.count(text) != 0);
    }
    registry.identities.insert(text);
    instanceIdentityText = text;
  }
  if (text != stored) {
    parameters.state.setProperty(brindlexInstanceId, text, nullptr);
    return true;
  }
  return false;
}

void BrindlexAudioProcessor::releaseInstanceIdentity() {
  auto& registry = instanceRegistry();
  try {
    const std::lock_guard lock(registry.mutex);
    registry.identities.erase(instanceIdentityText);
    instanceIdentityText.clear();
  } catch (const std::system_error&) {
    // A mutex that cannot be taken skips the release.
  }
}

NestedPluginSavedState BrindlexAudioProcessor::nestedSavedState() {
  NestedPluginAdapter* adapter = nested.adapter();
  if (adapter == nullptr) return nested.savedState();
  NestedPluginSavedState record;
  if (adapter->kind() == kNestedFormatClap) return adapter->captureSavedState(record);
  // Other kinds' state is not safe to take while they process: the block waits.
  const AudioStopped stopped(getCallbackLock(), processGate);
  adapter->captureSavedState(record);
  return record;
}

void BrindlexAudioProcessor::getStateInformation(juce::MemoryBlock& destination) {
  auto state = parameters.copyState();
  writeNestedProperties(state, nestedSavedState());
  saveRackState(state);
  if (const auto xml = state.createXml()) copyXmlToBinary(*xml, destination);
}

// Only a document of this processor's own tree can be restored: anything else (empty, cut short,
// not XML, another processor's) is refused before anything changes.
bool BrindlexAudioProcessor::canRestoreState(const void* data, int size) const {
  const auto xml = getXmlFromBinary(data, size);
  if (xml == nullptr || !xml->hasTagName(parameters.state.getType())) return false;
  auto tree = juce::ValueTree::fromXml(*xml);
  std::vector<StereoInsertSpec> specs;
  return parseRackState(tree, specs);
}

void BrindlexAudioProcessor::setStateInformation(const void* data, int sizeInBytes) {
  const auto xml = getXmlFromBinary(data, sizeInBytes);
  if (xml == nullptr || !xml->hasTagName(parameters.state.getType())) return;
  auto tree = juce::ValueTree::fromXml(*xml);
  // The rack's children leave the tree here; a rack that breaks a rule refuses the whole state.
  std::vector<StereoInsertSpec> specs;
  if (!parseRackState(tree, specs)) return;
  const NestedPluginSavedState nestedRecord = readNestedProperties(tree);
  restoring.store(true);
  parameters.replaceState(tree);
  static_cast<void>(restoreRack(specs));
  markProjectStateSchema();
  const juce::String before = instanceIdentityText;
  claimInstanceIdentity(false);
  if (instanceIdentityText != before) restartDaemonLink();
  // A plugin that fails to load leaves the document accepted; its error is the nested error.
  if (nestedRecord.bundlePath.isNotEmpty()) {
    juce::String error;
    static_cast<void>(loadNestedPlugin(nestedRecord, identityRegenerated, error));
  } else {
    unloadNestedPlugin();
  }
  restoring.store(false);
}

}  // namespace brindlex::processor
