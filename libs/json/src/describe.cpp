// How error texts show a value that was not what a decoder expected.

#include <cstdio>

#include "brindlex/base/number_text.hpp"
#include "brindlex/json/detail/source.hpp"

namespace brindlex::json::detail {

// Turns a refused value into the short phrase that a decode error shows, such as integer `5` or
// boolean `true`. describe_value picks by the kind of a tree value and hands numbers and strings
// to the other two functions, which the text reader also calls directly, so both sources word a
// value alike. With echo false the phrase names the kind and leaves the content out.
std::string describe_number(const Number& number, bool echo) {
  if (!echo) return number.kind == Number::Kind::floating ? "floating point" : "integer";
  switch (number.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + base::integer_text(number.unsigned_value) + "`";
    case Number::Kind::signed_integer: return "integer `" + base::integer_text(number.signed_value) + "`";
    case Number::Kind::floating: return "floating point `" + number_text(number.floating_value) + "`";
  }
  return {};
}

std::string describe_string(std::string_view text, bool echo) {
  if (!echo) return "string";
  std::string out = "string \"";
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    switch (character) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
          out += escape;
        } else {
          out.push_back(character);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_value(const Value& value, bool echo) {
  switch (value.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean:
      if (!echo) return "boolean";
      return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_integer:
      return describe_number(Number{Number::Kind::unsigned_integer, *value.if_unsigned(), 0, 0.0}, echo);
    case Value::Kind::signed_integer:
      return describe_number(Number{Number::Kind::signed_integer, 0, *value.if_signed(), 0.0}, echo);
    case Value::Kind::floating:
      return describe_number(Number{Number::Kind::floating, 0, 0, *value.if_floating()}, echo);
    case Value::Kind::string: return describe_string(*value.if_string(), echo);
    // Containers are named by kind alone, so echo makes no difference to them.
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

}  // namespace brindlex::json::detail
