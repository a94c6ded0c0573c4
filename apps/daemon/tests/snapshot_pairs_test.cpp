/*
 * Checks the join of parameter descriptors with the values of a snapshot. The snapshot is first
 * turned into a lookup table, then each descriptor looks up its own instance and parameter
 * address. The result follows the descriptors' order, and a descriptor without a match stays in it
 * with no value.
 */
#include "brindlex/daemon/authority/snapshot_pairs.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::daemon {
namespace {

using namespace protocol;

// Builds 16 bytes that are all 0x40 except the two ends, so two identities can differ in a single
// byte. value() throws if the bytes are refused.
Identity identity(std::uint8_t first, std::uint8_t last) {
  std::vector<std::uint8_t> bytes(16, 0x40);
  bytes[0] = first;
  bytes[15] = last;
  return Identity::from_bytes(bytes, IdentityField::instance_id).value();
}

// Everything but the two identities is fixed, so descriptors made here differ by address alone.
ParameterDescriptor descriptor(const Identity& instance, const Identity& parameter) {
  return parameter_descriptor_validate(ParameterDescriptorFields{instance, parameter, NativeParameterId{std::string("p")},
                                                                 "P", std::nullopt, {"Hosted"}, std::nullopt, 0.5,
                                                                 ContinuousKind{}, ParameterFlags{true, true, true, false},
                                                                 std::nullopt, false, ControlHint{}, {}})
      .value();
}

TEST(SnapshotPairs, EachDescriptorInOrderWithTheValueOfExactlyItsAddress) {
  const Identity instance = identity(1, 1);
  const Identity other_instance = identity(1, 2);  // differs in the last byte only
  // First bytes 9, 2, 5 are in no sorted order, so a result sorted by address would fail.
  const std::vector<ParameterDescriptor> descriptors = {descriptor(instance, identity(9, 3)),
                                                        descriptor(instance, identity(2, 1)),
                                                        descriptor(instance, identity(5, 5))};
  // Ordered otherwise than the descriptors; one address differs only in its instance.
  const std::vector<SnapshotParameter> snapshot = {{instance, identity(2, 1), 0.25, 1, 1},
                                                   {instance, identity(9, 3), 0.75, 1, 1},
                                                   {other_instance, identity(5, 5), 0.5, 1, 1}};
  std::vector<DescriptorWithValue> pairs;
  pair_descriptors_with_snapshot_values(descriptors, snapshot_value_table(snapshot), pairs);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (DescriptorWithValue{descriptors[0], 0.75}));
  EXPECT_EQ(pairs[1], (DescriptorWithValue{descriptors[1], 0.25}));
  // Parameter (5, 5) is in the snapshot, but under the other instance. A lookup by parameter alone
  // would wrongly give 0.5 here.
  EXPECT_EQ(pairs[2], (DescriptorWithValue{descriptors[2], std::nullopt}));

  std::vector<DescriptorWithValue> none;
  // Snapshot values without a descriptor add no pairs: three values and no descriptors give an
  // empty result.
  pair_descriptors_with_snapshot_values({}, snapshot_value_table(snapshot), none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace brindlex::daemon
