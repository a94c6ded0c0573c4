#pragma once
#include <clap/clap.h>

namespace brindlex::clap_juce {
// The descriptor built once from the bundle's PluginInfo.
const clap_plugin_descriptor_t& plugin_descriptor();
}  // namespace brindlex::clap_juce
