#pragma once
// One live-topology connection's application layer: the daemon's transport offer, the check of
// the client's offer and the negotiation, and the one road by which every further frame of the
// connection is built (envelope session, source, message id, sequence, origin and clock).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::daemon {

// The source every live-topology connection hears the daemon speak as: the fake synth's.
inline constexpr std::string_view kDaemonSourceIdText = "51000000-0000-4000-8000-000000000001";

// The largest single application payload a live-topology connection carries.
inline constexpr std::uint32_t kLogicalPayloadMaximum = 2048;

// The least frame limit a client may negotiate: a frame carrying a kLogicalPayloadMaximum payload
// under the widest envelope the encoder can produce.
std::uint32_t minimum_negotiated_frame_bytes();

struct LiveTopologyError {
  enum class Kind : std::uint16_t {
    handshake_setup,
    invalid_client_offer,
    unexpected_first_message,
    negotiation_failed,
    baseline_failed,
    payload_too_large,
    frame_encode,
    baseline_order,
    recovery_barrier_not_configured,
    recovery_barrier_already_configured,
    recovery_order,
    unexpected_recovery_delivery,
    delta_before_recovery_baseline,
  };
  Kind kind = Kind::handshake_setup;
  std::string detail;
  protocol::MessageType received = protocol::MessageType::TransportOffer;
  protocol::MessageType expected = protocol::MessageType::TransportOffer;
  std::uint64_t bytes = 0;    // payload_too_large
  std::uint64_t maximum = 0;  // payload_too_large

  static LiveTopologyError of(Kind kind, std::string detail = {}) { return {kind, std::move(detail), {}, {}, 0, 0}; }
  [[nodiscard]] std::string text() const;
};

struct ApplicationFrame {
  std::vector<std::uint8_t> bytes;  // one whole binary WebSocket message
  protocol::MessageType message_type = protocol::MessageType::TransportOffer;
};

struct AcceptedClientTransport {
  protocol::Identity client_source_id;
  protocol::NegotiatedTransport negotiated;  // always the newest protocol version
};

class LiveTopologySession {
 public:
  // Frame limits 64 to 8,388,608 bytes; the daemon passes its WebSocket frame limit. Frames are
  // stamped with the time since the session was made, on `clock`.
  static base::Result<LiveTopologySession, LiveTopologyError> make(
      std::uint32_t frame_limit, std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

  [[nodiscard]] const protocol::TransportOffer& local_offer() const { return local_offer_; }
  [[nodiscard]] const protocol::NegotiatedTransport& bootstrap() const { return bootstrap_; }
  [[nodiscard]] const protocol::Identity& session_id() const { return session_id_; }
  [[nodiscard]] const protocol::Identity& source_id() const { return source_id_; }
  [[nodiscard]] std::uint64_t next_sequence() const { return next_sequence_; }

  // The daemon's transport.offer, framed under the bootstrap transport: always sequence 1.
  base::Result<ApplicationFrame, LiveTopologyError> encode_server_transport_offer();
  // Checks the client's first binary message; the session is not changed. A negotiated frame
  // limit below minimum_negotiated_frame_bytes() fails as negotiation_failed.
  [[nodiscard]] base::Result<AcceptedClientTransport, LiveTopologyError> accept_client_transport_offer(
      std::span<const std::uint8_t> message) const;
  // Every further frame. Uses up a sequence number even when it fails. Without an origin the
  // message is a causal root (its own source and message id).
  base::Result<ApplicationFrame, LiveTopologyError> encode_application_frame(
      protocol::MessageType type, std::vector<std::uint8_t> payload, const protocol::NegotiatedTransport& transport,
      const std::optional<protocol::MessageOrigin>& origin = std::nullopt);
  base::Result<ApplicationFrame, LiveTopologyError> encode_transport_accept_frame(
      const AcceptedClientTransport& accepted);

  // For tests of the exhaustion rule.
  void set_next_sequence_for_testing(std::uint64_t sequence) { next_sequence_ = sequence; }

 private:
  LiveTopologySession(protocol::TransportOffer local_offer, protocol::NegotiatedTransport bootstrap,
                      protocol::Identity session_id, protocol::Identity source_id,
                      std::shared_ptr<const base::MonotonicClock> clock)
      : local_offer_(std::move(local_offer)),
        clock_(std::move(clock)),
        started_(clock_->now()),
        bootstrap_(bootstrap),
        session_id_(session_id),
        source_id_(source_id) {}

  protocol::TransportOffer local_offer_;
  std::shared_ptr<const base::MonotonicClock> clock_;
  base::MonotonicInstant started_;
  protocol::NegotiatedTransport bootstrap_;
  protocol::Identity session_id_;
  protocol::Identity source_id_;
  std::uint64_t next_sequence_ = 1;
};

}  // namespace brindlex::daemon
