/*
 * Hands banks from the control side to the render without a lock on the render's path. Publishing
 * swaps the pointer, raises a sequence number and parks the old bank in a retired list. The render
 * leases a pointer with a sequence and later acknowledges the oldest sequence it still uses, which
 * lets reclaim() free what lies behind it.
 */
#include "brindlex/voice_core/bank_exchange.hpp"

#include <algorithm>
#include <utility>

namespace brindlex::voice_core {

BankExchange::BankExchange(std::shared_ptr<const VoiceBank> initial)
    : owner_(std::move(initial)), current_(owner_.get()) {}

void BankExchange::publish(std::shared_ptr<const VoiceBank> bank) {
  std::shared_ptr<const VoiceBank> replaced;
  {
    const std::lock_guard lock(control_mutex_);
    replaced = std::exchange(owner_, std::move(bank));
    const std::uint64_t next = sequence_.load(std::memory_order_relaxed) + 1;
    // The pointer goes first: a render that sees the new sequence is sure to see this bank too.
    current_.store(owner_.get(), std::memory_order_release);
    sequence_.store(next, std::memory_order_release);
    // If this publication makes the sequence 5, the replaced bank is held until the render
    // acknowledges 5 or later.
    if (replaced) retired_.push_back(Retired{std::move(replaced), next});
  }
  reclaim();
}

std::shared_ptr<const VoiceBank> BankExchange::current() const {
  const std::lock_guard lock(control_mutex_);
  return owner_;
}

std::size_t BankExchange::reclaim() {
  std::vector<Retired> freed;
  {
    const std::lock_guard lock(control_mutex_);
    const std::uint64_t acknowledged = acknowledged_.load(std::memory_order_acquire);
    const auto reachable = std::stable_partition(retired_.begin(), retired_.end(),
                                                 [&](const Retired& r) { return r.free_from > acknowledged; });
    freed.assign(std::make_move_iterator(reachable), std::make_move_iterator(retired_.end()));
    retired_.erase(reachable, retired_.end());
  }
  // The banks go here, outside the lock.
  return freed.size();
}

std::size_t BankExchange::retired_count() const {
  const std::lock_guard lock(control_mutex_);
  return retired_.size();
}

// real-time
BankExchange::Lease BankExchange::acquire() const noexcept {
  // The sequence is read before the pointer. A publication in between can pair a newer bank with
  // an older sequence, which merely delays freeing; the reverse order could let a bank in use be
  // freed.
  const std::uint64_t sequence = sequence_.load(std::memory_order_acquire);
  return Lease{current_.load(std::memory_order_acquire), sequence};
}

// real-time
void BankExchange::acknowledge(std::uint64_t oldest_in_use) noexcept {
  acknowledged_.store(oldest_in_use, std::memory_order_release);
}

}  // namespace brindlex::voice_core
