/*
 * Builds and checks the blocks of a capability profile, puts their errors into words and encodes a
 * finished profile. The control, parameter update, telemetry and audio blocks come from factories
 * that check their own numbers; capability_profile_new then takes these blocks with two feature
 * lists and checks that they agree with each other. The first check that fails ends the call with
 * a CapabilityError, filled in by the small helpers at the top. The encoder takes a profile that
 * is already built and repeats none of the checks.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/capabilities.hpp"

#include <algorithm>

#include "wire.hpp"

namespace brindlex::protocol {
namespace {

using Kind = CapabilityError::Kind;

// Value-initializes the error, so the fields that a kind does not use are not left indeterminate.
CapabilityError error_of(Kind kind) {
  CapabilityError error{};
  error.kind = kind;
  return error;
}

// Returning std::unexpected instead of a full Result lets one helper serve factories with
// different value types.
std::unexpected<CapabilityError> zero_limit(CapabilityLimit limit) {
  CapabilityError error = error_of(Kind::zero_limit);
  error.limit = limit;
  return std::unexpected(error);
}

// Keeps the refused value beside the maximum, because CapabilityError::text prints both.
std::unexpected<CapabilityError> limit_exceeded(CapabilityLimit limit, std::uint64_t value, std::uint64_t maximum) {
  CapabilityError error = error_of(Kind::limit_exceeded);
  error.limit = limit;
  error.value = value;
  error.maximum = maximum;
  return std::unexpected(error);
}

// The count and maximum matter for too_many_values; callers leave them at zero for the kinds whose
// text does not print them.
std::unexpected<CapabilityError> list_error(Kind kind, CapabilityList list, std::uint64_t count = 0,
                                            std::uint64_t maximum = 0) {
  CapabilityError error = error_of(kind);
  error.list = list;
  error.value = count;
  error.maximum = maximum;
  return std::unexpected(error);
}

std::unexpected<CapabilityError> feature_error(Kind kind, CapabilityFeature feature) {
  CapabilityError error = error_of(kind);
  error.feature = feature;
  return std::unexpected(error);
}

// Accepts 1 up to and including the maximum. Zero has a kind of its own and is tested first: with
// a maximum of 8, the value 0 gives zero_limit, 8 passes, and 9 gives limit_exceeded with value 9
// and maximum 8.
base::Result<void, CapabilityError> bounded(CapabilityLimit limit, std::uint32_t value, std::uint32_t maximum) {
  if (value == 0) return zero_limit(limit);
  if (value > maximum) return limit_exceeded(limit, value, maximum);
  return {};
}

// Searches for the first neighbouring pair that is not left < right, so equal neighbours fail as
// well as falling ones: 1, 3, 3 stops at the two threes. Lists with no pair, empty or of one
// element, pass. One run over the list therefore proves both order and uniqueness.
template <class T>
bool strictly_increasing(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), [](T left, T right) { return !(left < right); }) ==
         values.end();
}

// Binary search needs a sorted list, so strictly_increasing has to pass for a list before it is
// searched here. In an unsorted list a feature that is present could be missed.
bool contains(const std::vector<CapabilityFeature>& sorted, CapabilityFeature feature) {
  return std::binary_search(sorted.begin(), sorted.end(), feature);
}

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a feature added without a name.
std::string_view capability_feature_name(CapabilityFeature feature) {
  switch (feature) {
    case CapabilityFeature::SourceFormattedDisplayText: return "SourceFormattedDisplayText";
    case CapabilityFeature::SessionBoundHandles: return "SessionBoundHandles";
    case CapabilityFeature::IntermediateParameterUpdates: return "IntermediateParameterUpdates";
    case CapabilityFeature::LatestOnlyTelemetry: return "LatestOnlyTelemetry";
    case CapabilityFeature::OutboundAudioStream: return "OutboundAudioStream";
    case CapabilityFeature::StaggeredIntermediateUpdates: return "StaggeredIntermediateUpdates";
    case CapabilityFeature::UserAdjustableAudioBitrate: return "UserAdjustableAudioBitrate";
    case CapabilityFeature::ProtectedAudioQuality: return "ProtectedAudioQuality";
  }
  // Reached when the value matches none of the cases; the caller then gets an empty view instead
  // of undefined behaviour.
  return {};
}

// These phrases open the sentences that CapabilityError::text builds, which is why they are
// written in lower case and without a full stop.
std::string_view capability_limit_text(CapabilityLimit limit) {
  switch (limit) {
    case CapabilityLimit::ControlBytesPerSecond: return "control bytes per second";
    case CapabilityLimit::ControlMessagesPerSecond: return "control messages per second";
    case CapabilityLimit::ControlPayloadBytes: return "control payload bytes";
    case CapabilityLimit::PerParameterRate: return "parameter updates per parameter-second";
    case CapabilityLimit::AggregateRate: return "total parameter updates per second";
    case CapabilityLimit::ChangesPerMessage: return "parameter changes per message";
    case CapabilityLimit::TelemetryUpdatesPerSecond: return "telemetry updates per second";
    case CapabilityLimit::TelemetryChannels: return "telemetry channels";
    case CapabilityLimit::AudioChannels: return "audio channels";
  }
  return {};
}

std::string_view capability_list_text(CapabilityList list) {
  switch (list) {
    case CapabilityList::RequiredFeatures: return "required features";
    case CapabilityList::OptionalFeatures: return "optional features";
    case CapabilityList::VisualizationQuantizations: return "visualization quantizations";
  }
  return {};
}

// The three names are looked up whatever the kind is, and cases that do not need them ignore them.
// A limit_exceeded error for telemetry channels with value 70 and maximum 64, say, reads
// "telemetry channels limit 70 exceeds maximum 64".
std::string CapabilityError::text() const {
  const std::string limit_name(capability_limit_text(limit));
  const std::string list_name(capability_list_text(list));
  const std::string feature_name(capability_feature_name(feature));
  switch (kind) {
    case Kind::version_without_capabilities: return "protocol version " + version.text() + " does not support capabilities";
    case Kind::zero_limit: return limit_name + " must be non-zero";
    case Kind::limit_exceeded:
      return limit_name + " limit " + std::to_string(value) + " exceeds maximum " + std::to_string(maximum);
    case Kind::rate_pair_mismatch: return "intermediate per-parameter and aggregate rates must both be zero or non-zero";
    case Kind::telemetry_not_zero: return "unsupported telemetry must advertise zero rate and zero channels";
    case Kind::audio_not_zero: return "unsupported audio must advertise zero channels and no quality capabilities";
    case Kind::empty: return list_name + " cannot be empty";
    // Here value holds how many entries were found, not one of the entries.
    case Kind::too_many_values:
      return list_name + " has " + std::to_string(value) + " values; maximum is " + std::to_string(maximum);
    case Kind::not_strictly_increasing: return list_name + " must be unique and strictly increasing";
    case Kind::too_many_features:
      return "capability profile has " + std::to_string(value) + " features; maximum is " + std::to_string(maximum);
    case Kind::feature_both_required_and_optional: return "feature " + feature_name + " cannot be both required and optional";
    case Kind::feature_block_mismatch: return "feature " + feature_name + " contradicts its capability block";
  }
  return {};
}

std::string CapabilityTagError::text() const {
  const auto number = std::to_string(value);
  switch (kind) {
    case Kind::role: return "unknown capability role tag " + number;
    case Kind::feature: return "unknown capability feature tag " + number;
    case Kind::visualization_quantization: return "unknown visualization quantization tag " + number;
    case Kind::telemetry_mode: return "unknown telemetry mode tag " + number;
    case Kind::audio_setup: return "unknown audio setup tag " + number;
  }
  return {};
}

// Tests bytes, messages and payload in that order, so a call with several bad numbers reports the
// earliest. None of them may be zero: a control block has no off state, unlike telemetry and
// audio.
base::Result<ControlCapabilities, CapabilityError> control_capabilities_new(std::uint32_t bytes_per_second,
                                                                             std::uint32_t messages_per_second,
                                                                             std::uint32_t payload_bytes) {
  if (auto checked = bounded(CapabilityLimit::ControlBytesPerSecond, bytes_per_second, kMaxControlBytesPerSecond);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked =
          bounded(CapabilityLimit::ControlMessagesPerSecond, messages_per_second, kMaxControlMessagesPerSecond);
      !checked) {
    return std::unexpected(checked.error());
  }
  // The cast brings the constant to the 32-bit type that bounded compares in.
  if (auto checked = bounded(CapabilityLimit::ControlPayloadBytes, payload_bytes,
                             static_cast<std::uint32_t>(kMaxControlPayloadBytes)); !checked) {
    return std::unexpected(checked.error());
  }
  return ControlCapabilities{bytes_per_second, messages_per_second, payload_bytes};
}

base::Result<ParameterUpdateCapabilities, CapabilityError> parameter_update_capabilities_new(
    std::uint32_t per_parameter_rate, std::uint32_t aggregate_rate, std::uint32_t changes_per_message,
    std::vector<VisualizationQuantization> visualization_quantizations) {
  // The two rates are switched off together: 0 and 0 is allowed, while 30 and 0 is refused. Past
  // this test one non-zero rate implies the other, so the upper bounds below need no zero test.
  if ((per_parameter_rate == 0) != (aggregate_rate == 0)) return std::unexpected(error_of(Kind::rate_pair_mismatch));
  if (per_parameter_rate != 0) {
    if (per_parameter_rate > kMaxPerParameterRate) {
      return limit_exceeded(CapabilityLimit::PerParameterRate, per_parameter_rate, kMaxPerParameterRate);
    }
    if (aggregate_rate > kMaxAggregateRate) {
      return limit_exceeded(CapabilityLimit::AggregateRate, aggregate_rate, kMaxAggregateRate);
    }
  }
  // Applies even when both rates are zero: changes_per_message still has to be at least 1.
  if (auto checked = bounded(CapabilityLimit::ChangesPerMessage, changes_per_message, kMaxChangesPerMessage); !checked) {
    return std::unexpected(checked.error());
  }
  const auto list = CapabilityList::VisualizationQuantizations;
  // Needs a test of its own, because strictly_increasing lets an empty list pass.
  if (visualization_quantizations.empty()) return list_error(Kind::empty, list);
  if (visualization_quantizations.size() > kMaxVisualizationQuantizations) {
    return list_error(Kind::too_many_values, list, visualization_quantizations.size(), kMaxVisualizationQuantizations);
  }
  if (!strictly_increasing(visualization_quantizations)) return list_error(Kind::not_strictly_increasing, list);
  // The block is filled only after all checks have passed, so a half-checked one cannot leave this
  // function.
  ParameterUpdateCapabilities block;
  block.per_parameter_rate_ = per_parameter_rate;
  block.aggregate_rate_ = aggregate_rate;
  block.changes_per_message_ = changes_per_message;
  block.quantizations_ = std::move(visualization_quantizations);
  return block;
}

base::Result<TelemetryCapabilities, CapabilityError> telemetry_capabilities_new(TelemetryMode mode,
                                                                                 std::uint32_t updates_per_second,
                                                                                 std::uint32_t channels) {
  // Mode 0 stands for unsupported telemetry, and both numbers must then be zero too: mode 0 with 2
  // channels is refused, not quietly reduced to the empty block. For other modes the rule turns
  // round, and neither number may be zero.
  if (mode == 0) {
    if (updates_per_second != 0 || channels != 0) return std::unexpected(error_of(Kind::telemetry_not_zero));
    return TelemetryCapabilities{};
  }
  if (auto checked =
          bounded(CapabilityLimit::TelemetryUpdatesPerSecond, updates_per_second, kMaxTelemetryUpdatesPerSecond);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = bounded(CapabilityLimit::TelemetryChannels, channels, kMaxTelemetryChannels); !checked) {
    return std::unexpected(checked.error());
  }
  return TelemetryCapabilities{mode, updates_per_second, channels};
}

base::Result<AudioCapabilities, CapabilityError> audio_capabilities_new(AudioSetup setup, std::uint32_t channels,
                                                                         bool adjustable_bitrate,
                                                                         bool protected_quality) {
  // Follows the telemetry rule, with setup 0 also ruling out both quality flags. With another
  // setup the flags are free here; capability_profile_new ties them to their features later.
  if (setup == 0) {
    if (channels != 0 || adjustable_bitrate || protected_quality) return std::unexpected(error_of(Kind::audio_not_zero));
    return AudioCapabilities{};
  }
  if (auto checked = bounded(CapabilityLimit::AudioChannels, channels, kMaxAudioChannels); !checked) {
    return std::unexpected(checked.error());
  }
  return AudioCapabilities{setup, channels, adjustable_bitrate, protected_quality};
}

// Joins blocks that were checked one by one. The order of the tests matters: both lists must be
// proved sorted before anything looks up a feature in them, and all reading of the arguments must
// end before they are moved into the profile.
base::Result<CapabilityProfile, CapabilityError> capability_profile_new(
    ProtocolVersion version, CapabilityRole role, std::vector<CapabilityFeature> required_features,
    std::vector<CapabilityFeature> optional_features, ControlCapabilities control,
    ParameterUpdateCapabilities parameter_updates, TelemetryCapabilities telemetry, AudioCapabilities audio,
    CapabilityFlags flags) {
  // Admits 1.3, 1.4 and 1.5; 1.2, 1.6 and 2.4 are refused. The bounds are literals, so raising
  // kNewestProtocolVersion does not widen this range by itself.
  if (version.major != 1 || version.minor < 3 || version.minor > 5) {
    CapabilityError error = error_of(Kind::version_without_capabilities);
    error.version = version;
    return std::unexpected(error);
  }
  // The maximum covers both lists together: 5 required and 6 optional features count as 11.
  const std::size_t total = required_features.size() + optional_features.size();
  if (total > kMaxCapabilityFeatures) {
    CapabilityError error = error_of(Kind::too_many_features);
    error.value = total;
    error.maximum = kMaxCapabilityFeatures;
    return std::unexpected(error);
  }
  if (!strictly_increasing(required_features)) {
    return list_error(Kind::not_strictly_increasing, CapabilityList::RequiredFeatures);
  }
  if (!strictly_increasing(optional_features)) {
    return list_error(Kind::not_strictly_increasing, CapabilityList::OptionalFeatures);
  }
  // Neither list repeats a feature by now, so a feature can occur twice only by standing in both
  // lists. The first one found, in the order of the required list, is reported.
  for (const auto feature : required_features) {
    if (contains(optional_features, feature)) return feature_error(Kind::feature_both_required_and_optional, feature);
  }
  // Captures the lists by reference, so it must not be called after they are moved away below.
  const auto advertised = [&](CapabilityFeature feature) {
    return contains(required_features, feature) || contains(optional_features, feature);
  };
  // Pairs a feature with the state of the block it speaks for. The comparison works both ways:
  // LatestOnlyTelemetry with mode 0 is refused, and so is a non-zero mode without
  // LatestOnlyTelemetry. A feature that gains a block setting needs a row here, and the array size
  // must grow with it.
  const std::array<std::pair<CapabilityFeature, bool>, 5> two_sided = {{
      {CapabilityFeature::IntermediateParameterUpdates, parameter_updates.per_parameter_rate() != 0},
      {CapabilityFeature::LatestOnlyTelemetry, telemetry.mode != 0},
      {CapabilityFeature::OutboundAudioStream, audio.setup != 0},
      {CapabilityFeature::UserAdjustableAudioBitrate, audio.adjustable_bitrate},
      {CapabilityFeature::ProtectedAudioQuality, audio.protected_quality},
  }};
  for (const auto& [feature, block_on] : two_sided) {
    if (advertised(feature) != block_on) return feature_error(Kind::feature_block_mismatch, feature);
  }
  // Staggering has no block field to compare with, so only one direction is tested: it needs
  // IntermediateParameterUpdates, but that feature may stand without it.
  if (advertised(CapabilityFeature::StaggeredIntermediateUpdates) &&
      !advertised(CapabilityFeature::IntermediateParameterUpdates)) {
    return feature_error(Kind::feature_block_mismatch, CapabilityFeature::StaggeredIntermediateUpdates);
  }
  CapabilityProfile profile(std::move(parameter_updates));
  profile.version_ = version;
  profile.role_ = role;
  profile.required_ = std::move(required_features);
  profile.optional_ = std::move(optional_features);
  profile.control_ = control;
  profile.telemetry_ = telemetry;
  profile.audio_ = audio;
  profile.flags_ = flags;
  return profile;
}

// May use binary search because capability_profile_new stores both lists only after proving them
// strictly increasing.
bool capability_profile_advertises(const CapabilityProfile& profile, CapabilityFeature feature) {
  return contains(profile.required_features(), feature) || contains(profile.optional_features(), feature);
}

// The field numbers are the wire contract: a protobuf reader knows a field by its number, so
// renumbering one changes what existing peers read.
std::vector<std::uint8_t> protocol_encode_capabilities(const CapabilityProfile& profile) {
  const auto feature_wire = [](CapabilityFeature feature) { return std::uint64_t{static_cast<std::uint8_t>(feature)}; };
  const auto small_wire = [](std::uint8_t value) { return std::uint64_t{value}; };
  return proto3::encode([&](auto& sink) {
    wire::write_version(sink, 1, profile.protocol_version());
    sink.enumeration(2, profile.role());
    sink.packed(3, profile.required_features(), feature_wire);
    sink.packed(4, profile.optional_features(), feature_wire);
    sink.message(5, [&](auto& inner) {
      inner.uint32(1, profile.control().bytes_per_second);
      inner.uint32(2, profile.control().messages_per_second);
      inner.uint32(3, profile.control().payload_bytes);
    });
    sink.message(6, [&](auto& inner) {
      const auto& updates = profile.parameter_updates();
      inner.uint32(1, updates.per_parameter_rate());
      inner.uint32(2, updates.aggregate_rate());
      inner.uint32(3, updates.changes_per_message());
      inner.packed(4, updates.visualization_quantizations(), small_wire);
    });
    sink.message(7, [&](auto& inner) {
      inner.enumeration(1, profile.telemetry().mode);
      inner.uint32(2, profile.telemetry().updates_per_second);
      inner.uint32(3, profile.telemetry().channels);
    });
    sink.message(8, [&](auto& inner) {
      inner.enumeration(1, profile.audio().setup);
      inner.uint32(2, profile.audio().channels);
      inner.boolean(3, profile.audio().adjustable_bitrate);
      inner.boolean(4, profile.audio().protected_quality);
    });
    // Flags 0 to 3 travel as fields 1 to 4, as protobuf has no field number 0. Their order in the
    // array is therefore part of the wire format.
    sink.message(9, [&](auto& inner) {
      for (std::uint32_t index = 0; index < 4; ++index) inner.boolean(index + 1, profile.flags()[index]);
    });
  });
}

}  // namespace brindlex::protocol
