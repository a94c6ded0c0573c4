// brindlex-daemon's entry with a transport whose stop blocks far beyond the shutdown budget.

#include <thread>

#include "brindlex/daemon/process/lifecycle.hpp"
#include "brindlex/platform/signals.hpp"

namespace {

// Stands in for the real transport. It owns the listener but never accepts from it.
class StuckTransport final : public brindlex::daemon::DaemonTransport {
 public:
  explicit StuckTransport(brindlex::net::TcpListener listener) : listener_(std::move(listener)) {}
  brindlex::base::Result<brindlex::daemon::TransportStopReport, brindlex::daemon::TransportError> stop() override {
    // The success report comes only after the full 60 seconds, so a caller that waits for stop()
    // has nothing to act on until then.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return brindlex::daemon::TransportStopReport{};
  }

 private:
  brindlex::net::TcpListener listener_;
};

}  // namespace

int main(int argc, char** argv) {
  (void)brindlex::platform::ignore_broken_pipe_signal();
  auto process = brindlex::daemon::daemon_process_from_main(argc, argv);
  // Only the transport factory is replaced, and it must be in place before daemon_main runs.
  // Everything else stays as daemon_process_from_main built it.
  process.start_transport = [](brindlex::net::TcpListener listener, brindlex::daemon::TransportStart)
      -> brindlex::base::Result<std::unique_ptr<brindlex::daemon::DaemonTransport>, brindlex::daemon::TransportError> {
    return std::make_unique<StuckTransport>(std::move(listener));
  };
  return brindlex::daemon::daemon_main(process);
}
