#pragma once
// How a daemon run fails: the lifecycle's error kinds and the failure that ends the run with one
// line on standard error and a distinct exit status.

#include <cstdint>
#include <string>

namespace brindlex::daemon {

inline constexpr std::uint8_t kExitOk = 0;
inline constexpr std::uint8_t kExitUsage = 2;
inline constexpr std::uint8_t kExitConfiguration = 10;
inline constexpr std::uint8_t kExitAnotherDaemon = 11;
inline constexpr std::uint8_t kExitEndpointUnavailable = 12;
inline constexpr std::uint8_t kExitRuntimeFailure = 13;

struct DaemonFailure {
  std::string message;
  std::uint8_t exit_code = kExitRuntimeFailure;

  // "Brindlex daemon failed (exit {}): {}\n"
  [[nodiscard]] std::string line() const;
};

struct LifecycleError {
  enum class Kind : std::uint8_t { another_daemon, endpoint_unavailable, operation_failed, cleanup_incomplete };
  Kind kind;
  std::string first;   // another_daemon: the message; endpoint_unavailable: the endpoint; operation_failed: the operation
  std::string second;  // endpoint_unavailable, operation_failed and cleanup_incomplete: the detail

  static LifecycleError another_daemon(std::string message) { return {Kind::another_daemon, std::move(message), {}}; }
  static LifecycleError endpoint_unavailable(std::string endpoint, std::string detail) {
    return {Kind::endpoint_unavailable, std::move(endpoint), std::move(detail)};
  }
  static LifecycleError operation_failed(std::string operation, std::string detail) {
    return {Kind::operation_failed, std::move(operation), std::move(detail)};
  }
  static LifecycleError cleanup_incomplete(std::string detail) { return {Kind::cleanup_incomplete, {}, std::move(detail)}; }

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::uint8_t exit_code() const;
};

DaemonFailure daemon_failure_from_lifecycle_error(const LifecycleError& error);

}  // namespace brindlex::daemon
