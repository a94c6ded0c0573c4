// The project state the host stores (the parameter tree as binary XML) and the instance identity
// it carries.
#include "brindlex/processor/brindlex_processor.hpp"

#include <charconv>
#include <mutex>
#include <set>
#include <string>

namespace brindlex::processor {
namespace {

constexpr int kProjectStateSchema = 2;
const juce::Identifier kSchemaProperty{"brindlexProjectStateSchema"};
const juce::Identifier kHearLocallyProperty{"brindlexHearLocally"};

// JUCE's binary form of the XML: a magic word, the text's length, the text and its terminating
// NUL (some writers count the NUL in the length). A state cut short anywhere misses at least the
// NUL, and JUCE alone would still read what is left of the text.
bool readsWhole(const void* data, int size) {
  if (data == nullptr || size < 9) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint64_t length = juce::ByteOrder::littleEndianInt(bytes + 4);
  const auto available = static_cast<uint64_t>(size);
  if (length == 0 || 8 + length > available) return false;
  return bytes[8 + length - 1] == 0 || (8 + length < available && bytes[8 + length] == 0);
}

// The marker's number, only when its text is the number's own decimal text ("2", not "02", " 2"
// or "2a").
std::optional<int> canonicalSchema(const juce::String& text) {
  const std::string utf8 = text.toStdString();
  int value = 0;
  const auto [end, error] = std::from_chars(utf8.data(), utf8.data() + utf8.size(), value);
  if (error != std::errc() || end != utf8.data() + utf8.size() || std::to_string(value) != utf8) return std::nullopt;
  return value;
}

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
  // The nested plugin's state is saved with what the DAW last set, even while it does not process.
  if (juce::MessageManager::existsAndIsCurrentThread()) flushHostedWhileStopped();
  auto state = parameters.copyState();
  state.setProperty(kHearLocallyProperty, isHearingLocally(), nullptr);
  writeNestedProperties(state, nestedSavedState());
  rack.save(state);
  if (const auto xml = state.createXml()) copyXmlToBinary(*xml, destination);
}

void BrindlexAudioProcessor::reportToHost(const juce::String& text, bool problem) const {
  const auto* log = static_cast<const clap_host_log_t*>(hostExtension(CLAP_EXT_LOG));
  if (log != nullptr && log->log != nullptr) log->log(clapHost(), problem ? CLAP_LOG_ERROR : CLAP_LOG_INFO, text.toRawUTF8());
}

juce::String projectStateStatusText(uint8_t status, int loadedSchema, int currentSchema) {
  switch (status) {
    case 0: return "Project state: current schema " + juce::String(currentSchema);
    case 1: return "Project state: upgraded schema " + juce::String(loadedSchema) + " to " + juce::String(kProjectStateSchema);
    case 2: return "Project state: rejected invalid document. Restore a backup or resave it with a supported Brindlex version.";
    case 3: return "Project state: rejected incompatible document. Open it with the plugin that created it.";
    case 4:
      return "Project state: rejected invalid schema marker. Restore a backup or resave it with a supported Brindlex version.";
    case 5: return "Project state: rejected schema " + juce::String(loadedSchema) + ". Update Brindlex to a version that supports it.";
    default: return "Project state: rejected unknown compatibility outcome.";
  }
}

juce::String BrindlexAudioProcessor::checkProjectStateSchema() const {
  return processor::projectStateStatusText(static_cast<uint8_t>(projectStatus), loadedSchema, currentProjectStateSchema());
}

// Every check a document must pass, none of which changes anything.
std::expected<BrindlexAudioProcessor::ProjectDocument, BrindlexAudioProcessor::ProjectRefusal>
BrindlexAudioProcessor::readProjectDocument(const void* data, int size) const {
  const auto refuse = [](ProjectStateStatus status, int schema = 0) { return std::unexpected(ProjectRefusal{status, schema}); };
  if (!readsWhole(data, size)) return refuse(ProjectStateStatus::invalid_document);
  const auto xml = getXmlFromBinary(data, size);
  if (xml == nullptr) return refuse(ProjectStateStatus::invalid_document);
  if (!xml->hasTagName(parameters.state.getType())) return refuse(ProjectStateStatus::incompatible_document);
  ProjectDocument document;
  document.tree = juce::ValueTree::fromXml(*xml);
  if (!document.tree.isValid()) return refuse(ProjectStateStatus::invalid_document);
  if (document.tree.hasProperty(kSchemaProperty)) {
    const auto schema = canonicalSchema(document.tree.getProperty(kSchemaProperty).toString());
    if (!schema.has_value()) return refuse(ProjectStateStatus::invalid_marker);
    if (*schema < 1 || *schema > 5) return refuse(ProjectStateStatus::unsupported_schema, *schema);
    document.schema = *schema;
  }
  // The rack's children leave the tree here.
  if (!rack.parse(document.tree, document.specs) || !ProcessorRack::fitsSchema(document.schema, document.specs.size())) {
    return refuse(ProjectStateStatus::invalid_document);
  }
  document.nested = readNestedProperties(document.tree);
  if (!document.specs.empty() && document.nested.bundlePath.isEmpty()) return refuse(ProjectStateStatus::invalid_document);
  document.hearLocally = static_cast<bool>(document.tree.getProperty(kHearLocallyProperty, true));
  return document;
}

// Only a document of this processor's own tree can be restored: anything else (empty, cut short,
// not XML, another processor's, a bad marker or rack) is refused before anything changes.
bool BrindlexAudioProcessor::canRestoreState(const void* data, int size) const { return readProjectDocument(data, size).has_value(); }

void BrindlexAudioProcessor::setStateInformation(const void* data, int sizeInBytes) {
  static_cast<void>(restoreState(data, sizeInBytes));
}

bool BrindlexAudioProcessor::restoreState(const void* data, int size) {
  auto document = readProjectDocument(data, size);
  if (!document.has_value()) {
    projectStatus = document.error().status;
    if (projectStatus == ProjectStateStatus::unsupported_schema) loadedSchema = document.error().schema;
    return false;
  }
  if (!applyProjectDocument(*document)) {
    projectStatus = ProjectStateStatus::invalid_document;
    return false;
  }
  loadedSchema = document->schema;
  projectStatus = document->schema == 1 ? ProjectStateStatus::upgraded : ProjectStateStatus::current;
  // A document of the first schema is saved back as the current one: the host must offer to.
  if (document->schema == 1) projectDirty.store(true);
  return true;
}

bool BrindlexAudioProcessor::applyProjectDocument(ProjectDocument& document) {
  // The inserts are made before anything changes: a rack over the parameter limit refuses the
  // whole document.
  auto inserts = rack.create(document.specs);
  if (!inserts.has_value()) return false;
  document.tree.setProperty(kSchemaProperty, kProjectStateSchema, nullptr);
  restoring.store(true);
  rack.install(std::move(*inserts));
  daemonLink.endGesture();
  parameters.replaceState(document.tree);
  // The word's lowest bit is the switch; the block reads the word, so it only ever moves forward.
  const uint32_t wanted = document.hearLocally ? 1u : 0u;
  uint32_t word = hearLocallyWord.load();
  while ((word & 1u) != wanted && !hearLocallyWord.compare_exchange_weak(word, word + 1)) {
  }
  markProjectStateSchema();
  const juce::String before = instanceIdentityText;
  // A stored identity another instance holds (a duplicated track) is replaced: the project must be
  // saved with the new one, or the copy takes yet another at every reopen.
  const bool storedIdentityReplaced = claimInstanceIdentity(false);
  const bool identityChanged = instanceIdentityText != before;
  if (identityChanged) restartDaemonLink();
  // A plugin that fails to load leaves the document accepted; its error is the nested error, and
  // the host's log hears of it, as of every rack effect that could not be restored.
  if (document.nested.bundlePath.isNotEmpty()) {
    if (auto loaded = loadNestedPlugin(document.nested, identityRegenerated); !loaded) {
      reportToHost("Brindlex could not load its hosted plugin " + document.nested.bundlePath + ": " + loaded.error().message);
    }
  } else {
    unloadNestedPlugin();
  }
  for (const auto& insert : rack.inserts().slots()) {
    if (insert != nullptr && insert->adapter == nullptr) {
      reportToHost("Brindlex could not restore the rack effect " + insert->saved.bundlePath + ": " + insert->lastError);
    }
  }
  if (storedIdentityReplaced) updateHostDisplay(ChangeDetails{}.withNonParameterStateChanged(true));
  restoring.store(false);
  return true;
}

}  // namespace brindlex::processor
