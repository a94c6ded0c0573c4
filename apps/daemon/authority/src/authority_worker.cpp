/*
 * Runs the authority's loop, which takes one request at a time and settles whatever has ended or
 * waited too long. Each turn looks for ended plugin connections, handles the request if there is
 * one, and then checks reconnect deadlines, unanswered commands, unanswered display texts and
 * ended clients. Results reach clients through their delivery queues as deltas, whole topologies,
 * acknowledgements or errors. The maps of clients, connections, deadlines and pending texts are
 * used here without locks, so they belong to the thread in run(); connection threads are reached
 * through shared flags and queues.
 */
#include "brindlex/daemon/authority/authority_worker.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "brindlex/daemon/authority/authority_source.hpp"

namespace brindlex::daemon {
namespace {


// Logged as its bytes: the line's text is written by the log's own writer.
const base::Uuid& logged(const Identity& identity) { return identity.uuid(); }

}  // namespace

// ---- Scans ----

std::vector<std::pair<std::uint64_t, Identity>> authority_collect_active_entries(const ClientRegistry& clients) {
  // The scans return copies of ids, not references, so callers may erase from the registry while
  // they go through the result.
  std::vector<std::pair<std::uint64_t, Identity>> active;
  for (const auto& [connection_id, entry] : clients) {
    if (entry.delivery.activation != kClosed) active.emplace_back(connection_id, entry.runtime_session_id);
  }
  return active;
}

std::vector<std::pair<std::uint64_t, Identity>> authority_collect_gone_plugin_connections(
    const PluginConnectionRegistry& connections) {
  std::vector<std::pair<std::uint64_t, Identity>> gone;
  for (const auto& [connection_id, entry] : connections) {
    if (!entry.commands.alive->load()) gone.emplace_back(connection_id, entry.instance_id);
  }
  return gone;
}

std::vector<std::pair<std::uint64_t, Identity>> authority_collect_gone_clients(const ClientRegistry& clients) {
  std::vector<std::pair<std::uint64_t, Identity>> gone;
  for (const auto& [connection_id, entry] : clients) {
    if (!entry.delivery.alive->load()) gone.emplace_back(connection_id, entry.runtime_session_id);
  }
  return gone;
}

std::vector<Identity> authority_collect_expired_deadlines(const std::map<Identity, base::MonotonicInstant>& deadlines,
                                                          base::MonotonicInstant now) {
  std::vector<Identity> expired;
  for (const auto& [instance_id, deadline] : deadlines) {
    // A deadline that falls exactly on now has expired.
    if (deadline <= now) expired.push_back(instance_id);
  }
  return expired;
}

std::vector<std::pair<std::uint64_t, Origin>> authority_collect_pending_origins(const ClientRegistry& clients,
                                                                                const ParameterAddress& address) {
  // Each client has its own ledger, so the same address can be pending for several clients; a
  // client without a pending origin for it is left out.
  std::vector<std::pair<std::uint64_t, Origin>> pending;
  for (const auto& [connection_id, entry] : clients) {
    if (auto origin = state_core::feedback_pending_origin_for(entry.ledger, address)) {
      pending.emplace_back(connection_id, *origin);
    }
  }
  return pending;
}

std::vector<Origin> select_instance_pending_commands(
    const std::vector<std::pair<Origin, state_core::CommandContent>>& pending, const Identity& instance_id) {
  // The result is a separate list in the order of pending, so the caller can settle the commands
  // one by one while the ledger changes.
  std::vector<Origin> selected;
  for (const auto& [origin, command] : pending) {
    if (command.instance_id == instance_id) selected.push_back(origin);
  }
  return selected;
}

// Makes the header for an observation sent to one client, numbered from that client's own counter.
// Without an origin the message counts as its own, with its source id and message id standing in.
base::Result<protocol::EnvelopeHeader, std::string> sequence_plugin_observation(ClientEntry& entry,
                                                                                const Identity& source_id,
                                                                                const std::optional<Origin>& origin) {
  const std::uint64_t sequence = entry.next_observation_sequence;
  if (sequence == 0) return std::unexpected(std::string("message sequence must be non-zero"));
  // Refusing the highest value keeps the counter from wrapping to zero, which the check above
  // rejects.
  if (sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string("source observation sequence exhausted"));
  }
  // The number is spent before the steps that can fail. If 5 was taken and no random id could be
  // made, the next call uses 6, so a number is skipped rather than used twice.
  entry.next_observation_sequence = sequence + 1;
  auto random = base::Uuid::random_v4();
  if (!random) return std::unexpected(random.error().text());
  auto message_id = Identity::make(*random);
  if (!message_id) return std::unexpected(message_id.error().text());
  protocol::EnvelopeHeader header{sequence,
                                  entry.runtime_session_id,
                                  source_id,
                                  *message_id,
                                  origin.value_or(Origin{source_id, *message_id}),
                                  0,
                                  protocol::kNewestProtocolVersion,
                                  protocol::MessageType::ParameterObservation};
  if (auto checked = protocol::protocol_check_message_version(header.message_type, header.version); !checked) {
    return std::unexpected(checked.error().text());
  }
  return header;
}

// ---- The loop ----

AuthorityWorker::AuthorityWorker(AuthorityState state, RequestReceiver requests, const Identity& correlation_id,
                                 AuthorityContext context, std::shared_ptr<const Logger> logger,
                                 std::chrono::milliseconds command_echo_timeout,
                                 std::chrono::milliseconds display_text_timeout)
    : state_(std::move(state)), requests_(std::move(requests)), correlation_id_(correlation_id),
      context_(std::move(context)), logger_(std::move(logger)), command_echo_timeout_(command_echo_timeout),
      display_text_timeout_(display_text_timeout) {}

// Ends when the channel is closed or turn returns false. A receive that times out still leads to a
// turn, with no request, so the sweeps go on while nothing arrives.
void AuthorityWorker::run() {
  while (true) {
    RequestReceiver::Taken received = requests_.receive_for(kAuthorityReceiveTimeout);
    if (received.closed) return;
    if (!turn(std::move(received.item))) return;
  }
}

// Does one round in a fixed order. Ended plugin connections are released before the request,
// because registering an instance is refused while it is still marked available; a plugin that
// returns quickly would otherwise be turned away on account of its old connection. A shutdown
// request skips the sweeps that follow it.
bool AuthorityWorker::turn(std::optional<AuthorityRequest> request) {
  sweep_gone_connections();
  if (request) {
    if (std::holds_alternative<ShutdownRequest>(*request)) return false;
    // visit builds the lambda for each alternative, ShutdownRequest included, though that one has
    // returned above; the constexpr test leaves its body empty.
    std::visit(
        [this](auto& variant) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(variant)>, ShutdownRequest>) handle(variant);
        },
        *request);
  }
  sweep_expired_deadlines();
  sweep_unanswered_commands();
  sweep_unanswered_display_texts();
  // A client whose closing request was lost on a full channel is found by its cleared flag. This
  // runs after the request, so an activation racing with the close still gets its own answer.
  for (const auto& [connection_id, session_id] : authority_collect_gone_clients(clients_)) {
    close_client(connection_id);
  }
  return true;
}

// Each release starts the reconnect grace of the instance; sweep_expired_deadlines acts when that
// has run out.
void AuthorityWorker::sweep_gone_connections() {
  for (const auto& [connection_id, instance_id] : authority_collect_gone_plugin_connections(plugin_connections_)) {
    release_plugin_connection(connection_id, instance_id);
  }
}

void AuthorityWorker::sweep_expired_deadlines() {
  const base::MonotonicInstant now = context_.clock->now();
  for (const Identity& instance_id : authority_collect_expired_deadlines(deadlines_, now)) {
    // The loop runs over a copied list, so erasing here is allowed. An instance that has been
    // bound again or is available just loses its deadline and stays.
    deadlines_.erase(instance_id);
    if (instance_bindings_.contains(instance_id) || state_.available_instances.contains(instance_id)) continue;
    auto retired = source_retire_instance(state_, instance_id);
    if (!retired) {
      // A failed removal is tried again after another full grace period, not on every turn.
      deadlines_.insert_or_assign(instance_id, now + kReconnectGrace);
      log(LogLevel::error, "disconnected plugin instance could not be removed from active topology",
          "plugin_source_retire_error", {{"instance_id", logged(instance_id)}, {"detail", retired.error().text()}});
      continue;
    }
    // False means the instance was not known, so the topology is unchanged and there is nothing to
    // publish.
    if (!*retired) continue;
    publish_topology();
    log(LogLevel::info, "disconnected plugin instance expired and was removed from active topology",
        "plugin_source_retired",
        {{"instance_id", logged(instance_id)},
         {"reconnect_grace_ms", static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectGrace).count())}});
  }
}

// Settles forwarded commands whose echo has been awaited longer than the timeout. With a timeout
// of 2000 ms and the clock at 10000 ms the cutoff is 8000 ms, so a command forwarded at 7500 ms is
// settled.
void AuthorityWorker::sweep_unanswered_commands() {
  const base::MonotonicInstant cutoff = context_.clock->now() - command_echo_timeout_;
  for (auto& [connection_id, client] : clients_) {
    const auto expired = state_core::feedback_pending_forwarded_before(client.ledger, cutoff);
    if (expired.empty()) continue;
    // Still queued for the plugin, it must not apply after its client heard that it failed.
    discard_everywhere(std::set<Origin>(expired.begin(), expired.end()));
    for (const Origin& origin : expired) {
      auto terminated = state_core::feedback_terminate_pending(client.ledger, state_.store, origin,
                                                               state_core::AcknowledgementStatus::rejected_unavailable);
      // A client hears of the outcome when the ledger gives back an acknowledgement; a failed or
      // empty result is passed over.
      if (terminated && *terminated) {
        push_acknowledgement(client, **terminated);
        log(LogLevel::warn, "parameter command got no echo from its plugin in time and was settled as unavailable",
            "parameter_command_echo_timeout",
            {{"connection_id", connection_id},
             {"origin", origin.text()},
             {"timeout_ms", static_cast<std::uint64_t>(command_echo_timeout_.count())}});
      }
    }
  }
}

void AuthorityWorker::sweep_unanswered_display_texts() {
  const base::MonotonicInstant now = context_.clock->now();
  refuse_pending_display_texts([&](const PendingDisplayText& pending) { return pending.deadline <= now; },
                               "display-text request got no answer from its plugin in time");
}

// Refuses the pending texts picked by which, with the same detail for each. It serves both
// timeouts and plugins whose connection has ended.
void AuthorityWorker::refuse_pending_display_texts(const std::function<bool(const PendingDisplayText&)>& which,
                                                   std::string_view detail) {
  for (auto pending = pending_texts_.begin(); pending != pending_texts_.end();) {
    if (!which(pending->second)) {
      ++pending;
      continue;
    }
    // The request is moved out because erase destroys the entry. erase also yields the next
    // position, so the loop steps forward itself just for entries it keeps.
    const PendingDisplayText refused = std::move(pending->second);
    pending = pending_texts_.erase(pending);
    refuse_display_text(refused.client_connection_id, refused.client_origin, refused.client_message_id,
                        ParameterAddress{refused.request.instance_id, refused.request.parameter_id}, detail);
  }
}

// ---- Fan-out ----

std::size_t AuthorityWorker::publish_deltas(state_core::StateRevision from, const Origin& origin, bool intermediate) {
  // Counts accepted deltas, not clients: two clients that each take three deltas give 6. The
  // argument from is the revision before the change, such as the one
  // source_mark_instance_unavailable returns.
  std::size_t accepted = 0;
  for (const auto& [connection_id, session_id] : authority_collect_active_entries(clients_)) {
    const auto found = clients_.find(connection_id);
    if (found == clients_.end()) continue;
    ClientEntry& client = found->second;
    auto deltas = state_core::state_store_deltas_since(state_.store, session_id, from);
    // Without the deltas since from the client would miss changes, so its deliveries are closed;
    // the other clients are still served.
    if (!deltas) {
      close_client_deliveries(client.delivery);
      continue;
    }
    for (protocol::StateDelta& delta : *deltas) {
      const bool pushed =
          intermediate ? push_intermediate_delta(client.delivery, origin, std::move(delta), &held_wakes_)
                       : push_client_delivery(client.delivery, StateDeltaDelivery{std::move(delta), origin}, &held_wakes_);
      if (pushed) ++accepted;
    }
  }
  // Every queue has the change before the first connection thread runs.
  held_wakes_.release();
  return accepted;
}

// Sends each subscribed client a complete new baseline instead of deltas, since adding or removing
// an instance can renumber the handles. Clients that are not subscribed get a flag and a wake-up.
void AuthorityWorker::publish_topology() {
  ++topology_generation_;
  for (auto& [connection_id, client] : clients_) {
    if (!client.subscribed) {
      // The flag is set before the wake-up, so that the woken thread can find it. queues may be
      // null and is tested first.
      client.topology_changed->store(true);
      if (client.delivery.queues) client.delivery.queues->wake();
      continue;
    }
    // Handles are numbered afresh, so each delivery within the session carries a new epoch.
    const std::uint32_t epoch = client.topology_epoch + 1;
    auto baseline = source_build_session_baseline(state_, client.runtime_session_id, kRequiredPayloadLimit, epoch);
    if (!baseline) {
      // A baseline that cannot be built is counted under delivery_queue_overflows. The deliveries
      // are closed because the client's handles belong to the former topology.
      DeliveryCounters::add(client.counters->delivery_queue_overflows, 1);
      close_client_deliveries(client.delivery);
      continue;
    }
    // Stored once the baseline exists: a client at epoch 3 moves to 4 together with a baseline
    // built for 4.
    client.topology_epoch = epoch;
    (void)push_client_delivery(client.delivery,
                               TopologyDelivery{std::move(*baseline), Origin{own_source_id(), fresh_message_id()}});
  }
}

void AuthorityWorker::send_protocol_error(ClientEntry& client, const Origin& origin, const Identity& message_id,
                                          std::string_view text) {
  auto error = protocol::protocol_error_new(protocol::ProtocolErrorCode::message_refused, std::string(text), message_id,
                                            false, {});
  if (!error) {
    // error is dereferenced below, so the code relies on this call not returning.
    state_core::state_core_internal_fault("a protocol error built from a fixed text is valid");
  }
  (void)push_client_delivery(client.delivery, ProtocolErrorDelivery{std::move(*error), origin});
}

void AuthorityWorker::push_acknowledgement(ClientEntry& client,
                                           const state_core::FeedbackAcknowledgement& acknowledgement) {
  auto message = state_core::feedback_acknowledgement_message(acknowledgement);
  if (!message) {
    state_core::state_core_internal_fault("ledger acknowledgements satisfy the protocol's rules");
  }
  (void)push_client_delivery(client.delivery, AcknowledgementDelivery{std::move(*message), acknowledgement.origin});
}

// Returns null when the instance has no source. The map keeps its entry, which connecting or
// disconnecting replaces and retiring erases, so the pointer should not be held across those.
AuthoritySource* AuthorityWorker::source_of(const Identity& instance_id) {
  const auto found = state_.instance_sources.find(instance_id);
  return found == state_.instance_sources.end() ? nullptr : found->second.get();
}

// The daemon speaks, on resume plans and its own deliveries, as its built-in source.
const Identity& AuthorityWorker::own_source_id() const { return state_.fake_source_id; }

// Always returns an id, unlike sequence_plugin_observation, which reports an error when no random
// one can be made. The fallback derives it from the correlation id, the daemon's own source id and
// a counter raised at each use.
Identity AuthorityWorker::fresh_message_id() {
  if (auto random = base::Uuid::random_v4()) {
    if (auto identity = Identity::make(*random)) return *identity;
  }
  // Without the random source the id only has to be unique within this run.
  return protocol::protocol_derive_message_id(correlation_id_, own_source_id(), ++fallback_message_ids_);
}

void AuthorityWorker::log(LogLevel level, std::string_view message, std::string_view event,
                          std::initializer_list<LogField> fields) {
  log(level, message, event, std::span<const LogField>(fields.begin(), fields.size()));
}

void AuthorityWorker::log(LogLevel level, std::string_view message, std::string_view event,
                          std::span<const LogField> fields) {
  // Tested before the fields are copied, so a disabled level costs little. A null logger turns
  // logging off.
  if (!logger_ || !logger_->enabled(level)) return;
  std::vector<LogField> all;
  // The two extra places are for the correlation id and the event, which come before the caller's
  // fields.
  all.reserve(fields.size() + 2);
  all.emplace_back("correlation_id", logged(correlation_id_));
  all.emplace_back("event", event);
  all.insert(all.end(), fields.begin(), fields.end());
  logger_->log(level, kAuthorityTarget, message, std::move(all));
}

// Callers pass origins without the connection the commands went to, so the queue of every plugin
// connection is searched.
void AuthorityWorker::discard_everywhere(const std::set<Origin>& origins) {
  if (origins.empty()) return;
  for (auto& [connection_id, connection] : plugin_connections_) discard_plugin_commands(*connection.commands.queue, origins);
}

void AuthorityWorker::close_client(std::uint64_t connection_id) {
  const auto found = clients_.find(connection_id);
  if (found == clients_.end()) return;
  // Moved out before the erase, because the ledger and the session id are still needed below.
  ClientEntry client = std::move(found->second);
  clients_.erase(found);
  // Texts pending for this client are dropped without a reply, as its connection is going away.
  std::erase_if(pending_texts_, [&](const auto& pending) { return pending.second.client_connection_id == connection_id; });
  const auto origins = state_core::feedback_pending_origins(client.ledger);
  discard_everywhere(std::set<Origin>(origins.begin(), origins.end()));
  // The session entry is kept and merely unbound. If the session has meanwhile been bound to
  // another connection, say 12 while 9 is closing, the ids differ and that binding stays.
  if (const auto session = sessions_.find(client.runtime_session_id);
      session != sessions_.end() && session->second.bound && session->second.connection_id == connection_id) {
    session->second.bound = false;
  }
}

// The deadline is set when this call did the unregistering, so a repeated release of the same
// connection does not extend the grace period.
void AuthorityWorker::release_plugin_connection(std::uint64_t connection_id, const Identity& instance_id) {
  if (unregister_plugin_connection(connection_id, instance_id)) {
    deadlines_.insert_or_assign(instance_id, context_.clock->now() + kReconnectGrace);
  }
}

// Takes a plugin connection out and settles what was waiting on it: queued commands, display texts
// and pending commands in the clients' ledgers. Returns false and changes nothing when the
// connection is unknown or belongs to a different instance.
bool AuthorityWorker::unregister_plugin_connection(std::uint64_t connection_id, const Identity& instance_id) {
  const auto found = plugin_connections_.find(connection_id);
  if (found == plugin_connections_.end() || found->second.instance_id != instance_id) return false;
  PluginConnectionEntry entry = std::move(found->second);
  plugin_connections_.erase(found);
  // The flag is cleared before the wake-up, so the connection thread can see that it is over.
  // Emptying the queue keeps commands from being taken up that are reported as unavailable below.
  entry.commands.alive->store(false);
  entry.commands.queue->clear();
  entry.commands.queue->wake();  // its connection thread may be waiting for commands
  // The binding goes only if it still names this connection; a newer connection of the same
  // instance keeps its own.
  if (const auto binding = instance_bindings_.find(instance_id);
      binding != instance_bindings_.end() && binding->second == connection_id) {
    instance_bindings_.erase(binding);
  }
  // Texts it was asked for will not come: their pages keep their own.
  refuse_pending_display_texts(
      [&](const PendingDisplayText& pending) { return pending.plugin_connection_id == connection_id; },
      "display-text request's plugin is not connected");
  // Replaces an existing entry and adds none, so an instance without a source does not gain one by
  // disconnecting.
  if (state_.instance_sources.contains(instance_id)) {
    state_.instance_sources.insert_or_assign(instance_id,
                                             plugin_instance_source(entry.client_source_id, instance_id, std::nullopt));
  }
  for (auto& [client_id, client] : clients_) {
    // Commands for this instance can wait in the ledger of any client, so all are searched. Each
    // is settled as unavailable now instead of waiting for the command timeout.
    for (const Origin& origin :
         select_instance_pending_commands(state_core::feedback_pending_commands(client.ledger), instance_id)) {
      auto terminated = state_core::feedback_terminate_pending(client.ledger, state_.store, origin,
                                                               state_core::AcknowledgementStatus::rejected_unavailable);
      if (terminated && *terminated) push_acknowledgement(client, **terminated);
    }
  }
  // The revision returned is the one before the connection parameter changed, which makes it the
  // starting point for publish_deltas. An error is logged and the function still returns true, so
  // the reconnect grace begins all the same.
  auto marked = source_mark_instance_unavailable(state_, instance_id);
  if (!marked) {
    log(LogLevel::error, "plugin source availability could not be updated", "plugin_source_disconnect_error",
        {{"connection_id", connection_id}, {"instance_id", logged(instance_id)}, {"detail", marked.error().text()}});
  } else if (*marked) {
    (void)publish_deltas(**marked, Origin{entry.client_source_id, fresh_message_id()}, false);
  }
  log(LogLevel::info, "plugin connector disconnected and uncertain queued commands were discarded",
      "plugin_source_unregistered",
      {{"connection_id", connection_id},
       {"instance_id", logged(instance_id)},
       {"plugin_connections", static_cast<std::uint64_t>(plugin_connections_.size())}});
  return true;
}

}  // namespace brindlex::daemon
