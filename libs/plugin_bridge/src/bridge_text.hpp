#pragma once
// Text forms that the preset and audition checks share.

#include <cstddef>
#include <string_view>

#include "brindlex/base/text.hpp"

namespace brindlex::plugin_bridge::detail {

// At most `max_bytes` bytes and no control character.
inline bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !base::contains_control(text);
}

// Something left after trimming white space, at most `max_bytes` bytes untrimmed, no control character.
inline bool is_label(std::string_view text, std::size_t max_bytes) {
  return !base::is_blank(text) && is_bounded_text(text, max_bytes);
}

}  // namespace brindlex::plugin_bridge::detail
