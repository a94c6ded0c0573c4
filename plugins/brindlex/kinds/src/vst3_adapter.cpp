// The VST3 kind: the classes that need special handling, the main-bus negotiation, and loading
// an instance with its tables, bridge and programs.
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include "vst3_adapter_detail.hpp"

#include "brindlex/plugin_core/build.h"
#include "brindlex/plugin_kinds/gpu_capture_shim.hpp"

#include <map>
#include <string>

namespace brindlex::plugin_kinds {

using namespace vst3_detail;

// =============================================================================================
// known classes and bus negotiation
// =============================================================================================

bool matchesKnownVst3Plugin(int kind, const juce::PluginDescription& description) {
  if (description.pluginFormatName != "VST3") return false;
  // The id is compared as unsigned because JUCE keeps it in a signed int, where a value such as
  // 0x96350AF5 is negative.
  if (kind == 0) {
    return description.manufacturerName == "Valhalla DSP, LLC" &&
           ((description.name == "ValhallaSpaceModulator" && static_cast<uint32_t>(description.uniqueId) == 0x96350AF5u) ||
            (description.name == "ValhallaSupermassive" && static_cast<uint32_t>(description.uniqueId) == 0x7E8FE5D5u));
  }
  if (kind == 1) {
    // The dot that ends the prefix matters: "14.1.3" matches and "14.10.0" does not. A kind other
    // than 0 and 1 matches nothing.
    return (description.name == "Reason Rack Plugin Effect" || description.name == "Reason Rack Plugin") &&
           (description.manufacturerName == "Reason Studios" || description.manufacturerName == "Reason Studios AB") &&
           description.version.startsWith("14.1.");
  }
  return false;
}

ProcessorResult<VST3BusLayout> negotiateVst3Buses(juce::AudioPluginInstance& instance, bool isInstrument, bool effectOnly,
                                                  int hostInputs, int hostOutputs) {
  using Set = juce::AudioChannelSet;
  if (hostInputs > 2 || hostInputs < 0 || (hostOutputs != 1 && hostOutputs != 2) ||
      (effectOnly && (hostInputs != 2 || hostOutputs != 2))) {
    return processorFailure("The nested VST3 requires a mono/stereo host main bus (stereo in/out for an insert).");
  }
  // The layout the plugin already has is kept if it fits. Otherwise the first input and output bus
  // are tried in other shapes, while further buses are requested as they were.
  const auto initial = instance.getBusesLayout();
  const bool hasInput = !initial.inputBuses.isEmpty();
  if (initial.outputBuses.isEmpty() || (effectOnly && !hasInput)) {
    return processorFailure(effectOnly ? "The selected VST3 insert has no main audio input or output bus." : "The hosted VST3 has no audio output bus.");
  }
  // An insert must be stereo both ways. Otherwise the plugin may be narrower than the host but not
  // wider: with a mono host output, a stereo main output is refused. The last condition keeps an
  // effect from being accepted with its input switched off while the host has audio to feed it; an
  // instrument may run that way.
  const auto acceptable = [&](const juce::AudioProcessor::BusesLayout& candidate) {
    const Set in = mainSet(candidate, true);
    const Set out = mainSet(candidate, false);
    if (effectOnly) return in == Set::stereo() && out == Set::stereo();
    return out.size() >= 1 && out.size() <= hostOutputs && in.size() <= hostInputs &&
           !(hasInput && in.size() == 0 && hostInputs > 0 && !isInstrument);
  };
  // Reports the main buses and the totals over all buses separately, since side buses count only
  // in the totals.
  const auto finish = [&](const juce::AudioProcessor::BusesLayout& accepted) -> ProcessorResult<VST3BusLayout> {
    return VST3BusLayout{mainSet(accepted, true).size(), mainSet(accepted, false).size(), totalChannels(accepted.inputBuses),
                         totalChannels(accepted.outputBuses)};
  };
  if (acceptable(initial)) return finish(initial);

  // Lists shapes in order of preference: what the bus has now, had last or has by default, then
  // stereo and mono. An absent input bus, or a host without inputs, leaves only the disabled set.
  const auto candidates = [&](bool input) {
    juce::Array<Set> sets;
    const bool present = input ? hasInput : true;
    const int limit = input ? hostInputs : hostOutputs;
    if (!present || limit == 0) {
      sets.add(Set::disabled());
      return sets;
    }
    if (effectOnly) {
      sets.add(Set::stereo());
      return sets;
    }
    auto* bus = instance.getBus(input, 0);
    // An instrument whose input is already off gets that choice first, so its input is not
    // switched on needlessly. For other instruments the disabled set is added at the end, as a
    // last resort.
    if (input && isInstrument && mainSet(initial, true).isDisabled()) sets.addIfNotAlreadyThere(Set::disabled());
    if (bus != nullptr) {
      for (const Set& set : {bus->getCurrentLayout(), bus->getLastEnabledLayout(), bus->getDefaultLayout()}) {
        if (set.size() >= 1 && set.size() <= limit) sets.addIfNotAlreadyThere(set);
      }
    }
    if (limit == 2) sets.addIfNotAlreadyThere(Set::stereo());
    sets.addIfNotAlreadyThere(Set::mono());
    if (input && isInstrument) sets.addIfNotAlreadyThere(Set::disabled());
    return sets;
  };
  const auto outputs = candidates(false);
  const auto inputs = candidates(true);
  // With the outputs in the outer loop, a preferred output is tried with every input before a
  // lesser output is considered.
  for (const Set& out : outputs) {
    for (const Set& in : inputs) {
      auto request = initial;
      if (hasInput) request.inputBuses.getReference(0) = in;
      request.outputBuses.getReference(0) = out;
      if (!acceptable(request) || !instance.setBusesLayout(request)) continue;
      // Acceptance alone is not enough: the layout is read back, and if the plugin settled on
      // something else the search goes on.
      const auto readBack = instance.getBusesLayout();
      if (readBack.inputBuses == request.inputBuses && readBack.outputBuses == request.outputBuses) return finish(readBack);
    }
  }
  return processorFailure("The hosted VST3 did not accept a compatible main-bus arrangement (initial " +
                          juce::String(mainSet(initial, true).size()) + " in / " + juce::String(mainSet(initial, false).size()) +
                          " out; host " + juce::String(hostInputs) + " in / " + juce::String(hostOutputs) + " out).");
}

juce::String vst3ProgramName(const juce::String& name, const juce::PluginDescription& description) {
  // An empty result means the program has no name to offer. The length is measured in UTF-8 bytes,
  // not characters.
  if (name.getNumBytesAsUTF8() > 1024) return {};
  // This class names its empty user slots "USER" and three digits: they hold no sound to offer.
  if (description.manufacturerName == "Tokyo Dawn Labs" && static_cast<uint32_t>(description.uniqueId) == 0x90CD7DF2u &&
      name.length() == 7 && name.startsWith("USER") && name.substring(4).containsOnly("0123456789")) {
    return {};
  }
  return name;
}

// =============================================================================================
// creation and destruction
// =============================================================================================

JuceVst3NestedAdapter::JuceVst3NestedAdapter(std::unique_ptr<juce::AudioPluginInstance> instance, juce::PluginDescription description)
    : instance_(std::move(instance)), description_(std::move(description)) {}

// Runs in a fixed order: find the class, instantiate it, restore its state, settle the buses of an
// insert, and only then build the adapter around it. Up to that point a failure returns an error
// and the instance, if there is one, is freed on the way out.
ProcessorResult<std::unique_ptr<JuceVst3NestedAdapter>> JuceVst3NestedAdapter::create(const NestedPluginSavedState& saved,
                                                                                      const juce::String& outerIdentity,
                                                                                      bool freshIdentities, StageReporter stageReporter,
                                                                                      bool effectOnly, HostedBridgeOpener bridgeOpener,
                                                                                      std::shared_ptr<const base::MonotonicClock> clock) {
  if (saved.bundlePath.isEmpty() || outerIdentity.isEmpty()) {
    return processorFailure("A VST3 bundle path is required.");
  }
  report(stageReporter, "VST3 enumeration");
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> found;
  format.findAllTypesForFile(found, saved.bundlePath);
  if (found.isEmpty()) {
    return processorFailure("The selected VST3 bundle contains no loadable plugin.");
  }
  const juce::PluginDescription* chosen = nullptr;
  // An empty saved id matches any class. Outside effect mode the first match wins; in effect mode
  // the loop goes on after a match, because a second one makes the choice ambiguous and is
  // refused.
  for (const auto* description : found) {
    // Leaving out this plugin's own class keeps it from being loaded inside itself.
    if (effectOnly && (description->isInstrument || isBrindlexItself(*description))) continue;
    if (saved.pluginId.isNotEmpty() && saved.pluginId != description->createIdentifierString()) continue;
    if (!effectOnly) {
      chosen = description;
      break;
    }
    if (chosen != nullptr) {
      return processorFailure("Ambiguous VST3 effect bundle; select a single-effect bundle.");
    }
    chosen = description;
  }
  if (chosen == nullptr) {
    return processorFailure(effectOnly ? "No matching non-instrument, non-recursive VST3 effect class in this bundle."
                       : "The saved VST3 plugin identity is no longer present in this bundle.");
  }
  report(stageReporter, "VST3 instantiation");
  juce::String formatError;
  // create() is not told the host's rate or block size, so fixed starting values are used.
  auto instance = format.createInstanceFromDescription(*chosen, 48000.0, 512, formatError);
  if (instance == nullptr) {
    return processorFailure(formatError.isNotEmpty() ? formatError : juce::String("JUCE could not instantiate the selected VST3 plugin."));
  }
  // Starts from the saved record to keep its state, bridge identities and favourites, then takes
  // the identity fields from the class actually found, so a changed version or location is
  // recorded.
  NestedPluginSavedState record = saved;
  record.format = kNestedFormatVst3;
  record.bundlePath = chosen->fileOrIdentifier;
  record.pluginId = chosen->createIdentifierString();
  record.pluginName = chosen->name;
  record.pluginVersion = chosen->version;
  report(stageReporter, "VST3 state restore");
  // Restored before the buses and the parameter tables, so that both are worked out from the
  // plugin as the project left it.
  if (!saved.opaqueState.isEmpty()) {
    instance->setStateInformation(saved.opaqueState.getData(), static_cast<int>(saved.opaqueState.getSize()));
  }
  if (effectOnly) {
    // Only the error is used here; on success the accepted layout stays set in the instance.
    if (auto layout = negotiateVst3Buses(*instance, false, true, 2, 2); !layout) return std::unexpected(std::move(layout.error()));
  }
  std::unique_ptr<JuceVst3NestedAdapter> adapter(new JuceVst3NestedAdapter(std::move(instance), *chosen));
  adapter->saved_ = std::move(record);
  adapter->stageReporter_ = std::move(stageReporter);
  adapter->effectOnly_ = effectOnly;
  // The shim can apply only inside a native-host session, and only to its one known class.
  adapter->shimActive_ = !effectOnly && brindlex_build_private_editor_enabled() && matchesKnownVst3Plugin(1, *chosen) &&
                         installGpuCaptureShim(chosen->pluginFormatName.toStdString(), chosen->name.toStdString(),
                                               chosen->manufacturerName.toStdString(), chosen->version.toStdString());
  adapter->outerIdentity_ = outerIdentity;
  // An empty opener or a null clock is replaced by the built-in one, so later code can use both
  // without testing them.
  adapter->bridgeOpener_ = bridgeOpener ? std::move(bridgeOpener) : HostedBridgeOpener(&brindlex_hosted_bridge_open);
  adapter->clock_ = clock != nullptr ? std::move(clock) : base::steady_clock();
  report(adapter->stageReporter_, "VST3 parameter map");
  adapter->buildParameterTables();
  adapter->confirmApplied();
  adapter->lastProgram_ = adapter->instance_->getCurrentProgram();
  // The adapter starts listening only after the tables and lastProgram_ are filled, since the
  // plugin may call back from this moment on.
  adapter->instance_->addListener(adapter.get());
  report(adapter->stageReporter_, "VST3 canonical registration");
  // A failure here leaves the plugin usable, with the reason in the last error.
  adapter->registerWithBridge(saved, freshIdentities);
  return adapter;
}

JuceVst3NestedAdapter::~JuceVst3NestedAdapter() {
  // Listening ends first, so no callback reaches an adapter that is being taken apart. The editor,
  // the audio bridge and the tables go while the plugin still exists, and the instance itself is
  // released last.
  instance_->removeListener(this);
  closeEditor();
  giveBackAudioBridge();
  if (active_) instance_->releaseResources();
  active_ = false;
  preparedBlock_ = 0;
  clearParameterTables();
  freeBridge();
  stageReporter_ = nullptr;
  instance_.reset();
}

}  // namespace brindlex::plugin_kinds
