/*
 * Pins down which strings count as an IP address by running a table of accepted and refused
 * spellings through one check.
 */
#include "brindlex/daemon/ip_literal.hpp"

#include <gtest/gtest.h>

namespace brindlex::daemon {
namespace {

TEST(IpLiteral, AcceptsExactlyTheAddressForms) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"0.0.0.0", true},          {"255.255.255.255", true},
      {"256.0.0.1", false},    {"127.0.0.01", false},      {"127.0.0", false},
      {"127.0.0.1.", false},   {" 127.0.0.1", false},      {"127.0.0.1 ", false},
      {"localhost", false},    {"", false},                {"1.2.3.4:80", false},
      {"::1", true},           {"::", true},               {"1::", true},
      {"fe80::1:2", true},     {"1:2:3:4:5:6:7:8", true},  {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},      {":1::2", false},           {"1:::2", false},
      {"12345::", false},      {"g::", false},             {"[::1]", false},
      {"fe80::1%eth0", false}, {"::ffff:1.2.3.4", true},   {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false}, {"::1.2.3.04", false}, {"1.2.3.4::", false},
      {"ABCD::EF", true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_ip_literal(test.text), test.accepted) << test.text;
  }
}

}  // namespace
}  // namespace brindlex::daemon
