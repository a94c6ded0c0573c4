#pragma once
// Texts the mirror shows are cut by characters (Unicode scalar values), never inside one.

#include <cstddef>
#include <string>
#include <string_view>

namespace brindlex::plugin_host::native_mirror::detail {

// The first `count` characters of a UTF-8 text; a byte that starts no character counts as one.
inline std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) ++at;
  }
  return std::string(text.substr(0, at));
}

}  // namespace brindlex::plugin_host::native_mirror::detail
