#pragma once
// The transport's fixed limits, its shared counters, its errors and the 28-byte server hello that
// opens every live-topology connection. One settings value feeds the server and the daemon_ready
// event, so no limit is written twice.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/delivery.hpp"

namespace brindlex::daemon {

// The daemon's default for RegistrationMemory: with the 32 live-topology connections' own 1 MiB each,
// registrations in progress hold at most 160 MiB together.
inline constexpr std::uint64_t kDefaultRegistrationMemoryBytes = std::uint64_t{128} << 20;

struct TransportSettings {
  std::uint64_t max_websocket_frame_bytes = 8192;
  std::uint64_t max_websocket_message_bytes = 8192;
  std::uint64_t max_websocket_connections = 32;  // the live-topology class
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds handshake_timeout{2000};  // one deadline for the whole upgrade
  // The socket's read time-out once upgraded. A live-topology session sets its own each turn: the
  // time until its next deadline, since its wake-ups come from its wake event and stop signal.
  std::chrono::milliseconds read_poll_interval{50};
  std::chrono::milliseconds write_timeout{2000};
  // Browsers of the preset and audition services share one class.
  std::uint64_t max_rpc_browser_connections = 36;
  // Every Brindlex instance opens one provider connection per service, so providers get classes
  // of their own, sized to what the relay serves per service: browsers can never starve them.
  std::uint64_t max_provider_connections_per_service = 32;
  // The upgrade request's head: enough for any browser, small enough that nobody parks a worker on it.
  std::uint64_t max_upgrade_head_bytes = 8192;
  std::uint64_t max_upgrade_headers = 64;
};

// Live topology, RPC browsers and both provider services: one worker each, no more.
std::uint64_t worker_ceiling(const TransportSettings& settings);

inline constexpr std::uint8_t kServerHelloVersion = 1;
inline constexpr std::size_t kServerHelloBytes = 28;
using ServerHello = std::array<std::uint8_t, kServerHelloBytes>;

// One record shared by the accept thread, every connection worker and the transport's owner.
struct TransportCounters {
  SharedCounters delivery = std::make_shared<DeliveryCounters>();  // shared with the authority
  std::atomic<std::uint64_t> live_topology_connections{0};  // gauge of held class slots
  std::atomic<std::uint64_t> rpc_connections{0};            // gauge: preset and audition browsers
  std::atomic<std::uint64_t> preset_provider_connections{0};
  std::atomic<std::uint64_t> audition_provider_connections{0};
  std::atomic<std::uint64_t> accepted_connections{0};
  std::atomic<std::uint64_t> websocket_connections{0};
  std::atomic<std::uint64_t> websocket_clean_disconnects{0};
  std::atomic<std::uint64_t> websocket_abrupt_disconnects{0};
  std::atomic<std::uint64_t> websocket_handshake_rejections{0};
  std::atomic<std::uint64_t> ceiling_rejections{0};
  std::atomic<std::uint64_t> websocket_oversize_rejections{0};
  std::atomic<std::uint64_t> websocket_idle_timeouts{0};
  std::atomic<std::uint64_t> protocol_error_closes{0};
  std::atomic<std::uint64_t> panicked_workers{0};
};

// What a clean stop reports, read after every writer has ended.
struct TransportStopReport {
  std::uint64_t accepted_connections = 0;
  std::uint64_t websocket_connections = 0;
  std::uint64_t websocket_clean_disconnects = 0;
  std::uint64_t websocket_abrupt_disconnects = 0;
  std::uint64_t websocket_handshake_rejections = 0;
  std::uint64_t ceiling_rejections = 0;
  std::uint64_t websocket_oversize_rejections = 0;
  std::uint64_t websocket_idle_timeouts = 0;
  std::uint64_t protocol_error_closes = 0;
  std::uint64_t panicked_workers = 0;
  std::uint64_t coalesced_parameter_updates = 0;
  std::uint64_t dropped_parameter_updates = 0;
  std::uint64_t delivery_queue_overflows = 0;
  std::uint64_t reliable_delivery_queue_peak = 0;
  std::uint64_t coalesced_delivery_queue_peak = 0;
};

TransportStopReport read_stop_report(const TransportCounters& counters);

struct TransportError {
  enum class Kind : std::uint8_t {
    invalid_settings,
    listener_configuration,
    accept_worker_start,
    authority_start,
    stopped_already,  // stop() on a transport already stopped: its accept worker is gone
    accept_loop_failed,
    authority_failed,
    connection_workers_ended_by_exception,  // a connection worker's serving threw
  };
  Kind kind = Kind::invalid_settings;
  std::string detail;          // what the kind's fixed words are followed by
  std::uint64_t count = 0;     // connection_workers_ended_by_exception

  [[nodiscard]] std::string text() const;
};

// The 28 hello bytes, or invalid_settings when a limit does not fit the hello's 32-bit fields.
base::Result<ServerHello, TransportError> daemon_build_server_hello(const TransportSettings& settings);

}  // namespace brindlex::daemon
