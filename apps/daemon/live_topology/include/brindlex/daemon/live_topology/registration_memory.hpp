#pragma once
// What the plugin registrations in progress on every connection hold together.

#include <atomic>
#include <cstdint>

namespace brindlex::daemon {

// The memory that every plugin registration in progress on the daemon draws from together, beyond
// what each may hold on its own. One for the daemon, shared by every connection's worker.
class RegistrationMemory {
 public:
  explicit RegistrationMemory(std::uint64_t capacity) : capacity_(capacity) {}
  RegistrationMemory(const RegistrationMemory&) = delete;
  RegistrationMemory& operator=(const RegistrationMemory&) = delete;

  // All of `bytes` or, when they are not free, nothing.
  [[nodiscard]] bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> in_use_{0};
};

}  // namespace brindlex::daemon
