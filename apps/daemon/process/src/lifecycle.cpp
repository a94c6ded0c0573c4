/*
 * Takes the daemon from its arguments to its exit code. Startup runs in a fixed order: command
 * line, configuration, logging, termination handling, ownership of the runtime directory, then the
 * transport. The main thread then waits on the shutdown channel, into which the termination
 * handler, the optional standard input monitor and a failing listener can all send a reason.
 * Shutdown goes backwards, stopping the transport before ownership is given up. A step that fails
 * writes one message to standard error and returns its exit code.
 */
#include "brindlex/daemon/process/lifecycle.hpp"

#include "brindlex/base/uuid.hpp"
#include "brindlex/daemon/process/command_line.hpp"
#include "brindlex/daemon/logging/failure.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/daemon/process/ownership.hpp"
#include "brindlex/daemon/process/runtime_dir.hpp"
#include "brindlex/daemon/process/shutdown.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/socket.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::daemon {
namespace {

// The port plays no part in the test, so 0 is passed. An address that cannot be parsed counts as
// not loopback, which makes the caller warn rather than stay silent.
bool is_loopback_bind_address(const std::string& address) {
  const auto endpoint = platform::IpEndpoint::from_numeric_host(address, 0);
  return endpoint && endpoint->is_loopback();
}

// Returns the exit code so that a caller can report and leave in a single statement. It writes
// directly to standard error, which also works before the logger exists.
int fail(const DaemonFailure& failure) {
  platform::write_standard_error(failure.line());
  return failure.exit_code;
}

// The returned function refers to the entries and does not copy them, so they must outlive it. If
// a name occurs twice, the first entry wins.
platform::EnvironmentLookup lookup_in(const EnvironmentEntries& environment) {
  return [&environment](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : environment) {
      if (key == name) {
        return value;
      }
    }
    return std::nullopt;
  };
}

void log_configuration_loaded(const Logger& logger, const std::string& correlation_id, const Config& config,
                              const std::string& config_source) {
  logger.info(kDaemonTarget, "configuration loaded",
              {{"correlation_id", correlation_id},
               {"event", "configuration_loaded"},
               {"bind_address", config.daemon.bind_address},
               {"daemon_port", config.daemon.port},
               {"config_source", config_source},
               {"protocol_traces", config.debug.protocol_traces},
               {"state_deltas", config.debug.state_deltas},
               {"rt_diagnostics", config.debug.rt_diagnostics},
               {"registration_memory_mib", config.daemon.registration_memory_mib}});
}

void log_daemon_ready(const Logger& logger, const std::string& correlation_id, const DaemonOwnership& ownership,
                      const std::filesystem::path& runtime_directory) {
  // The frame, connection and timing limits in this record are the defaults of TransportSettings,
  // while the process and endpoint values come from the acquired ownership.
  const TransportSettings settings;
  const auto& metadata = ownership.metadata();
  logger.info(kDaemonTarget,
              "daemon lifecycle, usable-state handshake, and authoritative command routing are ready",
              {{"correlation_id", correlation_id},
               {"event", "daemon_ready"},
               {"pid", metadata.pid},
               {"endpoint", metadata.endpoint},
               {"ownership_scope", metadata.ownership_scope},
               {"profile", metadata.profile},
               {"runtime_directory", platform::path_text(runtime_directory)},
               {"lock_path", platform::path_text(ownership.lock_path())},
               {"metadata_path", platform::path_text(ownership.owner_path())},
               {"transport", "websocket"},
               {"server_hello_version", kServerHelloVersion},
               {"max_websocket_frame_bytes", settings.max_websocket_frame_bytes},
               {"max_websocket_message_bytes", settings.max_websocket_message_bytes},
               {"max_websocket_connections", settings.max_websocket_connections},
               {"ping_interval_ms", static_cast<std::uint64_t>(settings.ping_interval.count())},
               {"idle_timeout_ms", static_cast<std::uint64_t>(settings.idle_timeout.count())},
               {"application_protocol_version", protocol::kNewestProtocolVersion.text()},
               {"logical_payload_bytes", 2048U},
               {"fake_source_seed", 424242U},
               {"baseline_messages", 4U},
               {"shutdown_budget_ms", static_cast<std::uint64_t>(kShutdownBudget.count())},
               {"command_authority", "single_state_core"}});
}

// Its message states that everything has been stopped and released, so it may be called only after
// both the transport stop and the ownership release have succeeded.
void log_daemon_stopped(const Logger& logger, const std::string& correlation_id, const std::string& endpoint,
                        const TransportStopReport& counters) {
  logger.info(kDaemonTarget,
              "WebSocket listener and workers stopped, owner metadata removed, and singleton lock released",
              {{"correlation_id", correlation_id},
               {"event", "daemon_stopped"},
               {"endpoint", endpoint},
               {"websocket_connections", counters.websocket_connections},
               {"websocket_clean_disconnects", counters.websocket_clean_disconnects},
               {"websocket_abrupt_disconnects", counters.websocket_abrupt_disconnects},
               {"websocket_handshake_rejections", counters.websocket_handshake_rejections},
               {"websocket_oversize_rejections", counters.websocket_oversize_rejections},
               {"websocket_idle_timeouts", counters.websocket_idle_timeouts},
               {"coalesced_parameter_updates", counters.coalesced_parameter_updates},
               {"dropped_parameter_updates", counters.dropped_parameter_updates},
               {"delivery_queue_overflows", counters.delivery_queue_overflows},
               {"reliable_delivery_queue_peak", counters.reliable_delivery_queue_peak},
               {"coalesced_delivery_queue_peak", counters.coalesced_delivery_queue_peak}});
}

}  // namespace

// Starts at index 1 because argv[0] is the program name. It fills in the arguments and environment
// and does not touch start_transport, which daemon_main calls later.
DaemonProcess daemon_process_from_main(int argc, char** argv) {
  DaemonProcess process;
  for (int index = 1; index < argc; ++index) {
    process.arguments.emplace_back(argv[index]);
  }
  process.environment = platform::process_environment_entries();
  return process;
}

int daemon_main(const DaemonProcess& process) {
  auto command_line = parse_daemon_command_line(process.arguments);
  if (!command_line) {
    return fail(command_line.error());
  }
  // Help and the capability document are answered before the configuration is loaded, so both work
  // even when the configuration file is broken.
  if (command_line->help) {
    platform::write_standard_output(daemon_help_text());
    return kExitOk;
  }
  const DaemonOptions& options = command_line->options;
  if (options.capabilities) {
    platform::write_standard_output(plugin_bridge::capability_document() + "\n");
    return kExitOk;
  }

  // A configuration error goes to standard error under its own exit code, since the logger cannot
  // be set up until the configured log level is known.
  auto config = load_daemon_config(options.config_path, process.environment);
  if (!config) {
    return fail(DaemonFailure{config.error().text(), kExitConfiguration});
  }
  auto logger = install_daemon_logging(log_level_text(config->observability.log_level));
  if (!logger) {
    return fail(DaemonFailure{logger.error().text(), kExitRuntimeFailure});
  }
  // One random identifier names this run everywhere: it is the correlation id of the log records,
  // and it is also handed to the ownership request and the transport.
  auto instance = base::Uuid::random_v4();
  if (!instance) {
    return fail(DaemonFailure{"could not create the instance identifier: " + instance.error().text(),
                              kExitRuntimeFailure});
  }
  const std::string correlation_id = instance->to_string();
  const std::string config_source = config_source_text(options.config_path);
  log_configuration_loaded(**logger, correlation_id, *config, config_source);
  // Leaves before this function resolves the runtime directory, takes the lock or binds the port,
  // so a check does not compete with a daemon that is already running.
  if (options.check_config) {
    (*logger)->info(kDaemonTarget, "configuration validation completed",
                    {{"correlation_id", correlation_id}, {"event", "configuration_valid"}});
    return kExitOk;
  }

  auto runtime_directory = resolve_daemon_runtime_dir(options.runtime_dir, lookup_in(process.environment));
  if (!runtime_directory) {
    return fail(daemon_failure_from_lifecycle_error(runtime_directory.error()));
  }
  // Shared because the termination handler, the standard input monitor and the transport's failure
  // callback each need to reach it. The handler is installed before ownership is taken, so a
  // request to stop that arrives during startup waits in the channel until the daemon is ready to
  // shut down in order.
  auto channel = std::make_shared<ShutdownChannel>();
  auto termination_handler = install_daemon_termination_handler(channel);
  if (!termination_handler) {
    return fail(termination_handler.error());
  }
  if (options.shutdown_on_stdin_eof) {
    if (auto monitor = start_stdin_shutdown_monitor(channel); !monitor) {
      return fail(monitor.error());
    }
  }

  // From here on, an early return destroys the ownership object, which removes the owner file and
  // releases the lock. The transport is declared after it and is therefore destroyed before it.
  auto ownership = acquire_daemon_ownership(OwnershipRequest{*runtime_directory, config->daemon.bind_address,
                                                             config->daemon.port, config_source, correlation_id});
  if (!ownership) {
    return fail(daemon_failure_from_lifecycle_error(ownership.error()));
  }
  auto listener = ownership->take_listener();
  // Tests the address the socket was really bound to, as recorded by the acquisition, not the
  // configured text. This is a warning and startup goes on.
  if (!ownership->metadata().bind_address.empty() && !is_loopback_bind_address(ownership->metadata().bind_address)) {
    (*logger)->warn(kDaemonTarget,
                    "the daemon listens beyond loopback; its endpoint checks no credentials, so anyone who can "
                    "reach this address can read and change parameter state",
                    {{"correlation_id", correlation_id},
                     {"event", "non_loopback_bind_address"},
                     {"bind_address", ownership->metadata().bind_address}});
  }
  // The callback holds its own reference to the channel, so a listener failure wakes the wait
  // below just as a termination request does. The memory limit is widened to 64 bits before the
  // shift from MiB to bytes: 64 becomes 67108864, and 4096 becomes 4294967296, which would not fit
  // in 32 bits.
  auto transport = process.start_transport(
      std::move(*listener),
      TransportStart{*instance, *logger, [channel] { channel->send(ShutdownReason::listener_failed); },
                     std::chrono::milliseconds(config->daemon.command_echo_timeout_ms),
                     std::uint64_t{config->daemon.registration_memory_mib} << 20});
  if (!transport) {
    return fail(daemon_failure_from_transport_error(transport.error()));
  }
  // This call just logs what the acquisition found; the old record was already replaced there.
  // Coming after the transport start, it is skipped when startup fails.
  recover_stale_owner_metadata(**logger, correlation_id, ownership->previous_owner());
  log_daemon_ready(**logger, correlation_id, *ownership, *runtime_directory);

  // A reason sent while starting has waited in the channel and is taken at once.
  const ShutdownReason reason =
      options.shutdown_after_ready ? ShutdownReason::diagnostic_after_ready : channel->receive();
  (*logger)->info(kDaemonTarget, "graceful shutdown requested",
                  {{"correlation_id", correlation_id},
                   {"event", "shutdown_requested"},
                   {"reason", shutdown_reason_text(reason)},
                   {"shutdown_budget_ms", static_cast<std::uint64_t>(kShutdownBudget.count())}});

  const std::string endpoint = ownership->metadata().endpoint;
  // The watchdog starts before the first step that could hang and is told of completion after the
  // last, so it covers both the transport stop and the release.
  const auto completed = start_shutdown_watchdog(**logger);
  auto counters = (*transport)->stop();
  // Runs even if stopping the transport failed, so the lock and owner file are still given up. It
  // must follow the stop: releasing first would let another daemon take over while this one was
  // still serving.
  auto released = release_daemon_ownership(*ownership);
  completed->complete();
  // Both results are examined after the cleanup is finished. If both steps failed, the transport
  // error is the one reported and it sets the exit code.
  if (!counters) {
    return fail(daemon_failure_from_transport_error(counters.error()));
  }
  if (!released) {
    return fail(daemon_failure_from_lifecycle_error(released.error()));
  }
  log_daemon_stopped(**logger, correlation_id, endpoint, *counters);
  return kExitOk;
}

}  // namespace brindlex::daemon
