#pragma once
// A Protocol Buffers (proto3) writer that knows the exact size before it writes.
//
// An encoder is one generic function over a sink, run once by a Sizer and once by a Writer:
//
//   auto encode_version = [&](auto& sink) {
//     sink.uint32(1, version.major);
//     sink.uint32(2, version.minor);
//   };
//   std::vector<std::uint8_t> bytes = proto3::encode(encode_version);  // one allocation
//
// The plain methods leave a default value out (0, false, 0.0 including -0.0, empty text or bytes);
// the `*_present` methods write the value whatever it is (optional fields, oneof members). A nested
// message is always written, even when empty. Callers write fields in ascending number order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brindlex::proto3 {

constexpr std::size_t varint_size(std::uint64_t value) {
  return static_cast<std::size_t>((std::bit_width(value | 1) + 6) / 7);
}

constexpr std::uint64_t enum_wire_value(std::int32_t value) {
  // Enumerations are int32: negative values travel sign-extended, as every proto3 peer writes them.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

class Sizer;

// The rules shared by both sinks; Sink supplies put_varint, put_fixed64, put_delimited, put_message.
template <class Sink>
class SinkRules {
 public:
  void uint32(std::uint32_t number, std::uint32_t value) {
    if (value != 0) sink().put_varint(number, value);
  }
  void uint64(std::uint32_t number, std::uint64_t value) {
    if (value != 0) sink().put_varint(number, value);
  }
  void boolean(std::uint32_t number, bool value) {
    if (value) sink().put_varint(number, 1);
  }
  void enumeration(std::uint32_t number, std::int32_t value) {
    if (value != 0) sink().put_varint(number, enum_wire_value(value));
  }
  void float64(std::uint32_t number, double value) {
    if (value != 0.0) sink().put_fixed64(number, std::bit_cast<std::uint64_t>(value));
  }
  void string(std::uint32_t number, std::string_view value) {
    if (!value.empty()) sink().put_delimited(number, as_bytes(value));
  }
  void bytes(std::uint32_t number, std::span<const std::uint8_t> value) {
    if (!value.empty()) sink().put_delimited(number, value);
  }

  void uint32_present(std::uint32_t number, std::uint32_t value) { sink().put_varint(number, value); }
  void uint64_present(std::uint32_t number, std::uint64_t value) { sink().put_varint(number, value); }
  void enumeration_present(std::uint32_t number, std::int32_t value) {
    sink().put_varint(number, enum_wire_value(value));
  }
  void float64_present(std::uint32_t number, double value) {
    sink().put_fixed64(number, std::bit_cast<std::uint64_t>(value));
  }
  void string_present(std::uint32_t number, std::string_view value) {
    sink().put_delimited(number, as_bytes(value));
  }
  void bytes_present(std::uint32_t number, std::span<const std::uint8_t> value) {
    sink().put_delimited(number, value);
  }

  void optional_uint64(std::uint32_t number, const std::optional<std::uint64_t>& value) {
    if (value) uint64_present(number, *value);
  }
  void optional_float64(std::uint32_t number, const std::optional<double>& value) {
    if (value) float64_present(number, *value);
  }
  void optional_string(std::uint32_t number, const std::optional<std::string_view>& value) {
    if (value) string_present(number, *value);
  }

  // Repeated uint32 or enumeration values, packed; an empty range is left out. `wire(element)`
  // gives each element's varint value.
  template <class Range, class Wire>
  void packed(std::uint32_t number, const Range& range, Wire&& wire) {
    std::size_t length = 0;
    for (const auto& element : range) length += varint_size(wire(element));
    if (length == 0) return;
    sink().put_packed_header(number, length);
    for (const auto& element : range) sink().put_raw_varint(wire(element));
  }
  template <class Range>
  void packed_uint32(std::uint32_t number, const Range& range) {
    packed(number, range, [](std::uint32_t value) { return std::uint64_t{value}; });
  }

  // A nested message, written even when empty; encode(sink) writes its fields.
  template <class Encode>
  void message(std::uint32_t number, Encode&& encode) {
    sink().put_message(number, encode);
  }

 private:
  static std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  Sink& sink() { return static_cast<Sink&>(*this); }
};

constexpr std::size_t key_size(std::uint32_t number) {
  return varint_size(static_cast<std::uint64_t>(number) << 3);
}

// Counts the bytes an encoder would write.
class Sizer : public SinkRules<Sizer> {
 public:
  [[nodiscard]] std::size_t size() const { return size_; }

  void put_varint(std::uint32_t number, std::uint64_t value) { size_ += key_size(number) + varint_size(value); }
  void put_fixed64(std::uint32_t number, std::uint64_t) { size_ += key_size(number) + 8; }
  void put_delimited(std::uint32_t number, std::span<const std::uint8_t> value) {
    size_ += key_size(number) + varint_size(value.size()) + value.size();
  }
  void put_packed_header(std::uint32_t number, std::size_t length) {
    size_ += key_size(number) + varint_size(length);
  }
  void put_raw_varint(std::uint64_t value) { size_ += varint_size(value); }
  template <class Encode>
  void put_message(std::uint32_t number, Encode& encode) {
    Sizer inner;
    encode(inner);
    size_ += key_size(number) + varint_size(inner.size_) + inner.size_;
  }

 private:
  std::size_t size_ = 0;
};

template <class Encode>
std::size_t encoded_size(Encode&& encode) {
  Sizer sizer;
  encode(sizer);
  return sizer.size();
}

// Writes into a buffer that the caller sized with encoded_size.
class Writer : public SinkRules<Writer> {
 public:
  explicit Writer(std::span<std::uint8_t> out) : position_(out.data()), end_(out.data() + out.size()) {}

  // True when the encoder filled the buffer exactly.
  [[nodiscard]] bool complete() const { return !overflowed_ && position_ == end_; }

  void put_varint(std::uint32_t number, std::uint64_t value) {
    put_raw_varint(static_cast<std::uint64_t>(number) << 3);
    put_raw_varint(value);
  }
  void put_fixed64(std::uint32_t number, std::uint64_t value) {
    put_raw_varint((static_cast<std::uint64_t>(number) << 3) | 1);
    for (int index = 0; index < 8; ++index) put_byte(static_cast<std::uint8_t>(value >> (8 * index)));
  }
  void put_delimited(std::uint32_t number, std::span<const std::uint8_t> value) {
    put_packed_header(number, value.size());
    if (value.empty()) return;
    if (static_cast<std::size_t>(end_ - position_) < value.size()) {
      overflowed_ = true;
      return;
    }
    std::memcpy(position_, value.data(), value.size());
    position_ += value.size();
  }
  void put_packed_header(std::uint32_t number, std::size_t length) {
    put_raw_varint((static_cast<std::uint64_t>(number) << 3) | 2);
    put_raw_varint(length);
  }
  void put_raw_varint(std::uint64_t value) {
    while (value >= 0x80) {
      put_byte(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    put_byte(static_cast<std::uint8_t>(value));
  }
  template <class Encode>
  void put_message(std::uint32_t number, Encode& encode) {
    put_packed_header(number, encoded_size(encode));
    encode(*this);
  }
  // Raw bytes outside any field (a frame header written in front of a message).
  void put_raw(std::span<const std::uint8_t> bytes) {
    for (const auto byte : bytes) put_byte(byte);
  }

 private:
  void put_byte(std::uint8_t byte) {
    if (position_ == end_) {
      overflowed_ = true;
      return;
    }
    *position_++ = byte;
  }

  std::uint8_t* position_;
  std::uint8_t* end_;
  bool overflowed_ = false;
};

// Sizes the message, allocates once and writes it.
template <class Encode>
std::vector<std::uint8_t> encode(Encode&& encode) {
  std::vector<std::uint8_t> out(encoded_size(encode));
  Writer writer(out);
  encode(writer);
  return out;
}

}  // namespace brindlex::proto3
