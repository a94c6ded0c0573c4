#pragma once
// Declaring how a type maps onto JSON. One declaration gives both the decoder and the encoder, so the
// two sides of a message can never drift apart.
//
// A type is declared by a function found by argument-dependent lookup, next to the type:
//
//   struct PatternNote { std::uint8_t pitch; double step; std::uint8_t channel = 1; };
//   inline auto json_description(json::TypeTag<PatternNote>) {
//     return json::record<PatternNote>("PatternNote", json::UnknownKeys::refuse,
//         json::field("pitch", &PatternNote::pitch),
//         json::field("step", &PatternNote::step),
//         json::field("channel", &PatternNote::channel).defaulted(1).omit_when_equal(1));
//   }
//
// The kinds of declaration:
//   record<T>(name, unknown keys, fields...)   an object with one member per field, in declared
//                                              order; also read as an array of the field values
//   enumeration<E>(name, {{E::a, "a"}, ...})   a C++ enum written as the variant's name
//   tagged<V>(name, tag key, variants...)      a std::variant, written as one object holding the tag
//                                              member (first) and the variant's fields; read with
//                                              the tag anywhere in the object, or as an array
//                                              whose first element is the tag
//   untagged<V>(name)                          a std::variant read as the first alternative, in
//                                              order, whose form decodes; written as that form
//
// Fields (field(key, &T::member)):
//   required                 the default for every member type except std::optional
//   std::optional<X> member  null or a missing member gives nothing; written as null when empty
//   .defaulted(value)        a missing member, or one left off the end of the array form, takes
//                            the value (a value-initialised one when none is given); null is
//                            refused unless the member is a std::optional
//   .omit_when_absent()      an empty std::optional is left out when writing
//   .omit_when_empty()       an empty container is left out when writing
//   .omit_when_equal(value)  a member equal to the value is left out when writing
//   .omit_if(predicate)      a member for which the predicate holds is left out when writing
//   .with_codec<C>()         the member is read and written by C instead of its type's codec
//   .without_echo()          decode errors inside the member name the kind of a refused value but
//                            never quote it (for members that hold secrets)
//
// record(...).without_echo() does the same for the whole record, its own errors included: for
// messages whose members may carry a misplaced secret.
//
// Types with a codec of their own: bool, the integer types (and Int128, UInt128), double,
// std::string, std::optional, std::vector (std::vector<std::uint8_t> is an array of numbers),
// std::map with std::string or base::Uuid keys, base::Uuid, Value, and every declared type.
// Codecs to name in .with_codec<C>(): IdentityCodec (a base::Uuid that is not nil) and
// LossyTextCodec (a std::string that need not be UTF-8, written with replacements).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlex::json {

template <class T>
struct TypeTag {};

// The codec of a type: decode from a source, encode to a writer, and the text that names the type
// in "invalid type" errors. Specialise it for a leaf type of your own.
template <class T>
struct Codec;

enum class UnknownKeys : std::uint8_t { skip, refuse };

// ---- field write modes ----------------------------------------------------------------------------

struct WriteAlways {
  bool operator()(const auto& /*member*/) const { return false; }
};
struct OmitWhenAbsent {
  bool operator()(const auto& member) const { return !member.has_value(); }
};
struct OmitWhenEmpty {
  bool operator()(const auto& member) const { return member.empty(); }
};
template <class Member>
struct OmitWhenEqual {
  Member value;
  bool operator()(const Member& member) const { return member == value; }
};

// ---- records --------------------------------------------------------------------------------------

template <class Record, class Member, class Omit = WriteAlways, class MemberCodec = Codec<Member>>
struct Field {
  using RecordType = Record;
  using MemberType = Member;
  using CodecType = MemberCodec;

  std::string_view key;
  Member Record::*member;
  bool has_default = false;
  Member default_value{};
  Omit omit{};
  bool echo_values = true;

  [[nodiscard]] Field defaulted(Member value = Member{}) const {
    Field copy = *this;
    copy.has_default = true;
    copy.default_value = std::move(value);
    return copy;
  }
  [[nodiscard]] auto omit_when_absent() const { return with_omit(OmitWhenAbsent{}); }
  [[nodiscard]] auto omit_when_empty() const { return with_omit(OmitWhenEmpty{}); }
  [[nodiscard]] auto omit_when_equal(Member value) const { return with_omit(OmitWhenEqual<Member>{std::move(value)}); }
  template <class Predicate>
  [[nodiscard]] auto omit_if(Predicate predicate) const {
    return with_omit(std::move(predicate));
  }
  [[nodiscard]] Field without_echo() const {
    Field copy = *this;
    copy.echo_values = false;
    return copy;
  }
  template <class OtherCodec>
  [[nodiscard]] Field<Record, Member, Omit, OtherCodec> with_codec() const {
    return {key, member, has_default, default_value, omit, echo_values};
  }

 private:
  template <class OtherOmit>
  Field<Record, Member, OtherOmit, MemberCodec> with_omit(OtherOmit other) const {
    return {key, member, has_default, default_value, std::move(other), echo_values};
  }
};

template <class Record, class Member>
Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <class T, class... Fields>
struct RecordDescription {
  static_assert(sizeof...(Fields) <= 64, "a record holds at most 64 fields");
  std::string_view name;
  UnknownKeys unknown_keys;
  std::tuple<Fields...> fields;
  bool echo_values = true;

  [[nodiscard]] RecordDescription without_echo() const {
    RecordDescription copy = *this;
    copy.echo_values = false;
    return copy;
  }
};

template <class T, class... Fields>
RecordDescription<T, Fields...> record(std::string_view name, UnknownKeys unknown_keys, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::RecordType, T> && ...), "every field must belong to the record");
  return {name, unknown_keys, std::tuple<Fields...>(std::move(fields)...), true};
}

// ---- enumerations without data --------------------------------------------------------------------

template <class E, std::size_t N>
struct EnumerationDescription {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> names;
};

template <class E, std::size_t N>
EnumerationDescription<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&names)[N]) {
  EnumerationDescription<E, N> description{name, {}};
  for (std::size_t i = 0; i < N; ++i) description.names[i] = names[i];
  return description;
}

// ---- tagged enumerations --------------------------------------------------------------------------

// One variant of a tagged enumeration: its tag text, and whether it carries the fields of its
// alternative's record (a record with no fields is still a record) or no data at all.
template <class Alternative, bool kHasData>
struct Variant {
  using AlternativeType = Alternative;
  static constexpr bool has_data = kHasData;
  std::string_view tag;
};

// The alternative is a declared record whose fields stand beside the tag.
template <class Alternative>
Variant<Alternative, true> variant(std::string_view tag) {
  return {tag};
}
// No data: any other members are ignored on reading; only the tag is written.
template <class Alternative>
Variant<Alternative, false> unit_variant(std::string_view tag) {
  return {tag};
}

template <class V, class... Variants>
struct TaggedDescription {
  std::string_view name;
  std::string_view tag_key;
  std::tuple<Variants...> variants;
};

template <class V, class... Variants>
TaggedDescription<V, Variants...> tagged(std::string_view name, std::string_view tag_key, Variants... variants) {
  static_assert(std::variant_size_v<V> == sizeof...(Variants), "one variant for each alternative");
  static_assert(std::is_same_v<V, std::variant<typename Variants::AlternativeType...>>,
                "variants listed in the order of the alternatives");
  return {name, tag_key, std::tuple<Variants...>(variants...)};
}

// ---- untagged enumerations ------------------------------------------------------------------------

template <class V>
struct UntaggedDescription {
  std::string_view name;
};

template <class V>
UntaggedDescription<V> untagged(std::string_view name) {
  return {name};
}

}  // namespace brindlex::json
