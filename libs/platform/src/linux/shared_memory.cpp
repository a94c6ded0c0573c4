/*
 * Holds a block of memory that processes can share, backed by an anonymous in-memory file. One
 * side makes the block with create, which fixes its size for good; the other hands a descriptor it
 * was given to open, which accepts it only at exactly the expected size. Both then map the whole
 * block for reading and writing, and the object keeps descriptor and mapping together until it is
 * moved from or destroyed.
 */
#include "brindlex/platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brindlex::platform {
namespace {

// MAP_SHARED lets writes reach everyone who maps the same block; a private mapping would keep them
// in this process. Failure shows as MAP_FAILED, which is not null.
base::Result<void*, SharedMemoryError> map_whole(const Descriptor& block, std::size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, block.get(), 0);
  if (address == MAP_FAILED) return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::map, errno});
  return address;
}

}  // namespace

std::string SharedMemoryError::text() const {
  switch (kind) {
    case Kind::create: return std::string("create shared memory: ") + std::strerror(code);
    case Kind::inspect: return std::string("inspect shared memory: ") + std::strerror(code);
    case Kind::wrong_size:
      return "shared memory holds " + std::to_string(actual) + " bytes, not " + std::to_string(expected);
    case Kind::map: return std::string("map shared memory: ") + std::strerror(code);
  }
  return "shared memory failed";
}

base::Result<SharedMemory, SharedMemoryError> SharedMemory::create(std::string_view name, std::size_t size) {
  // mmap refuses a length of zero, so such a request ends before any descriptor is made.
  if (size == 0) return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::create, EINVAL});
  const std::string label(name);
  // Adding seals later works only on a block made with MFD_ALLOW_SEALING.
  Descriptor block(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!block.valid()) return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::create, errno});
  // A new memfd is empty, and it must get its length before the seals go on: F_SEAL_GROW would
  // forbid this call.
  if (::ftruncate(block.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::create, errno});
  }
  // The size is final: a child that shrank the block would fault the owner's next access, and one
  // that grew it could make the owner's memory use its choice. Sealing the seals keeps it so.
  if (::fcntl(block.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::create, errno});
  }
  auto address = map_whole(block, size);
  if (!address) return std::unexpected(address.error());
  return SharedMemory(std::move(block), *address, size);
}

base::Result<SharedMemory, SharedMemoryError> SharedMemory::open(Descriptor block, std::size_t expected_size) {
  struct stat info {};
  if (::fstat(block.get(), &info) != 0) {
    return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::inspect, errno});
  }
  // One kind covers three refusals: not a regular file, a different size, or an expected size of
  // zero. Touching pages beyond the file's end raises SIGBUS, so a 4096-byte block offered as 8192
  // has to stop here.
  if (!S_ISREG(info.st_mode) || info.st_size < 0 || static_cast<std::size_t>(info.st_size) != expected_size ||
      expected_size == 0) {
    SharedMemoryError error{SharedMemoryError::Kind::wrong_size};
    error.expected = expected_size;
    error.actual = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    return std::unexpected(error);
  }
  auto address = map_whole(block, expected_size);
  if (!address) return std::unexpected(address.error());
  return SharedMemory(std::move(block), *address, expected_size);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : block_(std::move(other.block_)),
      address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, because munmap needs the address and size that the next lines
    // overwrite.
    unmap();
    block_ = std::move(other.block_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() { unmap(); }

// Clearing both fields makes a second call do nothing, which is also how a moved-from object is
// destroyed.
void SharedMemory::unmap() noexcept {
  if (address_ != nullptr) (void)::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

}  // namespace brindlex::platform
