#pragma once
// The two rule sets of the system's JSON: the plugin's codecs and the relay's message set. They share
// the grammar, the limits, the escapes and the error texts, and differ only where listed here.

#include <cstddef>
#include <cstdint>

namespace brindlex::json {

// How a double with a decimal exponent outside -5..15 is written.
enum class ExponentSign : std::uint8_t {
  negative_only,  // 1e16, 1.5e16, 1e-7
  always,         // 1e+16, 1.5e+16, 1e-7
};

struct Rules {
  // Arrays and objects open at once; opening one more is "recursion limit exceeded".
  std::size_t max_depth = 127;
  // A name from a fixed set given as a one-member object: its value must be null, or with this
  // set, null or an empty object.
  bool unit_name_value_may_be_empty_object = false;
  ExponentSign exponent_sign = ExponentSign::negative_only;
};

inline constexpr Rules kPluginRules{};
inline constexpr Rules kRelayRules{
    .max_depth = 127, .unit_name_value_may_be_empty_object = true, .exponent_sign = ExponentSign::always};

}  // namespace brindlex::json
