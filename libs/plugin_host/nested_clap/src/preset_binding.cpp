#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"

#include <clap/clap.h>

#include <variant>

#include "brindlex/platform/path_text.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

namespace brindlex::plugin_host::nested_clap {
std::optional<presets::PresetProviderPort> nested_clap_preset_service_start(const NestedClapInstance& instance,
                                                                           const presets::PresetServiceSetting& setting) {
  std::optional<presets::CatalogWorkerRequest> catalog;
  const clap_plugin_preset_load_t* preset_load = plugin_preset_load(instance.plugin());
  if (preset_load != nullptr && preset_load->from_location != nullptr) {
    if (std::optional<std::filesystem::path> worker = presets::preset_service_worker(setting)) {
      catalog = presets::CatalogWorkerRequest{instance.bundle_path(), true, instance.plugin_id(), std::nullopt,
                                              platform::path_text(*worker)};
    }
  }
  if (!catalog && !instance.clap_state_usable()) {
    return std::nullopt;
  }
  auto port = presets::preset_provider_start(presets::PresetProviderStart{
      setting.runtime_directory, instance.nested_clap_instance_identity_text(), 0, instance.plugin_id(),
      instance.plugin_version(), std::move(catalog), instance.clap_state_usable()});
  if (!port) {
    return std::nullopt;
  }
  return std::move(*port);
}

std::uint8_t nested_clap_preset_state(NestedClapInstance& instance, presets::StateJobClock::time_point now) {
  std::optional<presets::PresetProviderPort>& service = instance.preset_service();
  if (!service) {
    return 0;
  }
  service->native_preset_load_expire(!instance.nested_clap_needs_metadata_refresh(), now);
  if (!service->native_preset_load_poll(now)) {
    return 0;
  }
  return instance.processing_active() && presets::preset_job_needs_deactivation(*service->pending_request()) ? 2 : 1;
}

base::Result<void, NestedClapError> nested_clap_apply_pending_preset(NestedClapInstance& instance,
                                                                    presets::StateJobClock::time_point now) {
  std::optional<presets::PresetProviderPort>& service = instance.preset_service();
  if (!service) {
    return {};
  }
  // A job that expired, or was never taken in time, is dropped by the take unanswered.
  std::optional<presets::PluginStateJob> job = service->native_preset_load_take(now);
  if (!job) {
    return {};
  }
  if (instance.processing_active() && presets::preset_job_needs_deactivation(job->request())) {
    presets::native_preset_load_reply(std::move(*job),
                                      std::unexpected(std::string("preset state operation requires deactivation")));
    return {};
  }
  presets::native_preset_load_mark_applying(*job);
  PresetLoadOutcome outcome = instance.nested_clap_load_preset(job->request());
  presets::PluginStateReply reply = outcome.reply ? presets::PluginStateReply(std::move(*outcome.reply))
                                                  : presets::PluginStateReply(std::unexpected(outcome.reply.error().text()));
  // The load may have replaced nothing of the service, but it runs plugin code: look again.
  if (instance.preset_service()) {
    instance.preset_service()->native_preset_load_finish(std::move(*job), std::move(reply), now);
  } else {
    presets::native_preset_load_reply(std::move(*job), std::move(reply));
  }
  if (outcome.incompatible_state) {
    return std::unexpected(NestedClapError{NestedClapError::Kind::preset, *outcome.incompatible_state});
  }
  return {};
}

}  // namespace brindlex::plugin_host::nested_clap
