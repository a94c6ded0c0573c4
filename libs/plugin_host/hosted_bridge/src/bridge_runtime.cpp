/*
 * Runs a hosted plugin's connector on its own thread and keeps the audio end of the parameter
 * queues until a caller takes it. Starting builds both queue ends, gives the exchange end to the
 * thread, then waits a bounded time for the connector's report through a channel the two share.
 * Refreshes push values through the held audio end, so they need it to be back, and a changed
 * layout leads to a full restart. Recovery reads the fault from the queue slots and restarts with
 * a growing delay. A successful restart replaces the whole state object, so references into it do
 * not survive one.
 */
#include "brindlex/plugin_host/hosted_bridge/bridge_runtime.hpp"

#include <algorithm>
#include <utility>

#include "brindlex/platform/thread_name.hpp"

namespace brindlex::plugin_host::hosted_bridge {

namespace {

using Kind = BridgeRuntimeError::Kind;

BridgeRuntimeError runtime_error(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

// Everything but the current values: equal layouts need no new registration.
bool same_layout(const HostedBridgeManifest& current, const HostedBridgeManifest& next) {
  if (!(current.topology() == next.topology()) || current.source_name() != next.source_name() ||
      current.plugin_name() != next.plugin_name() || current.instance_name() != next.instance_name()) {
    return false;
  }
  const auto& descriptors = current.descriptors();
  const auto& next_descriptors = next.descriptors();
  if (descriptors.size() != next_descriptors.size()) return false;
  // Descriptors and bindings are compared position by position, so the same entries in another
  // order count as a different layout.
  for (std::size_t index = 0; index < descriptors.size(); ++index) {
    if (!(descriptors[index].descriptor == next_descriptors[index].descriptor)) return false;
  }
  const auto& bindings = current.bindings();
  const auto& next_bindings = next.bindings();
  if (bindings.size() != next_bindings.size()) return false;
  for (std::size_t index = 0; index < bindings.size(); ++index) {
    const auto& a = bindings[index];
    const auto& b = next_bindings[index];
    // The binding's normalized_value is left out on purpose: a difference there alone must still
    // return true, so that refresh_metadata can send it as a change.
    if (a.native_id != b.native_id || a.instance_id != b.instance_id || a.parameter_id != b.parameter_id ||
        !(a.native_minimum == b.native_minimum) || !(a.native_maximum == b.native_maximum) ||
        a.writable != b.writable) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string BridgeRuntimeError::text() const {
  switch (kind) {
    case Kind::relative_runtime_directory: return "hosted bridge runtime directory must be absolute";
    case Kind::no_bindings: return "hosted parameter exchange requires at least one binding";
    case Kind::queues: return detail;
    case Kind::connector_start: return "could not start hosted plugin connector: " + detail;
    case Kind::audio_taken: return "hosted parameter audio bridge was already taken";
    case Kind::audio_returned_twice: return "hosted parameter audio bridge was returned twice";
    case Kind::refresh_owner: return "metadata refresh requires the same inactive native owner";
    case Kind::active_refresh: return "hosted parameter audio bridge is active during an inactive refresh";
    case Kind::invalid_refresh_value: return "hosted parameter refresh contains an invalid native value";
    case Kind::not_running: return "hosted bridge is not running";
  }
  return {};
}

// ---- Report channel ---------------------------------------------------------------------------

bool HostedReportChannel::send(const HostedConnectorReport& report) {
  {
    const std::lock_guard lock(mutex_);
    // One report is accepted per channel, since sent_ stays set even after wait_for has taken the
    // report out. False tells the connector that its report was not accepted.
    if (sent_ || !listening_) return false;
    sent_ = true;
    report_ = report;
  }
  changed_.notify_all();
  return true;
}

void HostedReportChannel::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// Ends on a report, on close or when the time runs out. A report sent before close is still
// returned, because close leaves report_ alone; an empty result means that none came.
std::optional<HostedConnectorReport> HostedReportChannel::wait_for(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return report_.has_value() || closed_; });
  return std::exchange(report_, std::nullopt);
}

void HostedReportChannel::stop_listening() {
  const std::lock_guard lock(mutex_);
  listening_ = false;
}

// ---- Runtime ----------------------------------------------------------------------------------

void HostedBridgeRuntime::State::stop_connector() {
  // Makes a second call harmless: after the join the thread is no longer joinable.
  if (!connector.joinable()) return;
  // The stop signal is the one copied into the connector's context, so it has to be raised before
  // the join, which blocks until the body returns.
  if (stop) stop->request_stop();
  connector.request_stop();
  connector.join();
  connector = std::jthread();
}

HostedBridgeRuntime::HostedBridgeRuntime(HostedBridgeRuntime&&) noexcept = default;
HostedBridgeRuntime& HostedBridgeRuntime::operator=(HostedBridgeRuntime&&) noexcept = default;
HostedBridgeRuntime::~HostedBridgeRuntime() = default;

base::Result<HostedBridgeRuntime, BridgeRuntimeError> HostedBridgeRuntime::start_in_runtime_dir(
    const std::filesystem::path& runtime_directory, HostedBridgeManifest manifest, std::chrono::nanoseconds wait,
    HostedConnectorBody connector) {
  // The check is made here and not in start, which restart calls directly.
  if (!runtime_directory.is_absolute()) return std::unexpected(runtime_error(Kind::relative_runtime_directory));
  return start(runtime_directory, std::move(manifest), wait, std::move(connector));
}

base::Result<HostedBridgeRuntime, BridgeRuntimeError> HostedBridgeRuntime::start(
    const std::filesystem::path& runtime_directory, HostedBridgeManifest manifest, std::chrono::nanoseconds wait,
    HostedConnectorBody connector) {
  if (manifest.bindings().empty()) return std::unexpected(runtime_error(Kind::no_bindings));
  auto ends = hosted_parameter_ends_new(manifest.bindings());
  if (!ends) return std::unexpected(runtime_error(Kind::queues, ends.error().text()));
  auto stop = net::StopSignal::make();
  if (!stop) return std::unexpected(runtime_error(Kind::connector_start, stop.error().text()));

  const HostedTopology topology = manifest.topology();
  // Manifest and connector body are copied into the state because the thread's context takes the
  // originals; restart needs the body again, and refresh_metadata compares against the manifest.
  auto state = std::unique_ptr<State>(new State{runtime_directory, manifest, ends->slots, *stop, topology,
                                                std::nullopt, std::jthread(), std::move(ends->audio), connector});
  // Shared ownership, because the thread may still send or close after start has returned.
  auto report = std::make_shared<HostedReportChannel>();
  state->texts = std::make_shared<HostedTextRequests>(ends->slots);
  auto thread = platform::start_named_thread(
      std::string(kConnectorThreadName),
      [context = HostedConnectorContext{runtime_directory, std::move(manifest), std::move(ends->exchange), *stop, report,
                                        std::make_shared<std::atomic<bool>>(false), state->texts},
       body = std::move(connector)]() mutable {
        // Whatever the body throws ends the thread and nothing else.
        try {
          // An exception leaving a thread's function would call std::terminate and take down the
          // whole process.
          body(context);
        } catch (...) {
        }
        // Wakes start at once when the body ends without a report, instead of letting it sit out
        // the full wait.
        context.report->close();
      });
  if (!thread) {
    state->audio.reset();
    return std::unexpected(runtime_error(Kind::connector_start, thread.error().text()));
  }
  state->connector = std::move(*thread);
  // A missing report is no error: start still succeeds, with the registration left empty and the
  // connector running on if its body has not ended.
  if (auto arrived = report->wait_for(wait)) {
    state->registration = *arrived;
    state->registered_identity = arrived->identity;
  }
  report->stop_listening();
  return HostedBridgeRuntime(std::move(state));
}

base::Result<HostedParameterAudioBridge, BridgeRuntimeError> HostedBridgeRuntime::take_audio() {
  if (!state_->audio) return std::unexpected(runtime_error(Kind::audio_taken));
  HostedParameterAudioBridge audio = std::move(*state_->audio);
  // Moving from the optional's value leaves the optional engaged, so without this reset a second
  // take would hand out a moved-from bridge.
  state_->audio.reset();
  return audio;
}

base::Result<void, BridgeRuntimeError> HostedBridgeRuntime::return_audio(HostedParameterAudioBridge audio) {
  // After a restart the new state holds its own audio end, so a bridge taken before it is refused
  // here until the new one has been taken.
  if (state_->audio) return std::unexpected(runtime_error(Kind::audio_returned_twice));
  state_->audio.emplace(std::move(audio));
  return {};
}

base::Result<void, BridgeRuntimeError> HostedBridgeRuntime::restart(const std::filesystem::path& runtime_directory,
                                                                    HostedBridgeManifest manifest) {
  // The old connector is joined before the new one starts, so the two never run side by side. If
  // start then fails, the old state stays in place with its connector stopped.
  state_->stop_connector();
  auto started = start(runtime_directory, std::move(manifest), kRestartWait, state_->body);
  if (!started) return std::unexpected(std::move(started.error()));
  // The recovery's memory outlives the bridge it restarts.
  auto& fresh = *started->state_;
  fresh.backoff = state_->backoff;
  fresh.last_restart_fault = state_->last_restart_fault;
  fresh.next_attempt = state_->next_attempt;
  fresh.last_fault_text = state_->last_fault_text;
  // Destroys the old state. recover passes a runtime_directory that lives inside it, so nothing
  // after this line may use that parameter.
  state_ = std::move(started->state_);
  return {};
}

base::Result<void, BridgeRuntimeError> HostedBridgeRuntime::refresh_metadata(
    const std::filesystem::path& runtime_directory, HostedBridgeManifest manifest) {
  // Requires the audio end to be held here and the manifest to have the identity registered at
  // start.
  if (!state_->audio || !(manifest.topology() == state_->registered_identity)) {
    return std::unexpected(runtime_error(Kind::refresh_owner));
  }
  if (!same_layout(state_->manifest, manifest)) return restart(runtime_directory, std::move(manifest));
  // Only values changed: they reach the daemon as ordinary changes; connector and epoch stay.
  auto& audio = *state_->audio;
  audio.clear_pending();
  for (const auto& binding : manifest.bindings()) {
    const double native =
        native_parameter_denormalize(binding.native_minimum, binding.native_maximum, binding.normalized_value);
    static_cast<void>(audio.set_native(binding.native_id, native));
  }
  audio.flush_commands();
  return {};
}

base::Result<void, BridgeRuntimeError> HostedBridgeRuntime::refresh_value(std::uint32_t native_id,
                                                                          double native_value) {
  if (!state_->audio) return std::unexpected(runtime_error(Kind::active_refresh));
  auto& audio = *state_->audio;
  audio.clear_pending();
  const auto report = audio.report_native(native_id, native_value);
  using Report = HostedParameterAudioBridge::Report;
  // A clamped value counts as invalid too. The return comes before flush_commands, so a refused
  // value is not flushed by this call.
  if (report == Report::clamped || report == Report::dropped || report == Report::failed || audio.failed()) {
    return std::unexpected(runtime_error(Kind::invalid_refresh_value));
  }
  audio.flush_commands();
  return {};
}

RecoveryOutcome HostedBridgeRuntime::recover_if_failed(base::MonotonicInstant now) { return recover(now, false); }

// Goes ahead although the audio end is still taken; after a restart its holder has to take the new
// one.
RecoveryOutcome HostedBridgeRuntime::recover_while_audio_out(base::MonotonicInstant now) { return recover(now, true); }

RecoveryOutcome HostedBridgeRuntime::recover(base::MonotonicInstant now, bool audio_may_be_out) {
  auto& state = *state_;
  if (!state.slots->failed()) return RecoveryOutcome::healthy;
  const HostedSlotFaultReport fault = state.slots->last_fault();
  state.last_fault_text = fault.text();
  if (!state.audio && !audio_may_be_out) return RecoveryOutcome::audio_bridge_out;
  // An empty next_attempt means this failure has no retry time yet. Later calls keep the time
  // already set, so polling often does not push it back.
  if (!state.next_attempt) {
    // The first sight of this failure: a fault that came back after a restart waits longer each
    // time, so a plugin that keeps breaking the exchange does not restart it in a loop.
    std::chrono::milliseconds delay{0};
    // A first or different fault gets no delay, so the restart follows in this same call. If the
    // same fault returns at 1000 ms and the back-off gives 200 ms, calls report waiting until 1200
    // ms.
    if (state.last_restart_fault && *state.last_restart_fault == fault) {
      (void)state.backoff.fail();
      delay = state.backoff.current_delay();
    } else {
      state.backoff.reset();
    }
    state.next_attempt = now + delay;
  }
  if (now < *state.next_attempt) return RecoveryOutcome::waiting;
  // Both fields are set before restart, which copies them into the new state. If the restart
  // fails, they stay in the old one, and the same fault seen again then lengthens the delay.
  state.last_restart_fault = fault;
  state.next_attempt.reset();
  auto restarted = restart(state.runtime_directory, state.manifest);
  if (!restarted) {
    // Read through state_, since the local reference is valid only as long as restart has not
    // replaced the state.
    state_->last_fault_text = restarted.error().text();
    return RecoveryOutcome::restart_failed;
  }
  return RecoveryOutcome::restarted;
}

}  // namespace brindlex::plugin_host::hosted_bridge
