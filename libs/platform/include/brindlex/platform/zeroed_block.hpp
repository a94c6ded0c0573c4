#pragma once
// A zeroed block of memory for one bulk read, given back to the system with its owner. A block of
// megabytes asks for huge pages: filling it then costs a handful of page faults instead of the
// thousands of small ones that otherwise dominate reading a state of megabytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

struct ZeroedBlockError {
  int code = 0;  // errno
  std::size_t size = 0;
  // "allocate <size> bytes: <system text>"
  [[nodiscard]] std::string text() const;
};

class ZeroedBlock {
 public:
  // `size` zero bytes (none for 0).
  static base::Result<ZeroedBlock, ZeroedBlockError> make(std::size_t size);

  ZeroedBlock(ZeroedBlock&& other) noexcept;
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;
  ~ZeroedBlock();

  [[nodiscard]] char* data() const noexcept { return static_cast<char*>(address_); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  ZeroedBlock(void* address, std::size_t size, void* mapping, std::size_t mapped) noexcept
      : address_(address), size_(size), mapping_(mapping), mapped_(mapped) {}
  void release() noexcept;

  void* address_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace brindlex::platform
