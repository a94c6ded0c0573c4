#include "brindlex/net/net_error.hpp"

#include <cerrno>
#include <cstring>

namespace brindlex::net {

NetError NetError::from_errno(std::string operation, int code) {
  IoErrorKind kind = IoErrorKind::other;
  switch (code) {
    case ETIMEDOUT: kind = IoErrorKind::timed_out; break;
    case EAGAIN: kind = IoErrorKind::would_block; break;
    case ECONNRESET: kind = IoErrorKind::connection_reset; break;
    case ECONNABORTED: kind = IoErrorKind::connection_aborted; break;
    case EPIPE: kind = IoErrorKind::broken_pipe; break;
    case ENOTCONN: kind = IoErrorKind::not_connected; break;
    case ECONNREFUSED: kind = IoErrorKind::connection_refused; break;
    case EADDRINUSE: kind = IoErrorKind::address_in_use; break;
    case EADDRNOTAVAIL: kind = IoErrorKind::address_not_available; break;
    case EINVAL: kind = IoErrorKind::invalid_input; break;
    default: break;
  }
  return {kind, std::move(operation), code, {}};
}

bool NetError::is_peer_gone() const {
  switch (kind) {
    case IoErrorKind::closed_cleanly:
    case IoErrorKind::connection_reset:
    case IoErrorKind::connection_aborted:
    case IoErrorKind::broken_pipe:
    case IoErrorKind::not_connected:
    case IoErrorKind::unexpected_end:
      return true;
    default:
      return false;
  }
}

std::string NetError::text() const {
  if (!detail.empty()) return operation.empty() ? detail : operation + ": " + detail;
  if (code != 0) {
    return operation + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
  }
  switch (kind) {
    case IoErrorKind::timed_out: return operation + " timed out";
    case IoErrorKind::would_block: return operation + " would block";
    case IoErrorKind::stopped: return operation + " stopped";
    case IoErrorKind::closed_cleanly: return operation + ": connection closed by peer";
    case IoErrorKind::invalid_input: return operation + ": invalid input";
    case IoErrorKind::invalid_data: return operation + ": invalid data";
    case IoErrorKind::write_zero: return operation + " accepted no bytes";
    case IoErrorKind::unexpected_end: return operation + ": stream ended unexpectedly";
    default: return operation + " failed";
  }
}

}  // namespace brindlex::net
