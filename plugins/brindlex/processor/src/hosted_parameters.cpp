// The nested plugin's parameters as DAW parameters: their IDs, the rebuild of the DAW's list, and
// the values and gestures that travel between the DAW and the hosted plugin in both directions.
#include "brindlex/processor/brindlex_processor.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace brindlex::processor {
namespace {

// rebuildParameterTree finds the groups to carry over by these IDs. A group whose ID matches
// neither the own nor the hosted one stays in the old tree and is destroyed with it.
const juce::String kOwnGroupId = "brindlex";
const juce::String kHostedGroupId = "hosted";
const juce::String kRackGroupId = "rack";
// The largest uint64_t, so the range check in applyRackEvent rejects an unbound descriptor without
// a test of its own.
constexpr uint64_t kNoBinding = ~uint64_t{0};

// The CLAP id the wrapper can never give a parameter.
constexpr int32_t kReservedAutomationHash = -1;

// Events forwarded from one hosted plugin per timer tick: a busy plugin must not stall the
// message thread; the rest wait in its queue.
constexpr int kHostedEventsPerTick = 128;

// Pads but does not cut: 26 with eight digits gives "0000001a". The padding keeps IDs built from
// different numbers the same length.
juce::String lowerHex(uint64_t value, int digits) { return juce::String::toHexString(static_cast<juce::int64>(value)).paddedLeft('0', digits); }

// NaN has to be caught first, because std::clamp compares with it, finds nothing out of range and
// hands it back. Infinities end at 0 or 1.
float clampUnit(float value) { return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f); }

// The range reads the step count at each snap through the shared atomic, so a changed count takes
// effect without a new range. The count is the number of intervals: with 4, a value of 0.3 becomes
// round(1.2) / 4 = 0.25. Zero means continuous, and the value is just clamped.
juce::NormalisableRange<float> snappingRange(std::shared_ptr<std::atomic<uint32_t>> stepCount) {
  // Plain and normalized values are the same number here, so both conversions return their input
  // and the snap alone shapes the value.
  const auto identity = [](float, float, float value) { return value; };
  const auto snap = [steps = std::move(stepCount)](float, float, float value) {
    // Worked out in double because a large step count would lose its low digits in a float
    // product.
    const double clamped = std::clamp(static_cast<double>(value), 0.0, 1.0);
    const uint32_t n = steps->load(std::memory_order_relaxed);
    if (n == 0) return static_cast<float>(clamped);
    return static_cast<float>(std::round(clamped * n) / n);
  };
  return juce::NormalisableRange<float>(0.0f, 1.0f, identity, identity, snap);
}

// Plays one event of a plugin's parameter to its DAW parameter: the value, and the gesture it
// opens or closes. Returns whether a gesture is open afterwards.
bool playParameterEvent(juce::AudioProcessorParameter& parameter, bool gestureOpen, const HostedParameterEvent& event) {
  // Clamped once for all the kinds below; a cancel does not use it.
  const float value = clampUnit(event.value);
  switch (event.kind) {
    case GesturePhase::begin:
      // A second begin inside an open gesture just sets the value, so the DAW does not see nested
      // begins for one parameter.
      if (!gestureOpen) {
        parameter.beginChangeGesture();
        gestureOpen = true;
      }
      parameter.setValueNotifyingHost(value);
      break;
    case GesturePhase::update: parameter.setValueNotifyingHost(value); break;
    case GesturePhase::end:
      // The last value goes out while the gesture is still open, so the DAW records it as part of
      // the same move. A cancel enters below and leaves the value as it was.
      parameter.setValueNotifyingHost(value);
      [[fallthrough]];
    case GesturePhase::cancel:
      // An end or cancel with no gesture open closes nothing, since JUCE expects each end to match
      // a begin.
      if (gestureOpen) {
        parameter.endChangeGesture();
        gestureOpen = false;
      }
      break;
    default: break;
  }
  return gestureOpen;
}

// A rack insert's DAW parameter: "FX " + plugin name + " [" + the slot identity's first six
// characters + "] / " + the descriptor's name, on the descriptor's grid.
std::unique_ptr<RackAutomationParameter> makeRackParameter(const juce::String& idText, const juce::String& slot,
                                                           const juce::String& pluginName,
                                                           const NestedParameterDescriptor& descriptor) {
  // For example "FX Comp [3fa2b1] / Threshold". rebindRackParameters puts the same text together
  // to compare it with the parameter's name, so the two must change together, or a rack list that
  // still fits would be refused.
  return std::make_unique<RackAutomationParameter>(idText, "FX " + pluginName + " [" + slot.substring(0, 6) + "] / " + descriptor.name,
                                                   descriptor);
}

// With the hosted-echo marker naming this thread for its lifetime.
class HostedEchoScope {
 public:
  // deliverToHosted drops what arrives on the marked thread, so a value taken from the plugin is
  // not sent back to it by the listeners. The earlier marker is kept and put back at the end,
  // which lets scopes nest.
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
  // FNV-1a in 64 bits over the key's UTF-8 bytes. The ID names the parameter to the DAW, so a
  // change to the hash, the prefix or the digit counts would part existing automation from its
  // parameter.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* byte = key.toRawUTF8(); *byte != '\0'; ++byte) {
    // char may be signed. Without the cast, a byte of 0x80 or more would be sign-extended and flip
    // the upper bits of the hash too, giving different IDs on different platforms.
    hash ^= static_cast<uint8_t>(*byte);
    hash *= 0x100000001b3ull;
  }
  return "hosted_" + lowerHex(hash, 16) + "_" + lowerHex(parameterId, 8);
}

// Declared ahead because the constructors below hand its result to their base class.
static juce::AudioParameterFloatAttributes textAttributes(const std::shared_ptr<HostedTextSource>& texts, float interval,
                                                  const juce::String& label);

// The text source is made before the base class is built, since the base's text functions capture
// it. It starts without a role; setTextSource supplies one after the parameter has joined the
// tree.
HostedAutomationParameter::HostedAutomationParameter(const juce::String& idText, const NestedParameterDescriptor& descriptor,
                                                     std::shared_ptr<std::atomic<uint32_t>> stepCount)
    : HostedAutomationParameter(idText, descriptor, std::move(stepCount), std::make_shared<HostedTextSource>()) {}

// The base class is initialized before the members, so the range and the text functions take their
// copies of both shared pointers before these are moved from. The interval of 0 asks
// textAttributes for its seven decimals, because the grid of this parameter can change later.
HostedAutomationParameter::HostedAutomationParameter(const juce::String& idText, const NestedParameterDescriptor& descriptor,
                                                     std::shared_ptr<std::atomic<uint32_t>> stepCount,
                                                     std::shared_ptr<HostedTextSource> texts)
    : juce::AudioParameterFloat(juce::ParameterID{idText, 1}, descriptor.name, snappingRange(stepCount), clampUnit(descriptor.defaultValue),
                                textAttributes(texts, 0.0f, descriptor.label)),
      stepCount_(std::move(stepCount)),
      textSource_(std::move(texts)) {}

HostedAutomationParameter::~HostedAutomationParameter() = default;

// False means the plugin gave no text: no role is set yet, the role lookup found none, or the role
// itself declined. The caller then formats the number itself.
bool HostedTextSource::text(float normalized, juce::String& out) const {
  const NestedParameterRole* holder = role ? role() : nullptr;
  return holder != nullptr && holder->parameterText(position, clampUnit(normalized), out);
}

// The result is not clamped here; the string conversion in textAttributes does that.
bool HostedTextSource::value(const juce::String& text, float& normalized) const {
  const NestedParameterRole* holder = role ? role() : nullptr;
  return holder != nullptr && holder->parameterValueForText(position, text, normalized);
}

// The plugin's own text where it gives one; else JUCE's own form for a float on that grid.
static juce::AudioParameterFloatAttributes textAttributes(const std::shared_ptr<HostedTextSource>& texts, float interval,
                                                  const juce::String& label) {
  // Seven decimals serve a continuous value and are the starting point for a grid.
  int decimals = 7;
  if (interval != 0.0f) {
    // A whole-number interval needs no decimals. This covers a step count of 1, whose interval is
    // 1.
    if (std::abs(interval - std::floor(interval)) == 0.0f) {
      decimals = 0;
    } else {
      // Finds how many decimals the interval needs by scaling it to an integer and dropping
      // trailing zeros. An interval of 0.25 gives 2500000, five zeros go, and two decimals remain.
      // One of 1/3 gives 3333333 and keeps all seven.
      auto scaled = std::abs(juce::roundToInt(interval * std::pow(10.0f, static_cast<float>(decimals))));
      while (scaled % 10 == 0 && decimals > 0) {
        --decimals;
        scaled /= 10;
      }
    }
  }
  // Both functions share ownership of the text source, so a role set later through the parameter
  // reaches them as well.
  return juce::AudioParameterFloatAttributes()
      .withLabel(label)
      .withStringFromValueFunction([texts, decimals](float value, int maximumLength) {
        juce::String text;
        if (!texts->text(value, text)) text = juce::String(value, decimals);
        // A maximum length of zero or less means no limit.
        return maximumLength > 0 ? text.substring(0, maximumLength) : text;
      })
      .withValueFromStringFunction([texts](const juce::String& text) {
        float normalized = 0;
        // The plugin's answer is brought into 0..1. Text it cannot read is taken as a plain
        // number, and text that does not start with a number gives 0.
        return texts->value(text, normalized) ? clampUnit(normalized) : text.getFloatValue();
      });
}

RackAutomationParameter::RackAutomationParameter(const juce::String& idText, const juce::String& shownName,
                                                 const NestedParameterDescriptor& descriptor)
    : RackAutomationParameter(idText, shownName, descriptor, std::make_shared<HostedTextSource>()) {}

// The grid is fixed at construction, unlike the hosted parameter's: 4 steps give an interval of
// 0.25, and 0 steps give interval 0, which is continuous. A rack parameter with another step count
// therefore needs a new object, which is why rebindRackParameters compares intervals.
RackAutomationParameter::RackAutomationParameter(const juce::String& idText, const juce::String& shownName,
                                                 const NestedParameterDescriptor& descriptor,
                                                 std::shared_ptr<HostedTextSource> texts)
    : juce::AudioParameterFloat(
          juce::ParameterID{idText, 1}, shownName,
          juce::NormalisableRange<float>(0.0f, 1.0f, descriptor.stepCount > 0 ? 1.0f / static_cast<float>(descriptor.stepCount) : 0.0f,
                                         1.0f, false),
          clampUnit(descriptor.defaultValue),
          textAttributes(texts, descriptor.stepCount > 0 ? 1.0f / static_cast<float>(descriptor.stepCount) : 0.0f, descriptor.label)),
      textSource_(std::move(texts)) {}

int HostedAutomationParameter::getNumSteps() const {
  const uint32_t n = stepCount_->load(std::memory_order_relaxed);
  // JUCE's default count stands for a continuous parameter. The upper bound keeps the sum below
  // within int and under that default.
  if (n == 0 || n >= 2147483646u) return juce::AudioProcessor::getDefaultNumParameterSteps();
  // JUCE counts values, not intervals: 4 steps have the 5 values 0, 0.25, 0.5, 0.75 and 1.
  return static_cast<int>(n) + 1;
}

bool HostedAutomationParameter::isDiscrete() const { return stepCount_->load(std::memory_order_relaxed) != 0; }

// Makes one parameter per descriptor, in order, and leaves out those whose automation hash is
// taken. The layout maps both ways because the numbering then differs: if the second of three
// descriptors collides, hostedIndexOfDescriptor is {0, none, 1} and descriptorPositions is {0, 2}.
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
    // insert reports whether the hash was new. The first claimant keeps it, so the caller decides
    // who wins by the order in which it fills the set.
    if (!taken.insert(automationHashOf(idText)).second) {
      ++layout.collisions;
      continue;
    }
    auto steps = std::make_shared<std::atomic<uint32_t>>(static_cast<uint32_t>(descriptor.stepCount));
    auto parameter = std::make_unique<HostedAutomationParameter>(idText, descriptor, std::move(steps));
    parameter->setValueQuietly(clampUnit(descriptor.value));
    // Taken before the push below, so the size is the index this parameter is about to get.
    layout.hostedIndexOfDescriptor[position] = static_cast<int32_t>(layout.parameters.size());
    // The layout keeps plain pointers while the group owns the parameters. They stay valid when
    // the group is moved into another tree and end when a rebuild drops it.
    layout.parameters.push_back(parameter.get());
    layout.descriptorPositions.push_back(static_cast<uint32_t>(position));
    group.addChild(std::move(parameter));
  }
  // One flag per offered parameter, indexed like parameters and not like the descriptors.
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
  // For these formats a changed list just raises a dirty flag, and refreshParameterList has to be
  // called later. For others the change is applied at once.
  return isRunningAsClap() || wrapperType == juce::AudioProcessor::wrapperType_VST3;
}

void BrindlexAudioProcessor::setHostedParameterDescriptors(const std::vector<NestedParameterDescriptor>& descriptors,
                                                           const juce::String& pluginIdentifier) {
  // Leaves the current value out on purpose: a plugin that differs in nothing but its values can
  // keep the DAW's parameters.
  const auto sameParameter = [](const NestedParameterDescriptor& a, const NestedParameterDescriptor& b) {
    return a.id == b.id && a.defaultValue == b.defaultValue && a.stepCount == b.stepCount && a.name == b.name && a.label == b.label;
  };
  // With a rebuild already pending, the built list is about to be replaced and proves nothing, so
  // the new descriptors go into the pending ones even when they match it.
  if (!hostedDirty.load() && pluginIdentifier == builtPluginIdentifier &&
      std::equal(descriptors.begin(), descriptors.end(), builtDescriptors.begin(), builtDescriptors.end(), sameParameter)) {
    // The same list again (the same plugin reloaded, a state loaded twice): the DAW keeps its
    // parameters, which take the new values; asking it to rebuild would only restart it.
    const HostedEchoScope echo(hostedEchoThread);
    for (size_t position = 0; position < descriptors.size(); ++position) {
      if (auto* parameter = hostedParameterForDescriptor(position)) parameter->setValueQuietly(clampUnit(descriptors[position].value));
    }
    return;
  }
  // The pending list is filled before the flag goes up, because the flag tells the other methods
  // to use it. A second call before the refresh simply replaces the first one's list.
  pendingDescriptors = descriptors;
  pendingPluginIdentifier = pluginIdentifier;
  hostedDirty.store(true);
  if (!isDeferringParameterRefresh()) refreshParameterList();
}

// While the flag is up, rack changes from the DAW are dropped and the rack's text sources answer
// with no role. The notice goes out last, so that where the refresh is immediate the DAW is told
// once the new list is in place.
void BrindlexAudioProcessor::rackParametersChanged() {
  rackDirty.store(true);
  if (!isDeferringParameterRefresh()) refreshParameterList();
  postParameterInfoChanged();
}

bool BrindlexAudioProcessor::hasPendingParameterRefresh() const { return hostedDirty.load() || rackDirty.load(); }

void BrindlexAudioProcessor::refreshParameterList() {
  // Held across the whole change, because deliverToHosted reads the layout and the bindings from
  // the audio thread. The flags are taken inside it, and if neither was up the call changes
  // nothing.
  const AudioStopped stopped(getCallbackLock(), processGate);
  const bool hosted = hostedDirty.exchange(false);
  const bool rackWanted = rackDirty.exchange(false);
  if (!hosted && !rackWanted) return;
  if (hosted) endHostedGestures();
  // Gestures must end while their parameters still exist. The rack's are ended in either case
  // because its group is rebuilt even when the hosted list alone changed; hosted ones stay open
  // when their parameters are kept.
  endRackGestures();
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
    // The swap leaves an empty group in the old tree and carries the ID along with the parameters,
    // so a non-empty ID on keptHosted later tells that a hosted group was found.
    if (group->getID() == kOwnGroupId) {
      std::swap(*ours, own);
    } else if (group->getID() == kHostedGroupId && !rebuildHosted) {
      std::swap(*ours, keptHosted);
    }
  }
  // Hashes are claimed in the order own, hosted, rack, so on a collision the parameter from the
  // later group is left out. Starting with the reserved value makes an ID that hashes to it count
  // as a collision too.
  std::set<int32_t> taken{kReservedAutomationHash};
  for (auto* parameter : own.getParameters(true)) {
    if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter)) taken.insert(automationHashOf(withId->paramID));
  }
  juce::AudioProcessorParameterGroup root;
  root.addChild(std::make_unique<juce::AudioProcessorParameterGroup>(std::move(own)));
  if (rebuildHosted) {
    auto hosted = std::make_unique<juce::AudioProcessorParameterGroup>(kHostedGroupId, "Hosted", "|");
    hostedLayout = buildHostedParameters(pendingDescriptors, pendingPluginIdentifier, taken, *hosted);
    // Kept as the record of what the DAW has, for setHostedParameterDescriptors to compare the
    // next list against.
    builtDescriptors = std::move(pendingDescriptors);
    builtPluginIdentifier = pendingPluginIdentifier;
    pendingDescriptors.clear();
    pendingPluginIdentifier.clear();
    root.addChild(std::move(hosted));
  } else if (keptHosted.getID().isNotEmpty()) {
    // The kept parameters claim their hashes as well, or a new rack parameter could take one that
    // is in use.
    for (auto* parameter : keptHosted.getParameters(true)) {
      taken.insert(automationHashOf(dynamic_cast<juce::AudioProcessorParameterWithID&>(*parameter).paramID));
    }
    root.addChild(std::make_unique<juce::AudioProcessorParameterGroup>(std::move(keptHosted)));
  }
  auto rackGroup = std::make_unique<juce::AudioProcessorParameterGroup>(kRackGroupId, "Rack", "|");
  // The rack comes after the hosted group, and deliverToHosted relies on that order when it turns
  // a DAW index into a position.
  buildRackParameters(taken, *rackGroup);
  root.addChild(std::move(rackGroup));
  setParameterTree(std::move(root));
  if (rebuildHosted) {
    for (size_t index = 0; index < hostedLayout.parameters.size(); ++index) {
      HostedAutomationParameter* parameter = hostedLayout.parameters[index];
      // Listening starts after setParameterTree has numbered the parameters, since the callbacks
      // identify a parameter by its index. Kept hosted parameters still have their listener and
      // text source from the earlier rebuild.
      parameter->addListener(this);
      // The role is looked up at each use rather than stored, so unloading the plugin leaves no
      // stale pointer behind. While a new list is pending the answer is null, because the position
      // belongs to the old one.
      parameter->setTextSource({[this]() -> const NestedParameterRole* {
                                  if (hostedDirty.load()) return nullptr;
                                  NestedPluginAdapter* adapter = nested.adapter();
                                  return adapter != nullptr ? adapter->parameterRole() : nullptr;
                                },
                                static_cast<int>(hostedLayout.descriptorPositions[index])});
    }
  }
  for (auto& binding : rackBindings) binding.parameter->addListener(this);
}

void BrindlexAudioProcessor::buildRackParameters(std::set<int32_t>& taken, juce::AudioProcessorParameterGroup& group) {
  // The old bindings go first; the parameters they point to live on in the old tree until the
  // caller replaces it.
  rackBindings.clear();
  std::vector<StereoInsert*> inserts;
  for (int position = 0; position < rack.inserts().insertCount(); ++position) {
    if (StereoInsert* insert = rack.inserts().atPosition(position)) inserts.push_back(insert);
  }
  // DAW order is by slot identity, so that moving an insert does not renumber the DAW's list.
  std::sort(inserts.begin(), inserts.end(), [](const StereoInsert* a, const StereoInsert* b) { return a->slot.compare(b->slot) < 0; });
  const uint64_t generation = rack.layoutGeneration();
  for (StereoInsert* insert : inserts) {
    // Cleared before the role is checked, so an insert without parameters does not keep indices
    // into the old bindings.
    insert->hostParameterSlots.clear();
    const NestedParameterRole* role = insert->adapter != nullptr ? insert->adapter->parameterRole() : nullptr;
    if (role == nullptr) continue;
    const auto& descriptors = role->parameters();
    insert->hostParameterSlots.assign(descriptors.size(), kNoBinding);
    const NestedPluginSavedState& saved = insert->adapter->savedState();
    // The slot keeps two copies of one plugin in the rack apart, and the plugin ID gives a slot
    // new IDs when another plugin takes its place.
    const juce::String key = "rack:" + insert->slot + ":" + saved.pluginId;
    for (size_t position = 0; position < descriptors.size(); ++position) {
      const juce::String idText = makeHostedParameterId(key, descriptors[position].id);
      // The limit is tested first, so a parameter beyond it claims no hash. A skipped descriptor
      // keeps kNoBinding, and its plugin events are ignored.
      if (rackBindings.size() >= kRackParameterLimit || !taken.insert(automationHashOf(idText)).second) continue;
      auto parameter = makeRackParameter(idText, insert->slot, saved.pluginName, descriptors[position]);
      // The lambda captures the slot identity, not the insert, and finds the insert again at each
      // use; an insert that has been removed gives null.
      parameter->setTextSource({[this, slot = insert->slot]() -> const NestedParameterRole* {
                                  if (rackDirty.load()) return nullptr;
                                  const StereoInsert* owner = rack.inserts().find(slot);
                                  return owner != nullptr && owner->adapter != nullptr ? owner->adapter->parameterRole() : nullptr;
                                },
                                static_cast<int>(position)});
      // Called through the base class because AudioParameterFloat makes its override private.
      // setValue does not notify the DAW, which reads the value along with the new list.
      static_cast<juce::AudioProcessorParameter&>(*parameter).setValue(clampUnit(descriptors[position].value));
      insert->hostParameterSlots[position] = rackBindings.size();
      rackBindings.push_back({insert->slot, descriptors[position].id, position, parameter.get(), generation, false});
      group.addChild(std::move(parameter));
    }
  }
}

// Tries to keep the DAW's rack parameters after the rack's layout has changed. True means the
// bindings fit the current inserts again; false leaves everything as it was, because the checks
// are finished before anything is written.
bool BrindlexAudioProcessor::rebindRackParameters() {
  if (rackDirty.load()) return false;
  std::vector<StereoInsert*> inserts;
  for (int position = 0; position < rack.inserts().insertCount(); ++position) {
    if (StereoInsert* insert = rack.inserts().atPosition(position)) inserts.push_back(insert);
  }
  std::sort(inserts.begin(), inserts.end(), [](const StereoInsert* a, const StereoInsert* b) { return a->slot.compare(b->slot) < 0; });
  // The list a rebuild would make, checked entry by entry against the one the DAW has.
  size_t next = 0;
  for (const StereoInsert* insert : inserts) {
    const NestedParameterRole* role = insert->adapter != nullptr ? insert->adapter->parameterRole() : nullptr;
    if (role == nullptr) continue;
    const NestedPluginSavedState& saved = insert->adapter->savedState();
    const juce::String key = "rack:" + insert->slot + ":" + saved.pluginId;
    const auto& descriptors = role->parameters();
    for (size_t position = 0; position < descriptors.size(); ++position) {
      if (next >= rackBindings.size()) return false;
      // Walks both lists in step, in the order buildRackParameters uses. If that method skipped a
      // descriptor because of the limit or a collision, the lists stop matching here and the
      // answer is false.
      const RackParameterBinding& binding = rackBindings[next++];
      const NestedParameterDescriptor& descriptor = descriptors[position];
      // The same expression as in the parameter's constructor, so equal step counts give the
      // identical float and an exact comparison works.
      const float interval = descriptor.stepCount > 0 ? 1.0f / static_cast<float>(descriptor.stepCount) : 0.0f;
      if (binding.slot != insert->slot || binding.parameterId != descriptor.id || binding.descriptorPosition != position ||
          binding.parameter->paramID != makeHostedParameterId(key, descriptor.id) ||
          binding.parameter->getName(1024) != "FX " + saved.pluginName + " [" + insert->slot.substring(0, 6) + "] / " + descriptor.name ||
          binding.parameter->getNormalisableRange().interval != interval || binding.parameter->getLabel() != descriptor.label) {
        return false;
      }
    }
  }
  // Bindings left over belong to an insert or parameter that is no longer there. With inserts of 3
  // and 2 parameters, next ends at 5 and there must be exactly 5 bindings.
  if (next != rackBindings.size()) return false;
  // Audio is stopped just for the writing; the comparison above changes nothing.
  const AudioStopped stopped(getCallbackLock(), processGate);
  const uint64_t generation = rack.layoutGeneration();
  for (StereoInsert* insert : inserts) {
    insert->hostParameterSlots.clear();
    const NestedParameterRole* role = insert->adapter != nullptr ? insert->adapter->parameterRole() : nullptr;
    if (role != nullptr) insert->hostParameterSlots.assign(role->parameters().size(), kNoBinding);
  }
  for (size_t index = 0; index < rackBindings.size(); ++index) {
    RackParameterBinding& binding = rackBindings[index];
    // pushRackParameterChange and rackParameterFor refuse a binding from another generation, so
    // this line is what puts it back in use.
    binding.layoutGeneration = generation;
    binding.gestureOpen = false;
    if (StereoInsert* insert = rack.inserts().find(binding.slot)) insert->hostParameterSlots[binding.descriptorPosition] = index;
  }
  return true;
}

void BrindlexAudioProcessor::endRackGestures() {
  // Ending a gesture calls the listeners, and the marker keeps that end from being sent on to the
  // insert.
  const HostedEchoScope echo(hostedEchoThread);
  for (auto& binding : rackBindings) {
    if (!binding.gestureOpen) continue;
    binding.parameter->endChangeGesture();
    binding.gestureOpen = false;
  }
}

// The index counts hosted parameters from 0, not the DAW's whole list; one outside the range gives
// null.
HostedAutomationParameter* BrindlexAudioProcessor::hostParameter(int index) const noexcept {
  return index >= 0 && index < hostParameterCount() ? hostedLayout.parameters[static_cast<size_t>(index)] : nullptr;
}

juce::AudioParameterFloat* BrindlexAudioProcessor::rackParameterFor(const juce::String& slot, uint64_t descriptorPosition) const {
  // A binding from an earlier layout is not matched, so after a rack change this returns null
  // until a rebuild or rebind.
  const uint64_t generation = rack.layoutGeneration();
  for (const auto& binding : rackBindings) {
    if (binding.slot == slot && binding.descriptorPosition == descriptorPosition && binding.layoutGeneration == generation) {
      return binding.parameter;
    }
  }
  return nullptr;
}

HostedAutomationParameter* BrindlexAudioProcessor::hostedParameterForDescriptor(size_t descriptorPosition) const {
  // A descriptor left out for a collision has no parameter, so callers must expect null.
  const int32_t index = hostedLayout.hostedIndexOf(static_cast<uint32_t>(descriptorPosition));
  return index == HostedParameterLayout::kNone ? nullptr : hostedLayout.parameters[static_cast<size_t>(index)];
}

void BrindlexAudioProcessor::postParameterInfoChanged() {
  // A state the CLAP host loads is followed by the wrapper's one question to the host; a second
  // one from here would reach a host that may still be answering the first.
  if (restoring.load() && isRunningAsClap()) return;
  // What a restore changes is not the user's edit.
  if (!restoring.load()) refreshState->noticeIsEdit.store(true);
  // One queued notice serves the calls made before it runs. The edit mark is set first, so a
  // notice already waiting still picks it up, and a single edit among several changes makes the
  // joint notice an edit.
  if (refreshState->noticePending.exchange(true)) return;
  // The callback may run after the processor is gone, so it holds the shared state weakly and
  // takes the processor from there.
  std::weak_ptr<HostParameterRefreshState> weak = refreshState;
  const bool posted = juce::MessageManager::callAsync([weak] {
    const auto state = weak.lock();
    if (state == nullptr) return;
    // Lowered before the DAW is told, so that a change made during that call can queue a notice of
    // its own.
    state->noticePending.store(false);
    const bool edit = state->noticeIsEdit.exchange(false);
    BrindlexAudioProcessor* processor = state->processor;
    if (processor == nullptr) return;
    // An offline render of an active CLAP plugin cannot take a new list; leaving offline
    // rendering tells the host again.
    if (processor->isRunningAsClap() && processor->isNonRealtime() && processor->isClapActivated() &&
        processor->hasPendingParameterRefresh()) {
      return;
    }
    processor->updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true).withNonParameterStateChanged(edit));
  });
  // With no callback coming to lower the flag, it would otherwise block later notices.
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

// Brings the DAW's side up to the plugin's current values. With a rebuild pending they go into the
// pending descriptors instead, matched by position up to the shorter list's end, since the
// parameters the DAW still shows belong to the old list.
void BrindlexAudioProcessor::syncHostedParameterValues() {
  NestedPluginAdapter* adapter = nested.adapter();
  NestedParameterRole* role = adapter != nullptr ? adapter->parameterRole() : nullptr;
  if (role == nullptr) return;
  // setValueNotifyingHost calls the listeners too, and without the marker each value would go
  // straight back to the plugin.
  const HostedEchoScope echo(hostedEchoThread);
  const std::vector<NestedParameterDescriptor>& descriptors = role->parameters();
  if (hostedDirty.load()) {
    // The list the DAW will get next starts from these values.
    for (size_t position = 0; position < descriptors.size() && position < pendingDescriptors.size(); ++position) {
      pendingDescriptors[position].value = descriptors[position].value;
    }
    return;
  }
  for (size_t position = 0; position < descriptors.size(); ++position) {
    if (auto* parameter = hostedParameterForDescriptor(position)) parameter->setValueNotifyingHost(clampUnit(descriptors[position].value));
  }
}

// =============================================================================================
// the DAW to the hosted plugin
// =============================================================================================

// real-time
void BrindlexAudioProcessor::deliverToHosted(int parameterIndex, float value, GesturePhase kind, bool fromListener) {
  // The common way to a plugin for the DAW's own calls and for listeners. The change is dropped
  // when the gate refuses entry, the parameter is one of Brindlex's own, or a new hosted list is
  // pending, since positions would then refer to the wrong list.
  const GateEntry gate(processGate);
  if (!gate.entered() || parameterIndex < kOwnParameterCount || hostedDirty.load(std::memory_order_acquire)) return;
  if (hostedEchoThread.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  // Positions run through the hosted parameters and then the rack's: with 10 hosted ones, position
  // 3 is hosted and position 12 is rack binding 2.
  const auto position = static_cast<size_t>(parameterIndex - kOwnParameterCount);
  // A value a listener hears of comes outside the host's block or flush (the editor's, the host's
  // relayed late): it waits for one (askForFlushIfWaiting), or, for a plugin that does not process,
  // for the message thread's flush (flushHostedWhileStopped).
  if (position >= hostedLayout.parameters.size()) {
    const size_t rackPosition = position - hostedLayout.parameters.size();
    if (kind != GesturePhase::update) {
      // Checked before the binding is read for its value; pushRackParameterChange repeats the test
      // because an update comes to it without this one.
      if (rackDirty.load(std::memory_order_acquire) || rackPosition >= rackBindings.size()) return;
      // Gesture calls pass 0.0f, so the parameter's present value is sent with the begin or end.
      value = static_cast<const juce::AudioProcessorParameter&>(*rackBindings[rackPosition].parameter).getValue();
    }
    if (pushRackParameterChange(rackPosition, value, kind) && fromListener) valuesQueued.store(true, std::memory_order_release);
    return;
  }
  // No active role means the hosted plugin is not processing. The audio thread then gives up, and
  // the message thread may go through the adapter instead.
  NestedParameterRole* role = nested.activeParameters();
  bool stopped = false;
  if (role == nullptr) {
    // While the plugin does not process it is the message thread's, which hands it the change at
    // once (flushHostedWhileStopped) rather than at its next activation.
    if (!juce::MessageManager::existsAndIsCurrentThread() || nested.adapter() == nullptr) return;
    role = nested.adapter()->parameterRole();
    if (role == nullptr) return;
    stopped = true;
  }
  if (kind != GesturePhase::update) value = hostedLayout.parameters[position]->normalisedValue();
  // The role counts by descriptor, which differs from the DAW's position once a collision has left
  // one out. A refused push raises neither flag below.
  if (!role->pushParameterChange(static_cast<int>(hostedLayout.descriptorPositions[position]), value, kind)) return;
  if (stopped) {
    hostedWaitingForFlush.store(true);
  } else if (fromListener) {
    valuesQueued.store(true, std::memory_order_release);
  }
}

// real-time
bool BrindlexAudioProcessor::pushRackParameterChange(size_t rackPosition, float value, GesturePhase kind) {
  if (rackDirty.load(std::memory_order_acquire) || rackPosition >= rackBindings.size()) return false;
  const RackParameterBinding& binding = rackBindings[rackPosition];
  // After a layout change the binding may describe an insert that moved or was replaced, so
  // nothing is sent until a rebuild or rebind renews it.
  if (binding.layoutGeneration != rack.layoutGeneration()) return false;
  StereoInsert* insert = rack.inserts().find(binding.slot);
  if (insert == nullptr || insert->adapter == nullptr) return false;
  // An inactive insert takes its values on the message thread while nothing processes
  // (flushHostedWhileStopped); asked first, the audio thread would take the message thread's lock.
  const bool waitsForFlush = !insert->active;
  if (waitsForFlush && (nested.activeAudio() != nullptr || !juce::MessageManager::existsAndIsCurrentThread())) return false;
  NestedParameterRole* role = insert->adapter->parameterRole();
  // Descriptors due for a refresh may no longer match the plugin, so the change is refused.
  if (role == nullptr || role->needsMetadataRefresh()) return false;
  const auto& descriptors = role->parameters();
  // The position must still hold the parameter the binding was made for; otherwise the value would
  // move a different one.
  if (binding.descriptorPosition >= descriptors.size() || descriptors[binding.descriptorPosition].id != binding.parameterId) return false;
  if (!role->pushParameterChange(static_cast<int>(binding.descriptorPosition), value, kind)) return false;
  if (waitsForFlush) hostedWaitingForFlush.store(true);
  return true;
}

void BrindlexAudioProcessor::parameterValueChanged(int parameterIndex, float newValue) {
  // The wrapper tells the listeners of a host change it has already passed on in its block.
  if (isRelayingHostChange(parameterIndex)) return;
  deliverToHosted(parameterIndex, newValue, GesturePhase::update, true);
}

void BrindlexAudioProcessor::parameterGestureChanged(int parameterIndex, bool gestureIsStarting) {
  // The 0.0f is not used as a value: deliverToHosted reads the parameter's own for a begin or an
  // end.
  deliverToHosted(parameterIndex, 0.0f,
                  gestureIsStarting ? GesturePhase::begin : GesturePhase::end, true);
}

// real-time
void BrindlexAudioProcessor::hostSetParameter(int index, float value) {
  // False because this is the host's own call and not a listener's, so it does not raise
  // valuesQueued to ask for a flush.
  deliverToHosted(index, value, GesturePhase::update, false);
}

// real-time
void BrindlexAudioProcessor::hostParameterGesture(int index, bool starting) {
  deliverToHosted(index, 0.0f, starting ? GesturePhase::begin : GesturePhase::end, false);
}

// =============================================================================================
// the hosted plugin to the DAW
// =============================================================================================

void BrindlexAudioProcessor::forwardHostedEvents(NestedParameterRole& role) {
  const HostedEchoScope echo(hostedEchoThread);
  HostedParameterEvent event;
  // The limit is tested before the pop, so the event after the last permitted one stays in the
  // queue for the next tick instead of being lost.
  for (int popped = 0; popped < kHostedEventsPerTick && role.popParameterEvent(event); ++popped) {
    if (hostedDirty.load()) {
      // The list the DAW will get next starts from the plugin's latest values.
      if (event.position < pendingDescriptors.size() && event.kind != GesturePhase::cancel) {
        // Events are still taken from the queue while a rebuild is pending, and the latest value
        // for a position wins. A cancel carries no value to keep.
        pendingDescriptors[event.position].value = event.value;
      }
      continue;
    }
    // The event names a descriptor; one that was left out for a collision has no DAW parameter,
    // and its event is dropped.
    const int32_t index = hostedLayout.hostedIndexOf(event.position);
    if (index != HostedParameterLayout::kNone) applyHostedEvent(static_cast<size_t>(index), event);
  }
}

void BrindlexAudioProcessor::applyHostedEvent(size_t hostedIndex, const HostedParameterEvent& event) {
  // A reference, so the state playParameterEvent returns is written back for the next event or for
  // endHostedGestures.
  uint8_t& open = hostedLayout.gestureOpen[hostedIndex];
  open = playParameterEvent(*hostedLayout.parameters[hostedIndex], open != 0, event) ? 1 : 0;
}

void BrindlexAudioProcessor::forwardRackEvents(StereoInsert& insert, NestedParameterRole& role) {
  const HostedEchoScope echo(hostedEchoThread);
  HostedParameterEvent event;
  for (int popped = 0; popped < kHostedEventsPerTick && role.popParameterEvent(event); ++popped) {
    // Set before the check below, so a change made in the plugin marks the project even when no
    // DAW parameter can show it.
    projectDirty.store(true);
    if (hostedDirty.load() || rackDirty.load()) continue;
    applyRackEvent(insert, event);
  }
}

void BrindlexAudioProcessor::applyRackEvent(StereoInsert& insert, const HostedParameterEvent& event) {
  // The insert's slot table may be empty or shorter than the plugin's present list, as when no
  // bindings have been made for it yet.
  if (event.position >= insert.hostParameterSlots.size()) return;
  const uint64_t bound = insert.hostParameterSlots[event.position];
  if (bound >= rackBindings.size()) return;
  RackParameterBinding& binding = rackBindings[bound];
  // Confirms that the binding points back to this insert and descriptor, so an outdated index
  // cannot move another insert's parameter.
  if (binding.slot != insert.slot || binding.descriptorPosition != event.position) return;
  binding.gestureOpen = playParameterEvent(*binding.parameter, binding.gestureOpen, event);
}

}  // namespace brindlex::processor
