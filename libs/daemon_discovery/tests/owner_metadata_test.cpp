/*
 * Pins down which JSON owner_metadata_from_json accepts and the exact text of each refusal, with
 * line and column. The accepted inputs differ in order, extra members and white space yet must
 * decode to the same kRecord. The decoder judges shape and type, so an empty contract that
 * discovery would turn away still decodes here.
 */
#include "brindlex/daemon_discovery/owner_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/testing/sample_owner_metadata.hpp"

namespace brindlex::daemon_discovery {
namespace {

// The endpoint has to equal the default of sample_owner_metadata, or the case with the daemon's
// file fails.
const OwnerMetadata kRecord{"brindlex.daemon.owner", 1, "ws://127.0.0.1:19840"};

// The daemon's whole twelve-member record, as the daemon writes it.
std::string daemon_file() {
  return plugin_bridge::owner_metadata_to_json(plugin_bridge::testing::sample_owner_metadata()).value();
}

TEST(OwnerMetadata, KeepsTheThreeMembersWhateverElseTheFileHolds) {
  // Extra members are skipped whatever their type, even a pid that is a string. The array form
  // gives the values by position: contract, version, endpoint.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"the daemon's file", daemon_file()},
      {"other order, extra members before, between and after",
       R"({"x":[{"y":null}],"endpoint":"ws://127.0.0.1:19840","pid":"not a number","version":1,)"
       R"("capabilities":{},"contract":"brindlex.daemon.owner","z":-1.5e3})"},
      {"the array form", R"(["brindlex.daemon.owner",1,"ws://127.0.0.1:19840"])"},
      {"white space around it", " \r\n\t{\"contract\":\"brindlex.daemon.owner\",\"version\":1,\"endpoint\":\"ws://127.0.0.1:19840\"}\n"},
  };
  for (const auto& [name, bytes] : cases) {
    const auto read = owner_metadata_from_json(bytes);
    // The message is evaluated only when the assertion fails, so error() is not touched on a
    // success.
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().text();
    EXPECT_EQ(*read, kRecord) << name;
  }
  // Values are not checked here: discovery refuses an empty contract.
  EXPECT_EQ(owner_metadata_from_json(R"({"contract":"","version":0,"endpoint":""})"), (OwnerMetadata{"", 0, ""}));
}

TEST(OwnerMetadata, RefusesWithTheGenericTexts) {
  // Columns count the bytes read when the error is found. The first object is 28 bytes long and
  // its missing member shows only at the closing brace; 70000 fails on its last digit at column
  // 31; the fourth array element fails at its opening quote, column 12; empty input gives column
  // 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"contract":"c","version":1})", "missing field `endpoint` at line 1 column 28"},
      {R"({"version":1,"endpoint":"e"})", "missing field `contract` at line 1 column 28"},
      {R"({"contract":"c","version":1,"version":1,"endpoint":"e"})", "duplicate field `version` at line 1 column 38"},
      {R"({"contract":"c","version":70000,"endpoint":"e"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 31"},
      {R"({"contract":"c","version":-1,"endpoint":"e"})", "invalid value: integer `-1`, expected u16 at line 1 column 28"},
      {R"({"contract":"c","version":"1","endpoint":"e"})",
       "invalid type: string \"1\", expected u16 at line 1 column 29"},
      {R"({"contract":"c","version":1.0,"endpoint":"e"})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 29"},
      {R"({"contract":7,"version":1,"endpoint":"e"})", "invalid type: integer `7`, expected a string at line 1 column 13"},
      {R"(["c",1])", "invalid length 2, expected struct OwnerMetadata with 3 elements at line 1 column 7"},
      {R"(["c",1,"e","more"])", "trailing characters at line 1 column 12"},
      {R"("brindlex.daemon.owner")",
       "invalid type: string \"brindlex.daemon.owner\", expected struct OwnerMetadata at line 1 column 23"},
      {R"({"contract":"c","version":1,"endpoint":"e"} x)", "trailing characters at line 1 column 45"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [bytes, text] : cases) {
    const auto read = owner_metadata_from_json(bytes);
    ASSERT_FALSE(read.has_value()) << bytes;
    EXPECT_EQ(read.error().text(), text) << bytes;
  }
}

}  // namespace
}  // namespace brindlex::daemon_discovery
