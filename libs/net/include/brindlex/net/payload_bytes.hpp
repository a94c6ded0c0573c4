#pragma once
// The bytes of a received WebSocket message or control frame.
//
// Unlike a std::vector it grows without zeroing what it adds, and it can take over the block that
// the codec read a large frame into, so that a payload reaches its reader without another copy
// once it left the socket. It reads like a contiguous range of bytes: it converts to
// std::span<const std::uint8_t> and compares equal to any byte range with the same contents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace brindlex::net {

class PayloadBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  PayloadBytes() = default;
  explicit PayloadBytes(std::span<const std::uint8_t> bytes) { append(bytes); }
  PayloadBytes(const PayloadBytes& other) : PayloadBytes(other.view()) {}
  PayloadBytes& operator=(const PayloadBytes& other) {
    if (this != &other) *this = PayloadBytes(other.view());
    return *this;
  }
  PayloadBytes(PayloadBytes&& other) noexcept { swap(other); }
  PayloadBytes& operator=(PayloadBytes&& other) noexcept {
    PayloadBytes taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~PayloadBytes() = default;

  // Takes over `block` (of `capacity` bytes), whose bytes [offset, offset + size) are the payload.
  static PayloadBytes adopt(std::unique_ptr<std::uint8_t[]> block, std::size_t capacity, std::size_t offset,
                            std::size_t size) {
    PayloadBytes bytes;
    bytes.block_ = std::move(block);
    bytes.capacity_ = capacity;
    bytes.offset_ = offset;
    bytes.size_ = size;
    return bytes;
  }

  [[nodiscard]] std::uint8_t* data() { return block_.get() + offset_; }
  [[nodiscard]] const std::uint8_t* data() const { return block_.get() + offset_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] iterator begin() { return data(); }
  [[nodiscard]] iterator end() { return data() + size_; }
  [[nodiscard]] const_iterator begin() const { return data(); }
  [[nodiscard]] const_iterator end() const { return data() + size_; }
  [[nodiscard]] std::uint8_t& operator[](std::size_t index) { return data()[index]; }
  [[nodiscard]] const std::uint8_t& operator[](std::size_t index) const { return data()[index]; }
  [[nodiscard]] std::span<const std::uint8_t> view() const { return {data(), size_}; }
  [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  void clear() { size_ = 0; }
  // Growing leaves the new bytes unwritten: the caller writes them right after.
  void resize_for_overwrite(std::size_t size) {
    if (offset_ + size > capacity_) grow(size);
    size_ = size;
  }
  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t start = size_;
    resize_for_overwrite(size_ + bytes.size());
    std::memcpy(data() + start, bytes.data(), bytes.size());
  }

  void swap(PayloadBytes& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(capacity_, other.capacity_);
    std::swap(offset_, other.offset_);
    std::swap(size_, other.size_);
  }

  friend bool operator==(const PayloadBytes& left, const PayloadBytes& right) { return equal(left.view(), right.view()); }
  friend bool operator==(const PayloadBytes& left, std::span<const std::uint8_t> right) {
    return equal(left.view(), right);
  }

 private:
  static bool equal(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
    return left.size() == right.size() && (left.empty() || std::memcmp(left.data(), right.data(), left.size()) == 0);
  }

  void grow(std::size_t size) {
    const std::size_t capacity = std::max(size, capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data(), size_);
    block_ = std::move(grown);
    capacity_ = capacity;
    offset_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t capacity_ = 0;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace brindlex::net
