/*
 * Ties one plugin instance to the preset service in three steps: starting the service port,
 * polling it for a waiting job, and applying that job through the instance's own load. Poll and
 * apply both act on what instance.presets() returns. Their short forms read the instance's clock
 * once and pass that instant on.
 */
#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"

#include <clap/clap.h>

#include <variant>

#include "brindlex/platform/path_text.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

namespace brindlex::plugin_host::nested_clap {
std::optional<presets::PresetProviderPort> nested_clap_preset_service_start(const NestedClapInstance& instance,
                                                                           const presets::PresetServiceSetting& setting,
                                                                           std::string* notice) {
  std::optional<presets::CatalogWorkerRequest> catalog;
  const clap_plugin_preset_load_t* preset_load = plugin_preset_load(instance.plugin());
  // The catalog needs both the preset-load extension and its from_location callback. If no worker
  // is found, catalog stays empty and the error text goes to notice when the caller gave one.
  if (preset_load != nullptr && preset_load->from_location != nullptr) {
    if (auto worker = presets::preset_service_worker(setting)) {
      catalog = presets::CatalogWorkerRequest{instance.bundle_path(), true, instance.plugin_id(), std::nullopt,
                                              platform::path_text(*worker)};
    } else if (notice != nullptr) {
      *notice = worker.error().text();
    }
  }
  // Either a catalog or usable state is enough to start the port, so a failed worker lookup does
  // not stop a plugin whose state is usable.
  if (!catalog && !instance.clap_state_usable()) {
    return std::nullopt;
  }
  auto port = presets::preset_provider_start(presets::PresetProviderStart{
      setting.runtime_directory, instance.nested_clap_instance_identity_text(), 0, instance.plugin_id(),
      instance.plugin_version(), std::move(catalog), instance.clap_state_usable(), instance.host_shared().clock});
  if (!port) {
    return std::nullopt;
  }
  return std::move(*port);
}

std::uint8_t nested_clap_preset_state(NestedClapInstance& instance) {
  return nested_clap_preset_state(instance, instance.clock().now());
}

std::uint8_t nested_clap_preset_state(NestedClapInstance& instance, base::MonotonicInstant now) {
  // The first argument tells poll that the controls are back, which holds once no metadata refresh
  // is outstanding.
  return static_cast<std::uint8_t>(
      instance.presets().poll(!instance.nested_clap_needs_metadata_refresh(), instance.processing_active(), now));
}

base::Result<void, NestedClapError> nested_clap_apply_pending_preset(NestedClapInstance& instance) {
  return nested_clap_apply_pending_preset(instance, instance.clock().now());
}

base::Result<void, NestedClapError> nested_clap_apply_pending_preset(NestedClapInstance& instance,
                                                                    base::MonotonicInstant now) {
  const auto load = [&instance](const presets::PluginStateRequest& request) {
    return instance.nested_clap_load_preset(request);
  };
  // Text from apply means incompatible state and becomes an error. No waiting job counts as
  // success, and a failed load is told to the job's sender, not to this caller.
  if (auto incompatible = instance.presets().apply(instance.processing_active(), load, now)) {
    return std::unexpected(NestedClapError{NestedClapError::Kind::preset, std::move(*incompatible)});
  }
  return {};
}

}  // namespace brindlex::plugin_host::nested_clap
