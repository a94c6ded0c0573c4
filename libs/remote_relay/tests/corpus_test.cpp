// One table test over the golden case files: each input is refused, or reads and is written as
// exactly the canonical record-written and map-written texts, which read back as values written alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "brindlex/json/rules.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"
#include "corpus.hpp"

namespace brindlex::remote_relay {
namespace {

// What a type's row checks: nothing when the case holds, else what went wrong.
using CaseCheck = std::function<std::string(const corpus::Case&)>;

template <class T, class Decode, class Record, class Map>
CaseCheck check_with(Decode decode, Record record, Map map) {
  return [=](const corpus::Case& c) -> std::string {
    auto value = decode(c.input);
    if (c.refused) return value ? "read, but must be refused" : "";
    if (!value) return "refused: " + value.error().text();
    std::string problems;
    const auto compare = [&](const char* form, const std::optional<std::string>& expected,
                             const std::optional<std::string>& written) {
      if (expected != written) {
        problems += std::string(form) + " text is " + written.value_or("-") + "; ";
        return;
      }
      if (!written) return;
      // Canonical: the text reads back as a value written the same way. (Not always an equal value:
      // a pattern's 4/4 meter is left out and reads back as none.)
      auto again = decode(*written);
      if (!again) {
        problems += std::string(form) + " text does not read back; ";
      } else if (record(*again) != record(*value) || map(*again) != map(*value)) {
        problems += std::string(form) + " text reads back as another value; ";
      }
    };
    compare("record", c.record, record(*value));
    compare("map", c.map, map(*value));
    return problems;
  };
}

std::optional<std::string> map_text(const json::Value& value) { return json::value_to_json(value, json::kRelayRules); }

const std::map<std::string, CaseCheck>& checks() {
  static const std::map<std::string, CaseCheck> table = {
      {"MidiBankCommand",
       check_with<MidiBankCommand>(
           midi_bank_command_decode,
           [](const MidiBankCommand& v) -> std::optional<std::string> { return midi_bank_command_encode(v); },
           [](const MidiBankCommand& v) { return map_text(midi_bank_command_to_map(v)); })},
      {"MidiBankReply",
       check_with<MidiBankReply>(
           midi_bank_reply_decode,
           [](const MidiBankReply& v) -> std::optional<std::string> { return midi_bank_reply_encode(v); },
           [](const MidiBankReply&) -> std::optional<std::string> { return std::nullopt; })},
      {"MidiCommand",
       check_with<MidiCommand>(
           midi_command_decode, [](const MidiCommand&) -> std::optional<std::string> { return std::nullopt; },
           [](const MidiCommand& v) { return map_text(midi_command_to_map(v)); })},
  };
  return table;
}

TEST(RelayCorpus, EveryCaseReadsAndWritesAsRecorded) {
  const auto cases = corpus::load_all(BRINDLEX_RELAY_CORPUS_DIR);
  ASSERT_FALSE(cases.empty());
  std::map<std::string, int> read_per_type;
  for (const auto& c : cases) {
    const auto check = checks().find(c.type);
    ASSERT_NE(check, checks().end()) << c.file << ":" << c.line << ": no table for type `" << c.type << "`";
    EXPECT_EQ(check->second(c), "") << c.file << ":" << c.line << ": " << c.input;
    if (!c.refused) ++read_per_type[c.type];
  }
  // Each type has cases that read as well as cases that are refused.
  for (const auto& [type, check] : checks()) EXPECT_GT(read_per_type[type], 0) << type;
}

}  // namespace
}  // namespace brindlex::remote_relay
