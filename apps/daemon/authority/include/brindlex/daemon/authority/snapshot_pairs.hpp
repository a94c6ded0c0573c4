#pragma once
// A plugin that registers again brings its parameter descriptors and its state snapshot; the state
// store takes each descriptor together with the value the snapshot holds for it.

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/state.hpp"

namespace brindlex::daemon {

// The snapshot's normalised values by parameter address.
using SnapshotValueTable = std::map<protocol::ParameterAddress, double>;

struct DescriptorWithValue {
  protocol::ParameterDescriptor descriptor;
  std::optional<double> normalized_value;  // nothing when the snapshot has no entry for it
  friend bool operator==(const DescriptorWithValue&, const DescriptorWithValue&) = default;
};

SnapshotValueTable snapshot_value_table(std::span<const protocol::SnapshotParameter> snapshot);

// Appends one entry per descriptor, in the descriptors' order; a descriptor is paired only with the
// value of exactly its address (both identities, all 16 bytes). Nothing is refused.
void pair_descriptors_with_snapshot_values(std::span<const protocol::ParameterDescriptor> descriptors,
                                           const SnapshotValueTable& values, std::vector<DescriptorWithValue>& out);

}  // namespace brindlex::daemon
