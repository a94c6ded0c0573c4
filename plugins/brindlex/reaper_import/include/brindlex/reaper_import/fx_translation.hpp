#pragma once
// Turning one REAPER effect's identity and state into the record the rack loads: which loaded
// CLAP module offers a plugin id, which VST3 bundle and class a REAPER VST3 identity names, and
// REAPER's base-64 state chunk as the state the hosted plugin restores. A move must not change the
// sound, so anything that cannot be pinned down exactly is refused.

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlex::processor {

using plugin_kinds::kNestedFormatClap;
using plugin_kinds::kNestedFormatVst3;
using plugin_kinds::NestedPluginSavedState;
using plugin_kinds::processorFailure;
using plugin_kinds::ProcessorResult;

// A state chunk's base-64 text and the bytes it decodes to (8 MiB).
inline constexpr int kReaperChunkTextLimit = 11184812;
inline constexpr size_t kReaperStateByteLimit = 8388608;
inline constexpr uint32_t kClapFactoryDescriptorLimit = 4096;
inline constexpr size_t kLoadedModuleLimit = 1024;

// The file of the one loaded module whose CLAP factory offers `pluginId`; empty when none or more
// than one does (two copies of one bundle), or when a module's factory is out of bounds.
juce::String findLoadedClapModule(const juce::String& pluginId);

struct Vst3Ident {
  juce::String modulePath;
  uint32_t classHash = 0;  // JUCE's `uniqueId` of the class
};
// REAPER's VST3 identity "<module path><…{<32 hex digits of the class id>}": the bundle (an
// absolute path ending in ".vst3", any case) and the class id's hash, the four 32-bit words
// folded as h × 31 + word. None when the text has another shape.
std::optional<Vst3Ident> parseVst3Ident(const juce::String& ident);

// REAPER's state chunk as the hosted plugin's own state: a CLAP chunk is the plugin's state as it
// is; a VST3 chunk holds the component and controller states as two length-prefixed records,
// which become the state document JUCE's VST3 hosting restores. None when the text is empty,
// longer than kReaperChunkTextLimit, not base-64, decodes to more than kReaperStateByteLimit bytes
// or (VST3) is not exactly those two records.
std::optional<juce::MemoryBlock> convertChunk(const juce::String& text, bool isVst3);
// The same on the chunk's bytes as REAPER hands them over, without a copy into a string.
std::optional<juce::MemoryBlock> convertChunk(std::string_view text, bool isVst3);

// The record of a CLAP effect REAPER names by its plugin id (format, id and bundle).
ProcessorResult<NestedPluginSavedState> describeClapIdentity(const juce::String& ident);
// The record of a VST3 effect REAPER names by its identity: the bundle and JUCE's identifier of
// the one class whose hash matches.
ProcessorResult<NestedPluginSavedState> describeVst3Identity(const juce::String& ident);

}  // namespace brindlex::processor
