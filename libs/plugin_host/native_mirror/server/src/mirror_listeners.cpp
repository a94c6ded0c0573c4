#include "brindlex/plugin_host/native_mirror/mirror_listeners.hpp"

#include <atomic>
#include <utility>

#include "brindlex/base/text.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::plugin_host::native_mirror {

namespace {

void reset_state(MirrorState& state) {
  auto lock = state.lock();
  mirror_connection_reset(lock);
}

void keep_failure(MirrorState& state, const base::Result<void, MirrorHttpError>& result) {
  auto lock = state.lock();
  if (!result) {
    lock->previous_failure = std::string(base::first_characters(result.error().text(), kMirrorPreviousFailureCharacters));
  }
  mirror_connection_reset(lock);
}

// Runs the listener's server until the stop, the end of `deadline` or a broken listener; every
// connection has ended when it returns.
void run_until_over(net::TcpListener listener, MirrorServerSetup setup, const net::StopSignal& stop,
                    const base::MonotonicClock& clock, std::optional<base::MonotonicInstant> deadline) {
  auto broken = std::make_shared<std::atomic<bool>>(false);
  setup.options.on_event = [broken, forward = std::move(setup.options.on_event)](const net::LoopbackEvent& event) {
    if (event.kind == net::LoopbackEvent::Kind::listener_failed) broken->store(true);
    if (forward) forward(event);
  };
  auto server = net::LoopbackServer::start_on(std::move(listener), std::move(setup.options), std::move(setup.routes));
  if (!server) return;
  // The lifetime is read on the session's clock, which tests move by hand: it is looked at every
  // poll interval, and the stop ends the wait at once.
  while (!stop.stop_requested() && !broken->load() && !(deadline && clock.now() >= *deadline)) {
    (void)platform::wait_ready(stop.wake_event().descriptor(), platform::Interest::readable, kMirrorAcceptPoll, nullptr);
  }
  (*server)->stop();
}

// What both listeners' settings say of the endpoint their connections reach.
template <class Settings>
MirrorEndpoint endpoint_of(const Settings& settings, std::string token, std::shared_ptr<const base::MonotonicClock> clock) {
  MirrorEndpoint endpoint;
  endpoint.host = settings.host;
  endpoint.access_token = std::move(token);
  endpoint.label = settings.label;
  endpoint.isolated_ui = settings.isolated_ui;
  endpoint.state = settings.state;
  endpoint.stop = settings.stop;
  endpoint.clock = std::move(clock);
  endpoint.resources = settings.resources;
  return endpoint;
}

}  // namespace

void mirror_media_listener(MirrorMediaListenerSettings settings) {
  const std::shared_ptr<const base::MonotonicClock> clock = settings.clock ? settings.clock : base::steady_clock();
  std::optional<base::MonotonicInstant> deadline;
  if (!settings.until_stopped) deadline = clock->now() + kMirrorStandaloneLifetime;
  MirrorEndpoint endpoint = endpoint_of(settings, settings.media_token, clock);
  endpoint.deadline = deadline;
  endpoint.identity = settings.identity;

  MirrorServerSetup setup;
  if (settings.audio_only) {
    // Each listener with a state of its own that shares the session's audio source; they keep no failure.
    setup = mirror_server_setup([endpoint](net::LoopbackConnection& connection) {
      auto own = mirror_state_new();
      if (!own) return;
      {
        auto session_lock = endpoint.state->lock();
        auto own_lock = (*own)->lock();
        own_lock->audio_source = session_lock->audio_source;
        own_lock->external_audio = true;
      }
      MirrorEndpoint connection_endpoint = endpoint;
      connection_endpoint.isolated_ui = false;
      connection_endpoint.state = *own;
      (void)mirror_http_connection(connection, connection_endpoint);
    });
    setup.options.worker_name = [](std::uint64_t) { return std::string("track-audio-listener"); };
    setup.options.max_workers = kMirrorConnectionThreads;
    setup.options.at_ceiling = net::AtCeiling::close;  // closed at once, unanswered
    setup.options.ceiling_counts_heads = true;
  } else {
    // One browser at a time on the editor's main link; how each ended is the next hello's previous failure.
    setup = mirror_server_setup([endpoint](net::LoopbackConnection& connection) {
      keep_failure(*endpoint.state, mirror_http_connection(connection, endpoint));
    });
    setup.options.worker_name = [](std::uint64_t) { return std::string("native-mirror-link"); };
    setup.options.max_workers = 1;
    setup.options.at_ceiling = net::AtCeiling::wait;
    setup.options.on_event = [state = settings.state, host = endpoint.host](const net::LoopbackEvent& event) {
      if (auto refused = mirror_refusal_error(event, host)) keep_failure(*state, std::unexpected(std::move(*refused)));
    };
  }
  setup.options.accept_thread_name = "native-mirror-accept";
  run_until_over(std::move(settings.listener), std::move(setup), *settings.stop, *clock, deadline);
  reset_state(*settings.state);
}

void mirror_observer_listener(MirrorObserverListenerSettings settings) {
  const std::shared_ptr<const base::MonotonicClock> clock = settings.clock ? settings.clock : base::steady_clock();
  MirrorEndpoint endpoint = endpoint_of(settings, settings.observer_token, clock);
  endpoint.identity = settings.identity;
  endpoint.control_token = settings.control_token;
  // Each observer with a state of its own, linked to the session's.
  MirrorServerSetup setup = mirror_server_setup([endpoint](net::LoopbackConnection& connection) {
    auto own = mirror_state_new(endpoint.state);
    if (!own) return;
    (*own)->lock()->external_audio = true;
    MirrorEndpoint connection_endpoint = endpoint;
    connection_endpoint.state = *own;
    (void)mirror_http_connection(connection, connection_endpoint);
    reset_state(*connection_endpoint.state);
  });
  setup.options.accept_thread_name = "native-mirror-accept";
  setup.options.worker_name = [](std::uint64_t) { return std::string("native-mirror-reader"); };
  setup.options.max_workers = kMirrorConnectionThreads;
  setup.options.at_ceiling = net::AtCeiling::close;
  setup.options.ceiling_counts_heads = true;
  run_until_over(std::move(settings.listener), std::move(setup), *settings.stop, *clock, std::nullopt);
  reset_state(*settings.state);
}

}  // namespace brindlex::plugin_host::native_mirror
