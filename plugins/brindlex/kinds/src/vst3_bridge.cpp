// The VST3 kind's hosted parameter bridge: registration, identities and the control tick.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include "vst3_adapter_detail.hpp"

namespace brindlex::plugin_kinds {

using namespace vst3_detail;

namespace {

// Texts the daemon asks for at one control tick; the rest wait for the next.
constexpr int kTextAnswersPerTick = 16;

// The plugin's own text for a value as a DAW shows it, with the parameter's unit after it (a VST3
// plugin's text is the number alone): trimmed, and empty where the plugin gives none or one too
// long to publish (the bridge then leaves the page to show such values itself).
std::string displayTextOf(const juce::AudioProcessorParameter& parameter, float value) {
  juce::String shown = parameter.getText(clamp01(value), 256).trim();
  if (shown.isEmpty()) return {};
  if (const auto label = parameter.getLabel().trim(); label.isNotEmpty()) shown << " " << label;
  std::string text = shown.toStdString();
  return text.size() > 256 ? std::string() : text;
}

}  // namespace

// =============================================================================================
// the hosted parameter bridge
// =============================================================================================

void JuceVst3NestedAdapter::registerWithBridge(const NestedPluginSavedState& record, bool freshIdentities) {
  if (effectOnly_) return;
  // One descriptor per JUCE parameter with an id, in JUCE order; the texts live until the call ends.
  std::vector<std::string> names;
  std::vector<std::string> units;
  std::vector<std::pair<std::string, std::string>> texts;  // of the default and the current value
  std::vector<BrindlexHostedParameterDescriptor> list;
  for (size_t index = 0; index < juceParameters_.size(); ++index) {
    if (juceToId_[index] < 0) continue;
    auto* parameter = juceParameters_[index];
    // The bridge takes no blank text: a blank name gets the descriptor's fallback, a blank unit none.
    juce::String name = parameter->getName(256);
    if (name.trim().isEmpty()) name = "Parameter " + juce::String(juceToId_[index]);
    const juce::String unit = parameter->getLabel();
    names.emplace_back(name.toStdString());
    units.emplace_back(unit.trim().isEmpty() ? std::string() : unit.toStdString());
    BrindlexHostedParameterDescriptor descriptor{};
    descriptor.native_id = static_cast<uint32_t>(juceToId_[index]);
    descriptor.default_value = clamp01(parameter->getDefaultValue());
    descriptor.value = clamp01(parameter->getValue());
    texts.emplace_back(displayTextOf(*parameter, descriptor.default_value), displayTextOf(*parameter, descriptor.value));
    descriptor.step_count = bridgeStepCount(*parameter, descriptor.default_value, descriptor.value);
    // A read-only parameter is published so, and so never commanded: the daemon refuses a move of it.
    if (!juceReadOnly_[index]) {
      descriptor.flags = BRINDLEX_HOSTED_PARAMETER_WRITABLE |
                         (parameter->isAutomatable() ? static_cast<uint32_t>(BRINDLEX_HOSTED_PARAMETER_AUTOMATABLE) : 0u);
    }
    list.push_back(descriptor);
  }
  if (list.empty()) {
    freeBridge();
    return;
  }
  for (size_t entry = 0; entry < list.size(); ++entry) {
    list[entry].name = names[entry].c_str();
    list[entry].unit = units[entry].empty() ? nullptr : units[entry].c_str();
    // The plugin's own texts, so that a page shows its values as the plugin does (its mapping to
    // its own values is its own, and need not be linear).
    if (!texts[entry].first.empty() && !texts[entry].second.empty()) {
      list[entry].default_text = texts[entry].first.c_str();
      list[entry].value_text = texts[entry].second.c_str();
    }
  }

  if (bridge_ != nullptr) {
    if (brindlex_hosted_bridge_register_parameters(bridge_.get(), list.data(), list.size()) != BRINDLEX_STATUS_OK) {
      const juce::String detail = bridgeErrorText(bridge_.get());
      lastError_ = "The instrument's changed parameter metadata could not be registered; this track is stopped.";
      if (detail.isNotEmpty()) lastError_ << " " << detail;
      return;
    }
    refreshSavedIdentities();
    (void)publishProgramList();
    return;
  }

  const bool withDocument = !freshIdentities && !record.bridgeIdentities.isEmpty();
  const std::string pluginId = saved_.pluginId.toStdString();
  const std::string pluginName = saved_.pluginName.toStdString();
  const std::string instanceKey = outerIdentity_.toStdString();
  BrindlexHostedBridge* opened = nullptr;
  std::array<char, kBridgeErrorBuffer> failure{};
  const int status = bridgeOpener_(BRINDLEX_HOSTED_BRIDGE_KIND_VST3, pluginId.c_str(), pluginName.c_str(), instanceKey.c_str(),
                                   nullptr, withDocument ? static_cast<const uint8_t*>(record.bridgeIdentities.getData()) : nullptr,
                                   withDocument ? record.bridgeIdentities.getSize() : 0, list.data(), list.size(), &opened,
                                   failure.data(), failure.size());
  if (status != BRINDLEX_STATUS_OK || opened == nullptr) {
    if (opened != nullptr) brindlex_hosted_bridge_free(opened);
    failure.back() = '\0';
    const juce::String detail = juce::String::fromUTF8(failure.data());
    lastError_ = "The VST3 canonical parameter bridge could not be created.";
    if (detail.isNotEmpty()) lastError_ << " " << detail;
    return;
  }
  bridge_.reset(opened);
  refreshSavedIdentities();
  if (description_.isInstrument) capture_.reset(brindlex_hosted_bridge_capture_open(bridge_.get()));
  lastProgram_ = currentProgram_ = instance_->getCurrentProgram();
  setPresetChannel(bridgePresetChannel([this] { return bridge_.get(); }));  // publishes the program list
  const auto& favorites = record.presetFavorites;
  if (brindlex_hosted_bridge_restore_favorites(bridge_.get(), static_cast<const uint8_t*>(favorites.getData()),
                                               favorites.getSize()) != BRINDLEX_STATUS_OK) {
    lastError_ = "The saved project preset favorites are invalid.";
  }
}

void JuceVst3NestedAdapter::freeBridge() {
  giveBackAudioBridge();
  capture_.reset();
  bridge_.reset();
}

void JuceVst3NestedAdapter::giveBackAudioBridge() {
  BrindlexHostedAudioBridge* audio = audioBridge_.exchange(nullptr);
  // The handle is freed whatever the answer; a bridge that refuses it restarts on its own.
  if (audio != nullptr) (void)brindlex_hosted_bridge_release_audio(bridge_.get(), audio);
}

void JuceVst3NestedAdapter::refreshSavedIdentities() {
  saved_.bridgeIdentities = takeBytes(brindlex_hosted_bridge_save_identities(bridge_.get()));
}

juce::String JuceVst3NestedAdapter::instanceIdentity() const {
  if (bridge_ == nullptr) return {};
  std::array<char, 33> buffer{};
  const size_t length = brindlex_hosted_bridge_plugin_identity(bridge_.get(), buffer.data(), buffer.size());
  return length == 32 ? juce::String::fromUTF8(buffer.data(), 32) : juce::String();
}

bool JuceVst3NestedAdapter::pollHostRequests(HostRequests& requests) {
  followProgramChange();
  requests = HostRequests{};
  requests.parametersChanged = parametersChanged_ ? 1 : 0;
  parametersChanged_ = false;
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return true;
  answerTextRequests();
  runMirrorCycle(0);
  BrindlexHostedAudioBridge* audio = audioBridge_.load(std::memory_order_acquire);
  if (audio == nullptr) {
    recoverAudioBridge();
    return true;
  }
  return runControlTick(audio);
}

void JuceVst3NestedAdapter::answerTextRequests() {
  if (bridge_ == nullptr) return;
  BrindlexHostedTextRequest request{};
  for (int answered = 0; answered < kTextAnswersPerTick && brindlex_hosted_bridge_next_text_request(bridge_.get(), &request) == 1;
       ++answered) {
    const int juceIndex = juceIndexOfId(request.native_id);
    const std::string text =
        juceIndex < 0 ? std::string() : displayTextOf(*juceParameters_[static_cast<size_t>(juceIndex)], static_cast<float>(request.value));
    (void)brindlex_hosted_bridge_answer_text(bridge_.get(), request.token, text.empty() ? nullptr : text.c_str());
  }
}

void JuceVst3NestedAdapter::followProgramChange() {
  if (!programChanged_.exchange(false)) return;
  lastProgram_ = instance_->getCurrentProgram();
  const int program = publishProgramList() ? lastProgram_ : -1;
  if (description_.isInstrument && capture_ != nullptr && presetChannel_ != nullptr) {
    presetChannel_->setActivity(program == currentProgram_ ? -1 : program);
  }
  currentProgram_ = program;
}

void JuceVst3NestedAdapter::recoverAudioBridge() {
  // An exchange that failed while the plugin was active starts again here once its turn comes.
  if (bridge_ == nullptr || brindlex_hosted_bridge_recover(bridge_.get(), nullptr) != 1) return;
  BrindlexHostedAudioBridge* lent = nullptr;
  if (brindlex_hosted_bridge_take_audio(bridge_.get(), &lent) == BRINDLEX_STATUS_OK && lent != nullptr) {
    (void)observeEveryValue(lent);
    (void)brindlex_hosted_bridge_release_audio(bridge_.get(), lent);
  }
}

bool JuceVst3NestedAdapter::observeEveryValue(BrindlexHostedAudioBridge* audio) {
  if (brindlex_hosted_bridge_tick_begin(audio) != BRINDLEX_STATUS_OK) return false;
  for (size_t index = 0; index < juceParameters_.size(); ++index) {
    if (juceToId_[index] < 0) continue;
    (void)brindlex_hosted_bridge_tick_observe(audio, static_cast<uint32_t>(juceToId_[index]),
                                              clamp01(juceParameters_[index]->getValue()));
  }
  return brindlex_hosted_bridge_tick_commit(audio) == BRINDLEX_STATUS_OK;
}

bool JuceVst3NestedAdapter::runControlTick(BrindlexHostedAudioBridge* audio) {
  if (brindlex_hosted_bridge_tick_begin(audio) != BRINDLEX_STATUS_OK) {
    lastError_ = "The VST3 canonical parameter bridge could not begin its control tick.";
    return false;
  }
  // A 65th command waits for the next tick.
  for (int taken = 0; taken < kBridgeCommandsPerTick; ++taken) {
    BrindlexHostedBridgeCommand command{};
    if (brindlex_hosted_bridge_tick_next_command(audio, &command) == 0) break;
    const int juceIndex = juceIndexOfId(command.native_id);
    if (juceIndex < 0) continue;
    auto* parameter = juceParameters_[static_cast<size_t>(juceIndex)];
    const bool hasValue =
        (command.flags & BRINDLEX_HOSTED_COMMAND_HAS_VALUE) != 0 && command.kind != GesturePhase::cancel;
    // JUCE's setValue tells no listener, so the value is set before a gesture's edge (whose event
    // carries the current value) and a plain value is told to the DAW side here; else the DAW would
    // keep showing the old value.
    if (hasValue) {
      parameter->setValue(clamp01(command.value));
      valuesForProcessor_.store(true, std::memory_order_release);
    }
    if (command.kind == GesturePhase::begin) {
      parameter->beginChangeGesture();
    } else if (command.kind == GesturePhase::update && hasValue) {
      notePluginValue(static_cast<size_t>(juceIndex), command.value);
    }
    if (command.kind == GesturePhase::end || command.kind == GesturePhase::cancel) {
      parameter->endChangeGesture();
    }
  }
  // At most as many values as there are parameters: one that keeps changing waits for the next tick.
  HostedParameterEvent observed;
  for (size_t taken = 0; observations_ != nullptr && taken < observedIds_.size(); ++taken) {
    if (!observations_->param_mailbox_drain(*observationReader_, observed)) break;
    (void)brindlex_hosted_bridge_tick_observe(audio, observedIds_[observed.position], observed.value);
  }
  if (brindlex_hosted_bridge_tick_commit(audio) != BRINDLEX_STATUS_OK) {
    // A failed exchange starts again with fresh slots holding the values it was registered with,
    // so every current value goes out afresh.
    if (brindlex_hosted_bridge_recover(bridge_.get(), audio) == 1 && observeEveryValue(audio)) {
      if (lastError_ == kTickCommitFailed) lastError_.clear();
      return true;
    }
    lastError_ = kTickCommitFailed;
    return false;
  }
  return true;
}

bool JuceVst3NestedAdapter::takeProjectDirty() {
  const bool plugin = projectDirty_.exchange(false);
  const bool favorites = bridge_ != nullptr && brindlex_hosted_bridge_take_dirty(bridge_.get()) != 0;
  return plugin || favorites;
}

}  // namespace brindlex::plugin_kinds
