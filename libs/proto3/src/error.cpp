/*
 * Turns a decoding failure into one English sentence. text() chooses the sentence by kind and
 * reads field, wire_type and expected only in the branches that print them, so those members need
 * to be filled just for the kinds that use them.
 */
#include "brindlex/proto3/error.hpp"

#include <string>

namespace brindlex::proto3 {
namespace {

std::string field_text(std::uint32_t field) { return "field " + std::to_string(field); }

}  // namespace

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::truncated_varint:
      return "truncated varint";
    case Kind::overlong_varint:
      return "varint is longer than 64 bits";
    case Kind::key_too_large:
      return "field key exceeds 32 bits";
    case Kind::zero_field_number:
      return "field number 0 is invalid";
    case Kind::unknown_wire_type:
      return field_text(field) + " has unknown wire type " + std::to_string(wire_type);
    case Kind::wrong_wire_type:
      return field_text(field) + " has wire type " + std::to_string(wire_type) + "; expected " +
             std::to_string(expected);
    case Kind::length_past_end:
      return field_text(field) + " runs past the end of the input";
    case Kind::invalid_utf8:
      return field_text(field) + " is not valid UTF-8";
    case Kind::nesting_too_deep:
      return "messages are nested more than " + std::to_string(kMaxNestingDepth) + " deep";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case. A kind
  // that matches none ends here.
  return "unknown decoding failure";
}

}  // namespace brindlex::proto3
