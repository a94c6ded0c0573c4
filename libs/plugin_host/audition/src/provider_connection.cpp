/*
 * A background thread keeps an outgoing WebSocket link to a daemon and answers the audition
 * requests that arrive on it. Each attempt locates the daemon, connects, sends a hello with the
 * instance identity and then takes requests one at a time until the link fails or a stop is
 * requested. A listen request is answered here from track audio discovery, and other requests go
 * to the shared station. The provider object and the thread share one stop signal, which the
 * destructor must raise before it joins.
 */
#include "brindlex/plugin_host/audition/provider_connection.hpp"

#include "brindlex/base/backoff.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/plugin_bridge/presets.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"
#include "brindlex/plugin_host/audition/track_audio.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;
// The pause after every attempt, ended early by a stop.
constexpr base::BackoffPolicy kReconnect = base::BackoffPolicy::fixed(250ms);

// What ended one attempt. Only the next attempt follows, so no text is kept.
struct LinkDrop {
  enum class Kind : std::uint8_t {
    not_located,       // the daemon was not found
    bad_url,           // its endpoint makes no WebSocket URL
    not_connected,     // the connection, or its handshake, failed
    foreign_peer,      // the socket is served by another user
    hello_too_large,
    send_failed,       // a text could not be sent or flushed
    read_failed,       // a read failed, other than by a time-out
    peer_ended,        // the daemon closed the link or sent binary
    unanswerable,      // a request that does not decode, names another instance or fails its check
  };
  Kind kind;
};
using Step = base::Result<void, LinkDrop>;

std::unexpected<LinkDrop> dropped(LinkDrop::Kind kind) { return std::unexpected(LinkDrop{kind}); }

class ProviderLoop {
 public:
  // The shared pointers keep the station and the stop signal alive for as long as the thread holds
  // this loop, whatever their other owners do.
  ProviderLoop(ProviderSettings settings, std::shared_ptr<MidiStation> station, std::shared_ptr<net::StopSignal> stop)
      : settings_(std::move(settings)), station_(std::move(station)), stop_(std::move(stop)) {}

  void run() {
    base::Backoff reconnect(kReconnect, base::steady_clock());
    while (!stop_->stop_requested()) {
      // Every outcome leads to the same pause, so the cause is dropped here. The loop condition
      // alone decides whether another attempt follows.
      static_cast<void>(attempt());
      (void)reconnect.fail();
      (void)platform::wait_ready(stop_->wake_event().descriptor(), platform::Interest::readable,
                                 reconnect.current_delay(), nullptr);
    }
  }

 private:
  // The daemon is located afresh on each attempt, so a changed endpoint is picked up by the next
  // reconnect. Success is returned only when a stop ended serve(); every other way out names its
  // drop.
  Step attempt() {
    auto target = settings_.locate();
    if (!target) return dropped(LinkDrop::Kind::not_located);
    auto url = net::WebSocketUrl::parse(audition_provider_url(target->endpoint));
    if (!url) return dropped(LinkDrop::Kind::bad_url);
    auto stream = net::TcpStream::connect(target->address, kProviderSocketTimeout, stop_);
    if (!stream) return dropped(LinkDrop::Kind::not_connected);
    // The time-outs are set before the handshake so that they cover it too. Later the read
    // time-out brings serve() back to its stop check while the daemon is silent.
    stream->set_read_timeout(kProviderSocketTimeout);
    stream->set_write_timeout(kProviderSocketTimeout);
    // The peer is checked before the handshake, so a foreign peer never receives the hello with
    // the instance identity. The check is optional and is skipped when the target carries none.
    if (target->peer_is_ours && !target->peer_is_ours(*stream)) return dropped(LinkDrop::Kind::foreign_peer);
    net::ClientHandshakeOptions handshake;
    handshake.host = url->authority;
    handshake.target = url->target;
    net::CodecSettings codec;
    // Over-long texts must be read whole to be dropped without losing the link.
    codec.max_frame_bytes = kProviderDiscardLimit;
    codec.max_message_bytes = kProviderDiscardLimit;
    codec.max_write_backlog = 4 * plugin_bridge::kAuditionRpcMaxBytes;
    codec.answer_pings = true;
    // The connection takes over the socket here, so the local stream must not be used after this
    // line.
    auto connected = net::WebSocketConnection::connect(std::make_unique<net::TcpStream>(std::move(*stream)), handshake,
                                                       codec);
    if (!connected) return dropped(LinkDrop::Kind::not_connected);
    net::WebSocketConnection& websocket = *connected;
    // The result is kept so that the close runs on every outcome, and a failed close does not
    // replace the reason the link ended.
    const auto result = serve(websocket);
    static_cast<void>(websocket.close());
    return result;
  }

  // Flushing after each text gets it out before serve() blocks in its next read; the daemon could
  // otherwise wait for an answer that is still buffered.
  Step send(net::WebSocketConnection& websocket, std::string_view text) {
    if (!websocket.send_text(text)) return dropped(LinkDrop::Kind::send_failed);
    if (!websocket.flush()) return dropped(LinkDrop::Kind::send_failed);
    return {};
  }

  // The hello must be the first text on the link. After it, the next request is read only once the
  // previous answer has been flushed, so answers leave in the order of their requests.
  Step serve(net::WebSocketConnection& websocket) {
    auto hello = json::to_json(plugin_bridge::PresetProviderHello{plugin_bridge::kProviderServiceVersion,
                                                                  settings_.instance_identity});
    // The identity makes the length of the hello vary, so the limit is tested on the encoded text,
    // before any of it is sent.
    if (hello.size() > plugin_bridge::kProviderHelloMaxBytes) return dropped(LinkDrop::Kind::hello_too_large);
    if (auto sent = send(websocket, hello); !sent) return sent;
    while (!stop_->stop_requested()) {
      auto event = websocket.read();
      if (!event) {
        // A time-out loses nothing: the next read resumes inside the frame it stopped in.
        if (event.error().is_timeout()) continue;
        return dropped(LinkDrop::Kind::read_failed);
      }
      switch (event->kind) {
        case net::WebSocketEvent::Kind::ping:
          // The codec is set to answer pings, and this flush pushes the reply out instead of
          // leaving it until the next answer.
          if (!websocket.flush()) return dropped(LinkDrop::Kind::send_failed);
          continue;
        case net::WebSocketEvent::Kind::pong: continue;
        case net::WebSocketEvent::Kind::binary:
        case net::WebSocketEvent::Kind::close: return dropped(LinkDrop::Kind::peer_ended);
        case net::WebSocketEvent::Kind::text: break;
      }
      // A text between the RPC limit and the larger discard limit is skipped without an answer and
      // the link stays up. A text within the RPC limit that cannot be answered ends the link
      // instead.
      if (event->payload.size() > plugin_bridge::kAuditionRpcMaxBytes) continue;
      auto answer = answer_request(event->text());
      if (!answer) return dropped(LinkDrop::Kind::unanswerable);
      if (auto sent = send(websocket, *answer); !sent) return sent;
    }
    return {};
  }

  // The encoded answer; nothing (the link is dropped unanswered) for a request that does not decode,
  // names another instance or fails the request check, and for an answer over the limit.
  std::optional<std::string> answer_request(std::string_view text) {
    auto request = plugin_bridge::audition_request_from_json(text);
    if (!request || request->instance_id != settings_.instance_identity) return std::nullopt;
    if (!plugin_bridge::audition_request_validate(*request)) return std::nullopt;
    plugin_bridge::AuditionResponse response;
    // Listen is handled here because it needs the settings, which hold the track audio identity
    // and the runtime directory.
    if (std::holds_alternative<plugin_bridge::AuditionListen>(request->operation)) {
      response = listen(request->request_id);
    } else {
      response = station_->handle(*request);
    }
    auto encoded = plugin_bridge::audition_response_to_json(response);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
  }

  // Failures become an "unavailable" response rather than an empty result, so the daemon is told
  // why and the link survives.
  plugin_bridge::AuditionResponse listen(std::uint32_t request_id) {
    if (!settings_.track_audio_identity) {
      return plugin_bridge::audition_response_unavailable(request_id, "No track audio identity");
    }
    // Discovery runs for every request and nothing is cached, so the invitation reflects what is
    // found at that moment.
    auto address = track_audio_discover(settings_.runtime_directory, *settings_.track_audio_identity,
                                        settings_.process_id);
    if (!address) return plugin_bridge::audition_response_unavailable(request_id, address.error().text());
    plugin_bridge::AuditionResponse response;
    response.request_id = request_id;
    response.state = "ready";
    response.invitation = std::move(*address);
    return response;
  }

  ProviderSettings settings_;
  std::shared_ptr<MidiStation> station_;
  std::shared_ptr<net::StopSignal> stop_;
};

}  // namespace

std::string ProviderStartError::text() const {
  switch (kind) {
    case Kind::invalid_identity: return "invalid preset instance identity";
    case Kind::system: return detail;
  }
  // Reached only if kind holds a value outside its enumerators.
  return detail;
}

// Trailing slashes are all removed first, so an endpoint gives the same URL with none, one or
// several of them.
std::string audition_provider_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + kAuditionProviderPath;
}

// A returned provider means that the thread has started, not that the daemon has been reached. On
// an error no thread is left running.
base::Result<std::unique_ptr<MidiStationProvider>, ProviderStartError> MidiStationProvider::start(
    ProviderSettings settings, std::shared_ptr<MidiStation> station) {
  if (!plugin_bridge::preset_request_validate_identity(settings.instance_identity)) {
    return std::unexpected(ProviderStartError{ProviderStartError::Kind::invalid_identity, {}});
  }
  auto stop = net::StopSignal::make();
  if (!stop) return std::unexpected(ProviderStartError{ProviderStartError::Kind::system, stop.error().text()});
  std::unique_ptr<MidiStationProvider> provider(new MidiStationProvider());
  // The signal is stored before the thread starts. If that start fails, the destructor raises a
  // stop nobody waits for and skips the join.
  provider->stop_ = *stop;
  auto thread = platform::start_named_thread(
      "brindlex-audition-admission",
      [loop = ProviderLoop(std::move(settings), std::move(station), *stop)]() mutable { loop.run(); });
  if (!thread) return std::unexpected(ProviderStartError{ProviderStartError::Kind::system, thread.error().text()});
  provider->thread_ = std::move(*thread);
  return provider;
}

// The stop must come before the join, because the thread's loop ends only on that signal.
MidiStationProvider::~MidiStationProvider() {
  if (stop_) stop_->request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindlex::plugin_host::audition
