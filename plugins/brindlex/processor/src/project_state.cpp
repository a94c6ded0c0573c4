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

void BrindlexAudioProcessor::getStateInformation(juce::MemoryBlock& destination) {
  auto state = parameters.copyState();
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
  restoring.store(true);
  parameters.replaceState(tree);
  static_cast<void>(restoreRack(specs));
  markProjectStateSchema();
  const juce::String before = instanceIdentityText;
  claimInstanceIdentity(false);
  if (instanceIdentityText != before) restartDaemonLink();
  restoring.store(false);
}

}  // namespace brindlex::processor
