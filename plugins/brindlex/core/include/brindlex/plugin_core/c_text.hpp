#pragma once
// Texts that arrive through the C ABI as NUL-terminated UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_core {

struct CTextError {
  enum class Kind : std::uint8_t { null, not_utf8, size };
  Kind kind;
  std::string label;          // the argument's name in the texts
  std::size_t max_bytes = 0;  // size

  // "<label> is null", "<label> is not UTF-8", "<label> must contain 1..=<max> bytes".
  [[nodiscard]] std::string text() const;
};

// A text of 1 to `max_bytes` bytes of UTF-8. The scan for its NUL stops after `max_bytes` + 1
// bytes, so a caller's unterminated or oversized buffer is never read further than that.
base::Result<std::string_view, CTextError> read_c_text(const char* text, std::size_t max_bytes,
                                                        std::string_view label);

}  // namespace brindlex::plugin_core
