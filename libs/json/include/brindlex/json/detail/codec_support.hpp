#pragma once
// What the codec files share: the test for a declared type, the texts of their errors, and the
// description a declared type gives. Included through codec.hpp; nothing here is part of the contract.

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

}  // namespace detail
}  // namespace brindlex::json
