#pragma once
// What a bundle built on this wrapper provides: its description and the JUCE factory function.
// The wrapper defines clap_entry, whose plugin factory offers exactly this one plugin.

#include <juce_audio_processors/juce_audio_processors.h>

#include <clap/clap.h>

namespace brindlex::clap_juce {

struct PluginInfo {
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const char* description;
  const char* const* features;  // ends with a null entry
  // The CLAP version the descriptor states; the headers' own when a bundle names none.
  clap_version_t clap_version = CLAP_VERSION_INIT;
  // Called by the entry's deinit, after the host destroyed every plugin and before it unloads the
  // library: the bundle ends the threads it owns here, since a library that stays mapped for a
  // while (a thread's destructors still registered) never runs its static destructors at unload.
  void (*before_unload)() noexcept = nullptr;
};

// Defined by the bundle.
const PluginInfo& plugin_info();

// The CLAP parameter id of a JUCE parameter: the 32-bit hash code of its ID text, so that ids stay
// the same across sessions and builds whatever the parameter order.
clap_id clap_param_id(const juce::AudioProcessorParameter& parameter);

}  // namespace brindlex::clap_juce

// Defined by the bundle (JUCE's convention): makes the processor; null when that fails.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
