/*
 * Queues deliveries for clients and commands for plugins between producers and the threads that
 * poll for them, behind one mutex per queue object. A client has a reliable FIFO plus one pending
 * run, in which intermediate state deltas are gathered so they can leave as a single merged
 * delivery. Producers do not wait for room: a client push that finds no space closes the target,
 * which drops its backlog, raises a flag and wakes the connection. Plugin commands overflow in a
 * similar way, while plugin text requests are merely refused. Wake-ups after a successful push
 * happen once the mutex is released.
 */
#include "brindlex/daemon/authority/delivery.hpp"

#include <limits>
#include <utility>

namespace brindlex::daemon {

// Adds with saturation: the test against max - amount avoids the wrap that current + amount could
// cause. With the counter at max - 3 and an amount of 5, the result is max. A failed exchange
// reloads current, so next is worked out afresh on each pass.
void DeliveryCounters::add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load();
  std::uint64_t next = 0;
  do {
    next = current > std::numeric_limits<std::uint64_t>::max() - amount ? std::numeric_limits<std::uint64_t>::max()
                                                                        : current + amount;
  } while (!counter.compare_exchange_weak(current, next));
}

// Keeps a running maximum. A failed exchange reloads current, and the loop ends without a write
// once another thread has stored a value at least as high.
void DeliveryCounters::raise(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

// Starts a run with one delta. A delta that is too large even by itself is refused here, since no
// splitting of runs could make it fit; a size equal to the bound still passes.
base::Result<PendingIntermediateDelivery, std::string> pending_intermediate_new(protocol::StateDelta delta,
                                                                                const Origin& origin,
                                                                                std::uint64_t payload_bound) {
  if (protocol::protocol_encoded_state_delta_size(delta) > payload_bound) {
    return std::unexpected(std::string("one intermediate state delta exceeds the negotiated payload bound"));
  }
  PendingIntermediateDelivery run{{}, origin};
  run.deltas.push_back(std::move(delta));
  return run;
}

// Measures what pending_intermediate_into_delivery would send: a lone delta is sized as a plain
// delta, two or more as the coalesced batch. The two functions must keep the same case split, or
// the payload bound would be checked against the wrong encoding. The run must not be empty.
base::Result<std::uint64_t, std::string> pending_intermediate_payload_size(const PendingIntermediateDelivery& run) {
  if (run.deltas.size() == 1) return protocol::protocol_encoded_state_delta_size(run.deltas.front());
  auto batch = protocol::state_delta_coalesce(run.deltas);
  if (!batch) return std::unexpected(batch.error().text());
  return protocol::protocol_encoded_update_batch_size(*batch);
}

// Consumes the run. The delivery carries the run's single origin, which push_intermediate keeps
// set to that of the newest delta merged.
base::Result<ClientDelivery, std::string> pending_intermediate_into_delivery(PendingIntermediateDelivery run) {
  if (run.deltas.size() == 1) return ClientDelivery{StateDeltaDelivery{std::move(run.deltas.front()), run.origin}};
  auto batch = protocol::state_delta_coalesce(run.deltas);
  if (!batch) return std::unexpected(batch.error().text());
  return ClientDelivery{CoalescedStateDeltaDelivery{std::move(*batch), run.origin}};
}

// Keeps only a raw pointer, so the waker has to stay alive until release. If the list cannot grow,
// the wake-up is given at once: early is harmless to the consumer, lost would leave it asleep.
void HeldWakes::hold(DeliveryWaker& waker) noexcept {
  try {
    held_.push_back(&waker);
  } catch (...) {
    waker.wake();
  }
}

// A waker held several times is woken as many times; clearing the list lets the object be used for
// another round.
void HeldWakes::release() noexcept {
  for (DeliveryWaker* waker : held_) waker->wake();
  held_.clear();
}

// Holds the logic behind the free functions below and is the one place here that touches the
// private state of ClientDeliveryQueues.
struct ClientDeliveryAccess {
  // Without a waker the consumer gets no signal and has to poll by itself. With held given, the
  // wake-up waits until the caller releases the whole group.
  static void wake(ClientDeliveryQueues& queues, HeldWakes* held) {
    if (!queues.waker_) return;
    if (held != nullptr) {
      held->hold(*queues.waker_);
    } else {
      queues.waker_->wake();
    }
  }

  // Reaches give_up, which locks mutex_ again, so callers must have released it first.
  static void fail(ClientDeliveryTarget& target) {
    DeliveryCounters::add(target.queues->counters_->delivery_queue_overflows, 1);
    close_client_deliveries(target);
  }

  // Ends deliveries to a target. signal decides whether the connection is told, and taken_over
  // picks which of the two flags it finds. The flag is stored before the wake-up, so a connection
  // that wakes sees the reason.
  static void give_up(ClientDeliveryTarget& target, bool signal, bool taken_over = false) {
    // Later pushes return early on this state, so the overflow is counted and the backlog dropped
    // just once.
    target.activation = kClosed;
    if (taken_over) {
      target.taken_over->store(true);
    } else if (signal) {
      target.delivery_overflowed->store(true);
    }
    ClientDeliveryQueues& queues = *target.queues;
    // Declared outside the locked block so that the dropped deliveries are destroyed after the
    // mutex is released, not while a poller could be waiting for it.
    RingQueue<ClientDelivery> dropped;
    {
      std::lock_guard lock(queues.mutex_);
      // Broken queues are left as they are, because an exception interrupted a change to them;
      // poll refuses to read them too.
      if (!queues.broken_) {
        if (queues.pending_) {
          DeliveryCounters::add(queues.counters_->dropped_parameter_updates, queues.pending_->deltas.size());
          queues.pending_.reset();
        }
        dropped.swap(queues.reliable_);
      }
    }
    // The connection waits for its wake-up to look at the flag, broken queues or not.
    if (signal && queues.waker_) queues.waker_->wake();
  }

  // Appends to the reliable queue and returns whether the delivery was queued. On false the target
  // is closed, either before the call or by it.
  static bool push(ClientDeliveryTarget& target, ClientDelivery delivery, HeldWakes* held) {
    if (target.activation == kClosed) return false;
    // A stopped worker is no overflow, so the target is closed without raising a flag or waking
    // anyone.
    if (!target.alive->load()) {
      give_up(target, false);
      return false;
    }
    ClientDeliveryQueues& queues = *target.queues;
    std::unique_lock lock(queues.mutex_);
    if (queues.broken_) {
      lock.unlock();
      fail(target);
      return false;
    }
    const bool topology = std::holds_alternative<TopologyDelivery>(delivery);
    // Topologies have their own, separate limit, counted by a scan under the lock; the new one is
    // refused when the limit is already reached.
    if (topology) {
      std::size_t topologies = 0;
      queues.reliable_.for_each(
          [&](const ClientDelivery& queued) { topologies += std::holds_alternative<TopologyDelivery>(queued) ? 1 : 0; });
      if (topologies >= kTopologyDeliveryLimit) {
        lock.unlock();
        fail(target);
        return false;
      }
    }
    // These kinds must not overtake the deltas still waiting in the run.
    const bool ordered = topology || std::holds_alternative<StateDeltaDelivery>(delivery) ||
                         std::holds_alternative<CoalescedStateDeltaDelivery>(delivery);
    try {
      if (ordered) {
        // Room is needed for the flushed run as well as for the delivery itself, and is checked
        // before anything moves. With a limit of 64, 63 queued entries and a pending run give 63 +
        // 1 + 1 = 65, so the push fails; without the run it would just fit.
        if (queues.reliable_.size() + (queues.pending_ ? 1 : 0) + 1 > kReliableDeliveryLimit) {
          lock.unlock();
          fail(target);
          return false;
        }
        if (queues.pending_) {
          auto flushed = pending_intermediate_into_delivery(std::move(*queues.pending_));
          // Moving out of an optional leaves it engaged, so it has to be reset or the emptied run
          // would still count as pending.
          queues.pending_.reset();
          if (!flushed) {
            lock.unlock();
            fail(target);
            return false;
          }
          queues.reliable_.push_back(std::move(*flushed));
        }
      } else if (queues.reliable_.size() >= kReliableDeliveryLimit) {
        lock.unlock();
        fail(target);
        return false;
      }
      queues.reliable_.push_back(std::move(delivery));
    } catch (...) {
      // An exception may have left the queues half changed. The mark is permanent as far as this
      // code goes: later pushes fail and polls report queue_broken.
      queues.broken_ = true;
      lock.unlock();
      fail(target);
      return false;
    }
    // The size has to be read before the unlock, as a poller may shorten the queue right after.
    DeliveryCounters::raise(queues.counters_->reliable_delivery_queue_peak, queues.reliable_.size());
    lock.unlock();
    wake(queues, held);
    return true;
  }

  // Merges a delta into the pending run if it continues the run and the result stays within
  // bounds. Otherwise the run moves to the reliable queue and the delta opens a new one. Revisions
  // therefore stay in order: whatever is in the run follows the deltas already in the reliable
  // queue.
  static bool push_intermediate(ClientDeliveryTarget& target, const Origin& origin, protocol::StateDelta delta,
                                HeldWakes* held) {
    if (target.activation == kClosed) return false;
    if (!target.alive->load()) {
      give_up(target, false);
      return false;
    }
    ClientDeliveryQueues& queues = *target.queues;
    DeliveryCounters& counters = *queues.counters_;
    std::unique_lock lock(queues.mutex_);
    // Common exit for failures under the lock. dropped covers deltas already taken out of
    // pending_; a run still there is counted by give_up, so a caller that resets it passes its
    // length instead.
    const auto failed = [&](std::uint64_t dropped) {
      if (dropped > 0) DeliveryCounters::add(counters.dropped_parameter_updates, dropped);
      lock.unlock();
      fail(target);
      return false;
    };
    if (queues.broken_) return failed(0);
    try {
      if (!queues.pending_) {
        auto run = pending_intermediate_new(std::move(delta), origin, queues.payload_bound_);
        if (!run) return failed(0);
        queues.pending_ = std::move(*run);
        DeliveryCounters::raise(counters.coalesced_delivery_queue_peak, 1);
        lock.unlock();
        wake(queues, held);
        return true;
      }
      PendingIntermediateDelivery& run = *queues.pending_;
      const std::size_t length = run.deltas.size();
      const protocol::StateDelta& first = run.deltas.front();
      // Deltas can be merged only as an unbroken chain within one session and protocol version.
      // After 4 to 5 and 5 to 6 the run accepts a delta based on 6, but not one based on 8.
      if (delta.protocol_version() != first.protocol_version() || delta.session_id() != first.session_id() ||
          delta.base_revision() != run.deltas.back().state_revision()) {
        // The reset comes before failed so that give_up finds no run and does not count the same
        // deltas twice.
        queues.pending_.reset();
        return failed(length);
      }
      if (length < kIntermediateRunLimit) {
        // Copied rather than moved, because the delta is needed again for the next run if this one
        // turns out too large.
        run.deltas.push_back(delta);
        auto size = pending_intermediate_payload_size(run);
        if (!size) {
          queues.pending_.reset();
          return failed(length + 1);
        }
        if (*size <= queues.payload_bound_) {
          // The merged delivery has room for one origin, so the latest delta's replaces the
          // earlier one.
          run.origin = origin;
          DeliveryCounters::add(counters.coalesced_parameter_updates, 1);
          DeliveryCounters::raise(counters.coalesced_delivery_queue_peak, length + 1);
          lock.unlock();
          wake(queues, held);
          return true;
        }
        // Takes the trial delta back out, leaving the run as it was when it last fitted.
        run.deltas.pop_back();
      }
      // Split: the full run leaves for the reliable queue and the delta starts the next one.
      auto next = pending_intermediate_new(std::move(delta), origin, queues.payload_bound_);
      if (!next) {
        queues.pending_.reset();
        return failed(length + 1);
      }
      // The check precedes the flush, so the run is still whole here and its deltas plus the new
      // one, length + 1, are counted as dropped.
      if (queues.reliable_.size() >= kReliableDeliveryLimit) {
        queues.pending_.reset();
        return failed(length + 1);
      }
      // run refers to the contents of pending_, so it must not be used after the reset that
      // follows.
      auto flushed = pending_intermediate_into_delivery(std::move(run));
      queues.pending_.reset();
      if (!flushed) return failed(0);
      queues.reliable_.push_back(std::move(*flushed));
      DeliveryCounters::raise(counters.reliable_delivery_queue_peak, queues.reliable_.size());
      queues.pending_ = std::move(*next);
      DeliveryCounters::raise(counters.coalesced_delivery_queue_peak, 1);
    } catch (...) {
      queues.broken_ = true;
      return failed(0);
    }
    lock.unlock();
    wake(queues, held);
    return true;
  }

  // Takes at most one delivery per call, so a consumer has to repeat the call until it gets an
  // empty result.
  static base::Result<std::optional<ClientDelivery>, DeliveryPollFailure> poll(ClientDeliveryQueues& queues,
                                                                               bool activated,
                                                                               const std::atomic<bool>& alive,
                                                                               base::MonotonicInstant now) {
    using Polled = std::optional<ClientDelivery>;
    // Before activation nothing is taken out, and deliveries pile up within the usual limits.
    if (!activated) return Polled{};
    // Checked before the queues, so a stopped worker is reported even when deliveries are still
    // waiting.
    if (!alive.load()) return std::unexpected(DeliveryPollFailure{DeliveryPollError::worker_stopped, {}});
    std::lock_guard lock(queues.mutex_);
    if (queues.broken_) return std::unexpected(DeliveryPollFailure{DeliveryPollError::queue_broken, {}});
    // The reliable queue goes first because its deltas are older than those in the pending run.
    // The flush interval does not hold it back.
    if (!queues.reliable_.empty()) {
      ClientDelivery next = std::move(queues.reliable_.front());
      queues.reliable_.pop_front();
      return Polled{std::move(next)};
    }
    // After a quiet spell the due time already lies in the past and a new run leaves at once;
    // under steady traffic a run gathers deltas until the interval since the previous flush is
    // over.
    if (queues.pending_ && now >= queues.next_intermediate_flush_) {
      auto delivery = pending_intermediate_into_delivery(std::move(*queues.pending_));
      queues.pending_.reset();
      if (!delivery) return std::unexpected(DeliveryPollFailure{DeliveryPollError::delivery_failed, delivery.error()});
      queues.next_intermediate_flush_ = now + kIntermediateFlushInterval;
      return Polled{std::move(*delivery)};
    }
    return Polled{};
  }

  static std::size_t reliable_length(ClientDeliveryQueues& queues) {
    std::lock_guard lock(queues.mutex_);
    return queues.reliable_.size();
  }
  static std::size_t pending_length(ClientDeliveryQueues& queues) {
    std::lock_guard lock(queues.mutex_);
    return queues.pending_ ? queues.pending_->deltas.size() : 0;
  }
  // Tells a consumer when to poll again for the pending run, since poll holds it back until then
  // without a further wake-up. The time may already have passed.
  static std::optional<base::MonotonicInstant> pending_run_due(ClientDeliveryQueues& queues) {
    std::lock_guard lock(queues.mutex_);
    if (queues.broken_ || !queues.pending_) return std::nullopt;
    return queues.next_intermediate_flush_;
  }
};

std::size_t ClientDeliveryQueues::reliable_length() { return ClientDeliveryAccess::reliable_length(*this); }
std::size_t ClientDeliveryQueues::pending_length() { return ClientDeliveryAccess::pending_length(*this); }
std::optional<base::MonotonicInstant> ClientDeliveryQueues::pending_run_due() {
  return ClientDeliveryAccess::pending_run_due(*this);
}

bool push_client_delivery(ClientDeliveryTarget& target, ClientDelivery delivery, HeldWakes* held) {
  return ClientDeliveryAccess::push(target, std::move(delivery), held);
}
bool push_intermediate_delta(ClientDeliveryTarget& target, const Origin& origin, protocol::StateDelta delta,
                             HeldWakes* held) {
  return ClientDeliveryAccess::push_intermediate(target, origin, std::move(delta), held);
}
// The three ways to end a target differ in what the connection learns: closing sets
// delivery_overflowed and wakes it, abandoning does neither, and a takeover sets taken_over and
// wakes it.
void close_client_deliveries(ClientDeliveryTarget& target) { ClientDeliveryAccess::give_up(target, true); }
void abandon_client_deliveries(ClientDeliveryTarget& target) { ClientDeliveryAccess::give_up(target, false); }
void take_over_client_deliveries(ClientDeliveryTarget& target) { ClientDeliveryAccess::give_up(target, true, true); }

base::Result<std::optional<ClientDelivery>, DeliveryPollFailure> poll_client_deliveries(ClientDeliveryQueues& queues,
                                                                                       bool activated,
                                                                                       const std::atomic<bool>& alive,
                                                                                       base::MonotonicInstant now) {
  return ClientDeliveryAccess::poll(queues, activated, alive, now);
}

// Serves two separate bounded queues, commands and text requests, that share one mutex, one waker
// and the broken_ mark.
struct PluginCommandAccess {
  // Losing a single command is treated as losing the stream: on overflow the commands already
  // queued are dropped as well, and the flag tells the plugin's side why. A stopped worker merely
  // gets false.
  static bool push(PluginCommandTarget& target, QueuedPluginCommand command) {
    if (!target.alive->load()) return false;
    PluginCommandQueue& queue = *target.queue;
    {
      std::unique_lock lock(queue.mutex_);
      if (!queue.broken_ && queue.commands_.size() < kPluginCommandLimit) {
        try {
          queue.commands_.push_back(std::move(command));
        } catch (...) {
          queue.broken_ = true;
        }
        if (!queue.broken_) {
          lock.unlock();
          if (queue.waker_) queue.waker_->wake();
          return true;
        }
      }
    }
    // Stored before the wake-up below, so the woken consumer finds it set.
    target.command_queue_overflowed->store(true);
    {
      std::lock_guard lock(queue.mutex_);
      // Text requests survive a command overflow; this drops the commands alone.
      if (!queue.broken_) queue.commands_.clear();
    }
    if (queue.waker_) queue.waker_->wake();
    return false;
  }

  // Removes the queued commands that came from these origins and keeps the others in order. Text
  // requests are not filtered.
  static void discard(PluginCommandQueue& queue, const std::set<Origin>& origins) {
    std::lock_guard lock(queue.mutex_);
    if (queue.broken_) return;
    std::erase_if(queue.commands_, [&](const QueuedPluginCommand& queued) { return origins.contains(queued.origin); });
  }

  static base::Result<std::optional<QueuedPluginCommand>, DeliveryPollError> poll(PluginCommandQueue& queue,
                                                                                  const std::atomic<bool>& alive) {
    using Polled = std::optional<QueuedPluginCommand>;
    if (!alive.load()) return std::unexpected(DeliveryPollError::worker_stopped);
    std::lock_guard lock(queue.mutex_);
    if (queue.broken_) return std::unexpected(DeliveryPollError::queue_broken);
    if (queue.commands_.empty()) return Polled{};
    QueuedPluginCommand next = std::move(queue.commands_.front());
    queue.commands_.pop_front();
    return Polled{std::move(next)};
  }

  // A full queue or a failed append costs just this request: no flag is raised, nothing queued is
  // dropped, and broken_ is not set, so commands keep flowing.
  static bool push_text(PluginCommandTarget& target, ForwardedDisplayTextRequest request) {
    if (!target.alive->load()) return false;
    PluginCommandQueue& queue = *target.queue;
    {
      std::lock_guard lock(queue.mutex_);
      if (queue.broken_ || queue.text_requests_.size() >= kPluginTextRequestLimit) return false;
      try {
        queue.text_requests_.push_back(std::move(request));
      } catch (...) {
        return false;
      }
    }
    if (queue.waker_) queue.waker_->wake();
    return true;
  }

  static base::Result<std::optional<ForwardedDisplayTextRequest>, DeliveryPollError> poll_text(
      PluginCommandQueue& queue, const std::atomic<bool>& alive) {
    using Polled = std::optional<ForwardedDisplayTextRequest>;
    if (!alive.load()) return std::unexpected(DeliveryPollError::worker_stopped);
    std::lock_guard lock(queue.mutex_);
    if (queue.broken_) return std::unexpected(DeliveryPollError::queue_broken);
    if (queue.text_requests_.empty()) return Polled{};
    ForwardedDisplayTextRequest next = std::move(queue.text_requests_.front());
    queue.text_requests_.pop_front();
    return Polled{std::move(next)};
  }

  static std::size_t length(PluginCommandQueue& queue) {
    std::lock_guard lock(queue.mutex_);
    return queue.commands_.size();
  }
  // Empties both queues without raising a flag or waking the consumer, unlike the overflow path in
  // push.
  static void clear(PluginCommandQueue& queue) {
    std::lock_guard lock(queue.mutex_);
    if (queue.broken_) return;
    queue.commands_.clear();
    queue.text_requests_.clear();
  }
};

std::size_t PluginCommandQueue::length() { return PluginCommandAccess::length(*this); }
void PluginCommandQueue::clear() { PluginCommandAccess::clear(*this); }

bool push_plugin_command(PluginCommandTarget& target, QueuedPluginCommand command) {
  return PluginCommandAccess::push(target, std::move(command));
}
void discard_plugin_commands(PluginCommandQueue& queue, const std::set<Origin>& origins) {
  PluginCommandAccess::discard(queue, origins);
}
base::Result<std::optional<QueuedPluginCommand>, DeliveryPollError> poll_plugin_commands(
    PluginCommandQueue& queue, const std::atomic<bool>& alive) {
  return PluginCommandAccess::poll(queue, alive);
}
bool push_plugin_text_request(PluginCommandTarget& target, ForwardedDisplayTextRequest request) {
  return PluginCommandAccess::push_text(target, std::move(request));
}
base::Result<std::optional<ForwardedDisplayTextRequest>, DeliveryPollError> poll_plugin_text_requests(
    PluginCommandQueue& queue, const std::atomic<bool>& alive) {
  return PluginCommandAccess::poll_text(queue, alive);
}

}  // namespace brindlex::daemon
