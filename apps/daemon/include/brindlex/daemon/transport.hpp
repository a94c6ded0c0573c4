#pragma once
// The daemon's transport as the lifecycle sees it: started on the reserved listener, stopped once
// with the run's counters. The listen-only transport keeps the endpoint reserved and accepts
// nothing: the WebSocket server takes its place behind the same interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/daemon/failure.hpp"
#include "brindlex/daemon/logging.hpp"
#include "brindlex/net/tcp.hpp"

namespace brindlex::daemon {

struct TransportCounters {
  std::uint64_t websocket_connections = 0;
  std::uint64_t websocket_clean_disconnects = 0;
  std::uint64_t websocket_abrupt_disconnects = 0;
  std::uint64_t websocket_handshake_rejections = 0;
  std::uint64_t websocket_oversize_rejections = 0;
  std::uint64_t websocket_idle_timeouts = 0;
  std::uint64_t coalesced_parameter_updates = 0;
  std::uint64_t dropped_parameter_updates = 0;
  std::uint64_t delivery_queue_overflows = 0;
  std::uint64_t reliable_delivery_queue_peak = 0;
  std::uint64_t coalesced_delivery_queue_peak = 0;
};

struct TransportError {
  enum class Kind : std::uint8_t {
    already_stopped,  // stop() was called a second time
    start_failed,     // a worker could not be started
    worker_failed,    // a worker ended with an error
  };
  Kind kind = Kind::worker_failed;
  std::string detail;  // for start_failed and worker_failed: what failed, one line of English

  [[nodiscard]] std::string text() const;
};

// The error's text, exit code 13.
DaemonFailure daemon_failure_from_transport_error(const TransportError& error);

class DaemonTransport {
 public:
  virtual ~DaemonTransport() = default;  // a transport dropped without stop() stops itself
  // Stops accepting and ends every worker; called at most once.
  virtual base::Result<TransportCounters, TransportError> stop() = 0;
};

// Takes the listener (consumed either way) and the run's instance identifier.
using TransportStarter = std::function<base::Result<std::unique_ptr<DaemonTransport>, TransportError>(
    net::TcpListener listener, const base::Uuid& instance_id, std::shared_ptr<const Logger> logger)>;

base::Result<std::unique_ptr<DaemonTransport>, TransportError> start_listen_only_transport(
    net::TcpListener listener, const base::Uuid& instance_id, std::shared_ptr<const Logger> logger);

}  // namespace brindlex::daemon
