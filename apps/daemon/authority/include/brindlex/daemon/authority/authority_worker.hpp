#pragma once
// The worker side of the authority: the registries it owns beside the AuthorityState, one turn of
// its loop (disconnect sweeps, one request, the expiry sweep), the fan-out operations the request
// handlers share and the scans they walk the registries with. Only the "brindlex-authority" thread
// runs it; tests drive it turn by turn without a thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority.hpp"
#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/daemon/authority/delivery.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/state_core/feedback.hpp"

namespace brindlex::daemon {

struct ClientEntry {
  state_core::FeedbackLedger ledger;
  ClientDeliveryTarget delivery;  // queues, alive, delivery_overflowed, activation
  SharedFlag topology_changed;
  SharedCounters counters;
  Identity runtime_session_id;
  Identity client_source_id;
  bool subscribed = false;
  std::uint64_t next_observation_sequence = 1;
  std::uint32_t topology_epoch = 1;  // the epoch of the newest baseline this client was given
};

struct PluginConnectionEntry {
  state_core::FeedbackLedger ledger;
  PluginCommandTarget commands;  // queue, alive, command_queue_overflowed
  Identity session_id;
  Identity client_source_id;
  Identity instance_id;
};

struct RuntimeSessionEntry {
  bool bound = false;
  std::uint64_t connection_id = 0;
  Identity lineage;
  state_core::StateRevision baseline_revision = 0;
  bool baseline_activated = false;
  bool consumed = false;
  // The requester the session was issued to, and the topology it was given, so that a resume is
  // bound to its source and falls back to a snapshot when the topology changed meanwhile.
  Identity client_source_id;
  std::uint64_t topology_generation = 0;
};

// A page's display-text request passed on to the plugin that registered the parameter, until the
// plugin answers, the answer is late or the plugin's connection ends.
struct PendingDisplayText {
  std::uint64_t client_connection_id = 0;
  Origin client_origin;        // the page's request, which a refusal names
  Identity client_message_id;
  protocol::DisplayTextRequest request;
  std::uint64_t plugin_connection_id = 0;
  base::MonotonicInstant deadline;
};

using ClientRegistry = std::map<std::uint64_t, ClientEntry>;
using PluginConnectionRegistry = std::map<std::uint64_t, PluginConnectionEntry>;

// ---- Scans ----
std::vector<std::pair<std::uint64_t, Identity>> authority_collect_active_entries(const ClientRegistry& clients);
std::vector<std::pair<std::uint64_t, Identity>> authority_collect_gone_plugin_connections(
    const PluginConnectionRegistry& connections);
std::vector<std::pair<std::uint64_t, Identity>> authority_collect_gone_clients(const ClientRegistry& clients);
std::vector<Identity> authority_collect_expired_deadlines(const std::map<Identity, base::MonotonicInstant>& deadlines,
                                                          base::MonotonicInstant now);
std::vector<std::pair<std::uint64_t, Origin>> authority_collect_pending_origins(const ClientRegistry& clients,
                                                                                const ParameterAddress& address);
std::vector<Origin> select_instance_pending_commands(
    const std::vector<std::pair<Origin, state_core::CommandContent>>& pending, const Identity& instance_id);
// A trusted envelope for an observation the authority reconciles on a client's behalf.
base::Result<protocol::EnvelopeHeader, std::string> sequence_plugin_observation(ClientEntry& entry,
                                                                                const Identity& source_id,
                                                                                const std::optional<Origin>& origin);

class AuthorityWorker {
 public:
  AuthorityWorker(AuthorityState state, RequestReceiver requests, const Identity& correlation_id,
                  AuthorityContext context, std::shared_ptr<const Logger> logger,
                  std::chrono::milliseconds command_echo_timeout = kDefaultCommandEchoTimeout,
                  std::chrono::milliseconds display_text_timeout = kDefaultDisplayTextAnswerTimeout);

  // Turns until a stop request arrives or every sender is gone.
  void run();
  // One turn with the request already received (or none); false when the loop must end.
  bool turn(std::optional<AuthorityRequest> request);

  [[nodiscard]] const AuthorityState& state() const { return state_; }
  [[nodiscard]] const ClientRegistry& clients() const { return clients_; }
  [[nodiscard]] const PluginConnectionRegistry& plugin_connections() const { return plugin_connections_; }
  [[nodiscard]] const std::map<Identity, std::uint64_t>& instance_bindings() const { return instance_bindings_; }
  [[nodiscard]] const std::map<Identity, base::MonotonicInstant>& reconnect_deadlines() const { return deadlines_; }
  [[nodiscard]] const std::map<Identity, RuntimeSessionEntry>& runtime_sessions() const { return sessions_; }
  // By the message id of the request as passed on.
  [[nodiscard]] const std::map<Identity, PendingDisplayText>& pending_display_texts() const { return pending_texts_; }

  // ---- Fan-out ----
  // Every retained change after `from` to every client that still takes deliveries.
  std::size_t publish_deltas(state_core::StateRevision from, const Origin& origin, bool intermediate);
  // The new topology to every client: a baseline to subscribed ones, the flag to the others.
  void publish_topology();
  void send_protocol_error(ClientEntry& client, const Origin& origin, const Identity& message_id,
                           std::string_view text);
  bool unregister_plugin_connection(std::uint64_t connection_id, const Identity& instance_id);

 private:
  void sweep_gone_connections();
  void sweep_expired_deadlines();
  // Settles the commands whose echo did not come in time, with their acknowledgement sent.
  void sweep_unanswered_commands();
  // Refuses the display-text requests whose plugin did not answer in time.
  void sweep_unanswered_display_texts();
  // Refuses, with `detail` in the log, every passed-on display-text request that `which` picks.
  void refuse_pending_display_texts(const std::function<bool(const PendingDisplayText&)>& which,
                                    std::string_view detail);
  void handle(AttachClientRequest& request);
  void handle(ActivateClientBaselineRequest& request);
  void handle(ClientParameterCommandRequest& request);
  void handle(ClientDisplayTextRequest& request);
  void handle(RegisterPluginSourceRequest& request);
  void handle(PluginObservationRequest& request);
  void handle(PluginDisplayTextResponseRequest& request);
  void handle(PluginConnectorClosedRequest& request);
  void handle(ClientLinkClosedRequest& request);
  // Unregisters the connection and, when it was the instance's live one, starts its reconnect grace.
  void release_plugin_connection(std::uint64_t connection_id, const Identity& instance_id);
  // Passes a display-text request on to the live connection of the plugin that registered the
  // parameter; false when the parameter is not the plugin's to format.
  bool forward_display_text(const ClientDisplayTextRequest& request);
  // A refused display-text request: its protocol error to the page, and the event with the reason.
  void refuse_display_text(std::uint64_t connection_id, const Origin& origin, const Identity& message_id,
                           const ParameterAddress& address, std::string_view detail);
  void close_client(std::uint64_t connection_id);
  void discard_everywhere(const std::set<Origin>& origins);
  void push_acknowledgement(ClientEntry& client, const state_core::FeedbackAcknowledgement& acknowledgement);
  Identity fresh_message_id();
  AuthoritySource* source_of(const Identity& instance_id);
  [[nodiscard]] const Identity& own_source_id() const;
  // Whether a line of this level is written: fields built at some cost are built only then.
  [[nodiscard]] bool logs(LogLevel level) const { return logger_ && logger_->enabled(level); }
  void log(LogLevel level, std::string_view message, std::string_view event, std::initializer_list<LogField> fields);
  void log(LogLevel level, std::string_view message, std::string_view event, std::span<const LogField> fields);

  AuthorityState state_;
  RequestReceiver requests_;
  Identity correlation_id_;
  AuthorityContext context_;
  std::shared_ptr<const Logger> logger_;
  std::chrono::milliseconds command_echo_timeout_;
  std::chrono::milliseconds display_text_timeout_;
  ClientRegistry clients_;
  PluginConnectionRegistry plugin_connections_;
  std::map<Identity, std::uint64_t> instance_bindings_;
  std::map<Identity, RuntimeSessionEntry> sessions_;
  std::deque<Identity> session_order_;
  std::map<Identity, base::MonotonicInstant> deadlines_;
  std::map<Identity, PendingDisplayText> pending_texts_;
  // Advances with every topology change, so a resume can tell that its baseline is out of date.
  std::uint64_t topology_generation_ = 0;
  std::uint64_t fallback_message_ids_ = 0;
  // The fan-out's wakes, kept between changes for their room.
  HeldWakes held_wakes_;
};

}  // namespace brindlex::daemon
