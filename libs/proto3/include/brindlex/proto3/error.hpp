#pragma once
// Why a Protocol Buffers input was refused. The text is the decoder's own description; callers put
// it after their prefix ("malformed protobuf envelope: ", "malformed protobuf payload: ").

#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::proto3 {

// The deepest nesting of known messages below the top-level one.
inline constexpr int kMaxNestingDepth = 100;

struct DecodeError {
  enum class Kind : std::uint8_t {
    truncated_varint,    // the input ends inside a varint
    overlong_varint,     // more than 10 bytes, or bits beyond 64
    key_too_large,       // a field key beyond 32 bits
    zero_field_number,
    unknown_wire_type,   // wire types 3, 4, 6 and 7 (proto3 has no groups)
    wrong_wire_type,     // a known field with another wire type than its declaration
    length_past_end,     // a length-delimited or fixed-size value runs past the end
    invalid_utf8,        // a string field that is not UTF-8
    nesting_too_deep,
  };

  Kind kind;
  std::uint32_t field = 0;      // the field concerned, when there is one
  std::uint32_t wire_type = 0;  // the wire type found
  std::uint32_t expected = 0;   // the wire type declared (wrong_wire_type)

  [[nodiscard]] std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

using Status = base::Result<void, DecodeError>;

}  // namespace brindlex::proto3
