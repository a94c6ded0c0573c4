/*
 * Turns the transport's settings and counters into a worker limit, a report of counts, readable
 * error text and the binary hello. The hello is the one result that can fail:
 * daemon_build_server_hello tests each setting against its 32-bit field before it writes a byte,
 * and one that does not fit comes back as an invalid_settings error whose text() gives the reason.
 * Nothing here changes the settings or the counters.
 */
#include "brindlex/daemon/transport/transport_settings.hpp"

#include <limits>

#include "brindlex/base/byte_order.hpp"

namespace brindlex::daemon {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The hello's numbers go in network order, each cut to its 32 bits.
void put_u32(ServerHello& hello, std::size_t at, std::uint64_t value) {
  // The cast drops high bits silently, so the range must be checked first: 4294967296 would go out
  // as 0.
  base::write_be<std::uint32_t>(hello, at, static_cast<std::uint32_t>(value));
}

TransportError invalid(std::string reason) { return {TransportError::Kind::invalid_settings, std::move(reason), 0}; }

}  // namespace

std::uint64_t worker_ceiling(const TransportSettings& settings) {
  // Both browser routes share one gauge, so their limit counts once; each provider service has its
  // own, so that limit counts twice. Limits of 64, 16 and 4 give 64 + 16 + 8 = 88.
  return settings.max_websocket_connections + settings.max_rpc_browser_connections +
         2 * settings.max_provider_connections_per_service;
}

TransportStopReport read_stop_report(const TransportCounters& counters) {
  // The values are matched to the report's fields by position, so the order must follow its
  // declaration. Each load is separate: counts that move meanwhile may not belong to one instant.
  return {counters.accepted_connections.load(),
          counters.websocket_connections.load(),
          counters.websocket_clean_disconnects.load(),
          counters.websocket_abrupt_disconnects.load(),
          counters.websocket_handshake_rejections.load(),
          counters.ceiling_rejections.load(),
          counters.websocket_oversize_rejections.load(),
          counters.websocket_idle_timeouts.load(),
          counters.protocol_error_closes.load(),
          counters.panicked_workers.load(),
          counters.delivery->coalesced_parameter_updates.load(),
          counters.delivery->dropped_parameter_updates.load(),
          counters.delivery->delivery_queue_overflows.load(),
          counters.delivery->reliable_delivery_queue_peak.load(),
          counters.delivery->coalesced_delivery_queue_peak.load()};
}

std::string TransportError::text() const {
  switch (kind) {
    case Kind::invalid_settings:
      return "invalid WebSocket transport settings: " + detail;
    case Kind::listener_configuration:
      return "could not configure the reserved listener for WebSocket transport: " + detail;
    case Kind::accept_worker_start:
      return "could not start the WebSocket accept worker: " + detail;
    case Kind::authority_start:
      return "could not start the authoritative state worker: " + detail;
    case Kind::stopped_already:
      return "the WebSocket accept worker panicked";
    case Kind::accept_loop_failed:
      return "the WebSocket accept loop failed: " + detail;
    case Kind::authority_failed:
      return "the authoritative state worker failed: " + detail;
    case Kind::connection_workers_ended_by_exception:
      return std::to_string(count) + " WebSocket connection worker(s) panicked";
  }
  // Reached only by a kind outside the cases above.
  return detail;
}

base::Result<ServerHello, TransportError> daemon_build_server_hello(const TransportSettings& settings) {
  if (settings.max_websocket_frame_bytes > kU32Max) return std::unexpected(invalid("frame limit must fit a u32"));
  if (settings.max_websocket_message_bytes > kU32Max) return std::unexpected(invalid("message limit must fit a u32"));
  const auto ping = settings.ping_interval.count();
  const auto idle = settings.idle_timeout.count();
  // The counts are signed, so the sign is tested before the cast to unsigned. Zero passes.
  if (ping < 0 || static_cast<std::uint64_t>(ping) > kU32Max || idle < 0 || static_cast<std::uint64_t>(idle) > kU32Max) {
    return std::unexpected(invalid("duration milliseconds must fit a u32"));
  }
  if (settings.max_websocket_connections > kU32Max) return std::unexpected(invalid("connection limit must fit a u32"));
  // These are bytes 0 to 7; the five numbers below follow at offsets 8 to 24, four bytes apart,
  // and end at byte 27.
  ServerHello hello{'Q', 'X', 'W', 'S', kServerHelloVersion, 0, 0, static_cast<std::uint8_t>(kServerHelloBytes)};
  put_u32(hello, 8, settings.max_websocket_frame_bytes);
  put_u32(hello, 12, settings.max_websocket_message_bytes);
  put_u32(hello, 16, static_cast<std::uint64_t>(ping));
  put_u32(hello, 20, static_cast<std::uint64_t>(idle));
  put_u32(hello, 24, settings.max_websocket_connections);
  return hello;
}

}  // namespace brindlex::daemon
