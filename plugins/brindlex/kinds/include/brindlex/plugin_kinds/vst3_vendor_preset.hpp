#pragma once
// The checks of the vendor preset path of a few known VST3 effects: the preset document a preset
// service hands over, and the search of the plugin's component state for the preset it confirms.
// Both read outside bytes: every length is bounded by the bytes that remain.

#include <juce_core/juce_core.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace brindlex::plugin_kinds {

inline constexpr size_t kVendorPresetLimit = 131072;
inline constexpr size_t kComponentStateScanLimit = 2097152;

// The preset document when the bytes are one the plugin named pluginName may take; null otherwise.
std::unique_ptr<juce::XmlElement> parseVendorPreset(const void* data, size_t size, const juce::String& pluginName);

// Whether the component state (the plugin's state as JUCE's binary XML, whose "IComponent" child
// holds the component's bytes in Base64) carries a preset document of the plugin with this name.
bool componentStateHoldsPreset(const void* state, size_t size, const juce::String& pluginName, const juce::String& presetName);

// A .vstpreset that gives the plugin the document as its component state: the header and class id
// of the plugin's current preset (its first 40 bytes), the chunk list's offset, the document in
// JUCE's binary XML form, then a one-entry chunk list. Empty when the current preset is not one (48
// bytes or fewer, or not beginning "VST3").
juce::MemoryBlock buildVendorPresetFile(const juce::MemoryBlock& currentPreset, const juce::XmlElement& document);

}  // namespace brindlex::plugin_kinds
