#pragma once
// The authority's table of durable parameter values, and the lookup that a parameter command
// without a value of its own falls back to.

#include <compare>
#include <map>
#include <optional>

#include "brindlex/base/uuid.hpp"

namespace brindlex::daemon {

struct ParameterAddress {
  base::Uuid instance_id;
  base::Uuid parameter_id;

  friend auto operator<=>(const ParameterAddress&, const ParameterAddress&) = default;
};

struct ParameterValueEntry {
  std::optional<double> durable_value;  // absent until a value may be treated as durable
};

using DurableValueTable = std::map<ParameterAddress, ParameterValueEntry, std::less<>>;

// The stored durable value, or nothing when the address is unknown or holds no value yet.
// One search; no allocation.
inline std::optional<double> lookup_durable_value(const DurableValueTable& table, const ParameterAddress& address) {
  const auto found = table.find(address);
  if (found == table.end()) {
    return std::nullopt;
  }
  return found->second.durable_value;
}

}  // namespace brindlex::daemon
