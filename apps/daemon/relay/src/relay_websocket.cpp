#include "brindlex/daemon/relay/relay_websocket.hpp"

#include "brindlex/daemon/relay/provider_binding.hpp"

namespace brindlex::daemon {
namespace {

class WebSocketRelayConnection final : public RelayConnection {
 public:
  explicit WebSocketRelayConnection(net::WebSocketConnection& connection) : connection_(connection) {
    // Without a wake event the session still works, looking for its jobs at every read poll.
    if (auto made = WakeEventWaker::make()) {
      waker_ = std::move(*made);
      connection_.socket().set_read_wake(&waker_->event());
    }
  }
  ~WebSocketRelayConnection() override { connection_.socket().set_read_wake(nullptr); }
  WebSocketRelayConnection(const WebSocketRelayConnection&) = delete;
  WebSocketRelayConnection& operator=(const WebSocketRelayConnection&) = delete;

  [[nodiscard]] PeerProcess peer() const override { return loopback_peer_of(connection_); }
  [[nodiscard]] std::shared_ptr<DeliveryWaker> waker() const override { return waker_; }
  void take_wake() override {
    if (waker_) waker_->take();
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
  std::shared_ptr<WakeEventWaker> waker_;
  bool ended_ = false;  // a close was exchanged or the stream failed
};

}  // namespace

std::unique_ptr<RelayConnection> make_websocket_relay_connection(net::WebSocketConnection& connection) {
  return std::make_unique<WebSocketRelayConnection>(connection);
}

namespace {

// One service's handler; the transport calls it on each connection's own worker.
template <class Registry>
class RelayRouteHandler final : public RpcRouteHandler {
 public:
  using Relay = RelayOutcome (*)(Registry&, std::unique_ptr<RelayConnection>, bool, const net::StopSignal&,
                                 const RelayTimings&);
  RelayRouteHandler(Relay relay, RelayTimings timings, std::shared_ptr<ProviderGate> gate)
      : relay_(relay), timings_(timings) {
    registry_.set_gate(std::move(gate));
  }

  base::Result<void, RpcRelayError> serve(net::WebSocketConnection& connection, bool provider,
                                          const net::StopSignal& stop) override {
    const RelayOutcome outcome = relay_(registry_, make_websocket_relay_connection(connection), provider, stop, timings_);
    if (outcome.normal) return {};
    return std::unexpected(RpcRelayError{outcome.error, outcome.logged});
  }

 private:
  Relay relay_;
  RelayTimings timings_;
  Registry registry_;
};

}  // namespace

RpcRoutes relay_rpc_routes(RelayTimings timings, const std::shared_ptr<ProviderGate>& gate) {
  return RpcRoutes{std::make_shared<RelayRouteHandler<PresetRegistry>>(&relay_preset_rpc, timings, gate),
                   std::make_shared<RelayRouteHandler<AuditionRegistry>>(&relay_audition_rpc, timings, gate)};
}

}  // namespace brindlex::daemon
