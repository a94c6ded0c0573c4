/*
 * Tracks parameter commands from their admission to a final acknowledgement and folds observed
 * values into the state store. An admitted command is checked against the store, held as pending
 * and handed back for forwarding; an echo, a competing host observation or an explicit termination
 * then settles it. The ledger carries the shared state: pending commands with a reverse index by
 * address, settled commands kept for replay, recent messages, and a sequence high-water mark per
 * source. Admission only reads the store, while reconciling an observation may write to it.
 * Messages are checked before they are acted on and recorded only once handled.
 */
#include "brindlex/state_core/feedback.hpp"

#include <limits>
#include <utility>

namespace brindlex::state_core {

using ErrorKind = AuthoritativeParameterUpdateError::Kind;
using Error = AuthoritativeParameterUpdateError;

namespace {

std::string origin_text(const base::Uuid& source, const base::Uuid& message) {
  return source.to_string() + ":" + message.to_string();
}

// The source goes into first_id and the message into second_id, the order in which text() hands
// them to origin_text.
Error origin_error(ErrorKind kind, const Origin& origin) {
  return Error{.kind = kind, .first_id = origin.source_id.uuid(), .second_id = origin.message_id.uuid()};
}

Error parameter_error(ErrorKind kind, const ParameterAddress& address) { return Error{.kind = kind, .address = address}; }

// Wraps a store error whole, so its own text and fields survive inside the feedback error.
Error registry(StateRegistryError error) { return Error{.kind = ErrorKind::registry, .registry = std::move(error)}; }

ParameterAddress address_of(const CommandContent& command) { return {command.instance_id, command.parameter_id}; }
ParameterAddress address_of(const ObservationContent& observation) {
  return {observation.instance_id, observation.parameter_id};
}

// A repetition has the same message ID, envelope and content as a retained message. A fresh
// message has an ID that is not retained and, if its source is known, a sequence above the
// high-water mark.
enum class MessageCheck : std::uint8_t { fresh, repetition };

}  // namespace

// The generic fields change meaning with kind: first and second are a sequence and its high-water
// mark in one case, an expected and an actual revision in another. Code that builds an error must
// fill them in the order read here.
std::string AuthoritativeParameterUpdateError::text() const {
  switch (kind) {
    case Kind::registry:
      return registry ? registry->text() : std::string();
    case Kind::feedback_session_mismatch:
      return "feedback session " + first_id.to_string() + " does not match " + second_id.to_string();
    case Kind::unexpected_message_type:
      return "expected " + std::string(protocol::message_type_name(expected_type)) + ", received " +
             std::string(protocol::message_type_name(received_type));
    case Kind::message_id_reused:
      return "message ID " + first_id.to_string() + " was reused with different content";
    case Kind::origin_reused:
      return "origin " + origin_text(first_id, second_id) + " was reused with different content";
    case Kind::sequence_not_after_high_water:
      return "source " + first_id.to_string() + " sequence " + std::to_string(first) + " does not follow high-water " +
             std::to_string(second);
    case Kind::source_limit_reached:
      return "feedback source limit " + std::to_string(first) + " reached";
    case Kind::duplicate_outside_retention:
      return "duplicate origin " + origin_text(first_id, second_id) + " is outside acknowledgement retention";
    case Kind::unknown_feedback_parameter:
      return "unknown feedback parameter " + (address ? address->text() : std::string());
    case Kind::no_durable_value:
      return "feedback parameter " + (address ? address->text() : std::string()) + " has no durable scalar value";
    case Kind::observation_source_mismatch:
      return "observation source " + first_id.to_string() + " does not own the instance; expected " +
             second_id.to_string();
    case Kind::fresh_observation_reused_origin:
      return "fresh host observation illegally reused origin " + origin_text(first_id, second_id);
    case Kind::invalid_acknowledgement:
      return "cannot construct " + std::string(protocol::acknowledgement_status_text(status)) +
             " acknowledgement from expected revision " + std::to_string(first) + " and actual revision " +
             std::to_string(second);
    case Kind::status_cannot_terminate:
      return std::string(protocol::acknowledgement_status_text(status)) + " cannot terminate a pending source command";
  }
  return {};
}

// The protocol constructor does its own validation and its error is passed straight through. The
// origin is not among the arguments, so a caller that needs it must take it from the
// acknowledgement. The revisions go in the order expected, actual, state.
base::Result<protocol::ParameterAcknowledgement, protocol::AcknowledgementError> feedback_acknowledgement_message(
    const FeedbackAcknowledgement& acknowledgement) {
  return protocol::parameter_acknowledgement_new(
      acknowledgement.instance_id, acknowledgement.parameter_id, acknowledgement.gesture_id, acknowledgement.phase,
      acknowledgement.status, acknowledgement.requested_value, acknowledgement.authoritative_value,
      acknowledgement.expected_revision, acknowledgement.actual_revision, acknowledgement.state_revision);
}

// The internal steps that several operations share; a friend of the ledger.
struct FeedbackSteps {
  // Reads the ledger without changing it. Retained IDs are looked up before sequences, because an
  // exact resend carries a sequence that is no longer above the high-water mark and would
  // otherwise fail instead of counting as a repetition.
  static base::Result<MessageCheck, Error> check_message(const FeedbackLedger& ledger, const EnvelopeHeader& envelope,
                                                         const FeedbackContent& content) {
    if (const auto retained = ledger.messages_.find(envelope.message_id); retained != ledger.messages_.end()) {
      if (retained->second.envelope == envelope && retained->second.content == content) {
        return MessageCheck::repetition;
      }
      return std::unexpected(Error{.kind = ErrorKind::message_id_reused, .first_id = envelope.message_id.uuid()});
    }
    if (const auto mark = ledger.high_water_.find(envelope.source_id); mark != ledger.high_water_.end()) {
      // Sequences must rise but may skip: with a mark of 9, 9 is refused while 10 and 15 pass. A
      // message already dropped from retention is also stopped here if it is sent again, since its
      // source's mark stays.
      if (envelope.sequence <= mark->second) {
        return std::unexpected(Error{.kind = ErrorKind::sequence_not_after_high_water,
                                     .first_id = envelope.source_id.uuid(),
                                     .first = envelope.sequence,
                                     .second = mark->second});
      }
      return MessageCheck::fresh;
    }
    // Only a source without a mark gets this far. With a limit of 2 and two known sources, a third
    // is refused while the known two carry on. A slot is taken in record_message, so a message
    // that fails later uses none.
    if (ledger.high_water_.size() >= ledger.limits_.sources) {
      return std::unexpected(Error{.kind = ErrorKind::source_limit_reached, .first = ledger.limits_.sources});
    }
    return MessageCheck::fresh;
  }

  // Call this only after check_message returned fresh: the mark is overwritten without a
  // comparison, so an older sequence would move it backwards, and a repeated ID would be queued
  // twice.
  static void record_message(FeedbackLedger& ledger, const EnvelopeHeader& envelope, FeedbackContent content) {
    ledger.high_water_[envelope.source_id] = envelope.sequence;
    ledger.messages_.insert_or_assign(envelope.message_id, RetainedFeedbackMessage{envelope, std::move(content)});
    ledger.message_order_.push_back(envelope.message_id);
    // Drops the oldest message first: with a limit of 3, recording a fourth removes the first. The
    // map and the queue must shrink together. The high-water marks are not trimmed, so a forgotten
    // message still cannot pass as new.
    while (ledger.messages_.size() > ledger.limits_.messages && !ledger.message_order_.empty()) {
      ledger.messages_.erase(ledger.message_order_.front());
      ledger.message_order_.pop_front();
    }
  }

  static void retain_settled(FeedbackLedger& ledger, const Origin& origin, SettledCommand record) {
    // The flag is true only when the origin was not there yet. A replaced record keeps its old
    // place in the queue; queuing the origin again would let the earlier entry evict the record
    // and leave a stale one behind.
    const bool fresh = ledger.settled_.insert_or_assign(origin, std::move(record)).second;
    if (fresh) ledger.settled_order_.push_back(origin);
    while (ledger.settled_.size() > ledger.limits_.settled_origins && !ledger.settled_order_.empty()) {
      ledger.settled_.erase(ledger.settled_order_.front());
      ledger.settled_order_.pop_front();
    }
  }

  // Builds an acknowledgement from the stored record as it stands at the time of the call, so the
  // caller decides by its position whether the values are those before or after an update. A
  // combination of status, revisions and phase that contradicts itself comes back as
  // invalid_acknowledgement.
  static base::Result<FeedbackAcknowledgement, Error> acknowledgement(const CommandContent& command,
                                                                      const StoredParameter& parameter,
                                                                      std::uint64_t expected, AcknowledgementStatus status,
                                                                      const Origin& origin) {
    const std::uint64_t actual = parameter.parameter_revision;
    const bool consistent = [&] {
      // A parameter's own revision may not exceed the state revision at which it last changed: 5
      // at state revision 9 is fine, 10 at 9 is not.
      if (actual > parameter.changed_at_revision) return false;
      // A cancel must come without a value and every other phase must have one; equality of the
      // two tests marks the forbidden pairs.
      if (command.normalized_value.has_value() == (command.phase == GesturePhase::cancel)) return false;
      switch (status) {
        case AcknowledgementStatus::forwarded:
          // Forwarding has not changed the value yet, so the revision must still be the expected
          // one.
          return actual == expected;
        case AcknowledgementStatus::applied:
          // With 4 expected, both 4 and 5 are accepted. The test against the maximum keeps
          // expected + 1 from wrapping to 0 and matching a revision of 0.
          return actual == expected || (expected != std::numeric_limits<std::uint64_t>::max() && actual == expected + 1);
        case AcknowledgementStatus::rejected_revision:
          return actual != expected;
        default:
          // The remaining statuses put no condition on how the two revisions relate.
          return true;
      }
    }();
    if (!consistent) {
      return std::unexpected(
          Error{.kind = ErrorKind::invalid_acknowledgement, .status = status, .first = expected, .second = actual});
    }
    // The fields are filled by position, with changed_at_revision serving as the state revision.
    // Callers obtain the record through valued_parameter, which demands a value before the
    // fallback of 0.0 could matter.
    return FeedbackAcknowledgement{command.normalized_value, command.instance_id, command.parameter_id,
                                   command.gesture_id,       parameter.value.value_or(0.0), expected,
                                   actual,                   parameter.changed_at_revision, command.phase,
                                   status,                   origin};
  }

  // Returns a pointer to the store's record rather than a copy, so a later update of the store
  // shows through it. An unknown address and a parameter without a value give different errors.
  static base::Result<const StoredParameter*, Error> valued_parameter(const StateStore& store,
                                                                      const ParameterAddress& address) {
    const StoredParameter* parameter = state_store_parameter(store, address);
    if (parameter == nullptr) return std::unexpected(parameter_error(ErrorKind::unknown_feedback_parameter, address));
    if (!parameter->value) return std::unexpected(parameter_error(ErrorKind::no_durable_value, address));
    return parameter;
  }

  // Moves a pending command to the settled ones with its final acknowledgement.
  static void settle(FeedbackLedger& ledger, const Origin& origin, const FeedbackAcknowledgement& acknowledgement) {
    const auto pending = ledger.pending_.find(origin);
    // Copied out before the erase below destroys the entry; both the index key and the settled
    // record still need it.
    CommandContent command = pending->second.command;
    ledger.pending_index_.erase(address_of(command));
    ledger.pending_.erase(pending);
    retain_settled(ledger, origin, SettledCommand{std::move(command), acknowledgement});
  }

  // An echo carries the origin of the command that caused it, and that origin is how the command
  // is found. A refusal by the store still ends the command, with a rejecting status instead of an
  // error.
  static base::Result<ObservationReconciliation, Error> reconcile_echo(FeedbackLedger& ledger, StateStore& store,
                                                                       const Origin& origin,
                                                                       const ObservationContent& observation) {
    const ParameterAddress address = address_of(observation);
    const auto pending = ledger.pending_.find(origin);
    if (pending == ledger.pending_.end()) {
      const auto settled = ledger.settled_.find(origin);
      // A settled origin must at least name the same parameter. An origin found in neither map is
      // also treated as late, since its settled record may have been evicted.
      if (settled != ledger.settled_.end() && address_of(settled->second.command) != address) {
        return std::unexpected(origin_error(ErrorKind::origin_reused, origin));
      }
      return ObservationReconciliation{{}, std::nullopt, origin, ReconciliationDisposition::late_echo_ignored};
    }
    if (address_of(pending->second.command) != address) {
      return std::unexpected(origin_error(ErrorKind::origin_reused, origin));
    }
    const CommandContent command = pending->second.command;
    // The value is the one observed, not the one requested, but the revision is the one the
    // command was based on. The store therefore refuses the echo if the parameter has moved on
    // since.
    const PlannedParameterUpdate update{address, observation.normalized_value, command.expected_revision};
    AcknowledgementStatus status = AcknowledgementStatus::applied;
    if (auto applied = state_store_apply_updates(store, std::span(&update, 1)); !applied) {
      switch (applied.error().kind) {
        case StateRegistryError::Kind::invalid_value:
          status = AcknowledgementStatus::rejected_invalid_value;
          break;
        case StateRegistryError::Kind::revision_mismatch:
          // For example, a command based on revision 4 that meets a parameter at 6 is acknowledged
          // as rejected, with 4 expected and 6 actual.
          status = AcknowledgementStatus::rejected_revision;
          break;
        default:
          status = AcknowledgementStatus::rejected_unavailable;
          break;
      }
    }
    // Looked up after the update attempt, so the acknowledgement and the published value reflect
    // the store as it is now, whether the echo was applied or refused.
    auto parameter = valued_parameter(store, address);
    if (!parameter) return std::unexpected(parameter.error());
    auto acknowledgement = FeedbackSteps::acknowledgement(command, **parameter, command.expected_revision, status, origin);
    if (!acknowledgement) return std::unexpected(acknowledgement.error());
    settle(ledger, origin, *acknowledgement);
    const bool applied = status == AcknowledgementStatus::applied;
    // Published after a refusal too, so the result still tells the current stored value; the cause
    // is then left empty, because no echo produced that value.
    AuthoritativeUpdate published{address, *(*parameter)->value, (*parameter)->parameter_revision,
                                  (*parameter)->changed_at_revision, std::nullopt};
    if (applied) published.cause = protocol::ObservationCause::command_echo;
    return ObservationReconciliation{{*acknowledgement},
                                     published,
                                     origin,
                                     applied ? ReconciliationDisposition::command_applied
                                             : ReconciliationDisposition::command_rejected};
  }

  // Handles a change that did not come from a command. The host's value goes into the store first,
  // then any command pending for the same parameter is settled as superseded.
  static base::Result<ObservationReconciliation, Error> reconcile_host_observation(
      FeedbackLedger& ledger, StateStore& store, const Origin& origin, const ObservationContent& observation) {
    const ParameterAddress address = address_of(observation);
    auto before = valued_parameter(store, address);
    if (!before) return std::unexpected(before.error());
    // Planned against the revision just read, because an observation brings no expected revision
    // of its own.
    const PlannedParameterUpdate update{address, observation.normalized_value, (*before)->parameter_revision};
    if (auto applied = state_store_apply_updates(store, std::span(&update, 1)); !applied) {
      // Unlike for an echo, a refusal here is an error. It leaves before the ledger is touched, so
      // a command pending for this address stays pending.
      return std::unexpected(registry(std::move(applied.error())));
    }
    const StoredParameter& parameter = **before;  // the same record, now updated
    std::vector<FeedbackAcknowledgement> acknowledgements;
    if (const auto indexed = ledger.pending_index_.find(address); indexed != ledger.pending_index_.end()) {
      // Must be a copy: settle erases the index entry it comes from and uses the origin
      // afterwards.
      const Origin superseded = indexed->second;
      const auto pending = ledger.pending_.find(superseded);
      // Admission adds to both maps and settle removes from both, so an index entry without its
      // pending command means the ledger contradicts itself and cannot go on.
      if (pending == ledger.pending_.end()) {
        state_core_internal_fault("pending reverse index remains consistent");
      }
      // Uses the updated record: a command that expected 4 when the host's change leads to 5 is
      // told 4 expected, 5 actual, along with the host's value.
      auto acknowledgement =
          FeedbackSteps::acknowledgement(pending->second.command, parameter, pending->second.command.expected_revision,
                                         AcknowledgementStatus::superseded_by_host, superseded);
      if (!acknowledgement) return std::unexpected(acknowledgement.error());
      settle(ledger, superseded, *acknowledgement);
      acknowledgements.push_back(*acknowledgement);
    }
    if (parameter.parameter_revision > store.state_revision()) {
      state_core_internal_fault("state-core revisions satisfy protocol ordering");
    }
    return ObservationReconciliation{
        std::move(acknowledgements),
        AuthoritativeUpdate{address, *parameter.value, parameter.parameter_revision, parameter.changed_at_revision,
                            observation.cause},
        origin, ReconciliationDisposition::host_applied};
  }
};

// Decides whether a command is forwarded, refused or answered from memory. The store is const
// here: an accepted command changes no value until its echo is reconciled. Refusals are successful
// results with a rejecting acknowledgement, while errors are kept for messages that cannot be
// answered that way.
base::Result<CommandAdmission, Error> feedback_admit_command(FeedbackLedger& ledger, const StateStore& store,
                                                             const EnvelopeHeader& envelope,
                                                             const CommandContent& command, FeedbackInstant now) {
  if (envelope.session_id != ledger.session_id_) {
    return std::unexpected(Error{.kind = ErrorKind::feedback_session_mismatch,
                                 .first_id = envelope.session_id.uuid(),
                                 .second_id = ledger.session_id_.uuid()});
  }
  if (envelope.message_type != protocol::MessageType::ParameterCommand) {
    return std::unexpected(Error{.kind = ErrorKind::unexpected_message_type,
                                 .expected_type = protocol::MessageType::ParameterCommand,
                                 .received_type = envelope.message_type});
  }
  const FeedbackContent content{command};
  auto check = FeedbackSteps::check_message(ledger, envelope, content);
  if (!check) return std::unexpected(check.error());
  const Origin& origin = envelope.origin;

  // A repeated message or a retry under a new message id: the same command again.
  const std::optional<std::pair<const CommandContent*, const FeedbackAcknowledgement*>> known = [&]()
      -> std::optional<std::pair<const CommandContent*, const FeedbackAcknowledgement*>> {
    // Points at the acknowledgement that fits the command's progress: a retry sees forwarded while
    // the command is pending and the final one after it has settled.
    if (const auto pending = ledger.pending_.find(origin); pending != ledger.pending_.end()) {
      return std::pair{&pending->second.command, &pending->second.forwarded};
    }
    if (const auto settled = ledger.settled_.find(origin); settled != ledger.settled_.end()) {
      return std::pair{&settled->second.command, &settled->second.acknowledgement};
    }
    return std::nullopt;
  }();
  if (*check == MessageCheck::repetition || known) {
    // The message is still retained but its origin is not. The two have separate limits, so either
    // can be forgotten first, and without the origin there is no acknowledgement to replay.
    if (!known) return std::unexpected(origin_error(ErrorKind::duplicate_outside_retention, origin));
    // A retry must repeat the whole command; an origin stands for one command only.
    if (!(*known->first == command)) return std::unexpected(origin_error(ErrorKind::origin_reused, origin));
    CommandAdmission replay{*known->second, std::nullopt, AdmissionDisposition::replayed};
    // A retry under a new message ID must advance the high-water mark. An exact repetition is
    // already recorded, and recording it again would queue its ID twice.
    if (*check == MessageCheck::fresh) FeedbackSteps::record_message(ledger, envelope, content);
    return replay;
  }

  const ParameterAddress address = address_of(command);
  auto found = FeedbackSteps::valued_parameter(store, address);
  if (!found) return std::unexpected(found.error());
  const StoredParameter& parameter = **found;
  // The first matching test decides, so a stale command for a read-only parameter is refused for
  // its revision. Everything below can rely on the earlier tests having passed.
  std::optional<AcknowledgementStatus> refusal;
  // The match is exact: with the parameter at 5, a command expecting 4 or 6 is refused.
  if (command.expected_revision != parameter.parameter_revision) {
    refusal = AcknowledgementStatus::rejected_revision;
  } else if (!parameter.descriptor.flags().writable) {
    refusal = AcknowledgementStatus::rejected_unavailable;
  } else if (command.normalized_value && !state_store_value_accepted(parameter.descriptor, *command.normalized_value)) {
    // A command without a value, as a cancel must be, skips this test.
    refusal = AcknowledgementStatus::rejected_invalid_value;
  } else if (ledger.pending_index_.contains(address)) {
    // One pending command per address is the rule that lets pending_index_ map an address to a
    // single origin.
    refusal = AcknowledgementStatus::rejected_busy;
  } else if (ledger.pending_.size() >= ledger.limits_.pending_commands) {
    refusal = AcknowledgementStatus::rejected_unavailable;
  }

  if (!refusal) {
    // Built before the ledger is written, so a failure here leaves nothing half entered and the
    // message unrecorded.
    auto acknowledgement = FeedbackSteps::acknowledgement(command, parameter, parameter.parameter_revision,
                                                          AcknowledgementStatus::forwarded, origin);
    if (!acknowledgement) return std::unexpected(acknowledgement.error());
    // Both entries belong together, and settle later removes them as a pair. The time stored here
    // is what feedback_pending_forwarded_before compares.
    ledger.pending_.emplace(origin, PendingSourceCommand{command, *acknowledgement, now});
    ledger.pending_index_.emplace(address, origin);
    FeedbackSteps::record_message(ledger, envelope, content);
    return CommandAdmission{*acknowledgement, QueuedPluginCommand{command, origin}, AdmissionDisposition::forwarded};
  }
  auto acknowledgement =
      FeedbackSteps::acknowledgement(command, parameter, command.expected_revision, *refusal, origin);
  if (!acknowledgement) return std::unexpected(acknowledgement.error());
  // A refused command skips the pending stage and is settled at once, so a retry gets the same
  // refusal even if the parameter has changed meanwhile, for as long as the record is retained.
  FeedbackSteps::retain_settled(ledger, origin, SettledCommand{command, *acknowledgement});
  FeedbackSteps::record_message(ledger, envelope, content);
  return CommandAdmission{*acknowledgement, std::nullopt, AdmissionDisposition::rejected};
}

// Takes a reported value, checks who sent it, and passes it on by cause: echoes finish a pending
// command, other causes count as host changes.
base::Result<ObservationReconciliation, Error> feedback_reconcile_observation(FeedbackLedger& ledger,
                                                                              StateStore& store,
                                                                              const EnvelopeHeader& envelope,
                                                                              const ObservationContent& observation) {
  if (envelope.session_id != ledger.session_id_) {
    return std::unexpected(Error{.kind = ErrorKind::feedback_session_mismatch,
                                 .first_id = envelope.session_id.uuid(),
                                 .second_id = ledger.session_id_.uuid()});
  }
  if (envelope.message_type != protocol::MessageType::ParameterObservation) {
    return std::unexpected(Error{.kind = ErrorKind::unexpected_message_type,
                                 .expected_type = protocol::MessageType::ParameterObservation,
                                 .received_type = envelope.message_type});
  }
  const FeedbackContent content{observation};
  auto check = FeedbackSteps::check_message(ledger, envelope, content);
  if (!check) return std::unexpected(check.error());
  if (*check == MessageCheck::repetition) {
    // A repeated observation leaves the store and ledger alone and returns no acknowledgements,
    // whereas a repeated command gets its earlier one back.
    return ObservationReconciliation{{}, std::nullopt, envelope.origin, ReconciliationDisposition::duplicate};
  }
  const ParameterAddress address = address_of(observation);
  const auto instance = store.instances().find(observation.instance_id);
  if (instance == store.instances().end()) {
    return std::unexpected(parameter_error(ErrorKind::unknown_feedback_parameter, address));
  }
  // Only the source registered for the instance may report its values.
  if (envelope.source_id != instance->second.source_id) {
    return std::unexpected(Error{.kind = ErrorKind::observation_source_mismatch,
                                 .first_id = envelope.source_id.uuid(),
                                 .second_id = instance->second.source_id.uuid()});
  }
  base::Result<ObservationReconciliation, Error> result = [&]() -> base::Result<ObservationReconciliation, Error> {
    if (observation.cause == protocol::ObservationCause::command_echo) {
      return FeedbackSteps::reconcile_echo(ledger, store, envelope.origin, observation);
    }
    // Any cause but an echo starts a new chain, so its origin must be its own source and message
    // ID. Otherwise it could be taken for the result of some command.
    if (envelope.origin != Origin{envelope.source_id, envelope.message_id}) {
      return std::unexpected(origin_error(ErrorKind::fresh_observation_reused_origin, envelope.origin));
    }
    return FeedbackSteps::reconcile_host_observation(ledger, store, envelope.origin, observation);
  }();
  // A failed observation is not recorded and its source's mark stays put, so the same ID and
  // sequence can be sent again.
  if (result) FeedbackSteps::record_message(ledger, envelope, content);
  return result;
}

// Ends a pending command without an observation, for instance after it has waited too long. An
// origin that is not pending gives an empty success, so a second call for the same one does no
// harm. The value in the store is not changed.
base::Result<std::optional<FeedbackAcknowledgement>, Error> feedback_terminate_pending(FeedbackLedger& ledger,
                                                                                       const StateStore& store,
                                                                                       const Origin& origin,
                                                                                       AcknowledgementStatus status) {
  // Only these three statuses may close a command this way; forwarded is not final, and applied
  // comes from an echo.
  if (status != AcknowledgementStatus::rejected_busy && status != AcknowledgementStatus::superseded_by_host &&
      status != AcknowledgementStatus::rejected_unavailable) {
    return std::unexpected(Error{.kind = ErrorKind::status_cannot_terminate, .status = status});
  }
  const auto pending = ledger.pending_.find(origin);
  if (pending == ledger.pending_.end()) return std::optional<FeedbackAcknowledgement>{};
  const CommandContent& command = pending->second.command;
  auto parameter = FeedbackSteps::valued_parameter(store, address_of(command));
  if (!parameter) return std::unexpected(parameter.error());
  auto acknowledgement = FeedbackSteps::acknowledgement(command, **parameter, command.expected_revision, status, origin);
  if (!acknowledgement) return std::unexpected(acknowledgement.error());
  FeedbackSteps::settle(ledger, origin, *acknowledgement);
  return std::optional<FeedbackAcknowledgement>{*acknowledgement};
}

// The comparison is strict: with a cutoff of 100, a command forwarded at 99 is listed and one at
// 100 is not. The origins are copies, so the caller can pass each to feedback_terminate_pending
// while walking the result, and they follow the order of pending_, not age.
std::vector<Origin> feedback_pending_forwarded_before(const FeedbackLedger& ledger, FeedbackInstant cutoff) {
  std::vector<Origin> origins;
  for (const auto& [origin, pending] : ledger.pending_) {
    if (pending.forwarded_at < cutoff) origins.push_back(origin);
  }
  return origins;
}

// False can also mean forgotten, because settled origins are evicted once their limit is passed.
bool feedback_origin_known(const FeedbackLedger& ledger, const Origin& origin) {
  return ledger.pending_.contains(origin) || ledger.settled_.contains(origin);
}

// At most one origin can match, as admission refuses a second command for a busy address.
std::optional<Origin> feedback_pending_origin_for(const FeedbackLedger& ledger, const ParameterAddress& address) {
  const auto found = ledger.pending_index_.find(address);
  if (found == ledger.pending_index_.end()) return std::nullopt;
  return found->second;
}

std::vector<Origin> feedback_pending_origins(const FeedbackLedger& ledger) {
  std::vector<Origin> origins;
  origins.reserve(ledger.pending_.size());
  for (const auto& [origin, pending] : ledger.pending_) origins.push_back(origin);
  return origins;
}

// Returns copies of origins and commands, so the list stays valid when the ledger changes later,
// but it does not follow those changes.
std::vector<std::pair<Origin, CommandContent>> feedback_pending_commands(const FeedbackLedger& ledger) {
  std::vector<std::pair<Origin, CommandContent>> commands;
  commands.reserve(ledger.pending_.size());
  for (const auto& [origin, pending] : ledger.pending_) commands.emplace_back(origin, pending.command);
  return commands;
}

}  // namespace brindlex::state_core
