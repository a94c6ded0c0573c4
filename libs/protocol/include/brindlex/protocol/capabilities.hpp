/*
 * Defines the parts of a capability profile and the functions that check and encode them. The
 * control, parameter update, telemetry and audio blocks each come from their own function, which
 * returns the block or a CapabilityError. capability_profile_new then joins them with the version,
 * role, feature lists and flags, and protocol_encode_capabilities turns the finished profile into
 * bytes. The parameter update block and the profile can be created only through their functions,
 * while the other three blocks are open structs that a caller can also fill directly.
 */
#pragma once
// Capability profiles: what a source supports beyond the base protocol, sent as `capabilities`.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/payload_error.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

// The numbers are written out so that reordering the list cannot change them. Zero names no
// feature.
enum class CapabilityFeature : std::uint8_t {
  SourceFormattedDisplayText = 1,
  SessionBoundHandles = 2,
  IntermediateParameterUpdates = 3,
  LatestOnlyTelemetry = 4,
  OutboundAudioStream = 5,
  StaggeredIntermediateUpdates = 6,
  UserAdjustableAudioBitrate = 7,
  ProtectedAudioQuality = 8,
};
std::string_view capability_feature_name(CapabilityFeature feature);

// Small enumerations carried as their numbers; the system fixes only the values it uses.
using CapabilityRole = std::uint8_t;
using VisualizationQuantization = std::uint8_t;
using TelemetryMode = std::uint8_t;  // 0: unsupported
using AudioSetup = std::uint8_t;     // 0: unsupported

enum class CapabilityLimit : std::uint8_t {
  ControlBytesPerSecond,
  ControlMessagesPerSecond,
  ControlPayloadBytes,
  PerParameterRate,
  AggregateRate,
  ChangesPerMessage,
  TelemetryUpdatesPerSecond,
  TelemetryChannels,
  AudioChannels,
};
std::string_view capability_limit_text(CapabilityLimit limit);

enum class CapabilityList : std::uint8_t { RequiredFeatures, OptionalFeatures, VisualizationQuantizations };
std::string_view capability_list_text(CapabilityList list);

// Shared by all five functions that build blocks or the profile. `kind` decides which of the other
// fields mean anything.
struct CapabilityError {
  enum class Kind : std::uint8_t {
    version_without_capabilities,
    zero_limit,
    limit_exceeded,
    rate_pair_mismatch,
    telemetry_not_zero,
    audio_not_zero,
    empty,
    too_many_values,
    not_strictly_increasing,
    too_many_features,
    feature_both_required_and_optional,
    feature_block_mismatch,
  };
  Kind kind;
  ProtocolVersion version;
  // The defaults of `limit`, `list` and `feature` are real enumerators, not a marker for "none",
  // so read them only after checking that `kind` concerns them.
  CapabilityLimit limit = CapabilityLimit::ControlBytesPerSecond;
  CapabilityList list = CapabilityList::RequiredFeatures;
  CapabilityFeature feature = CapabilityFeature::SourceFormattedDisplayText;
  std::uint64_t value = 0;    // limit_exceeded: the value; too_many_*: the count
  std::uint64_t maximum = 0;  // limit_exceeded, too_many_*

  [[nodiscard]] std::string text() const;
};

// Reports a number that fits none of the values known for its kind of tag.
struct CapabilityTagError {
  enum class Kind : std::uint8_t { role, feature, visualization_quantization, telemetry_mode, audio_setup };
  Kind kind;
  // Wider than the 8-bit tag types, so a number such as 300 can be reported as it is; narrowed to
  // 8 bits it would read 44.
  std::uint32_t value = 0;
  [[nodiscard]] std::string text() const;
};

inline constexpr std::uint32_t kMaxPerParameterRate = 1000;
inline constexpr std::uint32_t kMaxAggregateRate = 1000000;
inline constexpr std::uint32_t kMaxChangesPerMessage = 65536;
inline constexpr std::size_t kMaxVisualizationQuantizations = 3;
inline constexpr std::size_t kMaxCapabilityFeatures = 32;
// Our own bounds for the blocks whose maxima nobody else fixes.
inline constexpr std::uint32_t kMaxControlBytesPerSecond = 16777216;
inline constexpr std::uint32_t kMaxControlMessagesPerSecond = 100000;
inline constexpr std::uint32_t kMaxTelemetryUpdatesPerSecond = 1000;
inline constexpr std::uint32_t kMaxTelemetryChannels = 256;
inline constexpr std::uint32_t kMaxAudioChannels = 32;

// The default zeros are no valid block, since control_capabilities_new wants each number to be
// non-zero. As the fields are public, holding this struct does not prove that it went through that
// check.
struct ControlCapabilities {
  std::uint32_t bytes_per_second = 0;
  std::uint32_t messages_per_second = 0;
  std::uint32_t payload_bytes = 0;
};
// Each number non-zero and within its bound.
base::Result<ControlCapabilities, CapabilityError> control_capabilities_new(std::uint32_t bytes_per_second,
                                                                             std::uint32_t messages_per_second,
                                                                             std::uint32_t payload_bytes);

// Has no setters, so the numbers and the list stay together as the building function accepted
// them; replacing them means assigning a whole other object.
class ParameterUpdateCapabilities {
 public:
  [[nodiscard]] std::uint32_t per_parameter_rate() const { return per_parameter_rate_; }
  [[nodiscard]] std::uint32_t aggregate_rate() const { return aggregate_rate_; }
  [[nodiscard]] std::uint32_t changes_per_message() const { return changes_per_message_; }
  // Refers to the list inside this object, so the reference must not outlive it.
  [[nodiscard]] const std::vector<VisualizationQuantization>& visualization_quantizations() const {
    return quantizations_;
  }

 private:
  // Must match the function's parameter types exactly. If just one of the two declarations
  // changes, this one names a different overload and the real function loses access to the
  // constructor.
  friend base::Result<ParameterUpdateCapabilities, CapabilityError> parameter_update_capabilities_new(
      std::uint32_t, std::uint32_t, std::uint32_t, std::vector<VisualizationQuantization>);
  // Private because the zeros below are just a starting point for the building function to
  // overwrite.
  ParameterUpdateCapabilities() = default;
  std::uint32_t per_parameter_rate_ = 0;
  std::uint32_t aggregate_rate_ = 0;
  std::uint32_t changes_per_message_ = 0;
  std::vector<VisualizationQuantization> quantizations_;
};

base::Result<ParameterUpdateCapabilities, CapabilityError> parameter_update_capabilities_new(
    std::uint32_t per_parameter_rate, std::uint32_t aggregate_rate, std::uint32_t changes_per_message,
    std::vector<VisualizationQuantization> visualization_quantizations);

// Left at its defaults, this is the unsupported block: mode 0 with both numbers zero.
struct TelemetryCapabilities {
  TelemetryMode mode = 0;
  std::uint32_t updates_per_second = 0;
  std::uint32_t channels = 0;
};
// Mode 0 needs zero numbers; a supported block keeps within its bounds.
base::Result<TelemetryCapabilities, CapabilityError> telemetry_capabilities_new(TelemetryMode mode,
                                                                                 std::uint32_t updates_per_second,
                                                                                 std::uint32_t channels);

// The defaults likewise describe unsupported audio, with setup 0, no channels and both flags
// false.
struct AudioCapabilities {
  AudioSetup setup = 0;
  std::uint32_t channels = 0;
  bool adjustable_bitrate = false;
  bool protected_quality = false;
};
// Setup 0 needs zero channels and both flags false.
base::Result<AudioCapabilities, CapabilityError> audio_capabilities_new(AudioSetup setup, std::uint32_t channels,
                                                                         bool adjustable_bitrate,
                                                                         bool protected_quality);

using CapabilityFlags = std::array<bool, 4>;

// Read-only once built. The accessors that return references point into the profile, so copy what
// has to live longer.
class CapabilityProfile {
 public:
  [[nodiscard]] ProtocolVersion protocol_version() const { return version_; }
  [[nodiscard]] CapabilityRole role() const { return role_; }
  [[nodiscard]] const std::vector<CapabilityFeature>& required_features() const { return required_; }
  [[nodiscard]] const std::vector<CapabilityFeature>& optional_features() const { return optional_; }
  [[nodiscard]] const ControlCapabilities& control() const { return control_; }
  [[nodiscard]] const ParameterUpdateCapabilities& parameter_updates() const { return parameter_updates_; }
  [[nodiscard]] const TelemetryCapabilities& telemetry() const { return telemetry_; }
  [[nodiscard]] const AudioCapabilities& audio() const { return audio_; }
  [[nodiscard]] const CapabilityFlags& flags() const { return flags_; }

 private:
  friend base::Result<CapabilityProfile, CapabilityError> capability_profile_new(
      ProtocolVersion, CapabilityRole, std::vector<CapabilityFeature>, std::vector<CapabilityFeature>,
      ControlCapabilities, ParameterUpdateCapabilities, TelemetryCapabilities, AudioCapabilities, CapabilityFlags);
  // Takes the parameter updates up front because their default constructor is private and not open
  // to this class. The remaining members are filled in afterwards by the friend function.
  explicit CapabilityProfile(ParameterUpdateCapabilities parameter_updates)
      : parameter_updates_(std::move(parameter_updates)) {}
  ProtocolVersion version_;
  CapabilityRole role_ = 0;
  std::vector<CapabilityFeature> required_;
  std::vector<CapabilityFeature> optional_;
  ControlCapabilities control_;
  ParameterUpdateCapabilities parameter_updates_;
  TelemetryCapabilities telemetry_;
  AudioCapabilities audio_;
  // The braces set all four flags to false; without them the array would start with indeterminate
  // values.
  CapabilityFlags flags_{};
};

// Takes the lists and the parameter update block by value, so a caller that no longer needs them
// can move them in.
base::Result<CapabilityProfile, CapabilityError> capability_profile_new(
    ProtocolVersion version, CapabilityRole role, std::vector<CapabilityFeature> required_features,
    std::vector<CapabilityFeature> optional_features, ControlCapabilities control,
    ParameterUpdateCapabilities parameter_updates, TelemetryCapabilities telemetry, AudioCapabilities audio,
    CapabilityFlags flags);

bool capability_profile_advertises(const CapabilityProfile& profile, CapabilityFeature feature);

// Has no error result: its argument can come only from a successful capability_profile_new or a
// copy of such a profile.
std::vector<std::uint8_t> protocol_encode_capabilities(const CapabilityProfile& profile);

}  // namespace brindlex::protocol
