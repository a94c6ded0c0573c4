/*
 * Checks which texts is_ip_literal takes as a bare IPv4 or IPv6 address by running one table of
 * texts and verdicts through it. Ports, brackets, zone suffixes, host names and surrounding spaces
 * all count as refusals.
 */
#include "brindlex/net/socket_address.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brindlex::net {
namespace {

using namespace std::string_view_literals;

TEST(IpLiteral, AcceptsExactlyTheAddressForms) {
  struct Case {
    std::string_view text;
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
      {"1::2:3:4:5:6:7:8", false}, {"ABCD::EF", true},   {"127.0.0.1\0junk"sv, false},
      {"::1\0"sv, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_ip_literal(test.text), test.accepted) << test.text;
  }
}

}  // namespace
}  // namespace brindlex::net
