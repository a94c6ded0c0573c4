#include "brindlex/platform/zeroed_block.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brindlex::platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

std::string ZeroedBlockError::text() const { return "allocate " + std::to_string(size) + " bytes: " + std::strerror(code); }

base::Result<ZeroedBlock, ZeroedBlockError> ZeroedBlock::make(std::size_t size) {
  if (size == 0) return ZeroedBlock(nullptr, 0, nullptr, 0);
  // Anonymous pages are zero. A block of a huge page or more starts on a huge-page boundary, so
  // that all of it can be backed by huge pages; the slack around it goes back at once.
  const bool huge = size >= kHugePage;
  if (size > SIZE_MAX - 2 * kHugePage) return std::unexpected(ZeroedBlockError{ENOMEM, size});
  // Whole huge pages, and room to move the start to a boundary within the mapping.
  const std::size_t length = huge ? (size + kHugePage - 1) & ~(kHugePage - 1) : size;
  const std::size_t wanted = huge ? length + kHugePage : size;
  void* mapping = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(ZeroedBlockError{errno, size});
  if (!huge) return ZeroedBlock(mapping, size, mapping, wanted);
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(mapping, aligned - start);
  const std::uintptr_t end = start + wanted;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  auto* address = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block is the same, only slower to fill.
  (void)::madvise(address, length, MADV_HUGEPAGE);
  return ZeroedBlock(address, size, address, length);
}

ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ZeroedBlock::~ZeroedBlock() { release(); }

void ZeroedBlock::release() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  mapping_ = nullptr;
  address_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace brindlex::platform
