#include "brindlex/daemon/transport.hpp"

#include <optional>

namespace brindlex::daemon {
namespace {

class ListenOnlyTransport final : public DaemonTransport {
 public:
  explicit ListenOnlyTransport(net::TcpListener listener) : listener_(std::move(listener)) {}

  base::Result<TransportCounters, TransportError> stop() override {
    if (!listener_) {
      return std::unexpected(TransportError{TransportError::Kind::already_stopped, {}});
    }
    listener_.reset();
    return TransportCounters{};
  }

 private:
  std::optional<net::TcpListener> listener_;
};

}  // namespace

std::string TransportError::text() const {
  switch (kind) {
    case Kind::already_stopped:
      return "the transport was already stopped";
    case Kind::start_failed:
    case Kind::worker_failed:
      return detail;
  }
  return detail;
}

DaemonFailure daemon_failure_from_transport_error(const TransportError& error) {
  return DaemonFailure{error.text(), kExitRuntimeFailure};
}

base::Result<std::unique_ptr<DaemonTransport>, TransportError> start_listen_only_transport(
    net::TcpListener listener, const base::Uuid& /*instance_id*/, std::shared_ptr<const Logger> /*logger*/) {
  return std::make_unique<ListenOnlyTransport>(std::move(listener));
}

}  // namespace brindlex::daemon
