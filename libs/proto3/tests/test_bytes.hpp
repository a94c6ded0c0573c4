/*
 * Builds byte strings for codec tests, either straight from a list of integers or as messages
 * nested to a chosen depth, wrapped from the innermost outwards.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace brindlex::proto3::sample {

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int value : values) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// `depth` levels of field 8 (child) around an empty innermost message.
inline std::vector<std::uint8_t> nested_children(int depth) {
  std::vector<std::uint8_t> out;
  for (int level = 0; level < depth; ++level) {
    std::vector<std::uint8_t> wrapped{0x42};
    std::size_t length = out.size();
    // Writes the length as a varint, low seven bits first: 200 becomes 0xc8 0x01.
    while (length >= 0x80) {
      wrapped.push_back(static_cast<std::uint8_t>(length | 0x80));
      length >>= 7;
    }
    wrapped.push_back(static_cast<std::uint8_t>(length));
    wrapped.insert(wrapped.end(), out.begin(), out.end());
    out = std::move(wrapped);
  }
  return out;
}

}  // namespace brindlex::proto3::sample
