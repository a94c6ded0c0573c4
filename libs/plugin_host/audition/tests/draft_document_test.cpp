/*
 * Pins the JSON form of a draft's header document: the exact bytes it is written as, and which
 * texts read back into it. A round trip joins the writing and reading sides, and a table then
 * walks through accepted and refused texts. The decoder checks shape and number ranges only, so a
 * schema of 2 still decodes here and it is the store that turns it down.
 */
#include "brindlex/plugin_host/audition/draft_document.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace brindlex::plugin_host::audition {
namespace {

TEST(DraftDocument, WritesTheDocumentsExactBytes) {
  // Doubles keep a decimal point (4.0) while integers have none, and the empty tempo list is still
  // written, as [].
  DraftHeader header{1, "Pad", Phrase{1, 4.0, 120.0, 4, 4, {{0.0, 3, {144, 60, 100}}, {1.0, 3, {128, 60, 0}}}, {}}};
  EXPECT_EQ(draft_header_to_json(header),
            R"({"schema":1,"name":"Pad","phrase":{"schema":1,"length":4.0,"tempo":120.0,"numerator":4,"denominator":4,)"
            R"("events":[{"beat":0.0,"size":3,"data":[144,60,100]},{"beat":1.0,"size":3,"data":[128,60,0]}],"tempos":[]}})");
  // An absent phrase is written as null, not left out.
  EXPECT_EQ(draft_header_to_json(DraftHeader{1, "Pad", std::nullopt}), R"({"schema":1,"name":"Pad","phrase":null})");
  EXPECT_EQ(audition_draft_to_json(1, "A", std::nullopt), R"({"schema":1,"name":"A","phrase":null})");
  EXPECT_EQ(audition_draft_to_json(1, "A", std::nullopt).size(), 37U);
  EXPECT_EQ(audition_draft_to_json(1, "Pad", header.phrase), draft_header_to_json(header));
  auto back = draft_header_from_json(draft_header_to_json(header));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, header);
}

TEST(DraftDocument, ReadsOnlyWhatItsRecordsHold) {
  const std::string phrase_head = R"({"schema":1,"length":4,"tempo":120,"numerator":4,"denominator":4,"events":[)";
  auto with_event = [&](const std::string& event) {
    return R"({"schema":1,"name":"x","phrase":)" + phrase_head + event + "]}}";
  };
  struct Case {
    std::string text;
    bool decodes;
  };
  // Keys may come in any order, records may be positional arrays, and phrase may be missing.
  // Refused are data of 2 or 4 bytes, numbers past their field (256 for a byte, 65536 for the
  // numerator), a schema of -1 or 1.0, a missing name or events, and an unknown key at the top, in
  // an event or in a tempo.
  const Case cases[] = {
      {R"({"schema":1,"name":"x"})", true},
      {R"({"name":"x","schema":1,"phrase":null})", true},
      {R"({"schema":2,"name":"x"})", true},
      {R"([1,"x",null])", true},
      {with_event(R"({"beat":0,"size":3,"data":[144,60,100]})"), true},
      {with_event(R"([0.5,3,[144,60,100]])"), true},
      {with_event(R"({"beat":0,"size":3,"data":[144,60]})"), false},
      {with_event(R"({"beat":0,"size":3,"data":[144,60,100,1]})"), false},
      {with_event(R"({"beat":0,"size":3,"data":[144,60,256]})"), false},
      {with_event(R"({"beat":0,"size":256,"data":[144,60,100]})"), false},
      {with_event(R"({"beat":0,"size":3,"data":[144,60,100],"velocity":1})"), false},
      {R"({"schema":1,"name":"x","phrase":{"schema":1,"length":4,"tempo":120,"numerator":4,"denominator":4}})", false},
      {R"({"schema":1,"name":"x","phrase":{"schema":1,"length":4,"tempo":120,"numerator":65536,"denominator":4,"events":[]}})", false},
      {R"({"schema":-1,"name":"x"})", false},
      {R"({"schema":1.0,"name":"x"})", false},
      {R"({"schema":1})", false},
      {R"({"schema":1,"name":"x","extra":0})", false},
      {R"({"schema":1,"name":"x","phrase":{"schema":1,"length":4,"tempo":120,"numerator":4,"denominator":4,"events":[],"tempos":[{"beat":0,"bpm":90,"x":1}]}})", false},
  };
  for (const Case& c : cases) {
    auto decoded = draft_header_from_json(c.text);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.text << (decoded ? "" : " : " + decoded.error().text());
  }
  // The phrase here has no tempos key, which reads as an empty list, whereas leaving out events is
  // refused above.
  auto no_tempos = draft_header_from_json(with_event(R"({"beat":0,"size":3,"data":[144,60,100]})"));
  ASSERT_TRUE(no_tempos.has_value());
  ASSERT_TRUE(no_tempos->phrase.has_value());
  EXPECT_TRUE(no_tempos->phrase->tempos.empty());
  EXPECT_EQ(no_tempos->phrase->length, 4.0);
  auto short_data = draft_header_from_json(with_event(R"({"beat":0,"size":3,"data":[144]})"));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_NE(short_data.error().text().find("expected an array of length 3"), std::string::npos) << short_data.error().text();
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
