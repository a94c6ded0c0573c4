/*
 * Turns a caller's C string into a checked view of the same buffer, which must outlive the view,
 * or into a CTextError that words the refusal on request.
 */
#include "brindlex/plugin_core/c_text.hpp"

#include <cstring>

#include "brindlex/base/text.hpp"

namespace brindlex::plugin_core {

std::string CTextError::text() const {
  switch (kind) {
    case Kind::null: return label + " is null";
    case Kind::not_utf8: return label + " is not UTF-8";
    case Kind::size: return label + " must contain 1..=" + std::to_string(max_bytes) + " bytes";
  }
  return {};
}

base::Result<std::string_view, CTextError> read_c_text(const char* text, std::size_t max_bytes,
                                                        std::string_view label) {
  if (text == nullptr) return std::unexpected(CTextError{CTextError::Kind::null, std::string(label), max_bytes});
  // memchr reads byte by byte up to the first match, never past it.
  const void* end = std::memchr(text, '\0', max_bytes + 1);
  // One byte beyond the limit is searched so that the terminator fits: with a limit of 36, 36
  // characters pass and 37 are refused.
  if (end == nullptr) return std::unexpected(CTextError{CTextError::Kind::size, std::string(label), max_bytes});
  const std::string_view view(text, static_cast<std::size_t>(static_cast<const char*>(end) - text));
  if (!base::is_valid_utf8(view)) {
    return std::unexpected(CTextError{CTextError::Kind::not_utf8, std::string(label), max_bytes});
  }
  // An empty string passes the UTF-8 check and is refused here as a size error.
  if (view.empty()) return std::unexpected(CTextError{CTextError::Kind::size, std::string(label), max_bytes});
  return view;
}

}  // namespace brindlex::plugin_core
