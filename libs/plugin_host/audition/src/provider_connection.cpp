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

// What ends one attempt; the text is not kept.
struct Dropped {};
using Step = base::Result<void, Dropped>;

class ProviderLoop {
 public:
  ProviderLoop(ProviderSettings settings, std::shared_ptr<MidiStation> station, std::shared_ptr<net::StopSignal> stop)
      : settings_(std::move(settings)), station_(std::move(station)), stop_(std::move(stop)) {}

  void run() {
    base::Backoff reconnect(kReconnect);
    while (!stop_->stop_requested()) {
      static_cast<void>(attempt());
      (void)platform::wait_ready(stop_->wake_event().descriptor(), platform::Interest::readable, reconnect.next_delay(),
                                 nullptr);
    }
  }

 private:
  Step attempt() {
    auto target = settings_.locate();
    if (!target) return std::unexpected(Dropped{});
    auto url = net::WebSocketUrl::parse(audition_provider_url(target->endpoint));
    if (!url) return std::unexpected(Dropped{});
    auto stream = net::TcpStream::connect(target->address, kProviderSocketTimeout, stop_);
    if (!stream) return std::unexpected(Dropped{});
    stream->set_read_timeout(kProviderSocketTimeout);
    stream->set_write_timeout(kProviderSocketTimeout);
    if (target->peer_is_ours && !target->peer_is_ours(*stream)) return std::unexpected(Dropped{});
    net::ClientHandshakeOptions handshake;
    handshake.host = url->authority;
    handshake.target = url->target;
    net::CodecSettings codec;
    // Over-long texts must be read whole to be dropped without losing the link.
    codec.max_frame_bytes = kProviderDiscardLimit;
    codec.max_message_bytes = kProviderDiscardLimit;
    codec.max_write_backlog = 4 * plugin_bridge::kAuditionRpcMaxBytes;
    codec.answer_pings = true;
    auto connected = net::WebSocketConnection::connect(std::make_unique<net::TcpStream>(std::move(*stream)), handshake,
                                                       codec);
    if (!connected) return std::unexpected(Dropped{});
    net::WebSocketConnection& websocket = *connected;
    const auto result = serve(websocket);
    static_cast<void>(websocket.close());
    return result;
  }

  Step send(net::WebSocketConnection& websocket, std::string_view text) {
    if (!websocket.send_text(text)) return std::unexpected(Dropped{});
    if (!websocket.flush()) return std::unexpected(Dropped{});
    return {};
  }

  Step serve(net::WebSocketConnection& websocket) {
    auto hello = json::to_json(plugin_bridge::PresetProviderHello{plugin_bridge::kProviderServiceVersion,
                                                                  settings_.instance_identity});
    if (hello.size() > plugin_bridge::kProviderHelloMaxBytes) return std::unexpected(Dropped{});
    if (auto sent = send(websocket, hello); !sent) return sent;
    while (!stop_->stop_requested()) {
      auto event = websocket.read();
      if (!event) {
        // A time-out loses nothing: the next read resumes inside the frame it stopped in.
        if (event.error().is_timeout()) continue;
        return std::unexpected(Dropped{});
      }
      switch (event->kind) {
        case net::WebSocketEvent::Kind::ping:
          if (!websocket.flush()) return std::unexpected(Dropped{});
          continue;
        case net::WebSocketEvent::Kind::pong: continue;
        case net::WebSocketEvent::Kind::binary:
        case net::WebSocketEvent::Kind::close: return std::unexpected(Dropped{});
        case net::WebSocketEvent::Kind::text: break;
      }
      if (event->payload.size() > plugin_bridge::kAuditionRpcMaxBytes) continue;
      auto answer = answer_request(event->text());
      if (!answer) return std::unexpected(Dropped{});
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
    if (std::holds_alternative<plugin_bridge::AuditionListen>(request->operation)) {
      response = listen(request->request_id);
    } else {
      response = station_->handle(*request);
    }
    auto encoded = plugin_bridge::audition_response_to_json(response);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
  }

  plugin_bridge::AuditionResponse listen(std::uint32_t request_id) {
    if (!settings_.track_audio_identity) {
      return plugin_bridge::audition_response_unavailable(request_id, "No track audio identity");
    }
    auto address = track_audio_discover(settings_.runtime_directory, *settings_.track_audio_identity,
                                        settings_.process_id);
    if (!address) return plugin_bridge::audition_response_unavailable(request_id, address.error());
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

std::string audition_provider_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + kAuditionProviderPath;
}

base::Result<std::unique_ptr<MidiStationProvider>, std::string> MidiStationProvider::start(
    ProviderSettings settings, std::shared_ptr<MidiStation> station) {
  if (!plugin_bridge::preset_request_validate_identity(settings.instance_identity)) {
    return std::unexpected(std::string("invalid preset instance identity"));
  }
  auto stop = net::StopSignal::make();
  if (!stop) return std::unexpected(stop.error().text());
  std::unique_ptr<MidiStationProvider> provider(new MidiStationProvider());
  provider->stop_ = *stop;
  auto thread = platform::start_named_thread(
      "brindlex-audition-admission",
      [loop = ProviderLoop(std::move(settings), std::move(station), *stop)]() mutable { loop.run(); });
  if (!thread) return std::unexpected(thread.error().text());
  provider->thread_ = std::move(*thread);
  return provider;
}

MidiStationProvider::~MidiStationProvider() {
  if (stop_) stop_->request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindlex::plugin_host::audition
