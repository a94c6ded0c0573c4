// The bundle's exported entry and its plugin factory, which offers the bundle's one plugin.
#include "brindlex/clap_juce/plugin_entry.hpp"
#include "descriptor.hpp"
#include "plugin_wrapper.hpp"

#include <cstring>

namespace brindlex::clap_juce {

// Exports the bundle to a host. The host takes clap_entry, asks it for the plugin factory by id,
// reads the one descriptor, and passes that descriptor's id back to have an instance created. The
// descriptor is filled once from plugin_info() into a function-local static, so its address stays
// valid while the library is loaded.
const clap_plugin_descriptor_t& plugin_descriptor() {
  static const clap_plugin_descriptor_t descriptor = [] {
    const PluginInfo& info = plugin_info();
    clap_plugin_descriptor_t built{};
    built.clap_version = info.clap_version;
    built.id = info.id;
    built.name = info.name;
    built.vendor = info.vendor;
    built.url = info.url;
    built.manual_url = "";
    built.support_url = "";
    built.version = info.version;
    built.description = info.description;
    built.features = info.features;
    return built;
  }();
  return descriptor;
}

// A parameter with a string id is hashed by it, so its number survives a reordering of the list;
// one without is hashed by the decimal text of its index and changes when it moves. Different ids
// can share a hash, which rebuild_parameter_map handles.
clap_id clap_param_id(const juce::AudioProcessorParameter& parameter) {
  if (const auto* with_id = dynamic_cast<const juce::AudioProcessorParameterWithID*>(&parameter)) {
    return static_cast<clap_id>(with_id->paramID.hashCode());
  }
  return static_cast<clap_id>(juce::String(parameter.getParameterIndex()).hashCode());
}

namespace {

uint32_t factory_count(const clap_plugin_factory_t*) noexcept { return 1; }

const clap_plugin_descriptor_t* factory_descriptor(const clap_plugin_factory_t*, uint32_t index) noexcept {
  return index == 0 ? &plugin_descriptor() : nullptr;
}

const clap_plugin_t* factory_create(const clap_plugin_factory_t*, const clap_host_t* host,
                                    const char* plugin_id) noexcept {
  // The null test on host has to come before its clap_version is read.
  if (host == nullptr || plugin_id == nullptr || !clap_version_is_compatible(host->clap_version)) return nullptr;
  if (std::strcmp(plugin_id, plugin_descriptor().id) != 0) return nullptr;
  return PluginWrapper::create(host);
}

const clap_plugin_factory_t kFactory{factory_count, factory_descriptor, factory_create};

bool entry_init(const char* path) noexcept { return path != nullptr; }
void entry_deinit() noexcept {
  if (plugin_info().before_unload != nullptr) plugin_info().before_unload();
}
const void* entry_get_factory(const char* id) noexcept {
  return id != nullptr && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

}  // namespace
}  // namespace brindlex::clap_juce

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    brindlex::clap_juce::entry_init,
    brindlex::clap_juce::entry_deinit,
    brindlex::clap_juce::entry_get_factory,
};
