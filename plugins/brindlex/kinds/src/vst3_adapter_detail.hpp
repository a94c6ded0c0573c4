#pragma once
// What the files of the VST3 kind share: limits, the bridge's error text and bytes, parameter ids
// and step grids, and the plugin's VST3 extension interface.

#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace brindlex::plugin_kinds::vst3_detail {

constexpr int kBusChannelLimit = 256;
constexpr int kBusBlockLimit = 65536;
constexpr int64_t kBusSampleLimit = 4194304;

inline void report(const StageReporter& reporter, const char* stage) {
  if (reporter) reporter(stage);
}

inline bool isBrindlexItself(const juce::PluginDescription& description) {
  return description.name == "Brindlex" && description.manufacturerName.contains("Brindlex");
}

inline juce::AudioChannelSet mainSet(const juce::AudioProcessor::BusesLayout& layout, bool input) {
  const auto& buses = input ? layout.inputBuses : layout.outputBuses;
  return buses.isEmpty() ? juce::AudioChannelSet::disabled() : buses.getReference(0);
}

inline int totalChannels(const juce::Array<juce::AudioChannelSet>& buses) {
  int total = 0;
  for (const auto& set : buses) total += set.size();
  return total;
}

inline float clamp01(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f; }

// Whether a value lies on the grid of a parameter of `steps` values as the bridge reads it.
inline bool onStepGrid(int steps, float value) {
  const double intervals = static_cast<double>(steps - 1);
  const double point = std::round(intervals * static_cast<double>(value));
  return static_cast<float>(point / intervals) == value;
}

// The step count the bridge is told: the parameter's number of values when it is discrete with
// 2..999999 of them, and its default and current value lie on that grid; else 0 (continuous). Some
// plugins declare steps their values do not keep to, and the bridge would refuse the whole list.
inline uint32_t bridgeStepCount(const juce::AudioProcessorParameter& parameter, float defaultValue, float value) {
  const int steps = parameter.getNumSteps();
  if (!parameter.isDiscrete() || steps < 2 || steps > 999999) return 0;
  return onStepGrid(steps, defaultValue) && onStepGrid(steps, value) ? static_cast<uint32_t>(steps) : 0;
}

// The three VST3 program attributes ("MusicalInstrument", "MusicalStyle", "MusicalCharacter") of
// each of the first `count` programs of the unit's program list, joined with "|"; empty texts
// where the plugin gives none, or when its unit information can be reached neither from the
// component nor from a controller that the factory of the plugin's `bundle` makes for it.
juce::StringArray vst3ProgramAttributes(Steinberg::Vst::IComponent* component, const juce::String& bundle, int count);

// Runs work with the instance's VST3 extension interface; false when it has none.
template <typename Work>
inline bool withVst3Client(juce::AudioPluginInstance& instance, Work&& work) {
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
  instance.getExtensions(visitor);
  return visitor.found && visitor.result;
}

constexpr double kProgramConfirmDeadline = 8000;  // ms after the selection
constexpr double kProgramSettleTime = 250;        // ms after a selection made while audio ran

constexpr size_t kBridgeErrorBuffer = 1024;
constexpr int kPreviewMidiScanLimit = 512;
constexpr float kPreviewSilence = 0.0001f;

// The text of the context's failed registration.
inline juce::String bridgeErrorText(const BrindlexHostedBridge* context) {
  std::array<char, kBridgeErrorBuffer> buffer{};
  const size_t length = brindlex_hosted_bridge_last_error(context, buffer.data(), buffer.size());
  return juce::String::fromUTF8(buffer.data(), static_cast<int>(std::min(length, buffer.size() - 1)));
}

// Takes the bytes out of a bridge result and frees it; empty for none.
inline juce::MemoryBlock takeBytes(brindlex_owned_bytes* bytes) {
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
inline int64_t vst3IdOf(juce::AudioProcessorParameter* parameter) {
  auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
  if (hosted == nullptr) return -1;
  const juce::String text = hosted->getParameterID();
  if (text.isEmpty() || text.length() > 10 || !text.containsOnly("0123456789")) return -1;
  const int64_t value = text.getLargeIntValue();
  return value <= int64_t{std::numeric_limits<uint32_t>::max()} ? value : -1;
}

}  // namespace brindlex::plugin_kinds::vst3_detail
