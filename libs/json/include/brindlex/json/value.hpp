#pragma once
// A JSON value tree, for documents read or built generically. Objects keep their members in the
// order they were read, repeats included; numbers keep the class their written form gave them.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/error.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/json/writer.hpp"

namespace brindlex::json {

class Value {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // written without sign, fraction or exponent, at most 2^64 - 1
    signed_integer,    // written with a minus sign, -2^63 .. -1
    floating,          // any other number, -0 included
    string,
    array,
    object,
  };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // The constructors are defined below Member, which must be complete first.
  Value();  // null
  Value(std::nullptr_t);
  Value(bool value);
  template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
  Value(Integer value);
  Value(double value);
  Value(std::string value);
  Value(std::string_view value);
  Value(const char* value);
  Value(Array value);
  Value(Object value);

  static Value array();
  static Value object();

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
  [[nodiscard]] bool is_number() const {
    return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer || kind() == Kind::floating;
  }

  // The held value, or nullptr when the value is of another kind.
  [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&data_); }
  [[nodiscard]] const std::uint64_t* if_unsigned() const { return std::get_if<std::uint64_t>(&data_); }
  [[nodiscard]] const std::int64_t* if_signed() const { return std::get_if<std::int64_t>(&data_); }
  [[nodiscard]] const double* if_floating() const { return std::get_if<double>(&data_); }
  [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* if_array() { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&data_); }
  [[nodiscard]] Object* if_object() { return std::get_if<Object>(&data_); }
  // Any number converted to the nearest double; nothing for other kinds.
  [[nodiscard]] std::optional<double> as_double() const;

  // Objects: the value of the last member with this key, or nullptr (also for other kinds).
  [[nodiscard]] const Value* find(std::string_view key) const;
  // Objects: replaces the value of every member with this key by one member, or appends it. A value
  // of another kind becomes an empty object first.
  Value& set(std::string_view key, Value value);
  // Arrays: appends. A value of another kind becomes an empty array first.
  Value& push_back(Value value);

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool value) : data_(value) {}
template <std::integral Integer>
  requires(!std::same_as<Integer, bool>)
Value::Value(Integer value) {
  if constexpr (std::is_signed_v<Integer>) {
    if (value < 0) {
      data_ = static_cast<std::int64_t>(value);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(value);
}
inline Value::Value(double value) : data_(value) {}
inline Value::Value(std::string value) : data_(std::move(value)) {}
inline Value::Value(std::string_view value) : data_(std::string(value)) {}
inline Value::Value(const char* value) : data_(std::string(value)) {}
inline Value::Value(Array value) : data_(std::move(value)) {}
inline Value::Value(Object value) : data_(std::move(value)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// What a parse does with a key that stands twice in one object.
enum class RepeatedKeys : std::uint8_t {
  keep,       // both members stay, in order (a record decoded from the tree refuses the repeat)
  keep_last,  // the last value stays, at the place of the first
};

// Exactly one JSON value, with only whitespace around it.
base::Result<Value, DecodeError> parse_value(std::string_view text, const Rules& rules = kPluginRules,
                                             RepeatedKeys repeated = RepeatedKeys::keep);

enum class KeyOrder : std::uint8_t {
  ascending,  // by bytes, shorter first; of repeated keys only the last value is written
  as_stored,
};

void write_value(Writer& writer, const Value& value, KeyOrder order = KeyOrder::ascending);
std::string value_to_json(const Value& value, const Rules& rules = kPluginRules,
                          KeyOrder order = KeyOrder::ascending, Layout layout = Layout::compact);

}  // namespace brindlex::json
