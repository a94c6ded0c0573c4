#include "brindlex/c_abi/parameter_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

extern "C" brindlex_hosted_parameter_event brindlex_parameter_event_from_c(uint32_t position, float value, uint32_t phase);
extern "C" int brindlex_parameter_phase_names_in_c(uint32_t out[4]);

namespace brindlex {
namespace {

// A number names a phase only from 1 to 4; every boundary that reads one from outside (the wire, a
// C caller, a slot, a shared entry) refuses the rest through this one mapping.
TEST(ParameterRecords, ANumberNamesAPhaseOnlyFromOneToFour) {
  const struct {
    std::uint64_t number;
    std::optional<GesturePhase> phase;
  } cases[] = {
      {0, std::nullopt},
      {1, GesturePhase::begin},
      {2, GesturePhase::update},
      {3, GesturePhase::end},
      {4, GesturePhase::cancel},
      {5, std::nullopt},
      {(std::uint64_t{1} << 32) + 2, std::nullopt},  // not cut to 32 bits
  };
  for (const auto& test : cases) {
    EXPECT_EQ(gesture_phase_from_number(test.number), test.phase) << test.number;
    if (test.phase) {
      EXPECT_EQ(gesture_phase_number(*test.phase), test.number);
    }
  }
  EXPECT_FALSE(gesture_phase_known(GesturePhase{}));
  EXPECT_TRUE(gesture_phase_known(GesturePhase::cancel));
}

// What C writes with its names, C++ reads as its phases: one record, one layout.
TEST(ParameterRecords, CAndCppSeeOneRecord) {
  std::array<std::uint32_t, 4> names{};
  ASSERT_EQ(brindlex_parameter_phase_names_in_c(names.data()), 4);
  const GesturePhase phases[] = {GesturePhase::begin, GesturePhase::update, GesturePhase::end, GesturePhase::cancel};
  for (std::size_t index = 0; index < names.size(); ++index) {
    const HostedParameterEvent event = brindlex_parameter_event_from_c(7, 0.25F, names[index]);
    EXPECT_EQ(event.position, 7U);
    EXPECT_EQ(event.value, 0.25F);
    EXPECT_EQ(event.kind, phases[index]);
  }
  const HostedParameterEvent unset{};
  EXPECT_EQ(unset.kind, GesturePhase::update);
}

}  // namespace
}  // namespace brindlex
