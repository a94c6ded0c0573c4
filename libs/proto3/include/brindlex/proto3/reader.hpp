#pragma once
// A Protocol Buffers (proto3) reader that visits the fields of a message in wire order.
//
//   proto3::read_message(bytes, [&](proto3::Field& field) -> proto3::Status {
//     switch (field.number()) {
//       case 1: return field.read(out.major);
//       case 2: return field.read_message(out.origin, read_origin);
//       default: return {};  // unknown fields are skipped
//     }
//   });
//
// The typed reads refuse a wire type that does not match the declaration, so a visitor that reads
// every known field with its declared type gets the system's rules: absent scalars keep their
// defaults, the last occurrence of a scalar wins, nested messages merge, repeated numbers are read
// packed and unpacked, strings are checked as UTF-8, and nesting stops at kMaxNestingDepth. Strings
// and bytes are views into the input, which must outlive them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/proto3/error.hpp"

namespace brindlex::proto3 {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

using Bytes = std::span<const std::uint8_t>;

namespace detail {

struct Cursor {
  const std::uint8_t* position;
  const std::uint8_t* end;

  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end - position); }
};

base::Result<std::uint64_t, DecodeError> read_varint_slow(Cursor& cursor, std::uint32_t field);

inline base::Result<std::uint64_t, DecodeError> read_varint(Cursor& cursor, std::uint32_t field) {
  if (cursor.position != cursor.end && *cursor.position < 0x80) return *cursor.position++;
  // Sequences and timestamps take several bytes: with ten bytes at hand, those that end in time are
  // read here, and only the rest (an input that ends, an overlong varint) takes the checked path.
  if (cursor.remaining() >= 10) {
    const std::uint8_t* position = cursor.position;
    std::uint64_t value = 0;
    for (int index = 0; index < 9; ++index) {
      const std::uint8_t byte = position[index];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
      if (byte < 0x80) {
        cursor.position = position + index + 1;
        return value;
      }
    }
  }
  return read_varint_slow(cursor, field);
}

bool valid_utf8(std::string_view text);

}  // namespace detail

class Field {
 public:
  [[nodiscard]] std::uint32_t number() const { return number_; }
  [[nodiscard]] std::uint32_t wire_type() const { return wire_type_; }

  // uint32 and enumerations: the low 32 bits of the varint (a negative enumeration value reads as
  // its two's-complement 32-bit form). The common reads are forced inline: each is a few
  // instructions, and a call per field costs more than the field.
  [[gnu::always_inline]] inline Status read(std::uint32_t& out) {
    auto value = varint();
    if (!value) return std::unexpected(value.error());
    out = static_cast<std::uint32_t>(*value);
    return {};
  }
  [[gnu::always_inline]] inline Status read(std::uint64_t& out) {
    auto value = varint();
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
  }
  Status read(bool& out) {
    auto value = varint();
    if (!value) return std::unexpected(value.error());
    out = *value != 0;
    return {};
  }
  Status read(double& out) {
    if (auto checked = expect(WireType::fixed64); !checked) return checked;
    if (cursor_->remaining() < 8) return fail(DecodeError::Kind::length_past_end);
    std::uint64_t bits = 0;
    for (int index = 7; index >= 0; --index) bits = (bits << 8) | cursor_->position[index];
    cursor_->position += 8;
    out = std::bit_cast<double>(bits);
    return {};
  }
  // A string field: checked as UTF-8.
  [[gnu::always_inline]] inline Status read(std::string_view& out) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (auto status = delimited(data, size); !status) return status;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!detail::valid_utf8(text)) return fail(DecodeError::Kind::invalid_utf8);
    out = text;
    return {};
  }
  // A bytes field.
  [[gnu::always_inline]] inline Status read(Bytes& out) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (auto status = delimited(data, size); !status) return status;
    out = Bytes(data, size);
    return {};
  }
  // A field with presence (proto3 `optional`, a oneof member): present once read.
  template <class T>
  Status read(std::optional<T>& out) {
    T value{};
    if (auto status = read(value); !status) return status;
    out = value;
    return {};
  }
  // Repeated uint32 or enumeration, packed or not; entries are appended in order.
  Status read(std::vector<std::uint32_t>& out) {
    return read_varints([&out](std::uint64_t value) { out.push_back(static_cast<std::uint32_t>(value)); });
  }
  // Repeated strings: one entry per occurrence.
  Status read(std::vector<std::string_view>& out) {
    std::string_view text;
    if (auto status = read(text); !status) return status;
    out.push_back(text);
    return {};
  }

  // Repeated varints, packed or not: push(std::uint64_t) for each entry.
  template <class Push>
  Status read_varints(Push&& push) {
    if (wire_type_ == static_cast<std::uint32_t>(WireType::varint)) {
      auto value = detail::read_varint(*cursor_, number_);
      if (!value) return std::unexpected(value.error());
      push(*value);
      return {};
    }
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (auto status = delimited(data, size, WireType::varint); !status) return status;
    detail::Cursor packed{data, data + size};
    while (packed.position != packed.end) {
      auto value = detail::read_varint(packed, number_);
      if (!value) return std::unexpected(value.error());
      push(*value);
    }
    return {};
  }

  // A nested message: visit(Field&) for each of its fields. A repeated occurrence visits again,
  // so the caller's target merges.
  template <class Visit>
  Status read_message(Visit&& visit);

  // A nested message with presence: emplaced on first occurrence, merged on later ones;
  // visit(T&, Field&) for each field.
  template <class T, class Visit>
  Status read_message(std::optional<T>& target, Visit&& visit) {
    if (!target) target.emplace();
    T& value = *target;
    return read_message([&](Field& field) { return visit(value, field); });
  }

  // A repeated message: one new element per occurrence; visit(T&, Field&) for each field.
  template <class T, class Visit>
  Status read_message(std::vector<T>& target, Visit&& visit) {
    T& value = target.emplace_back();
    return read_message([&](Field& field) { return visit(value, field); });
  }

 private:
  template <class Visit>
  friend Status read_fields(detail::Cursor cursor, int depth, Visit& visit);

  Field(detail::Cursor* cursor, std::uint32_t number, std::uint32_t wire_type, int depth)
      : cursor_(cursor), number_(number), wire_type_(wire_type), depth_(depth) {}

  [[nodiscard]] std::unexpected<DecodeError> fail(DecodeError::Kind kind) const {
    return std::unexpected(DecodeError{kind, number_, wire_type_, 0});
  }
  Status expect(WireType expected) const {
    if (wire_type_ == static_cast<std::uint32_t>(expected)) return {};
    return std::unexpected(DecodeError{DecodeError::Kind::wrong_wire_type, number_, wire_type_,
                                       static_cast<std::uint32_t>(expected)});
  }
  base::Result<std::uint64_t, DecodeError> varint() {
    if (auto checked = expect(WireType::varint); !checked) return std::unexpected(checked.error());
    return detail::read_varint(*cursor_, number_);
  }
  // `declared` is the wire type named when this is not length-delimited. The value comes back as
  // a pointer and a size rather than a returned span: a span built in a result and copied out
  // stalls on the store that just wrote it, once per field.
  [[gnu::always_inline]] inline Status delimited(const std::uint8_t*& data, std::size_t& size,
                                                WireType declared = WireType::length_delimited) {
    if (wire_type_ != static_cast<std::uint32_t>(WireType::length_delimited)) {
      return std::unexpected(DecodeError{DecodeError::Kind::wrong_wire_type, number_, wire_type_,
                                         static_cast<std::uint32_t>(declared)});
    }
    auto length = detail::read_varint(*cursor_, number_);
    if (!length) return std::unexpected(length.error());
    if (*length > cursor_->remaining()) return fail(DecodeError::Kind::length_past_end);
    data = cursor_->position;
    size = static_cast<std::size_t>(*length);
    cursor_->position += size;
    return {};
  }
  Status skip();

  detail::Cursor* cursor_;
  std::uint32_t number_;
  std::uint32_t wire_type_;
  int depth_;
};

// Reads fields until the cursor's end; fields the visitor leaves unread are skipped.
template <class Visit>
Status read_fields(detail::Cursor cursor, int depth, Visit& visit) {
  while (cursor.position != cursor.end) {
    std::uint64_t key = 0;
    if (*cursor.position < 0x80) {
      key = *cursor.position++;
    } else {
      auto read = detail::read_varint_slow(cursor, 0);
      if (!read) return std::unexpected(read.error());
      key = *read;
    }
    if (key > 0xffffffffU) return std::unexpected(DecodeError{DecodeError::Kind::key_too_large});
    const auto number = static_cast<std::uint32_t>(key >> 3);
    const auto wire_type = static_cast<std::uint32_t>(key & 7);
    if (number == 0) return std::unexpected(DecodeError{DecodeError::Kind::zero_field_number, 0, wire_type});
    if (wire_type != 0 && wire_type != 1 && wire_type != 2 && wire_type != 5) {
      return std::unexpected(DecodeError{DecodeError::Kind::unknown_wire_type, number, wire_type});
    }
    Field field(&cursor, number, wire_type, depth);
    const std::uint8_t* value_start = cursor.position;
    if (auto status = visit(field); !status) return status;
    if (cursor.position == value_start) {
      if (auto skipped = field.skip(); !skipped) return skipped;
    }
  }
  return {};
}

template <class Visit>
Status Field::read_message(Visit&& visit) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (auto status = delimited(data, size); !status) return status;
  if (depth_ + 1 > kMaxNestingDepth) return fail(DecodeError::Kind::nesting_too_deep);
  return read_fields(detail::Cursor{data, data + size}, depth_ + 1, visit);
}

// Decodes one whole message: visit(Field&) is called for every field in wire order.
template <class Visit>
Status read_message(Bytes bytes, Visit&& visit) {
  return read_fields(detail::Cursor{bytes.data(), bytes.data() + bytes.size()}, 0, visit);
}

}  // namespace brindlex::proto3
