/*
 * Each Codec pairs a static decode, templated on the source, with an encode to a Writer. A typed
 * decode peeks at the next token, refuses the wrong kind while the value is still unread, then
 * reads and converts it. The optional, vector and map codecs hand their contents to Codec<T>, so
 * nested types decode by recursion over one shared source. A false return passes straight up that
 * chain while the error stays in the source, so a caller must stop at the first false. A container
 * that fails midway leaves what it had already decoded in the output.
 */
#pragma once
// How the built-in leaf types are decoded from a source and encoded to a writer: booleans, integers
// (to 128 bits), floating point, strings, UUIDs, values, and optionals, vectors and maps of them.
// Included through codec.hpp; nothing here is part of the contract.

#include "brindlex/json/detail/codec_support.hpp"

namespace brindlex::json {
namespace detail {

// ---- integers -------------------------------------------------------------------------------------------

template <class I>
constexpr std::string_view integer_name() {
  // Chosen by width and signedness, not by type identity, so two distinct C++ types of the same
  // size share one name in error texts, as long and long long do where both have 8 bytes.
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

// Handles integers of up to 64 bits. The output is assigned only after the range check, so a
// refused number leaves it unchanged.
template <class Source, class I>
bool decode_integer(Source& source, I& out) {
  constexpr std::string_view kName = integer_name<I>();
  Token token{};
  if (!source.peek(token)) return false;
  if (token != Token::number) return source.invalid_type(kName);
  Number number;
  if (!source.read_number(number)) return false;
  // Kept as a lambda so the text is built only on failure. For 300 into an 8-bit unsigned type it
  // reads "invalid value: integer `300`, expected u8"; with echo off the number itself is left
  // out.
  const auto out_of_range = [&] {
    return source.fail(ErrorKind::invalid_value,
                       "invalid value: " + describe_number(number, source.echo_values()) + ", expected " + std::string(kName));
  };
  switch (number.kind) {
    case Number::Kind::floating:
      // A number reported as floating is a type error rather than a range error, and is refused
      // even when its value is whole.
      return source.fail(ErrorKind::invalid_type,
                         "invalid type: " + describe_number(number, source.echo_values()) + ", expected " + std::string(kName));
    case Number::Kind::unsigned_integer:
      // The maximum is widened to the unsigned 64-bit type, so both sides compare as unsigned and
      // nothing is truncated first: 200 into i8 is tested as 200 > 127 and refused.
      if (number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return out_of_range();
      out = static_cast<I>(number.unsigned_value);
      return true;
    case Number::Kind::signed_integer:
      // Only the lower bound is tested here, which relies on the source using signed_integer for
      // negative numbers alone; a large positive value in this form would be narrowed unchecked.
      // An unsigned target refuses this kind outright, so -1 into u8 is out of range.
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

// The 128-bit counterpart of decode_integer. It works on a sign and a magnitude, because the full
// ranges of both 128-bit types do not fit in the fields of Number.
template <class Source, class I>
bool decode_wide_integer(Source& source, I& out) {
  constexpr bool kSigned = std::is_same_v<I, Int128>;
  const std::string_view name = kSigned ? "i128" : "u128";
  Token token{};
  if (!source.peek(token)) return false;
  if (token != Token::number) return source.invalid_type(name);
  WideNumber number;
  if (!source.read_wide_number(number)) return false;
  // Fractions, exponents and magnitudes beyond 128 bits arrive with wide unset, so an integer that
  // is too long is reported as an invalid type, not as an invalid value.
  if (!number.wide) {
    return source.fail(ErrorKind::invalid_type,
                       "invalid type: " + describe_number(number.number, source.echo_values()) + ", expected " +
                           std::string(name));
  }
  // The largest magnitude allowed. Two's complement has one more negative value than positive, so
  // i128 takes 2^127 after a minus sign but only 2^127 - 1 without one.
  const UInt128 limit = kSigned ? (UInt128{1} << 127) - (number.negative ? 0 : 1) : ~UInt128{0};
  // Zero passes before the sign is looked at, so -0 is accepted for u128 while -1 is not. For u128
  // the limit needs no test, since the magnitude already has that type.
  const bool fits = number.magnitude == 0 || (kSigned ? number.magnitude <= limit : !number.negative);
  if (!fits) {
    const std::string shown =
        source.echo_values() ? "integer `" + wide_integer_text(number.negative, number.magnitude) + "`" : "integer";
    return source.fail(ErrorKind::invalid_value, "invalid value: " + shown + ", expected " + std::string(name));
  }
  if constexpr (kSigned) {
    // The negation is done in unsigned arithmetic, where it wraps, and only then converted:
    // magnitude 5 becomes 2^128 - 5, which converts to -5. Negating after the conversion would
    // overflow for magnitude 2^127, the lowest i128.
    out = number.negative ? static_cast<Int128>(UInt128{0} - number.magnitude) : static_cast<Int128>(number.magnitude);
  } else {
    out = number.magnitude;
  }
  return true;
}

}  // namespace detail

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

// Excludes bool, which has its own codec, and plain char, which therefore has none here. Signed
// char and unsigned char still match and are treated as 8-bit numbers.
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
    // Integers are accepted for a double, but beyond 2^53 they may be rounded: 9007199254740993
    // becomes 9007199254740992.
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
    // The view from read_string lasts only until the next read, so the characters are copied out
    // at once.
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
    // The local keeps the characters alive while the writer uses the view onto them.
    const base::Uuid::Text text = value.text();
    writer.string(std::string_view(text.data(), text.size()));
  }
};

// An identity: a UUID that is not nil.
struct IdentityCodec {
  template <class Source>
  static bool decode(Source& source, base::Uuid& out) {
    // Parsing comes first, so after a nil refusal the output already holds the nil UUID. The
    // message shows the parsed value written out again, not the spelling in the input.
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
  // A separate type is needed because Codec<std::string> already covers the same C++ type. A text
  // with invalid sequences does not survive a round trip: the replacement characters are what is
  // read back.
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
    // No token is checked first, since a Value can hold any kind of JSON value.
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
    // Null is taken here before T sees it, so an optional inside an optional cannot tell its two
    // empty states apart: both are written as null and read back as the outer one empty.
    if (token == detail::Token::null) {
      out.reset();
      return source.read_null();
    }
    // T is built in place and must be default constructible. If its decode fails, the optional
    // stays engaged with whatever was decoded.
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
    // Cleared only once the array is open, so a value of the wrong kind leaves the old contents
    // alone, while a successful decode replaces them instead of appending.
    out.clear();
    while (true) {
      bool has = false;
      if (!source.next_element(has)) return false;
      // The source has closed the array by the time it reports no further element, so no closing
      // call is needed.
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
      // The key must be copied or parsed before the value is decoded, because key_text is valid
      // only until the next read.
      K key;
      if constexpr (std::same_as<K, std::string>) {
        key.assign(key_text);
      } else {
        auto parsed = base::Uuid::parse(key_text, base::UuidForms::all);
        if (!parsed) return source.fail(DecodeError::Kind::uuid, "UUID parsing failed: " + parsed.error().text());
        key = *parsed;
      }
      // A fresh value for each member, so nothing carries over from an earlier one, even under a
      // repeated key.
      T value{};
      if (!Codec<T>::decode(source, value)) return false;
      // For UUID keys, repetition is judged on the parsed value, so two spellings of one UUID
      // count as the same key and the later member wins.
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  static void encode(Writer& writer, const std::map<K, T>& value) {
    writer.begin_object();
    // Members are written in the map's key order, not in the order they were read.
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
