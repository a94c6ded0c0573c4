/*
 * Turns the way a connection ended into what the peer, the counters and the log get to see of it.
 * Each CloseDiagnostic has a fixed close code and a fixed text, and the same pair goes into the
 * close frame and into the log line, so the two can be matched. A worker returns one
 * ConnectionOutcome, and log_connection_outcome then raises the matching counter and writes the
 * line. The counters are atomics, because many connection workers raise them at once.
 */
#include "brindlex/daemon/transport/connection_outcome.hpp"

#include "brindlex/base/text.hpp"

namespace brindlex::daemon {
namespace {

constexpr std::size_t kMaxDetailBytes = 512;
constexpr std::string_view kEllipsis = "...";

// Four protocol diagnostics share one counter, while idle time-outs and oversize messages have
// their own. Null means that the close raises no counter, so the caller has to test the pointer
// before using it.
std::atomic<std::uint64_t>* counter_of(CloseDiagnostic diagnostic, TransportCounters& counters) {
  switch (diagnostic) {
    case CloseDiagnostic::idle_timeout:
      return &counters.websocket_idle_timeouts;
    case CloseDiagnostic::message_too_large:
      return &counters.websocket_oversize_rejections;
    case CloseDiagnostic::binary_required:
    case CloseDiagnostic::application_protocol_error:
    case CloseDiagnostic::duplicate_plugin_instance:
    case CloseDiagnostic::websocket_protocol_error:
      return &counters.protocol_error_closes;
    case CloseDiagnostic::server_shutdown:
    case CloseDiagnostic::source_topology_changed:
    case CloseDiagnostic::session_taken_over:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// The peer receives these words as the close reason and the log carries them as its code, so
// changing one is visible outside the daemon. A WebSocket control frame holds 125 payload bytes,
// two of them the close code, which leaves 123 for the reason; the longest text here,
// application_protocol_error, takes 26.
std::string_view close_diagnostic_text(CloseDiagnostic diagnostic) {
  switch (diagnostic) {
    case CloseDiagnostic::server_shutdown: return "server_shutdown";
    case CloseDiagnostic::source_topology_changed: return "source_topology_changed";
    case CloseDiagnostic::idle_timeout: return "idle_timeout";
    case CloseDiagnostic::message_too_large: return "message_too_large";
    case CloseDiagnostic::binary_required: return "binary_required";
    case CloseDiagnostic::application_protocol_error: return "application_protocol_error";
    case CloseDiagnostic::duplicate_plugin_instance: return "duplicate_plugin_instance";
    case CloseDiagnostic::websocket_protocol_error: return "websocket_protocol_error";
    case CloseDiagnostic::session_taken_over: return "session_taken_over";
  }
  return "websocket_protocol_error";
}

// Codes 4001 to 4004 lie in the range WebSocket leaves to private use; the others are registered
// codes. A value outside the enum falls through to 1002, which agrees with the fallback text of
// close_diagnostic_text.
std::uint16_t close_diagnostic_code(CloseDiagnostic diagnostic) {
  switch (diagnostic) {
    case CloseDiagnostic::server_shutdown: return 1001;
    case CloseDiagnostic::source_topology_changed: return 1012;
    case CloseDiagnostic::idle_timeout: return 4001;
    case CloseDiagnostic::message_too_large: return 1009;
    case CloseDiagnostic::binary_required: return 1003;
    case CloseDiagnostic::application_protocol_error: return 4002;
    case CloseDiagnostic::duplicate_plugin_instance: return 4003;
    case CloseDiagnostic::websocket_protocol_error: return 1002;
    case CloseDiagnostic::session_taken_over: return 4004;
  }
  return 1002;
}

// Sends the close frame and nothing more: the counter and the log line come from the outcome, so a
// caller also has to return closed_with the same diagnostic for the close to be recorded.
void transport_close_diagnostic(net::WebSocketConnection& connection, CloseDiagnostic diagnostic) {
  // The peer may be gone already; the connection ends either way.
  (void)connection.close(
      net::CloseFrame{close_diagnostic_code(diagnostic), std::string(close_diagnostic_text(diagnostic))});
}

// The empty diagnostic is only a filler here and in abrupt(): log_connection_outcome reads that
// field for closed_with_diagnostic alone.
ConnectionOutcome ConnectionOutcome::handshake_rejected(std::string detail) {
  return {Kind::handshake_rejected, bound_diagnostic_detail(std::move(detail)), {}};
}

ConnectionOutcome ConnectionOutcome::abrupt(std::string detail) {
  return {Kind::abrupt_disconnect, bound_diagnostic_detail(std::move(detail)), {}};
}

ConnectionOutcome ConnectionOutcome::closed_with(CloseDiagnostic diagnostic, std::string detail) {
  return {Kind::closed_with_diagnostic, bound_diagnostic_detail(std::move(detail)), diagnostic};
}

// The limit counts bytes and includes the ellipsis: a text of 600 bytes keeps at most 509 and
// gains 3, so it ends at 512 or less. Text within the limit comes back unchanged, so bounding a
// detail a second time does no harm.
std::string bound_diagnostic_detail(std::string text) {
  if (text.size() <= kMaxDetailBytes) return text;
  std::string bounded(base::truncate_utf8(text, kMaxDetailBytes - kEllipsis.size()));
  bounded += kEllipsis;
  return bounded;
}

// Meant to run once per connection, after its serving has ended, since a second call would count
// the same ending twice.
void log_connection_outcome(const ConnectionOutcome& outcome, const ConnectionIdentity& identity,
                            TransportCounters& counters, const Logger& logger) {
  const auto& who = identity;
  switch (outcome.kind) {
    case ConnectionOutcome::Kind::closed_cleanly:
      counters.websocket_clean_disconnects.fetch_add(1);
      logger.info(kTransportTarget, "WebSocket connection closed cleanly",
                  {{"correlation_id", who.correlation_id}, {"event", "websocket_disconnected"}, {"peer", who.peer},
                   {"connection_id", who.connection_id}, {"reason", outcome.detail}});
      return;
    case ConnectionOutcome::Kind::server_shutdown:
      // A shutdown counts as a clean disconnect; only the reason field tells it from a session
      // that ended by itself.
      counters.websocket_clean_disconnects.fetch_add(1);
      logger.info(kTransportTarget, "WebSocket connection closed for daemon shutdown",
                  {{"correlation_id", who.correlation_id}, {"event", "websocket_disconnected"}, {"peer", who.peer},
                   {"connection_id", who.connection_id}, {"reason", "server_shutdown"}});
      return;
    case ConnectionOutcome::Kind::handshake_rejected:
      counters.websocket_handshake_rejections.fetch_add(1);
      logger.warn(kTransportTarget, "WebSocket handshake was rejected",
                  {{"correlation_id", who.correlation_id}, {"event", "websocket_connection_rejected"},
                   {"peer", who.peer}, {"connection_id", who.connection_id}, {"code", "handshake_rejected"},
                   {"detail", outcome.detail}});
      return;
    case ConnectionOutcome::Kind::origin_forbidden:
      // Shares the counter of the other handshake rejections, so the stop report holds their sum
      // and only the log's code separates them.
      counters.websocket_handshake_rejections.fetch_add(1);
      logger.warn(kTransportTarget, "browser WebSocket Origin was not an HTTP loopback origin",
                  {{"correlation_id", who.correlation_id}, {"event", "websocket_connection_rejected"},
                   {"peer", who.peer}, {"connection_id", who.connection_id}, {"code", "origin_forbidden"}});
      return;
    case ConnectionOutcome::Kind::abrupt_disconnect:
      counters.websocket_abrupt_disconnects.fetch_add(1);
      // The counter has gone up already, so a repeat that the service keeps out of the log still
      // shows in the stop report.
      if (!outcome.logged) return;
      logger.warn(kTransportTarget, "WebSocket peer disconnected abruptly",
                  {{"correlation_id", who.correlation_id}, {"event", "websocket_connection_error"},
                   {"peer", who.peer}, {"connection_id", who.connection_id}, {"code", "abrupt_disconnect"},
                   {"detail", outcome.detail}});
      return;
    case ConnectionOutcome::Kind::closed_with_diagnostic:
      // Neither the clean nor the abrupt counter moves for such a close, and for diagnostics
      // without a counter the log line is the only record.
      if (auto* counter = counter_of(outcome.diagnostic, counters)) counter->fetch_add(1);
      logger.warn(kTransportTarget, "WebSocket connection closed with a structured diagnostic",
                  {{"correlation_id", who.correlation_id}, {"event", "websocket_connection_error"},
                   {"peer", who.peer}, {"connection_id", who.connection_id},
                   {"websocket_close_code", close_diagnostic_code(outcome.diagnostic)},
                   {"code", close_diagnostic_text(outcome.diagnostic)},
                   {"detail", bound_diagnostic_detail(outcome.detail)}});
      return;
  }
}

}  // namespace brindlex::daemon
