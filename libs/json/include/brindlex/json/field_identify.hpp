#pragma once
// A record's member names as its decoder recognises them, for callers that identify a member on
// their own: the same byte-for-byte comparison and the same unknown-field error.

#include <cstddef>
#include <string_view>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/json/detail/codecs.hpp"
#include "brindlex/json/error.hpp"

namespace brindlex::json {

// The position of `key` among the record's members in their declared order, or the unknown-field
// error that names `key` and lists the members.
template <class Record>
[[nodiscard]] base::Result<std::size_t, DecodeError> record_field_identify(std::string_view key) {
  const auto keys = detail::keys_of(detail::description_of<Record>());
  for (std::size_t index = 0; index < keys.size(); ++index) {
    if (detail::same_text(keys[index], key)) return index;
  }
  DecodeError error;
  error.kind = DecodeError::Kind::unknown_field;
  error.message = detail::unknown_field_text(key, keys);
  return std::unexpected(std::move(error));
}

}  // namespace brindlex::json
