/*
 * Pins the JSON form of the daemon's owner record, both as it is read and as it is written. The
 * reader cases build their inputs from one valid head, mostly by replacing a single value, and
 * read_outcome turns success or failure into one string to compare. The writer tests check the
 * layout, a round trip through the reader and the exact size limit. The last test fixes the text
 * of the capability list and the capability document.
 */
#include "brindlex/plugin_bridge/daemon_owner.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlex/plugin_bridge/testing/sample_owner_metadata.hpp"

namespace brindlex::plugin_bridge {
namespace {

// Gives the sample a config_source with backquotes, slashes and spaces, which the round trip must
// bring back unchanged. It returns a fresh value, so a test may alter its copy.
OwnerMetadata written_by_the_daemon() {
  OwnerMetadata metadata = testing::sample_owner_metadata();
  metadata.config_source = "TOML file `/etc/brindlex.toml` plus environment overrides";
  return metadata;
}

// The members of the daemon's record before "capabilities", compact.
const std::string kHead =
    R"("contract":"brindlex.daemon.owner","version":1,"instance_id":"i","pid":4321,"ownership_scope":"os_user",)"
    R"("profile":"default","bind_address":"127.0.0.1","port":19840,"endpoint":"ws://127.0.0.1:19840",)"
    R"("config_source":"c","started_unix_ms":1)";

std::string read_outcome(std::string_view text) {
  auto read = owner_metadata_from_json(text);
  if (!read) return "error: " + read.error().message;
  return "pid " + std::to_string(read->pid) + ", port " + std::to_string(read->port) + ", " +
         std::to_string(read->capabilities.size()) + " capabilities, started " + std::to_string(read->started_unix_ms);
}

// A number's form is judged before its range: 19840.0 and 1e0 are refused as floating point
// although they are whole, while 65536 and -1 are integers with an invalid value.
// 18446744073709551615 is the largest 64-bit unsigned value and must come back digit for digit. In
// the array form the capabilities may be left out (11 elements), but with 10 started_unix_ms is
// missing too, and a 13th element is trailing text.
TEST(OwnerRecordJson, ReaderRules) {
  // Each replacement works on a copy, so kHead stays intact for the next case. The length passed
  // to replace must match the text searched for, except with "19840,": the comma picks out the
  // port, as the same digits in the endpoint are followed by a quote, and the length of 5 leaves
  // that comma in place.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + kHead + R"(,"capabilities":["a","a"]})", "pid 4321, port 19840, 2 capabilities, started 1"},
      {"{" + kHead + "}", "pid 4321, port 19840, 0 capabilities, started 1"},
      {"{" + kHead + R"(,"capabilities":null})", "error: invalid type: null, expected a sequence"},
      {"{" + kHead + R"(,"capabilities":["a",1]})",
       "error: invalid type: integer `1`, expected a string"},
      // Unknown keys are skipped whatever they hold; a key in another case is one of them.
      {R"({"later":{"a":[1,{"b":null}]},)" + kHead + "}", "pid 4321, port 19840, 0 capabilities, started 1"},
      {"{" + std::string(kHead).replace(kHead.find("\"port\""), 6, "\"Port\"") + "}",
       "error: missing field `port`"},
      {"{" + kHead + R"(,"pid":4321})", "error: duplicate field `pid`"},
      {"{" + std::string(kHead).replace(kHead.find("19840,"), 5, "19840.0") + "}",
       "error: invalid type: floating point `19840.0`, expected u16"},
      {"{" + std::string(kHead).replace(kHead.find("19840,"), 5, "65536") + "}",
       "error: invalid value: integer `65536`, expected u16"},
      {"{" + std::string(kHead).replace(kHead.find("4321"), 4, "-1") + "}",
       "error: invalid value: integer `-1`, expected u32"},
      {"{" + std::string(kHead).replace(kHead.find("\"version\":1"), 11, "\"version\":\"1\"") + "}",
       "error: invalid type: string \"1\", expected u16"},
      {"{" + std::string(kHead).replace(kHead.find("\"version\":1"), 11, "\"version\":1e0") + "}",
       "error: invalid type: floating point `1.0`, expected u16"},
      {"{" + std::string(kHead).replace(kHead.find("\"started_unix_ms\":1"), 19, "\"started_unix_ms\":1.7e12") + "}",
       "error: invalid type: floating point `1700000000000.0`, expected u64"},
      {"{" + std::string(kHead).replace(kHead.find("\"started_unix_ms\":1"), 19,
                                        "\"started_unix_ms\":18446744073709551615") + "}",
       "pid 4321, port 19840, 0 capabilities, started 18446744073709551615"},
      // The first required member in table order is named.
      {R"({"version":1,"pid":2})", "error: missing field `contract`"},
      {R"(["c",1,"i",4321,"s","p","b",19840,"e","cs",3])", "pid 4321, port 19840, 0 capabilities, started 3"},
      {R"(["c",1,"i",4321,"s","p","b",19840,"e","cs",3,["x"]])", "pid 4321, port 19840, 1 capabilities, started 3"},
      {R"(["c",1,"i",4321,"s","p","b",19840,"e","cs"])",
       "error: invalid length 10, expected struct OwnerMetadata with 12 elements"},
      {R"(["c",1,"i",4321,"s","p","b",19840,"e","cs",3,[],4])", "error: trailing characters"},
      {"{" + kHead + "} {}", "error: trailing characters"},
      {" \t\r\n{" + kHead + "} \n", "pid 4321, port 19840, 0 capabilities, started 1"},
      {"", "error: EOF while parsing a value"},
      {"\xef\xbb\xbf{" + kHead + "}", "error: expected value"},
      {"{" + kHead + ",}", "error: trailing comma"},
      {"5", "error: invalid type: integer `5`, expected struct OwnerMetadata"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(read_outcome(input), expected) << input;
  // The text ends with where reading stopped.
  EXPECT_EQ(owner_metadata_from_json("{\"version\":1,\n\"pid\":2}").error().text(),
            "missing field `contract` at line 2 column 8");
}

TEST(OwnerRecordJson, WriterFormAndBound) {
  const auto written = owner_metadata_to_json(written_by_the_daemon());
  ASSERT_TRUE(written.has_value());
  // Together the two checks fix the two-space indent, the member order at the start, one
  // capability per line and the final newline.
  EXPECT_TRUE(written->starts_with("{\n  \"contract\": \"brindlex.daemon.owner\",\n  \"version\": 1,\n")) << *written;
  EXPECT_TRUE(written->ends_with("\n    \"midi_clock_v1\",\n    \"preset_index_v2\"\n  ]\n}\n")) << *written;
  EXPECT_EQ(owner_metadata_from_json(*written), written_by_the_daemon());

  OwnerMetadata bare = written_by_the_daemon();
  bare.capabilities.clear();
  // An empty list is still written, as `[]` on one line.
  EXPECT_TRUE(owner_metadata_to_json(bare)->ends_with("  \"started_unix_ms\": 1700000000000,\n  \"capabilities\": []\n}\n"));

  // Exactly the bound is written; one byte more is refused.
  bare.profile.clear();
  // The profile was emptied first, so the measured size counts none of it, and each added 'p'
  // needs no escape and costs one byte. Measuring with the old profile in place would end short of
  // the bound by that profile's length.
  bare.profile.assign(kOwnerMetadataMaxBytes - owner_metadata_to_json(bare)->size(), 'p');
  EXPECT_EQ(owner_metadata_to_json(bare)->size(), kOwnerMetadataMaxBytes);
  // Moves the record from exactly the bound to one byte over it.
  bare.profile += 'p';
  const auto refused = owner_metadata_to_json(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "metadata exceeds the 16384-byte bound");
}

TEST(OwnerRecordJson, CapabilityListAndDocument) {
  // Deliberately out of alphabetical order: the list keeps the order it is given.
  const std::string_view two[] = {"b", "a"};
  EXPECT_EQ(json::value_to_json(capability_list_to_json(two)), R"(["b","a"])");
  // The whole text is compared, so adding, renaming or reordering a capability means changing this
  // string as well.
  EXPECT_EQ(capability_document(),
            R"({"capabilities":["correlated_preset_jobs_v1","live_topology_v1","midi_patterns_v1","midi_multibar_v1",)"
            R"("midi_fine_v2","musical_feedback_v1","daw_transport_v1","midi_window_v1","midi_clock_v1","preset_index_v2"],)"
            R"("schema_version":1})");
}

}  // namespace
}  // namespace brindlex::plugin_bridge
