#include <algorithm>
#include <array>
#include <chrono>

#include "brindlex/daemon/authority.hpp"
#include "brindlex/daemon/live_topology_messages.hpp"
#include "brindlex/daemon/live_topology_session.hpp"
#include "brindlex/daemon/transport_services.hpp"

namespace brindlex::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLogicalPayloadBytes = 2048;

ConnectionOutcome shutdown(net::WebSocketConnection& connection) {
  transport_close_diagnostic(connection, CloseDiagnostic::server_shutdown);
  return ConnectionOutcome::shutdown();
}

ConnectionOutcome close_with(net::WebSocketConnection& connection, CloseDiagnostic diagnostic, std::string detail) {
  transport_close_diagnostic(connection, diagnostic);
  return ConnectionOutcome::closed_with(diagnostic, std::move(detail));
}

void log_transport_accepted(const LiveTopologyConnection& live, const AcceptedClientTransport& accepted) {
  live.logger.info(kTransportTarget, "protocol negotiated; awaiting bounded state resume request",
                   {{"correlation_id", live.identity.correlation_id},
                    {"event", "application_transport_accepted"},
                    {"peer", live.identity.peer},
                    {"connection_id", live.identity.connection_id},
                    {"protocol_version", accepted.negotiated.version().text()},
                    {"codec", protocol::wire_codec_text(accepted.negotiated.codec())},
                    {"compression", protocol::compression_text(accepted.negotiated.compression())},
                    {"max_frame_bytes", accepted.negotiated.max_frame_bytes()},
                    {"logical_payload_bytes", kLogicalPayloadBytes}});
}

class WebSocketPeer final : public LiveTopologyPeer {
 public:
  explicit WebSocketPeer(net::WebSocketConnection& connection) : connection_(connection) {}
  base::Result<void, std::string> send_binary(std::span<const std::uint8_t> message) override {
    if (auto sent = connection_.send_binary(message); !sent) return std::unexpected(sent.error().text());
    return {};
  }
  void close(CloseDiagnostic diagnostic) override { transport_close_diagnostic(connection_, diagnostic); }

 private:
  net::WebSocketConnection& connection_;
};

class HelloOnlyService final : public LiveTopologyService {
 public:
  ConnectionOutcome serve(LiveTopologyConnection& live) override { return serve_keep_alive_session(live); }
  base::Result<void, std::string> stop() override { return {}; }
};

// Holds the authority worker for the transport's life. Each session sends the daemon's transport
// offer and negotiates the client's; application messages after that are not served yet.
class AuthorityService final : public LiveTopologyService {
 public:
  explicit AuthorityService(AuthorityHandle handle) : handle_(std::move(handle)) {}
  ConnectionOutcome serve(LiveTopologyConnection& live) override {
    const auto limit = static_cast<std::uint32_t>(live.settings.max_websocket_frame_bytes);
    auto session = LiveTopologySession::make(limit);
    if (!session) return ConnectionOutcome::abrupt(session.error().text());
    auto offer = session->encode_server_transport_offer();
    if (!offer) return ConnectionOutcome::abrupt(offer.error().text());
    if (auto sent = live.connection.send_binary(offer->bytes); !sent) {
      return ConnectionOutcome::abrupt(sent.error().text());
    }
    std::optional<AcceptedClientTransport> accepted;
    AuthorityClient authority = handle_.client();
    WebSocketPeer peer(live.connection);
    std::optional<LiveTopologyMessages> messages;
    return serve_keep_alive_session(live, [&](std::vector<std::uint8_t>& message) -> BinaryVerdict {
      if (accepted) {
        auto frame = protocol::protocol_decode_frame(message, accepted->negotiated);
        if (!frame) {
          return {false, close_with(live.connection, CloseDiagnostic::application_protocol_error, frame.error().text())};
        }
        if (frame->payload.size() > kLogicalPayloadBytes) {
          return messages->refuse_oversize(*frame);  // refused: does not postpone the idle close
        }
        return messages->handle(*frame);
      }
      auto checked = session->accept_client_transport_offer(message);
      if (!checked) {
        return {false, close_with(live.connection, CloseDiagnostic::application_protocol_error, checked.error().text())};
      }
      auto answer = session->encode_transport_accept_frame(*checked);
      if (!answer) {
        return {false, close_with(live.connection, CloseDiagnostic::application_protocol_error, answer.error().text())};
      }
      if (auto sent = live.connection.send_binary(answer->bytes); !sent) {
        return {false, ConnectionOutcome::abrupt(sent.error().text())};
      }
      accepted = *checked;
      LiveTopologyMessageContext context{*session, *accepted, authority, live.identity, live.logger,
                                         live.settings.write_timeout};
      context.subprotocol_negotiated = live.subprotocol_negotiated;
      messages.emplace(std::move(context), peer, LiveTopologyMessages::ClientResume{});
      log_transport_accepted(live, *accepted);
      return {true, std::nullopt};
    });
  }
  base::Result<void, std::string> stop() override {
    if (auto stopped = authority_stop(handle_); !stopped) return std::unexpected(stopped.error().text());
    return {};
  }

 private:
  AuthorityHandle handle_;
};

}  // namespace

ConnectionOutcome serve_keep_alive_session(LiveTopologyConnection& live, const BinaryHandler& on_binary) {
    auto& connection = live.connection;
    live.opened();
    auto last_activity = Clock::now();
    bool ping_outstanding = false;
    std::uint64_t ping_counter = 1;
    std::array<std::uint8_t, 8> last_ping{};
    for (;;) {
      if (live.stop.stop_requested()) return shutdown(connection);
      auto event = connection.read();
      if (!event) {
        const auto& error = event.error();
        using Kind = net::WebSocketError::Kind;
        if (error.kind == Kind::io && error.io.kind == net::IoErrorKind::stopped) return shutdown(connection);
        if (error.is_timeout()) {
          // Keep-alive check below.
        } else if (error.kind == Kind::connection_closed) {
          return ConnectionOutcome::closed_cleanly("close_handshake");
        } else if (error.is_capacity()) {
          return close_with(connection, CloseDiagnostic::message_too_large, error.text());
        } else if (error.kind == Kind::reset_without_close_handshake) {
          return ConnectionOutcome::abrupt("peer disconnected without a WebSocket close handshake");
        } else if (error.kind == Kind::io && error.io.is_peer_gone()) {
          return ConnectionOutcome::abrupt(error.text());
        } else {
          return close_with(connection, CloseDiagnostic::websocket_protocol_error, error.text());
        }
      } else {
        switch (event->kind) {
          case net::WebSocketEvent::Kind::text:
            return close_with(connection, CloseDiagnostic::binary_required,
                              "production control messages must use binary WebSocket messages");
          case net::WebSocketEvent::Kind::binary:
            if (on_binary) {
              auto verdict = on_binary(event->payload);
              if (verdict.end) return std::move(*verdict.end);
              if (verdict.activity) {
                last_activity = Clock::now();
                ping_outstanding = false;
              }
            }
            break;
          case net::WebSocketEvent::Kind::ping:
            if (auto flushed = connection.flush(); !flushed) return ConnectionOutcome::abrupt(flushed.error().text());
            last_activity = Clock::now();
            ping_outstanding = false;
            break;
          case net::WebSocketEvent::Kind::pong:
            if (ping_outstanding && event->payload.size() == last_ping.size() &&
                std::equal(last_ping.begin(), last_ping.end(), event->payload.begin())) {
              last_activity = Clock::now();
              ping_outstanding = false;
            }
            break;
          case net::WebSocketEvent::Kind::close:
            (void)connection.flush();  // our answer to the close; the peer may be gone already
            return ConnectionOutcome::closed_cleanly("peer_close");
        }
      }
      const auto quiet = Clock::now() - last_activity;
      if (quiet >= live.settings.idle_timeout) {
        return close_with(connection, CloseDiagnostic::idle_timeout,
                          "no valid peer activity within " + std::to_string(live.settings.idle_timeout.count()) +
                              " ms");
      }
      if (!ping_outstanding && quiet >= live.settings.ping_interval) {
        for (std::size_t index = 0; index < last_ping.size(); ++index) {
          last_ping[index] = static_cast<std::uint8_t>(ping_counter >> (8 * (7 - index)));
        }
        ping_counter = ping_counter + 1 == 0 ? 1 : ping_counter + 1;
        ping_outstanding = true;
        if (auto sent = connection.send_ping(last_ping); !sent) return ConnectionOutcome::abrupt(sent.error().text());
      }
    }
  }

LiveTopologyStarter hello_only_live_topology() {
  return [](const base::Uuid&, SharedCounters, std::shared_ptr<const Logger>)
             -> base::Result<std::unique_ptr<LiveTopologyService>, std::string> {
    return std::make_unique<HelloOnlyService>();
  };
}

LiveTopologyStarter authority_live_topology() {
  return [](const base::Uuid& correlation_id, SharedCounters counters, std::shared_ptr<const Logger> logger)
             -> base::Result<std::unique_ptr<LiveTopologyService>, std::string> {
    auto identity = Identity::make(correlation_id);
    if (!identity) return std::unexpected(identity.error().text());
    AuthorityOptions options;
    options.logger = std::move(logger);
    auto handle = start_authority_worker(*identity, std::move(counters), std::move(options));
    if (!handle) return std::unexpected(handle.error().text());
    return std::make_unique<AuthorityService>(std::move(*handle));
  };
}

}  // namespace brindlex::daemon
