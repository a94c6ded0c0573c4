/*
 * Serves a CLAP preset-discovery factory with a single provider, which reports the presets of
 * kFixturePresets as held by the plug-in itself rather than by files. A host finds the provider's
 * id in the descriptor, creates the provider with it, then calls init, which declares the
 * location, and get_metadata, which walks the preset table. Factory and descriptor are constants,
 * so the only changing state is the heap-allocated Provider, which lives until its destroy
 * callback runs.
 */
#include "fixture_presets.hpp"

#include <cstring>

#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"

namespace brindlex::plugin_host::test_plugins {
namespace {

const clap_preset_discovery_provider_descriptor_t kDescriptor{CLAP_VERSION_INIT, kFixturePresetProviderId,
                                                              "Fixture sounds", "Brindlex Tests"};

// Made by the factory's create and freed by its destroy, as the ABI pairs them.
struct Provider {
  clap_preset_discovery_provider_t clap;
  const clap_preset_discovery_indexer_t* indexer;
};

bool provider_init(const clap_preset_discovery_provider_t* clap) {
  const auto* indexer = static_cast<const Provider*>(clap->provider_data)->indexer;
  const clap_preset_discovery_location_t location{0, "Fixture sounds", CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr};
  // The indexer's answer becomes init's own, so a refused location makes init fail.
  return indexer->declare_location(indexer, &location);
}

bool provider_get_metadata(const clap_preset_discovery_provider_t*, std::uint32_t kind, const char*,
                           const clap_preset_discovery_metadata_receiver_t* receiver) {
  if (kind != CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) return false;
  const clap_universal_plugin_id_t instrument{"clap", kInstrumentId};
  for (const FixturePreset& preset : kFixturePresets) {
    // A false from the receiver ends the walk: later presets are not offered and the whole call
    // reports failure.
    if (!receiver->begin_preset(receiver, preset.name, preset.load_key)) return false;
    receiver->add_plugin_id(receiver, &instrument);
    receiver->add_creator(receiver, "Brindlex Tests");
  }
  return true;
}

const clap_preset_discovery_factory_t kFactory{
    [](const clap_preset_discovery_factory_t*) -> std::uint32_t { return 1; },
    [](const clap_preset_discovery_factory_t*, std::uint32_t index) -> const clap_preset_discovery_provider_descriptor_t* {
      return index == 0 ? &kDescriptor : nullptr;
    },
    [](const clap_preset_discovery_factory_t*, const clap_preset_discovery_indexer_t* indexer,
       const char* id) -> const clap_preset_discovery_provider_t* {
      // The null tests come first because strcmp must not be given a null pointer.
      if (indexer == nullptr || id == nullptr || std::strcmp(id, kFixturePresetProviderId) != 0) return nullptr;
      auto* provider = new Provider{{&kDescriptor, nullptr, provider_init,
                                     [](const clap_preset_discovery_provider_t* clap) {
                                       delete static_cast<const Provider*>(clap->provider_data);
                                     },
                                     provider_get_metadata,
                                     [](const clap_preset_discovery_provider_t*, const char*) -> const void* { return nullptr; }},
                                    indexer};
      // Set after the allocation, since the address is not known before it. Both init and destroy
      // get back to the Provider through this pointer.
      provider->clap.provider_data = provider;
      return &provider->clap;
    },
};

}  // namespace

const clap_preset_discovery_factory_t& fixture_preset_discovery() { return kFactory; }

}  // namespace brindlex::plugin_host::test_plugins
