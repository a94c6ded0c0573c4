#pragma once
// The hosted-plugin connector: the thread "brindlex-hosted-plugin-bridge" of one hosted instance.
// It registers the hosted plugin with the daemon in as many payloads as it takes, hands the
// daemon's commands to the parameter slots and reports their confirmations and changes back, and
// starts over after any fault. It opens the same connection as the instance's own link.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brindlex/plugin_core/daemon_connection.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_runtime.hpp"

namespace brindlex::plugin_core {

struct HostedConnectorTimings {
  std::chrono::milliseconds tick{20};              // the session's longest read; the plugin side's
                                                   // confirmations and changes end it sooner
  // The pause after every attempt, whatever ended it: a refusal that repeats is asked again as
  // soon as any other, so the registration is back within a pause of the daemon's change of mind.
  std::chrono::milliseconds retry{250};
  std::chrono::milliseconds io_timeout{2000};      // connect, and each read or write of the opening
};

// How the connector's attempts have been ending, for diagnostics: the last fault's text and how
// many attempts in a row ended with that same text.
class HostedConnectorDiagnostics {
 public:
  struct Reading {
    std::optional<std::string> last_fault;
    std::uint64_t repeats = 0;  // consecutive attempts that ended with last_fault
    std::uint64_t attempts = 0;
  };
  // Records one attempt's end (success: a clean end); the pause before the next attempt.
  std::chrono::milliseconds attempt_ended(const LinkStep& ended, const HostedConnectorTimings& timings);
  [[nodiscard]] Reading reading() const;

 private:
  mutable std::mutex mutex_;
  Reading reading_;
};

// The body the bridge runtime runs on its connector thread.
plugin_host::hosted_bridge::HostedConnectorBody hosted_connector_body(
    HostedConnectorTimings timings = {}, std::shared_ptr<HostedConnectorDiagnostics> diagnostics = nullptr);

void hosted_connector_run(plugin_host::hosted_bridge::HostedConnectorContext& context,
                          const HostedConnectorTimings& timings, HostedConnectorDiagnostics& diagnostics);

}  // namespace brindlex::plugin_core
