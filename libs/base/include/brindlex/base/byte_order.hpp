#pragma once
// The one way our byte layouts read and write a fixed-width unsigned integer: little-endian for the
// records of our own (state blobs, media records, frame heads, the pipe's lengths), big-endian where
// a layout is in network order. Reads and writes at an offset trust the caller to have checked that
// the integer lies inside the span; ByteWriter appends, and ByteReader reads in order, checking that
// each integer is there.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brindlex::base {

template <std::unsigned_integral T>
[[nodiscard]] constexpr T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
  T value = 0;
  for (std::size_t index = 0; index < sizeof(T); ++index) {
    value = static_cast<T>(value | static_cast<T>(T{bytes[offset + index]} << (8 * index)));
  }
  return value;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T read_be(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
  T value = 0;
  for (std::size_t index = 0; index < sizeof(T); ++index) {
    value = static_cast<T>(static_cast<T>(value << 8) | T{bytes[offset + index]});
  }
  return value;
}

template <std::unsigned_integral T>
constexpr void write_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) noexcept {
  for (std::size_t index = 0; index < sizeof(T); ++index) {
    bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
  }
}

template <std::unsigned_integral T>
constexpr void write_be(std::span<std::uint8_t> bytes, std::size_t offset, T value) noexcept {
  for (std::size_t index = 0; index < sizeof(T); ++index) {
    bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - index)));
  }
}

// Appends to a byte vector that it does not own.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) noexcept : out_(out) {}

  template <std::unsigned_integral T>
  void le(T value) {
    for (std::size_t index = 0; index < sizeof(T); ++index) out_.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
  }
  template <std::unsigned_integral T>
  void be(T value) {
    for (std::size_t index = sizeof(T); index-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
  }
  void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void text(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads integers and byte runs in order from bytes it does not own. A read that would pass the end
// fails, takes nothing and leaves the position where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] std::size_t position() const noexcept { return position_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  [[nodiscard]] bool has(std::size_t count) const noexcept { return remaining() >= count; }
  [[nodiscard]] bool at_end() const noexcept { return position_ == bytes_.size(); }

  template <std::unsigned_integral T>
  bool le(T& value) noexcept {
    if (!has(sizeof(T))) return false;
    value = read_le<T>(bytes_, position_);
    position_ += sizeof(T);
    return true;
  }
  template <std::unsigned_integral T>
  bool be(T& value) noexcept {
    if (!has(sizeof(T))) return false;
    value = read_be<T>(bytes_, position_);
    position_ += sizeof(T);
    return true;
  }
  // The next `count` bytes, left in place.
  bool bytes(std::size_t count, std::span<const std::uint8_t>& out) noexcept {
    if (!has(count)) return false;
    out = bytes_.subspan(position_, count);
    position_ += count;
    return true;
  }
  bool skip(std::size_t count) noexcept {
    if (!has(count)) return false;
    position_ += count;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace brindlex::base
