#pragma once
// The preset-discovery factory of the fixtures' bundle.

#include <clap/clap.h>

namespace brindlex::plugin_host::test_plugins {

// One provider whose plug-in location holds the instrument's presets (kFixturePresets).
const clap_preset_discovery_factory_t& fixture_preset_discovery();

}  // namespace brindlex::plugin_host::test_plugins
