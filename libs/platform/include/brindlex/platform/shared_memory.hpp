#pragma once
// A block of memory shared with a child: anonymous, of a size fixed at creation (sealed so that
// neither side can grow or shrink it, which would fault the other's accesses), mapped read-write,
// and passed by its descriptor. The side that receives the descriptor checks the size it expects.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::platform {

struct SharedMemoryError {
  enum class Kind : std::uint8_t {
    create,     // the block could not be made or sized
    inspect,    // the descriptor's size could not be read
    wrong_size, // the block is not of the size expected
    map,        // the block could not be mapped
  };
  Kind kind = Kind::create;
  int code = 0;             // errno, for create, inspect and map
  std::size_t expected = 0; // wrong_size
  std::size_t actual = 0;   // wrong_size

  // "create shared memory: <system text>", "shared memory holds N bytes, not M", ...
  [[nodiscard]] std::string text() const;
};

class SharedMemory {
 public:
  // A new zero-filled block of `size` bytes; `name` shows only in the system's diagnostics.
  static base::Result<SharedMemory, SharedMemoryError> create(std::string_view name, std::size_t size);
  // Maps a block received by descriptor (inherited by a child), which must hold `expected_size`.
  static base::Result<SharedMemory, SharedMemoryError> open(Descriptor block, std::size_t expected_size);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  [[nodiscard]] std::span<std::byte> bytes() const { return {static_cast<std::byte*>(address_), size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // For passing to a child (ChildDescriptors::passed).
  [[nodiscard]] const Descriptor& descriptor() const { return block_; }

 private:
  SharedMemory(Descriptor block, void* address, std::size_t size)
      : block_(std::move(block)), address_(address), size_(size) {}
  void unmap() noexcept;

  Descriptor block_;
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace brindlex::platform
