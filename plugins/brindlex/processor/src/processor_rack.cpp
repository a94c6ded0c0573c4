// The processor's rack operations: add, remove, bypass and move inserts, keep the reported latency,
// tail and dry alignment in step, and save and restore the rack with the project state.
#include "brindlex/processor/brindlex_processor.hpp"

#include <algorithm>
#include <set>

namespace brindlex::processor {
namespace {

const juce::Identifier kSchemaProperty{"brindlexProjectStateSchema"};
const juce::Identifier kInsertType{"BrindlexStereoInsert"};

constexpr const char* kAddRefusal = "Load the primary plug-in first; a rack can hold up to eight stereo effects.";

// The marker says how many inserts the rack holds: 2 none, 3 one, 4 two, 5 three or more.
int schemaForInserts(size_t count) { return count == 0 ? 2 : count == 1 ? 3 : count == 2 ? 4 : 5; }

bool markerFits(int marker, size_t count) {
  switch (marker) {
    case 3: return count == 1;
    case 4: return count == 2;
    case 5: return count >= 3;
    default: return count == 0;
  }
}

uint64_t stateBytes(const StereoInsert& insert) { return insert.saved.opaqueState.getSize(); }

}  // namespace

ProcessorResult<> BrindlexAudioProcessor::addRackInsert(const juce::String& bundlePath) {
  NestedPluginAdapter* primary = nested.adapter();
  // While an editor mode change is under way or pending, the rack stays as the change captured it.
  if (primary == nullptr || !primary->isReady() || rack.insertCount() >= static_cast<int>(kRackInsertLimit) || modeChangeUnderWay()) {
    return processorFailure(kAddRefusal);
  }
  const juce::String extension = juce::File::createFileWithoutCheckingPath(bundlePath).getFileExtension().toLowerCase();
  if (extension != ".clap" && extension != ".vst3") return processorFailure("Select an installed CLAP or VST3 stereo effect.");
  const uint64_t generationBefore = sourceGeneration;
  const uint64_t revisionBefore = rackRevision;
  StereoInsertSpec spec;
  spec.slot = makeSlotIdentity();
  spec.saved.format = extension == ".clap" ? kNestedFormatClap : kNestedFormatVst3;
  spec.saved.bundlePath = bundlePath;
  std::unique_ptr<StereoInsert> insert = StereoInsert::createFromSpec(spec, insertFactory);
  if (insert->adapter == nullptr) return processorFailure(insert->lastError);
  const NestedConfiguration configuration = nested.configuration();
  const bool offline = lastNonRealtime;
  if ((configuration.outputChannels > 0 && configuration.outputChannels != 2) ||
      (configuration.sampleRate > 0 &&
       !insert->activate(configuration.sampleRate, configuration.blockSize, configuration.outputChannels, offline))) {
    return processorFailure(insert->lastError.isNotEmpty() ? insert->lastError : juce::String("The rack needs a stereo output."));
  }
  {
    const AudioStopped stopped(getCallbackLock(), processGate);
    const auto refuse = [&](const char* text) {
      return processorFailure(text);
    };
    if (sourceGeneration != generationBefore || rackRevision != revisionBefore || nested.adapter() != primary ||
        modeChangeUnderWay() || !(nested.configuration() == configuration) || lastNonRealtime != offline) {
      return refuse("The source or audio format changed while loading. No effect was inserted.");
    }
    const NestedAudioRole* primaryAudio = primary->audio();
    const NestedAudioRole* insertAudio = insert->audio();
    const uint64_t latency = rack.latencySum() + static_cast<uint64_t>(primaryAudio != nullptr ? std::max(0, primaryAudio->latencySamples()) : 0) +
                             static_cast<uint64_t>(insert->active && insertAudio != nullptr ? std::max(0, insertAudio->latencySamples()) : 0);
    if (latency > kRackLatencyLimit) return refuse("Rack latency exceeds the dry alignment limit.");
    uint64_t bytes = stateBytes(*insert);
    size_t parameterCount = insert->parameterCount();
    for (const auto& existing : rack.slots()) {
      if (existing == nullptr) continue;
      bytes += stateBytes(*existing);
      parameterCount += existing->parameterCount();
    }
    if (bytes > kRackStateBudget || parameterCount > kRackParameterLimit) {
      return refuse("Rack state or parameter budget exceeded. No effect was added.");
    }
    rack.normalizeOrder();
    rack.slots()[static_cast<size_t>(rack.insertCount())] = std::move(insert);
    ++rackRevision;
    updateRackLatency();
  }
  projectDirty.exchange(true);
  rackParametersChanged();
  return {};
}

void BrindlexAudioProcessor::removeRackInsert(const juce::String& slot) {
  if (rack.find(slot) == nullptr || modeChangeUnderWay()) return;
  std::unique_ptr<StereoInsert> removed;
  {
    const AudioStopped stopped(getCallbackLock(), processGate);
    rack.normalizeOrder();
    auto& slots = rack.slots();
    const int count = rack.insertCount();
    for (int index = 0; index < count; ++index) {
      if (slots[static_cast<size_t>(index)]->slot != slot) continue;
      removed = std::move(slots[static_cast<size_t>(index)]);
      std::move(slots.begin() + index + 1, slots.begin() + count, slots.begin() + index);
      ++rackRevision;
      updateRackLatency();
      break;
    }
  }
  if (removed == nullptr) return;
  projectDirty.exchange(true);
  rackParametersChanged();
  // Destroyed outside the callback lock: a plugin's teardown may take its time.
  removed->deactivate();
  removed.reset();
}

bool BrindlexAudioProcessor::setRackInsertBypass(const juce::String& slot, bool bypass) {
  StereoInsert* insert = rack.find(slot);
  if (insert == nullptr) return false;
  if (insert->bypass == bypass || modeChangeUnderWay()) return true;
  const AudioStopped stopped(getCallbackLock(), processGate);
  insert->bypass = bypass;
  insert->resetPending = true;
  updateRackLatency();
  projectDirty.exchange(true);
  return true;
}

bool BrindlexAudioProcessor::moveRackInsert(const juce::String& moved, const juce::String& target) {
  if (moved == target || rack.find(moved) == nullptr || rack.find(target) == nullptr || modeChangeUnderWay()) return false;
  // One store of the order word: the audio thread sees the old order or the new one.
  if (!rack.reorder(moved, target)) return false;
  ++rackRevision;
  projectDirty.exchange(true);
  rackParametersChanged();
  return true;
}

// With the callback lock held (re-entrant) and the gate suspended where the dry delay changes.
void BrindlexAudioProcessor::updateRackLatency() {
  const NestedAudioRole* primary = nested.adapter() != nullptr ? nested.adapter()->audio() : nullptr;
  const uint64_t total = static_cast<uint64_t>(primary != nullptr ? std::max(0, primary->latencySamples()) : 0) + rack.latencySum();
  const uint64_t dryLength = rack.slots()[0] != nullptr ? total : 0;
  if (dryLength != rack.dryDelayLength()) {
    const AudioStopped stopped(getCallbackLock(), processGate);
    static_cast<void>(rack.setDryDelay(dryLength));
  }
  setLatencySamples(static_cast<int>(std::min<uint64_t>(total, 2147483647)));
  const uint64_t tail = static_cast<uint64_t>(std::max(0, nested.tailSamples())) + rack.tailSum();
  reportedTailSamples.store(std::min<uint64_t>(tail, 4294967295u));
}

void BrindlexAudioProcessor::reactivateRackInserts() {
  const NestedConfiguration configuration = nested.configuration();
  {
    const AudioStopped stopped(getCallbackLock(), processGate);
    rack.clearDryDelay();
    for (auto& insert : rack.slots()) {
      if (insert != nullptr) {
        static_cast<void>(insert->activate(configuration.sampleRate, configuration.blockSize, configuration.outputChannels, lastNonRealtime));
      }
    }
  }
  updateRackLatency();
}

// =============================================================================================
// project state
// =============================================================================================

void BrindlexAudioProcessor::saveRackState(juce::ValueTree& state) {
  for (int index = state.getNumChildren() - 1; index >= 0; --index) {
    if (state.getChild(index).hasType(kInsertType)) state.removeChild(index, nullptr);
  }
  uint64_t total = 0;
  for (const auto& insert : rack.slots()) {
    if (insert != nullptr) total += stateBytes(*insert);
  }
  const int count = rack.insertCount();
  for (int position = 0; position < count; ++position) {
    StereoInsert* insert = rack.atPosition(position);
    if (insert == nullptr) continue;
    const uint64_t others = total - stateBytes(*insert);
    const uint64_t budget = kRackStateBudget - std::min(others, kRackStateBudget);
    if (insert->adapter != nullptr && insert->adapter->kind() == kNestedFormatVst3) {
      // A VST3 plugin's state is not safe to take while it processes: the block waits.
      const AudioStopped stopped(getCallbackLock(), processGate);
      static_cast<void>(insert->captureState(budget));
    } else {
      static_cast<void>(insert->captureState(budget));
    }
    total = others + stateBytes(*insert);
    state.appendChild(insert->toValueTree(), nullptr);
  }
  state.setProperty(kSchemaProperty, schemaForInserts(static_cast<size_t>(count)), nullptr);
}

bool BrindlexAudioProcessor::parseRackState(juce::ValueTree& state, std::vector<StereoInsertSpec>& specs) const {
  specs.clear();
  std::set<juce::String> seen;
  uint64_t bytes = 0;
  for (int index = 0; index < state.getNumChildren();) {
    const juce::ValueTree child = state.getChild(index);
    if (!child.hasType(kInsertType)) {
      ++index;
      continue;
    }
    auto spec = StereoInsert::fromValueTree(child);
    if (!spec.has_value() || specs.size() == kRackInsertLimit || !seen.insert(spec->slot).second) return false;
    bytes += spec->saved.opaqueState.getSize();
    if (bytes > kRackStateBudget) return false;
    specs.push_back(std::move(*spec));
    state.removeChild(index, nullptr);
  }
  return true;
}

bool BrindlexAudioProcessor::rackFitsSchema(int schema, size_t inserts) { return markerFits(schema, inserts); }

int BrindlexAudioProcessor::currentProjectStateSchema() const { return schemaForInserts(static_cast<size_t>(rack.insertCount())); }

std::optional<std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit>> BrindlexAudioProcessor::createRackInserts(
    const std::vector<StereoInsertSpec>& specs) const {
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> created;
  size_t parameterCount = 0;
  for (size_t index = 0; index < specs.size() && index < kRackInsertLimit; ++index) {
    created[index] = StereoInsert::createFromSpec(specs[index], insertFactory);
    parameterCount += created[index]->parameterCount();
    if (parameterCount > kRackParameterLimit) return std::nullopt;
  }
  return created;
}

void BrindlexAudioProcessor::installRack(std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> created) {
  const bool anyCreated = std::any_of(created.begin(), created.end(), [](const auto& insert) { return insert != nullptr; });
  if (!anyCreated && rack.insertCount() == 0) return;
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> previous;
  {
    const AudioStopped stopped(getCallbackLock(), processGate);
    previous = rack.exchange(std::move(created));
    ++rackRevision;
    ++rackEpochCount;
    hostParameterLayout.fetch_add(1);
  }
  endRackGestures();
  if (!rebindRackParameters()) rackParametersChanged();
  for (auto& insert : previous) {
    if (insert != nullptr) insert->deactivate();
    insert.reset();
  }
  if (nested.activeAudio() != nullptr) reactivateRackInserts();
}

}  // namespace brindlex::processor
