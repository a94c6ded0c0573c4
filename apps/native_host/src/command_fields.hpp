/*
 * Looks up one key of a JSON command and returns it as an integer, number, flag or text; a missing
 * key and a wrong type give the same empty result, so the caller tests once and supplies its own
 * default.
 */
#pragma once
// Fields of a command as the host reads them: a number where an integer is asked for is taken
// whole (truncated, within range), a missing or mistyped field is none.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/json/value.hpp"

namespace brindlex::native_host {

inline std::optional<std::int64_t> integer_field(const json::Value& command, std::string_view key) {
  const json::Value* value = command.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = value->if_signed()) return *number;
  if (const auto* number = value->if_unsigned()) {
    // An unsigned value above INT64_MAX has no signed counterpart, so 9223372036854775808 gives
    // none instead of turning negative.
    if (*number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*number);
  }
  if (const auto* number = value->if_floating()) {
    // The bounds lie just inside the signed 64-bit range, about 9.223e18, because casting a NaN,
    // infinite or too large double is undefined; -2.7 passes and becomes -2.
    if (!std::isfinite(*number) || *number >= 9.2e18 || *number <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(*number);
  }
  return std::nullopt;
}

inline std::optional<double> number_field(const json::Value& command, std::string_view key) {
  const json::Value* value = command.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = value->if_floating()) return *number;
  if (const auto* number = value->if_signed()) return static_cast<double>(*number);
  if (const auto* number = value->if_unsigned()) return static_cast<double>(*number);
  return std::nullopt;
}

inline std::optional<bool> bool_field(const json::Value& command, std::string_view key) {
  const json::Value* value = command.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* flag = value->if_bool()) return *flag;
  return std::nullopt;
}

inline const std::string* string_field(const json::Value& command, std::string_view key) {
  const json::Value* value = command.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// A command without a usable request number counts as request 0, so the two look alike to the
// caller.
inline std::int64_t request_value(const json::Value& command) { return integer_field(command, "request").value_or(0); }

}  // namespace brindlex::native_host
