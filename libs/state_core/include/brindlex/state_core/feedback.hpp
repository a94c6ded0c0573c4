#pragma once
// The feedback ledger of one client or plugin connection: it admits parameter commands against the
// authoritative revisions, remembers pending and settled commands, detects repeated messages and
// retries, and settles commands by their echo or by a host change that overrides them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/state_core/state_store.hpp"

namespace brindlex::state_core {

using protocol::AcknowledgementStatus;
using protocol::EnvelopeHeader;
using Origin = protocol::MessageOrigin;
// What the ledger keeps of a command and of an observation; equal contents compare values
// numerically.
using CommandContent = protocol::ParameterCommand;
using ObservationContent = protocol::ParameterObservation;
using FeedbackContent = std::variant<CommandContent, ObservationContent>;

struct FeedbackLimits {
  std::uint64_t pending_commands = 1024;
  std::uint64_t settled_origins = 4096;
  std::uint64_t messages = 8192;
  std::uint64_t sources = 256;
};
inline FeedbackLimits feedback_limits_default() { return FeedbackLimits{}; }

struct FeedbackAcknowledgement {
  std::optional<double> requested_value{};
  Identity instance_id;
  Identity parameter_id;
  Identity gesture_id;
  double authoritative_value = 0.0;
  std::uint64_t expected_revision = 0;
  std::uint64_t actual_revision = 0;  // the parameter revision
  std::uint64_t state_revision = 0;   // the parameter's changed-at revision
  GesturePhase phase;
  AcknowledgementStatus status;
  Origin origin;
  friend bool operator==(const FeedbackAcknowledgement&, const FeedbackAcknowledgement&) = default;
};

// The wire form of an acknowledgement.
base::Result<protocol::ParameterAcknowledgement, protocol::AcknowledgementError> feedback_acknowledgement_message(
    const FeedbackAcknowledgement& acknowledgement);

// A command on its way to the plugin that serves its instance, with the origin its echo carries.
struct QueuedPluginCommand {
  CommandContent command;
  Origin origin;
  friend bool operator==(const QueuedPluginCommand&, const QueuedPluginCommand&) = default;
};

struct RetainedFeedbackMessage {
  EnvelopeHeader envelope;
  FeedbackContent content;
};
// An instant on the clock of the one thread that uses a ledger.
using FeedbackInstant = base::MonotonicInstant;

struct PendingSourceCommand {
  CommandContent command;
  FeedbackAcknowledgement forwarded;
  FeedbackInstant forwarded_at{};  // when it was admitted and forwarded
};
struct SettledCommand {
  CommandContent command;
  FeedbackAcknowledgement acknowledgement;
};

enum class AdmissionDisposition : std::uint8_t { forwarded, replayed, rejected };

struct CommandAdmission {
  FeedbackAcknowledgement acknowledgement;
  std::optional<QueuedPluginCommand> forward{};
  AdmissionDisposition disposition;
};

enum class ReconciliationDisposition : std::uint8_t {
  command_applied,
  command_rejected,
  host_applied,
  duplicate,
  late_echo_ignored,
};

// What changed in the store; nothing to publish when `cause` is empty.
struct AuthoritativeUpdate {
  ParameterAddress address;
  double authoritative_value = 0.0;
  std::uint64_t parameter_revision = 0;
  StateRevision state_revision = 0;
  std::optional<protocol::ObservationCause> cause{};
};

struct ObservationReconciliation {
  std::vector<FeedbackAcknowledgement> acknowledgements;  // 0 or 1
  std::optional<AuthoritativeUpdate> update{};
  Origin origin;
  ReconciliationDisposition disposition;
};

struct AuthoritativeParameterUpdateError {
  enum class Kind : std::uint8_t {
    registry,
    feedback_session_mismatch,
    unexpected_message_type,
    message_id_reused,
    origin_reused,
    sequence_not_after_high_water,
    source_limit_reached,
    duplicate_outside_retention,
    unknown_feedback_parameter,
    no_durable_value,
    observation_source_mismatch,
    fresh_observation_reused_origin,
    invalid_acknowledgement,
    status_cannot_terminate,
  };
  Kind kind;
  std::optional<StateRegistryError> registry{};
  // Sessions (received, expected), sources (received, owning), the message id, or the origin's two.
  base::Uuid first_id{};
  base::Uuid second_id{};
  std::optional<ParameterAddress> address{};
  protocol::MessageType expected_type = protocol::MessageType::TransportOffer;
  protocol::MessageType received_type = protocol::MessageType::TransportOffer;
  AcknowledgementStatus status = AcknowledgementStatus::forwarded;
  // sequence_not_after_high_water: sequence, high-water; source_limit_reached: the limit;
  // invalid_acknowledgement: expected, actual.
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  [[nodiscard]] std::string text() const;
  // The bare type name.
  [[nodiscard]] static std::string debug_text() { return "AuthoritativeParameterUpdateError"; }
};

// The retained messages and settled origins run to thousands per connection and are only looked
// up, never walked in order: hashed, a command's admission and its echo each touch a few entries
// rather than a dozen tree nodes per look-up.
struct OriginHash {
  std::size_t operator()(const Origin& origin) const noexcept {
    const std::size_t source = std::hash<Identity>{}(origin.source_id);
    return std::hash<Identity>{}(origin.message_id) ^ (source + 0x9e3779b97f4a7c15ULL + (source << 6) + (source >> 2));
  }
};

class FeedbackLedger {
 public:
  explicit FeedbackLedger(const Identity& session_id, FeedbackLimits limits = feedback_limits_default())
      : session_id_(session_id), limits_(limits) {}

  [[nodiscard]] const Identity& session_id() const { return session_id_; }
  [[nodiscard]] const FeedbackLimits& limits() const { return limits_; }
  [[nodiscard]] std::size_t pending_count() const { return pending_.size(); }
  [[nodiscard]] std::size_t settled_count() const { return settled_.size(); }
  [[nodiscard]] std::size_t message_count() const { return messages_.size(); }
  [[nodiscard]] std::size_t source_count() const { return high_water_.size(); }

 private:
  friend base::Result<CommandAdmission, AuthoritativeParameterUpdateError> feedback_admit_command(
      FeedbackLedger&, const StateStore&, const EnvelopeHeader&, const CommandContent&, FeedbackInstant);
  friend base::Result<ObservationReconciliation, AuthoritativeParameterUpdateError> feedback_reconcile_observation(
      FeedbackLedger&, StateStore&, const EnvelopeHeader&, const ObservationContent&);
  friend base::Result<std::optional<FeedbackAcknowledgement>, AuthoritativeParameterUpdateError>
  feedback_terminate_pending(FeedbackLedger&, const StateStore&, const Origin&, AcknowledgementStatus);
  friend bool feedback_origin_known(const FeedbackLedger&, const Origin&);
  friend std::optional<Origin> feedback_pending_origin_for(const FeedbackLedger&, const ParameterAddress&);
  friend std::vector<Origin> feedback_pending_origins(const FeedbackLedger&);
  friend std::vector<std::pair<Origin, CommandContent>> feedback_pending_commands(const FeedbackLedger&);
  friend std::vector<Origin> feedback_pending_forwarded_before(const FeedbackLedger&, FeedbackInstant);
  friend struct FeedbackSteps;

  std::deque<Origin> settled_order_;
  std::deque<Identity> message_order_;
  Identity session_id_;
  FeedbackLimits limits_;
  std::map<Origin, PendingSourceCommand> pending_;
  std::map<ParameterAddress, Origin> pending_index_;
  std::unordered_map<Origin, SettledCommand, OriginHash> settled_;
  std::unordered_map<Identity, RetainedFeedbackMessage> messages_;
  std::unordered_map<Identity, std::uint64_t> high_water_;
};

// `now` is remembered with a forwarded command, for feedback_pending_forwarded_before.
base::Result<CommandAdmission, AuthoritativeParameterUpdateError> feedback_admit_command(
    FeedbackLedger& ledger, const StateStore& store, const EnvelopeHeader& envelope, const CommandContent& command,
    FeedbackInstant now);
base::Result<ObservationReconciliation, AuthoritativeParameterUpdateError> feedback_reconcile_observation(
    FeedbackLedger& ledger, StateStore& store, const EnvelopeHeader& envelope, const ObservationContent& observation);
// Settles a pending command without its echo (its plugin went away, or another change won):
// nothing when the origin is not pending.
base::Result<std::optional<FeedbackAcknowledgement>, AuthoritativeParameterUpdateError> feedback_terminate_pending(
    FeedbackLedger& ledger, const StateStore& store, const Origin& origin, AcknowledgementStatus status);
bool feedback_origin_known(const FeedbackLedger& ledger, const Origin& origin);
std::optional<Origin> feedback_pending_origin_for(const FeedbackLedger& ledger, const ParameterAddress& address);
std::vector<Origin> feedback_pending_origins(const FeedbackLedger& ledger);
std::vector<std::pair<Origin, CommandContent>> feedback_pending_commands(const FeedbackLedger& ledger);
// The pending commands forwarded before `cutoff`, in key order: a plugin that never echoes one
// would leave its parameter busy for good, so their owner settles them (feedback_terminate_pending).
std::vector<Origin> feedback_pending_forwarded_before(const FeedbackLedger& ledger, FeedbackInstant cutoff);

}  // namespace brindlex::state_core
