#include "brindlex/base/text.hpp"
#include "brindlex/daemon/relay/rpc_relay.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace brindlex::daemon {
namespace {

namespace bridge = plugin_bridge;

constexpr std::string_view kTimedOut = "preset service timed out";
constexpr std::string_view kNotBounded = "preset service accepts bounded JSON metadata only";
constexpr std::string_view kUnsolicited = "unsolicited preset provider message";
constexpr std::string_view kNotBound = "provider is not registered for its instance";
constexpr std::string_view kBindingEnded = "provider's instance registration ended";

// How a session ended, before it is reported: the close code follows from the kind.
struct SessionEnd {
  enum class Kind : std::uint8_t { normal, stopped, fault, too_big, unbound };
  Kind kind = Kind::normal;
  std::string text;

  static SessionEnd normal() { return {Kind::normal, {}}; }
  static SessionEnd stopped() { return {Kind::stopped, {}}; }
  static SessionEnd fault(std::string_view text) { return {Kind::fault, std::string(text)}; }
  static SessionEnd too_big(std::string_view text) { return {Kind::too_big, std::string(text)}; }
  // The provider's instance registration ended: a fault, after which nothing that waits was sent.
  static SessionEnd unbound() { return {Kind::unbound, std::string(kBindingEnded)}; }
};

RelayOutcome finish(RelayConnection& connection, const SessionEnd& end) {
  switch (end.kind) {
    case SessionEnd::Kind::normal: connection.close(relay_close::normal); return RelayOutcome::clean();
    case SessionEnd::Kind::stopped: connection.close(relay_close::shutdown); return RelayOutcome::clean();
    case SessionEnd::Kind::fault:
    case SessionEnd::Kind::unbound: connection.close(relay_close::protocol_fault); break;
    case SessionEnd::Kind::too_big: connection.close(relay_close::too_big); break;
  }
  return RelayOutcome::fault(end.text);
}

SessionEnd from_io(const RelayIoError& error, std::string_view too_big_text) {
  if (error.kind == RelayIoError::Kind::too_big) return SessionEnd::too_big(too_big_text);
  return SessionEnd::fault(error.text);
}

// One whole text message, or the peer's close.
struct ReadMessage {
  bool closed = false;
  std::string text;
};

// Reads until a text message, a close or the deadline. A stop request ends the wait as a normal end:
// the time-out text is for real deadlines only.
base::Result<ReadMessage, SessionEnd> read_bounded(RelayConnection& connection, RelayClock::time_point deadline,
                                                   std::size_t limit, const net::StopSignal& stop_flag,
                                                   const base::MonotonicClock& clock) {
  for (;;) {
    if (stop_flag.stop_requested()) return std::unexpected(SessionEnd::stopped());
    if (clock.now() >= deadline) return std::unexpected(SessionEnd::fault(kTimedOut));
    // A wake-up meant for the idle provider must not keep ending this wait.
    connection.take_wake();
    auto message = connection.read();
    if (!message) return std::unexpected(from_io(message.error(), kNotBounded));
    switch (message->kind) {
      case RelayMessage::Kind::idle:
      case RelayMessage::Kind::pong: break;
      case RelayMessage::Kind::ping:
        if (auto answered = connection.answer_ping(message->payload); !answered) {
          return std::unexpected(SessionEnd::fault(answered.error().text));
        }
        break;
      case RelayMessage::Kind::close: return ReadMessage{true, {}};
      case RelayMessage::Kind::binary: return std::unexpected(SessionEnd::fault(kNotBounded));
      case RelayMessage::Kind::text:
        if (message->payload.size() > limit) return std::unexpected(SessionEnd::too_big(kNotBounded));
        return ReadMessage{false, std::move(message->payload)};
    }
  }
}

// A provider with nothing to do reads once between looks at its job queue. Nothing but control
// frames may arrive then. Empty: keep going.
std::optional<SessionEnd> read_while_idle(RelayConnection& connection) {
  auto message = connection.read();
  if (!message) return from_io(message.error(), kUnsolicited);
  switch (message->kind) {
    case RelayMessage::Kind::idle:
    case RelayMessage::Kind::pong: return std::nullopt;
    case RelayMessage::Kind::ping:
      if (auto answered = connection.answer_ping(message->payload); !answered) {
        return SessionEnd::fault(answered.error().text);
      }
      return std::nullopt;
    case RelayMessage::Kind::close: return SessionEnd::normal();
    case RelayMessage::Kind::text:
    case RelayMessage::Kind::binary: return SessionEnd::fault(kUnsolicited);
  }
  return std::nullopt;
}

// ---- the relay's own replies ----

std::string preset_reply_text(const bridge::PresetResponse& response) {
  // The relay's own replies hold texts of at most 256 characters: they always fit.
  return bridge::preset_response_to_json(response).value();
}

std::string audition_reply_text(std::uint32_t request_id, std::string_view error) {
  return bridge::audition_response_to_json(bridge::audition_response_unavailable(request_id, error)).value();
}

// A job that waited for a provider whose registration ended was never sent: it is answered as a
// request for an instance without a provider is.
void answer_without_provider(PresetJob& job) {
  static_cast<void>(
      job.replies.try_send(PresetJobReply{true, preset_reply_text(preset_reply_without_provider(job.request.request_id))}));
}
void answer_without_provider(AuditionJob& job) {
  static_cast<void>(job.replies.try_send(audition_reply_text(job.request.request_id, kAuditionWithoutProvider)));
}

// ---- registration and admission, the same on both services ----

template <class Job>
RelayOutcome refuse_provider(ProviderRegistry<Job>& registry, RelayConnection& connection, const std::string& provider,
                             std::string_view text) {
  RelayOutcome outcome = finish(connection, SessionEnd::fault(text));
  const auto verdict = registry.refusals.refused(provider, text);
  outcome.logged = verdict.log;
  if (verdict.log && verdict.left_out > 0) {
    outcome.error += " (" + std::to_string(verdict.left_out) + " repeated refusals of this provider not logged)";
  }
  return outcome;
}

template <class Job, class Serve>
RelayOutcome register_provider(ProviderRegistry<Job>& registry, RelayConnection& connection,
                               const net::StopSignal& stop_flag, const RelayTimings& timings, Serve serve) {
  auto hello = read_bounded(connection, timings.clock->now() + timings.hello, bridge::kProviderHelloMaxBytes, stop_flag,
                            *timings.clock);
  if (!hello) return finish(connection, hello.error());
  if (hello->closed) return finish(connection, SessionEnd::fault("missing preset provider hello"));
  auto decoded = bridge::provider_hello_from_json(hello->text);
  if (!decoded) return finish(connection, SessionEnd::fault(decoded.error().text()));
  if (auto identity = bridge::preset_request_validate_identity(decoded->instance_id); !identity) {
    return finish(connection, SessionEnd::fault(identity.error().text()));
  }
  if (decoded->version != bridge::kProviderServiceVersion) {
    return finish(connection, SessionEnd::fault("unsupported preset service version"));
  }
  std::function<bool()> bound = [] { return true; };
  if (ProviderGate* gate = registry.gate()) {
    auto admitted = gate->admit(decoded->instance_id, connection.peer());
    if (!admitted) return refuse_provider(registry, connection, decoded->instance_id, kNotBound);
    bound = std::move(*admitted);
  }
  // A job queued for the provider ends its connection's wait at once.
  auto [sender, jobs] = make_channel<Job>(1, [waker = connection.waker()] {
    if (waker) waker->wake();
  });
  if (registry.insert(decoded->instance_id, std::move(sender)) != ProviderRegistry<Job>::Registration::accepted) {
    return refuse_provider(registry, connection, decoded->instance_id, "duplicate or excess preset provider");
  }
  registry.refusals.admitted(decoded->instance_id);
  const SessionEnd end = serve(jobs, bound);
  registry.remove(decoded->instance_id);
  // What still waits for this provider is released now: its browser answers at once. When the
  // plugin's registration ended (as it does while a plugin registers anew), nothing that waits was
  // sent, and its browser may ask again once the provider is back; any other end leaves it not
  // confirmed.
  if (end.kind == SessionEnd::Kind::unbound) {
    for (Job& job : jobs.close_taking()) answer_without_provider(job);
  }
  jobs.close();
  return finish(connection, end);
}

template <class Job, class Serve>
RelayOutcome admit_browser(ProviderRegistry<Job>& registry, RelayConnection& connection, std::string_view busy_text,
                           Serve serve) {
  std::uint32_t current = registry.browser_sessions.load();
  do {
    if (current >= kMaxBrowserSessions) return finish(connection, SessionEnd::fault(busy_text));
  } while (!registry.browser_sessions.compare_exchange_weak(current, current + 1));
  const SessionEnd end = serve();
  registry.browser_sessions.fetch_sub(1);
  return finish(connection, end);
}

// Waits for the next item of a reply queue until the deadline, the stop flag or its closing.
template <class Reply>
typename ChannelReceiver<Reply>::Taken next_reply(ChannelReceiver<Reply>& replies, RelayClock::time_point deadline,
                                                  const net::StopSignal& stop_flag, const RelayTimings& timings) {
  while (!stop_flag.stop_requested()) {
    const auto now = timings.clock->now();
    if (now >= deadline) break;
    // A reply ends the wait at once; the bound is for the stop signal and the deadline.
    auto taken = replies.receive_for(std::min<std::chrono::nanoseconds>(deadline - now, timings.reply_poll));
    if (taken.item || taken.closed) return taken;
  }
  return {};
}

// ---- the preset service ----

// One forwarded request, up to the text of its final reply.
std::string preset_exchange(PresetRegistry& registry, RelayConnection& connection, const bridge::PresetRequest& request,
                            const net::StopSignal& stop_flag, const RelayTimings& timings) {
  auto jobs = registry.find(request.instance_id);
  if (!jobs) return preset_reply_text(preset_reply_without_provider(request.request_id));
  auto [reply_sender, replies] = make_channel<PresetJobReply>(kPresetReplySlots);
  PresetJob job{request, std::move(reply_sender), timings.clock->now() + timings.preset_pickup};
  if (jobs->try_send(std::move(job)) != Offer::accepted) return preset_reply_text(preset_reply_busy(request.request_id));
  jobs->reset();
  const auto deadline =
      timings.clock->now() + (request.correlation ? timings.preset_outcome_correlated : timings.outcome);
  for (;;) {
    auto taken = next_reply(replies, deadline, stop_flag, timings);
    if (!taken.item) break;  // closed, the deadline, or the stop flag
    if (taken.item->is_final) return std::move(taken.item->text);
    if (auto sent = connection.send_text(taken.item->text); !sent) break;
  }
  return preset_reply_text(preset_reply_not_confirmed(request.request_id));
}

SessionEnd serve_preset_browser(PresetRegistry& registry, RelayConnection& connection,
                                const net::StopSignal& stop_flag, const RelayTimings& timings) {
  for (;;) {
    if (stop_flag.stop_requested()) return SessionEnd::stopped();
    auto read = read_bounded(connection, timings.clock->now() + timings.next_request, bridge::kPresetRpcMaxBytes,
                             stop_flag, *timings.clock);
    if (!read) return read.error();
    if (read->closed) return SessionEnd::normal();
    auto request = bridge::preset_request_from_json(read->text);
    if (!request) return SessionEnd::fault(request.error().text());
    if (auto valid = bridge::preset_request_validate(*request); !valid) return SessionEnd::fault(valid.error().text());
    const std::string reply = preset_exchange(registry, connection, *request, stop_flag, timings);
    if (auto sent = connection.send_text(reply); !sent) return SessionEnd::fault(sent.error().text);
  }
}

bool progress_belongs_to(const bridge::PresetProgress& progress, const bridge::PresetRequest& request) {
  return bridge::preset_progress_well_formed(progress) && progress.request_id == request.request_id &&
         request.correlation && progress.correlation == *request.correlation;
}

// Sends the job's request and relays the provider's progress and answer. Empty: the job is done.
std::optional<SessionEnd> serve_preset_job(PresetJob& job, RelayConnection& connection,
                                           const net::StopSignal& stop_flag, const RelayTimings& timings) {
  auto text = bridge::preset_request_to_json(job.request);
  if (!text) return SessionEnd::fault(text.error().text());
  if (auto sent = connection.send_text(*text); !sent) return SessionEnd::fault(sent.error().text);
  const auto deadline =
      timings.clock->now() + (job.request.correlation ? timings.preset_answer_correlated : timings.preset_answer);
  for (;;) {
    auto read = read_bounded(connection, deadline, bridge::kPresetRpcMaxBytes, stop_flag, *timings.clock);
    if (!read) return read.error();
    if (read->closed) return SessionEnd::fault("preset provider disconnected");
    auto value = bridge::provider_message_from_json(read->text);
    if (!value) return SessionEnd::fault(value.error().text());
    if (bridge::is_preset_progress(*value)) {
      auto progress = bridge::preset_progress_from_value(*value);
      if (!progress) return SessionEnd::fault("invalid preset progress");
      if (!progress_belongs_to(*progress, job.request)) return SessionEnd::fault("preset progress correlation mismatch");
      // A checked progress is a few dozen bytes. It may take all slots but the last one, which stays
      // for the final response; progress that finds no room is dropped.
      if (auto written = bridge::preset_progress_to_json(*progress)) {
        static_cast<void>(job.replies.try_send(PresetJobReply{false, std::move(*written)}, kPresetReplySlots - 1));
      }
      continue;
    }
    auto response = bridge::preset_response_from_value(*value);
    if (!response) return SessionEnd::fault("invalid preset result");
    if (auto bounds = bridge::preset_response_validate_bounds(*response); !bounds) {
      return SessionEnd::fault(bounds.error().text());
    }
    if (response->request_id != job.request.request_id) return SessionEnd::fault("preset response correlation mismatch");
    // Written here, before it is accepted: an answer that grows past the limit on the way (defaults
    // written out, array forms becoming objects) is out of bounds, and the browser is told that the
    // operation was not confirmed instead of receiving nothing.
    auto written = bridge::preset_response_to_json(*response);
    if (!written) {
      return SessionEnd::fault(bridge::PresetCheckError{bridge::PresetCheckError::Kind::invalid_response_bounds}.text());
    }
    // Dropped when the browser has gone.
    static_cast<void>(job.replies.try_send(PresetJobReply{true, std::move(*written)}));
    return std::nullopt;
  }
}

// A provider's session: takes its jobs one at a time while it stays bound, reading what it sends
// between them. A job past its pickup deadline is dropped unsent; its browser answers that it was
// not confirmed.
template <typename Job, typename ServeJob>
SessionEnd serve_provider(ChannelReceiver<Job>& jobs, RelayConnection& connection, const net::StopSignal& stop_flag,
                          const base::MonotonicClock& clock, const std::function<bool()>& bound, ServeJob serve_job) {
  for (;;) {
    if (stop_flag.stop_requested()) return SessionEnd::stopped();
    if (!bound()) return SessionEnd::unbound();
    // Taken before the look, so that a job queued during it ends the read that follows.
    connection.take_wake();
    auto taken = jobs.try_receive();
    if (!taken.item) {
      if (taken.closed) return SessionEnd::normal();
      if (auto end = read_while_idle(connection)) return *end;
      continue;
    }
    if (clock.now() > taken.item->pickup_deadline) continue;
    if (auto end = serve_job(*taken.item)) return *end;
  }
}

SessionEnd serve_preset_provider(ChannelReceiver<PresetJob>& jobs, RelayConnection& connection,
                                 const net::StopSignal& stop_flag, const RelayTimings& timings,
                                 const std::function<bool()>& bound) {
  return serve_provider(jobs, connection, stop_flag, *timings.clock, bound, [&](PresetJob& job) {
    return serve_preset_job(job, connection, stop_flag, timings);
  });
}

// ---- the audition service ----

std::string audition_exchange(AuditionRegistry& registry, const bridge::AuditionRequest& request,
                              const net::StopSignal& stop_flag, const RelayTimings& timings) {
  auto jobs = registry.find(request.instance_id);
  if (!jobs) return audition_reply_text(request.request_id, kAuditionWithoutProvider);
  auto [reply_sender, replies] = make_channel<std::string>(kAuditionReplySlots);
  AuditionJob job{request, std::move(reply_sender), timings.clock->now() + timings.audition_pickup};
  if (jobs->try_send(std::move(job)) != Offer::accepted) return audition_reply_text(request.request_id, kAuditionBusy);
  jobs->reset();
  auto taken = next_reply(replies, timings.clock->now() + timings.outcome, stop_flag, timings);
  if (taken.item) return std::move(*taken.item);
  return audition_reply_text(request.request_id, kAuditionNotConfirmed);
}

SessionEnd serve_audition_browser(AuditionRegistry& registry, RelayConnection& connection,
                                  const net::StopSignal& stop_flag, const RelayTimings& timings) {
  for (;;) {
    if (stop_flag.stop_requested()) return SessionEnd::stopped();
    auto read = read_bounded(connection, timings.clock->now() + timings.next_request, bridge::kAuditionRpcMaxBytes,
                             stop_flag, *timings.clock);
    if (!read) return read.error();
    if (read->closed) return SessionEnd::normal();
    auto request = bridge::audition_request_from_json(read->text);
    if (!request) return SessionEnd::fault(request.error().text());
    if (auto valid = bridge::audition_request_validate(*request); !valid) return SessionEnd::fault(valid.error().text());
    const std::string reply = audition_exchange(registry, *request, stop_flag, timings);
    if (auto sent = connection.send_text(reply); !sent) return SessionEnd::fault(sent.error().text);
  }
}

std::optional<SessionEnd> serve_audition_job(AuditionJob& job, RelayConnection& connection,
                                             const net::StopSignal& stop_flag, const base::MonotonicClock& clock) {
  auto text = bridge::audition_request_to_json(job.request);
  if (!text) return SessionEnd::fault(text.error().text());
  if (auto sent = connection.send_text(*text); !sent) return SessionEnd::fault(sent.error().text);
  // The answer is due by the job's own pickup deadline, whatever time it spent in the queue.
  auto read = read_bounded(connection, job.pickup_deadline, bridge::kAuditionRpcMaxBytes, stop_flag, clock);
  if (!read) return read.error();
  if (read->closed) return SessionEnd::fault("audition provider disconnected");
  auto response = bridge::audition_response_from_json(read->text);
  if (!response) return SessionEnd::fault(response.error().text());
  if (auto valid = bridge::audition_response_validate(*response); !valid) return SessionEnd::fault(valid.error().text());
  if (response->request_id != job.request.request_id) return SessionEnd::fault("audition response correlation mismatch");
  // Written before it is accepted, as on the preset service.
  auto written = bridge::audition_response_to_json(*response);
  if (!written) return SessionEnd::fault(written.error().text());
  static_cast<void>(job.replies.try_send(std::move(*written)));
  return std::nullopt;
}

SessionEnd serve_audition_provider(ChannelReceiver<AuditionJob>& jobs, RelayConnection& connection,
                                   const net::StopSignal& stop_flag, const base::MonotonicClock& clock,
                                   const std::function<bool()>& bound) {
  return serve_provider(jobs, connection, stop_flag, clock, bound,
                        [&](AuditionJob& job) { return serve_audition_job(job, connection, stop_flag, clock); });
}

bridge::PresetResponse preset_reply(std::uint32_t request_id, bool available, std::string_view error) {
  bridge::PresetResponse response;
  response.request_id = request_id;
  response.available = available;
  response.error = std::string(base::first_characters(error, bridge::kReplyErrorCharacters));
  return response;
}

}  // namespace

RefusalRuns::Verdict RefusalRuns::refused(const std::string& provider, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(provider);
  if (found == runs_.end()) {
    if (runs_.size() >= kMaxRefusalRuns) runs_.clear();  // many strangers: start over rather than grow
    runs_.emplace(provider, Run{std::string(text), 0});
    return {};
  }
  Run& run = found->second;
  if (run.text == text) {
    ++run.left_out;
    return {false, run.left_out};
  }
  const Verdict verdict{true, run.left_out};
  run = Run{std::string(text), 0};
  return verdict;
}

void RefusalRuns::admitted(const std::string& provider) {
  std::lock_guard lock(mutex_);
  if (auto found = runs_.find(provider); found != runs_.end()) found->second.text.clear();
}

bridge::PresetResponse preset_reply_without_provider(std::uint32_t request_id) {
  return preset_reply(request_id, false, "This host has not registered a managed preset service. Use its native browser.");
}
bridge::PresetResponse preset_reply_busy(std::uint32_t request_id) {
  return preset_reply(request_id, true, "Preset provider is busy; no operation queued.");
}
bridge::PresetResponse preset_reply_not_confirmed(std::uint32_t request_id) {
  return preset_reply(request_id, false,
                      "Preset operation was not confirmed. Check the plugin before trying again; it will not be replayed.");
}

RelayOutcome relay_preset_rpc(PresetRegistry& registry, std::unique_ptr<RelayConnection> connection, bool is_provider,
                              const net::StopSignal& stop_flag, const RelayTimings& timings) {
  if (is_provider) {
    return register_provider(registry, *connection, stop_flag, timings,
                             [&](ChannelReceiver<PresetJob>& jobs, const std::function<bool()>& bound) {
                               return serve_preset_provider(jobs, *connection, stop_flag, timings, bound);
                             });
  }
  return admit_browser(registry, *connection, "preset browser service is busy",
                       [&] { return serve_preset_browser(registry, *connection, stop_flag, timings); });
}

RelayOutcome relay_audition_rpc(AuditionRegistry& registry, std::unique_ptr<RelayConnection> connection,
                                bool is_provider, const net::StopSignal& stop_flag, const RelayTimings& timings) {
  if (is_provider) {
    return register_provider(registry, *connection, stop_flag, timings,
                             [&](ChannelReceiver<AuditionJob>& jobs, const std::function<bool()>& bound) {
                               return serve_audition_provider(jobs, *connection, stop_flag, *timings.clock, bound);
                             });
  }
  return admit_browser(registry, *connection, "audition browser service is busy",
                       [&] { return serve_audition_browser(registry, *connection, stop_flag, timings); });
}

}  // namespace brindlex::daemon
