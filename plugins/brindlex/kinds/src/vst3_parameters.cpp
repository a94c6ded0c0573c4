// The VST3 kind's parameter tables, the DAW's changes toward the plugin and the plugin's own back,
// through the nested host's parameter mailbox.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include "vst3_adapter_detail.hpp"

#include "vst3_made_controller.hpp"

#include <map>
#include <set>

namespace brindlex::plugin_kinds {

using namespace vst3_detail;

namespace {

// The ids of the parameters marked kIsReadOnly in the controller's list.
__attribute__((no_sanitize("vptr"))) void collectReadOnly(Steinberg::Vst::IEditController& controller, std::set<uint32_t>& ids) {
  const Steinberg::int32 count = controller.getParameterCount();
  for (Steinberg::int32 index = 0; index < count; ++index) {
    Steinberg::Vst::ParameterInfo info{};
    // An entry the controller does not answer for is skipped, so its parameter counts as writable.
    if (controller.getParameterInfo(index, info) == Steinberg::kResultOk &&
        (info.flags & Steinberg::Vst::ParameterInfo::kIsReadOnly) != 0) {
      ids.insert(info.id);
    }
  }
}

// The ids of the parameters the plugin marks read-only (kIsReadOnly: a meter, a gain reduction),
// which JUCE does not tell: asked of the plugin itself where it is its own controller, else of a
// controller of its class made for the asking (the flags are the class's). These calls go into the
// hosted plugin's own objects, which need only the interfaces' binary layout, so the dynamic-type
// check is off for them.
__attribute__((no_sanitize("vptr"))) std::set<uint32_t> readOnlyIdsOf(juce::AudioPluginInstance& instance,
                                                                      const juce::PluginDescription& description) {
  std::set<uint32_t> ids;
  Steinberg::Vst::IComponent* component = nullptr;
  (void)withVst3Client(instance, [&](const juce::ExtensionsVisitor::VST3Client& client) {
    component = client.getIComponentPtr();
    return true;
  });
  // With no component to ask, the set stays empty and no parameter is treated as read-only.
  if (component == nullptr) return ids;
  void* found = nullptr;
  if (component->queryInterface(Steinberg::Vst::IEditController_iid, &found) == Steinberg::kResultOk && found != nullptr) {
    auto* own = static_cast<Steinberg::Vst::IEditController*>(found);
    collectReadOnly(*own, ids);
    // Only the reference that the query added is given back; the plugin's own controller lives on.
    own->release();
    return ids;
  }
  const MadeController made(*component, description.fileOrIdentifier);
  // The controller is borrowed from `made`, so the ids are copied out before `made` ends with this
  // function.
  if (made.controller() != nullptr) collectReadOnly(*made.controller(), ids);
  return ids;
}

}  // namespace

// =============================================================================================
// parameter tables
// =============================================================================================

void JuceVst3NestedAdapter::buildParameterTables() {
  // The tables are built in passes, because whether an id is unique is known only once the whole
  // list has been read: ids and flags first, then the removal of shared ids, then listeners and
  // descriptors.
  const auto& all = instance_->getParameters();
  juceParameters_.assign(all.begin(), all.end());
  const size_t count = juceParameters_.size();
  // In both tables -1 means none: no usable id here, no exposed position in juceToPosition_.
  juceToId_.assign(count, -1);
  juceReadOnly_.assign(count, false);
  juceToPosition_.assign(count, -1);
  builtIds_.clear();
  std::map<int64_t, int> occurrences;
  const std::set<uint32_t> readOnly = readOnlyIdsOf(*instance_, description_);
  for (size_t index = 0; index < count; ++index) {
    juceToId_[index] = vst3IdOf(juceParameters_[index]);
    juceReadOnly_[index] = juceToId_[index] >= 0 && readOnly.contains(static_cast<uint32_t>(juceToId_[index]));
    // This records the id as the plugin gives it, before a shared id is turned into -1 below.
    // parameterListDiffers builds the same text from the live list, so a duplicate recorded as -1
    // would look like a change every time.
    builtIds_.push_back(juce::String(juceToId_[index]) + ":" + juceParameters_[index]->getName(256));
    if (juceToId_[index] >= 0) ++occurrences[juceToId_[index]];
  }
  idLookup_.clear();
  for (size_t index = 0; index < count; ++index) {
    // An id that several parameters claim reaches none of them.
    if (juceToId_[index] >= 0 && occurrences[juceToId_[index]] > 1) juceToId_[index] = -1;
    if (juceToId_[index] < 0) continue;
    idLookup_.emplace_back(static_cast<uint32_t>(juceToId_[index]), static_cast<int>(index));
  }
  // juceIndexOfId searches this table by halves and needs it ordered by id.
  std::sort(idLookup_.begin(), idLookup_.end());
  descriptors_.clear();
  positionToJuce_.clear();
  for (size_t index = 0; index < count; ++index) {
    auto* parameter = juceParameters_[index];
    if (juceToId_[index] < 0) continue;
    // The listener is added before the exposure test, so a parameter that gets no descriptor, such
    // as a read-only meter, still has its changes observed.
    parameter->addListener(this);
    // Skipped parameters leave no gap in the positions. With three parameters of which the second
    // is read-only, juceToPosition_ becomes 0, -1, 1 and positionToJuce_ becomes 0, 2.
    if (!parameter->isAutomatable() || juceReadOnly_[index] || descriptors_.size() >= kNestedParameterLimit) continue;
    NestedParameterDescriptor descriptor;
    descriptor.id = static_cast<uint32_t>(juceToId_[index]);
    descriptor.defaultValue = clamp01(parameter->getDefaultValue());
    descriptor.value = clamp01(parameter->getValue());
    // Counts the intervals and not the values: 5 discrete values give 4, and an on/off switch
    // gives 1. Zero is kept for continuous parameters, so a discrete one never falls below 1.
    descriptor.stepCount = parameter->isDiscrete() ? std::max(parameter->getNumSteps() - 1, 1) : 0;
    descriptor.name = parameter->getName(256);
    if (descriptor.name.isEmpty()) descriptor.name = "Parameter " + juce::String(descriptor.id);
    descriptor.label = parameter->getLabel();
    juceToPosition_[index] = static_cast<int>(descriptors_.size());
    positionToJuce_.push_back(static_cast<int>(index));
    descriptors_.push_back(std::move(descriptor));
  }
  // Both mailboxes start from the current values, so the first tick reports only what changes
  // after the bridge was registered with them.
  namespace nested = plugin_host::nested_clap;
  // This mailbox holds the exposed parameters in descriptor order, so a position handed to
  // pushParameterChange is also the index written in the mailbox.
  std::vector<nested::MailboxParameter> exposed;
  exposed.reserve(descriptors_.size());
  for (const auto& descriptor : descriptors_) exposed.push_back({0.0, 1.0, descriptor.id, descriptor.value});
  mailbox_ = nested::ParameterMailbox::make(exposed);
  hostReader_.emplace(mailbox_->make_processor_reader());
  pluginReader_.emplace(mailbox_->make_reader());
  std::vector<nested::MailboxParameter> observed;
  observedIds_.clear();
  // The observation mailbox takes every parameter with a usable id, including those that have no
  // descriptor.
  for (size_t index = 0; index < count; ++index) {
    if (juceToId_[index] < 0) continue;
    observed.push_back({0.0, 1.0, static_cast<uint32_t>(juceToId_[index]), clamp01(juceParameters_[index]->getValue())});
    observedIds_.push_back(static_cast<uint32_t>(juceToId_[index]));
  }
  observations_ = nested::ParameterMailbox::make(observed);
  observationReader_.emplace(observations_->make_reader());
  // A discard asked for before the rebuild must not swallow the first changes written to the new
  // mailbox.
  dropHostChanges_.store(false);
}

// Calls every stored parameter to remove the listener, so it has to run while those objects still
// exist. The readers are dropped before the mailboxes they were made from.
void JuceVst3NestedAdapter::clearParameterTables() {
  for (auto* parameter : juceParameters_) parameter->removeListener(this);
  juceParameters_.clear();
  juceToId_.clear();
  juceReadOnly_.clear();
  juceToPosition_.clear();
  positionToJuce_.clear();
  descriptors_.clear();
  hostReader_.reset();
  pluginReader_.reset();
  mailbox_.reset();
  observationReader_.reset();
  observations_.reset();
  observedIds_.clear();
  idLookup_.clear();
}

// Does nothing for a parameter without a usable id or before the mailbox exists. The phase is
// update in every case, so gestures do not show in the observations.
void JuceVst3NestedAdapter::writeObservation(size_t juceIndex, float value) noexcept {
  if (observations_ == nullptr || juceIndex >= juceToId_.size() || juceToId_[juceIndex] < 0) return;
  (void)observations_->param_mailbox_report_applied(static_cast<uint32_t>(juceToId_[juceIndex]), clamp01(value),
                                                    GesturePhase::update);
}

int JuceVst3NestedAdapter::juceIndexOfId(uint32_t id) const {
  // Indexes start at 0, so the pair with -1 sorts just before the entry for that id. With entries
  // (5, 2) and (9, 0), asking for 9 lands on (9, 0) and gives 0; asking for 7 lands there too, but
  // the ids differ and the result is -1.
  const auto found = std::lower_bound(idLookup_.begin(), idLookup_.end(), std::pair<uint32_t, int>{id, -1});
  return found == idLookup_.end() || found->first != id ? -1 : found->second;
}

// Passes a value on only for an exposed parameter; the others have position -1 and reach the
// observations alone.
void JuceVst3NestedAdapter::notePluginValue(size_t juceIndex, float value) noexcept {
  if (juceIndex >= juceToPosition_.size()) return;
  const int position = juceToPosition_[juceIndex];
  if (position < 0 || mailbox_ == nullptr) return;
  (void)mailbox_->param_mailbox_report_applied(descriptors_[static_cast<size_t>(position)].id, clamp01(value),
                                               GesturePhase::update);
}

// The size is compared first, which keeps the indexes into the stored tables valid. After that a
// different object, id or name counts as a difference; a changed value, label or step count does
// not.
bool JuceVst3NestedAdapter::parameterListDiffers() const {
  const auto& all = instance_->getParameters();
  if (static_cast<size_t>(all.size()) != juceParameters_.size()) return true;
  for (int index = 0; index < all.size(); ++index) {
    auto* parameter = all[index];
    if (parameter != juceParameters_[static_cast<size_t>(index)]) return true;
    if (builtIds_[static_cast<size_t>(index)] != juce::String(vst3IdOf(parameter)) + ":" + parameter->getName(256)) return true;
  }
  return false;
}

bool JuceVst3NestedAdapter::pushParameterChange(int position, float value, GesturePhase kind) {
  // While a rebuild is due or running, a position may come to mean another parameter, so the
  // change is refused and not queued.
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return false;
  if (position < 0 || static_cast<size_t>(position) >= descriptors_.size() || !std::isfinite(value) || value < 0 || value > 1) {
    return false;
  }
  if (!gesture_phase_known(kind) || mailbox_ == nullptr) return false;
  if (!mailbox_->param_mailbox_write(static_cast<uint64_t>(position), value, kind)) return false;
  // Raised after the write and with release order, so a thread that reads the flag as set with
  // acquire order also sees the change in the mailbox.
  valuesForProcessor_.store(true, std::memory_order_release);
  return true;
}

// real-time
bool JuceVst3NestedAdapter::drainHostChanges() noexcept {
  if (mailbox_ == nullptr || !hostReader_) return false;
  hostReader_->begin_block();
  // The exchange uses up the request, so one discard affects one drain. The changes are still read
  // in that case, which moves the reader past them.
  const bool drop = dropHostChanges_.exchange(false);
  bool applied = false;
  while (const auto change = mailbox_->param_mailbox_drain_next(*hostReader_)) {
    if (drop) continue;
    // Set before the id is looked up, so the result tells that a change was taken, even if its id
    // matched no parameter.
    applied = true;
    const int found = juceIndexOfId(change->native_id);
    if (found < 0) continue;
    const auto juceIndex = static_cast<size_t>(found);
    auto* parameter = juceParameters_[juceIndex];
    // Only the upper end is bounded here; pushParameterChange has already refused anything outside
    // 0 to 1.
    const float value = std::min(static_cast<float>(change->plain_value), 1.0f);
    switch (change->kind) {
      case GesturePhase::begin:
        parameter->beginChangeGesture();
        parameter->setValue(value);
        break;
      case GesturePhase::update: parameter->setValue(value); break;
      case GesturePhase::end:
        parameter->setValue(value);
        parameter->endChangeGesture();
        break;
      // A cancelled gesture is closed without setting its value, and so no observation is written
      // for it below.
      case GesturePhase::cancel: parameter->endChangeGesture(); break;
      default: break;
    }
    // JUCE's setValue tells no listener, so the DAW's change would never reach the bridge.
    if (change->kind != GesturePhase::cancel) writeObservation(juceIndex, value);
  }
  return applied;
}


// While processing is active the reader is in use by drainHostChanges, so only a request is left
// for its next run. When inactive, the waiting changes are read and dropped here at once.
void JuceVst3NestedAdapter::discardHostChanges() noexcept {
  if (active_) {
    dropHostChanges_.store(true);
    return;
  }
  if (mailbox_ == nullptr || !hostReader_) return;
  hostReader_->begin_block();
  while (mailbox_->param_mailbox_drain_next(*hostReader_)) {
  }
}

void JuceVst3NestedAdapter::parameterValueChanged(int parameterIndex, float newValue) {
  // During a rebuild the index tables are emptied and refilled, so callbacks are ignored until
  // they match the plugin's list again.
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return;
  if (parameterIndex < 0 || static_cast<size_t>(parameterIndex) >= juceToPosition_.size()) return;
  // The observation covers any parameter with an id, while the second call covers only those that
  // have a position.
  writeObservation(static_cast<size_t>(parameterIndex), newValue);
  notePluginValue(static_cast<size_t>(parameterIndex), newValue);
}

void JuceVst3NestedAdapter::parameterGestureChanged(int parameterIndex, bool gestureIsStarting) {
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return;
  if (parameterIndex < 0 || static_cast<size_t>(parameterIndex) >= juceToPosition_.size()) return;
  const int position = juceToPosition_[static_cast<size_t>(parameterIndex)];
  if (position < 0) return;
  // The callback brings no value, so the parameter's current one goes out with the start or end of
  // the gesture.
  const float value = clamp01(juceParameters_[static_cast<size_t>(parameterIndex)]->getValue());
  (void)mailbox_->param_mailbox_report_applied(descriptors_[static_cast<size_t>(position)].id, value,
                                               gestureIsStarting ? GesturePhase::begin : GesturePhase::end);
}

// False means either that nothing waits or that a rebuild is due or running. The rebuild makes a
// new mailbox and reader, so events not popped by then are not delivered afterwards.
bool JuceVst3NestedAdapter::popParameterEvent(HostedParameterEvent& event) {
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0 || mailbox_ == nullptr || !pluginReader_) return false;
  return mailbox_->param_mailbox_drain(*pluginReader_, event);
}

// The plugin's notifications. JUCE reports every restart request of a VST3 plugin as a program
// change and a parameter-list change together; only what the plugin's lists show is taken.
void JuceVst3NestedAdapter::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) {
  bool programMoved = false;
  if (details.programChanged) {
    const int program = instance_->getCurrentProgram();
    // Comparing with the last known number filters out the reports in which the program stayed the
    // same.
    programMoved = program != lastProgram_;
    lastProgram_ = program;
    if (programMoved) programChanged_.store(true);
  }
  if (details.latencyChanged) latencyChanged_.store(true);
  // A change of latency or of the parameter list alone does not mark the project as changed.
  if (programMoved || details.nonParameterStateChanged) {
    stateGeneration_.fetch_add(1);
    projectDirty_.store(true);
  }
  if (details.parameterInfoChanged) {
    if (parameterListDiffers()) {
      // From here on pushes, pops and the listener callbacks are turned away until refreshMetadata
      // clears the flag.
      parameterInfoChanged_.store(1);
    } else {
      filteredRestarts_.fetch_add(1);
    }
  }
}

// Rebuilds the tables only if a change of the list was flagged, and counts having nothing to do as
// success. It needs audio stopped, because drainHostChanges uses the same tables and readers
// without a lock.
bool JuceVst3NestedAdapter::refreshMetadata() {
  if (active_ || audioBridge_.load() != nullptr) {
    lastError_ = "Metadata refresh requires inactive native audio.";
    return false;
  }
  // The flag is cleared before the rebuild, so a change reported during it sets the flag again and
  // is not lost.
  if (parameterInfoChanged_.exchange(0) == 0) return true;
  refreshBusy_.store(1);
  clearParameterTables();
  buildParameterTables();
  // Emptied so that any text found after the registration below comes from that call, as its
  // failure is read from this field.
  lastError_.clear();
  // The identities the bridge holds stay: the same parameters keep their identities.
  registerWithBridge(saved_, false);
  refreshBusy_.store(0);
  if (lastError_.isNotEmpty()) return false;
  confirmedSnapshot_ = currentValues();
  parametersChanged_ = true;
  return true;
}

// Fails for a position outside the exposed parameters and also when the plugin gives an empty
// text. A value outside 0 to 1 is clamped and not refused.
bool JuceVst3NestedAdapter::parameterText(int position, float normalized, juce::String& text) const {
  if (position < 0 || static_cast<size_t>(position) >= positionToJuce_.size()) return false;
  const auto* parameter = juceParameters_[static_cast<size_t>(positionToJuce_[static_cast<size_t>(position)])];
  text = parameter->getText(std::clamp(normalized, 0.0f, 1.0f), 256);
  return text.isNotEmpty();
}

// Only a bad position fails. Text the plugin cannot read is not told apart, and whatever value it
// returns is clamped to 0 to 1.
bool JuceVst3NestedAdapter::parameterValueForText(int position, const juce::String& text, float& normalized) const {
  if (position < 0 || static_cast<size_t>(position) >= positionToJuce_.size()) return false;
  const auto* parameter = juceParameters_[static_cast<size_t>(positionToJuce_[static_cast<size_t>(position)])];
  normalized = std::clamp(parameter->getValueForText(text), 0.0f, 1.0f);
  return true;
}

}  // namespace brindlex::plugin_kinds
