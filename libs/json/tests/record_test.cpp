/*
 * Checks how C++ records, tagged variants, enumerations, identifiers and maps are decoded from
 * JSON and encoded again. Most tests feed short texts to from_json and compare the value, or the
 * exact error text with its position, through error_of. Others go by way of a value tree with
 * to_value and from_value, where errors carry no position. The last part decodes the same texts
 * directly and through a tree and demands equal results, first for chosen texts and then for
 * thousands of randomly damaged ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/json/codec.hpp"
#include "record_test_types.hpp"

namespace brindlex::json::record_test {

// Success gives the marker "<decoded>", so an input that should have failed shows up as a text
// mismatch. Comparing the whole text pins the position as well as the wording.
template <class T>
std::string error_of(std::string_view text, const Rules& rules = kPluginRules) {
  auto decoded = from_json<T>(text, rules);
  return decoded ? std::string("<decoded>") : decoded.error().text();
}

struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST(Record, ObjectAndSequenceFormsDecodeAlike) {
  // The object lists its members in reverse, while the array must follow the declared order x,
  // label, weight, bytes.
  const Point full{5, "a", 2, {0, 127, 255}};
  EXPECT_EQ(from_json<Point>(R"({"bytes":[0,127,255],"weight":2,"label":"a","x":5})"), full);
  EXPECT_EQ(from_json<Point>(R"([5,"a",2,[0,127,255]])"), full);
  // Defaulted fields may be left off the end; an optional one still needs its element.
  EXPECT_EQ(from_json<Point>("[5,null]"), (Point{5, std::nullopt, 1, {}}));
  // For an optional member, null and absence mean the same.
  EXPECT_EQ(from_json<Point>(R"({"x":5,"label":null})"), from_json<Point>(R"({"x":5})"));
}

TEST(Record, ErrorTextsAndPositions) {
  // The column shows when a fault is noticed. A wrong scalar is reported at its last character and
  // a wrong container at its opening bracket. A duplicate key is reported at the colon after it,
  // and a missing field at the closing brace, since until then it could still come. Numbers are
  // quoted as decoded, not as written, so 1e2 appears as 100.0.
  const ErrorCase cases[] = {
      {"{}", "missing field `x` at line 1 column 2"},
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 11"},
      {"[5]", "invalid length 1, expected struct Point with 4 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Point with 4 elements at line 1 column 2"},
      {"[5,null,2,[],9]", "trailing characters at line 1 column 14"},
      {"[5,null,2,[],]", "trailing comma at line 1 column 14"},
      {R"({"x":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"x":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"x":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"x":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 8"},
      {R"({"x":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"x":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 25"},
      {R"({"x":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 8"},
      {R"({"x":null})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"x":1,"label":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"x":1,"weight":null})", "invalid type: null, expected u8 at line 1 column 20"},
      {R"({"x":1,"bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 19"},
      {R"({"x":1,"bytes":{}})", "invalid type: map, expected a sequence at line 1 column 16"},
      {"true", "invalid type: boolean `true`, expected struct Point at line 1 column 4"},
      {"\"p\\n\\u0001\"", "invalid type: string \"p\\n\\u{1}\", expected struct Point at line 1 column 11"},
      {R"({"x":1} x)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Point>(c.input), c.expected) << c.input;
}

TEST(Record, UnknownKeysAreSkippedWholeOrRefused) {
  // Names are matched by case, so "X" is unknown here. Unknown members are passed over with all
  // they contain, and repeating one is no error, unlike repeating a known field.
  EXPECT_EQ(from_json<Point>(R"({"X":1,"x":2,"u":{"a":[1,{"b":2}]},"u":3})"), (Point{2, std::nullopt, 1, {}}));
  // The same kind of extra member is an error for a type that refuses unknown fields, reported at
  // the colon after the key.
  EXPECT_EQ(error_of<Strict>(R"({"name":"a","extra":1})"), "unknown field `extra`, expected `name` at line 1 column 20");
  EXPECT_EQ(error_of<Strict>(R"({"Name":"a"})"), "unknown field `Name`, expected `name` at line 1 column 8");
  EXPECT_EQ(error_of<Request>(R"({"ticket":1})"),
            "unknown field `ticket`, expected one of `correlation`, `request_id`, `operation` at line 1 column 10");
  // A skipped string is still checked, at every place of its blocks.
  for (std::size_t at = 0; at < 150; ++at) {
    // Even a value nobody reads must be valid JSON: a raw control byte and a byte that is not
    // UTF-8 both fail the whole decode.
    for (const char refused : {'\x01', '\xff'}) {
      std::string skipped(150, 'a');
      skipped[at] = refused;
      EXPECT_FALSE(from_json<Point>(R"({"x":2,"u":")" + skipped + R"("})").has_value()) << at;
    }
    std::string clean(150, 'a');
    clean[at] = '"';
    // The quote was written at this place first; the backslash goes in front of it, so the string
    // holds an escaped quote and grows to 151 bytes.
    clean.insert(at, 1, '\\');
    // x comes after the skipped string, so it is found only if the skip ended at the true closing
    // quote and not at the escaped one.
    EXPECT_EQ(from_json<Point>(R"({"u":")" + clean + R"(","x":2})"), (Point{2, std::nullopt, 1, {}})) << at;
  }
}

TEST(Record, IntegerBoundsOfEveryWidth) {
  struct Widths {
    std::uint8_t u8 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
  };
  // Each limit is tried with the last value that fits, and in most cases with the next one: 255
  // decodes as u8, 256 does not.
  EXPECT_EQ(from_json<std::uint8_t>("255"), 255);
  EXPECT_EQ(error_of<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(from_json<std::int32_t>("-2147483648"), -2147483648);
  EXPECT_EQ(error_of<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(from_json<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(from_json<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // This is 2^63, one above the largest i64. It still parses as an unsigned integer, so the
  // complaint is about the value and not the type.
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // A whole number is accepted where a double is wanted, but a number inside quotes is not.
  EXPECT_EQ(from_json<double>("3"), 3.0);
  EXPECT_EQ(from_json<double>("-7"), -7.0);
  EXPECT_EQ(error_of<double>("\"3\""), "invalid type: string \"3\", expected f64 at line 1 column 3");
  EXPECT_EQ(error_of<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(Tagged, TagMayStandAnywhere) {
  const Operation list = List{40};
  // The offset arrives before the tag says which variant it belongs to, so the decoder cannot
  // simply read the members in one pass.
  EXPECT_EQ(from_json<Operation>(R"({"offset":40,"kind":"list"})"), list);
  EXPECT_EQ(from_json<Operation>(R"({"kind":"list","offset":40})"), list);
  // In the array form the tag is the first element and the fields follow it.
  EXPECT_EQ(from_json<Operation>(R"(["list",40])"), list);
  // Inspect passes over members it does not know; the table in the next test shows Nothing
  // refusing them.
  EXPECT_EQ(from_json<Operation>(R"({"kind":"inspect","foo":[1,2]})"), Operation(Inspect{}));
  EXPECT_EQ(from_json<Operation>(R"(["inspect"])"), Operation(Inspect{}));
  EXPECT_EQ(from_json<Operation>(R"({"kind":"nothing"})"), Operation(Nothing{}));
}

TEST(Tagged, ErrorTextsAndPositions) {
  // A fault in the tag is reported where the tag stands, but one in the variant's fields at the
  // end of the whole value: the offset -1 ends in column 26 and the error names 27, the closing
  // brace. Array lengths leave out the tag, so ["list",40,1] has length 2 where 1 is expected.
  const ErrorCase cases[] = {
      {R"({"kind":"list","kind":"list"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"offset":1})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"List"})", "unknown variant `List`, expected one of `inspect`, `list`, `save`, `nothing` at line 1 column 14"},
      {R"({"kind":"nothing","x":1})", "unknown field `x`, there are no fields at line 1 column 24"},
      {R"({"kind":"list","offset":0,"foo":1})", "unknown field `foo`, expected `offset` at line 1 column 34"},
      {R"({"kind":"list"})", "missing field `offset` at line 1 column 15"},
      {R"({"kind":"list","offset":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"(["inspect",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 13"},
      {R"(["list",40,1])", "invalid length 2, expected 1 element in sequence at line 1 column 13"},
      {R"(["save"])", "invalid length 0, expected struct variant Operation::Save with 1 element at line 1 column 8"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"("inspect")", "invalid type: string \"inspect\", expected internally tagged enum Operation at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Operation>(c.input), c.expected) << c.input;
}

TEST(Tagged, InsideABufferedValueTheTagMayBeAnIndex) {
  // Index 1 selects the second variant, list. The operation stands inside another tagged value
  // here; read directly from text, as in the table above, a numeric tag is refused.
  EXPECT_EQ(from_json<Outer>(R"({"operation":{"kind":1,"offset":3},"type":"wrap"})"), Outer(Wrap{List{3}}));
  EXPECT_EQ(from_json<Outer>(R"(["wrap",[0]])"), Outer(Wrap{Inspect{}}));
  // There are four variants, so 3 is the last valid index. The column is that of the outer closing
  // brace, not of the 4.
  EXPECT_EQ(error_of<Outer>(R"({"type":"wrap","operation":{"kind":4}})"),
            "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 38");
  // A negative number is no index at all, so this is a type error and not a range error.
  EXPECT_EQ(error_of<Outer>(R"({"type":"wrap","operation":{"kind":-1}})"),
            "invalid type: integer `-1`, expected variant identifier at line 1 column 39");
  // The outermost tag is read straight from the text, where an index is not accepted.
  EXPECT_EQ(error_of<Outer>(R"({"type":0})"), "invalid type: integer `0`, expected variant identifier at line 1 column 9");
  // A tagged value read from a tree is buffered, so the index is accepted at its top too.
  auto tree = parse_value(R"({"kind":2,"name":"x"})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(from_value<Operation>(*tree), Operation(Save{"x"}));
  auto bad = parse_value(R"({"kind":2})");
  ASSERT_TRUE(bad.has_value());
  // The tree has no positions, so the error text ends without a line and column.
  EXPECT_EQ(from_value<Operation>(*bad).error().text(), "missing field `name`");
}

TEST(Enumeration, NameOrSingleMemberObject) {
  EXPECT_EQ(from_json<Color>(R"("green")"), Color::green);
  // The object form names the enumerator by its single key, and the value must be null under the
  // default rules.
  EXPECT_EQ(from_json<Color>(R"({"blue":null})"), Color::blue);
  // The relay rules also accept an empty object as the value.
  EXPECT_EQ(from_json<Color>(R"({"blue":{}})", kRelayRules), Color::blue);
  // A second key is reported at its colon, column 19, as soon as it is seen. An empty object fails
  // at its closing brace.
  const ErrorCase cases[] = {
      {R"("Red")", "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 5"},
      {R"({"blue":{}})", "invalid type: map, expected unit variant Color::blue at line 1 column 9"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"red":null,"blue":null})", "invalid value: map, expected map with a single key at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Color>(c.input), c.expected) << c.input;
  // Even under the relay rules the object must be empty: the error comes at the colon after its
  // first key, column 13, and not at the opening brace as under the default rules.
  EXPECT_EQ(error_of<Color>(R"({"blue":{"a":1}})", kRelayRules),
            "invalid type: map, expected unit variant Color::blue at line 1 column 13");
}

// A quiet type or member keeps the input out of its error messages, which still name the kind of
// value, what was expected and the position.
TEST(Echo, QuietMembersNameTheKindButNeverQuoteTheInput) {
  const std::string secret = "c0ffee15c0ffee15";
  // Supplies the members that follow id, so that the bad id is the one fault in the input.
  const std::string tail = R"(,"ticket":"t","operation":{"kind":"inspect"}})";
  // Quietness covers everything below the record: unknown keys, unknown variant names and values
  // inside the nested operation are left unquoted too. Names from the type itself, such as the
  // list of known fields, are still shown.
  const ErrorCase sealed[] = {
      {"\"" + secret + "\"", "invalid type: string, expected struct Sealed at line 1 column 18"},
      {R"({"id":")" + secret + "\"" + tail, "invalid type: string, expected u32 at line 1 column 24"},
      {R"({"id":4294967296)" + tail, "invalid value: integer, expected u32 at line 1 column 16"},
      {R"({"id":-5)" + tail, "invalid value: integer, expected u32 at line 1 column 8"},
      {R"({"id":1.5)" + tail, "invalid type: floating point, expected u32 at line 1 column 9"},
      {R"({"id":true)" + tail, "invalid type: boolean, expected u32 at line 1 column 10"},
      {R"({")" + secret + R"(":1})", "unknown field, expected one of `id`, `ticket`, `operation`, `color` at line 1 column 20"},
      {R"({"id":1,"ticket":"t","operation":{"kind":")" + secret + R"("}})",
       "unknown variant, expected one of `inspect`, `list`, `save`, `nothing` at line 1 column 59"},
      {R"({"id":1,"ticket":"t","operation":{"kind":"save","name":)" + std::string("12345") + "}}",
       "invalid type: integer, expected a string at line 1 column 61"},
      {R"({"id":1,"ticket":"t","operation":")" + secret + R"("})",
       "invalid type: string, expected internally tagged enum Operation at line 1 column 51"},
      {R"({"id":1,"ticket":"t","operation":{"kind":"inspect"},"color":")" + secret + R"("})",
       "unknown variant, expected one of `red`, `green`, `blue` at line 1 column 78"},
      {R"({"id":1,"ticket":55,"operation":{"kind":"inspect"}})", "invalid type: integer, expected a string at line 1 column 19"},
      {R"([")" + secret + R"(","t",["inspect"]])", "invalid type: string, expected u32 at line 1 column 19"},
  };
  for (const auto& c : sealed) {
    const std::string text = error_of<Sealed>(c.input);
    EXPECT_EQ(text, c.expected) << c.input;
    // Checked apart from the expected text, so that a careless edit of the table cannot let the
    // value slip into a message.
    EXPECT_EQ(text.find(secret), std::string::npos) << c.input;
  }
  // Here quietness belongs to single members: a wrong user is quoted, while secret and grant are
  // not. Within grant it reaches the keys of the nested record as well.
  const ErrorCase login[] = {
      {R"({"user":5,"secret":"s","grant":{"name":"n"}})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"user":"u","secret":12345,"grant":{"name":"n"}})", "invalid type: integer, expected a string at line 1 column 26"},
      {R"({"user":"u","secret":"s","grant":")" + secret + R"("})", "invalid type: string, expected struct Strict at line 1 column 51"},
      {R"({"user":"u","secret":"s","grant":{")" + secret + R"(":1}})",
       "unknown field, expected `name` at line 1 column 53"},
      // Echo comes back once the quiet member is read.
      {R"({"user":"u","secret":"s","grant":{"name":"n"},"extra":1})",
       "unknown field `extra`, expected one of `user`, `secret`, `grant` at line 1 column 54"},
  };
  for (const auto& c : login) EXPECT_EQ(error_of<Login>(c.input), c.expected) << c.input;
  // A quiet record decodes and writes as any other.
  const Sealed value{7, "t", List{3}, Color::blue};
  EXPECT_EQ(from_json<Sealed>(to_json(value)), value);
  EXPECT_EQ(from_value<Sealed>(*parse_value(to_json(value))), value);
  // Decoding from a tree must keep the same silence; the message differs from the text form just
  // by the missing position.
  auto tree = parse_value(R"({"id":")" + secret + R"(","ticket":"t","operation":["inspect"]})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(from_value<Sealed>(*tree).error().text(), "invalid type: string, expected u32");
}

TEST(Untagged, FirstAlternativeThatDecodesWins) {
  // 7 fits the eight-bit alternative. A string cannot, so the enumeration gets its turn.
  EXPECT_EQ(from_json<Controller>("7"), Controller(std::uint8_t{7}));
  EXPECT_EQ(from_json<Controller>(R"("pitch_bend")"), Controller(Bend::pitch_bend));
  // Each input fails every alternative: 256 is too large for u8, 1.5 is no integer, and "Bend" is
  // the name of no enumerator.
  for (const char* input : {R"("Bend")", "256", "1.5", "{}", "null"}) {
    // rfind with position 0 tests for a prefix, so the column may differ from input to input.
    EXPECT_EQ(error_of<Controller>(input).rfind("data did not match any variant of untagged enum Controller at line 1", 0), 0u)
        << input;
  }
  EXPECT_EQ(to_json(Controller(Bend::pitch_bend)), R"("pitch_bend")");
  EXPECT_EQ(to_json(Controller(std::uint8_t{64})), "64");
}

TEST(Identifiers, EveryTextFormReadsTheSameAndWritesCanonical) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper or lower case, with or without hyphens, in braces, or as a URN: all must give the same
  // identifier, written back in lower case with hyphens.
  for (const std::string form : {"6BA7B8109DAD11D180B400C04FD430C8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                 "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto ids = from_json<Ids>(R"({"id":")" + form + R"(","identity":")" + form + R"("})");
    ASSERT_TRUE(ids.has_value()) << form;
    EXPECT_EQ(to_json(*ids), R"({"id":")" + canonical + R"(","identity":")" + canonical + R"("})");
  }
  // The id is one digit short. The identity is wrong too, but the error in id, which comes first,
  // is the one reported.
  EXPECT_EQ(error_of<Ids>(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c","identity":1})").rfind("UUID parsing failed: ", 0), 0u);
  EXPECT_EQ(error_of<Ids>(R"({"id":[1,2]})"), "invalid type: sequence, expected a formatted UUID string at line 1 column 7");
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_TRUE(from_json<base::Uuid>("\"" + nil + "\"").has_value());
  // Both members hold the nil identifier, yet the error points at column 94, the closing quote of
  // identity. So id accepts nil and identity does not.
  EXPECT_EQ(error_of<Ids>(R"({"id":")" + nil + R"(","identity":")" + nil + R"("})"),
            "invalid value: string \"" + nil + "\", expected a non-nil UUID at line 1 column 94");
}

TEST(Identifiers, MapsKeyedByIdentifierWriteKeysInOrder) {
  // The keys stand in descending order and in two different forms, one in braces with capitals and
  // one without hyphens.
  const std::string input =
      R"({"id":"00000000-0000-0000-0000-000000000002","identity":"00000000-0000-0000-0000-000000000001",)"
      R"("by_id":{"{00000000-0000-0000-0000-0000000000FF}":2,"00000000000000000000000000000001":1}})";
  auto ids = from_json<Ids>(input);
  ASSERT_TRUE(ids.has_value());
  // Keys come out in canonical form and in the order of the identifiers, 01 before ff, whatever
  // order they were read in.
  EXPECT_EQ(to_json(*ids),
            R"({"id":"00000000-0000-0000-0000-000000000002","identity":"00000000-0000-0000-0000-000000000001",)"
            R"("by_id":{"00000000-0000-0000-0000-000000000001":1,"00000000-0000-0000-0000-0000000000ff":2}})");
}

TEST(Encoding, DeclaredOrderTagFirstAndWriteModes) {
  // An unset label is still written as null, while weight at its default of 1 and an empty bytes
  // are left out. The next line shows both once they hold something else.
  EXPECT_EQ(to_json(Point{5, std::nullopt, 1, {}}), R"({"x":5,"label":null})");
  EXPECT_EQ(to_json(Point{5, "a\n", 9, {0, 127, 255}}), R"({"x":5,"label":"a\n","weight":9,"bytes":[0,127,255]})");
  // The unset correlation is left out altogether, unlike the label of Point, which is written as
  // null.
  EXPECT_EQ(to_json(Request{std::nullopt, 7, List{40}}), R"({"request_id":7,"operation":{"kind":"list","offset":40}})");
  EXPECT_EQ(to_json(Request{"c", 7, Inspect{}}), R"({"correlation":"c","request_id":7,"operation":{"kind":"inspect"}})");
  EXPECT_EQ(to_json(Operation(Nothing{})), R"({"kind":"nothing"})");
  EXPECT_EQ(to_json(Color::blue), R"("blue")");
  // These are 2^128 - 1 and -(2^100), both far outside 64 bits, and they must appear with every
  // digit.
  EXPECT_EQ(to_json(Wide{~UInt128{0}, -(Int128{1} << 100)}),
            R"({"modified":340282366920938463463374607431768211455,"delta":-1267650600228229401496703205376})");
  // Map writing: the same record as a tree writes its members, the tag too, in name order.
  EXPECT_EQ(value_to_json(to_value(Request{"c", 7, Save{"n"}})),
            R"({"correlation":"c","operation":{"kind":"save","name":"n"},"request_id":7})");
}

TEST(Encoding, LossyTextIsWrittenWithReplacements) {
  // 0xff is never valid, and 0xc3 lacks its second byte because a slash follows; each becomes one
  // replacement character, ef bf bd. The complete pair c3 a9 stays as it is.
  EXPECT_EQ(to_json(Origin{"/tmp/a\xff\xc3/\xc3\xa9\n"}), "{\"path\":\"/tmp/a\xef\xbf\xbd\xef\xbf\xbd/\xc3\xa9\\n\"}");
  // The replacement is permanent: reading back gives the replacement character and not the
  // original byte. Valid text, as on the next line, returns unchanged.
  EXPECT_EQ(from_json<Origin>(to_json(Origin{"a\xff"})), Origin{"a\xef\xbf\xbd"});
  EXPECT_EQ(from_json<Origin>(to_json(Origin{"\xc3\xa9\t\""})), Origin{"\xc3\xa9\t\""});
  EXPECT_EQ(error_of<Origin>(R"({"path":5})"), "invalid type: integer `5`, expected a string at line 1 column 9");
}

TEST(Encoding, RoundTripsInEveryForm) {
  // Covers the largest 32-bit and 64-bit values, text that needs escapes, and an empty
  // correlation, which must stay distinct from an unset one.
  const Request requests[] = {{std::nullopt, 0, Inspect{}}, {"c", 4294967295u, List{18446744073709551615u}},
                              {"\xc3\xa9\t\"", 1, Save{"\x01/"}}, {"", 2, Nothing{}}};
  for (const auto& request : requests) {
    const std::string text = to_json(request);
    EXPECT_EQ(from_json<Request>(text), request) << text;
    // The same text is also taken through a value tree, which must give the same record as
    // decoding it directly.
    EXPECT_EQ(from_value<Request>(*parse_value(text)), request) << text;
    // Reader and writer must use the same rules for the trip back.
    EXPECT_EQ(from_json<Request>(to_json(request, kRelayRules), kRelayRules), request) << text;
  }
  // The top bit alone, read as signed, is -2^127, the smallest Int128. Its magnitude does not fit
  // the signed type, so it tries the writer's negation.
  const Wide wide{~UInt128{0}, static_cast<Int128>(UInt128{1} << 127)};
  EXPECT_EQ(from_json<Wide>(to_json(wide)), wide);
  EXPECT_EQ(error_of<Wide>(R"({"modified":-1,"delta":0})"), "invalid value: integer `-1`, expected u128 at line 1 column 14");
  // This is 2^128, one more than fits. Such a number is read as floating, so the error is about
  // the type.
  EXPECT_EQ(error_of<Wide>(R"({"modified":340282366920938463463374607431768211456,"delta":0})"),
            "invalid type: floating point `3.402823669209385e38`, expected u128 at line 1 column 51");
}

TEST(Rules, OwnValuesConvertToTreesWhateverTheirDepth) {
  Holder holder;
  Value* inner = &holder.payload;
  // Each step adds one element and moves into it, which nests the payload 200 levels deep, beyond
  // the 127 that parsing allows.
  for (int i = 0; i < 200; ++i) inner = &inner->push_back(Value());
  const std::string text = to_json(holder);
  EXPECT_EQ(value_to_json(to_value(holder)), text);
  // The depth limit guards reading text, not converting a program's own values: the same holder
  // became a tree above, but its text is refused. A find result of 0 means the message starts with
  // these words.
  EXPECT_EQ(error_of<Holder>(text).find("recursion limit exceeded"), 0u);
}

TEST(Rules, DepthLimitHoldsInsideRecords) {
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // The record's own brace counts as one level, so 126 arrays inside it reach the limit of 127
  // exactly. The limit holds even for a member that is skipped.
  auto ok = from_json<Point>(R"({"x":1,"skip":)" + deep + "}");
  EXPECT_TRUE(ok.has_value());
  const std::string deeper = std::string(127, '[') + std::string(127, ']');
  // Fourteen characters stand before the arrays, so column 141 is the 127th bracket, which would
  // open level 128.
  EXPECT_EQ(error_of<Point>(R"({"x":1,"skip":)" + deeper + "}"), "recursion limit exceeded at line 1 column 141");
}

}  // namespace brindlex::json::record_test

namespace brindlex::json::record_test {
namespace {

// A text source that decodes tagged values the buffered way, through a value tree: the reference
// for reading a tagged value's text twice.
class TreeTextReader : public detail::TextReader {
 public:
  // A static member is found through the static type, so decoders must receive the reader as
  // TreeTextReader and not as its base for this setting to count.
  static constexpr bool kReplaysTagged = false;
  using TextReader::TextReader;
};

// Gives the value encoded again, or the error text, so both outcomes can be compared as strings.
// finish must be called after decoding, or characters left after the value would go unnoticed.
template <class T>
std::string through_tree(std::string_view text) {
  TreeTextReader reader(text, kPluginRules);
  T value{};
  if (!Codec<T>::decode(reader, value) || !reader.finish()) return reader.take_error().text();
  return to_json(value);
}

// The counterpart of through_tree by the ordinary route; the results of the two are meant to be
// compared.
template <class T>
std::string through_text(std::string_view text) {
  auto decoded = from_json<T>(text);
  return decoded ? to_json(*decoded) : decoded.error().text();
}

TEST(Tagged, ReadingTheTextTwiceDecodesAsTheTreeDid) {
  // Valid texts of every shape, then thousands of small corruptions of them: both ways must give
  // the same value, or the same error text at the same position.
  const std::vector<std::string> seeds = {
      R"({"t":"mixed","wide":{"modified":18446744073709551615,"delta":-5},"controller":"pitch_bend",)"
      R"("extra":{"a":[1,-0,2.5e3,null,true,{"b":"\u00e9\n"}],"a":18446744073709551616},)"
      R"("outers":[{"type":"wrap","operation":{"kind":1,"offset":3}},["wrap",[0]],{"operation":["save","x"],"type":"wrap"}],)"
      R"("point":{"x":1,"junk":[[]],"label":null},"color":{"blue":null}})",
      R"({"wide":{"modified":0,"delta":-9223372036854775808},"t":"mixed","controller":7,)"
      R"("outers":[],"point":[2,"p",3,[1,2]]})",
      R"(["mixed",{"modified":1,"delta":1},200,{"x":[]},[["wrap",[2,"y"]]],{"x":4},"green"])",
      R"({"t":"sealed","id":4,"ticket":"secret \"x\"","operation":{"kind":"list","offset":9},"color":"red"})",
      R"(["sealed",5,"t",["nothing"]])",
      R"({"t":"wrap","operation":{"kind":"inspect","ignored":{"deep":[1,[2,[3]]]}}})",
      R"({"t":"inspect","anything":[1,{"x":"y"}]})",
      R"(["inspect"])",
      R"({"operation":["list",18446744073709551615],"t":"wrap"})",
  };
  for (const auto& seed : seeds) {
    const auto decoded = from_json<Top>(seed);
    // Each seed must decode to begin with. Otherwise two equal error texts would pass the
    // comparison below and show nothing about values.
    ASSERT_TRUE(decoded.has_value()) << seed << ": " << decoded.error().text();
    ASSERT_EQ(through_text<Top>(seed), through_tree<Top>(seed)) << seed;
  }

  // Texts that a one-pass reading of a tag-first value could get wrong: a repeated tag, the depth
  // limit reached inside the value, a tag that is not a string, errors before and after a body error.
  std::vector<std::string> tricky = {
      R"({"t":"sealed","id":1,"t":"sealed","ticket":"x","operation":["inspect"]})",
      R"({"t":"point","x":1,"t":"point"})",  // a variant that skips unknown members
      R"({"t":"wrap","operation":{"kind":"list","kind":"list","offset":1}})",
      R"({"t":"wrap","operation":{"kind":"list","offset":-1},"t":"wrap"})",
      R"({"t":"wrap","operation":{"kind":"list","offset":-1},"x":[1,]})",
      R"({"t":0,"operation":["inspect"]})",
      R"({"t":"mixed","wide":{"modified":1,"delta":1},"controller":1,"outers":[],"point":{"x":1},"color":"red","t":1})",
  };
  // The enclosing object takes one level, so 126 arrays still fit the limit of 127 and 127 do not.
  // Both sides of the edge are tried, as the two readers must stop at the same place.
  for (const int depth : {124, 125, 126, 127}) {
    tricky.push_back(R"({"t":"mixed","wide":{"modified":1,"delta":1},"controller":1,"extra":)" + std::string(depth, '[') +
                     std::string(depth, ']') + R"(,"outers":[],"point":{"x":1}})");
  }
  for (const auto& text : tricky) EXPECT_EQ(through_text<Top>(text), through_tree<Top>(text)) << text;

  // Holds JSON punctuation, digits, letters of the literals and the two bytes of é separately, so
  // an edit can also produce broken UTF-8.
  const std::string alphabet = "{}[],:\"\\0123456789-+.eE tfnlrsu\xc3\xa9";
  // Whole tokens reach states that single characters seldom do, such as a second tag, a tag of
  // another variant or a number too large for the integer types.
  const std::vector<std::string> pieces = {"\"t\":", "\"kind\":", "\"mixed\"", "\"wrap\"", "1", "-1", "[]", "{}",
                                           "null", "\"type\":\"wrap\",", "\"t\":\"sealed\",", "99999999999999999999999999999999999999999",
                                           "\"offset\":"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 random(4040);
  std::size_t decoded = 0;
  for (int round = 0; round < 12000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    // One to three edits keep the text close to its seed, so that faults also turn up deep inside
    // and not just at the start.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // at may equal the length, which is valid for the two insertions. Erasing and overwriting
      // need an existing byte, so they check for one and otherwise leave the text as it is.
      const std::size_t at = random() % (text.size() + 1);
      switch (random() % 4) {
        case 0:
          // Removes one to three bytes; erase stops at the end of the text if fewer are left.
          if (at < text.size()) text.erase(at, 1 + random() % 3);
          break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 2:
          if (at < text.size()) text[at] = alphabet[random() % alphabet.size()];
          break;
        default: text.insert(at, pieces[random() % pieces.size()]); break;
      }
    }
    const std::string ours = through_text<Top>(text);
    // Stops at the first difference and prints the text that caused it.
    ASSERT_EQ(ours, through_tree<Top>(text)) << text;
    // Counts the damaged texts that still decode, so the final check can tell that values were
    // compared and not just errors.
    if (from_json<Top>(text)) ++decoded;
  }
  // Some corruptions still decode (a changed digit, an extra space): those compare values too.
  EXPECT_GT(decoded, 100U);
}

}  // namespace
}  // namespace brindlex::json::record_test
