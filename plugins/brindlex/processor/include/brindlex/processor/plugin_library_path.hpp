#pragma once
// Paths from a saved project or an import name code that is about to be loaded: only an installed
// plug-in's own file (a ".clap", or the binary inside a ".vst3" bundle) is taken, never a link.

#include <juce_core/juce_core.h>

#include "brindlex/plugin_kinds/processor_result.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

namespace brindlex::processor {

inline constexpr const char* kPluginPathRefusal = "Select an installed CLAP or VST3 stereo effect.";

// Succeeds when the path is a plug-in the loaders may open; else the reason.
[[nodiscard]] ProcessorResult<> checkPluginLibraryPath(const juce::String& path);

}  // namespace brindlex::processor
