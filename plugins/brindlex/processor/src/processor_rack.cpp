// The rack's operations: add, remove, bypass and move inserts, keep the reported latency, tail and
// dry alignment in step, and save and restore the rack with the project state.
#include "brindlex/processor/processor_rack.hpp"

#include <algorithm>
#include <set>

namespace brindlex::processor {
namespace {

// Changes the set of inserts while the audio is stopped, and does the slow work of loading and
// destroying plugins outside that stop. Edits that add, remove, reorder or replace inserts raise
// revision_, which lets add() notice that the rack changed while a plugin was loading. Latency,
// tail and the dry delay are derived again by updateLatency() from the inserts then in place.
// Loading a project runs in steps: parse() reads specs, create() builds inserts from them, and
// install() swaps them in.
const juce::Identifier kSchemaProperty{"brindlexProjectStateSchema"};
const juce::Identifier kInsertType{"BrindlexStereoInsert"};

constexpr const char* kAddRefusal = "Load the primary plug-in first; a rack can hold up to eight stereo effects.";

// The marker says how many inserts the rack holds: 2 none, 3 one, 4 two, 5 three or more.
int schemaForInserts(size_t count) { return count == 0 ? 2 : count == 1 ? 3 : count == 2 ? 4 : 5; }

// A marker other than 3, 4 or 5 fits an empty rack only, while 5 covers three inserts and upwards,
// so the exact count comes from the saved children.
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

// Leaves the array full of nulls. install() calls it after the audio has resumed, as a plugin's
// teardown may be slow.
void retireInserts(RackInserts& inserts) {
  for (auto& insert : inserts) {
    if (insert != nullptr) insert->deactivate();
    insert.reset();
  }
}

// Loads and activates the effect while the audio still runs, then stops it just to check the
// limits and fill the slot. A refusal leaves the rack as it was, and the refused insert is
// destroyed after the stop ends.
ProcessorResult<> ProcessorRack::add(const juce::String& bundlePath) {
  NestedPluginAdapter* primary = primary_.adapter();
  // While an editor mode change is under way or pending, the rack stays as the change captured it.
  if (primary == nullptr || !primary->isReady() || inserts_.insertCount() >= static_cast<int>(kRackInsertLimit) ||
      owner_.modeChangeUnderWay()) {
    return processorFailure(kAddRefusal);
  }
  const juce::String extension = juce::File::createFileWithoutCheckingPath(bundlePath).getFileExtension().toLowerCase();
  if (extension != ".clap" && extension != ".vst3") return processorFailure("Select an installed CLAP or VST3 stereo effect.");
  // These values, with the primary, its configuration and the offline flag, are compared again
  // under the stop. A mismatch means the effect was loaded for a setup that is gone.
  const uint64_t generationBefore = owner_.sourceGeneration();
  const uint64_t revisionBefore = revision_;
  StereoInsertSpec spec;
  spec.slot = makeSlotIdentity();
  spec.saved.format = extension == ".clap" ? kNestedFormatClap : kNestedFormatVst3;
  spec.saved.bundlePath = bundlePath;
  std::unique_ptr<StereoInsert> insert = StereoInsert::createFromSpec(spec, factory_);
  if (insert->adapter == nullptr) return processorFailure(insert->lastError);
  const NestedConfiguration configuration = primary_.configuration();
  const bool offline = owner_.preparedOffline();
  // Before the host has given a format, channels and sample rate are 0: the effect is then added
  // inactive, and reactivate() starts it later. A rejected channel count leaves lastError empty,
  // hence the fallback text.
  if ((configuration.outputChannels > 0 && configuration.outputChannels != 2) ||
      (configuration.sampleRate > 0 &&
       !insert->activate(configuration.sampleRate, configuration.blockSize, configuration.outputChannels, offline))) {
    return processorFailure(insert->lastError.isNotEmpty() ? insert->lastError : juce::String("The rack needs a stereo output."));
  }
  {
    const AudioStopped stopped(callbackLock_, gate_);
    const auto refuse = [&](const char* text) {
      return processorFailure(text);
    };
    if (owner_.sourceGeneration() != generationBefore || revision_ != revisionBefore || primary_.adapter() != primary ||
        owner_.modeChangeUnderWay() || !(primary_.configuration() == configuration) || owner_.preparedOffline() != offline) {
      return refuse("The source or audio format changed while loading. No effect was inserted.");
    }
    const NestedAudioRole* primaryAudio = primary->audio();
    const NestedAudioRole* insertAudio = insert->audio();
    // Negative latencies count as 0, so they cannot wrap in the unsigned sum. An inactive effect
    // adds nothing here.
    const uint64_t latency = inserts_.latencySum() + static_cast<uint64_t>(primaryAudio != nullptr ? std::max(0, primaryAudio->latencySamples()) : 0) +
                             static_cast<uint64_t>(insert->active && insertAudio != nullptr ? std::max(0, insertAudio->latencySamples()) : 0);
    if (latency > kRackLatencyLimit) return refuse("Rack latency exceeds the dry alignment limit.");
    uint64_t bytes = stateBytes(*insert);
    size_t parameterCount = insert->parameterCount();
    for (const auto& existing : inserts_.slots()) {
      if (existing == nullptr) continue;
      bytes += stateBytes(*existing);
      parameterCount += existing->parameterCount();
    }
    if (bytes > kRackStateBudget || parameterCount > kRackParameterLimit) {
      return refuse("Rack state or parameter budget exceeded. No effect was added.");
    }
    // move() changes the order without moving slots, so slots and order are brought together
    // first. The next free slot is then the insert count: with two inserts, slot 2.
    inserts_.normalizeOrder();
    inserts_.slots()[static_cast<size_t>(inserts_.insertCount())] = std::move(insert);
    ++revision_;
    // updateLatency() may take AudioStopped again inside this one, so the stop has to nest on the
    // same thread.
    updateLatency();
  }
  owner_.markProjectDirty();
  owner_.parametersChanged();
  return {};
}

juce::String ProcessorRack::insertKeyAt(int position) const {
  const StereoInsert* insert = position >= 0 && position < inserts_.insertCount() ? inserts_.atPosition(position) : nullptr;
  return insert != nullptr ? insert->slot : juce::String();
}

std::optional<plugin_editor::RackInsertView> ProcessorRack::insertView(const juce::String& key) const {
  const StereoInsert* insert = inserts_.find(key);
  if (insert == nullptr) return std::nullopt;
  return plugin_editor::RackInsertView{insert->saved.pluginName, insert->bypass, insert->adapter.get()};
}

// Hands over the stored requests once and clears them. An unknown key leaves the caller's value
// untouched.
bool ProcessorRack::takeHostRequests(const juce::String& key, HostRequests& requests) {
  StereoInsert* insert = inserts_.find(key);
  if (insert == nullptr) return false;
  requests = insert->hostRequests;
  insert->hostRequests = HostRequests{};
  return requests.asksTheEditor();
}

void ProcessorRack::remove(const juce::String& slot) {
  if (inserts_.find(slot) == nullptr || owner_.modeChangeUnderWay()) return;
  std::unique_ptr<StereoInsert> removed;
  {
    const AudioStopped stopped(callbackLock_, gate_);
    inserts_.normalizeOrder();
    auto& slots = inserts_.slots();
    const int count = inserts_.insertCount();
    for (int index = 0; index < count; ++index) {
      if (slots[static_cast<size_t>(index)]->slot != slot) continue;
      removed = std::move(slots[static_cast<size_t>(index)]);
      // Closes the gap so the filled slots stay at the front: removing A from A, B, C moves B to
      // slot 0 and C to slot 1, and leaves slot 2 null. Removing the last one moves nothing, as
      // its slot is already null.
      std::move(slots.begin() + index + 1, slots.begin() + count, slots.begin() + index);
      ++revision_;
      updateLatency();
      break;
    }
  }
  if (removed == nullptr) return;
  owner_.markProjectDirty();
  owner_.parametersChanged();
  // Destroyed outside the callback lock: a plugin's teardown may take its time.
  removed->deactivate();
  removed.reset();
}

// True means the insert was found, not that its flag changed: an equal value or a mode change
// under way also gives true.
bool ProcessorRack::setBypass(const juce::String& slot, bool bypass) {
  StereoInsert* insert = inserts_.find(slot);
  if (insert == nullptr) return false;
  if (insert->bypass == bypass || owner_.modeChangeUnderWay()) return true;
  const AudioStopped stopped(callbackLock_, gate_);
  insert->bypass = bypass;
  insert->resetPending = true;
  updateLatency();
  owner_.markProjectDirty();
  return true;
}

// Needs no latency update, since the sum is the same in any order.
bool ProcessorRack::move(const juce::String& moved, const juce::String& target) {
  if (moved == target || inserts_.find(moved) == nullptr || inserts_.find(target) == nullptr || owner_.modeChangeUnderWay()) return false;
  // One store of the order word: the audio thread sees the old order or the new one.
  if (!inserts_.reorder(moved, target)) return false;
  ++revision_;
  owner_.markProjectDirty();
  owner_.parametersChanged();
  return true;
}

// The staged inserts and those already held must together fit the slots, which are filled by
// index: two held and three staged go to slots 2, 3 and 4. Marking the project dirty and
// announcing parameters are left to the caller.
void ProcessorRack::append(std::span<std::unique_ptr<StereoInsert>> staged) {
  if (staged.empty()) return;
  const AudioStopped stopped(callbackLock_, gate_);
  inserts_.normalizeOrder();
  auto& slots = inserts_.slots();
  auto position = static_cast<size_t>(inserts_.insertCount());
  for (auto& insert : staged) slots[position++] = std::move(insert);
  ++revision_;
  updateLatency();
}

// The caller takes ownership of inserts that have not been deactivated. An empty rack gives
// nullopt and raises no revision.
std::optional<RackInserts> ProcessorRack::takeAll() {
  if (inserts_.insertCount() == 0) return std::nullopt;
  RackInserts removed;
  {
    const AudioStopped stopped(callbackLock_, gate_);
    removed = inserts_.exchange({});
    ++revision_;
    updateLatency();
  }
  owner_.parametersChanged();
  owner_.markProjectDirty();
  return removed;
}

// With a primary of 64 samples and inserts summing to 136, both the reported latency and the dry
// delay are 200. Without inserts the dry delay is 0 and the host is told 64. Slot 0 stands for
// "any insert", which holds because the slots are filled from the front.
void ProcessorRack::updateLatency() {
  const NestedAudioRole* primary = primary_.adapter() != nullptr ? primary_.adapter()->audio() : nullptr;
  const uint64_t total = static_cast<uint64_t>(primary != nullptr ? std::max(0, primary->latencySamples()) : 0) + inserts_.latencySum();
  const uint64_t dryLength = inserts_.slots()[0] != nullptr ? total : 0;
  // The audio is stopped only when the length differs, so a call that changes nothing does not
  // interrupt playback.
  if (dryLength != inserts_.dryDelayLength()) {
    const AudioStopped stopped(callbackLock_, gate_);
    static_cast<void>(inserts_.setDryDelay(dryLength));
  }
  // Capped at the largest int, so the cast cannot turn a huge sum negative.
  owner_.setLatencySamples(static_cast<int>(std::min<uint64_t>(total, 2147483647)));
  const uint64_t tail = static_cast<uint64_t>(std::max(0, primary_.tailSamples())) + inserts_.tailSum();
  tailSamples_.store(std::min<uint64_t>(tail, 4294967295u));
}

// Latency is derived last because activation can change what a plugin reports. One insert failing
// to activate does not keep the others from being tried.
void ProcessorRack::reactivate() {
  const NestedConfiguration configuration = primary_.configuration();
  const bool offline = owner_.preparedOffline();
  {
    const AudioStopped stopped(callbackLock_, gate_);
    inserts_.clearDryDelay();
    for (auto& insert : inserts_.slots()) {
      if (insert != nullptr) {
        static_cast<void>(insert->activate(configuration.sampleRate, configuration.blockSize, configuration.outputChannels, offline));
      }
    }
  }
  updateLatency();
}

void ProcessorRack::tick(bool metadataRefreshAllowed) {
  for (auto& insert : inserts_.slots()) {
    if (insert != nullptr) serve(*insert, metadataRefreshAllowed);
  }
}

void ProcessorRack::serve(StereoInsert& insert, bool metadataRefreshAllowed) {
  if (insert.adapter == nullptr) return;
  NestedParameterRole* role = insert.adapter->parameterRole();
  if (role != nullptr && role->needsMetadataRefresh() && metadataRefreshAllowed) {
    const AudioStopped stopped(callbackLock_, gate_);
    const bool wasActive = insert.active;
    // The refresh runs on an inactive plugin, so its former state is kept in wasActive. If the
    // refresh fails, the insert stays inactive with lastError set.
    insert.deactivate();
    if (!role->refreshMetadata()) {
      insert.lastError = "Insert metadata changed and could not be restored.";
    } else if (wasActive) {
      const NestedConfiguration& configuration = primary_.configuration();
      static_cast<void>(insert.activate(configuration.sampleRate, configuration.blockSize, configuration.outputChannels,
                                        owner_.preparedOffline()));
      updateLatency();
    }
  }
  HostRequests requests;
  const bool polled = insert.adapter->pollHostRequests(requests);
  if (const juce::String notice = insert.adapter->takeNotice(); notice.isNotEmpty() && owner_.tellHost) {
    owner_.tellHost("Brindlex's rack effect " + insert.saved.bundlePath + ": " + notice);
  }
  if (!polled) {
    // An earlier error is kept, as it is closer to the cause than a later failed poll.
    if (insert.lastError.isEmpty()) insert.lastError = insert.adapter->lastError();
    return;
  }
  if (requests.parametersChanged != 0) owner_.parametersChanged();
  // Held until takeHostRequests() collects them; a newer set replaces the older one.
  if (requests.asksTheEditor()) insert.hostRequests = requests;
  if (role != nullptr) owner_.forwardParameterEvents(insert, *role);
}

// =============================================================================================
// project state
// =============================================================================================

void ProcessorRack::save(juce::ValueTree& state) {
  // Runs backwards, because removing a child shifts the ones after it. Old insert children go
  // first, so repeated saves do not pile up copies.
  for (int index = state.getNumChildren() - 1; index >= 0; --index) {
    if (state.getChild(index).hasType(kInsertType)) state.removeChild(index, nullptr);
  }
  uint64_t total = 0;
  for (const auto& insert : inserts_.slots()) {
    if (insert != nullptr) total += stateBytes(*insert);
  }
  const int count = inserts_.insertCount();
  for (int position = 0; position < count; ++position) {
    StereoInsert* insert = inserts_.atPosition(position);
    if (insert == nullptr) continue;
    const uint64_t others = total - stateBytes(*insert);
    // Each insert may use what the others leave: if they hold 30 of a budget of 100, it gets 70.
    // The min keeps the subtraction from wrapping when they already exceed the budget.
    const uint64_t budget = kRackStateBudget - std::min(others, kRackStateBudget);
    if (insert->adapter != nullptr && insert->adapter->kind() == kNestedFormatVst3) {
      // A VST3 plugin's state is not safe to take while it processes: the block waits.
      const AudioStopped stopped(callbackLock_, gate_);
      static_cast<void>(insert->captureState(budget));
    } else {
      static_cast<void>(insert->captureState(budget));
    }
    // The fresh size replaces the old one, so the next insert's budget counts what was just
    // captured.
    total = others + stateBytes(*insert);
    state.appendChild(insert->toValueTree(), nullptr);
  }
  state.setProperty(kSchemaProperty, schemaForInserts(static_cast<size_t>(count)), nullptr);
}

// Moves the insert children out of the state into specs, in saved order, and leaves other children
// alone. After false, both may be partly processed, so the caller has to discard them.
bool ProcessorRack::parse(juce::ValueTree& state, std::vector<StereoInsertSpec>& specs) const {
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
    // A repeated slot is refused because the slot is the key by which find() tells inserts apart.
    if (!spec.has_value() || specs.size() == kRackInsertLimit || !seen.insert(spec->slot).second) return false;
    bytes += spec->saved.opaqueState.getSize();
    if (bytes > kRackStateBudget) return false;
    specs.push_back(std::move(*spec));
    // The index stays put: the next child slides into the removed one's place.
    state.removeChild(index, nullptr);
  }
  return true;
}

bool ProcessorRack::fitsSchema(int schema, size_t inserts) { return markerFits(schema, inserts); }

int ProcessorRack::currentSchema() const { return schemaForInserts(static_cast<size_t>(inserts_.insertCount())); }

// Builds inserts without touching the rack in use. One whose plugin did not load keeps its place
// with a null adapter, which serve() and save() check for. Too many parameters give nullopt, and
// those built so far are destroyed.
std::optional<RackInserts> ProcessorRack::create(const std::vector<StereoInsertSpec>& specs) const {
  RackInserts created;
  size_t parameterCount = 0;
  for (size_t index = 0; index < specs.size() && index < kRackInsertLimit; ++index) {
    created[index] = StereoInsert::createFromSpec(specs[index], factory_);
    parameterCount += created[index]->parameterCount();
    if (parameterCount > kRackParameterLimit) return std::nullopt;
  }
  return created;
}

void ProcessorRack::install(RackInserts created) {
  const bool anyCreated = std::any_of(created.begin(), created.end(), [](const auto& insert) { return insert != nullptr; });
  // Replacing nothing with nothing leaves the counters alone and does not stop the audio.
  if (!anyCreated && inserts_.insertCount() == 0) return;
  RackInserts previous;
  {
    const AudioStopped stopped(callbackLock_, gate_);
    previous = inserts_.exchange(std::move(created));
    ++revision_;
    ++epoch_;
    layoutGeneration_.fetch_add(1);
  }
  // The owner is told while the previous inserts still exist; they are retired afterwards.
  owner_.replaced();
  retireInserts(previous);
  // With the primary inactive, the inserts wait: activateNestedPlugin() calls reactivate() once
  // the primary has started.
  if (primary_.activeAudio() != nullptr) reactivate();
}

}  // namespace brindlex::processor
