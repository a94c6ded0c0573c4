#include "brindlex/plugin_host/native_mirror/mirror_listeners.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/platform/thread_set.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::native_mirror {

namespace {

enum class AcceptOutcome : std::uint8_t { connection, nothing, refused, failed };

struct Accepted {
  AcceptOutcome outcome = AcceptOutcome::nothing;
  std::optional<net::TcpStream> stream;
};

// One non-blocking accept. A peer that is not loopback is closed here, before any byte is read.
Accepted accept_one(net::TcpListener& listener) {
  auto accepted = listener.accept();
  if (!accepted) {
    if (accepted.error().is_timeout()) return {AcceptOutcome::nothing, std::nullopt};
    return {AcceptOutcome::failed, std::nullopt};
  }
  if (!accepted->peer.is_loopback()) return {AcceptOutcome::refused, std::nullopt};
  return {AcceptOutcome::connection, std::move(accepted->stream)};
}

void reset_state(MirrorState& state) {
  auto lock = state.lock();
  mirror_connection_reset(lock);
}

}  // namespace

void mirror_media_listener(MirrorMediaListenerSettings settings) {
  const std::shared_ptr<const base::MonotonicClock> clock = settings.clock ? settings.clock : base::steady_clock();
  std::optional<base::MonotonicInstant> deadline;
  if (!settings.until_stopped) deadline = clock->now() + kMirrorStandaloneLifetime;
  MirrorEndpoint endpoint;
  endpoint.host = settings.host;
  endpoint.access_token = settings.media_token;
  endpoint.label = settings.label;
  endpoint.isolated_ui = settings.isolated_ui;
  endpoint.state = settings.state;
  endpoint.stop = settings.stop;
  endpoint.deadline = deadline;
  endpoint.identity = settings.identity;
  endpoint.clock = clock;
  endpoint.resources = settings.resources;

  (void)settings.listener.set_nonblocking(true);
  platform::ThreadSet threads;
  for (;;) {
    if (settings.stop->stop_requested() || (deadline && clock->now() >= *deadline)) break;
    threads.reap();
    Accepted accepted = accept_one(settings.listener);
    if (accepted.outcome == AcceptOutcome::failed) break;
    if (accepted.outcome == AcceptOutcome::nothing) std::this_thread::sleep_for(kMirrorAcceptPoll);
    if (accepted.outcome != AcceptOutcome::connection) continue;
    if (settings.audio_only) {
      if (threads.running() >= kMirrorConnectionThreads) continue;  // closed at once, unanswered
      auto own = mirror_state_new();
      if (!own) continue;
      {
        auto session_lock = settings.state->lock();
        auto own_lock = (*own)->lock();
        own_lock->audio_source = session_lock->audio_source;
        own_lock->external_audio = true;
      }
      MirrorEndpoint connection_endpoint = endpoint;
      connection_endpoint.isolated_ui = false;
      connection_endpoint.state = *own;
      (void)threads.start("track-audio-listener", [stream = std::move(*accepted.stream),
                                                   connection_endpoint = std::move(connection_endpoint)]() mutable {
        (void)mirror_http_connection(std::move(stream), connection_endpoint);
      });
      continue;
    }
    auto result = mirror_http_connection(std::move(*accepted.stream), endpoint);
    auto lock = settings.state->lock();
    if (!result) lock->previous_failure = std::string(base::first_characters(result.error(), kMirrorPreviousFailureCharacters));
    mirror_connection_reset(lock);
  }
  threads.join_all();
  reset_state(*settings.state);
}

void mirror_observer_listener(MirrorObserverListenerSettings settings) {
  const std::shared_ptr<const base::MonotonicClock> clock = settings.clock ? settings.clock : base::steady_clock();
  (void)settings.listener.set_nonblocking(true);
  platform::ThreadSet threads;
  for (;;) {
    if (settings.stop->stop_requested()) break;
    threads.reap();
    Accepted accepted = accept_one(settings.listener);
    if (accepted.outcome == AcceptOutcome::failed) break;
    if (accepted.outcome == AcceptOutcome::nothing) std::this_thread::sleep_for(kMirrorAcceptPoll);
    if (accepted.outcome != AcceptOutcome::connection) continue;
    if (threads.running() >= kMirrorConnectionThreads) continue;
    auto own = mirror_state_new(settings.state);
    if (!own) continue;
    (*own)->lock()->external_audio = true;
    MirrorEndpoint endpoint;
    endpoint.host = settings.host;
    endpoint.access_token = settings.observer_token;
    endpoint.label = settings.label;
    endpoint.isolated_ui = settings.isolated_ui;
    endpoint.state = *own;
    endpoint.stop = settings.stop;
    endpoint.identity = settings.identity;
    endpoint.control_token = settings.control_token;
    endpoint.clock = clock;
    endpoint.resources = settings.resources;
    (void)threads.start("native-mirror-reader",
                        [stream = std::move(*accepted.stream), endpoint = std::move(endpoint)]() mutable {
                          (void)mirror_http_connection(std::move(stream), endpoint);
                          reset_state(*endpoint.state);
                        });
  }
  threads.join_all();
  reset_state(*settings.state);
}

}  // namespace brindlex::plugin_host::native_mirror
