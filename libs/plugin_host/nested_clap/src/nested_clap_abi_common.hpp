#pragma once
// What the files of the nested CLAP C interface share: the status codes, the two text rules and
// the private editor switch.

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <string_view>

#include "brindlex/c_abi/text_out.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

struct brindlex_nested_clap_context;

namespace brindlex::plugin_host::nested_clap::abi {

inline constexpr int32_t kOk = BRINDLEX_STATUS_OK;
inline constexpr int32_t kInvalid = BRINDLEX_STATUS_INVALID_ARGUMENT;
inline constexpr int32_t kEmptied = BRINDLEX_STATUS_WRONG_STATE;
inline constexpr int32_t kFailed = BRINDLEX_STATUS_FAILED;
inline constexpr uint64_t kLargestText = 1048576;

// Copies a text by the length rule: the length with its NUL, copied only when it all fits.
inline uint64_t text_by_length(std::string_view text, char* destination, uint64_t capacity) {
  const uint64_t needed = text.size() + 1;
  if (needed <= kLargestText) {
    static_cast<void>(brindlex::c_abi::copy_whole_text(
        text, destination, static_cast<std::size_t>(std::min<uint64_t>(capacity, std::numeric_limits<std::size_t>::max()))));
  }
  return needed;
}

// Copies as much of a text as fits, cut to capacity - 1 bytes and NUL-terminated.
// A failure's text, as every C interface of the core copies it.
inline uint64_t text_truncated(std::string_view text, char* destination, uint64_t capacity) {
  return brindlex::c_abi::copy_cut_text(
      text, destination, static_cast<std::size_t>(std::min<uint64_t>(capacity, std::numeric_limits<std::size_t>::max())));
}

// The private editor flag (the editor entries' file says what it does).
void set_private_editor(brindlex_nested_clap_context& context, bool on);

}  // namespace brindlex::plugin_host::nested_clap::abi
