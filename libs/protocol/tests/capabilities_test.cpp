/*
 * Pins down which capability blocks and profiles are accepted, and which error is reported first
 * when several rules are broken. The block constructors are tested directly; profiles start from a
 * valid ProfileInput that each row alters before build assembles it. Because the expected
 * sentences are compared in full, the wording and the order of checks are both part of the
 * contract. The last test fixes the encoded bytes of the unaltered input.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/capabilities.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using F = CapabilityFeature;

TEST(CapabilityBlocks, CheckInOrder) {
  struct Case {
    std::uint32_t per_parameter;
    std::uint32_t aggregate;
    std::uint32_t changes;
    std::vector<VisualizationQuantization> quantizations;
    // A null pointer marks a row that must be accepted.
    const char* error;
  };
  // Several rows break more than one rule to prove the order. {30, 0, 0, {}} has unpaired rates,
  // no changes and no quantizations, yet only the rates are reported; {1, 1, 65537, {}} reports
  // the change limit before the empty list. Limits are inclusive: 1000 and 1000000 pass the rate
  // checks, so that row fails on its zero changes, and 65536 changes are accepted while 65537 are
  // not.
  const std::vector<Case> cases = {
      {0, 0, 1, {1}, nullptr},
      {30, 0, 0, {}, "intermediate per-parameter and aggregate rates must both be zero or non-zero"},
      {0, 5, 1, {1}, "intermediate per-parameter and aggregate rates must both be zero or non-zero"},
      {1001, 5, 0, {}, "parameter updates per parameter-second limit 1001 exceeds maximum 1000"},
      {1000, 1000001, 1, {1}, "total parameter updates per second limit 1000001 exceeds maximum 1000000"},
      {1000, 1000000, 0, {}, "parameter changes per message must be non-zero"},
      {1, 1, 65536, {1}, nullptr},
      {1, 1, 65537, {}, "parameter changes per message limit 65537 exceeds maximum 65536"},
      {1, 1, 1, {}, "visualization quantizations cannot be empty"},
      {1, 1, 1, {1, 2, 3, 4}, "visualization quantizations has 4 values; maximum is 3"},
      {1, 1, 1, {2, 1}, "visualization quantizations must be unique and strictly increasing"},
      {1, 1, 1, {1, 1}, "visualization quantizations must be unique and strictly increasing"},
  };
  for (const auto& c : cases) {
    const auto block = parameter_update_capabilities_new(c.per_parameter, c.aggregate, c.changes, c.quantizations);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a block that holds a value.
      EXPECT_TRUE(block.has_value()) << block.error().text();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from asking a valid block for
      // its error.
      ASSERT_FALSE(block.has_value()) << c.error;
      EXPECT_EQ(block.error().text(), c.error);
    }
  }
  EXPECT_EQ(control_capabilities_new(0, 1, 1).error().text(), "control bytes per second must be non-zero");
  EXPECT_EQ(control_capabilities_new(1, 0, 1).error().text(), "control messages per second must be non-zero");
  EXPECT_EQ(control_capabilities_new(1, 1, 0).error().text(), "control payload bytes must be non-zero");
  // 4097 is the first refused size.
  EXPECT_EQ(control_capabilities_new(1, 1, 4097).error().text(), "control payload bytes limit 4097 exceeds maximum 4096");
  EXPECT_TRUE(control_capabilities_new(32768, 120, 2048).has_value());
  // A first argument of 0 means unsupported, and then the rate and the channels must both be 0;
  // this call breaks the rule by the rate, the next one by the channels.
  EXPECT_EQ(telemetry_capabilities_new(0, 1, 0).error().text(),
            "unsupported telemetry must advertise zero rate and zero channels");
  EXPECT_EQ(telemetry_capabilities_new(0, 0, 2).error().text(),
            "unsupported telemetry must advertise zero rate and zero channels");
  // With telemetry supported the demand is reversed: a zero rate, allowed above, is now the error.
  EXPECT_EQ(telemetry_capabilities_new(1, 0, 2).error().text(), "telemetry updates per second must be non-zero");
  EXPECT_EQ(telemetry_capabilities_new(1, 20, 257).error().text(), "telemetry channels limit 257 exceeds maximum 256");
  EXPECT_TRUE(telemetry_capabilities_new(1, 20, 2).has_value());
  // Unsupported audio must have zero channels and both quality flags off. The first call breaks
  // this by a channel, the second by a flag.
  EXPECT_EQ(audio_capabilities_new(0, 1, false, false).error().text(),
            "unsupported audio must advertise zero channels and no quality capabilities");
  EXPECT_EQ(audio_capabilities_new(0, 0, false, true).error().text(),
            "unsupported audio must advertise zero channels and no quality capabilities");
  EXPECT_EQ(audio_capabilities_new(1, 0, false, false).error().text(), "audio channels must be non-zero");
  EXPECT_TRUE(audio_capabilities_new(1, 2, true, true).has_value());
}

// A valid starting point: the rates and the telemetry block agree with the listed features, and
// audio is off with no audio feature listed. A row that changes one side therefore creates exactly
// the contradiction it wants to see.
struct ProfileInput {
  ProtocolVersion version{1, 5};
  std::vector<F> required;
  // Must stay strictly increasing in enum order, or the rows that leave it alone would fail on the
  // order check.
  std::vector<F> optional{F::SourceFormattedDisplayText, F::SessionBoundHandles, F::IntermediateParameterUpdates,
                          F::LatestOnlyTelemetry, F::StaggeredIntermediateUpdates};
  std::uint32_t per_parameter = 30;
  std::uint32_t aggregate = 120;
  TelemetryCapabilities telemetry{1, 20, 2};
  AudioCapabilities audio{};
};

// The blocks are built through their own checks and unwrapped, so a row may only set rates that
// form a valid block. Clearing one rate but not the other would fail here, before the profile
// rules are reached.
base::Result<CapabilityProfile, CapabilityError> build(const ProfileInput& in) {
  return capability_profile_new(in.version, 2, in.required, in.optional, control_capabilities_new(32768, 120, 2048).value(),
                                parameter_update_capabilities_new(in.per_parameter, in.aggregate, 32, {1, 2, 3}).value(),
                                in.telemetry, in.audio, {true, true, true, true});
}

TEST(CapabilityProfile, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ProfileInput&)> change;
    const char* error;
  };
  // Rows run in the order of the checks. The 33 repeated features also break the ordering rule,
  // but with the 5 optional ones they make 38, and the maximum of 32 is tested first. Versions 1.2
  // and 1.6 lie just outside the supported range, and 1.3 is its lower end.
  const std::vector<Case> cases = {
      {"version 1.2", [](auto& p) { p.version = {1, 2}; }, "protocol version 1.2 does not support capabilities"},
      {"version 1.6", [](auto& p) { p.version = {1, 6}; }, "protocol version 1.6 does not support capabilities"},
      {"version 1.3", [](auto& p) { p.version = {1, 3}; }, nullptr},
      {"33 features before order", [](auto& p) { p.required = std::vector<F>(33, F::SessionBoundHandles); },
       "capability profile has 38 features; maximum is 32"},
      {"required order", [](auto& p) { p.required = {F::SessionBoundHandles, F::SourceFormattedDisplayText}; },
       "required features must be unique and strictly increasing"},
      {"optional order", [](auto& p) { p.optional = {F::IntermediateParameterUpdates, F::IntermediateParameterUpdates}; },
       "optional features must be unique and strictly increasing"},
      {"both lists", [](auto& p) { p.required = {F::IntermediateParameterUpdates}; },
       "feature IntermediateParameterUpdates cannot be both required and optional"},
      {"feature without rate", [](auto& p) {
         // Both rates go to zero together, since build needs a valid block. The feature stays
         // listed, which is the contradiction.
         p.per_parameter = 0;
         p.aggregate = 0;
       }, "feature IntermediateParameterUpdates contradicts its capability block"},
      {"rate without feature", [](auto& p) {
         // The reverse case: the rates stay at 30 and 120 while the feature is gone.
         p.optional = {F::LatestOnlyTelemetry};
       }, "feature IntermediateParameterUpdates contradicts its capability block"},
      {"telemetry without feature", [](auto& p) {
         p.optional = {F::IntermediateParameterUpdates};
       }, "feature LatestOnlyTelemetry contradicts its capability block"},
      {"audio without feature", [](auto& p) { p.audio = {1, 2, false, false}; },
       "feature OutboundAudioStream contradicts its capability block"},
      {"bitrate without feature", [](auto& p) {
         p.optional.push_back(F::OutboundAudioStream);
         // Sorting keeps the list strictly increasing wherever the enum places the added feature,
         // so the row gets past the order check.
         std::sort(p.optional.begin(), p.optional.end());
         // The stream feature is listed and matches the two channels, which leaves the bitrate
         // flag as the only mismatch.
         p.audio = {1, 2, true, false};
       }, "feature UserAdjustableAudioBitrate contradicts its capability block"},
      {"quality feature without block", [](auto& p) { p.optional.push_back(F::ProtectedAudioQuality); },
       "feature ProtectedAudioQuality contradicts its capability block"},
      {"staggered without intermediate", [](auto& p) {
         // Rates and the intermediate feature are removed together, so those two agree and the
         // check reaches the staggered feature, which cannot stand without them.
         p.per_parameter = 0;
         p.aggregate = 0;
         p.optional = {F::LatestOnlyTelemetry, F::StaggeredIntermediateUpdates};
       }, "feature StaggeredIntermediateUpdates contradicts its capability block"},
      {"everything off", [](auto& p) {
         // The lowest accepted version with no feature and no active block shows that a profile
         // may advertise nothing.
         p.version = {1, 3};
         p.optional.clear();
         p.per_parameter = 0;
         p.aggregate = 0;
         p.telemetry = {};
       }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh input for each row keeps one row's change out of the next.
    ProfileInput input;
    c.change(input);
    const auto profile = build(input);
    if (c.error == nullptr) {
      EXPECT_TRUE(profile.has_value()) << c.name << ": " << profile.error().text();
    } else {
      ASSERT_FALSE(profile.has_value()) << c.name;
      EXPECT_EQ(profile.error().text(), c.error) << c.name;
    }
  }
  using Tag = CapabilityTagError::Kind;
  // The largest tag must print as 4294967295, which shows that tags are kept and written as
  // unsigned numbers.
  const std::vector<std::pair<CapabilityTagError, const char*>> tags = {
      {{Tag::role, 9}, "unknown capability role tag 9"},
      {{Tag::feature, 0}, "unknown capability feature tag 0"},
      {{Tag::visualization_quantization, 4}, "unknown visualization quantization tag 4"},
      {{Tag::telemetry_mode, 7}, "unknown telemetry mode tag 7"},
      {{Tag::audio_setup, 4294967295U}, "unknown audio setup tag 4294967295"},
  };
  for (const auto& [error, text] : tags) EXPECT_EQ(error.text(), text);
}

TEST(CapabilityProfile, DaemonProfileEncodesExactly) {
  const auto profile = build(ProfileInput{}).value();
  // This feature is in the optional list, so being advertised does not require being required. The
  // one on the next line is in neither list.
  EXPECT_TRUE(capability_profile_advertises(profile, F::StaggeredIntermediateUpdates));
  EXPECT_FALSE(capability_profile_advertises(profile, F::OutboundAudioStream));
  // The whole byte vector is compared, so a change of field order or of a default in ProfileInput
  // shows up here.
  EXPECT_EQ(protocol_encode_capabilities(profile),
            testing::bytes_of({0x0A, 0x04, 0x08, 0x01, 0x10, 0x05, 0x10, 0x02, 0x22, 0x05, 0x01, 0x02, 0x03, 0x04, 0x06,
                               0x2A, 0x09, 0x08, 0x80, 0x80, 0x02, 0x10, 0x78, 0x18, 0x80, 0x10, 0x32, 0x0B, 0x08, 0x1E,
                               0x10, 0x78, 0x18, 0x20, 0x22, 0x03, 0x01, 0x02, 0x03, 0x3A, 0x06, 0x08, 0x01, 0x10, 0x14,
                               0x18, 0x02, 0x42, 0x00, 0x4A, 0x08, 0x08, 0x01, 0x10, 0x01, 0x18, 0x01, 0x20, 0x01}));
}

}  // namespace
}  // namespace brindlex::protocol
