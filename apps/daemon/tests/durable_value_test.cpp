/*
 * Checks that a lookup keyed by both halves of an address yields a value only where one was
 * stored.
 */
#include "brindlex/daemon/durable_value.hpp"

#include <gtest/gtest.h>

namespace brindlex::daemon {
namespace {

// Only the last byte varies, so two ids are equal exactly when `last` is.
base::Uuid uuid_with(std::uint8_t last) {
  base::Uuid::Bytes bytes{};
  bytes[15] = last;
  return base::Uuid(bytes);
}

TEST(DurableValueLookup, ReturnsOnlyStoredValues) {
  const ParameterAddress with_value{uuid_with(1), uuid_with(2)};
  const ParameterAddress with_zero{uuid_with(1), uuid_with(3)};
  const ParameterAddress without_value{uuid_with(1), uuid_with(4)};
  const ParameterAddress missing{uuid_with(2), uuid_with(2)};  // same parameter, other instance
  DurableValueTable table;
  table[with_value].durable_value = 0.75;
  table[with_zero].durable_value = 0.0;
  // This row exists but holds no value, and gives the same nullopt as an address without a row.
  table[without_value] = {};

  EXPECT_EQ(lookup_durable_value(table, with_value), 0.75);
  EXPECT_EQ(lookup_durable_value(table, with_zero), 0.0);  // zero is a value, not nothing
  EXPECT_EQ(lookup_durable_value(table, without_value), std::nullopt);
  EXPECT_EQ(lookup_durable_value(table, missing), std::nullopt);
}

}  // namespace
}  // namespace brindlex::daemon
