#pragma once
// How a connection ends: the structured close diagnostics with their close codes, the outcome a
// connection worker returns, and how that outcome is counted and logged.

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::daemon {

enum class CloseDiagnostic : std::uint8_t {
  server_shutdown,
  source_topology_changed,
  idle_timeout,
  message_too_large,
  binary_required,
  application_protocol_error,
  duplicate_plugin_instance,
  websocket_protocol_error,
  session_taken_over,  // a resume on another connection took the session
};

// "server_shutdown", "idle_timeout", ...: also the close frame's reason.
std::string_view close_diagnostic_text(CloseDiagnostic diagnostic);
// 1001, 1012, 4001, 1009, 1003, 4002, 4003, 1002, 4004.
std::uint16_t close_diagnostic_code(CloseDiagnostic diagnostic);

// Sends the diagnostic's close frame; a failure to send changes nothing for the caller.
void transport_close_diagnostic(net::WebSocketConnection& connection, CloseDiagnostic diagnostic);

struct ConnectionOutcome {
  enum class Kind : std::uint8_t {
    closed_cleanly,          // `detail` names the reason
    server_shutdown,
    handshake_rejected,      // socket setup or upgrade failed, 503 refusals included
    origin_forbidden,
    abrupt_disconnect,
    closed_with_diagnostic,  // `diagnostic` was sent
  };
  Kind kind = Kind::abrupt_disconnect;
  std::string detail;
  CloseDiagnostic diagnostic = CloseDiagnostic::server_shutdown;
  bool logged = true;  // false: counted, not logged (a repeat its service already reported)

  static ConnectionOutcome closed_cleanly(std::string_view reason) { return {Kind::closed_cleanly, std::string(reason), {}}; }
  static ConnectionOutcome shutdown() { return {Kind::server_shutdown, {}, {}}; }
  static ConnectionOutcome handshake_rejected(std::string detail);
  static ConnectionOutcome origin_forbidden() { return {Kind::origin_forbidden, {}, {}}; }
  static ConnectionOutcome abrupt(std::string detail);
  static ConnectionOutcome closed_with(CloseDiagnostic diagnostic, std::string detail);
};

// At most 512 bytes: a longer text is cut at a character boundary at or before byte 509 and ends
// in "...".
std::string bound_diagnostic_detail(std::string text);

// Who the connection was, for its events.
struct ConnectionIdentity {
  std::string peer;  // "127.0.0.1:50000"
  std::uint64_t connection_id = 0;
  std::string correlation_id;
};

// Counts the outcome (whether or not its event is logged) and logs it.
void log_connection_outcome(const ConnectionOutcome& outcome, const ConnectionIdentity& identity,
                            TransportCounters& counters, const Logger& logger);

}  // namespace brindlex::daemon
