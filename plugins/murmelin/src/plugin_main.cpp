// The Murmelin.clap bundle: its description and the processor it makes.
#include "brindlex/clap_juce/plugin_entry.hpp"
#include "brindlex/murmelin/murmelin_processor.hpp"

namespace brindlex::clap_juce {

const PluginInfo& plugin_info() {
  // CLAP feature lists end with a null pointer, so a new feature goes before it. The array and
  // info are static, so the returned reference stays valid after the call.
  static const char* const features[] = {"audio-effect", "instrument", "sampler", "pitch-shifter", "vocoder", nullptr};
  static const PluginInfo info{"org.murmelin.plugin.v06",
                               "Murmelin 0.6",
                               "Murmelin Project",
                               "",
                               "0.6.1",
                               "Record a voice and play it as a mapped sampler keyboard",
                               features,
                               clap_version_t{1, 2, 7}};
  return info;
}

}  // namespace brindlex::clap_juce

// JUCE calls this factory for each new instance and takes ownership of the raw pointer.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new brindlex::murmelin::MurmelinProcessor(); }
