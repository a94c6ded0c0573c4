// The VST3 kind's state, programs and presets.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include "vst3_adapter_detail.hpp"

#include "brindlex/plugin_kinds/vst3_vendor_preset.hpp"

#include "vst3_made_controller.hpp"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <optional>
#include <string>

namespace brindlex::plugin_kinds {

using namespace vst3_detail;

// =============================================================================================
// state
// =============================================================================================

NestedPluginSavedState& JuceVst3NestedAdapter::captureSavedState(NestedPluginSavedState& record) {
  // What the DAW set while the plugin does not process is in the state it saves.
  static_cast<void>(flushInactive());
  // The adapter's own saved_ is brought up to date first and copied out at the end, so the caller
  // gets the same record that refreshSavedBindings later starts from.
  saved_.presetFavorites = takeBytes(brindlex_hosted_bridge_save_favorites(bridge_.get()));
  juce::MemoryBlock state;
  instance_->getStateInformation(state);
  saved_.opaqueState = std::move(state);
  refreshSavedIdentities();
  record = saved_;
  return record;
}

// Starts from saved_ without its state and asks the bridge again for identities and favorites. The
// plugin is not asked for its state here, and saved_ itself stays as it was.
NestedPluginSavedState& JuceVst3NestedAdapter::refreshSavedBindings(NestedPluginSavedState& record) {
  record = saved_.copyWithoutState();
  record.bridgeIdentities = takeBytes(brindlex_hosted_bridge_save_identities(bridge_.get()));
  record.presetFavorites = takeBytes(brindlex_hosted_bridge_save_favorites(bridge_.get()));
  return record;
}

// Runs a full capture and then refuses the record if the bundle path, plugin id, state or
// identities are empty. Favorites are not checked, so a record without them passes. A refusal
// comes after captureSavedState has already updated saved_.
ProcessorResult<NestedPluginSavedState> JuceVst3NestedAdapter::captureFreshState() {
  NestedPluginSavedState record;
  captureSavedState(record);
  if (record.bundlePath.isEmpty() || record.pluginId.isEmpty() || record.opaqueState.isEmpty() || record.bridgeIdentities.isEmpty()) {
    return processorFailure("The hosted instrument did not provide a complete state. Mode unchanged.");
  }
  return record;
}

// =============================================================================================
// programs and presets
// =============================================================================================

namespace {

// String128 is a fixed array, so the loop ends at the first zero or at the array's end, and a text
// that fills it without a terminator is still read within bounds. The copy in units supplies the
// terminator that CharPointer_UTF16 relies on.
juce::String textOf(const Steinberg::Vst::String128& text) {
  std::u16string units;
  for (const Steinberg::Vst::TChar unit : text) {
    if (unit == 0) break;
    units.push_back(static_cast<char16_t>(unit));
  }
  return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(units.c_str())));
}

// The plugin's unit information and the controller it belongs to: offered by its component or, for
// a plugin that is its own controller, by that controller. Null for a plugin whose controller is a
// separate object. These calls go into the hosted plugin's own objects, which need only the
// interfaces' binary layout (zam-plugins builds them in C), so the dynamic-type check is off for them.
__attribute__((no_sanitize("vptr"))) Steinberg::Vst::IUnitInfo* unitInfoOf(Steinberg::Vst::IComponent& component, Steinberg::Vst::IEditController*& controller) {
  // Each successful queryInterface hands over a reference, so the caller must release both the
  // returned unit information and the controller. The controller can be set even when the result
  // is null.
  void* found = nullptr;
  controller = nullptr;
  if (component.queryInterface(Steinberg::Vst::IEditController_iid, &found) == Steinberg::kResultOk && found != nullptr) {
    controller = static_cast<Steinberg::Vst::IEditController*>(found);
  }
  found = nullptr;
  if (component.queryInterface(Steinberg::Vst::IUnitInfo_iid, &found) == Steinberg::kResultOk && found != nullptr) {
    return static_cast<Steinberg::Vst::IUnitInfo*>(found);
  }
  return nullptr;
}

// The program list of the unit that the program-change parameter belongs to (the root unit when
// the plugin has no such parameter), as JUCE lists the programs.
__attribute__((no_sanitize("vptr"))) Steinberg::Vst::ProgramListID programListOf(Steinberg::Vst::IUnitInfo& units, Steinberg::Vst::IEditController* controller) {
  // Works in two steps: the first parameter flagged as a program change names a unit id, then the
  // units are searched for that id. For example, a flagged parameter with unitId 3 leads to the
  // programListId of the unit whose id is 3, whatever its index.
  Steinberg::Vst::UnitID unit = Steinberg::Vst::kRootUnitId;
  if (controller != nullptr) {
    const Steinberg::int32 parameters = controller->getParameterCount();
    for (Steinberg::int32 index = 0; index < parameters; ++index) {
      Steinberg::Vst::ParameterInfo info{};
      if (controller->getParameterInfo(index, info) == Steinberg::kResultOk &&
          (info.flags & Steinberg::Vst::ParameterInfo::kIsProgramChange) != 0) {
        unit = info.unitId;
        break;
      }
    }
  }
  const Steinberg::int32 count = units.getUnitCount();
  for (Steinberg::int32 index = 0; index < count; ++index) {
    Steinberg::Vst::UnitInfo info{};
    if (units.getUnitInfo(index, info) == Steinberg::kResultOk && info.id == unit) return info.programListId;
  }
  // Reached when no listed unit has the wanted id; the caller then reads no attributes.
  return Steinberg::Vst::kNoProgramListId;
}

}  // namespace

// Returns exactly one text per program, its three attributes joined by "|" in the order of
// kAttributes. A program with only a style of "Jazz" gives "|Jazz|", and one with nothing readable
// gives "||", so entries stay aligned with the program names by index.
__attribute__((no_sanitize("vptr"))) juce::StringArray vst3_detail::vst3ProgramAttributes(Steinberg::Vst::IComponent* component,
                                                                                          const juce::String& bundle, int count) {
  static constexpr const char* kAttributes[] = {"MusicalInstrument", "MusicalStyle", "MusicalCharacter"};
  juce::StringArray joined;
  Steinberg::Vst::IEditController* controller = nullptr;
  Steinberg::Vst::IUnitInfo* units = component != nullptr ? unitInfoOf(*component, controller) : nullptr;
  // Most plugins keep their units in a controller of a class of its own.
  std::optional<MadeController> made;
  if (units == nullptr && component != nullptr && count > 0) {
    // Tried only when the component itself gave no unit information and there is at least one
    // program to describe.
    made.emplace(*component, bundle);
    if (made->units() != nullptr) {
      units = made->units();
      // MadeController keeps its own hold on these objects. The extra reference lets the releases
      // at the end treat both sources alike; without it they would give up a reference that this
      // function does not own.
      units->addRef();
      if (controller == nullptr && made->controller() != nullptr) {
        controller = made->controller();
        controller->addRef();
      }
    }
  }
  // Without unit information the list is kNoProgramListId, and the check of list below then keeps
  // units from being dereferenced while null.
  const Steinberg::Vst::ProgramListID list = units != nullptr ? programListOf(*units, controller) : Steinberg::Vst::kNoProgramListId;
  for (int program = 0; program < count; ++program) {
    juce::StringArray texts;
    for (const char* attribute : kAttributes) {
      Steinberg::Vst::String128 value{};
      const bool read = list != Steinberg::Vst::kNoProgramListId &&
                        units->getProgramInfo(list, program, attribute, value) == Steinberg::kResultOk;
      texts.add(read ? textOf(value) : juce::String());
    }
    joined.add(texts.joinIntoString("|"));
  }
  // Balances the references from unitInfoOf or the addRef calls above. It runs before made is
  // destroyed at the end of the function, so the objects are let go while their maker still
  // exists.
  if (units != nullptr) units->release();
  if (controller != nullptr) controller->release();
  return joined;
}

namespace {

// Forwards the channel's calls to the C interface of the hosted bridge. It keeps a function
// instead of a pointer and asks it for the bridge on every call, so a bridge replaced between two
// calls is picked up.
class BridgePresetChannel final : public Vst3PresetChannel {
 public:
  explicit BridgePresetChannel(std::function<BrindlexHostedBridge*()> bridge) : bridge_(std::move(bridge)) {}

  bool publishPrograms(const juce::String& classId, const juce::StringArray& names, const juce::StringArray& attributes,
                       int programCount) override {
    // The texts live until the call ends.
    std::vector<std::string> nameTexts;
    std::vector<std::string> attributeTexts;
    for (const auto& name : names) nameTexts.push_back(name.toStdString());
    for (const auto& attribute : attributes) attributeTexts.push_back(attribute.toStdString());
    // Pointers are taken only once both text vectors are full. Growing a vector moves its strings,
    // which would leave earlier c_str() pointers dangling.
    std::vector<const char*> namePointers;
    std::vector<const char*> attributePointers;
    for (const auto& text : nameTexts) namePointers.push_back(text.c_str());
    for (const auto& text : attributeTexts) attributePointers.push_back(text.c_str());
    const std::string classText = classId.toStdString();
    // Attributes are passed only when there is one for each name, since the bridge receives a
    // single length for both arrays. Otherwise, or with no programs, it gets null.
    const bool withAttributes = attributePointers.size() == namePointers.size() && !attributePointers.empty();
    // Two counts go out: the number of names listed, and the plugin's own program count, which can
    // be larger when the list was cut short.
    return brindlex_hosted_bridge_publish_programs(bridge_(), classText.empty() ? nullptr : classText.c_str(),
                                                   namePointers.data(), withAttributes ? attributePointers.data() : nullptr,
                                                   namePointers.size(), programCount) == BRINDLEX_STATUS_OK;
  }
  void setActivity(int program) override { brindlex_hosted_bridge_publish_program(bridge_(), program); }
  int pendingOperation() override { return brindlex_hosted_bridge_preset_state(bridge_()); }
  void markPhase(int phase) override { brindlex_hosted_bridge_preset_mark(bridge_(), phase); }
  juce::MemoryBlock result() override { return takeBytes(brindlex_hosted_bridge_preset_payload(bridge_())); }
  bool valuesSettled() override { return brindlex_hosted_bridge_registration_current(bridge_()) == 1; }
  int commitProgram() override { return brindlex_hosted_bridge_program_target(bridge_()); }
  // An empty failure text is passed as null, which is how success is told apart from failure. A
  // null payload forces the length to 0, and text keeps the message alive until the call returns.
  void finish(const void* payload, size_t length, const juce::String& failure) override {
    const std::string text = failure.toStdString();
    (void)brindlex_hosted_bridge_preset_finish(bridge_(), static_cast<const uint8_t*>(payload), payload == nullptr ? 0 : length,
                                               failure.isEmpty() ? nullptr : text.c_str());
  }
  bool readback(uint32_t id, double value) override {
    return brindlex_hosted_bridge_readback_parameter(bridge_(), id, static_cast<float>(value)) == BRINDLEX_STATUS_OK;
  }

 private:
  std::function<BrindlexHostedBridge*()> bridge_;
};

}  // namespace

std::unique_ptr<Vst3PresetChannel> bridgePresetChannel(const std::function<BrindlexHostedBridge*()>& bridge) {
  return std::make_unique<BridgePresetChannel>(bridge);
}

// Clearing the cached names and the published flag makes publishProgramList read the attributes
// again for the new channel. A failed publish is not reported here; applyProgramStep publishes
// again before it uses an index.
void JuceVst3NestedAdapter::setPresetChannel(std::unique_ptr<Vst3PresetChannel> channel) {
  presetChannel_ = std::move(channel);
  programNames_.clear();
  programAttributes_.clear();
  programsPublished_ = false;
  (void)publishProgramList();
}

// Names are read from the plugin on every call, but attributes only when the names differ or the
// last publish did not succeed, because reading them can mean making a separate controller. True
// means that the channel accepted the list.
bool JuceVst3NestedAdapter::publishProgramList() {
  if (presetChannel_ == nullptr || effectOnly_ || instance_ == nullptr) return false;
  const int programCount = instance_->getNumPrograms();
  // Only the first kProgramListLimit programs are named and described; the unclamped programCount
  // is still what the channel is told.
  const int count = std::clamp(programCount, 0, kProgramListLimit);
  juce::StringArray names;
  for (int program = 0; program < count; ++program) names.add(vst3ProgramName(instance_->getProgramName(program), description_));
  Steinberg::Vst::IComponent* component = nullptr;
  const bool hasExtension = withVst3Client(*instance_, [&](const juce::ExtensionsVisitor::VST3Client& client) {
    component = client.getIComponentPtr();
    // A .vstpreset's header holds the component's class id as 32 hexadecimal characters; the class
    // never changes, so the plugin's whole state is written out for it once.
    if (classId_.isEmpty()) {
      const juce::MemoryBlock preset = client.getPreset();
      // The 40 bytes are the 4-byte marker, a 4-byte version and the 32 characters read from
      // offset 8. If the check fails, classId_ stays empty and the next call tries again.
      if (preset.getSize() >= 40 && std::memcmp(preset.getData(), "VST3", 4) == 0) {
        classId_ = juce::String::fromUTF8(static_cast<const char*>(preset.getData()) + 8, 32);
      }
    }
    return true;
  });
  if (!hasExtension) return false;
  const juce::String& classId = classId_;
  if (!programsPublished_ || names != programNames_) {
    programAttributes_ = vst3ProgramAttributes(component, description_.fileOrIdentifier, count);
    programNames_ = names;
  }
  // A refusal leaves programsPublished_ false, so the next call reads the attributes again even if
  // the names are unchanged.
  programsPublished_ = presetChannel_->publishPrograms(classId, programNames_, programAttributes_, programCount);
  return programsPublished_;
}

// Values follow the order of juceParameters_. Snapshots are compared index by index, so they are
// meaningful only while that order holds.
std::vector<float> JuceVst3NestedAdapter::currentValues() const {
  std::vector<float> values;
  values.reserve(juceParameters_.size());
  for (auto* parameter : juceParameters_) values.push_back(parameter->getValue());
  return values;
}

// Compares against the baseline set by confirmApplied or by a committed save. The generation
// counter covers changes that do not show in a parameter value, and a different number of values
// counts as a change by itself.
bool JuceVst3NestedAdapter::soundChangedSinceApply() const {
  const std::vector<float> values = currentValues();
  if (values.size() != confirmedSnapshot_.size() || stateGeneration_.load() != generationApplied_) return true;
  for (size_t index = 0; index < values.size(); ++index) {
    // NaN on either side counts as a change.
    if (!(values[index] == confirmedSnapshot_[index])) return true;
  }
  return false;
}

// Makes the present sound the baseline. Dropping the pending snapshot means that a commit arriving
// later for a save made before this load leaves the new baseline alone.
void JuceVst3NestedAdapter::confirmApplied() {
  confirmedSnapshot_ = currentValues();
  generationApplied_ = stateGeneration_.load();
  pendingSnapshotValid_ = false;
}

// Old pointers are compared but not dereferenced, as the plugin's parameters may have been
// replaced since they were noted. That is why the ids come in as a separate list, gathered
// beforehand.
bool JuceVst3NestedAdapter::parameterObjectsChanged(const std::vector<juce::AudioProcessorParameter*>& before,
                                                    const std::vector<int64_t>& idsBefore) const {
  const auto& now = instance_->getParameters();
  if (static_cast<size_t>(now.size()) != before.size()) return true;
  for (size_t index = 0; index < before.size(); ++index) {
    auto* parameter = now[static_cast<int>(index)];
    if (parameter != before[index] || vst3IdOf(parameter) != idsBefore[index]) return true;
  }
  return false;
}

// Passes every parameter that has an id to the adapter's own bookkeeping and to the channel. One
// refused value does not end the loop, so the rest are still delivered before false is returned.
bool JuceVst3NestedAdapter::readBackParameters() {
  bool confirmed = true;
  for (size_t index = 0; index < juceParameters_.size(); ++index) {
    // A negative entry means that there is no id to report the value under.
    if (juceToId_[index] < 0) continue;
    const float value = clamp01(juceParameters_[index]->getValue());
    parameterValueChanged(static_cast<int>(index), value);
    if (presetChannel_ != nullptr && !presetChannel_->readback(static_cast<uint32_t>(juceToId_[index]), value)) confirmed = false;
  }
  return confirmed;
}

bool JuceVst3NestedAdapter::hasPendingPreset() const {
  return presetChannel_ != nullptr && presetChannel_->pendingOperation() != Vst3PresetChannel::kNone;
}

// Tells whether the pending operation can only proceed with processing stopped. Compare, commit
// and program selection fall to the default and run while active.
bool JuceVst3NestedAdapter::presetNeedsDeactivation() const {
  if (presetChannel_ == nullptr) return false;
  switch (presetChannel_->pendingOperation()) {
    case Vst3PresetChannel::kSave:
    case Vst3PresetChannel::kLoadState:
    case Vst3PresetChannel::kProgramDrop:
    case Vst3PresetChannel::kLoadPresetFile:
    case Vst3PresetChannel::kLoadVendorPreset: return true;
    // This is the exact opposite of the waiting condition in applyProgramStep, and the two must
    // stay in step: otherwise processing would be stopped for a confirmation that returns at once
    // to wait. A selection made while inactive needs no settling time, and past the deadline the
    // confirmation runs whatever the values do.
    case Vst3PresetChannel::kProgramConfirm: {
      const double elapsed = clock_->milliseconds() - programSetTime_;
      if (elapsed >= kProgramConfirmDeadline) return true;
      return (elapsed >= kProgramSettleTime || !programSetWhileActive_.load()) && presetChannel_->valuesSettled();
    }
    default: return false;
  }
}

// Takes one step of the pending operation. False is returned in a single case, when changed
// parameter metadata could not be registered after a load; other failures are reported through
// channel.finish and still return true.
bool JuceVst3NestedAdapter::applyPendingPreset() {
  if (presetChannel_ == nullptr || instance_ == nullptr) return true;
  Vst3PresetChannel& channel = *presetChannel_;
  const int operation = channel.pendingOperation();
  if (operation == Vst3PresetChannel::kNone) return true;
  channel.markPhase(Vst3PresetChannel::kApplying);
  const auto fail = [&](const juce::String& text) { channel.finish(nullptr, 0, text); };

  switch (operation) {
    // The answer travels as a payload of one byte, so a sound that differs is a result and not a
    // failure.
    case Vst3PresetChannel::kCompare: {
      const uint8_t changed =
          soundChangedSinceApply() ? BRINDLEX_HOSTED_PRESET_COMPARED_DIFFERENT : BRINDLEX_HOSTED_PRESET_COMPARED_EQUAL;
      channel.finish(&changed, 1, {});
      return true;
    }
    case Vst3PresetChannel::kCommit:
      // The second half of a save: kSave set the snapshot aside, and only the commit makes it the
      // baseline. Using generationSaved_ instead of the current counter means that a state change
      // between save and commit still shows as different.
      if (pendingSnapshotValid_) {
        confirmedSnapshot_ = pendingSnapshot_;
        generationApplied_ = generationSaved_;
      }
      pendingSnapshotValid_ = false;
      channel.finish(nullptr, 0, {});
      return true;
    // These steps call finish themselves, and some of them return with the operation still open.
    case Vst3PresetChannel::kProgramDrop:
    case Vst3PresetChannel::kProgramSelect:
    case Vst3PresetChannel::kProgramConfirm: applyProgramStep(operation); return true;
    case Vst3PresetChannel::kSave:
    case Vst3PresetChannel::kLoadState:
    case Vst3PresetChannel::kLoadPresetFile:
    case Vst3PresetChannel::kLoadVendorPreset: break;
    default: return true;
  }
  // Reading or replacing the whole state is refused while active; presetNeedsDeactivation
  // announces the same four operations beforehand.
  if (active_) {
    fail("Preset state operation requires deactivation.");
    return true;
  }
  if (operation == Vst3PresetChannel::kSave) {
    // Cleared first, so a save refused for its size leaves nothing that a following commit could
    // take for the baseline.
    pendingSnapshotValid_ = false;
    juce::MemoryBlock state;
    instance_->getStateInformation(state);
    if (state.getSize() > kPresetStateLimit) {
      fail("Native state exceeds the 8 MiB preset bound; preset was not saved.");
      return true;
    }
    pendingSnapshot_ = currentValues();
    generationSaved_ = stateGeneration_.load();
    pendingSnapshotValid_ = true;
    channel.finish(state.getData(), state.getSize(), {});
    return true;
  }

  // For a load, the channel's payload is the input. It is checked before the plugin is touched, so
  // this failure leaves the sound as it was.
  const juce::MemoryBlock block = channel.result();
  if (block.isEmpty() || block.getSize() > kPresetStateLimit) {
    fail("No valid managed state was supplied.");
    return true;
  }
  // Both lists must be filled before the load, because afterwards the old parameter objects may no
  // longer exist to be asked for their ids.
  std::vector<juce::AudioProcessorParameter*> before;
  std::vector<int64_t> idsBefore;
  for (auto* parameter : instance_->getParameters()) {
    before.push_back(parameter);
    idsBefore.push_back(vst3IdOf(parameter));
  }
  // JUCE's loads bring the controller in line with the component's state and re-read every value.
  if (operation == Vst3PresetChannel::kLoadState) {
    // setStateInformation returns nothing, so a state that the plugin ignores cannot be noticed
    // here, unlike the two other kinds of load.
    instance_->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
  } else if (operation == Vst3PresetChannel::kLoadPresetFile) {
    const bool loaded = withVst3Client(*instance_, [&](const juce::ExtensionsVisitor::VST3Client& client) { return client.setPreset(block); });
    if (!loaded) {
      fail("The VST3 rejected this preset file. The load will not be replayed.");
      return true;
    }
  } else if (!applyVendorPreset(block)) {
    fail("Vendor preset was not confirmed. Check the effect before retrying.");
    return true;
  } else {
    rebuildPrivateEditor();  // a vendor preset changes what its editor shows only in a new one
  }

  channel.markPhase(Vst3PresetChannel::kRefreshing);
  // Either sign is enough: the objects or ids differ, or the flag was already raised. The flag is
  // then raised in both cases before refreshMetadata runs.
  if (parameterObjectsChanged(before, idsBefore) || parameterInfoChanged_.load() != 0) {
    parameterInfoChanged_.store(1);
    if (!refreshMetadata()) {
      fail("State was applied, but changed parameter metadata could not be registered. This track is stopped.");
      return false;
    }
  }
  (void)publishProgramList();
  // Comes after the load and before the read-back, so the values sent to the channel are those the
  // plugin holds once the load is done.
  discardHostChanges();
  // On failure the baseline is not moved, so a later compare still measures against the sound
  // confirmed before this load.
  if (!readBackParameters()) {
    fail("State was applied but parameter readback was not confirmed.");
    return true;
  }
  confirmApplied();
  channel.finish(nullptr, 0, {});
  return true;
}

// One program change takes several calls, with the channel naming the step each time: drop clears
// host changes, select sets the program, confirm checks the outcome. Drop and select return
// without finish when they succeed; only confirm can end the operation successfully. The caller
// must have checked presetChannel_ for null.
void JuceVst3NestedAdapter::applyProgramStep(int operation) {
  Vst3PresetChannel& channel = *presetChannel_;
  const double now = clock_->milliseconds();
  if (operation == Vst3PresetChannel::kProgramConfirm) {
    // Returning without finish leaves the operation open, so the confirmation is tried again on a
    // later call.
    if (active_) return;
    const double elapsed = now - programSetTime_;
    // Waits, within the deadline, for a selection made while audio ran to settle and for the values.
    if (elapsed < kProgramConfirmDeadline &&
        ((programSetWhileActive_.load() && elapsed < kProgramSettleTime) || !channel.valuesSettled())) {
      return;
    }
  }
  const juce::String bankChanged = "The program bank changed. Refresh and select the sound again.";
  // The list is published before the index is fetched, so the index is checked against the names
  // the plugin reports now and not those of an earlier bank.
  if (!publishProgramList()) {
    channel.finish(nullptr, 0, bankChanged);
    return;
  }
  const int index = channel.commitProgram();
  if (index < 0 || index >= programNames_.size()) {
    channel.finish(nullptr, 0, bankChanged);
    return;
  }
  if (operation == Vst3PresetChannel::kProgramDrop) {
    discardHostChanges();
    return;
  }
  if (operation == Vst3PresetChannel::kProgramSelect) {
    instance_->setCurrentProgram(index);
    // The time and the active flag are what both the confirm step and presetNeedsDeactivation
    // measure their waiting by.
    programSetTime_ = now;
    programSetWhileActive_.store(active_);
    return;
  }
  channel.markPhase(Vst3PresetChannel::kRefreshing);
  // After the deadline this is reached even if the values have not settled; the check then fails
  // and the operation ends with the message below.
  if (instance_->getCurrentProgram() == index && channel.valuesSettled()) {
    if (!readBackParameters()) {
      channel.finish(nullptr, 0, "Program applied but its parameter readback was not confirmed.");
      return;
    }
    confirmApplied();
    channel.finish(nullptr, 0, {});
    return;
  }
  channel.finish(nullptr, 0, "Program application was not confirmed. Check the plug-in before trying again.");
}

// Success needs more than the plugin accepting the file: its state is read back and must contain a
// document with the same preset name.
bool JuceVst3NestedAdapter::applyVendorPreset(const juce::MemoryBlock& bytes) {
  if (!matchesKnownVst3Plugin(0, description_) || bytes.isEmpty() || bytes.getSize() > kVendorPresetLimit) return false;
  return withVst3Client(*instance_, [&](const juce::ExtensionsVisitor::VST3Client& client) {
    // Refused before the plugin is touched.
    const auto document = parseVendorPreset(bytes.getData(), bytes.getSize(), description_.name);
    if (document == nullptr) return false;
    // The plugin's current preset supplies the header, so the new file carries the class id that
    // the plugin itself wrote.
    const juce::MemoryBlock file = buildVendorPresetFile(client.getPreset(), *document);
    if (file.isEmpty() || !client.setPreset(file)) return false;
    juce::MemoryBlock state;
    instance_->getStateInformation(state);
    return componentStateHoldsPreset(state.getData(), state.getSize(), description_.name, document->getStringAttribute("presetName"));
  });
}

}  // namespace brindlex::plugin_kinds
