#include "brindlex/c_abi/text_out.hpp"

#include <cstring>

#include "brindlex/base/text.hpp"

namespace brindlex::c_abi {
namespace {

// An empty view may have no data pointer, which memcpy may not be given even for no bytes.
void copy_terminated(std::string_view text, char* buffer) noexcept {
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

}  // namespace

std::size_t copy_cut_text(std::string_view text, char* buffer, std::size_t capacity) noexcept {
  if (buffer == nullptr || capacity == 0) return 0;
  const std::string_view cut = base::truncate_utf8(text, capacity - 1);
  copy_terminated(cut, buffer);
  return cut.size();
}

bool copy_whole_text(std::string_view text, char* buffer, std::size_t capacity) noexcept {
  if (buffer == nullptr || capacity <= text.size()) return false;
  copy_terminated(text, buffer);
  return true;
}

}  // namespace brindlex::c_abi
