/*
 * Carries plugin state requests from the provider to the hosting adapter and their replies back.
 * send() queues a job in a one-slot channel per lane; the port polls them, hands out a job by
 * take, and finish either replies at once or holds the job until the controls have reconnected or
 * the wait runs out. Both sides share an atomic phase per job, and an exchange on it decides
 * whether the job is dispatched or expired.
 */
#include "brindlex/plugin_host/presets/state_jobs.hpp"


namespace brindlex::plugin_host::presets {

namespace {

// Changes the phase only if it is still the expected one, so of two sides racing to move a job on,
// one wins and the other gets false.
bool swap_phase(const PluginStateJob& job, PluginStatePhase from, PluginStatePhase to) {
  auto expected = static_cast<std::uint8_t>(from);
  return job.phase_cell()->compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
}

void store_phase(const PluginStateJob& job, PluginStatePhase phase) {
  job.phase_cell()->store(static_cast<std::uint8_t>(phase), std::memory_order_release);
}

std::optional<PluginStateJob> receive(JobChannel& channel) {
  const std::scoped_lock hold(channel.lock);
  return std::exchange(channel.queued, std::nullopt);
}

}  // namespace

std::string PluginStateFailure::text() const {
  switch (kind) {
    case Kind::busy: return "plugin state service is busy";
    case Kind::controls_not_reconnected:
      return "Sound may have changed, but controls did not reconnect. Check the plug-in before trying again.";
    case Kind::result_refused: return "opaque preset state exceeds its bound or has invalid storage";
    case Kind::adapter: return detail;
  }
  return detail;
}

// Depends on the order of the variant's alternatives: those at index 0 to 2 count as leaving the
// state alone, so inserting or reordering one can change the answer.
bool plugin_state_request_changes_state(const PluginStateRequest& request) { return request.index() >= 3; }

PluginStateJob::PluginStateJob(PluginStateRequest request, base::MonotonicInstant pickup_deadline)
    : request_(std::move(request)),
      pickup_deadline_(pickup_deadline),
      phase_(std::make_shared<std::atomic<std::uint8_t>>(0)),
      reply_(base::make_reply_slot<PluginStateReply>().first) {}

base::Result<PresetJobSender::Sent, PluginStateFailure> PresetJobSender::send(PluginStateRequest request, Lane lane,
                                                                             base::MonotonicInstant now) {
  JobChannel& channel = lane == Lane::user ? *user_ : *inspection_;
  const auto pickup = lane == Lane::user ? kUserJobPickup : kInspectionJobPickup;
  PluginStateJob job(std::move(request), now + pickup);
  // The receiver and phase cell are taken out before the job is moved into the channel. If the
  // slot is full, they are dropped with the new job and the earlier one stays queued.
  Sent sent{job.receiver(), job.phase_cell()};
  const std::scoped_lock hold(channel.lock);
  if (channel.queued) {
    return std::unexpected(PluginStateFailure{PluginStateFailure::Kind::busy, {}});
  }
  channel.queued.emplace(std::move(job));
  return sent;
}

PresetProviderPort::PresetProviderPort(PresetProviderStart start) : start_(std::move(start)) {}

bool PresetProviderPort::native_preset_load_poll(base::MonotonicInstant now) {
  // While a job waits for its controls, nothing new is received and nothing is reported; a job
  // that was already pending stays there for a take.
  if (refreshing_) {
    return false;
  }
  // A pending inspection does not block the user lane, but a pending user job leaves both channels
  // untouched until it is taken or settles.
  if (!pending_ || pending_from_inspection_) {
    if (auto user = receive(*user_)) {
      // A user's operation displaces a background inspection, which closes unanswered.
      pending_ = std::move(user);
      pending_from_inspection_ = false;
    }
  }
  if (!pending_) {
    if (auto inspection = receive(*inspection_)) {
      pending_ = std::move(inspection);
      pending_from_inspection_ = true;
    }
  }
  if (pending_ && native_preset_load_settled(*pending_, now)) {
    pending_.reset();
  }
  return pending_.has_value();
}

std::optional<PluginStateJob> PresetProviderPort::native_preset_load_take(base::MonotonicInstant now) {
  (void)native_preset_load_poll(now);
  if (!pending_) {
    return std::nullopt;
  }
  PluginStateJob job = std::move(*pending_);
  pending_.reset();
  // Needed although the poll drops late jobs: during a refresh it returns before that check, so an
  // overdue job can get here. A time equal to the deadline is already too late.
  if (now < job.pickup_deadline()) {
    if (swap_phase(job, PluginStatePhase::accepted, PluginStatePhase::dispatched)) {
      return job;
    }
    return std::nullopt;  // the provider expired it first
  }
  (void)swap_phase(job, PluginStatePhase::accepted, PluginStatePhase::expired);
  return std::nullopt;
}

void PresetProviderPort::native_preset_load_finish(PluginStateJob job, PluginStateReply reply,
                                                   base::MonotonicInstant now) {
  // The success of a changing request is not answered yet: the job is parked and the reply's bytes
  // are discarded, since expire later answers with empty bytes or the reconnect failure.
  if (reply && plugin_state_request_changes_state(job.request())) {
    native_preset_load_mark_refreshing(job);
    // A job already waiting is displaced unanswered.
    refreshing_.reset();
    refreshing_.emplace(std::move(job));
    refreshing_since_ = now;
    return;
  }
  native_preset_load_reply(std::move(job), std::move(reply));
}

void PresetProviderPort::native_preset_load_expire(bool refresh_done, base::MonotonicInstant now) {
  if (!refreshing_) {
    return;
  }
  // Checked before the time limit, so controls that are back count as success even after
  // kReconnectWait has passed.
  if (refresh_done) {
    PluginStateJob job = std::move(*refreshing_);
    refreshing_.reset();
    native_preset_load_reply(std::move(job), std::vector<std::uint8_t>{});
    return;
  }
  if (now - refreshing_since_ < kReconnectWait) {
    return;
  }
  PluginStateJob job = std::move(*refreshing_);
  refreshing_.reset();
  native_preset_load_reply(std::move(job),
                           std::unexpected(PluginStateFailure{PluginStateFailure::Kind::controls_not_reconnected, {}}));
}

void PresetProviderPort::native_preset_publish_current(std::optional<NativePresetLocation> current) {
  // Withdrawn before the new location is published, so that tags from the outgoing preset's sound
  // are not credited to the new one.
  capture_->disarm();
  const std::scoped_lock hold(current_native_->lock);
  current_native_->current = std::move(current);
}

void native_preset_load_mark_applying(const PluginStateJob& job) { store_phase(job, PluginStatePhase::applying); }

void native_preset_load_mark_refreshing(const PluginStateJob& job) { store_phase(job, PluginStatePhase::refreshing); }

void native_preset_load_reply(PluginStateJob job, PluginStateReply reply) {
  // The phase is set before delivery, so whoever receives the reply can already find the final
  // phase; the reply must also be tested before it is moved.
  store_phase(job, reply ? PluginStatePhase::applied : PluginStatePhase::failed);
  static_cast<void>(job.reply_.deliver(std::move(reply)));
}

bool native_preset_load_settled(const PluginStateJob& job, base::MonotonicInstant now) {
  const PluginStatePhase phase = job.phase();
  return phase == PluginStatePhase::expired || (phase == PluginStatePhase::accepted && now >= job.pickup_deadline());
}

}  // namespace brindlex::plugin_host::presets
