/*
 * Joins parameter descriptors with snapshot values by address, using a table built once from the
 * snapshot.
 */
#include "brindlex/daemon/authority/snapshot_pairs.hpp"

namespace brindlex::daemon {

SnapshotValueTable snapshot_value_table(std::span<const protocol::SnapshotParameter> snapshot) {
  SnapshotValueTable table;
  // If an address occurs twice, the later entry wins.
  for (const auto& parameter : snapshot) table.insert_or_assign(parameter.address(), parameter.normalized_value);
  return table;
}

void pair_descriptors_with_snapshot_values(std::span<const protocol::ParameterDescriptor> descriptors,
                                           const SnapshotValueTable& values, std::vector<DescriptorWithValue>& out) {
  out.reserve(out.size() + descriptors.size());
  for (const auto& descriptor : descriptors) {
    const auto found = values.find(descriptor.address());
    // A descriptor without a snapshot value still gets its row, with an empty value; rows are
    // appended to out in descriptor order.
    out.push_back(DescriptorWithValue{
        descriptor, found == values.end() ? std::nullopt : std::optional<double>(found->second)});
  }
}

}  // namespace brindlex::daemon
