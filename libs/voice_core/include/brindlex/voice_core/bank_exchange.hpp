#pragma once
// How a bank reaches the audio thread and how it is freed afterwards. The control side publishes a
// bank by swapping a plain pointer; the render reads that pointer once per block and never touches
// a reference count, so it can never drop the last owner of a bank of hundreds of megabytes. A
// replaced bank waits on a retire list until the render has acknowledged a later publication and
// no fade tail still plays from it; a control-side call then frees it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "brindlex/voice_core/voice_bank.hpp"

namespace brindlex::voice_core {

class BankExchange {
 public:
  explicit BankExchange(std::shared_ptr<const VoiceBank> initial);
  BankExchange(const BankExchange&) = delete;
  BankExchange& operator=(const BankExchange&) = delete;

  // Control side.
  void publish(std::shared_ptr<const VoiceBank> bank);
  [[nodiscard]] std::shared_ptr<const VoiceBank> current() const;
  // Frees the retired banks that the render can no longer reach; the number freed.
  std::size_t reclaim();
  [[nodiscard]] std::size_t retired_count() const;

  // Render side: the bank of this block and the publication it belongs to.
  struct Lease {
    const VoiceBank* bank = nullptr;
    std::uint64_t sequence = 0;
  };
  [[nodiscard]] Lease acquire() const noexcept;  // real-time
  // The oldest publication the render still reads from (this block's or a fade tail's).
  void acknowledge(std::uint64_t oldest_in_use) noexcept;  // real-time

 private:
  struct Retired {
    std::shared_ptr<const VoiceBank> bank;
    std::uint64_t free_from;  // acknowledged sequence from which nothing reads it
  };
  mutable std::mutex control_mutex_;  // never taken by the render
  std::shared_ptr<const VoiceBank> owner_;
  std::vector<Retired> retired_;
  std::atomic<const VoiceBank*> current_;
  std::atomic<std::uint64_t> sequence_{1};
  std::atomic<std::uint64_t> acknowledged_{0};
};

}  // namespace brindlex::voice_core
