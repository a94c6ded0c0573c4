#pragma once
// The DAW's view of a hosted plugin's parameters: one automatable parameter per parameter of the
// nested plugin, with an ID the DAW can keep across sessions, and what makes that list safe to
// rebuild while the DAW holds on to CLAP ids.

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace brindlex::processor {

// "hosted_" + FNV-1a 64 of the key's UTF-8 bytes (16 lowercase hex digits) + "_" + the parameter
// id (8 lowercase hex digits). The key is the nested plugin's identifier, or "rack:" + slot
// identity + ":" + plugin identifier for a rack insert's parameter.
juce::String makeHostedParameterId(const juce::String& key, uint32_t parameterId);

// What the CLAP side makes of an ID text: its 32-bit hash (h = 31 h + c over the code points).
inline int32_t automationHashOf(const juce::String& idText) { return idText.hashCode(); }

// Where a DAW parameter of a hosted plugin finds its plugin's own texts: the role that holds the
// parameter now (found at each call: a kept list may outlive the plugin it was built for; none
// while the list waits for a rebuild) and its position there. Without one, JUCE's texts stand.
struct HostedTextSource {
  std::function<const NestedParameterRole*()> role;
  int position = -1;
  bool text(float normalized, juce::String& out) const;
  bool value(const juce::String& text, float& normalized) const;
};

// A parameter of the nested plugin as the DAW automates it: normalised 0..1, snapped to the
// plugin's grid when it has steps, shown with the plugin's own text for its own value.
class HostedAutomationParameter final : public juce::AudioParameterFloat {
 public:
  HostedAutomationParameter(const juce::String& idText, const NestedParameterDescriptor& descriptor,
                            std::shared_ptr<std::atomic<uint32_t>> stepCount);
  ~HostedAutomationParameter() override;
  int getNumSteps() const override;
  bool isDiscrete() const override;
  // A metadata change may give the parameter a new grid without rebuilding the list.
  void setStepCount(uint32_t steps) noexcept { stepCount_->store(steps); }
  uint32_t stepCount() const noexcept { return stepCount_->load(); }
  // The normalised value (the float parameter keeps these two private).
  float normalisedValue() const { return static_cast<const juce::AudioProcessorParameter&>(*this).getValue(); }
  void setValueQuietly(float normalised) { static_cast<juce::AudioProcessorParameter&>(*this).setValue(normalised); }
  void setTextSource(HostedTextSource source) { *textSource_ = std::move(source); }

 private:
  HostedAutomationParameter(const juce::String& idText, const NestedParameterDescriptor& descriptor,
                            std::shared_ptr<std::atomic<uint32_t>> stepCount, std::shared_ptr<HostedTextSource> texts);
  std::shared_ptr<std::atomic<uint32_t>> stepCount_;
  std::shared_ptr<HostedTextSource> textSource_;
};

// A rack insert's parameter as the DAW automates it (on the descriptor's grid), with its plugin's
// own texts.
class RackAutomationParameter final : public juce::AudioParameterFloat {
 public:
  RackAutomationParameter(const juce::String& idText, const juce::String& shownName, const NestedParameterDescriptor& descriptor);
  void setTextSource(HostedTextSource source) { *textSource_ = std::move(source); }

 private:
  RackAutomationParameter(const juce::String& idText, const juce::String& shownName, const NestedParameterDescriptor& descriptor,
                          std::shared_ptr<HostedTextSource> texts);
  std::shared_ptr<HostedTextSource> textSource_;
};

// The hosted part of the DAW's list after a rebuild: which descriptors got a DAW parameter.
// Descriptors whose ID would hash onto a CLAP id that is already taken (by Brindlex's own
// parameters or an earlier descriptor) get none, so that the DAW never automates the wrong one;
// the first in descriptor order keeps the id, every time.
struct HostedParameterLayout {
  static constexpr int32_t kNone = -1;
  std::vector<HostedAutomationParameter*> parameters;  // in DAW order; owned by the parameter tree
  std::vector<uint32_t> descriptorPositions;           // for each of them, its descriptor's position
  std::vector<int32_t> hostedIndexOfDescriptor;        // for each descriptor, its parameter or kNone
  std::vector<uint8_t> gestureOpen;                    // a DAW gesture begun by the hosted side
  size_t descriptorCount = 0;                          // the descriptor list it was built for
  size_t collisions = 0;                               // descriptors left out for their id

  // real-time
  int32_t hostedIndexOf(uint32_t descriptorPosition) const noexcept {
    return descriptorPosition < hostedIndexOfDescriptor.size() ? hostedIndexOfDescriptor[descriptorPosition] : kNone;
  }
};

// Builds the hosted parameters of a descriptor list into group, skipping colliding ids; taken
// holds the hashes already in use and receives the new ones.
HostedParameterLayout buildHostedParameters(const std::vector<NestedParameterDescriptor>& descriptors,
                                            const juce::String& pluginIdentifier, std::set<int32_t>& taken,
                                            juce::AudioProcessorParameterGroup& group);

// One DAW parameter of a rack insert, in DAW order.
struct RackParameterBinding {
  juce::String slot;             // the owning insert's slot identity
  uint32_t parameterId = 0;      // the descriptor's id
  uint64_t descriptorPosition = 0;
  juce::AudioParameterFloat* parameter = nullptr;  // owned by the parameter tree
  uint64_t layoutGeneration = 0;  // the host parameter layout counter when it was made
  bool gestureOpen = false;       // a DAW gesture begun by the insert is still open
};

// The status line's note about left-out parameters; empty when none was.
juce::String hostedCollisionNote(size_t collisions);

}  // namespace brindlex::processor
