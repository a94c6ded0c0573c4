// One table test over the golden case files: each input is refused, or reads and is written as
// exactly the canonical record-written and map-written texts, and each of those texts reads back as
// a value that is written the same way again. (Not always an equal value: a pattern's 4/4 meter is
// left out when written and reads back as none.)

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "corpus.hpp"
#include "corpus_types.hpp"

namespace brindlex::remote_relay {
namespace {

std::string problems_of(const corpus::ReadAndWrite& read_and_write, const corpus::Case& c) {
  const auto written = read_and_write(c.input);
  if (c.refused) return written ? "read, but must be refused" : "";
  if (!written) return "refused";
  std::string problems;
  if (written->record != c.record) problems += "record text is " + written->record.value_or("-") + "; ";
  if (written->map != c.map) problems += "map text is " + written->map.value_or("-") + "; ";
  for (const auto& text : {written->record, written->map}) {
    if (!text) continue;
    const auto again = read_and_write(*text);
    if (!again) {
      problems += "written text does not read back: " + *text + "; ";
    } else if (*again != *written) {
      problems += "written text reads back as another value: " + *text + "; ";
    }
  }
  return problems;
}

TEST(RelayCorpus, EveryCaseReadsAndWritesAsRecorded) {
  const auto cases = corpus::load_all(BRINDLEX_RELAY_CORPUS_DIR);
  ASSERT_FALSE(cases.empty());
  std::map<std::string, int> read_per_type;
  std::map<std::string, int> refused_per_type;
  for (const auto& c : cases) {
    const auto type = corpus::types().find(c.type);
    ASSERT_NE(type, corpus::types().end()) << c.file << ":" << c.line << ": no table for type `" << c.type << "`";
    EXPECT_EQ(problems_of(type->second, c), "") << c.file << ":" << c.line << ": " << c.input;
    ++(c.refused ? refused_per_type : read_per_type)[c.type];
  }
  // Each type has cases that read as well as cases that are refused.
  for (const auto& [type, forms] : corpus::types()) {
    EXPECT_GT(read_per_type[type], 0) << type;
    EXPECT_GT(refused_per_type[type], 0) << type;
  }
}

}  // namespace
}  // namespace brindlex::remote_relay
