/*
 * Checks the two steps an input event passes through: decoding from JSON, then a separate range
 * check. Decoding settles shape, member names, types and integer widths, and the range check
 * settles which of the decoded values may be used. An event can therefore decode and still be
 * invalid, and several tables use values that sit exactly between the two rules. Decoding is
 * tested under both of its function names. The range check is also run under a probe, because it
 * has to work without allocating.
 */
#include "brindlex/plugin_host/native_mirror/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "brindlex/json/codec.hpp"
#include "brindlex/test_support/realtime_probe.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::plugin_host::native_mirror {
namespace {

// A text together with the exact event it must decode to.
struct Accepted {
  std::string text;
  Input event;
};

// Accepted numbers reach the ends of their types, not of the useful range: button 255 fills 8
// bits, code 65535 fills 16, delta covers signed 32 bits and width unsigned 32. That is why button
// 3 and x 1.0000001 decode here although the validity test refuses both. An integer such as 1 is
// fine for a coordinate. The array form gives the kind first and then the fields in a fixed order,
// without names.
TEST(InputFromJson, ReadsEveryKindInAnyMemberOrderAndTheArrayForm) {
  const std::vector<Accepted> cases = {
      {R"({"x":1,"y":0,"button":2,"phase":"down","kind":"pointer"})", PointerInput{PointerPhase::down, 1.0, 0.0, 2}},
      {R"({"kind":"pointer","phase":"double","x":0.25,"y":-0.0,"button":0})",
       PointerInput{PointerPhase::double_click, 0.25, -0.0, 0}},
      {R"({"kind":"pointer","phase":"move","x":1.0000001,"y":0.5,"button":3})",
       PointerInput{PointerPhase::move, 1.0000001, 0.5, 3}},
      {R"({"kind":"pointer","phase":"up","x":0,"y":0,"button":255})", PointerInput{PointerPhase::up, 0, 0, 255}},
      {R"({"kind":"wheel","x":0.5,"y":0.5,"delta":-120})", WheelInput{0.5, 0.5, -120}},
      {R"({"kind":"wheel","x":0,"y":0,"delta":-2147483648})", WheelInput{0, 0, -2147483648}},
      {R"({"kind":"wheel","x":0,"y":0,"delta":2147483647})", WheelInput{0, 0, 2147483647}},
      {R"({"kind":"key","code":65535,"down":false})", KeyInput{65535, false}},
      {R"({"down":true,"kind":"key","code":13})", KeyInput{13, true}},
      {R"({"kind":"text","text":"caf\u00e9 \"x\""})", TextInput{"caf\xc3\xa9 \"x\""}},
      {R"({"kind":"text","text":""})", TextInput{""}},
      {R"({"kind":"resize","width":4294967295,"height":0})", ResizeInput{4294967295U, 0}},
      {R"({"kind":"cancel"})", CancelInput{}},
      {R"(["pointer","up",0.5,0.5,1])", PointerInput{PointerPhase::up, 0.5, 0.5, 1}},
      {R"(["cancel"])", CancelInput{}},
      {" \t\r\n{\"kind\":\"cancel\"} \t\r\n", CancelInput{}},
  };
  for (const auto& item : cases) {
    const auto event = input_from_json(item.text);
    // Has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(event.has_value()) << item.text;
    EXPECT_EQ(*event, item.event) << item.text;
    // One decoder under both names.
    EXPECT_EQ(mirror_input_from_json(item.text), event) << item.text;
  }
}

// Many entries differ from an accepted text in one detail: one past a width (256, 65536,
// 2147483648, 4294967296), a fraction or exponent where an integer belongs, a capital letter in a
// name, a repeated, missing or additional member, or something after the closing brace. 1.0 and
// 1e0 are refused for a button although their value is whole, so the way the number is written
// matters.
TEST(InputFromJson, RefusesWrongShapesTypesAndWidths) {
  // Strings with a stored length, not C strings, because of the last entry: 17 characters of valid
  // JSON plus a NUL, 18 in all. Cut at the NUL it would be a correct cancel and would have to be
  // accepted.
  const std::vector<std::string> refused = {
      "",
      "   ",
      "null",
      R"("pointer")",
      "[]",
      R"({"kind":"Pointer","phase":"down","x":0,"y":0,"button":0})",
      R"({"kind":"tap"})",
      R"({"kind":"cancel","kind":"cancel"})",
      R"({"phase":"down","x":0,"y":0,"button":0})",
      R"({"kind":"cancel","x":0})",
      R"(["cancel",0])",
      R"({"kind":"pointer","phase":"down","x":0,"y":0})",
      R"({"kind":"pointer","phase":"down","x":0,"x":0,"y":0,"button":0})",
      R"({"kind":"pointer","phase":"down","x":0,"y":0,"button":0,"extra":1})",
      R"({"kind":"pointer","phase":"down","x":0,"y":0,"button":1.0})",
      R"({"kind":"pointer","phase":"down","x":0,"y":0,"button":1e0})",
      R"({"kind":"pointer","phase":"down","x":0,"y":0,"button":256})",
      R"({"kind":"pointer","phase":"down","x":0,"y":0,"button":-1})",
      R"({"kind":"pointer","phase":"Down","x":0,"y":0,"button":0})",
      R"({"kind":"pointer","phase":"down","x":"0","y":0,"button":0})",
      R"({"kind":"pointer","phase":"down","x":null,"y":0,"button":0})",
      R"({"kind":"wheel","x":0,"y":0,"delta":2147483648})",
      R"({"kind":"wheel","x":0,"y":0,"delta":-2147483649})",
      R"({"kind":"wheel","x":0,"y":0,"delta":120.0})",
      R"({"kind":"wheel","x":0,"y":0,"delta":"120"})",
      R"({"kind":"key","code":65536,"down":true})",
      R"({"kind":"key","code":-1,"down":true})",
      R"({"kind":"key","code":13,"down":1})",
      R"({"kind":"text","text":5})",
      R"({"kind":"text","text":"\ud800"})",
      R"({"kind":"resize","width":1600.5,"height":1200})",
      R"({"kind":"resize","width":-1,"height":1200})",
      R"({"kind":"resize","width":4294967296,"height":1200})",
      // Only a message's buffered body may name the variant by its index.
      R"({"kind":2,"code":13,"down":true})",
      R"([2,13,true])",
      R"({"kind":"cancel"}x)",
      R"({"kind":"cancel"},)",
      R"({"kind":"cancel"}{})",
      std::string("{\"kind\":\"cancel\"}\0", 18),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(input_from_json(text).has_value()) << text;
    EXPECT_FALSE(mirror_input_from_json(text).has_value()) << text;
  }
}

// A rejection says nothing, so the depth rule is seen through the engine's own error for the same
// declaration and rules: 127 levels fail only as the wrong type, 128 as too deep.
TEST(InputFromJson, CountsNestingUpTo127Levels) {
  // Puts levels - 1 arrays inside the event object: 127 gives 126 opening brackets plus the
  // object. The argument must be at least 1, since 0 would wrap around.
  const auto nested_text = [](std::size_t levels) {
    // The event object itself is the first level.
    return R"({"kind":"text","text":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  const auto at_limit = json::from_json<Input>(nested_text(127));
  ASSERT_FALSE(at_limit.has_value());
  // The wrong-type error shows that the depth was still allowed: the decoder got as far as
  // noticing an array where text belongs.
  EXPECT_EQ(at_limit.error().kind, json::DecodeError::Kind::invalid_type) << at_limit.error().text();
  const auto past_limit = json::from_json<Input>(nested_text(128));
  ASSERT_FALSE(past_limit.has_value());
  EXPECT_EQ(past_limit.error().kind, json::DecodeError::Kind::recursion_limit) << past_limit.error().text();
  // The public function gives no reason, so only the refusal itself can be checked here.
  EXPECT_FALSE(input_from_json(nested_text(128)).has_value());
}

// One verdict to check. The name is printed on failure, since the event alone would not tell which
// row went wrong.
struct Validity {
  const char* what;
  Input event;
  bool valid;
};

// Pairs values on both sides of each limit: positions 0 to 1 inclusive, buttons up to 2, wheel
// deltas up to 1200 either way, sizes from 160 x 120 to 1600 x 1200. Text must be 1 to 256 bytes
// of UTF-8 without control characters, including U+007F and U+0080 to U+009F as sampled at U+0085
// and U+009F. The mixed text is 127 + 65 + 2 + 62 = 256 bytes and passes.
TEST(NativeInputEventIsValid, HoldsEachKindToItsRanges) {
  // NaN needs rows of its own: every ordered comparison with it is false, so a check written as
  // "below 0 or above 1" would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Built before the probe starts, because the long texts allocate.
  const std::vector<Validity> cases = {
      {"pointer at both ends", PointerInput{PointerPhase::down, 1.0, 0.0, 2}, true},
      {"pointer at -0.0", PointerInput{PointerPhase::move, -0.0, -0.0, 0}, true},
      {"pointer past 1", PointerInput{PointerPhase::move, 1.0000001, 0.5, 0}, false},
      {"pointer below 0", PointerInput{PointerPhase::move, 0.5, -0.0000001, 0}, false},
      {"pointer NaN", PointerInput{PointerPhase::move, nan, 0.5, 0}, false},
      {"pointer infinity", PointerInput{PointerPhase::move, 0.5, infinity, 0}, false},
      {"pointer -infinity", PointerInput{PointerPhase::move, -infinity, 0.5, 0}, false},
      {"pointer button 3", PointerInput{PointerPhase::up, 0.5, 0.5, 3}, false},
      {"wheel 1200", WheelInput{0.5, 0.5, 1200}, true},
      {"wheel -1200", WheelInput{0.5, 0.5, -1200}, true},
      {"wheel -1201", WheelInput{0.5, 0.5, -1201}, false},
      {"wheel 1201", WheelInput{0.5, 0.5, 1201}, false},
      {"wheel NaN", WheelInput{nan, 0.5, 0}, false},
      {"wheel y past 1", WheelInput{0.5, 1.5, 0}, false},
      {"key 8", KeyInput{8, true}, true},
      {"key 9", KeyInput{9, false}, true},
      {"key 13", KeyInput{13, true}, true},
      {"key 27", KeyInput{27, true}, true},
      {"key 33", KeyInput{33, true}, true},
      {"key 40", KeyInput{40, true}, true},
      {"key 46", KeyInput{46, false}, true},
      {"key 32", KeyInput{32, true}, false},
      {"key 41", KeyInput{41, true}, false},
      {"key 45", KeyInput{45, true}, false},
      {"key 65", KeyInput{65, true}, false},
      {"key 0", KeyInput{0, true}, false},
      {"text of 256 bytes", TextInput{std::string(256, 'a')}, true},
      {"text of 257 bytes", TextInput{std::string(257, 'a')}, false},
      {"two-byte characters count two", TextInput{std::string(127, 'a') + std::string(65, 'b') + "\xc3\xa9" +
                                                  std::string(62, 'c')},
       true},
      {"129 e-acutes are 258 bytes", TextInput{[] {
         // 129 characters would fit a limit counted in characters, but at two bytes each they come
         // to 258 bytes and must fail.
         std::string text;
         for (int i = 0; i < 129; ++i) text += "\xc3\xa9";
         return text;
       }()},
       false},
      {"U+00E9", TextInput{"\xc3\xa9"}, true},
      {"empty text", TextInput{""}, false},
      {"tab", TextInput{"a\tb"}, false},
      {"U+001F", TextInput{"\x1f"}, false},
      {"U+007F", TextInput{"a\x7f"}, false},
      {"U+0085", TextInput{"a\xc2\x85"}, false},
      {"U+009F", TextInput{"\xc2\x9f"}, false},
      {"U+00A0", TextInput{"\xc2\xa0"}, true},
      {"space", TextInput{" "}, true},
      {"not UTF-8", TextInput{"a\xff"}, false},
      {"resize 160x120", ResizeInput{160, 120}, true},
      {"resize 1600x1200", ResizeInput{1600, 1200}, true},
      {"resize 159x120", ResizeInput{159, 120}, false},
      {"resize 160x119", ResizeInput{160, 119}, false},
      {"resize 1601x1200", ResizeInput{1601, 1200}, false},
      {"resize 1600x1201", ResizeInput{1600, 1201}, false},
      {"cancel", CancelInput{}, true},
  };
  // Sized in advance so that storing a verdict in the loop does not allocate and spoil the count.
  std::vector<bool> verdicts(cases.size());
  test_support::RealtimeProbeCounts counts;
  {
    // Consumers call it on their real-time paths too: it must not allocate.
    const test_support::RealtimeProbe probe;
    for (std::size_t i = 0; i < cases.size(); ++i) verdicts[i] = native_input_event_is_valid(cases[i].event);
    // Taken while the probe is still alive, into a variable outside its block, so that the
    // comparison and its messages run after probing has ended.
    counts = probe.counts();
  }
  EXPECT_EQ(counts, test_support::RealtimeProbeCounts{});
  // Verdicts are checked only now, since a failing expectation builds strings and would have been
  // counted.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(verdicts[i], cases[i].valid) << cases[i].what;
}

// Each value fits its type but breaks a range: 3 fits 8 bits, 1201 fits 32, 65 is a 16-bit code
// outside the allowed keys, and 159 is one below the smallest width. The two texts are well-formed
// JSON strings, one empty and one with a tab.
TEST(NativeInputEventIsValid, JudgesDecodedEventsNotTheirReading) {
  // Read but invalid: the reader checks widths, the validity test ranges.
  for (const char* text : {R"({"kind":"pointer","phase":"down","x":0,"y":0,"button":3})",
                           R"({"kind":"wheel","x":0,"y":0,"delta":1201})", R"({"kind":"key","code":65,"down":true})",
                           R"({"kind":"text","text":""})", R"({"kind":"text","text":"a\tb"})",
                           R"({"kind":"resize","width":159,"height":120})"}) {
    const auto event = input_from_json(text);
    ASSERT_TRUE(event.has_value()) << text;
    EXPECT_FALSE(native_input_event_is_valid(*event)) << text;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
