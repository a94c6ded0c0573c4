#include "brindlex/base/backoff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::base {
namespace {

using namespace std::chrono_literals;

std::vector<std::chrono::milliseconds> delays(Backoff& backoff, int count) {
  std::vector<std::chrono::milliseconds> out;
  for (int i = 0; i < count; ++i) out.push_back(backoff.next_delay());
  return out;
}

TEST(Backoff, PoliciesGiveTheirDelaysInOrder) {
  struct Case {
    std::string name;
    BackoffPolicy policy;
    std::vector<std::chrono::milliseconds> expected;
  };
  const std::vector<Case> cases = {
      {"fixed", BackoffPolicy::fixed(200ms), {200ms, 200ms, 200ms, 200ms}},
      {"doubling to a ceiling", BackoffPolicy::doubling(250ms, 30s),
       {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"ceiling not a multiple", BackoffPolicy::doubling(300ms, 1s), {300ms, 600ms, 1s, 1s}},
      {"factor three", {100ms, 3, 1s}, {100ms, 300ms, 900ms, 1s}},
      {"ceiling below the first delay", {500ms, 2, 100ms}, {500ms, 500ms}},
      {"no delay", BackoffPolicy::fixed(0ms), {0ms, 0ms}},
  };
  for (const Case& c : cases) {
    Backoff backoff(c.policy);
    EXPECT_EQ(backoff.current_delay(), 0ms) << c.name;
    EXPECT_EQ(delays(backoff, static_cast<int>(c.expected.size())), c.expected) << c.name;
    EXPECT_EQ(backoff.failures(), c.expected.size()) << c.name;
    EXPECT_EQ(backoff.current_delay(), c.expected.back()) << c.name;
  }
}

TEST(Backoff, ASuccessStartsOverAndALongRunStaysAtTheCeiling) {
  Backoff backoff(BackoffPolicy::doubling(250ms, 30s));
  (void)delays(backoff, 3);
  backoff.reset();
  EXPECT_EQ(backoff.failures(), 0u);
  EXPECT_EQ(backoff.current_delay(), 0ms);
  EXPECT_EQ(backoff.next_delay(), 250ms);

  // Far more failures than doublings fit in a millisecond count: no overflow, no wrap.
  Backoff huge({std::chrono::milliseconds(1), 1000, std::chrono::milliseconds::max()});
  for (int i = 0; i < 100; ++i) {
    const auto delay = huge.next_delay();
    ASSERT_GT(delay, 0ms) << i;
  }
  EXPECT_EQ(huge.current_delay(), std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace brindlex::base
