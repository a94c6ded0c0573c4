// What the authority worker does with each request: client sessions (attach with the resume
// decision, baseline activation, display text, detach), parameter commands, plugin observations and
// plugin sources (registration and disconnect).

#include <algorithm>
#include <limits>
#include <utility>

#include "brindlex/base/number_text.hpp"
#include "brindlex/daemon/authority/authority_source.hpp"
#include "brindlex/daemon/authority/authority_worker.hpp"

namespace brindlex::daemon {
namespace {

using protocol::StateResumeMode;
using protocol::StateResumeReason;
using state_core::AcknowledgementStatus;

// Logged as its bytes: the line's text is written by the log's own writer.
const base::Uuid& logged(const Identity& identity) { return identity.uuid(); }
LogUuidPair logged(const ParameterAddress& address) {
  return {address.instance_id.uuid(), address.parameter_id.uuid()};
}

// A message of the client itself: its own source, and a causal root.
bool bound_to(const ClientEntry& client, const protocol::EnvelopeHeader& envelope) {
  // With source S and message 7 the origin must be S and 7; an origin that names message 6 or
  // another source marks a message caused by something else and fails. A client that has not yet
  // activated its baseline fails as well, whatever it sends.
  return client.delivery.activation == kActive && envelope.source_id == client.client_source_id &&
         envelope.origin == Origin{envelope.source_id, envelope.message_id};
}

std::string_view admission_name(state_core::AdmissionDisposition disposition) {
  switch (disposition) {
    case state_core::AdmissionDisposition::forwarded:
      return "Forwarded";
    case state_core::AdmissionDisposition::replayed:
      return "Replayed";
    case state_core::AdmissionDisposition::rejected:
      return "Rejected";
  }
  // Reached only for a value outside the enumerators, which is then logged as an empty name.
  return {};
}

std::string_view reconciliation_name(state_core::ReconciliationDisposition disposition) {
  switch (disposition) {
    case state_core::ReconciliationDisposition::command_applied:
      return "CommandApplied";
    case state_core::ReconciliationDisposition::command_rejected:
      return "CommandRejected";
    case state_core::ReconciliationDisposition::host_applied:
      return "HostApplied";
    case state_core::ReconciliationDisposition::duplicate:
      return "Duplicate";
    case state_core::ReconciliationDisposition::late_echo_ignored:
      return "LateEchoIgnored";
  }
  return {};
}

// Declared ahead because the definition stands at the end of the file, after its use in the
// command handler.
std::string plain(double value);

}  // namespace

// ---- Client sessions ----

void AuthorityWorker::handle(AttachClientRequest& request) {
  // Called only before the new client and session are entered, so there is no entry to take back,
  // and it does not matter whether the caller is still waiting for the reply.
  const auto refuse = [&](std::string text) { (void)request.reply.deliver(std::unexpected(std::move(text))); };
  if (clients_.contains(request.connection_id)) return refuse("connection is already registered");
  // Session ids are the keys by which clients resume, so a reused one would mix two histories.
  // Only sessions still remembered are compared; the oldest are dropped further down.
  if (sessions_.contains(request.session_id)) return refuse("runtime session was already issued");
  if (request.resume.protocol_version != protocol::kNewestProtocolVersion) return refuse("resume request does not use the negotiated protocol");
  // Built before the resume decision, because that decision can use up the earlier session. If the
  // baseline fails, the client can still resume with the same lineage.
  auto baseline = source_build_session_baseline(state_, request.session_id, request.payload_limit);
  if (!baseline) return refuse(baseline.error().text());

  // These defaults stand for a client without a lineage. Refused resumes change only the reason
  // and keep the snapshot, so a failed resume still gives the client a complete state.
  StateResumeReason reason = StateResumeReason::fresh;
  StateResumeMode mode = StateResumeMode::snapshot;
  std::vector<protocol::StateDelta> deltas;
  const auto& lineage = request.resume.lineage;
  if (lineage) {
    const auto previous = sessions_.find(lineage->previous_session_id);
    // A session can be resumed once, and only after its client had activated the baseline. One
    // that was dropped by the session limit is not found and ends in the same way.
    if (previous == sessions_.end() || previous->second.consumed || !previous->second.baseline_activated ||
        previous->second.client_source_id != request.client_source_id) {
      // A session resumes only for the source it was issued to; another's request is refused
      // without touching the session, so its owner can still resume it.
      reason = StateResumeReason::session_unavailable;
    } else if (previous->second.lineage != lineage->source_id || lineage->source_id != own_source_id() ||
               previous->second.baseline_revision > lineage->state_revision) {
      // Also reached when the client names a revision older than the one its session began with:
      // with a baseline at 40, a claim of 35 cannot be a state of that session. The session is not
      // used up here.
      reason = StateResumeReason::lineage_mismatch;
    } else {
      RuntimeSessionEntry& session = previous->second;
      auto retained = state_core::state_store_deltas_since(state_.store, request.session_id, lineage->state_revision);
      if (!retained || session.topology_generation != topology_generation_) {
        // Registrations change values without a revision step: deltas cannot carry them.
        reason = StateResumeReason::revision_unavailable;
      } else if (retained->empty()) {
        // The client already holds the newest state. The mode is still deltas, with none to send,
        // which spares it a snapshot.
        reason = StateResumeReason::current;
        mode = StateResumeMode::deltas;
      } else {
        reason = StateResumeReason::retained;
        mode = StateResumeMode::deltas;
        deltas = std::move(*retained);
      }
      // Holds for all three outcomes above, also when only a snapshot can be given: the client
      // moves to a new session, and the old one must not be resumed a second time.
      session.consumed = true;
      // Remembered before the mark is cleared, because only a session that still had a connection
      // needs the handover below.
      const bool was_bound = session.bound;
      session.bound = false;
      if (was_bound) {
        // The old connection must not stay open unaware: it is told to close, and its commands
        // still waiting for a plugin are withdrawn, before its entry goes.
        if (const auto old = clients_.find(session.connection_id); old != clients_.end()) {
          // Raises the flag that names a takeover, so the old connection can close for that reason
          // and not as an overflow.
          take_over_client_deliveries(old->second.delivery);
          // Collected before the entry is erased, since the ledger that knows the pending commands
          // lives inside it.
          const auto origins = state_core::feedback_pending_origins(old->second.ledger);
          discard_everywhere(std::set<Origin>(origins.begin(), origins.end()));
          // From here on, commands and display-text requests still in the channel from the old
          // connection find no client and are dropped.
          clients_.erase(old);
        }
      }
      // The plan states the number of deltas in 32 bits, and the cast below relies on this check.
      if (deltas.size() > std::numeric_limits<std::uint32_t>::max()) {
        return refuse("retained recovery range does not fit u32");
      }
    }
  }

  const state_core::StateRevision snapshot_revision = baseline->state_snapshot.state_revision();
  // The plan is made before any entry, so a plan that cannot be built leaves no client or session
  // behind. It names the earlier session and revision whenever the client gave them, also when the
  // resume was turned down; the reason tells the two apart.
  auto plan = protocol::state_resume_plan_new(protocol::StateResumePlan{
      protocol::kNewestProtocolVersion, request.session_id, own_source_id(),
      lineage ? std::optional<Identity>(lineage->previous_session_id) : std::nullopt,
      lineage ? std::optional<std::uint64_t>(lineage->state_revision) : std::nullopt, snapshot_revision, mode, reason,
      // A snapshot is one delivery; deltas are one each.
      mode == StateResumeMode::snapshot ? 1U : static_cast<std::uint32_t>(deltas.size())});
  if (!plan) return refuse(plan.error().text());

  // The deliveries are copied, so this entry and the caller's link share the same queues and
  // flags. The client starts in the awaiting state its deliveries were made with.
  clients_.emplace(request.connection_id,
                   ClientEntry{state_core::FeedbackLedger(request.session_id), request.deliveries,
                               request.topology_changed, request.counters, request.session_id,
                               request.client_source_id, request.subprotocol_negotiated, 1, 1});
  // Records the revision this session starts from, against which a later resume is checked. After
  // a resume from 40 with a snapshot at 43, deltas mode records 40, because the deltas carry the
  // client on from there; snapshot mode records 43. Reading the lineage is sound, since deltas
  // mode is chosen only when there is one.
  sessions_.emplace(request.session_id,
                    RuntimeSessionEntry{true, request.connection_id, own_source_id(),
                                        mode == StateResumeMode::snapshot ? snapshot_revision : lineage->state_revision,
                                        false, false, request.client_source_id, topology_generation_});
  session_order_.push_back(request.session_id);
  // Sessions go in the order they were issued, oldest first. Dropping one does not close its
  // connection; it only means that a later resume finds nothing and gets a snapshot.
  while (sessions_.size() > kRuntimeSessionLimit && !session_order_.empty()) {
    sessions_.erase(session_order_.front());
    session_order_.pop_front();
  }
  // Nobody takes the reply when the caller has already timed out. The new client and session are
  // removed again, also from the order list, which would otherwise name a session that does not
  // exist.
  if (!request.reply.deliver(RecoveryBaseline{std::move(*plan), std::move(*baseline), std::move(deltas)})) {
    clients_.erase(request.connection_id);
    sessions_.erase(request.session_id);
    std::erase(session_order_, request.session_id);
  }
}

// Moves a client from awaiting to active, after which its own messages pass the binding check. The
// session is marked too, since only an activated session can be resumed.
void AuthorityWorker::handle(ActivateClientBaselineRequest& request) {
  const auto found = clients_.find(request.connection_id);
  if (found == clients_.end()) {
    (void)request.reply.deliver(std::unexpected(std::string("connection is not registered")));
    return;
  }
  ClientEntry& client = found->second;
  // A second activation is refused here, and so is one for a client whose deliveries were already
  // closed.
  if (client.delivery.activation != kAwaitingActivation) {
    (void)request.reply.deliver(std::unexpected(std::string("connection is not awaiting baseline activation")));
    return;
  }
  // The connection may have timed out or gone while this request waited in the channel; activating
  // it then would queue deliveries that no one reads.
  if (!client.delivery.alive->load()) {
    abandon_client_deliveries(client.delivery);
    (void)request.reply.deliver(std::unexpected(std::string("connection closed before baseline activation")));
    return;
  }
  client.delivery.activation = kActive;
  // The session is looked up again and must still belong to this connection: it may have been
  // dropped by the session limit since the attach. The client becomes active either way, but
  // without its session it cannot resume later.
  if (const auto session = sessions_.find(client.runtime_session_id);
      session != sessions_.end() && session->second.bound && session->second.connection_id == request.connection_id) {
    session->second.baseline_activated = true;
  }
  (void)request.reply.deliver({});
}

void AuthorityWorker::handle(ClientDisplayTextRequest& request) {
  const auto found = clients_.find(request.connection_id);
  // Without an entry there is no queue to answer through, so the request is dropped.
  if (found == clients_.end()) return;
  ClientEntry& client = found->second;
  const ParameterAddress address{request.request.instance_id, request.request.parameter_id};
  if (!bound_to(client, request.envelope)) {
    return send_protocol_error(client, request.envelope.origin, request.envelope.message_id,
                               "display-text request identity is not bound to this live connection");
  }
  // Has three outcomes: an error for an invalid request, an empty result when the source has no
  // formatter, and the finished text.
  auto answer = source_format_display_text(state_, request.request);
  if (!answer) {
    return refuse_display_text(request.connection_id, request.envelope.origin, request.envelope.message_id, address,
                               answer.error().text());
  }
  if (!*answer) {
    // True means that the request has been dealt with, be it passed on or refused. Only false
    // leaves it to the generic text, and then no delivery is made.
    if (forward_display_text(request)) return;
    log(LogLevel::debug, "source has no formatter; client retains generic display text",
        "parameter_display_text_unavailable", {{"connection_id", request.connection_id}, {"parameter", logged(address)}});
    return;
  }
  (void)push_client_delivery(client.delivery,
                             DisplayTextResponseDelivery{protocol::DisplayTextResponse{address.instance_id,
                                                                                       address.parameter_id,
                                                                                       (*answer)->normalized_value,
                                                                                       std::move((*answer)->text)},
                                                         request.envelope.origin});
  log(LogLevel::debug, "optional parameter display text returned without state mutation",
      "parameter_display_text_formatted", {{"connection_id", request.connection_id}, {"parameter", logged(address)}});
}

// Returns false only when the parameter is not one for a plugin to format. Passing the request on
// and refusing it both return true, because the client is then served or told.
bool AuthorityWorker::forward_display_text(const ClientDisplayTextRequest& request) {
  const ParameterAddress address{request.request.instance_id, request.request.parameter_id};
  // The fake synth formats its own at once; a plugin's parameter with the flag is its plugin's.
  if (request.request.instance_id == state_.fake_instance_id) return false;
  // A parameter without a descriptor, or whose descriptor lacks the display_text mark, is not sent
  // on; the plugin has not offered to format it.
  const auto descriptor = state_.descriptors.find(address);
  if (descriptor == state_.descriptors.end() || !descriptor->second.fields().display_text) return false;
  // Returns true so that a refusal can be returned directly and the caller does not also log the
  // text as unavailable.
  const auto refuse = [&](std::string_view detail) {
    refuse_display_text(request.connection_id, request.envelope.origin, request.envelope.message_id, address, detail);
    return true;
  };
  const auto binding = instance_bindings_.find(request.request.instance_id);
  // Goes from the instance to its connection id and from there to the connection. A missing
  // binding is turned into the same end iterator as a missing connection, so one test below covers
  // both.
  const auto connection =
      binding == instance_bindings_.end() ? plugin_connections_.end() : plugin_connections_.find(binding->second);
  if (connection == plugin_connections_.end()) return refuse("display-text request's plugin is not connected");
  const std::uint64_t plugin_connection_id = connection->first;
  // Counts the unanswered requests of this plugin from all clients together. A plugin that does
  // not answer fills only its own share and leaves room for the others.
  const auto waiting = std::ranges::count_if(pending_texts_, [&](const auto& pending) {
    return pending.second.plugin_connection_id == plugin_connection_id;
  });
  // The limit counts requests already waiting, so once that many are open the next one is refused
  // before anything is sent.
  if (static_cast<std::size_t>(waiting) >= kPendingDisplayTextLimit) {
    return refuse("display-text request's plugin has too many unanswered requests");
  }
  // The client's origin is not passed to the plugin. The fresh message id becomes the key under
  // which the answer is found again, so equal requests from two pages stay apart.
  const Origin forwarded{own_source_id(), fresh_message_id()};
  // Queued before it is recorded: if the push fails, no pending entry is left to count against the
  // plugin. The answer cannot overtake the record, since this same worker handles it as a later
  // request.
  if (!push_plugin_text_request(connection->second.commands, ForwardedDisplayTextRequest{request.request, forwarded})) {
    return refuse("display-text request's plugin is not connected");
  }
  // Keeps the client's connection id and not a reference to its entry, since the client may leave
  // before the plugin answers. The client's own origin is kept too, because the reply must carry
  // it.
  pending_texts_.insert_or_assign(
      forwarded.message_id,
      PendingDisplayText{request.connection_id, request.envelope.origin, request.envelope.message_id, request.request,
                         plugin_connection_id, context_.clock->now() + display_text_timeout_});
  log(LogLevel::debug, "display-text request passed on to the plugin that formats it", "parameter_display_text_forwarded",
      {{"connection_id", request.connection_id}, {"parameter", logged(address)}, {"plugin_connection_id", plugin_connection_id}});
  return true;
}

void AuthorityWorker::refuse_display_text(std::uint64_t connection_id, const Origin& origin, const Identity& message_id,
                                          const ParameterAddress& address, std::string_view detail) {
  // The client can be gone by now; the log line is written either way. The client hears a general
  // sentence, while the detail goes only to the log.
  if (const auto client = clients_.find(connection_id); client != clients_.end()) {
    send_protocol_error(client->second, origin, message_id, "parameter display-text request is invalid");
  }
  log(LogLevel::warn, "display-text request was rejected without state mutation", "parameter_display_text_rejected",
      {{"connection_id", connection_id}, {"parameter", logged(address)}, {"detail", detail}});
}

void AuthorityWorker::handle(PluginDisplayTextResponseRequest& request) {
  const ParameterAddress address{request.response.instance_id, request.response.parameter_id};
  // The plugin returns the origin made when the request was passed on, so its message id is the
  // key here. The value must also match exactly: if 0.5 was asked and the answer is for 0.25, the
  // text belongs to another value and is dropped.
  const auto pending = pending_texts_.find(request.envelope.origin.message_id);
  // Only the answer to what was asked, from the connection that was asked: a late answer (its page
  // was already told) or another plugin's word for the parameter is dropped.
  if (pending == pending_texts_.end() || pending->second.plugin_connection_id != request.connection_id ||
      pending->second.request.instance_id != address.instance_id ||
      pending->second.request.parameter_id != address.parameter_id ||
      pending->second.request.normalized_value != request.response.normalized_value) {
    log(LogLevel::debug, "plugin display text matched no waiting request and was dropped",
        "parameter_display_text_unmatched", {{"connection_id", request.connection_id}, {"parameter", logged(address)}});
    return;
  }
  // Moved out before the erase, which destroys the entry it came from.
  const PendingDisplayText answered = std::move(pending->second);
  pending_texts_.erase(pending);
  // The pending entry is removed before the client is looked up, so a client that has left does
  // not keep a place in the plugin's limit.
  const auto client = clients_.find(answered.client_connection_id);
  if (client == clients_.end()) return;
  (void)push_client_delivery(client->second.delivery,
                             DisplayTextResponseDelivery{std::move(request.response), answered.client_origin});
  log(LogLevel::debug, "optional parameter display text returned without state mutation",
      "parameter_display_text_formatted",
      {{"connection_id", answered.client_connection_id}, {"parameter", logged(address)}});
}

void AuthorityWorker::handle(ClientLinkClosedRequest& request) { close_client(request.connection_id); }

// ---- Parameter commands ----

void AuthorityWorker::handle(ClientParameterCommandRequest& request) {
  const auto found = clients_.find(request.connection_id);
  if (found == clients_.end()) return;
  ClientEntry& client = found->second;
  const protocol::EnvelopeHeader& envelope = request.envelope;
  const protocol::ParameterCommand& command = request.command;
  const ParameterAddress address{command.instance_id, command.parameter_id};
  // Checked before the ledger or the store sees the command, so a message under a false identity
  // changes neither.
  if (!bound_to(client, envelope)) {
    return send_protocol_error(client, envelope.origin, envelope.message_id,
                               "parameter command identity is not bound to this live connection");
  }
  AuthoritySource* source = source_of(command.instance_id);
  // The parameter's source is known but cannot take commands now. This is settled ahead of
  // admission, so the ledger does not take up a command whose echo could not come.
  if (source != nullptr && !source->reachable(state_)) {
    const state_core::StoredParameter* parameter = state_core::state_store_parameter(state_.store, address);
    // The acknowledgement must state the authoritative value. When the store has no such parameter
    // or no value for it, a protocol error is the only answer left.
    if (parameter == nullptr || !parameter->value) {
      return send_protocol_error(client, envelope.origin, envelope.message_id,
                                 "parameter command target is not registered");
    }
    // Carries both the requested and the authoritative value with the current revisions, so the
    // client can see which value still holds.
    auto acknowledgement = protocol::parameter_acknowledgement_new(
        command.instance_id, command.parameter_id, command.gesture_id, command.phase,
        AcknowledgementStatus::rejected_unavailable, command.normalized_value, *parameter->value,
        command.expected_revision, parameter->parameter_revision, parameter->changed_at_revision);
    if (acknowledgement) {
      (void)push_client_delivery(client.delivery, AcknowledgementDelivery{std::move(*acknowledgement), envelope.origin});
    }
    return;
  }
  // Admission weighs the command against this client's ledger and the shared store. Its result
  // holds an acknowledgement and, only when the source must act, the command to carry on.
  auto admission = state_core::feedback_admit_command(client.ledger, state_.store, envelope, command, context_.clock->now());
  if (!admission) {
    log(LogLevel::warn, "parameter command violated the authoritative state contract", "parameter_command_rejected",
        {{"connection_id", request.connection_id},
         {"message_id", logged(envelope.message_id)},
         {"parameter", logged(address)},
         {"detail", admission.error().text()}});
    // The client hears a general sentence; the exact violation is in the log line above.
    return send_protocol_error(client, envelope.origin, envelope.message_id,
                               "parameter command violates the authoritative state contract");
  }
  // Replayed and rejected commands end here: the acknowledgement is the whole answer, and the
  // source is not asked to act again.
  if (!admission->forward) {
    push_acknowledgement(client, admission->acknowledgement);
    log(LogLevel::info, "parameter command completed without source mutation", "parameter_command_completed",
        {{"connection_id", request.connection_id},
         {"message_id", logged(envelope.message_id)},
         {"parameter", logged(address)},
         {"disposition", admission_name(admission->disposition)},
         {"status", protocol::acknowledgement_status_text(admission->acknowledgement.status)},
         {"state_revision", state_.store.state_revision()}});
    return;
  }
  if (source == nullptr) {
    // The store forwards only commands for parameters some source registered.
    push_acknowledgement(client, admission->acknowledgement);
    return send_protocol_error(client, envelope.origin, envelope.message_id,
                               "parameter command target is not registered");
  }
  // A queued command wakes its source's connection before the browser's: the command's road goes
  // on through it, and its answer comes back through this worker, so the forwarded acknowledgement
  // still reaches the browser first.
  SourceDelivery carried = source->carry(state_, *admission->forward);
  // Queued before the outcome is looked at, so the client gets the admission's acknowledgement
  // ahead of a refusal or of the final acknowledgements below.
  push_acknowledgement(client, admission->acknowledgement);
  switch (carried.kind) {
    // The command is not settled yet. That happens when the plugin's observation comes back as a
    // separate request and names the command's origin.
    case SourceDelivery::Kind::queued:
      log(LogLevel::info, "parameter command entered the bounded plugin connector queue",
          "parameter_command_forwarded_to_plugin",
          {{"connection_id", request.connection_id},
           {"message_id", logged(envelope.message_id)},
           {"instance_id", logged(command.instance_id)},
           {"parameter", logged(address)},
           {"delivered", carried.delivered}});
      return;
    case SourceDelivery::Kind::refused:
      return send_protocol_error(client, envelope.origin, envelope.message_id, carried.text);
    case SourceDelivery::Kind::answered:
      break;
  }

  // The source took the value at once: its echo settles the command now.
  const double value = carried.value;
  // Gives the source's answer an envelope with the next sequence for this client and with the
  // command's own origin, by which the reconciliation finds the command it settles.
  auto trusted = sequence_plugin_observation(client, source->source_id(), admission->forward->origin);
  if (!trusted) {
    // Without a sequenced envelope the command cannot be settled in this ledger, so the client's
    // deliveries are given up and its connection closes, which is better than leaving it to wait.
    close_client_deliveries(client.delivery);
    log(LogLevel::error, "could not construct trusted " + std::string(source->name()) + " observation",
        "parameter_command_error", {{"connection_id", request.connection_id}, {"detail", trusted.error()}});
    return;
  }
  // Taken just before the store can change; the deltas to publish are those after this revision.
  const state_core::StateRevision previous = state_.store.state_revision();
  auto reconciled = state_core::feedback_reconcile_observation(
      client.ledger, state_.store, *trusted,
      protocol::ParameterObservation{command.instance_id, command.parameter_id, value,
                                     protocol::ObservationCause::command_echo});
  if (!reconciled) {
    send_protocol_error(client, envelope.origin, envelope.message_id,
                        std::string(source->name()) + " command reconciliation failed");
    log(LogLevel::error, "trusted " + std::string(source->name()) + " command reconciliation failed",
        "parameter_command_error", {{"connection_id", request.connection_id}, {"detail", reconciled.error().text()}});
    return;
  }
  // Acknowledgements are queued ahead of the deltas, so the client that sent the command learns
  // its outcome before the change is published.
  for (const auto& acknowledgement : reconciled->acknowledgements) push_acknowledgement(client, acknowledgement);
  std::size_t broadcast = 0;
  // A value that changes nothing makes no new revision: with 12 before and after, nothing is
  // published and the count stays 0. With 13 after, the change since 12 goes out.
  if (state_.store.state_revision() > previous) {
    broadcast = publish_deltas(previous, reconciled->origin, command.phase == GesturePhase::update);
  }
  // The fields below turn numbers into text and allocate, which is wasted work when the line would
  // not be written.
  if (!logs(LogLevel::info)) return;
  // The reconciliation's first acknowledgement is the later word on the command; the admission's
  // status is used only when the reconciliation gave none.
  const AcknowledgementStatus status = reconciled->acknowledgements.empty() ? admission->acknowledgement.status
                                                                             : reconciled->acknowledgements[0].status;
  std::vector<LogField> fields{{"connection_id", request.connection_id},
                               {"message_id", logged(envelope.message_id)},
                               {"parameter", logged(address)},
                               {"disposition", reconciliation_name(reconciled->disposition)},
                               {"status", protocol::acknowledgement_status_text(status)}};
  // The value is optional in a command, so the field is left out when the client did not ask for
  // one.
  if (command.normalized_value) fields.emplace_back("requested_value", plain(*command.normalized_value));
  fields.emplace_back("authoritative_value", plain(value));
  fields.emplace_back("state_revision", state_.store.state_revision());
  fields.emplace_back("broadcast_clients", static_cast<std::uint64_t>(broadcast));
  log(LogLevel::info, source->answered_text(), "parameter_command_completed", fields);
}

// ---- Plugin observations ----

void AuthorityWorker::handle(PluginObservationRequest& request) {
  const auto found = plugin_connections_.find(request.connection_id);
  // The connection may have been released while the observation waited in the channel; nothing is
  // left to bind it to.
  if (found == plugin_connections_.end()) return;
  PluginConnectionEntry& connection = found->second;
  const protocol::EnvelopeHeader& envelope = request.envelope;
  const protocol::ParameterObservation& observation = request.observation;
  const ParameterAddress address{observation.instance_id, observation.parameter_id};
  // Session, source, message type and instance must all be those of the registration. Otherwise a
  // plugin could report values for an instance that another connection registered.
  if (envelope.session_id != connection.session_id || envelope.source_id != connection.client_source_id ||
      envelope.message_type != protocol::MessageType::ParameterObservation ||
      observation.instance_id != connection.instance_id) {
    // Its own flag, so that the connection closes with what really happened.
    connection.commands.observation_unbound->store(true);
    // The flag alone would not end the connection's wait on its socket and queues, so it is woken
    // to look.
    if (connection.commands.queue) connection.commands.queue->wake();
    log(LogLevel::warn, "plugin observation identity is not bound to the connection", "plugin_observation_unbound",
        {{"connection_id", request.connection_id}, {"parameter", logged(address)}});
    return;
  }

  // Kept apart from the message because an echo may be reclassified below, and the reclassified
  // cause is what the store and the log receive.
  protocol::ObservationCause cause = observation.cause;
  std::optional<std::uint64_t> chosen;
  std::vector<std::pair<std::uint64_t, Origin>> collected;
  if (cause == protocol::ObservationCause::command_echo) {
    // An echo names the command that caused it. The client whose ledger knows that origin is the
    // one whose command is being answered.
    for (const auto& [client_id, client] : clients_) {
      if (state_core::feedback_origin_known(client.ledger, envelope.origin)) {
        chosen = client_id;
        break;
      }
    }
    // No present client sent the command, for example because it has left. The value is still
    // real, so it is taken as a change from the host and not thrown away.
    if (!chosen) cause = protocol::ObservationCause::host_other;
  } else {
    // A change from the host can overtake commands that are still pending for the same parameter.
    // The first client found takes the observation through its own ledger; the others are handled
    // after the reconciliation.
    collected = authority_collect_pending_origins(clients_, address);
    if (!collected.empty()) chosen = collected.front().first;
  }

  const state_core::StateRevision previous = state_.store.state_revision();
  const protocol::ParameterObservation reconciled_observation{observation.instance_id, observation.parameter_id,
                                                              observation.normalized_value, cause};
  // The result type has no empty state, so it begins as an error; both branches below overwrite it
  // before it is read.
  base::Result<state_core::ObservationReconciliation, state_core::AuthoritativeParameterUpdateError> reconciled =
      std::unexpected(state_core::AuthoritativeParameterUpdateError{});
  if (chosen) {
    ClientEntry& client = clients_.at(*chosen);
    // An echo keeps the origin of its command so that the ledger can match it. A change from the
    // host is passed without one, because it answers no command.
    auto trusted = sequence_plugin_observation(
        client, envelope.source_id,
        cause == protocol::ObservationCause::command_echo ? std::optional<Origin>(envelope.origin) : std::nullopt);
    if (!trusted) {
      close_client_deliveries(client.delivery);
      log(LogLevel::error, "authority could not assign a trusted monotonic plugin observation sequence",
          "plugin_observation_sequence_error",
          {{"connection_id", request.connection_id}, {"client_id", *chosen}, {"detail", trusted.error()}});
      return;
    }
    reconciled = state_core::feedback_reconcile_observation(client.ledger, state_.store, *trusted, reconciled_observation);
  } else {
    // With no client involved, the plugin connection's own ledger takes the observation, under the
    // envelope the plugin sent.
    reconciled =
        state_core::feedback_reconcile_observation(connection.ledger, state_.store, envelope, reconciled_observation);
  }
  // A refused observation ends here: no pending command is terminated, no acknowledgement is sent
  // and nothing is published.
  if (!reconciled) {
    log(LogLevel::warn, "plugin observation violated the authoritative state contract", "plugin_observation_rejected",
        {{"connection_id", request.connection_id}, {"parameter", logged(address)}, {"detail", reconciled.error().text()}});
    return;
  }

  // Needs both tests: an echo settles its own command and supersedes nothing, and an echo
  // reclassified above arrives with nothing collected.
  if (cause != protocol::ObservationCause::command_echo && !collected.empty()) {
    std::set<Origin> superseded;
    for (const auto& [client_id, origin] : collected) {
      // Inserted before the skip below, so the chosen client's commands are withdrawn from the
      // plugin queues as well.
      superseded.insert(origin);
      // This client's ledger already took the observation in the reconciliation above; terminating
      // its command again here would handle it twice.
      if (chosen && client_id == *chosen) continue;
      ClientEntry& other = clients_.at(client_id);
      auto terminated = state_core::feedback_terminate_pending(other.ledger, state_.store, origin,
                                                               AcknowledgementStatus::superseded_by_host);
      if (!terminated) {
        log(LogLevel::warn, "host observation could not terminate another pending browser command",
            "plugin_host_supersession_error",
            {{"client_id", client_id}, {"parameter", logged(address)}, {"detail", terminated.error().text()}});
        // One ledger that fails does not keep the other clients from hearing that their commands
        // were overtaken.
        continue;
      }
      // The inner optional is empty when terminating the command gives nothing to acknowledge.
      if (*terminated) push_acknowledgement(other, **terminated);
    }
    // Withdraws the overtaken commands that still wait for a plugin. If a page asked for 0.3 and
    // the host has since set 0.8, sending the queued 0.3 would undo the newer value.
    discard_everywhere(superseded);
  }

  for (const auto& acknowledgement : reconciled->acknowledgements) {
    ClientEntry* owner = nullptr;
    if (chosen) {
      owner = &clients_.at(*chosen);
    } else {
      // Without a chosen client the owner is found by the source id in the acknowledgement's
      // origin.
      for (auto& [client_id, client] : clients_) {
        if (client.client_source_id == acknowledgement.origin.source_id) {
          owner = &client;
          break;
        }
      }
    }
    // An acknowledgement whose client is no longer attached has no receiver and is dropped.
    if (owner != nullptr) push_acknowledgement(*owner, acknowledgement);
  }
  // Only a value that moved the store to a new revision is published, again after the
  // acknowledgements have been queued.
  if (state_.store.state_revision() > previous) {
    (void)publish_deltas(previous, reconciled->origin, cause != protocol::ObservationCause::command_echo);
  }
  log(LogLevel::info, "plugin observation reconciled through the canonical authority", "plugin_observation_applied",
      {{"connection_id", request.connection_id},
       {"parameter", logged(address)},
       {"cause", protocol::observation_cause_text(cause)},
       {"disposition", reconciliation_name(reconciled->disposition)},
       {"state_revision", state_.store.state_revision()}});
}

// ---- Plugin sources ----

void AuthorityWorker::handle(RegisterPluginSourceRequest& request) {
  // Each use comes before the connection is entered in the worker's tables, so a refusal has no
  // entry to remove.
  const auto refuse = [&](std::string text) {
    (void)request.reply.deliver(std::unexpected(AuthorityError::of(AuthorityError::Kind::request_failed, std::move(text))));
  };
  if (plugin_connections_.contains(request.connection_id)) {
    return refuse("connection is already registered as a plugin source");
  }
  if (plugin_connections_.size() >= kPluginConnectionCeiling) {
    return refuse("plugin source connection ceiling " + std::to_string(kPluginConnectionCeiling) + " reached");
  }
  const PluginRegistration& registration = *request.registration;
  const auto& setup = registration.session();
  // The registration must belong to the session and source of the connection that brings it. The
  // source list is tested for emptiness before its first entry is read, and the test of the
  // instance list makes the read after this block valid.
  if (setup.table().session_id() != request.session_id || registration.snapshot().session_id() != request.session_id ||
      setup.source_manifest().empty() || setup.source_manifest().front().source_id() != request.client_source_id ||
      setup.instance_manifest().empty()) {
    return refuse("plugin registration identity is not bound to this connection");
  }
  const Identity instance_id = setup.instance_manifest().front().instance_id();
  // An instance has at most one live connector, since commands and display texts for it are routed
  // to a single connection. The refusal carries its own kind and the id, so that the caller can
  // tell it from other failures.
  if (instance_bindings_.contains(instance_id)) {
    AuthorityError duplicate = AuthorityError::of(AuthorityError::Kind::duplicate_live_connector);
    duplicate.instance_id = instance_id;
    (void)request.reply.deliver(std::unexpected(std::move(duplicate)));
    return;
  }
  const state_core::StateRevision previous = state_.store.state_revision();
  // The store decides first: if it refuses, none of the tables below has changed. The flag it
  // returns tells whether the topology changed.
  auto registered = source_register_or_reconnect(state_, registration);
  if (!registered) return refuse(registered.error().text());
  plugin_connections_.emplace(request.connection_id,
                              PluginConnectionEntry{state_core::FeedbackLedger(request.session_id), request.command_queue,
                                                    request.session_id, request.client_source_id, instance_id});
  // Lets later requests find the connection by instance, and makes a second registration of the
  // same instance a duplicate while this one lives.
  instance_bindings_.insert_or_assign(instance_id, request.connection_id);
  // The source is given this connection's command queue, so commands for the instance now go to
  // the connector that has just registered.
  state_.instance_sources.insert_or_assign(
      instance_id, plugin_instance_source(request.client_source_id, instance_id, request.command_queue));
  // A changed topology is published as a whole and needs no separate deltas. An instance that
  // returns with the same topology may still bring new values, and those go out as deltas under a
  // fresh origin of the plugin's source.
  if (*registered) {
    publish_topology();
  } else if (state_.store.state_revision() > previous) {
    (void)publish_deltas(previous, Origin{request.client_source_id, fresh_message_id()}, false);
  }
  log(LogLevel::info, "bounded plugin source registration accepted", "plugin_source_registered",
      {{"connection_id", request.connection_id},
       {"source_id", logged(setup.source_manifest().front().source_id())},
       {"instance_id", logged(instance_id)},
       {"topology_changed", *registered},
       {"plugin_connections", static_cast<std::uint64_t>(plugin_connections_.size())}});
  // The instance is connected again, so a deadline still kept under its id must not apply to it
  // any longer; erasing one that is not there does nothing.
  deadlines_.erase(instance_id);
  // If the caller has timed out, no connector exists that could report its end later. The
  // registration is released at once, by the same path that a closed connector takes.
  if (!request.reply.deliver({})) release_plugin_connection(request.connection_id, instance_id);
}

void AuthorityWorker::handle(PluginConnectorClosedRequest& request) {
  release_plugin_connection(request.connection_id, request.instance_id);
}

namespace {
std::string plain(double value) { return base::plain_decimal_text(value); }
}  // namespace

}  // namespace brindlex::daemon
