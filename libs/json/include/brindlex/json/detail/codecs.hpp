#pragma once
// How declared types and the built-in leaf types are decoded from a source and encoded to a writer.
// Included through codec.hpp; nothing here is part of the contract.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/base/uuid.hpp"
#include "brindlex/json/detail/source.hpp"
#include "brindlex/json/record.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"

namespace brindlex::json {

template <class T>
concept Described = requires { json_description(TypeTag<T>{}); };

namespace detail {

using ErrorKind = DecodeError::Kind;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
// Without echo the refused key or name is left out: "unknown field, expected ...".
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys, bool echo = true);
std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> names, bool echo = true);
std::string elements_text(std::size_t count);  // "1 element", "2 elements"
std::string wide_integer_text(bool negative, UInt128 magnitude);

// Keys and names are short: a byte loop after the length and the first byte beats a call to memcmp.
inline bool same_text(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  if (left.empty()) return true;
  if (left[0] != right[0]) return false;
  for (std::size_t i = 1; i < left.size(); ++i) {
    if (left[i] != right[i]) return false;
  }
  return true;
}

// What a record is called in its errors ("struct Page", "struct variant Reply::Page"), put together
// only when an error is reported.
struct Expecting {
  std::string_view kind;
  std::string_view name;
  std::string_view member;  // the variant's record, after "::"

  [[nodiscard]] std::string text() const {
    std::string out(kind);
    out += name;
    if (!member.empty()) {
      out += "::";
      out += member;
    }
    return out;
  }
};

template <class T>
const auto& description_of() {
  static const auto description = json_description(TypeTag<T>{});
  return description;
}

template <class D>
struct IsRecordDescription : std::false_type {};
template <class T, class... Fields>
struct IsRecordDescription<RecordDescription<T, Fields...>> : std::true_type {};

template <class T>
constexpr bool kIsRecord = IsRecordDescription<std::remove_cvref_t<decltype(description_of<T>())>>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- records ----------------------------------------------------------------------------------------

template <class T, class... Fields, std::size_t... I>
std::array<std::string_view, sizeof...(Fields)> keys_of(const RecordDescription<T, Fields...>& description,
                                                         std::index_sequence<I...>) {
  return {std::get<I>(description.fields).key...};
}

template <class T, class... Fields>
std::array<std::string_view, sizeof...(Fields)> keys_of(const RecordDescription<T, Fields...>& description) {
  return keys_of(description, std::index_sequence_for<Fields...>{});
}

template <class Source, class T, class F>
bool decode_field(Source& source, const F& field, T& out) {
  const QuietScope quiet(source, !field.echo_values);
  return F::CodecType::decode(source, out.*(field.member));
}

// Decodes the field at a run-time index.
template <class Source, class T, class... Fields, std::size_t... I>
bool decode_field_at(Source& source, const RecordDescription<T, Fields...>& description, std::size_t index, T& out,
                     std::index_sequence<I...>) {
  bool ok = false;
  static_cast<void>(
      ((I == index ? (ok = decode_field(source, std::get<I>(description.fields), out), true) : false) || ...));
  return ok;
}

template <class T, class... Fields, std::size_t... I>
std::size_t field_index(const RecordDescription<T, Fields...>& description, [[maybe_unused]] std::string_view key,
                        std::index_sequence<I...>) {
  std::size_t index = sizeof...(Fields);
  static_cast<void>(((same_text(std::get<I>(description.fields).key, key) ? (index = I, true) : false) || ...));
  return index;
}

// A field that was not given: its default, nothing for an optional, else "missing field".
template <class Source, class T, class F>
bool settle_field(Source& source, const F& field, T& out) {
  using Member = typename F::MemberType;
  if (field.has_default) {
    out.*(field.member) = field.default_value;
    return true;
  }
  if constexpr (IsOptional<Member>::value) {
    out.*(field.member) = std::nullopt;
    return true;
  } else {
    return source.fail(ErrorKind::missing_field, "missing field `" + std::string(field.key) + "`");
  }
}

template <class Source, class T, class... Fields, std::size_t... I>
bool decode_record_members(Source& source, const RecordDescription<T, Fields...>& description, T& out,
                           std::index_sequence<I...> indexes) {
  std::uint64_t seen = 0;
  while (true) {
    std::string_view key;
    bool has = false;
    if (!source.next_key(key, has)) return false;
    if (!has) break;
    const std::size_t index = field_index(description, key, indexes);
    if (index == sizeof...(Fields)) {
      if (description.unknown_keys == UnknownKeys::refuse) {
        const auto keys = keys_of(description);
        return source.fail(ErrorKind::unknown_field, unknown_field_text(key, keys, source.echo_values()));
      }
      if (!source.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return source.fail(ErrorKind::duplicate_field, "duplicate field `" + std::string(key) + "`");
    seen |= bit;
    if (!decode_field_at(source, description, index, out, indexes)) return false;
  }
  bool ok = true;
  ((ok = ok && (((seen >> I) & 1) != 0 || settle_field(source, std::get<I>(description.fields), out))), ...);
  return ok;
}

// The sequence form: the field values in declared order; defaulted fields may be left off the end.
template <class Source, class T, class... Fields, std::size_t... I>
bool decode_record_elements(Source& source, const RecordDescription<T, Fields...>& description, T& out,
                            const Expecting& expecting, std::index_sequence<I...>) {
  constexpr std::size_t kCount = sizeof...(Fields);
  bool ended = false;
  bool ok = true;
  [[maybe_unused]] auto one = [&](std::size_t index, const auto& field) {
    if (!ended) {
      bool has = false;
      if (!source.next_element(has)) return false;
      ended = !has;
    }
    if (!ended) return decode_field(source, field, out);
    if (field.has_default) {
      out.*(field.member) = field.default_value;
      return true;
    }
    return source.fail(ErrorKind::invalid_length, "invalid length " + std::to_string(index) + ", expected " +
                                                      expecting.text() + " with " + elements_text(kCount));
  };
  ((ok = ok && one(I, std::get<I>(description.fields))), ...);
  if (!ok) return false;
  return ended || source.finish_sequence(kCount);
}

template <class Source, class T, class... Fields>
bool decode_record(Source& source, const RecordDescription<T, Fields...>& description, T& out,
                   const Expecting& expecting) {
  const QuietScope quiet(source, !description.echo_values);
  Token token{};
  if (!source.peek(token)) return false;
  if (token == Token::object) {
    if (!source.begin_object()) return false;
    return decode_record_members(source, description, out, std::index_sequence_for<Fields...>{});
  }
  if (token == Token::array) {
    if (!source.begin_array()) return false;
    return decode_record_elements(source, description, out, expecting, std::index_sequence_for<Fields...>{});
  }
  return source.invalid_type(expecting.text());
}

template <class T, class... Fields>
void encode_record_members(Writer& writer, const RecordDescription<T, Fields...>& description, const T& value) {
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          const auto& member = value.*(f.member);
          if (f.omit(member)) return;
          writer.key(f.key);
          std::remove_cvref_t<decltype(f)>::CodecType::encode(writer, member);
        };
        (one(field), ...);
      },
      description.fields);
}

// ---- enumerations without data ----------------------------------------------------------------------

template <class E, std::size_t N>
std::array<std::string_view, N> names_of(const EnumerationDescription<E, N>& description) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = description.names[i].second;
  return names;
}

template <class Source, class E, std::size_t N>
bool match_name(Source& source, const EnumerationDescription<E, N>& description, std::string_view text, E& out) {
  for (const auto& [value, name] : description.names) {
    if (same_text(name, text)) {
      out = value;
      return true;
    }
  }
  const auto names = names_of(description);
  return source.fail(ErrorKind::unknown_variant, unknown_variant_text(text, names, source.echo_values()));
}

template <class Source, class E, std::size_t N>
bool decode_enumeration(Source& source, const EnumerationDescription<E, N>& description, E& out) {
  Token token{};
  if (!source.peek(token)) return false;
  if (token == Token::string) {
    std::string_view text;
    return source.read_string(text) && match_name(source, description, text, out);
  }
  if (token != Token::object) return source.invalid_type("string or map");
  const auto single_key = [&] {
    return source.fail(ErrorKind::invalid_value, "invalid value: map, expected map with a single key");
  };
  if (!source.begin_object()) return false;
  std::string_view key;
  bool has = false;
  if (!source.next_key(key, has)) return false;
  if (!has) return single_key();
  if (!match_name(source, description, key, out)) return false;
  const std::string expecting = "unit variant " + std::string(description.name) + "::" + std::string(key);
  if (!source.peek(token)) return false;
  if (token == Token::object && source.rules().unit_name_value_may_be_empty_object) {
    if (!source.begin_object() || !source.next_key(key, has)) return false;
    if (has) return source.fail(ErrorKind::invalid_type, "invalid type: map, expected " + expecting);
  } else if (token == Token::null) {
    if (!source.read_null()) return false;
  } else {
    return source.invalid_type(expecting);
  }
  if (!source.next_key(key, has)) return false;
  return !has || single_key();
}

template <class E, std::size_t N>
void encode_enumeration(Writer& writer, const EnumerationDescription<E, N>& description, const E& value) {
  for (const auto& [candidate, name] : description.names) {
    if (candidate == value) {
      writer.string(name);
      return;
    }
  }
  writer.null();  // a value outside the declared names
}

// ---- tagged enumerations ----------------------------------------------------------------------------

template <class V, class... Variants>
std::array<std::string_view, sizeof...(Variants)> tags_of(const TaggedDescription<V, Variants...>& description) {
  return std::apply([](const auto&... variant) { return std::array<std::string_view, sizeof...(Variants)>{variant.tag...}; },
                    description.variants);
}

// The tag's value: a string naming a variant; inside a buffered value also the variant's index.
template <class Source, class V, class... Variants>
bool decode_tag(Source& source, const TaggedDescription<V, Variants...>& description, std::size_t& index) {
  constexpr std::size_t kCount = sizeof...(Variants);
  Token token{};
  if (!source.peek(token)) return false;
  const auto tags = tags_of(description);
  if (token == Token::string) {
    std::string_view text;
    if (!source.read_string(text)) return false;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (same_text(tags[i], text)) {
        index = i;
        return true;
      }
    }
    return source.fail(ErrorKind::unknown_variant, unknown_variant_text(text, tags, source.echo_values()));
  }
  if constexpr (Source::kBuffered) {
    if (token == Token::number) {
      Number number;
      if (!source.read_number(number)) return false;
      if (number.kind == Number::Kind::unsigned_integer) {
        if (number.unsigned_value < kCount) {
          index = static_cast<std::size_t>(number.unsigned_value);
          return true;
        }
        return source.fail(ErrorKind::invalid_value, "invalid value: " + describe_number(number, source.echo_values()) +
                                                         ", expected variant index 0 <= i < " + std::to_string(kCount));
      }
      return source.fail(ErrorKind::invalid_type, "invalid type: " + describe_number(number, source.echo_values()) +
                                                         ", expected variant identifier");
    }
  }
  return source.invalid_type("variant identifier");
}

template <class Source, class V, class VariantDescription>
bool decode_variant_body(Source& body, std::string_view enum_name, const VariantDescription& /*variant*/, V& out) {
  using Alternative = typename VariantDescription::AlternativeType;
  Alternative alternative{};
  Token token{};
  if (!body.peek(token)) return false;
  if constexpr (!VariantDescription::has_data) {
    if (token == Token::object) {
      if (!body.skip_value()) return false;
    } else {
      if (!body.begin_array()) return false;
      if (!body.finish_sequence(0)) return false;
    }
  } else {
    static_assert(kIsRecord<Alternative>, "a variant with data must be a declared record");
    if (!Codec<Alternative>::decode_variant(body, alternative, enum_name)) return false;
  }
  out = V(std::in_place_type<Alternative>, std::move(alternative));
  return true;
}

template <class Source, class V, class... Variants, std::size_t... I>
bool decode_variant_at(Source& body, const TaggedDescription<V, Variants...>& description, std::size_t index, V& out,
                       std::index_sequence<I...>) {
  bool ok = false;
  static_cast<void>(
      ((I == index ? (ok = decode_variant_body(body, description.name, std::get<I>(description.variants), out), true)
                   : false) ||
       ...));
  return ok;
}

// From text: reads the whole tagged value once, checking it and finding the tag without keeping
// anything, then reads its text again as the chosen variant, the tag left out. Errors are those of
// the buffered form below, at the same positions.
template <class Source, class V, class... Variants>
bool decode_tagged_text(Source& source, const TaggedDescription<V, Variants...>& description, V& out, Token token) {
  const auto missing_tag = [&] {
    return source.fail(ErrorKind::missing_field, "missing field `" + std::string(description.tag_key) + "`");
  };
  const std::size_t start = source.position();
  std::size_t index = sizeof...(Variants);
  // Most tagged values start with their tag (our writer puts it first): then a first attempt reads
  // the variant in one pass, checking the text as it goes. Any failure, whatever its cause, leaves
  // the answer to the two readings below, which report the first error as the buffered form does.
  if (token == Token::object) {
    const std::string_view rest = source.input().substr(start);
    const std::string_view key = description.tag_key;
    if (rest.size() > key.size() + 4 && rest[1] == '"' && rest.compare(2, key.size(), key) == 0 &&
        rest[2 + key.size()] == '"' && rest[3 + key.size()] == ':' && rest[4 + key.size()] == '"') {
      auto attempt = ReplayReader::first_attempt(source.input(), start, source.rules(), key, source.depth());
      attempt.set_echo_values(source.echo_values());
      attempt.move_to(start + 4 + key.size());
      // A variant without data skips its members whole, which would not see a repeated tag.
      constexpr std::array<bool, sizeof...(Variants)> kHasData{Variants::has_data...};
      if (decode_tag(attempt, description, index) && kHasData[index]) {
        attempt.move_to(start);
        if (decode_variant_at(attempt, description, index, out, std::index_sequence_for<Variants...>{})) {
          source.skip_to(attempt.position());
          return true;
        }
      }
      index = sizeof...(Variants);
    }
  }
  ReplayReader::Leave leave = ReplayReader::Leave::member;
  if (token == Token::object) {
    if (!source.begin_object()) return false;
    while (true) {
      std::string_view key;
      bool has = false;
      if (!source.next_key(key, has)) return false;
      if (!has) break;
      if (same_text(key, description.tag_key)) {
        if (index != sizeof...(Variants)) {
          return source.fail(ErrorKind::duplicate_field, "duplicate field `" + std::string(description.tag_key) + "`");
        }
        if (!decode_tag(source, description, index)) return false;
        continue;
      }
      if (!source.skip_value()) return false;
    }
    if (index == sizeof...(Variants)) return missing_tag();
  } else if (token == Token::array) {
    leave = ReplayReader::Leave::first_element;
    if (!source.begin_array()) return false;
    bool has = false;
    if (!source.next_element(has)) return false;
    if (!has) return missing_tag();
    if (!decode_tag(source, description, index)) return false;
    while (true) {
      if (!source.next_element(has)) return false;
      if (!has) break;
      if (!source.skip_value()) return false;
    }
  } else {
    return source.invalid_type("internally tagged enum " + std::string(description.name));
  }
  ReplayReader body(source.input(), start, source.rules(), leave, description.tag_key);
  body.set_echo_values(source.echo_values());
  if (!decode_variant_at(body, description, index, out, std::index_sequence_for<Variants...>{})) {
    return source.fail(body.take_error());
  }
  return true;
}

// Reads the whole tagged value, keeping every member but the tag in a buffer, then decodes the
// remaining members (or elements) as the chosen variant.
template <class Source, class V, class... Variants>
bool decode_tagged(Source& source, const TaggedDescription<V, Variants...>& description, V& out) {
  Token token{};
  if (!source.peek(token)) return false;
  if constexpr (Source::kReplaysTagged) {
    return decode_tagged_text(source, description, out, token);
  }
  const auto missing_tag = [&] {
    return source.fail(ErrorKind::missing_field, "missing field `" + std::string(description.tag_key) + "`");
  };
  std::size_t index = sizeof...(Variants);
  Value rest;
  if (token == Token::object) {
    if (!source.begin_object()) return false;
    Value::Object members;
    while (true) {
      std::string_view key;
      bool has = false;
      if (!source.next_key(key, has)) return false;
      if (!has) break;
      if (same_text(key, description.tag_key)) {
        if (index != sizeof...(Variants)) {
          return source.fail(ErrorKind::duplicate_field, "duplicate field `" + std::string(description.tag_key) + "`");
        }
        if (!decode_tag(source, description, index)) return false;
        continue;
      }
      members.push_back(Value::Member{std::string(key), Value()});
      if (!source.read_value(members.back().value)) return false;
    }
    if (index == sizeof...(Variants)) return missing_tag();
    rest = Value(std::move(members));
  } else if (token == Token::array) {
    if (!source.begin_array()) return false;
    bool has = false;
    if (!source.next_element(has)) return false;
    if (!has) return missing_tag();
    if (!decode_tag(source, description, index)) return false;
    Value::Array elements;
    while (true) {
      if (!source.next_element(has)) return false;
      if (!has) break;
      elements.emplace_back();
      if (!source.read_value(elements.back())) return false;
    }
    rest = Value(std::move(elements));
  } else {
    return source.invalid_type("internally tagged enum " + std::string(description.name));
  }
  ValueReader body(rest, source.rules());
  body.set_echo_values(source.echo_values());
  if (!decode_variant_at(body, description, index, out, std::index_sequence_for<Variants...>{})) {
    return source.fail(body.take_error());
  }
  return true;
}

template <class V, class... Variants>
void encode_tagged(Writer& writer, const TaggedDescription<V, Variants...>& description, const V& value) {
  writer.begin_object();
  writer.key(description.tag_key);
  std::apply(
      [&](const auto&... variant) {
        std::size_t index = 0;
        auto one = [&](const auto& v) {
          if (index++ != value.index()) return;
          using Alternative = typename std::remove_cvref_t<decltype(v)>::AlternativeType;
          writer.string(v.tag);
          if constexpr (std::remove_cvref_t<decltype(v)>::has_data) Codec<Alternative>::encode_members(writer, std::get<Alternative>(value));
        };
        (one(variant), ...);
      },
      description.variants);
  writer.end_object();
}

// ---- untagged enumerations ----------------------------------------------------------------------------

template <class V, std::size_t... I>
bool decode_untagged_from(const Value& buffered, const Rules& rules, V& out, std::index_sequence<I...>) {
  auto attempt = [&](auto index_constant) {
    using Alternative = std::variant_alternative_t<decltype(index_constant)::value, V>;
    ValueReader reader(buffered, rules);
    Alternative alternative{};
    if (!Codec<Alternative>::decode(reader, alternative)) return false;
    out = V(std::in_place_index<decltype(index_constant)::value>, std::move(alternative));
    return true;
  };
  return (attempt(std::integral_constant<std::size_t, I>{}) || ...);
}

template <class Source, class V>
bool decode_untagged(Source& source, const UntaggedDescription<V>& description, V& out) {
  const auto indexes = std::make_index_sequence<std::variant_size_v<V>>{};
  bool matched = false;
  if constexpr (Source::kBuffered) {
    Token token{};
    if (!source.peek(token)) return false;
    // A text read for the first time can still fail here.
    const Value* taken = source.take_value();
    if (taken == nullptr) return false;
    matched = decode_untagged_from(*taken, source.rules(), out, indexes);
  } else {
    Value buffered;
    if (!source.read_value(buffered)) return false;
    matched = decode_untagged_from(buffered, source.rules(), out, indexes);
  }
  if (matched) return true;
  return source.fail(ErrorKind::no_matching_variant,
                     "data did not match any variant of untagged enum " + std::string(description.name));
}

template <class V>
void encode_untagged(Writer& writer, const V& value) {
  std::visit([&](const auto& alternative) { Codec<std::remove_cvref_t<decltype(alternative)>>::encode(writer, alternative); },
             value);
}

// ---- dispatch on the kind of declaration --------------------------------------------------------------

template <class Source, class T, class... Fields>
bool decode_described(Source& source, const RecordDescription<T, Fields...>& description, T& out) {
  return decode_record(source, description, out, Expecting{"struct ", description.name, {}});
}
template <class Source, class E, std::size_t N>
bool decode_described(Source& source, const EnumerationDescription<E, N>& description, E& out) {
  return decode_enumeration(source, description, out);
}
template <class Source, class V, class... Variants>
bool decode_described(Source& source, const TaggedDescription<V, Variants...>& description, V& out) {
  return decode_tagged(source, description, out);
}
template <class Source, class V>
bool decode_described(Source& source, const UntaggedDescription<V>& description, V& out) {
  return decode_untagged(source, description, out);
}

template <class T, class... Fields>
void encode_described(Writer& writer, const RecordDescription<T, Fields...>& description, const T& value) {
  writer.begin_object();
  encode_record_members(writer, description, value);
  writer.end_object();
}
template <class E, std::size_t N>
void encode_described(Writer& writer, const EnumerationDescription<E, N>& description, const E& value) {
  encode_enumeration(writer, description, value);
}
template <class V, class... Variants>
void encode_described(Writer& writer, const TaggedDescription<V, Variants...>& description, const V& value) {
  encode_tagged(writer, description, value);
}
template <class V>
void encode_described(Writer& writer, const UntaggedDescription<V>& /*description*/, const V& value) {
  encode_untagged(writer, value);
}

// ---- integers -------------------------------------------------------------------------------------------

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}

template <class Source, class I>
bool decode_integer(Source& source, I& out) {
  constexpr std::string_view kName = integer_name<I>();
  Token token{};
  if (!source.peek(token)) return false;
  if (token != Token::number) return source.invalid_type(kName);
  Number number;
  if (!source.read_number(number)) return false;
  const auto out_of_range = [&] {
    return source.fail(ErrorKind::invalid_value,
                       "invalid value: " + describe_number(number, source.echo_values()) + ", expected " + std::string(kName));
  };
  switch (number.kind) {
    case Number::Kind::floating:
      return source.fail(ErrorKind::invalid_type,
                         "invalid type: " + describe_number(number, source.echo_values()) + ", expected " + std::string(kName));
    case Number::Kind::unsigned_integer:
      if (number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return out_of_range();
      out = static_cast<I>(number.unsigned_value);
      return true;
    case Number::Kind::signed_integer:
      if constexpr (std::is_signed_v<I>) {
        if (number.signed_value < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return out_of_range();
        out = static_cast<I>(number.signed_value);
        return true;
      } else {
        return out_of_range();
      }
  }
  return false;
}

template <class Source, class I>
bool decode_wide_integer(Source& source, I& out) {
  constexpr bool kSigned = std::is_same_v<I, Int128>;
  const std::string_view name = kSigned ? "i128" : "u128";
  Token token{};
  if (!source.peek(token)) return false;
  if (token != Token::number) return source.invalid_type(name);
  WideNumber number;
  if (!source.read_wide_number(number)) return false;
  if (!number.wide) {
    return source.fail(ErrorKind::invalid_type,
                       "invalid type: " + describe_number(number.number, source.echo_values()) + ", expected " +
                           std::string(name));
  }
  const UInt128 limit = kSigned ? (UInt128{1} << 127) - (number.negative ? 0 : 1) : ~UInt128{0};
  const bool fits = number.magnitude == 0 || (kSigned ? number.magnitude <= limit : !number.negative);
  if (!fits) {
    const std::string shown =
        source.echo_values() ? "integer `" + wide_integer_text(number.negative, number.magnitude) + "`" : "integer";
    return source.fail(ErrorKind::invalid_value, "invalid value: " + shown + ", expected " + std::string(name));
  }
  if constexpr (kSigned) {
    out = number.negative ? static_cast<Int128>(UInt128{0} - number.magnitude) : static_cast<Int128>(number.magnitude);
  } else {
    out = number.magnitude;
  }
  return true;
}

}  // namespace detail

// ---- codecs of declared types and leaf types --------------------------------------------------------------

// The members are defined out of the class, so that they are not inline: a type's header may then
// declare its codec compiled elsewhere (BRINDLEX_JSON_EXTERN_CODEC, for the library's own sources),
// and the files that read or write the type compile none of it.
template <class T>
struct Codec {
  static_assert(Described<T>, "no JSON codec for this type: declare json_description(json::TypeTag<T>)");
  template <class Source>
  static bool decode(Source& source, T& out);
  static void encode(Writer& writer, const T& value);
  // Records only: the record read as the variant of the tagged type `enum_name` that it is (its
  // members beside the tag), and its members written after the tag.
  template <class Source>
  static bool decode_variant(Source& body, T& out, std::string_view enum_name);
  static void encode_members(Writer& writer, const T& value);
};

namespace detail {

template <class Source, class T>
bool decode_variant_record(Source& body, T& out, std::string_view enum_name) {
  if constexpr (kIsRecord<T>) {
    const auto& record = description_of<T>();
    return decode_record(body, record, out, Expecting{"struct variant ", enum_name, record.name});
  } else {
    // Compiled only when every member of another kind's codec is instantiated; never called, as a
    // variant with data must be a record.
    return body.fail(ErrorKind::custom, "not a record");
  }
}

}  // namespace detail

template <class T>
template <class Source>
bool Codec<T>::decode(Source& source, T& out) {
  return detail::decode_described(source, detail::description_of<T>(), out);
}
template <class T>
void Codec<T>::encode(Writer& writer, const T& value) {
  detail::encode_described(writer, detail::description_of<T>(), value);
}
template <class T>
template <class Source>
bool Codec<T>::decode_variant(Source& body, T& out, std::string_view enum_name) {
  return detail::decode_variant_record(body, out, enum_name);
}
template <class T>
void Codec<T>::encode_members(Writer& writer, const T& value) {
  if constexpr (detail::kIsRecord<T>) detail::encode_record_members(writer, detail::description_of<T>(), value);
}

template <>
struct Codec<bool> {
  template <class Source>
  static bool decode(Source& source, bool& out) {
    detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != detail::Token::boolean) return source.invalid_type("a boolean");
    return source.read_bool(out);
  }
  static void encode(Writer& writer, bool value) { writer.boolean(value); }
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  template <class Source>
  static bool decode(Source& source, I& out) {
    return detail::decode_integer(source, out);
  }
  static void encode(Writer& writer, I value) { writer.integer(value); }
};

template <>
struct Codec<UInt128> {
  template <class Source>
  static bool decode(Source& source, UInt128& out) {
    return detail::decode_wide_integer(source, out);
  }
  static void encode(Writer& writer, UInt128 value) { writer.integer(value); }
};

template <>
struct Codec<Int128> {
  template <class Source>
  static bool decode(Source& source, Int128& out) {
    return detail::decode_wide_integer(source, out);
  }
  static void encode(Writer& writer, Int128 value) { writer.integer(value); }
};

template <>
struct Codec<double> {
  template <class Source>
  static bool decode(Source& source, double& out) {
    detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != detail::Token::number) return source.invalid_type("f64");
    detail::Number number;
    if (!source.read_number(number)) return false;
    switch (number.kind) {
      case detail::Number::Kind::unsigned_integer: out = static_cast<double>(number.unsigned_value); break;
      case detail::Number::Kind::signed_integer: out = static_cast<double>(number.signed_value); break;
      case detail::Number::Kind::floating: out = number.floating_value; break;
    }
    return true;
  }
  static void encode(Writer& writer, double value) { writer.number(value); }
};

// A 32-bit float read from any JSON number (through the double it narrows from) and written as the
// double it widens to.
template <>
struct Codec<float> {
  template <class Source>
  static bool decode(Source& source, float& out) {
    double wide = 0.0;
    if (!Codec<double>::decode(source, wide)) return false;
    out = static_cast<float>(wide);
    return true;
  }
  static void encode(Writer& writer, float value) { writer.number(static_cast<double>(value)); }
};

template <>
struct Codec<std::string> {
  template <class Source>
  static bool decode(Source& source, std::string& out) {
    detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != detail::Token::string) return source.invalid_type("a string");
    std::string_view text;
    if (!source.read_string(text)) return false;
    out.assign(text);
    return true;
  }
  static void encode(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<base::Uuid> {
  template <class Source>
  static bool decode(Source& source, base::Uuid& out) {
    detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != detail::Token::string) return source.invalid_type("a formatted UUID string");
    std::string_view text;
    if (!source.read_string(text)) return false;
    auto parsed = base::Uuid::parse(text, base::UuidForms::all);
    if (!parsed) return source.fail(DecodeError::Kind::uuid, "UUID parsing failed: " + parsed.error().text());
    out = *parsed;
    return true;
  }
  static void encode(Writer& writer, const base::Uuid& value) {
    const base::Uuid::Text text = value.text();
    writer.string(std::string_view(text.data(), text.size()));
  }
};

// An identity: a UUID that is not nil.
struct IdentityCodec {
  template <class Source>
  static bool decode(Source& source, base::Uuid& out) {
    if (!Codec<base::Uuid>::decode(source, out)) return false;
    if (!out.is_nil()) return true;
    return source.fail(DecodeError::Kind::invalid_value, "invalid value: " +
                                                             detail::describe_string(out.to_string(), source.echo_values()) +
                                                             ", expected a non-nil UUID");
  }
  static void encode(Writer& writer, const base::Uuid& value) { Codec<base::Uuid>::encode(writer, value); }
};

// A text that may come from outside and need not be UTF-8 (a path given on a command line): read as
// any string; written with each invalid sequence replaced by U+FFFD.
struct LossyTextCodec {
  template <class Source>
  static bool decode(Source& source, std::string& out) {
    return Codec<std::string>::decode(source, out);
  }
  static void encode(Writer& writer, const std::string& value) { writer.lossy_string(value); }
};

template <>
struct Codec<Value> {
  template <class Source>
  static bool decode(Source& source, Value& out) {
    return source.read_value(out);
  }
  static void encode(Writer& writer, const Value& value) { write_value(writer, value); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class Source>
  static bool decode(Source& source, std::optional<T>& out) {
    detail::Token token{};
    if (!source.peek(token)) return false;
    if (token == detail::Token::null) {
      out.reset();
      return source.read_null();
    }
    return Codec<T>::decode(source, out.emplace());
  }
  static void encode(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::encode(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class Source>
  static bool decode(Source& source, std::vector<T>& out) {
    detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != detail::Token::array) return source.invalid_type("a sequence");
    if (!source.begin_array()) return false;
    out.clear();
    while (true) {
      bool has = false;
      if (!source.next_element(has)) return false;
      if (!has) return true;
      if (!Codec<T>::decode(source, out.emplace_back())) return false;
    }
  }
  static void encode(Writer& writer, const std::vector<T>& value) {
    writer.begin_array();
    for (const auto& element : value) Codec<T>::encode(writer, element);
    writer.end_array();
  }
};

// Maps keyed by text or by UUID text; a key given twice keeps its last value.
template <class K, class T>
  requires(std::same_as<K, std::string> || std::same_as<K, base::Uuid>)
struct Codec<std::map<K, T>> {
  template <class Source>
  static bool decode(Source& source, std::map<K, T>& out) {
    detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != detail::Token::object) return source.invalid_type("a map");
    if (!source.begin_object()) return false;
    out.clear();
    while (true) {
      std::string_view key_text;
      bool has = false;
      if (!source.next_key(key_text, has)) return false;
      if (!has) return true;
      K key;
      if constexpr (std::same_as<K, std::string>) {
        key.assign(key_text);
      } else {
        auto parsed = base::Uuid::parse(key_text, base::UuidForms::all);
        if (!parsed) return source.fail(DecodeError::Kind::uuid, "UUID parsing failed: " + parsed.error().text());
        key = *parsed;
      }
      T value{};
      if (!Codec<T>::decode(source, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  static void encode(Writer& writer, const std::map<K, T>& value) {
    writer.begin_object();
    for (const auto& [key, element] : value) {
      if constexpr (std::same_as<K, std::string>) {
        writer.key(key);
      } else {
        writer.key(key.to_string());
      }
      Codec<T>::encode(writer, element);
    }
    writer.end_object();
  }
};

}  // namespace brindlex::json
