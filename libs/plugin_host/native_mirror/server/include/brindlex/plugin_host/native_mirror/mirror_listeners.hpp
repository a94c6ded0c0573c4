#pragma once
// The one or two loopback ports of a mirror session, each on the loopback server (its accept
// thread "native-mirror-accept"), which closes any peer that is not loopback before reading a
// byte and hands every admitted connection to mirror_http_connection: the media listener of an
// editor session one browser at a time ("native-mirror-link"; the next waits in the accept queue),
// the media listener of an audio-only session ("track-audio-listener") and the observer listener
// ("native-mirror-reader") up to 8 connections each, those whose head is still arriving included,
// each with a state of its own (sharing the session's audio source, or linked to the session's state).

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/plugin_host/native_mirror/client_session.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_server.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::chrono::milliseconds kMirrorAcceptPoll{25};
inline constexpr std::size_t kMirrorConnectionThreads = 8;
inline constexpr std::chrono::seconds kMirrorStandaloneLifetime{1800};
inline constexpr std::size_t kMirrorPreviousFailureCharacters = 160;

struct MirrorMediaListenerSettings {
  explicit MirrorMediaListenerSettings(net::TcpListener bound) : listener(std::move(bound)) {}
  net::TcpListener listener;  // bound to 127.0.0.1, non-blocking
  std::string host;           // "127.0.0.1:<port>"
  std::string media_token;
  std::string label;  // cut to 200 characters
  bool isolated_ui = false;
  std::optional<MirrorIdentity> identity;
  std::shared_ptr<MirrorState> state;  // the session's
  std::shared_ptr<net::StopSignal> stop;
  bool until_stopped = false;  // else the listener and its connections end 1800 s after the start
  bool audio_only = false;
  std::shared_ptr<const base::MonotonicClock> clock;
  std::span<const MirrorResource> resources;
};

struct MirrorObserverListenerSettings {
  explicit MirrorObserverListenerSettings(net::TcpListener bound) : listener(std::move(bound)) {}
  net::TcpListener listener;
  std::string host;
  std::string observer_token;
  std::string label;
  std::optional<std::string> control_token;
  MirrorIdentity identity;
  bool isolated_ui = false;
  std::shared_ptr<MirrorState> state;
  std::shared_ptr<net::StopSignal> stop;
  std::shared_ptr<const base::MonotonicClock> clock;
  std::span<const MirrorResource> resources;
};

// The bodies of "native-mirror-media" and "native-mirror-observers": they return when the stop
// flag is set, the listener breaks, or (media, without until_stopped) the lifetime has run out,
// looked at every 25 ms on the session's clock; every connection thread is joined first.
void mirror_media_listener(MirrorMediaListenerSettings settings);
void mirror_observer_listener(MirrorObserverListenerSettings settings);

}  // namespace brindlex::plugin_host::native_mirror
