/*
 * Handles resuming a state stream after a reconnect: it decodes the client's request, checks the
 * plan that answers it, and encodes that plan. A request either names a previous session, source
 * and revision together or none of them. A plan chooses between one snapshot and a run of deltas,
 * and state_resume_plan_new makes sure that mode, reason, revisions and delivery count tell the
 * same story. The encoder checks nothing, so a plan should pass through that function first.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/resume.hpp"

#include "wire.hpp"

namespace brindlex::protocol {
namespace {

using Kind = StateResumeError::Kind;

// For kinds whose text does not mention a version; unsupported_version is built by hand because
// its text prints one.
std::unexpected<StateResumeError> refuse(Kind kind) { return std::unexpected(StateResumeError{kind, {}}); }

// Resuming starts at 1.4 and ends at the newest known minor. Versions 1.3 and 2.4 are both
// refused, the second because the major must be exactly 1.
bool resumable(ProtocolVersion version) {
  return version.major == 1 && version.minor >= 4 && version.minor <= kNewestProtocolVersion.minor;
}

}  // namespace

std::string_view state_resume_mode_text(StateResumeMode mode) {
  // Any mode other than snapshot reads as "deltas", so a third mode would need its own branch
  // here.
  return mode == StateResumeMode::snapshot ? "snapshot" : "deltas";
}

std::string_view state_resume_reason_text(StateResumeReason reason) {
  switch (reason) {
    case StateResumeReason::fresh: return "fresh";
    case StateResumeReason::retained: return "retained";
    case StateResumeReason::current: return "current";
    case StateResumeReason::session_unavailable: return "session_unavailable";
    case StateResumeReason::lineage_mismatch: return "lineage_mismatch";
    case StateResumeReason::revision_unavailable: return "revision_unavailable";
  }
  return {};
}

std::string StateResumeError::text() const {
  switch (kind) {
    case Kind::unsupported_version: return "state resume requires protocol 1.4 or newer, not " + version.text();
    case Kind::partial_resume_lineage: return "previous session, source, and revision must be all present or all absent";
    case Kind::partial_previous_session:
      return "previous session and requested revision must be both present or both absent";
    case Kind::session_not_fresh: return "resume plan must bind a fresh runtime session";
    case Kind::deltas_without_previous: return "delta resume requires a previous session and revision";
    case Kind::revision_ahead_of_authority: return "requested resume revision is ahead of authority";
    case Kind::delta_range_too_large: return "resume delta range exceeds the bounded delivery count";
    case Kind::delivery_count_mismatch: return "resume delivery count does not match the selected range";
    case Kind::contradictory_mode_and_reason: return "resume mode and reason are contradictory";
  }
  return {};
}

// The lineage is checked for completeness before its identities are read, and the version range
// comes last. A request with an old version and half a lineage therefore reports the lineage.
base::Result<StateResumeRequest, PayloadError> protocol_decode_state_resume(std::span<const std::uint8_t> payload) {
  std::optional<wire::Version> wire_version;
  std::optional<std::span<const std::uint8_t>> previous_session;
  std::optional<std::span<const std::uint8_t>> source;
  // Optional so that a requested revision of 0 counts as present and differs from a request
  // without a revision.
  std::optional<std::uint64_t> revision;
  auto decoded = wire::read(payload, kMaxControlPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read_message(wire_version, wire::read_version);
      case 2: return field.read(previous_session);
      case 3: return field.read(source);
      case 4: return field.read(revision);
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (!wire_version) return std::unexpected(PayloadError::of(PayloadError::Kind::missing_version));
  auto version = wire::to_version(*wire_version);
  if (!version) return std::unexpected(version.error());
  const auto resume_error = [](StateResumeError error) {
    return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_resume, error.text()));
  };
  const bool with_previous = previous_session.has_value();
  // Compares the other two fields with the first, so any mixture fails: a session and a revision
  // without a source is refused, as is a source alone. Past this point one flag speaks for all
  // three, and the dereferences below rely on it.
  if (source.has_value() != with_previous || revision.has_value() != with_previous) {
    return resume_error(StateResumeError{Kind::partial_resume_lineage, {}});
  }
  std::optional<ResumeLineage> lineage;
  if (with_previous) {
    auto previous_id = wire::to_identity(*previous_session, IdentityField::session_id);
    if (!previous_id) return std::unexpected(previous_id.error());
    auto source_id = wire::to_identity(*source, IdentityField::source_id);
    if (!source_id) return std::unexpected(source_id.error());
    lineage = ResumeLineage{*previous_id, *source_id, *revision};
  }
  if (!resumable(*version)) return resume_error(StateResumeError{Kind::unsupported_version, *version});
  return StateResumeRequest{*version, lineage};
}

// Takes the plan by value and hands it back unchanged if it is consistent; nothing is corrected.
// Plans split into three cases: snapshot after a previous session, first connection, and deltas.
// The first two return early.
base::Result<StateResumePlan, StateResumeError> state_resume_plan_new(StateResumePlan plan) {
  if (!resumable(plan.protocol_version)) {
    return std::unexpected(StateResumeError{Kind::unsupported_version, plan.protocol_version});
  }
  if (plan.previous_session_id.has_value() != plan.requested_revision.has_value()) {
    return refuse(Kind::partial_previous_session);
  }
  if (plan.previous_session_id) {
    // A resumed stream gets a new session, so reusing the previous identity is refused.
    if (*plan.previous_session_id == plan.session_id) return refuse(Kind::session_not_fresh);
    if (plan.mode == StateResumeMode::snapshot) {
      if (plan.delivery_count != 1) return refuse(Kind::delivery_count_mismatch);
      // With a previous session, a snapshot needs a reason why deltas were not possible; fresh,
      // retained and current do not give one. This branch returns before the revision comparison,
      // so a requested revision above the state revision is accepted here.
      if (plan.reason != StateResumeReason::session_unavailable && plan.reason != StateResumeReason::lineage_mismatch &&
          plan.reason != StateResumeReason::revision_unavailable) {
        return refuse(Kind::contradictory_mode_and_reason);
      }
      return plan;
    }
  } else {
    // Without a previous session there is no revision to count deltas from, so the one valid plan
    // is a single snapshot with the reason fresh.
    if (plan.mode == StateResumeMode::deltas) return refuse(Kind::deltas_without_previous);
    if (plan.delivery_count != 1) return refuse(Kind::delivery_count_mismatch);
    if (plan.reason != StateResumeReason::fresh) return refuse(Kind::contradictory_mode_and_reason);
    return plan;
  }
  // Only delta plans with a previous session get here, and the presence check above ensures that
  // the revision has a value.
  const std::uint64_t requested = *plan.requested_revision;
  if (requested > plan.state_revision) return refuse(Kind::revision_ahead_of_authority);
  // The check above keeps this subtraction from wrapping. One delta is due for each revision:
  // state 12 with 9 requested gives 3 deliveries and the reason retained, while 12 with 12 gives 0
  // deliveries and the reason current.
  const std::uint64_t range = plan.state_revision - requested;
  // Exactly kMaxResumeDeliveries is still allowed. A longer gap is refused here, and a snapshot is
  // the mode whose delivery count does not grow with the gap.
  if (range > kMaxResumeDeliveries) return refuse(Kind::delta_range_too_large);
  if (plan.delivery_count != range) return refuse(Kind::delivery_count_mismatch);
  if (plan.reason != (range == 0 ? StateResumeReason::current : StateResumeReason::retained)) {
    return refuse(Kind::contradictory_mode_and_reason);
  }
  return plan;
}

std::vector<std::uint8_t> protocol_encode_state_resume_plan(const StateResumePlan& plan) {
  return proto3::encode([&](auto& sink) {
    wire::write_version(sink, 1, plan.protocol_version);
    sink.bytes(2, wire::bytes_of(plan.session_id));
    sink.bytes(3, wire::bytes_of(plan.source_id));
    // The previous session and the requested revision are both optional, and a checked plan has
    // both or neither, so fields 4 and 5 go out together or not at all.
    if (plan.previous_session_id) sink.bytes_present(4, wire::bytes_of(*plan.previous_session_id));
    sink.optional_uint64(5, plan.requested_revision);
    sink.uint64(6, plan.state_revision);
    sink.enumeration_present(7, static_cast<std::int32_t>(plan.mode));
    sink.enumeration_present(8, static_cast<std::int32_t>(plan.reason));
    sink.uint32(9, plan.delivery_count);
  });
}

}  // namespace brindlex::protocol
