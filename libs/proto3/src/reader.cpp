/*
 * Does the reader's out-of-line work: the varint loop that checks for the end before each byte,
 * and the skipping of a value by its wire type. Both move the Cursor past what they consume.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/proto3/reader.hpp"

#include "brindlex/base/text.hpp"

namespace brindlex::proto3 {
namespace detail {

// Seven bits per byte, lowest group first: 0x96 0x01 gives 22 | (1 << 7) = 150. On failure the
// cursor stays behind the bytes already taken.
base::Result<std::uint64_t, DecodeError> read_varint_slow(Cursor& cursor, std::uint32_t field) {
  std::uint64_t value = 0;
  for (int index = 0; index < 10; ++index) {
    if (cursor.position == cursor.end) {
      return std::unexpected(DecodeError{DecodeError::Kind::truncated_varint, field});
    }
    const std::uint8_t byte = *cursor.position++;
    // The tenth byte holds bit 63 only: anything more would not fit 64 bits.
    if (index == 9 && byte > 1) return std::unexpected(DecodeError{DecodeError::Kind::overlong_varint, field});
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
    if (byte < 0x80) return value;
  }
  return std::unexpected(DecodeError{DecodeError::Kind::overlong_varint, field});
}

bool valid_utf8(std::string_view text) { return base::is_valid_utf8(text); }

}  // namespace detail

Status Field::skip() {
  switch (static_cast<WireType>(wire_type_)) {
    case WireType::varint: {
      auto value = detail::read_varint(*cursor_, number_);
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case WireType::fixed64:
    case WireType::fixed32: {
      const std::size_t size = wire_type_ == 1 ? 8 : 4;
      // Checked before the move, so position cannot pass end.
      if (cursor_->remaining() < size) return fail(DecodeError::Kind::length_past_end);
      cursor_->position += size;
      return {};
    }
    case WireType::length_delimited: {
      const std::uint8_t* data = nullptr;
      std::size_t size = 0;
      return delimited(data, size);
    }
  }
  // Wire types 3, 4, 6 and 7 match no case and come here.
  return fail(DecodeError::Kind::unknown_wire_type);
}

}  // namespace brindlex::proto3
