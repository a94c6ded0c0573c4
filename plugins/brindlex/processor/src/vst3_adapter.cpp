/*
 * Hosts one VST3 plugin through JUCE and links its parameters, audio, state, editor and programs
 * to the outer plugin. DAW changes enter mailbox_ and reach the plugin at the start of an audio
 * block; the plugin's own changes leave through mailbox_ for the DAW and through observations_ for
 * the parameter bridge, which runControlTick serves. Tables, mailboxes and bridge are built after
 * the state is restored. A changed parameter list stops audio and ticks until refreshMetadata
 * rebuilds them with audio inactive. Preset work arrives as pending channel operations; state
 * loads need deactivation first.
 */
#include "brindlex/processor/vst3_adapter.hpp"

#include "brindlex/processor/vst3_vendor_preset.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace brindlex::processor {
namespace {

// The three bounds act together in activate: 256 channels leave room for blocks of 16384 samples,
// and blocks of 65536 for 64 channels, since either product is 4194304 samples, or 16 MiB of
// floats.
constexpr int kBusChannelLimit = 256;
constexpr int kBusBlockLimit = 65536;
constexpr int64_t kBusSampleLimit = 4194304;

void report(const StageReporter& reporter, const char* stage) {
  if (reporter) reporter(stage);
}

// Keeps an insert from loading this plugin inside itself; create asks it in the effect-only
// search.
bool isBrindlexItself(const juce::PluginDescription& description) {
  return description.name == "Brindlex" && description.manufacturerName.contains("Brindlex");
}

// A missing main bus reads as a disabled set of size 0, so callers can compare sizes without
// testing for the bus first.
juce::AudioChannelSet mainSet(const juce::AudioProcessor::BusesLayout& layout, bool input) {
  const auto& buses = input ? layout.inputBuses : layout.outputBuses;
  return buses.isEmpty() ? juce::AudioChannelSet::disabled() : buses.getReference(0);
}

int totalChannels(const juce::Array<juce::AudioChannelSet>& buses) {
  int total = 0;
  for (const auto& set : buses) total += set.size();
  return total;
}

// The finite test comes first because std::clamp passes NaN through. Infinity also becomes 0, not
// 1.
float clamp01(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f; }

// Whether a value lies on the grid of a parameter of `steps` values as the bridge reads it.
bool onStepGrid(int steps, float value) {
  // With 5 steps there are 4 intervals: 0.25 gives point 1 and comes back as 0.25, so it fits; 0.3
  // gives 1.2, rounds to 1 and comes back as 0.25, so it does not. Needs at least 2 steps, or the
  // division is by zero.
  const double intervals = static_cast<double>(steps - 1);
  const double point = std::round(intervals * static_cast<double>(value));
  return static_cast<float>(point / intervals) == value;
}

// The step count the bridge is told: the parameter's number of values when it is discrete with
// 2..999999 of them, and its default and current value lie on that grid; else 0 (continuous). Some
// plugins declare steps their values do not keep to, and the bridge would refuse the whole list.
uint32_t bridgeStepCount(const juce::AudioProcessorParameter& parameter, float defaultValue, float value) {
  // The range test must stay ahead of onStepGrid, which divides by steps - 1.
  const int steps = parameter.getNumSteps();
  if (!parameter.isDiscrete() || steps < 2 || steps > 999999) return 0;
  return onStepGrid(steps, defaultValue) && onStepGrid(steps, value) ? static_cast<uint32_t>(steps) : 0;
}

// Runs work with the instance's VST3 extension interface; false when it has none.
template <typename Work>
bool withVst3Client(juce::AudioPluginInstance& instance, Work&& work) {
  // JUCE calls back the visit method that fits the instance's format, so found stays false for an
  // instance that offers no VST3 client.
  struct Visitor final : juce::ExtensionsVisitor {
    explicit Visitor(Work& body) : body_(body) {}
    void visitVST3Client(const VST3Client& client) override {
      found = true;
      result = body_(client);
    }
    Work& body_;
    bool found = false;
    bool result = false;
  } visitor(work);
  // The visit happens inside this call, so work may capture the caller's locals by reference. The
  // result is false both when no interface exists and when work itself returns false.
  instance.getExtensions(visitor);
  return visitor.found && visitor.result;
}

constexpr double kProgramConfirmDeadline = 8000;  // ms after the selection
constexpr double kProgramSettleTime = 250;        // ms after a selection made while audio ran

constexpr size_t kBridgeErrorBuffer = 1024;
constexpr int kPreviewMidiScanLimit = 512;
// Linear peak, about -80 dBFS; outside audio louder than this ends a preview capture.
constexpr float kPreviewSilence = 0.0001f;

// The reported length may exceed the buffer, so it is cut to 1023 to stay within the text that
// fits.
juce::String bridgeErrorText() {
  std::array<char, kBridgeErrorBuffer> buffer{};
  const size_t length = brindlex_hosted_bridge_open_error(buffer.data(), buffer.size());
  return juce::String::fromUTF8(buffer.data(), static_cast<int>(std::min(length, buffer.size() - 1)));
}

// Takes the bytes out of a bridge result and frees it; empty for none.
juce::MemoryBlock takeBytes(brindlex_owned_bytes* bytes) {
  // Takes ownership: the bridge result is freed on each path past the null test, including an
  // oversized length or a failed copy, both of which give an empty block. Callers cannot tell
  // these cases from a result without bytes.
  juce::MemoryBlock block;
  if (bytes == nullptr) return block;
  const uint64_t length = brindlex_bytes_len(bytes);
  if (length > 0 && length <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    block.setSize(static_cast<size_t>(length));
    if (brindlex_bytes_copy(bytes, static_cast<uint8_t*>(block.getData()), length) != 0) block.reset();
  }
  brindlex_bytes_free(bytes);
  return block;
}

// A VST3 parameter id, or -1: only a hosted parameter's decimal id that fits 32 bits.
int64_t vst3IdOf(juce::AudioProcessorParameter* parameter) {
  auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
  if (hosted == nullptr) return -1;
  const juce::String text = hosted->getParameterID();
  // Ten digits is the length of 4294967295, the largest 32-bit id. A ten-digit text can still be
  // larger, such as 4294967296, so the value is tested again after the conversion, which fits 64
  // bits.
  if (text.isEmpty() || text.length() > 10 || !text.containsOnly("0123456789")) return -1;
  const int64_t value = text.getLargeIntValue();
  return value <= int64_t{std::numeric_limits<uint32_t>::max()} ? value : -1;
}

}  // namespace

// =============================================================================================
// known classes and bus negotiation
// =============================================================================================

bool matchesKnownVst3Plugin(int kind, const juce::PluginDescription& description) {
  // Kind 0 ties each name to its own class id, kind 1 goes by name, maker and a version prefix,
  // and other kinds match nothing. JUCE holds uniqueId as a signed int, so it is cast before it
  // meets constants with the top bit set.
  if (description.pluginFormatName != "VST3") return false;
  if (kind == 0) {
    return description.manufacturerName == "Valhalla DSP, LLC" &&
           ((description.name == "ValhallaSpaceModulator" && static_cast<uint32_t>(description.uniqueId) == 0x96350AF5u) ||
            (description.name == "ValhallaSupermassive" && static_cast<uint32_t>(description.uniqueId) == 0x7E8FE5D5u));
  }
  if (kind == 1) {
    return (description.name == "Reason Rack Plugin Effect" || description.name == "Reason Rack Plugin") &&
           (description.manufacturerName == "Reason Studios" || description.manufacturerName == "Reason Studios AB") &&
           description.version.startsWith("14.1.");
  }
  return false;
}

// Finds a main-bus arrangement the host's channels can feed and take. The plugin's present
// arrangement wins if it is acceptable; otherwise each candidate pair is requested until one is
// held. layout is written on success alone, error on failure alone.
bool negotiateVst3Buses(juce::AudioPluginInstance& instance, bool isInstrument, bool effectOnly, int hostInputs, int hostOutputs,
                        VST3BusLayout& layout, juce::String& error) {
  using Set = juce::AudioChannelSet;
  // The host may bring 0 to 2 inputs and 1 or 2 outputs; an insert takes nothing but stereo in and
  // out.
  if (hostInputs > 2 || hostInputs < 0 || (hostOutputs != 1 && hostOutputs != 2) ||
      (effectOnly && (hostInputs != 2 || hostOutputs != 2))) {
    error = "The nested VST3 requires a mono/stereo host main bus (stereo in/out for an insert).";
    return false;
  }
  const auto initial = instance.getBusesLayout();
  const bool hasInput = !initial.inputBuses.isEmpty();
  if (initial.outputBuses.isEmpty() || (effectOnly && !hasInput)) {
    error = effectOnly ? "The selected VST3 insert has no main audio input or output bus." : "The hosted VST3 has no audio output bus.";
    return false;
  }
  // A plugin narrower than the host passes, such as mono out for a stereo host, but a wider one
  // does not. An effect with a main input may not end up with it disabled while the host supplies
  // audio, or that audio would be lost.
  const auto acceptable = [&](const juce::AudioProcessor::BusesLayout& candidate) {
    const Set in = mainSet(candidate, true);
    const Set out = mainSet(candidate, false);
    if (effectOnly) return in == Set::stereo() && out == Set::stereo();
    return out.size() >= 1 && out.size() <= hostOutputs && in.size() <= hostInputs &&
           !(hasInput && in.size() == 0 && hostInputs > 0 && !isInstrument);
  };
  // Main sizes steer the copying in process; the totals also count side-chain and auxiliary buses,
  // since JUCE wants channels for all enabled buses in one buffer.
  const auto finish = [&](const juce::AudioProcessor::BusesLayout& accepted) {
    layout = VST3BusLayout{mainSet(accepted, true).size(), mainSet(accepted, false).size(), totalChannels(accepted.inputBuses),
                           totalChannels(accepted.outputBuses)};
    return true;
  };
  if (acceptable(initial)) return finish(initial);

  // Builds one side's candidates in order of preference: the plugin's current, last enabled and
  // default sets that fit the host, then stereo and mono. Duplicates are left out so no
  // arrangement is requested twice.
  const auto candidates = [&](bool input) {
    juce::Array<Set> sets;
    const bool present = input ? hasInput : true;
    const int limit = input ? hostInputs : hostOutputs;
    // Without a bus, or without host channels to feed it, disabled is the sole candidate. Outputs
    // do not get here, as the host has at least one and an output bus was required above.
    if (!present || limit == 0) {
      sets.add(Set::disabled());
      return sets;
    }
    if (effectOnly) {
      sets.add(Set::stereo());
      return sets;
    }
    auto* bus = instance.getBus(input, 0);
    // An instrument whose input is already off keeps it off as first choice; one whose input is on
    // tries that as the last resort, at the end of the list.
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
  // Outputs form the outer loop, so a preferred output set is tried with every input set before a
  // less preferred output gets a turn.
  for (const Set& out : outputs) {
    for (const Set& in : inputs) {
      // Starts from the initial layout so that auxiliary buses stay as the plugin had them; only
      // the main buses are replaced.
      auto request = initial;
      if (hasInput) request.inputBuses.getReference(0) = in;
      request.outputBuses.getReference(0) = out;
      // Tested before the plugin is asked, so a pair that breaks the rules above does not alter
      // its buses.
      if (!acceptable(request) || !instance.setBusesLayout(request)) continue;
      // An accepted request is not enough: the plugin may settle on something else, so all its
      // buses must read back exactly as requested.
      const auto readBack = instance.getBusesLayout();
      if (readBack.inputBuses == request.inputBuses && readBack.outputBuses == request.outputBuses) return finish(readBack);
    }
  }
  error = "The hosted VST3 did not accept a compatible main-bus arrangement (initial " + juce::String(mainSet(initial, true).size()) +
          " in / " + juce::String(mainSet(initial, false).size()) + " out; host " + juce::String(hostInputs) + " in / " +
          juce::String(hostOutputs) + " out).";
  return false;
}

// An unusable name comes back empty rather than being dropped, because publishProgramList adds one
// entry per program and the position in that list is the program number.
juce::String vst3ProgramName(const juce::String& name, const juce::PluginDescription& description) {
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

// Returns null with error set when the class cannot be found, chosen or instantiated, or an
// insert's buses do not fit. A bridge failure still returns an adapter. The stages are reported
// before the steps they name, so the last one reported tells where a load stopped.
std::unique_ptr<JuceVst3NestedAdapter> JuceVst3NestedAdapter::create(const NestedPluginSavedState& saved, const juce::String& outerIdentity,
                                                                     bool freshIdentities, juce::String& error,
                                                                     StageReporter stageReporter, bool effectOnly,
                                                                     HostedBridgeOpener bridgeOpener) {
  if (saved.bundlePath.isEmpty() || outerIdentity.isEmpty()) {
    error = "A VST3 bundle path is required.";
    return nullptr;
  }
  report(stageReporter, "VST3 enumeration");
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> found;
  format.findAllTypesForFile(found, saved.bundlePath);
  if (found.isEmpty()) {
    error = "The selected VST3 bundle contains no loadable plugin.";
    return nullptr;
  }
  const juce::PluginDescription* chosen = nullptr;
  for (const auto* description : found) {
    // For an insert, instruments and this plugin itself do not count as candidates, so a bundle
    // holding one effect and one instrument is still unambiguous.
    if (effectOnly && (description->isInstrument || isBrindlexItself(*description))) continue;
    // An empty saved id matches whatever class comes first; a filled one must match exactly.
    if (saved.pluginId.isNotEmpty() && saved.pluginId != description->createIdentifierString()) continue;
    if (!effectOnly) {
      chosen = description;
      break;
    }
    // An insert reads the whole list to be sure of a single match; a second one is refused rather
    // than picked by its order in the bundle.
    if (chosen != nullptr) {
      error = "Ambiguous VST3 effect bundle; select a single-effect bundle.";
      return nullptr;
    }
    chosen = description;
  }
  if (chosen == nullptr) {
    error = effectOnly ? "No matching non-instrument, non-recursive VST3 effect class in this bundle."
                       : "The saved VST3 plugin identity is no longer present in this bundle.";
    return nullptr;
  }
  report(stageReporter, "VST3 instantiation");
  juce::String formatError;
  // The rate and block size here are provisional; activate passes the real ones before it prepares
  // the plugin.
  auto instance = format.createInstanceFromDescription(*chosen, 48000.0, 512, formatError);
  if (instance == nullptr) {
    error = formatError.isNotEmpty() ? formatError : juce::String("JUCE could not instantiate the selected VST3 plugin.");
    return nullptr;
  }
  // Path, id, name and version are taken from the class found, while the saved state, bridge
  // identities and favorites are carried over as they were.
  NestedPluginSavedState record = saved;
  record.format = kNestedFormatVst3;
  record.bundlePath = chosen->fileOrIdentifier;
  record.pluginId = chosen->createIdentifierString();
  record.pluginName = chosen->name;
  record.pluginVersion = chosen->version;
  report(stageReporter, "VST3 state restore");
  // Restored ahead of the parameter tables and the listener, so mailboxes and bridge start from
  // the restored values and the restore itself is not reported as a change.
  if (!saved.opaqueState.isEmpty()) {
    instance->setStateInformation(saved.opaqueState.getData(), static_cast<int>(saved.opaqueState.getSize()));
  }
  // An insert must prove its stereo buses before an adapter exists; an instrument's buses are
  // first negotiated in activate, when the host's channel counts are known.
  if (effectOnly) {
    VST3BusLayout layout;
    if (!negotiateVst3Buses(*instance, false, true, 2, 2, layout, error)) return nullptr;
  }
  std::unique_ptr<JuceVst3NestedAdapter> adapter(new JuceVst3NestedAdapter(std::move(instance), *chosen));
  adapter->saved_ = std::move(record);
  adapter->stageReporter_ = std::move(stageReporter);
  adapter->effectOnly_ = effectOnly;
  adapter->outerIdentity_ = outerIdentity;
  // An empty opener selects the real bridge function; a supplied one takes its place in
  // registerWithBridge.
  adapter->bridgeOpener_ = bridgeOpener ? std::move(bridgeOpener) : HostedBridgeOpener(&brindlex_hosted_bridge_open);
  report(adapter->stageReporter_, "VST3 parameter map");
  adapter->buildParameterTables();
  // Makes the restored sound the baseline for soundChangedSinceApply.
  adapter->confirmApplied();
  // Set before the listener is added, because audioProcessorChanged tells a real program change by
  // comparing with it.
  adapter->lastProgram_ = adapter->instance_->getCurrentProgram();
  adapter->instance_->addListener(adapter.get());
  report(adapter->stageReporter_, "VST3 canonical registration");
  // A failure here leaves the plugin usable, with the reason in the last error.
  adapter->registerWithBridge(saved, freshIdentities);
  return adapter;
}

// The order matters. Listening stops first so no callback meets half-freed members; the editor
// closes while its plugin lives; the audio handle goes back before the bridge is freed; and the
// tables are cleared before the instance goes, since removing listeners touches its parameter
// objects.
JuceVst3NestedAdapter::~JuceVst3NestedAdapter() {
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

// =============================================================================================
// parameter tables
// =============================================================================================

void JuceVst3NestedAdapter::buildParameterTables() {
  // Built in passes over JUCE's list: read ids, remove shared ones, describe the parameters shown
  // to the DAW, then fill both mailboxes. Callers clear the old tables first, or parameters would
  // keep an earlier listener.
  const auto& all = instance_->getParameters();
  juceParameters_.assign(all.begin(), all.end());
  const size_t count = juceParameters_.size();
  // In both tables -1 means none: no usable id, or no position in the list the DAW sees. An id
  // without a position is normal; the bridge still gets that parameter.
  juceToId_.assign(count, -1);
  juceToPosition_.assign(count, -1);
  builtIds_.clear();
  std::map<int64_t, int> occurrences;
  for (size_t index = 0; index < count; ++index) {
    juceToId_[index] = vst3IdOf(juceParameters_[index]);
    // Holds the id as the plugin gave it, before shared ids are set to -1 below, because
    // parameterListDiffers compares it with a fresh vst3IdOf. Recording it later would make each
    // shared id look like a change.
    builtIds_.push_back(juce::String(juceToId_[index]) + ":" + juceParameters_[index]->getName(256));
    if (juceToId_[index] >= 0) ++occurrences[juceToId_[index]];
  }
  idLookup_.clear();
  // Needs a pass of its own: whether the first holder of an id is alone is known once all
  // parameters are counted.
  for (size_t index = 0; index < count; ++index) {
    // An id that several parameters claim reaches none of them.
    if (juceToId_[index] >= 0 && occurrences[juceToId_[index]] > 1) juceToId_[index] = -1;
    if (juceToId_[index] < 0) continue;
    idLookup_.emplace_back(static_cast<uint32_t>(juceToId_[index]), static_cast<int>(index));
  }
  // Sorted by id for the binary search in juceIndexOfId.
  std::sort(idLookup_.begin(), idLookup_.end());
  descriptors_.clear();
  positionToJuce_.clear();
  for (size_t index = 0; index < count; ++index) {
    auto* parameter = juceParameters_[index];
    if (juceToId_[index] < 0) continue;
    // Listens to each parameter with an id, also those skipped on the next line, because their
    // values still go to the bridge as observations.
    parameter->addListener(this);
    // Parameters past the limit or not automatable get no position, so the DAW neither sees nor
    // sets them.
    if (!parameter->isAutomatable() || descriptors_.size() >= kNestedParameterLimit) continue;
    NestedParameterDescriptor descriptor;
    descriptor.id = static_cast<uint32_t>(juceToId_[index]);
    descriptor.defaultValue = clamp01(parameter->getDefaultValue());
    descriptor.value = clamp01(parameter->getValue());
    // Counts intervals, not values: a parameter of 5 values gives 4, and a discrete one gives at
    // least 1. bridgeStepCount, by contrast, passes on the number of values.
    descriptor.stepCount = parameter->isDiscrete() ? std::max(parameter->getNumSteps() - 1, 1) : 0;
    descriptor.name = parameter->getName(256);
    if (descriptor.name.isEmpty()) descriptor.name = "Parameter " + juce::String(descriptor.id);
    descriptor.label = parameter->getLabel();
    // The two tables are inverses. If the first JUCE parameter has no id and the next two are
    // automatable, JUCE index 1 gets position 0 and index 2 gets position 1.
    juceToPosition_[index] = static_cast<int>(descriptors_.size());
    positionToJuce_.push_back(static_cast<int>(index));
    descriptors_.push_back(std::move(descriptor));
  }
  // Both mailboxes start from the current values, so the first tick reports only what changes
  // after the bridge was registered with them.
  namespace nested = plugin_host::nested_clap;
  std::vector<nested::MailboxParameter> exposed;
  exposed.reserve(descriptors_.size());
  for (const auto& descriptor : descriptors_) exposed.push_back({0.0, 1.0, descriptor.id, descriptor.value});
  mailbox_ = nested::ParameterMailbox::make(exposed);
  // Two separate readers of one mailbox: this one takes the DAW's changes for the plugin in
  // drainHostChanges, the other takes the plugin's changes for the DAW in popParameterEvent.
  hostReader_.emplace(mailbox_->make_processor_reader());
  pluginReader_.emplace(mailbox_->make_reader());
  std::vector<nested::MailboxParameter> observed;
  // Filled in step with observed, so a position drained from that mailbox finds its parameter id
  // here; runControlTick depends on the equal order.
  observedIds_.clear();
  for (size_t index = 0; index < count; ++index) {
    if (juceToId_[index] < 0) continue;
    observed.push_back({0.0, 1.0, static_cast<uint32_t>(juceToId_[index]), clamp01(juceParameters_[index]->getValue())});
    observedIds_.push_back(static_cast<uint32_t>(juceToId_[index]));
  }
  observations_ = nested::ParameterMailbox::make(observed);
  observationReader_.emplace(observations_->make_reader());
  // A drop asked for on the old mailbox must not swallow the first changes in the new one.
  dropHostChanges_.store(false);
}

// Removes the listeners first, while juceParameters_ still names the parameters, and releases each
// reader before the mailbox it reads.
void JuceVst3NestedAdapter::clearParameterTables() {
  for (auto* parameter : juceParameters_) parameter->removeListener(this);
  juceParameters_.clear();
  juceToId_.clear();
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

// Leaves a value for the bridge's next control tick. Changes from the DAW and from the plugin both
// come through here, so the bridge learns of either; a parameter without a usable id is passed
// over.
void JuceVst3NestedAdapter::writeObservation(size_t juceIndex, float value) noexcept {
  if (observations_ == nullptr || juceIndex >= juceToId_.size() || juceToId_[juceIndex] < 0) return;
  (void)observations_->param_mailbox_report_applied(static_cast<uint32_t>(juceToId_[juceIndex]), clamp01(value), 2);
}

int JuceVst3NestedAdapter::juceIndexOfId(uint32_t id) const {
  // The -1 sorts ahead of each real index, so the search for id 7 lands on the pair {7, index}
  // itself, or on the next higher id when 7 is absent.
  const auto found = std::lower_bound(idLookup_.begin(), idLookup_.end(), std::pair<uint32_t, int>{id, -1});
  return found == idLookup_.end() || found->first != id ? -1 : found->second;
}

// The DAW's counterpart of writeObservation: it tells popParameterEvent of a value the plugin side
// set, and does nothing for a parameter the DAW does not see.
void JuceVst3NestedAdapter::notePluginValue(size_t juceIndex, float value) noexcept {
  if (juceIndex >= juceToPosition_.size()) return;
  const int position = juceToPosition_[juceIndex];
  if (position < 0 || mailbox_ == nullptr) return;
  (void)mailbox_->param_mailbox_report_applied(descriptors_[static_cast<size_t>(position)].id, clamp01(value), 2);
}

// Looks for a real difference in count, parameter objects, ids or names. Changed values, labels or
// step counts do not count.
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

// Queues a DAW change for the next audio block. position counts in descriptors_, not in JUCE's
// list. Refused while the parameter list is out of date, since the position could then mean
// another parameter.
bool JuceVst3NestedAdapter::pushParameterChange(int position, float value, int kind) {
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return false;
  if (position < 0 || static_cast<size_t>(position) >= descriptors_.size() || !std::isfinite(value) || value < 0 || value > 1) {
    return false;
  }
  // The kinds as drainHostChanges carries them out: 1 begins a gesture and sets the value, 2 sets
  // it, 3 sets it and ends the gesture, 4 ends the gesture without a value.
  if (kind < 1 || kind > 4 || mailbox_ == nullptr) return false;
  return mailbox_->param_mailbox_write(static_cast<uint64_t>(position), value, static_cast<uint8_t>(kind));
}

// real-time
void JuceVst3NestedAdapter::drainHostChanges() noexcept {
  if (mailbox_ == nullptr || !hostReader_) return;
  hostReader_->begin_block();
  // The exchange clears the request, so a drop covers this one drain. The loop still takes each
  // change out, as those left behind would be applied in the next block.
  const bool drop = dropHostChanges_.exchange(false);
  while (const auto change = mailbox_->param_mailbox_drain_next(*hostReader_)) {
    if (drop) continue;
    const int found = juceIndexOfId(change->native_id);
    if (found < 0) continue;
    const auto juceIndex = static_cast<size_t>(found);
    auto* parameter = juceParameters_[juceIndex];
    // pushParameterChange has already refused negative and non-finite values, so just the upper
    // end is bounded here.
    const float value = std::min(static_cast<float>(change->plain_value), 1.0f);
    switch (change->kind) {
      // The gesture opens before its first value and closes after its last, so both values lie
      // inside it.
      case 1:
        parameter->beginChangeGesture();
        parameter->setValue(value);
        break;
      case 2: parameter->setValue(value); break;
      case 3:
        parameter->setValue(value);
        parameter->endChangeGesture();
        break;
      case 4: parameter->endChangeGesture(); break;
      default: break;
    }
    // JUCE's setValue tells no listener, so the DAW's change would never reach the bridge.
    if (change->kind != 4) writeObservation(juceIndex, value);
  }
}

// While active, the audio thread is the one that uses hostReader_, so this sets a flag for its
// next block. When inactive no block will come, and the queue is emptied here.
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

// JUCE calls this when the plugin changes a parameter, and readBackParameters calls it directly to
// send out current values. Each value goes both ways: to the bridge and to the DAW.
void JuceVst3NestedAdapter::parameterValueChanged(int parameterIndex, float newValue) {
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return;
  if (parameterIndex < 0 || static_cast<size_t>(parameterIndex) >= juceToPosition_.size()) return;
  writeObservation(static_cast<size_t>(parameterIndex), newValue);
  notePluginValue(static_cast<size_t>(parameterIndex), newValue);
}

// Reports the edge of a gesture to the DAW with the parameter's current value: kind 1 for the
// start, 3 for the end. The bridge gets no gesture edges from here.
void JuceVst3NestedAdapter::parameterGestureChanged(int parameterIndex, bool gestureIsStarting) {
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return;
  if (parameterIndex < 0 || static_cast<size_t>(parameterIndex) >= juceToPosition_.size()) return;
  const int position = juceToPosition_[static_cast<size_t>(parameterIndex)];
  if (position < 0) return;
  const float value = clamp01(juceParameters_[static_cast<size_t>(parameterIndex)]->getValue());
  (void)mailbox_->param_mailbox_report_applied(descriptors_[static_cast<size_t>(position)].id, value,
                                               gestureIsStarting ? 1 : 3);
}

// Takes one plugin change for the DAW. The event names the parameter by its position in
// descriptors_, and false means that nothing is waiting or that the list is being replaced.
bool JuceVst3NestedAdapter::popParameterEvent(HostedParameterEvent& event) {
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0 || mailbox_ == nullptr || !pluginReader_) return false;
  const auto taken = mailbox_->param_mailbox_drain(*pluginReader_);
  if (!taken) return false;
  event = HostedParameterEvent{static_cast<uint32_t>(taken->position), taken->value, taken->kind};
  return true;
}

// The plugin's notifications. JUCE reports every restart request of a VST3 plugin as a program
// change and a parameter-list change together; only what the plugin's lists show is taken.
void JuceVst3NestedAdapter::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) {
  // Compares the program and the parameter list with what was last known, so a restart request
  // that changed neither sets no flag for them.
  bool programMoved = false;
  if (details.programChanged) {
    const int program = instance_->getCurrentProgram();
    programMoved = program != lastProgram_;
    lastProgram_ = program;
    if (programMoved) programChanged_.store(true);
  }
  if (details.latencyChanged) latencyChanged_.store(true);
  // A real program change counts as a state change: the generation tells soundChangedSinceApply
  // and the preview capture, and the dirty flag reaches the caller through takeProjectDirty.
  if (programMoved || details.nonParameterStateChanged) {
    stateGeneration_.fetch_add(1);
    projectDirty_.store(true);
  }
  if (details.parameterInfoChanged) {
    if (parameterListDiffers()) {
      // From here until refreshMetadata, process refuses blocks, control ticks are skipped, and
      // parameter changes are neither queued nor reported, since indices and positions may no
      // longer match the plugin.
      parameterInfoChanged_.store(1);
    } else {
      filteredRestarts_.fetch_add(1);
    }
  }
}

// Rebuilds the tables and registers them with the bridge again. Audio must be off and its bridge
// handle returned, because process and the control tick use these tables without a lock.
bool JuceVst3NestedAdapter::refreshMetadata() {
  if (active_ || audioBridge_.load() != nullptr) {
    lastError_ = "Metadata refresh requires inactive native audio.";
    return false;
  }
  // No pending change is a success, so a caller that knows better must set the flag itself, as
  // applyPendingPreset does.
  if (parameterInfoChanged_.exchange(0) == 0) return true;
  // Takes over from the flag just cleared: callbacks and queue calls keep returning early while
  // the tables are half built.
  refreshBusy_.store(1);
  clearParameterTables();
  buildParameterTables();
  // Cleared so that any text found after the registration means it failed.
  lastError_.clear();
  // The identities the bridge holds stay: the same parameters keep their identities.
  registerWithBridge(saved_, false);
  refreshBusy_.store(0);
  if (lastError_.isNotEmpty()) return false;
  // The old snapshot goes by the old list's indices and cannot be compared with the new list.
  confirmedSnapshot_ = currentValues();
  // Handed to the host once, by the next pollHostRequests.
  parametersChanged_ = true;
  return true;
}

// =============================================================================================
// the hosted parameter bridge
// =============================================================================================

void JuceVst3NestedAdapter::registerWithBridge(const NestedPluginSavedState& record, bool freshIdentities) {
  // Opens the bridge, or updates the open one, with the current parameters. Success and failure
  // show in bridge_ and lastError_, not in a result. An insert has no bridge and leaves at once.
  if (effectOnly_) return;
  // One descriptor per JUCE parameter with an id, in JUCE order; the texts live until the call ends.
  std::vector<std::string> names;
  std::vector<std::string> units;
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
    // Uses the clamped values stored just above, so the grid test sees exactly the numbers the
    // bridge will get.
    descriptor.step_count = bridgeStepCount(*parameter, descriptor.default_value, descriptor.value);
    descriptor.flags = BRINDLEX_HOSTED_PARAMETER_WRITABLE |
                       (parameter->isAutomatable() ? static_cast<uint32_t>(BRINDLEX_HOSTED_PARAMETER_AUTOMATABLE) : 0u);
    list.push_back(descriptor);
  }
  // With no parameter the bridge could name, the adapter runs without one, and an earlier bridge
  // is freed.
  if (list.empty()) {
    freeBridge();
    return;
  }
  // The pointers are set once all texts are in place: a growing vector moves its strings, and a
  // short string's characters move along with it.
  for (size_t entry = 0; entry < list.size(); ++entry) {
    list[entry].name = names[entry].c_str();
    list[entry].unit = units[entry].empty() ? nullptr : units[entry].c_str();
  }

  // An open bridge is updated in place instead of reopened, so its capture and favorites stay. On
  // failure the bridge is kept too, with the reason in lastError_.
  if (bridge_ != nullptr) {
    if (brindlex_hosted_bridge_register_parameters(bridge_.get(), list.data(), list.size()) != BRINDLEX_HOSTED_BRIDGE_OK) {
      const juce::String detail = bridgeErrorText();
      lastError_ = "The instrument's changed parameter metadata could not be registered; this track is stopped.";
      if (detail.isNotEmpty()) lastError_ << " " << detail;
      return;
    }
    refreshSavedIdentities();
    (void)publishProgramList();
    return;
  }

  // For fresh identities the saved document is withheld even if there is one, and the bridge opens
  // without it.
  const bool withDocument = !freshIdentities && !record.bridgeIdentities.isEmpty();
  const std::string pluginId = saved_.pluginId.toStdString();
  const std::string pluginName = saved_.pluginName.toStdString();
  const std::string instanceKey = outerIdentity_.toStdString();
  BrindlexHostedBridge* opened = nullptr;
  const int status = bridgeOpener_(BRINDLEX_HOSTED_BRIDGE_KIND_VST3, pluginId.c_str(), pluginName.c_str(), instanceKey.c_str(),
                                   nullptr, withDocument ? static_cast<const uint8_t*>(record.bridgeIdentities.getData()) : nullptr,
                                   withDocument ? record.bridgeIdentities.getSize() : 0, list.data(), list.size(), &opened);
  // A handle may come back together with an error status; it is freed here because bridge_ has not
  // taken it over.
  if (status != BRINDLEX_HOSTED_BRIDGE_OK || opened == nullptr) {
    if (opened != nullptr) brindlex_hosted_bridge_free(opened);
    const juce::String detail = bridgeErrorText();
    lastError_ = "The VST3 canonical parameter bridge could not be created.";
    if (detail.isNotEmpty()) lastError_ << " " << detail;
    return;
  }
  // The calls below read bridge_, so it must own the handle first.
  bridge_.reset(opened);
  refreshSavedIdentities();
  // Opened for instruments alone; with capture_ null, process does no preview work.
  if (description_.isInstrument) capture_.reset(brindlex_hosted_bridge_capture_open(bridge_.get()));
  // Both start at the program now selected, so the first poll does not report it as a change.
  lastProgram_ = currentProgram_ = instance_->getCurrentProgram();
  (void)publishProgramList();
  const auto& favorites = record.presetFavorites;
  // Favorites that cannot be restored leave the bridge open and working; the error text is the
  // sole sign.
  if (brindlex_hosted_bridge_restore_favorites(bridge_.get(), static_cast<const uint8_t*>(favorites.getData()),
                                               favorites.getSize()) != BRINDLEX_HOSTED_BRIDGE_OK) {
    lastError_ = "The saved project preset favorites are invalid.";
  }
}

// The audio handle and the capture both come from the bridge, so they go first.
void JuceVst3NestedAdapter::freeBridge() {
  giveBackAudioBridge();
  capture_.reset();
  bridge_.reset();
}

void JuceVst3NestedAdapter::giveBackAudioBridge() {
  // The exchange empties the slot before the release, so the handle cannot be given back twice and
  // the next poll finds no audio bridge.
  BrindlexHostedAudioBridge* audio = audioBridge_.exchange(nullptr);
  // The handle is freed whatever the answer; a bridge that refuses it restarts on its own.
  if (audio != nullptr) (void)brindlex_hosted_bridge_release_audio(bridge_.get(), audio);
}

void JuceVst3NestedAdapter::refreshSavedIdentities() {
  saved_.bridgeIdentities = takeBytes(brindlex_hosted_bridge_save_identities(bridge_.get()));
}

juce::String JuceVst3NestedAdapter::instanceIdentity() const {
  if (bridge_ == nullptr) return {};
  // Room for 32 characters and a closing zero. Any other length gives an empty identity, also when
  // no bridge is open.
  std::array<char, 33> buffer{};
  const size_t length = brindlex_hosted_bridge_plugin_identity(bridge_.get(), buffer.data(), buffer.size());
  return length == 32 ? juce::String::fromUTF8(buffer.data(), 32) : juce::String();
}

// The regular control call: passes on a program change, fills requests, then runs the bridge tick
// if audio is active. False comes from a failed tick alone; a pending parameter refresh returns
// true without one.
bool JuceVst3NestedAdapter::pollHostRequests(HostRequests& requests) {
  if (programChanged_.exchange(false)) {
    lastProgram_ = instance_->getCurrentProgram();
    // The list is published before the activity, so the number sent refers to current names. If
    // publishing fails, -1 is kept as the current program.
    const int program = publishProgramList() ? lastProgram_ : -1;
    if (description_.isInstrument && capture_ != nullptr && presetChannel_ != nullptr) {
      presetChannel_->setActivity(program == currentProgram_ ? -1 : program);
    }
    currentProgram_ = program;
  }
  requests = HostRequests{};
  // Reading the flag also clears it, so one refresh is announced once.
  requests.parametersChanged = parametersChanged_ ? 1 : 0;
  parametersChanged_ = false;
  if (parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0) return true;
  // Pairs with the release store in activate, so the handle's contents are visible along with the
  // pointer.
  BrindlexHostedAudioBridge* audio = audioBridge_.load(std::memory_order_acquire);
  // Without active audio no tick runs; this branch serves a bridge that needs recovery.
  if (audio == nullptr) {
    // An exchange that failed while the plugin was active starts again here once its turn comes.
    if (bridge_ != nullptr && brindlex_hosted_bridge_recover(bridge_.get(), nullptr) == 1) {
      BrindlexHostedAudioBridge* lent = nullptr;
      // The handle is borrowed just long enough to send all current values and goes back at once,
      // so activate can take it later.
      if (brindlex_hosted_bridge_take_audio(bridge_.get(), &lent) == BRINDLEX_HOSTED_BRIDGE_OK && lent != nullptr) {
        (void)observeEveryValue(lent);
        (void)brindlex_hosted_bridge_release_audio(bridge_.get(), lent);
      }
    }
    return true;
  }
  return runControlTick(audio);
}

// Runs one whole tick that sends each parameter's current value, changed or not. A recovered
// exchange needs this because its slots hold old values.
bool JuceVst3NestedAdapter::observeEveryValue(BrindlexHostedAudioBridge* audio) {
  if (brindlex_hosted_bridge_tick_begin(audio) != BRINDLEX_HOSTED_BRIDGE_OK) return false;
  for (size_t index = 0; index < juceParameters_.size(); ++index) {
    if (juceToId_[index] < 0) continue;
    (void)brindlex_hosted_bridge_tick_observe(audio, static_cast<uint32_t>(juceToId_[index]),
                                              clamp01(juceParameters_[index]->getValue()));
  }
  return brindlex_hosted_bridge_tick_commit(audio) == BRINDLEX_HOSTED_BRIDGE_OK;
}

// One exchange with the bridge: apply its commands to the plugin, send back the values seen, then
// commit. The commands come first, so values they set can go out in the same tick when a listener
// reports them.
bool JuceVst3NestedAdapter::runControlTick(BrindlexHostedAudioBridge* audio) {
  if (brindlex_hosted_bridge_tick_begin(audio) != BRINDLEX_HOSTED_BRIDGE_OK) {
    lastError_ = "The VST3 canonical parameter bridge could not begin its control tick.";
    return false;
  }
  // A 65th command waits for the next tick.
  for (int taken = 0; taken < kBridgeCommandsPerTick; ++taken) {
    BrindlexHostedBridgeCommand command{};
    // A zero result means the queue is empty.
    if (brindlex_hosted_bridge_tick_next_command(audio, &command) == 0) break;
    const int juceIndex = juceIndexOfId(command.native_id);
    // A command for an id that is unknown or shared by several parameters is skipped, yet it uses
    // up one of this tick's turns.
    if (juceIndex < 0) continue;
    auto* parameter = juceParameters_[static_cast<size_t>(juceIndex)];
    // The kind outranks the flag: an end without value leaves the parameter alone even if a value
    // is marked as present.
    const bool hasValue =
        (command.flags & BRINDLEX_HOSTED_COMMAND_HAS_VALUE) != 0 && command.kind != BRINDLEX_HOSTED_COMMAND_END_WITHOUT_VALUE;
    // JUCE's setValue tells no listener, so the value is set before a gesture's edge (whose event
    // carries the current value) and a plain value is told to the DAW side here; else the DAW would
    // keep showing the old value.
    if (hasValue) parameter->setValue(clamp01(command.value));
    // Gesture edges reach the DAW through parameterGestureChanged, which JUCE calls from here;
    // only a plain value needs notePluginValue.
    if (command.kind == BRINDLEX_HOSTED_COMMAND_BEGIN) {
      parameter->beginChangeGesture();
    } else if (command.kind == BRINDLEX_HOSTED_COMMAND_VALUE && hasValue) {
      notePluginValue(static_cast<size_t>(juceIndex), command.value);
    }
    // Closes the gesture after the value has been set, so the end event carries the final value.
    if (command.kind == BRINDLEX_HOSTED_COMMAND_END || command.kind == BRINDLEX_HOSTED_COMMAND_END_WITHOUT_VALUE) {
      parameter->endChangeGesture();
    }
  }
  // At most as many values as there are parameters: one that keeps changing waits for the next tick.
  for (size_t taken = 0; observations_ != nullptr && taken < observedIds_.size(); ++taken) {
    // Each drain gives a parameter's position and value, and the position leads to its id through
    // observedIds_.
    const auto observed = observations_->param_mailbox_drain(*observationReader_);
    if (!observed) break;
    (void)brindlex_hosted_bridge_tick_observe(audio, observedIds_[observed->position], observed->value);
  }
  if (brindlex_hosted_bridge_tick_commit(audio) != BRINDLEX_HOSTED_BRIDGE_OK) {
    // A failed exchange starts again with fresh slots holding the values it was registered with,
    // so every current value goes out afresh.
    if (brindlex_hosted_bridge_recover(bridge_.get(), audio) == 1 && observeEveryValue(audio)) {
      // Only the commit error is withdrawn, so an unrelated message survives the recovery.
      if (lastError_ == kTickCommitFailed) lastError_.clear();
      return true;
    }
    lastError_ = kTickCommitFailed;
    return false;
  }
  return true;
}

// Both flags are read into locals before they are joined; with a direct || a set plugin flag would
// skip the second call and leave the favorites flag standing until later.
bool JuceVst3NestedAdapter::takeProjectDirty() {
  const bool plugin = projectDirty_.exchange(false);
  const bool favorites = bridge_ != nullptr && brindlex_hosted_bridge_take_dirty(bridge_.get()) != 0;
  return plugin || favorites;
}

// =============================================================================================
// audio
// =============================================================================================

bool JuceVst3NestedAdapter::activate(double sampleRate, int maximumBlock, int inputChannels, int outputChannels, bool offline) {
  // Any earlier activation is undone first, so activate may be called twice in a row and a failure
  // below leaves the adapter inactive.
  giveBackAudioBridge();
  if (active_) instance_->releaseResources();
  active_ = false;
  preparedBlock_ = 0;
  // Written as a negated test so that a NaN rate is refused as well.
  if (instance_ == nullptr || !(sampleRate > 0) || maximumBlock <= 0) return false;
  VST3BusLayout layout;
  if (!negotiateVst3Buses(*instance_, description_.isInstrument, effectOnly_, inputChannels, outputChannels, layout, lastError_)) {
    return false;
  }
  // The plugin works in place, with inputs and outputs in the same channels, so the larger of the
  // two totals is enough: 4 in and 2 out need 4.
  const int busChannels = std::max(layout.totalInputs, layout.totalOutputs);
  if (busChannels < 1 || busChannels > kBusChannelLimit || maximumBlock > kBusBlockLimit ||
      int64_t{maximumBlock} * busChannels > kBusSampleLimit) {
    lastError_ = "The hosted VST3 audio layout exceeds the bounded internal bus-buffer capacity.";
    return false;
  }
  layout_ = layout;
  // Kept so process can tell a stereo host from a mono one when the plugin's output is mono.
  hostOutputs_ = outputChannels;
  // A view of 32 or more channels would have JUCE allocate its pointer table in every block; such a
  // layout goes through the bus buffer, whose table is made here.
  busBufferNeeded_ = busChannels >= 32 ||
                     !(layout.mainInputs == layout.totalInputs && layout.mainOutputs == layout.totalOutputs &&
                       layout.mainInputs == layout.mainOutputs && outputChannels == layout.mainOutputs);
  // In-place work needs equal main input and output, no auxiliary channels and the same output
  // count at the host. A stereo effect on a stereo host qualifies; an instrument with 0 in and 2
  // out goes through the bus buffer.
  if (busBufferNeeded_) {
    busBuffer_.setSize(busChannels, maximumBlock, false, true, true);
    busBuffer_.clear();
    busBufferCleared_ = true;
  }
  // Room for a view of any host buffer this block size can bring, so no block allocates.
  viewPointers_.assign(static_cast<size_t>(busChannels), nullptr);
  // The render mode, rate and block size are set ahead of prepareToPlay, so the plugin prepares
  // for the mode it will run in.
  instance_->setNonRealtime(offline);
  instance_->setRateAndBufferSizeDetails(sampleRate, maximumBlock);
  instance_->prepareToPlay(sampleRate, maximumBlock);
  // The handle is taken once the plugin is prepared. If that fails, the preparation is undone, as
  // active_ is still false and deactivate would not release it.
  if (bridge_ != nullptr) {
    BrindlexHostedAudioBridge* audio = nullptr;
    if (brindlex_hosted_bridge_take_audio(bridge_.get(), &audio) != BRINDLEX_HOSTED_BRIDGE_OK || audio == nullptr) {
      instance_->releaseResources();
      lastError_ = "The VST3 canonical parameter bridge could not activate.";
      return false;
    }
    audioBridge_.store(audio, std::memory_order_release);
  }
  // Changes made before activation then do not count as a change during the first captured block.
  generationSeen_ = stateGeneration_.load();
  // process refuses blocks larger than this, which keeps it within the buffers sized above.
  preparedBlock_ = maximumBlock;
  active_ = true;
  // A bridge-creation error stays visible while there is no bridge.
  if (descriptors_.empty() || bridge_ != nullptr) lastError_.clear();
  return true;
}

void JuceVst3NestedAdapter::deactivate() {
  // The bridge handle goes back first, so later polls take the branch without audio.
  giveBackAudioBridge();
  if (active_) instance_->releaseResources();
  active_ = false;
  preparedBlock_ = 0;
}

// real-time
bool JuceVst3NestedAdapter::process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead*) {
  // False means the plugin did not process the block: inactive, a parameter list out of date, an
  // empty block, one larger than prepared, or too few host channels.
  const int samples = audio.getNumSamples();
  if (!active_ || instance_ == nullptr || parameterInfoChanged_.load() != 0 || refreshBusy_.load() != 0 || samples <= 0 ||
      samples > preparedBlock_) {
    return false;
  }
  // The preview capture sees the block's notes and whether outside audio came in.
  const bool previewing = capture_ != nullptr && brindlex_hosted_bridge_capture_armed(capture_.get()) != 0;
  // A buffer marked as cleared is known to be silent, which saves the peak scan; without a main
  // input, outside audio cannot reach the plugin.
  if (previewing && layout_.mainInputs > 0 && !audio.hasBeenCleared()) {
    float peak = 0;
    for (int channel = 0; channel < audio.getNumChannels(); ++channel) peak = std::max(peak, audio.getMagnitude(channel, 0, samples));
    // The instrument is not playing alone: what it recorded is not its preview.
    if (peak > kPreviewSilence) brindlex_hosted_bridge_capture_cancel(capture_.get());
  }
  // Before the plugin runs: it may leave its own MIDI output in the buffer.
  const PreviewNotes notes = previewing ? scanPreviewNotes(midi) : PreviewNotes{};
  // Taken before the plugin runs, so changes queued since the last block take effect in this one.
  drainHostChanges();
  const int hostChannels = audio.getNumChannels();
  const int busChannels = std::max(layout_.totalInputs, layout_.totalOutputs);
  // Three ways to run: through the bus buffer, directly in the host's buffer, or in a view of its
  // first channels when the host brings more than the plugin uses.
  if (busBufferNeeded_) {
    juce::AudioBuffer<float>& bus = busBuffer_;
    if (bus.getNumSamples() != samples) {
      // Re-laid out within the storage sized at activation: no allocation, content undefined.
      bus.setSize(bus.getNumChannels(), samples, false, false, true);
      busBufferCleared_ = false;
    }
    // Auxiliary inputs and unused channels must be silent, and the buffer still holds the last
    // block's output. The flag avoids clearing twice when nothing has been written since
    // activation.
    if (!busBufferCleared_) {
      bus.clear();
      busBufferCleared_ = true;
    }
    // Just the main input is copied; the remaining bus channels keep the silence from the clear.
    const int copiedIn = std::min(layout_.mainInputs, hostChannels);
    // A host buffer marked as cleared needs no copy, as the bus is already silent.
    if (!audio.hasBeenCleared()) {
      for (int channel = 0; channel < copiedIn; ++channel) {
        bus.copyFrom(channel, 0, audio, channel, 0, samples);
        busBufferCleared_ = false;
      }
    }
    instance_->processBlock(bus, midi);
    busBufferCleared_ = false;
    const int copiedOut = std::min(layout_.mainOutputs, hostChannels);
    for (int channel = 0; channel < copiedOut; ++channel) audio.copyFrom(channel, 0, bus, channel, 0, samples);
    // A mono plugin on a stereo host: the loop above wrote channel 0, and the same signal goes to
    // channel 1, so both sides sound.
    if (layout_.mainOutputs == 1 && hostOutputs_ == 2 && hostChannels > 1) audio.copyFrom(1, 0, bus, 0, 0, samples);
  } else if (hostChannels == busChannels) {
    instance_->processBlock(audio, midi);
  } else if (hostChannels < busChannels) {
    // The plugin would read or write channels the host did not supply.
    return false;
  } else {
    // The pointer table was sized at activation.
    for (int channel = 0; channel < busChannels; ++channel) viewPointers_[static_cast<size_t>(channel)] = audio.getWritePointer(channel);
    juce::AudioBuffer<float> view(viewPointers_.data(), busChannels, samples);
    instance_->processBlock(view, midi);
  }
  // Runs once audio holds the plugin's output, whichever way was used, with the notes read before
  // the plugin could change the MIDI buffer.
  if (previewing) capturePreview(audio, notes);
  // A block has now run since the last program selection, so the confirmation need not wait out
  // the settle time.
  programSetWhileActive_.store(false);
  return true;
}

// real-time
JuceVst3NestedAdapter::PreviewNotes JuceVst3NestedAdapter::scanPreviewNotes(const juce::MidiBuffer& midi) noexcept {
  // Finds the offsets of the block's first note-on and first note-off. The event limit bounds the
  // work on the audio thread: a 513th event marks the block too dense and ends the scan.
  PreviewNotes notes;
  int events = 0;
  for (const auto metadata : midi) {
    if (++events > kPreviewMidiScanLimit) {
      notes.tooDense = true;
      return notes;
    }
    // Note messages are three bytes long, and a negative position would turn into a huge unsigned
    // offset.
    if (metadata.numBytes != 3 || metadata.samplePosition < 0) continue;
    // Drops the channel, so 0x93 is read as 0x90. A note-on with velocity 0 fails the first test
    // below and counts as a note-off, as MIDI defines it.
    const uint8_t status = metadata.data[0] & 0xF0;
    const auto offset = static_cast<uint32_t>(metadata.samplePosition);
    if (status == 0x90 && metadata.data[2] > 0) {
      if (notes.firstNoteOn == PreviewNotes::kNone) notes.firstNoteOn = offset;
    } else if (status == 0x80 || status == 0x90) {
      if (notes.firstNoteOff == PreviewNotes::kNone) notes.firstNoteOff = offset;
    }
  }
  return notes;
}

// real-time
void JuceVst3NestedAdapter::capturePreview(const juce::AudioBuffer<float>& audio, const PreviewNotes& notes) noexcept {
  BrindlexHostedCapture* capture = capture_.get();
  const uint64_t generation = stateGeneration_.load();
  // Comparing with the previous captured block shows whether the state changed in between; the new
  // number is stored at once, so one change cancels one capture.
  const bool samePreset = generation == generationSeen_;
  generationSeen_ = generation;
  // Too many events to read, or a program or state change during the block: not one sound's preview.
  if (notes.tooDense || !samePreset) {
    brindlex_hosted_bridge_capture_cancel(capture);
    return;
  }
  const int channels = audio.getNumChannels();
  if (channels <= 0) return;
  const float* left = audio.getReadPointer(0);
  // A mono plugin or a single host channel supplies the same samples for both sides.
  const float* right = layout_.mainOutputs >= 2 && channels >= 2 ? audio.getReadPointer(1) : left;
  brindlex_hosted_bridge_capture_push(capture, static_cast<int>(instance_->getSampleRate()), left, right,
                                      static_cast<uint64_t>(audio.getNumSamples()), notes.firstNoteOn, notes.firstNoteOff);
}

// real-time
void JuceVst3NestedAdapter::reset() {
  if (instance_ != nullptr) instance_->reset();
}

// A negative latency reported by the plugin becomes 0.
int JuceVst3NestedAdapter::latencySamples() const { return std::max(0, instance_->getLatencySamples()); }

uint32_t JuceVst3NestedAdapter::tailSamples() const {
  const double rate = instance_->getSampleRate();
  if (!(rate > 0)) return 0;
  // Seconds times rate, so a 2 second tail at 48000 Hz gives 96000 samples. A negative or
  // non-finite tail gives 0, and one too long for 32 bits is held at the largest value, because
  // the cast would otherwise be undefined.
  const double tail = instance_->getTailLengthSeconds() * rate;
  if (!std::isfinite(tail) || tail <= 0) return 0;
  return tail >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(tail);
}

// =============================================================================================
// state and editor
// =============================================================================================

NestedPluginSavedState& JuceVst3NestedAdapter::captureSavedState(NestedPluginSavedState& record) {
  // Renews the favorites, plugin state and identities in saved_ and then copies the whole record
  // out, so the adapter's own record stays current as well.
  saved_.presetFavorites = takeBytes(brindlex_hosted_bridge_save_favorites(bridge_.get()));
  juce::MemoryBlock state;
  instance_->getStateInformation(state);
  saved_.opaqueState = std::move(state);
  refreshSavedIdentities();
  record = saved_;
  return record;
}

NestedPluginSavedState& JuceVst3NestedAdapter::refreshSavedBindings(NestedPluginSavedState& record) {
  // The light version of captureSavedState: it leaves out the plugin's state, which can be costly
  // to write, and does not alter saved_.
  record = saved_.copyWithoutState();
  record.bridgeIdentities = takeBytes(brindlex_hosted_bridge_save_identities(bridge_.get()));
  record.presetFavorites = takeBytes(brindlex_hosted_bridge_save_favorites(bridge_.get()));
  return record;
}

bool JuceVst3NestedAdapter::captureFreshState(NestedPluginSavedState& record, juce::String& error) {
  // record is overwritten even when the check below fails, so the caller should use it on true
  // alone.
  captureSavedState(record);
  if (record.bundlePath.isEmpty() || record.pluginId.isEmpty() || record.opaqueState.isEmpty() || record.bridgeIdentities.isEmpty()) {
    error = "The hosted instrument did not provide a complete state. Mode unchanged.";
    return false;
  }
  return true;
}

bool JuceVst3NestedAdapter::createEditor(void*, double, EditorSize& size) {
  // One editor at a time; a second request fails until closeEditor has run. The two unnamed
  // arguments play no part here.
  if (editor_ != nullptr || instance_ == nullptr || !instance_->hasEditor()) return false;
  report(stageReporter_, "vendor editor construction");
  // The adapter owns the editor from here on and must tell the instance before it deletes it,
  // which closeEditor does.
  editor_.reset(instance_->createEditorIfNeeded());
  if (editor_ == nullptr) return false;
  editor_->setVisible(true);
  size = EditorSize{editor_->getWidth(), editor_->getHeight(), editor_->isResizable()};
  return true;
}

bool JuceVst3NestedAdapter::resizeEditor(int width, int height, EditorSize& size) {
  if (editor_ == nullptr) return false;
  // An editor of fixed size is left alone, and the call still succeeds: the caller must go by the
  // size returned, not the one it asked for. Sizes below 1 are raised to 1.
  if (editor_->isResizable()) editor_->setSize(std::max(width, 1), std::max(height, 1));
  size = EditorSize{editor_->getWidth(), editor_->getHeight(), editor_->isResizable()};
  return true;
}

void JuceVst3NestedAdapter::setEditorVisible(bool visible) {
  if (editor_ != nullptr) editor_->setVisible(visible);
}

void JuceVst3NestedAdapter::closeEditor() {
  // The instance must drop its pointer to the editor while the editor still exists, so this comes
  // before the reset.
  if (editor_ != nullptr) instance_->editorBeingDeleted(editor_.get());
  editor_.reset();
}

// =============================================================================================
// programs and presets
// =============================================================================================

void JuceVst3NestedAdapter::setPresetChannel(std::unique_ptr<Vst3PresetChannel> channel) {
  // A new channel knows nothing of the earlier list, so the cached names are dropped and the list
  // is published again at once. A null channel ends the publishing.
  presetChannel_ = std::move(channel);
  programNames_.clear();
  programAttributes_.clear();
  programsPublished_ = false;
  (void)publishProgramList();
}

bool JuceVst3NestedAdapter::publishProgramList() {
  // True means the channel took the current list. False covers a missing channel, an insert, an
  // instance without a VST3 interface and a refusal; callers then treat program numbers as
  // unusable.
  if (presetChannel_ == nullptr || effectOnly_ || instance_ == nullptr) return false;
  const int programCount = instance_->getNumPrograms();
  // Names are limited to the list limit, while the plugin's own count is passed along unlimited,
  // so the channel is given both numbers.
  const int count = std::clamp(programCount, 0, kProgramListLimit);
  juce::StringArray names;
  for (int program = 0; program < count; ++program) names.add(vst3ProgramName(instance_->getProgramName(program), description_));
  const bool hasExtension = withVst3Client(*instance_, [&](const juce::ExtensionsVisitor::VST3Client& client) {
    // A .vstpreset's header holds the component's class id as 32 hexadecimal characters; the class
    // never changes, so the plugin's whole state is written out for it once.
    if (classId_.isEmpty()) {
      // The header begins with the four letters VST3 and a four-byte version, so the class id
      // starts at byte 8 and the block must hold at least 8 + 32 = 40 bytes.
      const juce::MemoryBlock preset = client.getPreset();
      if (preset.getSize() >= 40 && std::memcmp(preset.getData(), "VST3", 4) == 0) {
        classId_ = juce::String::fromUTF8(static_cast<const char*>(preset.getData()) + 8, 32);
      }
    }
    // Reports that the interface exists, not that a class id was found; the id may still be empty
    // when the list is published.
    return true;
  });
  if (!hasExtension) return false;
  const juce::String& classId = classId_;
  // The attribute list is rebuilt when the names change, so it keeps one entry per name.
  if (!programsPublished_ || names != programNames_) {
    // JUCE's hosting does not reach the plugin's program attributes: each program's three are empty.
    programAttributes_.clear();
    for (int program = 0; program < count; ++program) programAttributes_.add("||");
    programNames_ = names;
  }
  programsPublished_ = presetChannel_->publishPrograms(classId, programNames_, programAttributes_, programCount);
  return programsPublished_;
}

// In JUCE's order and not clamped, for exact comparison; parameters without an id are included, so
// a change in one of them is noticed too.
std::vector<float> JuceVst3NestedAdapter::currentValues() const {
  std::vector<float> values;
  values.reserve(juceParameters_.size());
  for (auto* parameter : juceParameters_) values.push_back(parameter->getValue());
  return values;
}

// The sound counts as changed if any value differs, the number of parameters differs, or the
// plugin reported a program or other state change since confirmApplied. The generation catches
// changes that no parameter shows.
bool JuceVst3NestedAdapter::soundChangedSinceApply() const {
  const std::vector<float> values = currentValues();
  if (values.size() != confirmedSnapshot_.size() || stateGeneration_.load() != generationApplied_) return true;
  for (size_t index = 0; index < values.size(); ++index) {
    // NaN on either side counts as a change.
    if (!(values[index] == confirmedSnapshot_[index])) return true;
  }
  return false;
}

// Takes the present sound as the new baseline. A snapshot left from a save is void afterwards,
// since a later commit would put back an older baseline.
void JuceVst3NestedAdapter::confirmApplied() {
  confirmedSnapshot_ = currentValues();
  generationApplied_ = stateGeneration_.load();
  pendingSnapshotValid_ = false;
}

// Compares the list with one taken before a load, by object and id. Unlike parameterListDiffers it
// ignores names and does not depend on the built tables.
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

bool JuceVst3NestedAdapter::readBackParameters() {
  // The loop goes on after a refused value, so the DAW and the bridge still get all current values
  // even when the result is false.
  bool confirmed = true;
  for (size_t index = 0; index < juceParameters_.size(); ++index) {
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

// Tells the caller whether audio must stop before applyPendingPreset can act. Comparing,
// committing and selecting a program run while audio is active.
bool JuceVst3NestedAdapter::presetNeedsDeactivation() const {
  if (presetChannel_ == nullptr) return false;
  switch (presetChannel_->pendingOperation()) {
    case Vst3PresetChannel::kSave:
    case Vst3PresetChannel::kLoadState:
    case Vst3PresetChannel::kProgramDrop:
    case Vst3PresetChannel::kLoadPresetFile:
    case Vst3PresetChannel::kLoadVendorPreset: return true;
    case Vst3PresetChannel::kProgramConfirm: {
      const double elapsed = juce::Time::getMillisecondCounterHiRes() - programSetTime_;
      // For a selection made while audio ran, with no block since: at 100 ms the answer is false,
      // at 300 ms it is true once the values have settled, and from 8000 ms it is true in any
      // case, so the step can end with a verdict.
      if (elapsed >= kProgramConfirmDeadline) return true;
      return (elapsed >= kProgramSettleTime || !programSetWhileActive_.load()) && presetChannel_->valuesSettled();
    }
    default: return false;
  }
}

// Carries out the channel's pending operation. Failures are told through the channel and still
// return true; false is kept for a load whose changed parameters could not be registered, which
// stops the track.
bool JuceVst3NestedAdapter::applyPendingPreset() {
  if (presetChannel_ == nullptr || instance_ == nullptr) return true;
  Vst3PresetChannel& channel = *presetChannel_;
  const int operation = channel.pendingOperation();
  if (operation == Vst3PresetChannel::kNone) return true;
  channel.markPhase(Vst3PresetChannel::kApplying);
  const auto fail = [&](const juce::String& text) { channel.finish(nullptr, 0, text); };

  switch (operation) {
    case Vst3PresetChannel::kCompare: {
      // The answer to a comparison is a single byte, 1 for changed.
      const uint8_t changed = soundChangedSinceApply() ? 1 : 0;
      channel.finish(&changed, 1, {});
      return true;
    }
    case Vst3PresetChannel::kCommit:
      // Saving is done in two steps: kSave keeps a snapshot, and this commit makes it the
      // baseline. Changes made between the two still count as changes, because the snapshot dates
      // from the save.
      if (pendingSnapshotValid_) {
        confirmedSnapshot_ = pendingSnapshot_;
        generationApplied_ = generationSaved_;
      }
      pendingSnapshotValid_ = false;
      channel.finish(nullptr, 0, {});
      return true;
    case Vst3PresetChannel::kProgramDrop:
    case Vst3PresetChannel::kProgramSelect:
    case Vst3PresetChannel::kProgramConfirm: applyProgramStep(operation); return true;
    case Vst3PresetChannel::kSave:
    case Vst3PresetChannel::kLoadState:
    case Vst3PresetChannel::kLoadPresetFile:
    case Vst3PresetChannel::kLoadVendorPreset: break;
    default: return true;
  }
  // The operations left here read or replace the plugin's whole state, which must not happen while
  // blocks are processed.
  if (active_) {
    fail("Preset state operation requires deactivation.");
    return true;
  }
  if (operation == Vst3PresetChannel::kSave) {
    // Voided first, so a save refused for its size leaves nothing for a later commit to adopt.
    pendingSnapshotValid_ = false;
    juce::MemoryBlock state;
    instance_->getStateInformation(state);
    if (state.getSize() > kPresetStateLimit) {
      fail("Native state exceeds the 8 MiB preset bound; preset was not saved.");
      return true;
    }
    // Values and generation are taken right after the state, so the snapshot describes the sound
    // in the saved bytes.
    pendingSnapshot_ = currentValues();
    generationSaved_ = stateGeneration_.load();
    pendingSnapshotValid_ = true;
    channel.finish(state.getData(), state.getSize(), {});
    return true;
  }

  // For a load the channel's result holds the bytes to apply. They are checked before the plugin
  // is touched.
  const juce::MemoryBlock block = channel.result();
  if (block.isEmpty() || block.getSize() > kPresetStateLimit) {
    fail("No valid managed state was supplied.");
    return true;
  }
  // Noted before the load, because the load may make the plugin replace its parameter list.
  std::vector<juce::AudioProcessorParameter*> before;
  std::vector<int64_t> idsBefore;
  for (auto* parameter : instance_->getParameters()) {
    before.push_back(parameter);
    idsBefore.push_back(vst3IdOf(parameter));
  }
  // JUCE's loads bring the controller in line with the component's state and re-read every value.
  if (operation == Vst3PresetChannel::kLoadState) {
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
  }

  channel.markPhase(Vst3PresetChannel::kRefreshing);
  // Either sign is enough: the comparison finds replaced objects or changed ids, the flag a change
  // the listener noticed. The flag is then set in both cases, as refreshMetadata does nothing
  // without it.
  if (parameterObjectsChanged(before, idsBefore) || parameterInfoChanged_.load() != 0) {
    parameterInfoChanged_.store(1);
    if (!refreshMetadata()) {
      fail("State was applied, but changed parameter metadata could not be registered. This track is stopped.");
      return false;
    }
  }
  (void)publishProgramList();
  // DAW changes queued before the load belong to the old sound and would overwrite the values just
  // loaded.
  discardHostChanges();
  if (!readBackParameters()) {
    fail("State was applied but parameter readback was not confirmed.");
    return true;
  }
  // The loaded sound becomes the baseline once its values have been read back.
  confirmApplied();
  channel.finish(nullptr, 0, {});
  return true;
}

void JuceVst3NestedAdapter::applyProgramStep(int operation) {
  Vst3PresetChannel& channel = *presetChannel_;
  const double now = juce::Time::getMillisecondCounterHiRes();
  if (operation == Vst3PresetChannel::kProgramConfirm) {
    // Confirming waits for deactivation; presetNeedsDeactivation tells the caller when to bring it
    // about.
    if (active_) return;
    const double elapsed = now - programSetTime_;
    // Waits, within the deadline, for a selection made while audio ran to settle and for the values.
    if (elapsed < kProgramConfirmDeadline &&
        ((programSetWhileActive_.load() && elapsed < kProgramSettleTime) || !channel.valuesSettled())) {
      return;
    }
  }
  const juce::String bankChanged = "The program bank changed. Refresh and select the sound again.";
  // The list is published afresh before each step, so the chosen number is checked against the
  // programs the plugin has now.
  if (!publishProgramList()) {
    channel.finish(nullptr, 0, bankChanged);
    return;
  }
  const int index = channel.commitProgram();
  if (index < 0 || index >= programNames_.size()) {
    channel.finish(nullptr, 0, bankChanged);
    return;
  }
  // Clears DAW changes that were queued for the old sound, ahead of the selection.
  if (operation == Vst3PresetChannel::kProgramDrop) {
    discardHostChanges();
    return;
  }
  if (operation == Vst3PresetChannel::kProgramSelect) {
    instance_->setCurrentProgram(index);
    // The time and the audio state at the selection decide how long the confirmation waits.
    programSetTime_ = now;
    programSetWhileActive_.store(active_);
    return;
  }
  channel.markPhase(Vst3PresetChannel::kRefreshing);
  // Past the deadline this can be reached with unsettled values, so both conditions are tested
  // again before the program counts as applied.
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

// Applies a vendor preset to one of the known kind 0 classes and reports true only when the
// plugin's own state shows it afterwards.
bool JuceVst3NestedAdapter::applyVendorPreset(const juce::MemoryBlock& bytes) {
  if (!matchesKnownVst3Plugin(0, description_) || bytes.isEmpty() || bytes.getSize() > kVendorPresetLimit) return false;
  return withVst3Client(*instance_, [&](const juce::ExtensionsVisitor::VST3Client& client) {
    // Refused before the plugin is touched.
    const auto document = parseVendorPreset(bytes.getData(), bytes.getSize(), description_.name);
    if (document == nullptr) return false;
    // The file is built from the plugin's current preset together with the parsed document; an
    // empty result stops here, before anything is loaded.
    const juce::MemoryBlock file = buildVendorPresetFile(client.getPreset(), *document);
    if (file.isEmpty() || !client.setPreset(file)) return false;
    // An accepted preset is not yet proof, so the state is read back and searched for the preset
    // by its name.
    juce::MemoryBlock state;
    instance_->getStateInformation(state);
    return componentStateHoldsPreset(state.getData(), state.getSize(), description_.name, document->getStringAttribute("presetName"));
  });
}

}  // namespace brindlex::processor
