#pragma once
// A test peer on a live-topology connection, built on libs/net and libs/protocol: the hello, the
// transport negotiation, then a plugin's chunked registration or a browser's resume, and the frames
// that follow. It plays the peer's part only; the daemon's side is what the tests judge.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/proto3/reader.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/recorded_seeds.hpp"

namespace brindlex::e2e {

// What the daemon sent, kept as seeds (see recorded_seeds.hpp): each message as the frame that
// carried it, for the WebSocket codec in the client's role (the target's first byte: client role,
// frames of up to 2048 bytes); the protocol frame it held; and that frame's payload, a proto3
// message, for the protocol decoder and the proto3 reader.
inline void record_received(const net::WebSocketEvent& event, const protocol::MessageEnvelope* frame) {
  if (event.is_data()) {
    net::WebSocketCodec server(net::Role::server, {});
    const auto kind = event.kind == net::WebSocketEvent::Kind::text ? net::MessageKind::text : net::MessageKind::binary;
    if (server.send_message(kind, event.payload)) {
      std::vector<std::uint8_t> seed{0x0f};
      const auto wire = server.pending_output();
      seed.insert(seed.end(), wire.begin(), wire.end());
      test_support::record_fuzz_seed("net_websocket_codec_fuzzer", seed);
    }
    if (event.kind == net::WebSocketEvent::Kind::binary) test_support::record_fuzz_seed("protocol_decode_fuzzer", event.payload);
  }
  if (frame != nullptr && !frame->payload.empty()) {
    test_support::record_fuzz_seed("protocol_decode_fuzzer", frame->payload);
    test_support::record_fuzz_seed("proto3_reader_fuzzer", frame->payload);
  }
}

// What a browser reads of a parameter.acknowledgement; the protocol library has no decoder for what
// only the daemon writes.
struct ReadAcknowledgement {
  std::uint32_t status = 0;  // a protocol::AcknowledgementStatus
  double authoritative_value = 0;
  std::uint64_t parameter_revision = 0;
};
inline std::optional<ReadAcknowledgement> read_acknowledgement(std::span<const std::uint8_t> payload) {
  ReadAcknowledgement read;
  auto status = proto3::read_message(payload, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 5: return field.read(read.status);
      case 7: return field.read(read.authoritative_value);
      case 9: return field.read(read.parameter_revision);
      default: return {};
    }
  });
  if (!status) return std::nullopt;
  return read;
}

class TestLiveTopologyClient {
 public:
  // Connects and negotiates; `ok()` tells whether it got that far. Plugins speak as the plugin
  // bridge's source; a browser names its own.
  explicit TestLiveTopologyClient(std::uint16_t port, const net::ConnectOptions& options = {},
                                  std::optional<protocol::Identity> source = std::nullopt)
      : source_(source.value_or(plugin_bridge::plugin_bridge_source_id().value())),
        bootstrap_(protocol::provisional_transport(protocol::check_transport_limits(8192, 8192).value())),
        negotiated_(bootstrap_) {
    auto connected = net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/", options, {});
    if (!connected) { fail(connected.error().text()); return; }
    connection_.emplace(std::move(*connected));
    auto hello = next();
    if (!hello || hello->payload.size() != 28) { fail("no 28-byte hello"); return; }
    auto offer_frame = next();
    if (!offer_frame) { fail("no transport offer"); return; }
    auto server = protocol::protocol_decode_frame(offer_frame->payload, bootstrap_);
    record_received(*hello, nullptr);
    record_received(*offer_frame, server ? &*server : nullptr);
    if (!server) { fail(server.error().text()); return; }
    session_ = server->session_id;
    auto offer = protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf}, {protocol::Compression::None},
                                               protocol::check_transport_limits(8192, 8192).value())
                     .value();
    if (!send(protocol::MessageType::TransportOffer, protocol::protocol_encode_transport_offer(offer), {1, 0})) {
      { fail("could not send the offer"); return; }
    }
    auto accept = next();
    if (!accept) { fail("no transport accept"); return; }
    // The accept already travels under the transport it announces.
    const auto expected = protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf,
                                                             protocol::Compression::None,
                                                             protocol::check_transport_limits(8192, 8192).value())
                              .value();
    auto decoded = protocol::protocol_decode_frame(accept->payload, expected);
    if (!decoded || decoded->message_type != protocol::MessageType::TransportAccept) { fail("not a transport accept"); return; }
    auto negotiated = protocol::protocol_decode_transport_accept(decoded->payload);
    if (!negotiated) { fail(negotiated.error().text()); return; }
    negotiated_ = *negotiated;
    ok_ = true;
  }

  [[nodiscard]] bool ok() const { return ok_; }
  // Where negotiating failed.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const protocol::Identity& session_id() const { return *session_; }
  [[nodiscard]] const protocol::Identity& source_id() const { return source_; }
  [[nodiscard]] const protocol::NegotiatedTransport& negotiated() const { return negotiated_; }

  // Sends one application message as a causal root; returns its envelope.
  std::optional<protocol::MessageEnvelope> send(protocol::MessageType type, std::vector<std::uint8_t> payload,
                                                protocol::ProtocolVersion version = {1, 5},
                                                std::optional<protocol::MessageOrigin> origin = std::nullopt) {
    ++sequence_;
    const auto message = protocol::protocol_derive_message_id(*session_, source_, sequence_);
    protocol::MessageEnvelope envelope{version,
                                       type,
                                       *session_,
                                       source_,
                                       message,
                                       sequence_,
                                       origin.value_or(protocol::MessageOrigin{source_, message}),
                                       sequence_,
                                       std::move(payload)};
    auto frame = protocol::protocol_encode_frame(envelope, version == protocol::ProtocolVersion{1, 0} ? bootstrap_
                                                                                                      : negotiated_);
    if (!frame || !connection_->send_binary(*frame)) return std::nullopt;
    return envelope;
  }
  bool send_raw(std::span<const std::uint8_t> bytes) { return connection_->send_binary(bytes).has_value(); }

  // The registration's payloads in order; the envelope of the first session.setup.
  std::optional<protocol::MessageEnvelope> send_registration(const plugin_bridge::PluginBridgeRegistration& registration) {
    std::optional<protocol::MessageEnvelope> first;
    auto chunks = plugin_bridge::chunk_plugin_registration(registration, 2048).value();
    for (auto& chunk : chunks) {
      auto sent = send(chunk.message_type, std::move(chunk.payload));
      if (!sent) return std::nullopt;
      if (!first) first = sent;
    }
    return first;
  }

  // A browser's resume from nothing (the request holds only the version 1.5): the recovery frames up
  // to the snapshot, which it returns.
  std::optional<protocol::StateSnapshot> resume_fresh() {
    if (!send(protocol::MessageType::StateResume, {0x0a, 0x04, 0x08, 0x01, 0x10, 0x05})) return std::nullopt;
    for (auto frame = next_frame(); frame; frame = next_frame()) {
      if (frame->message_type != protocol::MessageType::StateSnapshot) continue;
      auto snapshot = protocol::protocol_decode_state_snapshot(frame->payload);
      if (!snapshot) return std::nullopt;
      return std::move(*snapshot);
    }
    return std::nullopt;
  }

  // The next message other than a ping (pings are answered by the codec); nothing on error.
  std::optional<net::WebSocketEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<net::WebSocketEvent> found;
    // Each look is a read, which waits a while of its own.
    (void)test_support::eventually(
        [&] {
          auto event = connection_->read();
          if (!event) return !event.error().is_timeout();
          if (event->kind == net::WebSocketEvent::Kind::ping || event->kind == net::WebSocketEvent::Kind::pong) {
            (void)connection_->flush();
            return false;
          }
          found = std::move(*event);
          return true;
        },
        limit, std::chrono::milliseconds(0));
    return found;
  }
  // The next application frame, decoded; nothing when the next message is not one.
  std::optional<protocol::MessageEnvelope> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto event = next(limit);
    if (!event || event->kind != net::WebSocketEvent::Kind::binary) {
      last_close_ = event && event->close ? std::optional(event->close->code) : std::nullopt;
      return std::nullopt;
    }
    auto frame = protocol::protocol_decode_frame(event->payload, negotiated_);
    record_received(*event, frame ? &*frame : nullptr);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
  // The close code the daemon sent, waiting for it.
  std::optional<std::uint16_t> close_code(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (last_close_) return last_close_;
    for (auto event = next(limit); event; event = next(limit)) {
      if (event->kind == net::WebSocketEvent::Kind::close) return event->close ? std::optional(event->close->code) : 0;
    }
    return std::nullopt;
  }
  void close() { (void)connection_->close(net::CloseFrame{net::close_code::normal, "done"}); }

 private:
  std::optional<net::WebSocketConnection> connection_;
  protocol::Identity source_;
  std::optional<protocol::Identity> session_;
  protocol::NegotiatedTransport bootstrap_;
  protocol::NegotiatedTransport negotiated_;
  std::uint64_t sequence_ = 0;  // the transport offer is 1
  std::optional<std::uint16_t> last_close_;
  bool ok_ = false;
  std::string failure_;

  void fail(std::string why) { failure_ = std::move(why); }
};

}  // namespace brindlex::e2e
