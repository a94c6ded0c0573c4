/*
 * Turns an error of the daemon's lifecycle into the message and exit status that end the run. Both
 * are chosen by the error's kind, and line() renders the pair for output.
 */
#include "brindlex/daemon/logging/failure.hpp"

namespace brindlex::daemon {

std::string DaemonFailure::line() const {
  // std::to_string promotes the eight-bit code to an integer, so 13 prints as "13" and not as a
  // character.
  return "Brindlex daemon failed (exit " + std::to_string(exit_code) + "): " + message + "\n";
}

std::string LifecycleError::text() const {
  switch (kind) {
    case Kind::another_daemon:
      return first;
    case Kind::endpoint_unavailable:
      return "could not reserve daemon endpoint `" + first + "`: " + second;
    case Kind::operation_failed:
      return "could not " + first + ": " + second;
    case Kind::cleanup_incomplete:
      return "daemon resources closed, but cleanup was incomplete: " + second;
  }
  // Reached only if kind holds a value outside the enumeration.
  return first;
}

std::uint8_t LifecycleError::exit_code() const {
  switch (kind) {
    case Kind::another_daemon:
      return kExitAnotherDaemon;
    case Kind::endpoint_unavailable:
      return kExitEndpointUnavailable;
    case Kind::operation_failed:
    case Kind::cleanup_incomplete:
      return kExitRuntimeFailure;
  }
  return kExitRuntimeFailure;
}

DaemonFailure daemon_failure_from_lifecycle_error(const LifecycleError& error) {
  return DaemonFailure{error.text(), error.exit_code()};
}

}  // namespace brindlex::daemon
