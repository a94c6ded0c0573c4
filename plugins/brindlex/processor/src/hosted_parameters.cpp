// The nested plugin's parameters as DAW parameters: their IDs, the rebuild of the DAW's list, and
// the values and gestures that travel between the DAW and the hosted plugin in both directions.
#include "brindlex/processor/brindlex_processor.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace brindlex::processor {
namespace {

const juce::String kOwnGroupId = "brindlex";
const juce::String kHostedGroupId = "hosted";

// The CLAP id the wrapper can never give a parameter.
constexpr int32_t kReservedAutomationHash = -1;

// Events forwarded from one hosted plugin per timer tick: a busy plugin must not stall the
// message thread; the rest wait in its queue.
constexpr int kHostedEventsPerTick = 128;

juce::String lowerHex(uint64_t value, int digits) { return juce::String::toHexString(static_cast<juce::int64>(value)).paddedLeft('0', digits); }

float clampUnit(float value) { return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f); }

juce::NormalisableRange<float> snappingRange(std::shared_ptr<std::atomic<uint32_t>> stepCount) {
  const auto identity = [](float, float, float value) { return value; };
  const auto snap = [steps = std::move(stepCount)](float, float, float value) {
    const double clamped = std::clamp(static_cast<double>(value), 0.0, 1.0);
    const uint32_t n = steps->load(std::memory_order_relaxed);
    if (n == 0) return static_cast<float>(clamped);
    return static_cast<float>(std::round(clamped * n) / n);
  };
  return juce::NormalisableRange<float>(0.0f, 1.0f, identity, identity, snap);
}

// With the hosted-echo marker naming this thread for its lifetime.
class HostedEchoScope {
 public:
  explicit HostedEchoScope(std::atomic<std::thread::id>& marker) : marker_(marker), previous_(marker.exchange(std::this_thread::get_id())) {}
  ~HostedEchoScope() { marker_.store(previous_); }
  HostedEchoScope(const HostedEchoScope&) = delete;
  HostedEchoScope& operator=(const HostedEchoScope&) = delete;

 private:
  std::atomic<std::thread::id>& marker_;
  std::thread::id previous_;
};

}  // namespace

// =============================================================================================
// IDs and the parameter type
// =============================================================================================

juce::String makeHostedParameterId(const juce::String& key, uint32_t parameterId) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* byte = key.toRawUTF8(); *byte != '\0'; ++byte) {
    hash ^= static_cast<uint8_t>(*byte);
    hash *= 0x100000001b3ull;
  }
  return "hosted_" + lowerHex(hash, 16) + "_" + lowerHex(parameterId, 8);
}

HostedAutomationParameter::HostedAutomationParameter(const juce::String& idText, const NestedParameterDescriptor& descriptor,
                                                     std::shared_ptr<std::atomic<uint32_t>> stepCount)
    : juce::AudioParameterFloat(juce::ParameterID{idText, 1}, descriptor.name, snappingRange(stepCount), clampUnit(descriptor.defaultValue),
                                juce::AudioParameterFloatAttributes().withLabel(descriptor.label)),
      stepCount_(std::move(stepCount)) {}

HostedAutomationParameter::~HostedAutomationParameter() = default;

int HostedAutomationParameter::getNumSteps() const {
  const uint32_t n = stepCount_->load(std::memory_order_relaxed);
  if (n == 0 || n >= 2147483646u) return juce::AudioProcessor::getDefaultNumParameterSteps();
  return static_cast<int>(n) + 1;
}

bool HostedAutomationParameter::isDiscrete() const { return stepCount_->load(std::memory_order_relaxed) != 0; }

HostedParameterLayout buildHostedParameters(const std::vector<NestedParameterDescriptor>& descriptors,
                                            const juce::String& pluginIdentifier, std::set<int32_t>& taken,
                                            juce::AudioProcessorParameterGroup& group) {
  HostedParameterLayout layout;
  layout.descriptorCount = descriptors.size();
  layout.hostedIndexOfDescriptor.assign(descriptors.size(), HostedParameterLayout::kNone);
  layout.parameters.reserve(descriptors.size());
  for (size_t position = 0; position < descriptors.size(); ++position) {
    const NestedParameterDescriptor& descriptor = descriptors[position];
    const juce::String idText = makeHostedParameterId(pluginIdentifier, descriptor.id);
    if (!taken.insert(automationHashOf(idText)).second) {
      ++layout.collisions;
      continue;
    }
    auto steps = std::make_shared<std::atomic<uint32_t>>(static_cast<uint32_t>(descriptor.stepCount));
    auto parameter = std::make_unique<HostedAutomationParameter>(idText, descriptor, std::move(steps));
    parameter->setValueQuietly(clampUnit(descriptor.value));
    layout.hostedIndexOfDescriptor[position] = static_cast<int32_t>(layout.parameters.size());
    layout.parameters.push_back(parameter.get());
    layout.descriptorPositions.push_back(static_cast<uint32_t>(position));
    group.addChild(std::move(parameter));
  }
  layout.gestureOpen.assign(layout.parameters.size(), 0);
  return layout;
}

juce::String hostedCollisionNote(size_t collisions) {
  if (collisions == 0) return {};
  return "Automation: " + juce::String(static_cast<juce::int64>(collisions)) +
         (collisions == 1 ? " hosted parameter is" : " hosted parameters are") +
         " not offered to the host, because its automation id would collide with an earlier parameter's.";
}

// =============================================================================================
// the DAW's list
// =============================================================================================

bool BrindlexAudioProcessor::isDeferringParameterRefresh() const {
  return isRunningAsClap() || wrapperType == juce::AudioProcessor::wrapperType_VST3;
}

void BrindlexAudioProcessor::setHostedParameterDescriptors(const std::vector<NestedParameterDescriptor>& descriptors,
                                                           const juce::String& pluginIdentifier) {
  pendingDescriptors = descriptors;
  pendingPluginIdentifier = pluginIdentifier;
  hostedDirty.store(true);
  if (!isDeferringParameterRefresh()) refreshParameterList();
}

void BrindlexAudioProcessor::rackParametersChanged() {
  rackDirty.store(true);
  if (!isDeferringParameterRefresh()) refreshParameterList();
  postParameterInfoChanged();
}

bool BrindlexAudioProcessor::hasPendingParameterRefresh() const { return hostedDirty.load() || rackDirty.load(); }

void BrindlexAudioProcessor::refreshParameterList() {
  const AudioStopped stopped(getCallbackLock(), processGate);
  const bool hosted = hostedDirty.exchange(false);
  const bool rackWanted = rackDirty.exchange(false);
  if (!hosted && !rackWanted) return;
  if (hosted) endHostedGestures();
  rebuildParameterTree(hosted);
}

// The framework's tree cannot give up one parameter, but a group's contents can be swapped out of
// it whole: Brindlex's own parameters (and the hosted ones when they stay) move into a new tree,
// and replacing the tree destroys only what was left behind. The own parameters stay the same
// objects, which the value tree state and the editor hold on to.
void BrindlexAudioProcessor::rebuildParameterTree(bool rebuildHosted) {
  juce::AudioProcessorParameterGroup own;
  juce::AudioProcessorParameterGroup keptHosted;
  for (const auto* group : getParameterTree().getSubgroups(false)) {
    // The tree is this processor's own member: only the framework's accessor is const.
    auto* ours = const_cast<juce::AudioProcessorParameterGroup*>(group);
    if (group->getID() == kOwnGroupId) {
      std::swap(*ours, own);
    } else if (group->getID() == kHostedGroupId && !rebuildHosted) {
      std::swap(*ours, keptHosted);
    }
  }
  std::set<int32_t> taken{kReservedAutomationHash};
  for (auto* parameter : own.getParameters(true)) {
    if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter)) taken.insert(automationHashOf(withId->paramID));
  }
  juce::AudioProcessorParameterGroup root;
  root.addChild(std::make_unique<juce::AudioProcessorParameterGroup>(std::move(own)));
  if (rebuildHosted) {
    auto hosted = std::make_unique<juce::AudioProcessorParameterGroup>(kHostedGroupId, "Hosted", "|");
    hostedLayout = buildHostedParameters(pendingDescriptors, pendingPluginIdentifier, taken, *hosted);
    pendingDescriptors.clear();
    pendingPluginIdentifier.clear();
    root.addChild(std::move(hosted));
  } else if (keptHosted.getID().isNotEmpty()) {
    root.addChild(std::make_unique<juce::AudioProcessorParameterGroup>(std::move(keptHosted)));
  }
  setParameterTree(std::move(root));
  if (rebuildHosted) {
    for (auto* parameter : hostedLayout.parameters) parameter->addListener(this);
  }
}

HostedAutomationParameter* BrindlexAudioProcessor::hostedParameterForDescriptor(size_t descriptorPosition) const {
  const int32_t index = hostedLayout.hostedIndexOf(static_cast<uint32_t>(descriptorPosition));
  return index == HostedParameterLayout::kNone ? nullptr : hostedLayout.parameters[static_cast<size_t>(index)];
}

void BrindlexAudioProcessor::postParameterInfoChanged() {
  if (refreshState->noticePending.exchange(true)) return;
  std::weak_ptr<HostParameterRefreshState> weak = refreshState;
  const bool posted = juce::MessageManager::callAsync([weak] {
    const auto state = weak.lock();
    if (state == nullptr) return;
    state->noticePending.store(false);
    BrindlexAudioProcessor* processor = state->processor;
    if (processor == nullptr) return;
    // An offline render of an active CLAP plugin cannot take a new list; leaving offline
    // rendering tells the host again.
    if (processor->isRunningAsClap() && processor->isNonRealtime() && processor->isClapActivated() &&
        processor->hasPendingParameterRefresh()) {
      return;
    }
    processor->updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true).withNonParameterStateChanged(true));
  });
  if (!posted) refreshState->noticePending.store(false);
}

void BrindlexAudioProcessor::endHostedGestures() {
  const HostedEchoScope echo(hostedEchoThread);
  for (size_t index = 0; index < hostedLayout.gestureOpen.size(); ++index) {
    if (hostedLayout.gestureOpen[index] == 0) continue;
    hostedLayout.parameters[index]->endChangeGesture();
    hostedLayout.gestureOpen[index] = 0;
  }
}

// =============================================================================================
// the DAW to the hosted plugin
// =============================================================================================

// real-time
void BrindlexAudioProcessor::deliverToHosted(int parameterIndex, float value, ParameterEventKind kind) {
  const GateEntry gate(processGate);
  if (!gate.entered() || parameterIndex < kOwnParameterCount || hostedDirty.load(std::memory_order_acquire)) return;
  if (hostedEchoThread.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  const auto position = static_cast<size_t>(parameterIndex - kOwnParameterCount);
  if (position >= hostedLayout.parameters.size()) return;  // the rack's, which hosts no parameters here yet
  NestedParameterRole* role = nested.activeParameters();
  if (role == nullptr) return;
  if (kind != ParameterEventKind::kValue) value = hostedLayout.parameters[position]->normalisedValue();
  static_cast<void>(role->pushParameterChange(static_cast<int>(hostedLayout.descriptorPositions[position]), value, static_cast<int>(kind)));
}

void BrindlexAudioProcessor::parameterValueChanged(int parameterIndex, float newValue) {
  // The wrapper tells the listeners of a host change it has already passed on in its block.
  if (isRelayingHostChange(parameterIndex)) return;
  deliverToHosted(parameterIndex, newValue, ParameterEventKind::kValue);
}

void BrindlexAudioProcessor::parameterGestureChanged(int parameterIndex, bool gestureIsStarting) {
  deliverToHosted(parameterIndex, 0.0f,
                  gestureIsStarting ? ParameterEventKind::kBeginGestureWithValue : ParameterEventKind::kValueAndEndGesture);
}

// real-time
void BrindlexAudioProcessor::hostSetParameter(int index, float value) { deliverToHosted(index, value, ParameterEventKind::kValue); }

// real-time
void BrindlexAudioProcessor::hostParameterGesture(int index, bool starting) {
  deliverToHosted(index, 0.0f, starting ? ParameterEventKind::kBeginGestureWithValue : ParameterEventKind::kValueAndEndGesture);
}

// =============================================================================================
// the hosted plugin to the DAW
// =============================================================================================

void BrindlexAudioProcessor::forwardHostedEvents(NestedParameterRole& role) {
  const HostedEchoScope echo(hostedEchoThread);
  HostedParameterEvent event;
  for (int popped = 0; popped < kHostedEventsPerTick && role.popParameterEvent(event); ++popped) {
    if (hostedDirty.load()) {
      // The list the DAW will get next starts from the plugin's latest values.
      if (event.position < pendingDescriptors.size() && event.kind != static_cast<uint32_t>(ParameterEventKind::kEndGesture)) {
        pendingDescriptors[event.position].value = event.value;
      }
      continue;
    }
    const int32_t index = hostedLayout.hostedIndexOf(event.position);
    if (index != HostedParameterLayout::kNone) applyHostedEvent(static_cast<size_t>(index), event);
  }
}

void BrindlexAudioProcessor::applyHostedEvent(size_t hostedIndex, const HostedParameterEvent& event) {
  HostedAutomationParameter& parameter = *hostedLayout.parameters[hostedIndex];
  uint8_t& open = hostedLayout.gestureOpen[hostedIndex];
  const float value = clampUnit(event.value);
  switch (static_cast<ParameterEventKind>(event.kind)) {
    case ParameterEventKind::kBeginGestureWithValue:
      if (open == 0) {
        parameter.beginChangeGesture();
        open = 1;
      }
      parameter.setValueNotifyingHost(value);
      break;
    case ParameterEventKind::kValue: parameter.setValueNotifyingHost(value); break;
    case ParameterEventKind::kValueAndEndGesture:
      parameter.setValueNotifyingHost(value);
      [[fallthrough]];
    case ParameterEventKind::kEndGesture:
      if (open != 0) {
        parameter.endChangeGesture();
        open = 0;
      }
      break;
    default: break;
  }
}

// =============================================================================================
// the nested plugin's service
// =============================================================================================

void BrindlexAudioProcessor::activateNestedPlugin(bool forced) {
  NestedPluginAdapter* adapter = nested.adapter();
  if (!nested.isActivationPending() || adapter == nullptr || !adapter->isReady()) return;
  const NestedConfiguration& configuration = nested.configuration();
  if (!(configuration.sampleRate > 0) || nested.isReleased()) return;
  const bool dirty = hostedDirty.load();
  // Where the host must agree to a new list first, the plugin waits for it, unless rendering
  // offline (or asked to) where nothing can wait.
  if (dirty && !(wrapperType == wrapperType_VST3 || (isRunningAsClap() && (forced || lastNonRealtime)))) return;
  const NestedParameterRole* role = adapter->parameterRole();
  const size_t descriptorCount = role != nullptr ? role->parameters().size() : 0;
  const bool inSync = !dirty && hostedLayout.descriptorCount == descriptorCount;
  if (!dirty && !inSync) {
    nested.failActivation("The hosted parameter topology did not finish refreshing before audio activation.");
    return;
  }
  nested.activate(isNonRealtime());
  if (nested.activeAudio() == nullptr) return;
  // The DAW's values (restored automation, a generic editor's edits) win over the plugin's own.
  if (inSync) {
    if (NestedParameterRole* active = nested.activeParameters()) {
      for (size_t index = 0; index < hostedLayout.parameters.size(); ++index) {
        static_cast<void>(active->pushParameterChange(static_cast<int>(hostedLayout.descriptorPositions[index]),
                                                      hostedLayout.parameters[index]->normalisedValue(),
                                                      static_cast<int>(ParameterEventKind::kValue)));
      }
    }
  }
  if (rack.insertCount() > 0) reactivateRackInserts();
}

void BrindlexAudioProcessor::serviceNestedPlugin() {
  activateNestedPlugin(false);
  NestedPluginAdapter* adapter = nested.adapter();
  if (adapter == nullptr) return;
  NestedParameterRole* role = adapter->parameterRole();
  const bool offlineActive = isRunningAsClap() && isNonRealtime() && isClapActivated();
  if (role != nullptr && !offlineActive && role->needsMetadataRefresh()) {
    endHostedGestures();
    static_cast<void>(nested.refreshMetadata(isNonRealtime()));
  }
  HostRequests requests;
  if (!adapter->pollHostRequests(requests)) return;
  if (requests.parametersChanged != 0) {
    setHostedParameterDescriptors(role != nullptr ? role->parameters() : std::vector<NestedParameterDescriptor>{},
                                  adapter->savedState().pluginId);
    postParameterInfoChanged();
  }
  if (requests.bridgeReady != 0) requestParameterFlush();
  if (role != nullptr) forwardHostedEvents(*role);
}

}  // namespace brindlex::processor
