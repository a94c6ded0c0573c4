#pragma once
// The running form of one hosted instance's parameter bridge: its manifest, its parameter slots,
// the connector thread that registers it with the daemon, and the plugin side of the exchange
// while no plugin driver holds it. Its owners (the nested CLAP host and the VST3 bridge context)
// call everything here from their message thread.
//
// The connector's body is given by the owner (the daemon link's hosted-plugin connector; tests give
// a fake). Stopping raises the connector's stop signal, which also wakes any wait the body makes
// through the network library, so a stop never waits for an opening step's time-out.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "brindlex/base/backoff.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/plugin_host/hosted_bridge/hosted_manifest.hpp"
#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"
#include "brindlex/plugin_host/hosted_bridge/text_requests.hpp"

namespace brindlex::plugin_host::hosted_bridge {

inline constexpr std::string_view kConnectorThreadName = "brindlex-hosted-plugin-bridge";
// The waits of the two owners.
inline constexpr std::chrono::nanoseconds kVst3StartWait = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds kClapStartWait = std::chrono::milliseconds(750);
inline constexpr std::chrono::nanoseconds kRestartWait = std::chrono::milliseconds(100);

// What the connector reports once, after its first acknowledged registration.
struct HostedConnectorReport {
  HostedTopology identity;
  std::uint64_t parameter_count = 0;
  std::uint64_t setup_messages = 0;
  std::uint64_t manifest_messages = 0;
  std::uint64_t snapshot_messages = 0;
  std::array<std::uint64_t, 8> reserved{};
};

// A channel that holds at most one report, between the connector (sender) and the runtime.
class HostedReportChannel {
 public:
  // False when a report was already sent or the receiver is gone.
  bool send(const HostedConnectorReport& report);
  // The sender is done (it ended without a report, or after one).
  void close();
  // Waits until a report came, the sender closed, or the time ran out.
  std::optional<HostedConnectorReport> wait_for(std::chrono::nanoseconds wait);
  void stop_listening();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<HostedConnectorReport> report_;
  bool sent_ = false;
  bool closed_ = false;
  bool listening_ = true;
};

// Everything the connector thread is given; it owns all of it for its life.
struct HostedConnectorContext {
  std::filesystem::path runtime_directory;
  HostedBridgeManifest manifest;
  HostedParameterExchange exchange;
  // Raised to end the thread; waits that poll it end at once.
  std::shared_ptr<const net::StopSignal> stop;
  std::shared_ptr<HostedReportChannel> report;
  std::shared_ptr<std::atomic<bool>> registered_once;
  // The daemon's display-text requests, answered by the owner.
  std::shared_ptr<HostedTextRequests> texts;
};

// The connector's body: runs on the thread "brindlex-hosted-plugin-bridge" until it returns.
using HostedConnectorBody = std::function<void(HostedConnectorContext&)>;

struct BridgeRuntimeError {
  enum class Kind : std::uint8_t {
    relative_runtime_directory,
    no_bindings,
    queues,           // detail: the queue's text
    connector_start,  // detail: the system's text
    audio_taken,
    audio_returned_twice,
    refresh_owner,
    active_refresh,
    invalid_refresh_value,
    not_running,      // a republish of a binding whose bridge was never started or was stopped
  };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string text() const;
};

// How a failed exchange is started again: at once the first time, then after a delay that
// doubles while the same fault comes back, up to a limit.
inline constexpr base::BackoffPolicy kRecoveryBackoff =
    base::BackoffPolicy::doubling(std::chrono::milliseconds(250), std::chrono::milliseconds(30000));

enum class RecoveryOutcome : std::uint8_t {
  healthy,          // nothing failed
  restarted,        // fresh slots and a new connector
  waiting,          // failed, but the next attempt is not due yet
  audio_bridge_out, // failed, but the plugin driver holds the audio bridge
  restart_failed,   // the restart itself failed; see last_fault_text
};

class HostedBridgeRuntime {
 public:
  // The runtime directory must be absolute.
  static base::Result<HostedBridgeRuntime, BridgeRuntimeError> start_in_runtime_dir(
      const std::filesystem::path& runtime_directory, HostedBridgeManifest manifest, std::chrono::nanoseconds wait,
      HostedConnectorBody connector);
  // Slots, queues, the connector thread, then a wait of at most `wait` for its report; a connector
  // that does not report in time is not a failure.
  static base::Result<HostedBridgeRuntime, BridgeRuntimeError> start(const std::filesystem::path& runtime_directory,
                                                                     HostedBridgeManifest manifest,
                                                                     std::chrono::nanoseconds wait,
                                                                     HostedConnectorBody connector);

  HostedBridgeRuntime(HostedBridgeRuntime&&) noexcept;
  HostedBridgeRuntime& operator=(HostedBridgeRuntime&&) noexcept;
  HostedBridgeRuntime(const HostedBridgeRuntime&) = delete;
  HostedBridgeRuntime& operator=(const HostedBridgeRuntime&) = delete;
  // Stops the connector (its waits are woken) and joins it.
  ~HostedBridgeRuntime();

  [[nodiscard]] const HostedBridgeManifest& manifest() const { return state_->manifest; }
  [[nodiscard]] const HostedParameterSlots& slots() const { return *state_->slots; }
  [[nodiscard]] const HostedTopology& registered_identity() const { return state_->registered_identity; }
  [[nodiscard]] const std::optional<HostedConnectorReport>& registration() const { return state_->registration; }
  [[nodiscard]] bool connector_running() const { return state_->connector.joinable(); }
  [[nodiscard]] bool holds_audio_bridge() const { return state_->audio.has_value(); }
  // The texts the daemon asked this bridge's plugin for; the owner answers them on its thread.
  [[nodiscard]] HostedTextRequests& text_requests() { return *state_->texts; }

  base::Result<HostedParameterAudioBridge, BridgeRuntimeError> take_audio();
  base::Result<void, BridgeRuntimeError> return_audio(HostedParameterAudioBridge audio);

  [[nodiscard]] bool registration_current() const { return state_->slots->registration_current(); }
  // Makes every queued command stale until the connector begins a fresh epoch; the previous epoch.
  std::uint64_t retire_connection_epoch() { return state_->slots->retire_epoch(); }

  // Only values changed: they are published as changes. Otherwise the bridge restarts with the new
  // manifest. Needs the audio bridge and the same topology.
  base::Result<void, BridgeRuntimeError> refresh_metadata(const std::filesystem::path& runtime_directory,
                                                          HostedBridgeManifest manifest);
  // Publishes a value read back while the plugin is inactive. An unknown native identifier changes
  // nothing.
  base::Result<void, BridgeRuntimeError> refresh_value(std::uint32_t native_id, double native_value);

  // When the exchange has failed, starts the bridge again with fresh slots (once the audio bridge is
  // back and the back-off allows, `now` read on the owner's clock); the fault stays readable in
  // last_fault_text.
  RecoveryOutcome recover_if_failed(base::MonotonicInstant now);
  // The same while the audio side is out with a processing plugin: the restarted bridge's audio
  // side is then held here, for the caller to hand to the audio thread, and the one out is stale.
  RecoveryOutcome recover_while_audio_out(base::MonotonicInstant now);
  [[nodiscard]] std::optional<std::string> last_fault_text() const { return state_->last_fault_text; }
  void set_recovery_backoff(base::BackoffPolicy policy) { state_->backoff = base::Backoff(policy, base::steady_clock()); }

 private:
  struct State {
    std::filesystem::path runtime_directory;
    HostedBridgeManifest manifest;
    std::shared_ptr<HostedParameterSlots> slots;
    std::shared_ptr<net::StopSignal> stop;
    HostedTopology registered_identity;
    std::optional<HostedConnectorReport> registration;
    std::jthread connector;
    std::optional<HostedParameterAudioBridge> audio;
    HostedConnectorBody body;
    // Recovery.
    // Counts the failures in a row; the pause it chooses runs from the `now` the owner gave.
    base::Backoff backoff{kRecoveryBackoff, base::steady_clock()};
    std::optional<HostedSlotFaultReport> last_restart_fault{};
    std::optional<base::MonotonicInstant> next_attempt{};
    std::optional<std::string> last_fault_text{};
    std::shared_ptr<HostedTextRequests> texts{};

    void stop_connector();
    ~State() { stop_connector(); }
  };

  explicit HostedBridgeRuntime(std::unique_ptr<State> state) : state_(std::move(state)) {}
  RecoveryOutcome recover(base::MonotonicInstant now, bool audio_may_be_out);
  // A new bridge with `manifest` in place of this one; on failure this one stays, without connector.
  base::Result<void, BridgeRuntimeError> restart(const std::filesystem::path& runtime_directory,
                                                 HostedBridgeManifest manifest);

  std::unique_ptr<State> state_;
};

}  // namespace brindlex::plugin_host::hosted_bridge
