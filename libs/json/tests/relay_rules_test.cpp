// The relay's reading and writing rules, on a small message set shaped like the relay's own.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/json/codec.hpp"

namespace brindlex::json::relay_test {

struct Wheel {
  double delta = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
// The delta is required. An integer in the input is accepted for it, so 3 reads as 3.0.
inline auto json_description(TypeTag<Wheel>) {
  return record<Wheel>("Wheel", UnknownKeys::refuse, field("delta", &Wheel::delta));
}
struct Key {
  std::string code;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Key&, const Key&) = default;
};
// Field order is part of the format, because a record can also be read from an array: in
// ["key","a",[0,255]] the items after the tag fill code and then bytes. The bytes may be missing
// on input.
inline auto json_description(TypeTag<Key>) {
  return record<Key>("Key", UnknownKeys::refuse, field("code", &Key::code), field("bytes", &Key::bytes).defaulted());
}
using NativeEvent = std::variant<Wheel, Key>;
// The order of the variants gives their index when a nested tag is a number: 0 is wheel and 1 is
// key.
inline auto json_description(TypeTag<NativeEvent>) {
  return tagged<NativeEvent>("NativeEvent", "kind", variant<Wheel>("wheel"), variant<Key>("key"));
}

// Has no json_description, since unit_variant needs only the tag. That is why
// {"type":"hello","extra":1} is accepted while the same extra member on Nothing is refused.
struct Hello {
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Scroll {
  NativeEvent event;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
inline auto json_description(TypeTag<Scroll>) {
  return record<Scroll>("Scroll", UnknownKeys::refuse, field("event", &Scroll::event));
}
struct SetLevel {
  std::uint8_t level = 0;
  double gain = 1.0;
  friend bool operator==(const SetLevel&, const SetLevel&) = default;
};
// The range of level comes from std::uint8_t: 255 reads, 256 and -1 do not. A default covers a
// missing gain but not a null one, which is refused.
inline auto json_description(TypeTag<SetLevel>) {
  return record<SetLevel>("SetLevel", UnknownKeys::refuse, field("level", &SetLevel::level),
                          field("gain", &SetLevel::gain).defaulted(1.0));
}
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
inline auto json_description(TypeTag<Nothing>) { return record<Nothing>("Nothing", UnknownKeys::refuse); }
using GuestRequest = std::variant<Hello, Scroll, SetLevel, Nothing>;
// Nested indexes run from 0 for hello to 3 for nothing, so index 4 names no variant. Reordering
// this list would change what a numeric tag selects.
inline auto json_description(TypeTag<GuestRequest>) {
  return tagged<GuestRequest>("GuestRequest", "type", unit_variant<Hello>("hello"), variant<Scroll>("scroll"),
                              variant<SetLevel>("set_level"), variant<Nothing>("nothing"));
}

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Request {
  base::Uuid peer;
  base::Uuid serial;
  GuestRequest request;
  std::optional<std::string> grant;
  friend bool operator==(const Request&, const Request&) = default;
};
// The peer may not be nil but the serial may, as only the peer uses IdentityCodec. A grant reads
// as absent when it is missing or null, and an absent one is left out on writing.
inline auto json_description(TypeTag<Request>) {
  return record<Request>("Request", UnknownKeys::refuse, field("peer", &Request::peer).with_codec<IdentityCodec>(),
                         field("serial", &Request::serial), field("request", &Request::request),
                         field("grant", &Request::grant).omit_when_absent());
}
using ToPublisher = std::variant<Ping, Request>;
// Shares the tag key "type" with GuestRequest. They do not collide, because the inner object sits
// under the "request" member.
inline auto json_description(TypeTag<ToPublisher>) {
  return tagged<ToPublisher>("ToPublisher", "type", unit_variant<Ping>("ping"), variant<Request>("request"));
}

// Lower case with hyphens, the form Uuid::to_string gives, so it serves both as input and as
// expected output.
const std::string kPeer = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// Pastes guest_request in as raw JSON and peer as the content of a string, without checking
// either, so callers can pass malformed pieces. The serial is always kNil.
std::string request_with(const std::string& guest_request, const std::string& peer = kPeer) {
  return R"({"type":"request","peer":")" + peer + R"(","serial":")" + kNil + R"(","request":)" + guest_request + "}";
}

// Reads at the top level, where a tag must be text. The error is dropped, so cases built on this
// check acceptance and not the reason for a refusal.
bool reads(const std::string& text) { return from_json<ToPublisher>(text, kRelayRules).has_value(); }

TEST(RelayReading, AcceptsAndRefusesWholeMessages) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The top-level cases come first: one complete value per text, with trailing whitespace allowed
  // but not a second value, a repeated tag or a leading byte order mark. Those using request_with
  // then test the same kinds of rule one level down.
  const Case cases[] = {
      {R"({"type":"ping"})", true},
      {R"({"x":[1,{"y":2}],"type":"ping"})", true},  // a variant without a body skips other members
      {R"(["ping"])", true},
      {R"(["ping",1])", false},
      {R"({"type":"ping","type":"ping"})", false},
      {R"({"type":"Ping"})", false},
      {R"({"type":0})", false},  // a number is no tag at the top
      {R"({"kind":"ping"})", false},
      {R"([])", false},
      {R"("ping")", false},
      {"{\"type\":\"ping\"}  \r\n", true},
      {R"({"type":"ping"} {"type":"ping"})", false},
      {"", false},
      {"\xef\xbb\xbf{\"type\":\"ping\"}", false},
      {request_with(R"({"type":"hello","extra":1})"), true},
      {request_with(R"({"type":0})"), true},  // nested: an index selects the variant
      {request_with(R"({"type":4})"), false},
      {request_with(R"({"type":"wave"})"), false},
      {request_with(R"({"type":"nothing"})"), true},
      {request_with(R"({"type":"nothing","a":1})"), false},
      {request_with(R"(["nothing",1])"), false},
      {request_with(R"({"type":"set_level","level":255})"), true},
      {request_with(R"({"type":"set_level","level":256})"), false},
      {request_with(R"({"type":"set_level","level":-1})"), false},
      {request_with(R"({"type":"set_level","level":5.0})"), false},
      {request_with(R"({"type":"set_level","level":"5"})"), false},
      {request_with(R"({"type":"set_level","level":5,"gain":null})"), false},
      {request_with(R"({"type":"set_level","level":5,"level":5})"), false},
      {request_with(R"(["set_level",5])"), true},
      {request_with(R"(["set_level"])"), false},
      {request_with(R"(["set_level",5,1.0,3])"), false},
      {request_with(R"({"type":"scroll","event":{"delta":1,"kind":"wheel"}})"), true},
      {request_with(R"({"type":"scroll","event":["key","a",[0,255]]})"), true},
      {request_with(R"({"type":"scroll","event":{"kind":"wheel","delta":1,"x":0}})"), false},
      {request_with(R"({"type":"hello"})", kNil), false},  // an identity is never nil
      {request_with(R"({"type":"hello"})", "6ba7b810-9dad-11d1-80b4-00c04fd430c"), false},
      {R"({"type":"request","peer":[1,2],"serial":")" + kNil + R"(","request":{"type":"hello"}})", false},
      {R"({"type":"request","peer":")" + kPeer + R"(","serial":")" + kNil + R"(","request":{"type":"hello"},"grant":null})", true},
      {R"({"type":"request","peer":")" + kPeer + R"(","serial":null,"request":{"type":"hello"}})", false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(reads(c.text), c.accepted) << c.text;
}

TEST(RelayReading, NumbersAndIdentifiersReadAsTheirKinds) {
  auto level = from_json<ToPublisher>(request_with(R"({"type":"scroll","event":{"kind":"wheel","delta":3}})"), kRelayRules);
  ASSERT_TRUE(level.has_value());
  // Each std::get names the alternative expected at that level and throws if another was read, so
  // this line also checks the tags.
  EXPECT_EQ(std::get<Wheel>(std::get<Scroll>(std::get<Request>(*level).request).event).delta, 3.0);
  // Four spellings, each in lower and upper case: bare digits, hyphenated, in braces, and with the
  // urn:uuid: prefix.
  const std::string forms[] = {"6ba7b8109dad11d180b400c04fd430c8", "6BA7B8109DAD11D180B400C04FD430C8",
                               kPeer, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "{" + kPeer + "}",
                               "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "urn:uuid:" + kPeer,
                               "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"};
  for (const auto& form : forms) {
    auto message = from_json<ToPublisher>(request_with(R"({"type":"hello"})", form), kRelayRules);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(message.has_value()) << form;
    // Whatever the input spelling, to_string gives the hyphenated lower-case form, so one expected
    // value serves all the forms.
    EXPECT_EQ(std::get<Request>(*message).peer.to_string(), kPeer);
  }
}

// from_nested_json applies the nested rules to a text that stands alone, so a GuestRequest can
// start with a numeric tag. The index must be an integer within the list: 4, -1 and 1.0 are
// refused. Repeated members and trailing text are refused here too.
TEST(RelayReading, ANestedValueReadFromItsOwnTextTakesATagIndex) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"type":1,"event":{"kind":0,"delta":2}})", true},
      {R"([2,7])", true},
      {R"({"type":4})", false},
      {R"({"type":-1})", false},
      {R"({"type":1.0,"event":["wheel",1]})", false},
      {R"({"type":"nothing"} x)", false},
      {R"({"type":"set_level","level":1,"level":2})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_nested_json<GuestRequest>(c.text, kRelayRules).has_value(), c.accepted) << c.text;
  // Index 2 selects SetLevel, 7 fills level, and gain is left to its default of 1.0.
  EXPECT_EQ(*from_nested_json<GuestRequest>(R"([2,7])", kRelayRules), GuestRequest(SetLevel{7, 1.0}));
  // At the top the same text names no variant.
  EXPECT_FALSE(from_json<GuestRequest>(R"([2,7])", kRelayRules).has_value());
}

// Writing straight from the type keeps the declared order, while going through to_value yields an
// object with sorted keys, so "delta" comes before "kind". The two texts differ but carry the same
// members.
TEST(RelayWriting, RecordWritingPutsTheTagFirstMapWritingSortsIt) {
  EXPECT_EQ(to_json(ToPublisher(Ping{}), kRelayRules), R"({"type":"ping"})");
  const NativeEvent wheel = Wheel{1.0};
  EXPECT_EQ(to_json(wheel, kRelayRules), R"({"kind":"wheel","delta":1.0})");
  EXPECT_EQ(value_to_json(to_value(wheel, kRelayRules), kRelayRules), R"({"delta":1.0,"kind":"wheel"})");
  EXPECT_EQ(to_json(NativeEvent(Key{"a", {0, 127, 255}}), kRelayRules), R"({"kind":"key","code":"a","bytes":[0,127,255]})");
  // The relay rules write the exponent with a plus sign; the next check shows the default rules
  // writing the same number as 1e16.
  EXPECT_EQ(to_json(NativeEvent(Wheel{1e16}), kRelayRules), R"({"kind":"wheel","delta":1e+16})");
  EXPECT_EQ(to_json(NativeEvent(Wheel{1e16})), R"({"kind":"wheel","delta":1e16})");
  // JSON has no NaN, so null takes its place.
  EXPECT_EQ(to_json(NativeEvent(Wheel{std::nan("")}), kRelayRules), R"({"kind":"wheel","delta":null})");
  // The peer is parsed from a braced upper-case form to show that writing normalises it. The empty
  // braces make a nil serial, expected below as kNil, and the std::nullopt grant must not appear
  // in the text.
  const Request request{*base::Uuid::parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", base::UuidForms::all), {},
                        SetLevel{3, 0.5}, std::nullopt};
  EXPECT_EQ(to_json(ToPublisher(request), kRelayRules),
            R"({"type":"request","peer":")" + kPeer + R"(","serial":")" + kNil +
                R"(","request":{"type":"set_level","level":3,"gain":0.5}})");
}

// Code that knows its variant can write it without building a GuestRequest first. The first and
// third items have to come out identical, which ties write_tagged to the variant's own
// description.
TEST(RelayWriting, OneVariantWrittenOnItsOwnAsItsTypeWritesIt) {
  Writer writer(kRelayRules);
  writer.begin_array();
  write_tagged(writer, "type", "set_level", SetLevel{3, 0.5});
  // Without a value argument write_tagged emits the tag alone, which is the form of a unit
  // variant.
  write_tagged(writer, "type", "hello");
  write(writer, GuestRequest(SetLevel{3, 0.5}));
  writer.end_array();
  EXPECT_EQ(writer.text(),
            R"([{"type":"set_level","level":3,"gain":0.5},{"type":"hello"},{"type":"set_level","level":3,"gain":0.5}])");
}

}  // namespace brindlex::json::relay_test
