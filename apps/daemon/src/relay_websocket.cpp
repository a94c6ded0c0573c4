#include "brindlex/daemon/relay_websocket.hpp"

#include "brindlex/platform/peer_process.hpp"

namespace brindlex::daemon {
namespace {

class WebSocketRelayConnection final : public RelayConnection {
 public:
  explicit WebSocketRelayConnection(net::WebSocketConnection& connection) : connection_(connection) {}

  [[nodiscard]] PeerProcess peer() const override {
    auto local = connection_.socket().local_address();
    auto remote = connection_.socket().peer_address();
    if (!local || !remote) return {};
    const auto found = platform::loopback_peer_process(local->endpoint(), remote->endpoint());
    if (!found) return {};
    return PeerProcess{found->user_id, found->process_id};
  }

  base::Result<RelayMessage, RelayIoError> read() override {
    auto event = connection_.read();
    if (!event) {
      const auto& error = event.error();
      if (error.is_timeout()) return RelayMessage{};
      // The session sees the stop itself and ends normally.
      if (error.kind == net::WebSocketError::Kind::io && error.io.kind == net::IoErrorKind::stopped) return RelayMessage{};
      if (error.kind == net::WebSocketError::Kind::connection_closed) {
        ended_ = true;
        return RelayMessage{RelayMessage::Kind::close, {}};
      }
      if (error.is_capacity()) return std::unexpected(RelayIoError{RelayIoError::Kind::too_big, error.text()});
      // The stream failed or the peer broke the protocol: no close frame can help any more.
      if (error.kind != net::WebSocketError::Kind::protocol && error.kind != net::WebSocketError::Kind::invalid_utf8) {
        ended_ = true;
      }
      return std::unexpected(RelayIoError{RelayIoError::Kind::failed, error.text()});
    }
    switch (event->kind) {
      case net::WebSocketEvent::Kind::text: return RelayMessage{RelayMessage::Kind::text, std::string(event->text())};
      case net::WebSocketEvent::Kind::binary: return RelayMessage{RelayMessage::Kind::binary, {}};
      case net::WebSocketEvent::Kind::ping: return RelayMessage{RelayMessage::Kind::ping, std::string(event->text())};
      case net::WebSocketEvent::Kind::pong: return RelayMessage{RelayMessage::Kind::pong, {}};
      case net::WebSocketEvent::Kind::close:
        // The codec has queued the answer with the peer's code; it leaves now.
        ended_ = true;
        static_cast<void>(connection_.flush());
        return RelayMessage{RelayMessage::Kind::close, {}};
    }
    return RelayMessage{};
  }

  base::Result<void, RelayIoError> send_text(std::string_view text) override {
    if (auto sent = connection_.send_text(text); !sent) {
      return std::unexpected(RelayIoError{RelayIoError::Kind::failed, sent.error().text()});
    }
    return {};
  }

  base::Result<void, RelayIoError> answer_ping(std::string_view /*payload*/) override {
    // The codec queued the pong when it read the ping.
    if (auto flushed = connection_.flush(); !flushed) {
      return std::unexpected(RelayIoError{RelayIoError::Kind::failed, flushed.error().text()});
    }
    return {};
  }

  void close(std::uint16_t code) override {
    if (!ended_) {
      ended_ = true;
      // Best effort: a peer that is gone cannot be told.
      static_cast<void>(connection_.close(net::CloseFrame{code, {}}));
    }
    static_cast<void>(connection_.stream().shutdown_write());
  }

 private:
  net::WebSocketConnection& connection_;
  bool ended_ = false;  // a close was exchanged or the stream failed
};

}  // namespace

std::unique_ptr<RelayConnection> make_websocket_relay_connection(net::WebSocketConnection& connection) {
  return std::make_unique<WebSocketRelayConnection>(connection);
}

}  // namespace brindlex::daemon

namespace brindlex::daemon {

std::optional<RelayRoute> relay_route_for_path(std::string_view path) {
  if (path == "/presets/v1") return RelayRoute::preset_browser;
  if (path == "/preset-provider/v1") return RelayRoute::preset_provider;
  if (path == "/auditions/v1") return RelayRoute::audition_browser;
  if (path == "/auditions/provider/v1") return RelayRoute::audition_provider;
  return std::nullopt;
}

std::string_view relay_closing_name(RelayRoute route) {
  const bool preset = route == RelayRoute::preset_browser || route == RelayRoute::preset_provider;
  return preset ? "preset_service_closed" : "audition_service_closed";
}

RelayOutcome serve_relay_route(RelayServices& services, RelayRoute route, net::WebSocketConnection& connection,
                               const net::StopSignal& stop_flag) {
  const bool preset = route == RelayRoute::preset_browser || route == RelayRoute::preset_provider;
  net::CodecSettings settings = connection.codec().settings();
  const std::size_t limit = preset ? plugin_bridge::kPresetRpcMaxBytes : plugin_bridge::kAuditionRpcMaxBytes;
  settings.max_frame_bytes = limit;
  settings.max_message_bytes = limit;
  if (!preset) settings.max_write_backlog = 2 * plugin_bridge::kAuditionRpcMaxBytes;
  connection.codec().set_settings(settings);
  auto relay_connection = make_websocket_relay_connection(connection);
  switch (route) {
    case RelayRoute::preset_browser:
      return relay_preset_rpc(services.presets, std::move(relay_connection), false, stop_flag, services.timings);
    case RelayRoute::preset_provider:
      return relay_preset_rpc(services.presets, std::move(relay_connection), true, stop_flag, services.timings);
    case RelayRoute::audition_browser:
      return relay_audition_rpc(services.auditions, std::move(relay_connection), false, stop_flag, services.timings);
    case RelayRoute::audition_provider:
      return relay_audition_rpc(services.auditions, std::move(relay_connection), true, stop_flag, services.timings);
  }
  return RelayOutcome::fault("unknown relay route");
}

}  // namespace brindlex::daemon
