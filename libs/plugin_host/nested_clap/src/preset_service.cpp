/*
 * Passes favorites and preset jobs through a port that may be absent. poll tells the caller
 * whether a job waits and whether processing must stop first; apply then takes the job, runs the
 * caller's load and answers it.
 */
#include "brindlex/plugin_host/nested_clap/preset_service.hpp"

#include "brindlex/plugin_host/presets/preset_service.hpp"

namespace brindlex::plugin_host::nested_clap {

std::string NestedPresetService::save_favorites() const {
  return port_ ? port_->favorites().preset_favorites_to_json() : std::string();
}

bool NestedPresetService::restore_favorites(std::string_view document) {
  // Without a port there is nowhere to put favorites, so only an empty document counts as
  // restored.
  if (!port_) return document.empty();
  return port_->favorites().preset_favorites_from_json(document).has_value();
}

bool NestedPresetService::take_favorites_changed() { return port_ && port_->favorites().take_changed(); }

NestedPresetService::JobState NestedPresetService::poll(bool controls_back, bool processing_active,
                                                        base::MonotonicInstant now) {
  if (!port_) return JobState::none;
  // Expiry comes before the poll and uses the same instant, so the poll sees what expiry has left.
  // pending_request is read below only after the poll has reported a job.
  port_->native_preset_load_expire(controls_back, now);
  if (!port_->native_preset_load_poll(now)) return JobState::none;
  return processing_active && presets::preset_job_needs_deactivation(*port_->pending_request()) ? JobState::needs_deactivation
                                                                                                 : JobState::pending;
}

std::optional<std::string> NestedPresetService::apply(bool processing_active, const Load& load,
                                                      base::MonotonicInstant now) {
  if (!port_) return std::nullopt;
  // A job that expired, or was never taken in time, is dropped by the take unanswered.
  std::optional<presets::PluginStateJob> job = port_->native_preset_load_take(now);
  if (!job) return std::nullopt;
  // Checked again because processing_active is passed anew to each call and may differ from what
  // poll saw. The job is already taken, so it is answered with a failure here instead of being
  // left without a reply.
  if (processing_active && presets::preset_job_needs_deactivation(job->request())) {
    presets::native_preset_load_reply(
        std::move(*job),
        std::unexpected(presets::PluginStateFailure::of_adapter("preset state operation requires deactivation")));
    return std::nullopt;
  }
  presets::native_preset_load_mark_applying(*job);
  PresetLoadOutcome outcome = load(job->request());
  presets::PluginStateReply reply =
      outcome.reply ? presets::PluginStateReply(std::move(*outcome.reply))
                    : presets::PluginStateReply(
                          std::unexpected(presets::PluginStateFailure::of_adapter(outcome.reply.error().text())));
  // The load ran plugin code, which may have replaced the service: look again.
  if (port_) {
    port_->native_preset_load_finish(std::move(*job), std::move(reply), now);
  } else {
    presets::native_preset_load_reply(std::move(*job), std::move(reply));
  }
  // Separate from the reply: the sender learns the load's result, the caller learns of
  // incompatible state.
  return std::move(outcome.incompatible_state);
}

}  // namespace brindlex::plugin_host::nested_clap
