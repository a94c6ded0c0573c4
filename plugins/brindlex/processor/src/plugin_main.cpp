// What the Brindlex bundle tells the CLAP wrapper about itself.
#include "brindlex/clap_juce/plugin_entry.hpp"
#include "brindlex/plugin_core/hosted_bridge_open.h"
#include "brindlex/plugin_core/sharing.h"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "brindlex/processor/brindlex_processor.hpp"

#include <new>

namespace brindlex::clap_juce {

const PluginInfo& plugin_info() {
  static const char* const features[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, CLAP_PLUGIN_FEATURE_AUDIO_EFFECT,
                                         CLAP_PLUGIN_FEATURE_STEREO, nullptr};
  // Other code recognises Brindlex by this id (a rack must never load Brindlex into itself), so it
  // never changes.
  static const PluginInfo info{"audio.tovik.brindlex",
                               "Brindlex",
                               "Brindlex",
                               "",
                               "0.1.0",
                               "Hosts a plugin and a rack of effects, and shares them with the Brindlex daemon.",
                               features,
                               CLAP_VERSION_INIT,
                               // Threads that end a moment after their instances are joined
                               // here, so that the library can be unmapped.
                               []() noexcept {
                                 brindlex_sharing_unload();
                                 brindlex_hosted_bridge_presets_unload();
                               }};
  return info;
}

}  // namespace brindlex::clap_juce

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
  try {
    return new brindlex::processor::BrindlexAudioProcessor();
  } catch (...) {
    return nullptr;
  }
}

// Names the native host protocol's generation and this build, so that an outside tool can tell
// whether this plugin and a brindlex-native-host belong together.
extern "C" CLAP_EXPORT const char* brindlex_native_build_receipt() {
  return brindlex::plugin_host::native_process::build_receipt();
}
