/*
 * Describes how a peer picks up a session's state again. A decoded request may carry the lineage
 * of an earlier session; the answering plan says whether a snapshot or deltas follow, for what
 * reason, and how many deliveries to expect. The plan is an open struct, so it is filled in first,
 * passed through state_resume_plan_new and then encoded; a refused plan comes back as a
 * StateResumeError instead.
 */
#pragma once
// state.resume requests and state.resume.plan answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/payload_error.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

inline constexpr std::uint32_t kMaxResumeDeliveries = 65536;

enum class StateResumeMode : std::uint8_t { snapshot = 1, deltas = 2 };
enum class StateResumeReason : std::uint8_t {
  fresh = 1,
  retained = 2,
  current = 3,
  session_unavailable = 4,
  lineage_mismatch = 5,
  revision_unavailable = 6,
};
std::string_view state_resume_mode_text(StateResumeMode mode);
std::string_view state_resume_reason_text(StateResumeReason reason);

struct StateResumeError {
  enum class Kind : std::uint8_t {
    unsupported_version,
    partial_resume_lineage,
    partial_previous_session,
    session_not_fresh,
    deltas_without_previous,
    revision_ahead_of_authority,
    delta_range_too_large,
    delivery_count_mismatch,
    contradictory_mode_and_reason,
  };
  Kind kind;
  ProtocolVersion version;  // unsupported_version

  [[nodiscard]] std::string text() const;
};
inline std::string protocol_display_state_resume_error(const StateResumeError& error) { return error.text(); }

struct ResumeLineage {
  Identity previous_session_id;
  Identity source_id;
  std::uint64_t state_revision;
  friend bool operator==(const ResumeLineage&, const ResumeLineage&) = default;
};

struct StateResumeRequest {
  ProtocolVersion protocol_version;
  // Grouping the three values under one optional means a request holds the whole lineage or none
  // of it; a revision without the session and source it belongs to cannot be represented.
  std::optional<ResumeLineage> lineage;
  friend bool operator==(const StateResumeRequest&, const StateResumeRequest&) = default;
};

base::Result<StateResumeRequest, PayloadError> protocol_decode_state_resume(std::span<const std::uint8_t> payload);

struct StateResumePlan {
  ProtocolVersion protocol_version;
  Identity session_id;
  Identity source_id;
  // Unlike the request, the plan keeps the earlier session and its revision as separate optionals,
  // so the type alone does not stop one being set without the other; partial_previous_session is
  // the error kind for that pair.
  std::optional<Identity> previous_session_id;
  std::optional<std::uint64_t> requested_revision;
  std::uint64_t state_revision = 0;
  StateResumeMode mode = StateResumeMode::snapshot;
  StateResumeReason reason = StateResumeReason::fresh;
  std::uint32_t delivery_count = 0;
  friend bool operator==(const StateResumePlan&, const StateResumePlan&) = default;
};

// Returns the plan unchanged when its mode, reason, revisions and delivery count agree.
base::Result<StateResumePlan, StateResumeError> state_resume_plan_new(StateResumePlan plan);
std::vector<std::uint8_t> protocol_encode_state_resume_plan(const StateResumePlan& plan);

}  // namespace brindlex::protocol
