#include "brindlex/plugin_host/c_abi/error_text.hpp"

#include <cstring>

#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::c_abi {

std::size_t copy_cut_text(std::string_view text, char* buffer, std::size_t capacity) noexcept {
  if (buffer == nullptr || capacity == 0) return 0;
  const std::string_view cut = base::truncate_utf8(text, capacity - 1);
  // An empty view may have no data pointer, which memcpy may not be given even for no bytes.
  if (!cut.empty()) std::memcpy(buffer, cut.data(), cut.size());
  buffer[cut.size()] = '\0';
  return cut.size();
}

}  // namespace brindlex::plugin_host::c_abi
