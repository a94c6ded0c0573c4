/*
 * Plain structs carry commands, observations and display-text messages between the payload bytes
 * and the rest of the program: decoders build them from a byte span or return a PayloadError, and
 * encoders turn them back into an owned byte vector. Acknowledgements take a stricter path:
 * parameter_acknowledgement_new returns either a finished, read-only object or an
 * AcknowledgementError, and the encoder accepts just that object. Messages name their target by
 * instance and parameter identity, and commands and acknowledgements add the gesture.
 */
#pragma once
// Parameter commands, observations, acknowledgements and display-text requests and responses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/c_abi/parameter_records.h"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/payload_error.hpp"

namespace brindlex::protocol {

// A command's phase is the one gesture phase every room passes on (c_abi/parameter_records.h); its
// wire field is read and written in parameter_messages.cpp alone.
enum class ObservationCause : std::uint8_t { command_echo = 1, plugin_editor = 2, host_automation = 3, host_other = 4 };
// The numbers are written out and start at 1, so neither 0 nor 8 names a status. Renumbering an
// entry changes the meaning of any number already stored or sent.
enum class AcknowledgementStatus : std::uint8_t {
  forwarded = 1,
  applied = 2,
  rejected_revision = 3,
  rejected_invalid_value = 4,
  rejected_busy = 5,
  superseded_by_host = 6,
  rejected_unavailable = 7,
};
std::string_view gesture_phase_text(GesturePhase phase);
std::string_view observation_cause_text(ObservationCause cause);
std::string_view acknowledgement_status_text(AcknowledgementStatus status);

// A validated command: the value is present exactly when the phase is not cancel.
struct ParameterCommand {
  // Identity has no default constructor, so a command cannot be created without its three ids.
  // They share one type, so swapping two of them still compiles.
  Identity instance_id;
  Identity parameter_id;
  Identity gesture_id;
  GesturePhase phase;
  // The optional keeps "no value" apart from a real 0.0. The fields are public, so code that fills
  // a command by hand must itself keep the value in step with the phase.
  std::optional<double> normalized_value;
  std::uint64_t expected_revision = 0;
  friend bool operator==(const ParameterCommand&, const ParameterCommand&) = default;
};

struct ParameterObservation {
  Identity instance_id;
  Identity parameter_id;
  double normalized_value = 0.0;
  // There is no default here: an initializer list that leaves the cause out yields 0, which is
  // none of the enumerators.
  ObservationCause cause;
  // Values compare exactly, without a tolerance, so two results that differ by rounding are
  // unequal, while -0.0 equals 0.0.
  friend bool operator==(const ParameterObservation&, const ParameterObservation&) = default;
};

base::Result<ParameterCommand, PayloadError> protocol_decode_parameter_command(std::span<const std::uint8_t> payload);
// The return type has no room for an error, so the command's rules must hold before the call.
std::vector<std::uint8_t> protocol_encode_parameter_command(const ParameterCommand& command);
base::Result<ParameterObservation, PayloadError> protocol_decode_parameter_observation(
    std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> protocol_encode_parameter_observation(const ParameterObservation& observation);

struct AcknowledgementError {
  enum class Kind : std::uint8_t {
    requested_value_required,
    cancel_has_requested_value,
    parameter_revision_ahead_of_state,
    forwarded_revision_mismatch,
    applied_revision_mismatch,
    rejected_revision_still_matches,
  };
  Kind kind;
  // For the other kinds this may just be the default, so check the kind before reading it.
  GesturePhase phase = GesturePhase::begin;  // requested_value_required

  [[nodiscard]] std::string text() const;
};
inline std::string protocol_display_acknowledgement_error(const AcknowledgementError& error) { return error.text(); }

// Immutable through its public interface apart from whole-object assignment. The id getters return
// references into the object, so they must not outlive it.
class ParameterAcknowledgement {
 public:
  [[nodiscard]] const Identity& instance_id() const { return instance_id_; }
  [[nodiscard]] const Identity& parameter_id() const { return parameter_id_; }
  [[nodiscard]] const Identity& gesture_id() const { return gesture_id_; }
  [[nodiscard]] GesturePhase phase() const { return phase_; }
  [[nodiscard]] AcknowledgementStatus status() const { return status_; }
  [[nodiscard]] std::optional<double> requested_value() const { return requested_value_; }
  [[nodiscard]] double authoritative_value() const { return authoritative_value_; }
  [[nodiscard]] std::uint64_t expected_revision() const { return expected_revision_; }
  [[nodiscard]] std::uint64_t parameter_revision() const { return parameter_revision_; }
  [[nodiscard]] std::uint64_t state_revision() const { return state_revision_; }

 private:
  // This friend declaration must match the factory's signature exactly. If the parameter types
  // change in one place alone, the factory becomes a different overload and loses access to the
  // private constructor.
  friend base::Result<ParameterAcknowledgement, AcknowledgementError> parameter_acknowledgement_new(
      const Identity&, const Identity&, const Identity&, GesturePhase, AcknowledgementStatus, std::optional<double>,
      double, std::uint64_t, std::uint64_t, std::uint64_t);
  // Takes just the ids because they cannot be default-constructed. The remaining members hold
  // placeholders until the factory sets them.
  ParameterAcknowledgement(const Identity& instance, const Identity& parameter, const Identity& gesture)
      : instance_id_(instance), parameter_id_(parameter), gesture_id_(gesture) {}
  Identity instance_id_;
  Identity parameter_id_;
  Identity gesture_id_;
  GesturePhase phase_ = GesturePhase::begin;
  AcknowledgementStatus status_ = AcknowledgementStatus::forwarded;
  std::optional<double> requested_value_;
  double authoritative_value_ = 0.0;
  std::uint64_t expected_revision_ = 0;
  std::uint64_t parameter_revision_ = 0;
  std::uint64_t state_revision_ = 0;
};

// The last three arguments are all 64-bit integers, so the compiler will not notice a wrong order:
// expected, then parameter, then state revision.
base::Result<ParameterAcknowledgement, AcknowledgementError> parameter_acknowledgement_new(
    const Identity& instance_id, const Identity& parameter_id, const Identity& gesture_id, GesturePhase phase,
    AcknowledgementStatus status, std::optional<double> requested_value, double authoritative_value,
    std::uint64_t expected_revision, std::uint64_t parameter_revision, std::uint64_t state_revision);
std::vector<std::uint8_t> protocol_encode_parameter_acknowledgement(const ParameterAcknowledgement& acknowledgement);

struct DisplayTextRequest {
  Identity instance_id;
  Identity parameter_id;
  double normalized_value = 0.0;
  friend bool operator==(const DisplayTextRequest&, const DisplayTextRequest&) = default;
};

struct DisplayTextResponse {
  Identity instance_id;
  Identity parameter_id;
  double normalized_value = 0.0;
  // An owned string, so a decoded response stays valid after the payload buffer is gone.
  std::string display_text;
};

base::Result<DisplayTextRequest, PayloadError> protocol_decode_display_text_request(
    std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> protocol_encode_display_text_response(const DisplayTextResponse& response);

// The other direction, for a request the daemon passes on to the plugin that registered the
// parameter and the plugin's answer: the same fields and rules. A response decodes only with a
// text that passes parameter_display_text_validate (its text is the error's).
std::vector<std::uint8_t> protocol_encode_display_text_request(const DisplayTextRequest& request);
base::Result<DisplayTextResponse, PayloadError> protocol_decode_display_text_response(
    std::span<const std::uint8_t> payload);

}  // namespace brindlex::protocol
