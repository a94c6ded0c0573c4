/*
 * Tests the path from a plugin's advertised parameters to a manifest and a session snapshot.
 * Single values are checked against their native range first, then a whole registration, then the
 * set, which also repairs stepped values that lie off their grid. A valid set goes into a
 * manifest, and a snapshot is matched against that manifest by address. Parameter identities are
 * derived and resolved separately through a registry. Many cases compare the full error text, so
 * they also fix which rule is reported first.
 */
#include "brindlex/plugin_host/hosted_bridge/hosted_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "registration_fixture.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using ::testing::ElementsAre;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns success into "ok", so that one table can list passing and failing ranges alike.
std::string error_text(const base::Result<void, NativeRangeError>& result) {
  return result ? std::string("ok") : result.error().text();
}

// Finite endpoints alone are not enough: 1.7e308 - (-1.7e308) overflows a double, while the span
// of 1.78e308 in the last case still fits below the largest double, about 1.797e308.
TEST(NativeRange, ChecksEndpointsOrderAndSpan) {
  const struct {
    double minimum, maximum;
    std::string_view text;
  } cases[] = {
      {0.0, 0.0, "native parameter range minimum must be less than its maximum"},
      {1.0, -1.0, "native parameter range minimum must be less than its maximum"},
      {-kInfinity, 1.0, "native parameter range endpoints must be finite"},
      {kNaN, 1.0, "native parameter range endpoints must be finite"},
      {0.0, kInfinity, "native parameter range endpoints must be finite"},
      {-1.7e308, 1.7e308, "native parameter range span must be finite"},
      {-60.0, 12.0, "ok"},
      {-8.9e307, 8.9e307, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(native_parameter_range_check(c.minimum, c.maximum)), c.text) << c.minimum << " " << c.maximum;
  }
}

TEST(NativeRange, NormalizesWithExactEndpointsAndPrintsFloatsExactly) {
  // (0.5 - 0) / (2 - 0) = 0.25. EXPECT_EQ compares doubles exactly, with no tolerance.
  EXPECT_EQ(native_parameter_normalize(0.0, 2.0, 0.5), 0.25);
  EXPECT_EQ(native_parameter_normalize(0.0, 2.0, 0.0), 0.0);
  // Computed, 0.3 of (0.1, 0.3) would not be exactly 1.
  EXPECT_EQ(native_parameter_normalize(0.1, 0.3, 0.3), 1.0);
  EXPECT_EQ(native_parameter_normalize(0.1, 0.3, 0.1), 0.0);
  // Numbers in messages are written in plain decimals: 1e-7 and 1e20 appear without an exponent.
  // Negative infinity is reported as not finite and not as outside the range, so the finite check
  // comes first.
  const struct {
    double minimum, maximum, value;
    std::string_view text;
  } failures[] = {
      {0.0, 2.0, 2.5, "native parameter value 2.5 is outside [0, 2]"},
      {0.1, 0.3, 1e-7, "native parameter value 0.0000001 is outside [0.1, 0.3]"},
      {-60.0, 12.0, 1e20, "native parameter value 100000000000000000000 is outside [-60, 12]"},
      {0.0, 2.0, kNaN, "native parameter value must be finite"},
      {0.0, 2.0, -kInfinity, "native parameter value must be finite"},
  };
  for (const auto& f : failures) {
    const auto result = native_parameter_normalize(f.minimum, f.maximum, f.value);
    ASSERT_FALSE(result.has_value()) << f.text;
    EXPECT_EQ(result.error().text(), f.text);
  }
}

TEST(NativeRange, DenormalizesWithExactEndpoints) {
  EXPECT_EQ(native_parameter_denormalize(-60.0, 12.0, 1.0), 12.0);
  // -60 + 0.25 * (12 - (-60)) = -60 + 18 = -42.
  EXPECT_EQ(native_parameter_denormalize(-60.0, 12.0, 0.25), -42.0);
  EXPECT_EQ(native_parameter_denormalize(-60.0, 12.0, 0.0), -60.0);
  // The upper end must come back as exactly the stored maximum, for a range whose endpoints have
  // no exact binary form.
  EXPECT_EQ(native_parameter_denormalize(0.1, 0.3, 1.0), 0.3);
}

// One row of the table below: the change is applied to a fresh valid registration, and the text is
// the outcome expected from validating it.
struct ScalarCase {
  std::string_view name;
  std::function<void(HostedParameterRegistration&)> change;
  std::string_view text;  // "ok" when the registration passes
};

// Builds a sample that carries the registration's own identities, so a case only has to spoil the
// part it is about.
HostedDisplaySample sample_for(const HostedParameterRegistration& registration, double value) {
  return {"text", registration.descriptor.instance_id(), registration.descriptor.parameter_id(), value};
}

// Changes a copy of the fields and validates it again to get a new descriptor. The result is
// dereferenced unchecked, so the change must leave fields that the descriptor's own validation
// accepts.
protocol::ParameterDescriptor descriptor_with(const HostedParameterRegistration& registration,
                                              const std::function<void(protocol::ParameterDescriptorFields&)>& change) {
  auto fields = registration.descriptor.fields();
  change(fields);
  return *protocol::parameter_descriptor_validate(std::move(fields));
}

TEST(ScalarParameter, ChecksEachRuleInOrder) {
  const std::vector<ScalarCase> cases{
      {"the fixture", [](auto&) {}, "ok"},
      {"empty range", [](auto& r) { r.native_maximum = r.native_minimum; },
       "native parameter range minimum must be less than its maximum"},
      {"action, before its default is looked at",
       [](auto& r) {
         // The default of 0 no longer agrees with the fixture's native default, yet the error is
         // about the kind. That shows the kind is checked before the default.
         r.descriptor = descriptor_with(r, [](auto& f) {
           f.value_kind = protocol::ActionKind{};
           f.normalized_default = 0.0;
           f.flags.automatable = false;
         });
       },
       "hosted scalar parameter cannot use action value behavior"},
      {"default outside the range", [](auto& r) { r.native_default = 3.0; },
       "native parameter value 3 is outside [0, 2]"},
      {"current not finite", [](auto& r) { r.native_current = kNaN; }, "native parameter value must be finite"},
      {"default within 5e-13",
       [](auto& r) {
         // With the range [0, 1] a native 0.3 normalizes to 0.3, so the descriptor's default is
         // off by just 5e-13, inside the tolerance of 1e-12. The native current of 0.5 keeps
         // agreeing with the fixture's normalized 0.5.
         r.native_minimum = 0.0;
         r.native_maximum = 1.0;
         r.native_default = 0.3;
         r.native_current = 0.5;
         r.descriptor = descriptor_with(r, [](auto& f) { f.normalized_default = 0.3 + 5e-13; });
       },
       "ok"},
      {"default 2e-12 away",
       [](auto& r) {
         r.native_minimum = 0.0;
         r.native_maximum = 1.0;
         r.native_default = 0.3;
         r.native_current = 0.5;
         r.descriptor = descriptor_with(r, [](auto& f) { f.normalized_default = 0.3 + 2e-12; });
       },
       "canonical default does not match the native default and range"},
      {"default exactly 1e-12 away",
       [](auto& r) {
         // The native minimum is 0, so the native default normalizes to exactly 0 and the
         // difference is 1e-12 with no rounding. The tolerance therefore includes its limit.
         r.native_default = 0.0;
         r.descriptor = descriptor_with(r, [](auto& f) { f.normalized_default = 1e-12; });
       },
       "ok"},
      {"current 2e-12 away", [](auto& r) { r.normalized_current += 2e-12; },
       "canonical current value does not match the native current value and range"},
      {"current off the step grid",
       [](auto& r) {
         // Four steps put the legal values at 0, 0.25, 0.5, 0.75 and 1. Native 0.8 in [0, 2] is
         // 0.4, so the native and normalized values agree and only the grid rule can fail.
         r.descriptor = descriptor_with(r, [](auto& f) { f.value_kind = protocol::SteppedKind{4}; });
         r.native_current = 0.8;
         r.normalized_current = 0.4;
       },
       "current value is not legal for the canonical parameter kind"},
      {"default sample of another parameter",
       [](auto& r) {
         r.descriptor = descriptor_with(r, [](auto& f) { f.display_text = true; });
         r.default_display = sample_for(r, 0.5);
         // The value is right and only the parameter is wrong. The current sample is correct, so
         // the error must name the default one.
         r.default_display->parameter_id = test_identity(9, 9);
         r.current_display = sample_for(r, 0.5);
       },
       "default; display text is attached to a different parameter or value"},
      {"current sample of another value",
       [](auto& r) {
         r.descriptor = descriptor_with(r, [](auto& f) { f.display_text = true; });
         r.default_display = sample_for(r, 0.5);
         // The current value is 0.5, so a text made for 0.75 would show the wrong reading.
         r.current_display = sample_for(r, 0.75);
       },
       "current; display text is attached to a different parameter or value"},
      {"source-formatted with only a default sample",
       [](auto& r) {
         r.descriptor = descriptor_with(r, [](auto& f) { f.display_text = true; });
         r.default_display = sample_for(r, 0.5);
       },
       "source-formatted capability requires default and current samples"},
      {"samples without the capability", [](auto& r) { r.current_display = sample_for(r, 0.5); },
       "display samples require source-formatted capability"},
      {"source-formatted with both samples",
       [](auto& r) {
         r.descriptor = descriptor_with(r, [](auto& f) { f.display_text = true; });
         r.default_display = sample_for(r, 0.5);
         // Samples are matched with a tolerance, so a difference of 1e-13 still counts as the same
         // value.
         r.current_display = sample_for(r, 0.5 + 1e-13);
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new registration, so no change carries over to the next one.
    auto r = registration(7, 0);
    c.change(r);
    const auto result = hosted_scalar_parameter_validate(r);
    EXPECT_EQ(result ? std::string("ok") : result.error().text(), c.text) << c.name;
  }
}

// The sample must be the parameter's own and for this very value: within 1e-12, never NaN; the
// failure names which sample it was.
TEST(ScalarParameter, DisplaySampleCheck) {
  const Identity instance = test_identity(1, 1);
  const Identity parameter = test_identity(2, 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto sample = [&](double value) { return HostedDisplaySample{"text", instance, parameter, value}; };
  // The missing sample is expected to fit: whether a sample is required depends on the
  // descriptor's capability and is decided by the registration check, not here.
  struct Case {
    const char* name;
    std::optional<HostedDisplaySample> sample;
    double expected;
    bool fits;
  };
  HostedDisplaySample other_parameter = sample(0.5);
  other_parameter.parameter_id = test_identity(2, 3);
  HostedDisplaySample other_instance = sample(0.5);
  other_instance.instance_id = test_identity(1, 2);
  const Case cases[] = {
      {"no sample", std::nullopt, 0.5, true},
      {"equal", sample(0.5), 0.5, true},
      {"1e-12 apart", sample(0.25 + 1e-12), 0.25, true},
      {"2e-12 apart", sample(0.25 + 2e-12), 0.25, false},
      {"NaN against NaN", sample(nan), nan, false},
      {"another parameter", other_parameter, 0.5, false},
      {"another instance", other_instance, 0.5, false},
  };
  for (const Case& c : cases) {
    // The context changes only the first word of the message, never the verdict, so each case runs
    // with both.
    for (const auto context : {DisplaySampleContext::default_value, DisplaySampleContext::current_value}) {
      const auto checked = hosted_display_sample_check(c.sample, instance, parameter, c.expected, context);
      EXPECT_EQ(checked.has_value(), c.fits) << c.name;
      // A sample that fits leaves no error to read.
      if (checked) continue;
      EXPECT_EQ(checked.error().text(), context == DisplaySampleContext::default_value
                                            ? "default; display text is attached to a different parameter or value"
                                            : "current; display text is attached to a different parameter or value")
          << c.name;
    }
  }
}

TEST(RegistrationSet, ChecksTheSetThenEachEntryInOrder) {
  // Validates against the instance of kTopology, which the fixture's registrations belong to.
  const auto text_of = [](std::uint32_t schema, const std::vector<HostedParameterRegistration>& list) {
    const auto result = hosted_parameter_registrations_validate(schema, kTopology.instance_id, list);
    return result ? std::string("ok") : result.error().text();
  };
  EXPECT_EQ(text_of(1, {}), "ok");
  // Native IDs may come in any order; what must match the position is the native index.
  EXPECT_EQ(text_of(1, registrations({9, 3, 5})), "ok");
  EXPECT_EQ(text_of(2, registrations({9})), "unsupported parameter schema version 2");

  auto list = registrations({9, 3});
  list[0].native_index = 1;
  EXPECT_EQ(text_of(1, list), "parameter index 0 reported native index 1");

  list = registrations({9, 3});
  // The index and the native ID stay right, so only the owning instance is wrong.
  list[1].descriptor = descriptor_with(list[1], [](auto& f) { f.instance_id = test_identity(9, 1); });
  EXPECT_EQ(text_of(1, list), "parameter index 1 belongs to a different plugin instance");

  list = registrations({9, 3, 9});
  // The third entry repeats the canonical parameter ID as well, because the fixture derives it
  // from the native ID. The message names the native ID, so that is compared first.
  EXPECT_EQ(text_of(1, list), "parameter index 2 repeats native ID u32:9");

  list = registrations({9, 3});
  list[1].descriptor = descriptor_with(list[1], [](auto& f) { f.native_id = std::string("cutoff"); });
  list.push_back(list[1]);
  // The copy needs the index of its new position, or the index rule would refuse it before the
  // repeat is found. The message marks text IDs with "text:" and numeric ones with "u32:".
  list[2].native_index = 2;
  EXPECT_EQ(text_of(1, list), "parameter index 2 repeats native ID text:cutoff");

  list = registrations({9, 3});
  // Here the native IDs differ and only the canonical ID is shared, which reaches the later of the
  // two repeat checks.
  list[1].descriptor = descriptor_with(list[1], [&](auto& f) { f.parameter_id = list[0].descriptor.parameter_id(); });
  EXPECT_EQ(text_of(1, list), "parameter index 1 repeats canonical parameter ID " + test_identity(4, 9).text());

  list = registrations({9, 3});
  // An error within one entry is passed on behind the index of that entry.
  list[1].native_current = 2.5;
  EXPECT_EQ(text_of(1, list), "parameter index 1 is invalid: native parameter value 2.5 is outside [0, 2]");
}

TEST(RegistrationSet, RefusesMoreThan16384BeforeLookingAtAnyEntry) {
  // These entries repeat one native ID and claim native index 5, so the list is also wrong at its
  // first entry. Getting the size error instead shows that the count is checked first.
  std::vector<HostedParameterRegistration> list(kMaxHostedParameters + 1, registration(1, 5));
  const auto made = hosted_parameter_registrations_new(kTopology.instance_id, list);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(), "plugin advertised more than 16384 parameters");
  // One entry fewer makes exactly 16384, which is allowed, so the check goes on to the entries and
  // stops at the first.
  list.pop_back();
  EXPECT_EQ(hosted_parameter_registrations_new(kTopology.instance_id, std::move(list)).error().text(),
            "parameter index 0 reported native index 5");
}

// One stepped parameter with a value off its grid costs neither the other parameters nor the
// publication: it is snapped when it is close to a grid point, else published as continuous.
TEST(RegistrationSet, AStepOffTheGridAffectsOnlyItsParameter) {
  auto list = registrations({1, 2, 3});
  for (auto index : {1, 2}) {
    list[index].descriptor = descriptor_with(list[index], [](auto& f) { f.value_kind = protocol::SteppedKind{4}; });
  }
  list[1].normalized_current = 0.25 + 1e-9;  // a rounding of the plugin's own
  // Native and normalized values are kept in agreement for the range [0, 2], so being off the grid
  // is the only irregularity.
  list[1].native_current = list[1].normalized_current * 2.0;
  // The nearest grid point is 0.5, which is 0.1 away and too far to pass for a rounding error.
  list[2].normalized_current = 0.4;
  list[2].native_current = 0.8;
  // The list is not moved, because its first descriptor is compared with the result below.
  const auto set = hosted_parameter_registrations_new(kTopology.instance_id, list);
  ASSERT_TRUE(set.has_value()) << set.error().text();
  const auto& conformed = set->registrations();
  // Snapping moves both forms of the value: 0.25 + 1e-9 becomes 0.25, and the native value becomes
  // 0.25 * 2 = 0.5.
  EXPECT_EQ(conformed[1].normalized_current, 0.25);
  EXPECT_EQ(conformed[1].native_current, 0.5);
  EXPECT_EQ(conformed[1].descriptor.value_kind(), protocol::ParameterValueKind{protocol::SteppedKind{4}});
  // The reported value is kept as it was and the kind gives way, since a continuous parameter may
  // hold 0.4.
  EXPECT_EQ(conformed[2].normalized_current, 0.4);
  EXPECT_EQ(conformed[2].descriptor.value_kind(), protocol::ParameterValueKind{protocol::ContinuousKind{}});
  EXPECT_EQ(conformed[0].descriptor, list[0].descriptor);
  ASSERT_EQ(set->adjustments().size(), 2u);
  EXPECT_EQ(set->adjustments()[0].text(), "parameter index 1 reported a value off its 4-step grid; snapped to the grid");
  EXPECT_EQ(set->adjustments()[1].text(),
            "parameter index 2 reported a value off its 4-step grid; published as continuous");
  // The adjustments travel with the set into the manifest, so its user can still report them.
  EXPECT_EQ(hosted_manifest_build(kTopology, "S", "P", "I", *set)->adjustments().size(), 2u);
}

TEST(RegistrationSet, ConformsADefaultOffTheGridBeforeItsDescriptorIsChecked) {
  // Three steps put the grid at 0, 1/3, 2/3 and 1. The value 0.3333334 is about 7e-8 from 1/3 and
  // is snapped; 0.33 is about 0.0033 away and turns the parameter continuous.
  const struct {
    double normalized_default;
    std::optional<SteppedValueAdjustment::Kind> kind;
    double conformed_default;
    bool stays_stepped;
  } cases[] = {
      {2.0 / 3.0, std::nullopt, 2.0 / 3.0, true},
      {0.3333334, SteppedValueAdjustment::Kind::snapped, 1.0 / 3.0, true},
      {0.33, SteppedValueAdjustment::Kind::published_continuous, 0.33, false},
  };
  for (const auto& c : cases) {
    // Works on bare fields, because the default has to be repaired before a descriptor is made
    // from them.
    auto fields = descriptor_fields(7, test_identity(4, 7), c.normalized_default);
    fields.value_kind = protocol::SteppedKind{3};
    double native_default = c.normalized_default * 2.0;
    // The current value sits at the top of the range, on the grid, so any adjustment reported
    // comes from the default.
    double native_current = 2.0;
    double normalized_current = 1.0;
    // The fields and the native and normalized values are changed in place; the return value only
    // tells what was done, and is empty when nothing was.
    const auto adjustment = hosted_stepped_values_conform(fields, 0.0, 2.0, native_default, native_current,
                                                          normalized_current);
    EXPECT_EQ(adjustment ? std::optional(adjustment->kind) : std::nullopt, c.kind) << c.normalized_default;
    EXPECT_EQ(fields.normalized_default, c.conformed_default);
    EXPECT_EQ(std::holds_alternative<protocol::SteppedKind>(fields.value_kind), c.stays_stepped);
    EXPECT_EQ(normalized_current, 1.0);
    // Full validation compares the native default with the normalized one, so this also proves
    // that the two were adjusted together.
    auto registration = registration_from(fields, 0, native_default, native_current);
    EXPECT_TRUE(hosted_scalar_parameter_validate(registration).has_value()) << c.normalized_default;
  }
}

TEST(HostedManifest, SortsBindingsByNativeIdWhileDescriptorsKeepTheirOrder) {
  auto list = registrations({9, 3, 5});
  // Native ID 3 gets flags that make its binding read-only; it becomes the first binding after the
  // sort.
  list[1].descriptor = descriptor_with(list[1], [](auto& f) { f.flags = {true, false, false, false}; });
  // Gives native ID 5 a range of its own, [0, 4]: the default 2 is still 0.5, and the current 3 is
  // 3 / 4 = 0.75.
  list[2].native_maximum = 4.0;
  list[2].native_default = 2.0;
  list[2].native_current = 3.0;
  list[2].normalized_current = 0.75;
  auto set = hosted_parameter_registrations_new(kTopology.instance_id, std::move(list));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  const auto manifest = hosted_manifest_build(kTopology, "Source", "Plugin", "Instance", std::move(*set));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();

  std::vector<std::uint32_t> binding_order;
  for (const auto& binding : manifest->bindings()) binding_order.push_back(binding.native_id);
  EXPECT_THAT(binding_order, ElementsAre(3, 5, 9));
  // Descriptors keep the order of registration, so one index means different parameters in the two
  // lists: native ID 5 is binding 1 but descriptor 2.
  std::vector<protocol::NativeParameterId> descriptor_order;
  for (const auto& entry : manifest->descriptors()) descriptor_order.push_back(entry.descriptor.fields().native_id);
  EXPECT_THAT(descriptor_order, ElementsAre(9u, 3u, 5u));

  const auto& five = manifest->bindings()[1];
  EXPECT_EQ(five.instance_id, kTopology.instance_id);
  EXPECT_EQ(five.parameter_id, test_identity(4, 5));
  EXPECT_EQ(five.native_maximum, 4.0);
  EXPECT_EQ(five.normalized_value, 0.75);
  EXPECT_TRUE(five.writable);
  EXPECT_FALSE(manifest->bindings()[0].writable);
  EXPECT_EQ(manifest->descriptors()[2].current_value, 0.75);
  EXPECT_EQ(manifest->topology(), kTopology);
  EXPECT_EQ(manifest->instance_name(), "Instance");
}

TEST(HostedManifest, RefusesAWrongTopologyAndTextIdentifiers) {
  // The set is always made for the instance of kTopology and must be valid in itself, so a refusal
  // comes from building the manifest.
  const auto build = [](const HostedTopology& topology, std::vector<HostedParameterRegistration> list) {
    auto set = hosted_parameter_registrations_new(kTopology.instance_id, std::move(list));
    EXPECT_TRUE(set.has_value());
    const auto manifest = hosted_manifest_build(topology, "S", "P", "I", std::move(*set));
    return manifest ? std::string("ok") : manifest.error().text();
  };
  // An empty set is valid as a set, but a manifest needs at least one parameter.
  EXPECT_EQ(build(kTopology, {}), "hosted bridge manifest has the wrong or empty instance topology");
  HostedTopology other = kTopology;
  other.instance_id = test_identity(3, 2);
  EXPECT_EQ(build(other, registrations({1})), "hosted bridge manifest has the wrong or empty instance topology");
  auto list = registrations({1, 2});
  // A text native ID passes the set's checks and is refused only here, where bindings hold numeric
  // IDs.
  list[1].descriptor = descriptor_with(list[1], [](auto& f) { f.native_id = std::string("cutoff"); });
  EXPECT_EQ(build(kTopology, std::move(list)), "CLAP hosted parameter registration requires numeric native IDs");
}

TEST(ParameterIdentity, DerivesTheGoldenIdentities) {
  const Identity plugin_id = *protocol::protocol_parse_identity("22222222-2222-4222-8222-222222222222");
  // The identity depends only on the plugin and the native ID. Comparing with fixed text catches
  // any change to the derivation, which would give a known parameter a new identity.
  EXPECT_EQ(hosted_parameter_id_derive(plugin_id, NativeParameterId{7u}).text(), "6cb4ce3e-b699-55ff-b1cc-20571f5c3c43");
  // Quotation mark, line feed and other control characters escaped; other characters as UTF-8.
  EXPECT_EQ(hosted_parameter_id_derive(plugin_id, NativeParameterId{std::string("cut\"off\n\x01\xc3\xa9")}).text(),
            "485fa8db-987f-5d61-bf08-f2477f5a6c9b");
}

TEST(ParameterIdentity, ResolvesOnceAndKeepsWhatTheRegistryKnows) {
  const Identity plugin_id = test_identity(2, 1);
  IdentityRegistry registry;
  // The plugin has to be bound before its parameters can be resolved; the last case below shows
  // the refusal without it.
  ASSERT_TRUE(registry.bind_plugin(plugin_id, test_identity(5, 1)));
  const auto first = hosted_parameter_id_resolve(registry, plugin_id, NativeParameterId{7u});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, hosted_parameter_id_derive(plugin_id, NativeParameterId{7u}));
  // A copy taken after the first call, to prove that resolving the same ID again adds nothing to
  // the registry.
  const IdentityRegistry after_first = registry;
  EXPECT_EQ(hosted_parameter_id_resolve(registry, plugin_id, NativeParameterId{7u}), first);
  EXPECT_EQ(registry, after_first);

  // An identity the registry already holds wins over the derived one.
  ASSERT_TRUE(registry.bind_parameter(plugin_id, NativeParameterId{8u}, test_identity(4, 8)));
  EXPECT_EQ(hosted_parameter_id_resolve(registry, plugin_id, NativeParameterId{8u}), test_identity(4, 8));

  // The derived identity of 9 already names another parameter of the plugin.
  ASSERT_TRUE(registry.bind_parameter(plugin_id, std::string("nine"),
                                      hosted_parameter_id_derive(plugin_id, NativeParameterId{9u})));
  const auto refused = hosted_parameter_id_resolve(registry, plugin_id, NativeParameterId{9u});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "parameter ID " + hosted_parameter_id_derive(plugin_id, NativeParameterId{9u}).text() +
                                        " maps to multiple native IDs for plugin " + plugin_id.text());
  // This plugin was never bound, and that is reported instead of a parameter conflict.
  const auto unknown = hosted_parameter_id_resolve(registry, test_identity(2, 9), NativeParameterId{9u});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown plugin ID " + test_identity(2, 9).text());
}

// Thousands of parameters with identities that differ in a few bytes only: each repeat is still
// found once the registry's tables have grown many times.
TEST(ParameterIdentity, FindsRepeatsAmongManyParameters) {
  const Identity plugin_id = test_identity(2, 1);
  IdentityRegistry registry;
  ASSERT_TRUE(registry.bind_plugin(plugin_id, test_identity(5, 1)));
  constexpr std::uint32_t kCount = 5000;
  for (std::uint32_t native = 0; native < kCount; ++native) {
    // The number passed to test_identity is a multiple of 256, which leaves values such as 1 free
    // for the final binding.
    ASSERT_TRUE(registry.bind_parameter(plugin_id, NativeParameterId{native}, test_identity(4, native * 256)));
  }
  // Probes 0, 499, 998 and so on up to 4990. The native ID kCount + native is new, so the repeated
  // parameter identity is the only cause of refusal.
  for (std::uint32_t native = 0; native < kCount; native += 499) {
    const auto repeat = registry.bind_parameter(plugin_id, NativeParameterId{kCount + native}, test_identity(4, native * 256));
    ASSERT_FALSE(repeat.has_value()) << native;
    EXPECT_EQ(repeat.error().kind, IdentityRegistryError::Kind::parameter_with_two_native_ids);
    // The refused attempt must leave the first owner of the identity as it was.
    EXPECT_EQ(registry.find_parameter(plugin_id, NativeParameterId{native}), test_identity(4, native * 256));
  }
  // Native ID 5000 was already tried in the first probe. That it can be bound now shows that a
  // refused bind leaves no trace of its native ID.
  EXPECT_TRUE(registry.bind_parameter(plugin_id, NativeParameterId{kCount}, test_identity(4, 1)));
  EXPECT_TRUE(registry.check().has_value());
}

// Makes one entry per binding in the manifest's binding order, which is ascending by native ID,
// and gives them the same value.
std::vector<HostedParameterChange> snapshot_of(const HostedBridgeManifest& manifest, double value) {
  std::vector<HostedParameterChange> snapshot;
  for (std::size_t index = 0; index < manifest.bindings().size(); ++index) {
    const auto& binding = manifest.bindings()[index];
    snapshot.push_back({binding.instance_id, binding.parameter_id, 1, index, value});
  }
  return snapshot;
}

TEST(SnapshotCheck, PairsEachDescriptorWithItsSnapshotValue) {
  const auto manifest = manifest_of({9, 3, 5});
  auto snapshot = snapshot_of(manifest, 0.25);
  snapshot[2].value = 0.75;  // native 9, the last binding
  const Identity session = test_identity(6, 1);
  const auto registration = hosted_parameter_snapshot_check(manifest, session, snapshot);
  ASSERT_TRUE(registration.has_value()) << registration.error().text();
  const auto& entries = registration->snapshot().parameters();
  ASSERT_EQ(entries.size(), 3u);
  // Entries are told apart by parameter identity and not by position, since descriptors and
  // bindings are ordered differently. A pairing by index would give 0.75 to the wrong parameter.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.normalized_value, entry.parameter_id == test_identity(4, 9) ? 0.75 : 0.25);
  }
  // The session's names come from the manifest, one for the plugin, one for the source and one for
  // the instance.
  const auto& session_setup = registration->session();
  EXPECT_EQ(session_setup.plugin_manifest().at(0).name(), "Plugin");
  EXPECT_EQ(session_setup.source_manifest().at(0).name(), "Source");
  EXPECT_EQ(session_setup.instance_manifest().at(0).name(), "Instance");
}

TEST(SnapshotCheck, RefusesASnapshotThatDoesNotCoverTheManifest) {
  const auto manifest = manifest_of({1, 2});
  const Identity session = test_identity(6, 1);
  auto snapshot = snapshot_of(manifest, 0.5);
  // Three entries for two bindings: the count is wrong, although both addresses are present.
  snapshot.push_back(snapshot[0]);
  EXPECT_EQ(hosted_parameter_snapshot_check(manifest, session, snapshot).error().text(),
            "hosted parameter snapshot does not match its manifest");
  snapshot.pop_back();
  // The count is right again, but the second binding has no entry at its address.
  snapshot[1].parameter_id = test_identity(4, 77);
  EXPECT_EQ(hosted_parameter_snapshot_check(manifest, session, snapshot).error().text(),
            "hosted parameter snapshot is missing a manifest address");
  // Two entries at one address: the first one counts, and the other address is missing.
  snapshot[1] = snapshot[0];
  // A different value makes the two entries distinguishable, though neither can stand in for the
  // missing address.
  snapshot[1].value = 1.0;
  EXPECT_EQ(hosted_parameter_snapshot_check(manifest, session, snapshot).error().text(),
            "hosted parameter snapshot is missing a manifest address");
  // Starts from a complete snapshot again, so that the addresses match and the value itself is
  // what gets refused.
  snapshot = snapshot_of(manifest, 0.5);
  snapshot[0].value = 1.5;
  EXPECT_EQ(hosted_parameter_snapshot_check(manifest, session, snapshot).error().text(),
            "invalid plugin bridge contract: normalized value 1.5 is outside [0.0, 1.0]");
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
