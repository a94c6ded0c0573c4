/*
 * Pairs small structs, enums and variants with json_description overloads that tell the codec how
 * each maps to JSON. An overload takes a TypeTag of its type and returns a description built by
 * record, tagged, enumeration or untagged, which fixes the member names, defaults and treatment of
 * unknown keys. The types nest, so one codec calls on others: Top holds Mixed, which holds Wide,
 * Controller, Outer, Point and Color. The extern lines come last, once each description is
 * declared.
 */
#pragma once
// The declared types of the record tests, their codecs compiled once in record_test_types_*.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::json::record_test {

struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
  // Matches defaulted(1) in the description, so a default-constructed Point and one read without a
  // weight agree.
  std::uint8_t weight = 1;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Point&, const Point&) = default;
};
// The only record here that skips unknown keys. The value given to omit_when_equal must stay the
// same as the one given to defaulted: a weight of 1 is left out on writing and must come back as
// 1. The same pairing lets empty bytes be left out and read back as empty.
inline auto json_description(TypeTag<Point>) {
  return record<Point>("Point", UnknownKeys::skip, field("x", &Point::x), field("label", &Point::label),
                       field("weight", &Point::weight).defaulted(1).omit_when_equal(1),
                       field("bytes", &Point::bytes).defaulted().omit_when_empty());
}

struct Strict {
  std::string name;
  friend bool operator==(const Strict&, const Strict&) = default;
};
// The name has no default, so it must be present, and a further key as in {"name":"a","b":1} is
// refused.
inline auto json_description(TypeTag<Strict>) {
  return record<Strict>("Strict", UnknownKeys::refuse, field("name", &Strict::name));
}

// Variants of a tagged enumeration.
struct Inspect {
  // Has no json_description: as a unit_variant of Operation and Top it is carried by its tag
  // alone.
  friend bool operator==(const Inspect&, const Inspect&) = default;
};
struct List {
  std::uint64_t offset = 0;
  friend bool operator==(const List&, const List&) = default;
};
inline auto json_description(TypeTag<List>) {
  return record<List>("List", UnknownKeys::refuse, field("offset", &List::offset));
}
struct Save {
  std::string name;
  friend bool operator==(const Save&, const Save&) = default;
};
inline auto json_description(TypeTag<Save>) {
  return record<Save>("Save", UnknownKeys::refuse, field("name", &Save::name));
}
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
// A record without fields is not the same as a unit variant. It has a body to check, so
// UnknownKeys::refuse still applies to members beside the tag.
inline auto json_description(TypeTag<Nothing>) { return record<Nothing>("Nothing", UnknownKeys::refuse); }

using Operation = std::variant<Inspect, List, Save, Nothing>;
// The entries follow the order of the std::variant's alternatives, so keep both lists in step.
// Inspect comes first, which makes it the value of a default-constructed Operation.
inline auto json_description(TypeTag<Operation>) {
  return tagged<Operation>("Operation", "kind", unit_variant<Inspect>("inspect"), variant<List>("list"),
                           variant<Save>("save"), variant<Nothing>("nothing"));
}

struct Request {
  std::optional<std::string> correlation;
  std::uint32_t request_id = 0;
  Operation operation;
  friend bool operator==(const Request&, const Request&) = default;
};
// An absent correlation is left out of the text instead of being written as null.
inline auto json_description(TypeTag<Request>) {
  return record<Request>("Request", UnknownKeys::refuse,
                         field("correlation", &Request::correlation).omit_when_absent(),
                         field("request_id", &Request::request_id), field("operation", &Request::operation));
}

// A tagged enumeration whose variant holds another one, so the inner one is read from a buffer.
struct Wrap {
  Operation operation;
  friend bool operator==(const Wrap&, const Wrap&) = default;
};
inline auto json_description(TypeTag<Wrap>) {
  return record<Wrap>("Wrap", UnknownKeys::refuse, field("operation", &Wrap::operation));
}
using Outer = std::variant<Wrap>;
// A Wrap holding List{3} is written as {"type":"wrap","operation":{"kind":"list","offset":3}}. The
// two enumerations use different tag keys, at different depths.
inline auto json_description(TypeTag<Outer>) { return tagged<Outer>("Outer", "type", variant<Wrap>("wrap")); }

enum class Color : std::uint8_t { red, green, blue };
inline auto json_description(TypeTag<Color>) {
  return enumeration<Color>("Color", {{Color::red, "red"}, {Color::green, "green"}, {Color::blue, "blue"}});
}

enum class Bend : std::uint8_t { pitch_bend };
inline auto json_description(TypeTag<Bend>) { return enumeration<Bend>("Bend", {{Bend::pitch_bend, "pitch_bend"}}); }
using Controller = std::variant<std::uint8_t, Bend>;
// No tag is written, so the JSON value itself tells the alternatives apart: a number such as 7 for
// std::uint8_t, the text "pitch_bend" for Bend. Bend also puts this namespace among those searched
// by argument-dependent lookup, which is how a std::variant of it finds this overload.
inline auto json_description(TypeTag<Controller>) { return untagged<Controller>("Controller"); }

// Both members can hold values beyond 64 bits, one unsigned and one signed.
struct Wide {
  UInt128 modified = 0;
  Int128 delta = 0;
  friend bool operator==(const Wide&, const Wide&) = default;
};
inline auto json_description(TypeTag<Wide>) {
  return record<Wide>("Wide", UnknownKeys::refuse, field("modified", &Wide::modified), field("delta", &Wide::delta));
}

struct Ids {
  base::Uuid id;
  base::Uuid identity;
  std::map<base::Uuid, std::uint8_t> by_id;
  friend bool operator==(const Ids&, const Ids&) = default;
};
// Both UUID members have the same C++ type, and the codec named on the field makes the difference:
// IdentityCodec refuses the nil UUID on reading, the plain codec takes it. A default-constructed
// Ids therefore holds an identity that would not read back. An empty by_id is left out and
// restored by its default.
inline auto json_description(TypeTag<Ids>) {
  return record<Ids>("Ids", UnknownKeys::refuse, field("id", &Ids::id),
                     field("identity", &Ids::identity).with_codec<IdentityCodec>(),
                     field("by_id", &Ids::by_id).defaulted().omit_when_empty());
}

// A text from outside that need not be UTF-8.
struct Origin {
  std::string path;
  friend bool operator==(const Origin&, const Origin&) = default;
};
inline auto json_description(TypeTag<Origin>) {
  return record<Origin>("Origin", UnknownKeys::refuse, field("path", &Origin::path).with_codec<LossyTextCodec>());
}

// A message whose members may carry a misplaced secret: none of its errors quotes the input.
struct Sealed {
  std::uint32_t id = 0;
  std::string ticket;
  Operation operation;
  Color color = Color::red;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};
// Here without_echo is set on the record as a whole, after its fields, so it also covers the
// nested operation and the color. Login sets it field by field.
inline auto json_description(TypeTag<Sealed>) {
  return record<Sealed>("Sealed", UnknownKeys::refuse, field("id", &Sealed::id), field("ticket", &Sealed::ticket),
                        field("operation", &Sealed::operation), field("color", &Sealed::color).defaulted(Color::red))
      .without_echo();
}

// Only the secret members are quiet; the others keep the quoting texts.
struct Login {
  std::string user;
  std::string secret;
  Strict grant;
  friend bool operator==(const Login&, const Login&) = default;
};
// Strict does not ask for quiet errors in its own description, so the request is made here, on the
// grant field.
inline auto json_description(TypeTag<Login>) {
  return record<Login>("Login", UnknownKeys::refuse, field("user", &Login::user),
                       field("secret", &Login::secret).without_echo(), field("grant", &Login::grant).without_echo());
}

// Declares no operator==, so two Holders cannot be compared whole; compare their payloads.
struct Holder {
  Value payload;
};
inline auto json_description(TypeTag<Holder>) {
  return record<Holder>("Holder", UnknownKeys::refuse, field("payload", &Holder::payload));
}

struct Mixed {
  Wide wide;
  // The type is spelled out because a bare 0 is an int, and std::variant's converting constructor
  // rejects the narrowing to std::uint8_t.
  Controller controller = std::uint8_t{0};
  Value extra;
  std::vector<Outer> outers;
  Point point;
  Color color = Color::red;
  friend bool operator==(const Mixed&, const Mixed&) = default;
};
// Only extra and color may be missing. The outers list has no default, so even an empty one has to
// be present in the input.
inline auto json_description(TypeTag<Mixed>) {
  return record<Mixed>("Mixed", UnknownKeys::refuse, field("wide", &Mixed::wide), field("controller", &Mixed::controller),
                       field("extra", &Mixed::extra).defaulted(), field("outers", &Mixed::outers),
                       field("point", &Mixed::point), field("color", &Mixed::color).defaulted(Color::red));
}
using Top = std::variant<Inspect, Mixed, Sealed, Wrap, Point>;
// The tag key belongs to the enumeration and not to the record: a Wrap is marked "t":"wrap" here
// but "type":"wrap" inside Outer.
inline auto json_description(TypeTag<Top>) {
  return tagged<Top>("Top", "t", unit_variant<Inspect>("inspect"), variant<Mixed>("mixed"), variant<Sealed>("sealed"),
                     variant<Wrap>("wrap"), variant<Point>("point"));
}

}  // namespace brindlex::json::record_test

// Each of these lines relies on a matching BRINDLEX_JSON_INSTANTIATE_CODEC in a source file;
// without it, users of that codec fail to link. They stand outside the namespace, hence the fully
// qualified names.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Point);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Strict);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::List);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Save);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Nothing);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Operation);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Request);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Wrap);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Outer);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Color);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Bend);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Controller);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Wide);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Ids);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Origin);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Sealed);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Login);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Holder);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Mixed);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::json::record_test::Top);
