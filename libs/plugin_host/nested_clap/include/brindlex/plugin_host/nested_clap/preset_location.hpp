#pragma once
// The nested host names native preset locations as the preset service defines them.

#include "brindlex/plugin_host/presets/native_preset_location.hpp"

namespace brindlex::plugin_host::nested_clap {

using presets::native_preset_location_check;
using presets::NativePresetLocation;
using presets::PresetLocationError;

}  // namespace brindlex::plugin_host::nested_clap
