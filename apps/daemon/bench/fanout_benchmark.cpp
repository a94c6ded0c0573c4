// One producer (the authority) fans a stream of parameter changes out to 64 clients, each drained by
// its own connection thread that is woken when something is queued; beside it the same stream
// through a plain mutex-and-condition-variable queue per client. Reported: changes per second and
// the latency a change adds from its push to its client taking it (median and 99th percentile).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "brindlex/daemon/authority/delivery.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::daemon;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr std::uint64_t kChanges = 2000;
// Caps how far the producer may run ahead of the slowest client, so that the benchmark measures
// latency and not overflow.
constexpr std::uint64_t kInFlight = 32;  // well below the reliable bound of 64

// Builds distinct, repeatable identities: group fills the first byte and number the last four,
// high byte first, so number 1 ends up as a 1 in byte 15.
protocol::Identity identity(std::uint8_t group, std::uint32_t number = 1) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = group;
  bytes[6] = 0x40;
  for (int index = 0; index < 4; ++index) bytes[12 + index] = static_cast<std::uint8_t>(number >> (8 * (3 - index)));
  return protocol::Identity::from_bytes(bytes, protocol::IdentityField::instance_id).value();
}

// Change n leads from revision n to n + 1. The consumers rely on this: base_revision is the index
// into pushed, and state_revision is the number of changes taken so far.
protocol::StateDelta change(std::uint64_t base) {
  return protocol::state_delta_new(protocol::kNewestProtocolVersion, identity(1), base, base + 1,
                                   {{identity(2), identity(3), (base % 2 == 0) ? 0.25 : 0.75, base, base + 1}})
      .value();
}

// signalled_ remembers a wake-up that arrives before wait, so it is not lost. Several wake-ups can
// collapse into one, which is why the consumer must drain its queue after each wait.
class ConditionWaker : public DeliveryWaker {
 public:
  void wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    ready_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool signalled_ = false;
};

struct Latencies {
  std::vector<double> microseconds;
  // Needs at least one sample, and sorts in place. With 64 clients and 2000 changes there are
  // 128000 samples, so the median is at index 64000 and the 99th percentile at 126720. A change
  // counts once in the rate, however many clients receive it.
  void report(benchmark::State& state, double seconds) {
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["changes_per_second"] = static_cast<double>(kChanges) / seconds;
    state.counters["latency_median_us"] = microseconds[microseconds.size() / 2];
    state.counters["latency_p99_us"] = microseconds[microseconds.size() * 99 / 100];
  }
};

// Blocks until no client is too far behind. Before pushing change 32 it waits for every client to
// have taken at least one, since 0 + 32 <= 32 still holds the producer back and 1 + 32 does not.
// The acquire load pairs with the consumers' release store.
void wait_for_window(const std::vector<std::atomic<std::uint64_t>>& taken, std::uint64_t next) {
  if (next < kInFlight) return;
  for (const auto& client : taken) {
    while (client.load(std::memory_order_acquire) + kInFlight <= next) std::this_thread::yield();
  }
}

void delivery_queues(benchmark::State& state) {
  for (auto _ : state) {
    auto counters = std::make_shared<DeliveryCounters>();
    std::vector<std::shared_ptr<ConditionWaker>> wakers;
    std::vector<ClientDeliveryTarget> targets;
    for (int client = 0; client < kClients; ++client) {
      wakers.push_back(std::make_shared<ConditionWaker>());
      targets.push_back({std::make_shared<ClientDeliveryQueues>(counters, 2048, Clock::now(), wakers.back()),
                         make_flag(true), make_flag(false), kActive});
    }
    // Sized in full beforehand, so the producer writes a slot while consumers read others and no
    // reallocation gets in the way.
    std::vector<Clock::time_point> pushed(kChanges);
    std::vector<std::atomic<std::uint64_t>> taken(kClients);
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::jthread> consumers;
    for (int client = 0; client < kClients; ++client) {
      consumers.emplace_back([&, client] {
        ClientDeliveryTarget& target = targets[static_cast<std::size_t>(client)];
        // The last change carries state revision kChanges, so storing it in taken ends the loop.
        while (taken[static_cast<std::size_t>(client)].load() < kChanges) {
          wakers[static_cast<std::size_t>(client)]->wait();
          while (true) {
            auto polled = poll_client_deliveries(*target.queues, true, *target.alive, Clock::now());
            // An empty queue and a failed poll both end this drain and send the thread back to its
            // waker.
            if (!polled || !*polled) break;
            // Only plain state deltas are pushed in this benchmark, so no other alternative can
            // turn up; std::get would throw on one.
            const auto& delta = std::get<StateDeltaDelivery>(**polled).delta;
            latencies[static_cast<std::size_t>(client)].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - pushed[delta.base_revision()]).count());
            taken[static_cast<std::size_t>(client)].store(delta.state_revision(), std::memory_order_release);
          }
        }
      });
    }
    const Origin origin{identity(4), identity(5)};
    const auto started = Clock::now();
    for (std::uint64_t next = 0; next < kChanges; ++next) {
      wait_for_window(taken, next);
      const protocol::StateDelta delta = change(next);
      // The time is taken once, before the first client is served, so the latency of later clients
      // includes the pushes made ahead of theirs.
      pushed[next] = Clock::now();
      for (ClientDeliveryTarget& target : targets) {
        if (!push_client_delivery(target, StateDeltaDelivery{delta, origin})) state.SkipWithError("a queue overflowed");
      }
    }
    // The join must come before the clock is read and the latencies are merged: until then the
    // consumers are still draining and appending samples.
    consumers.clear();  // joins
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Latencies all;
    for (auto& client : latencies) all.microseconds.insert(all.microseconds.end(), client.begin(), client.end());
    all.report(state, seconds);
    state.SetIterationTime(seconds);
  }
}

// The baseline: per client one deque under a mutex, and a condition variable its consumer waits on.
struct PlainQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<protocol::StateDelta, Origin>> items;
};

// Runs the same stream, window and measurements as delivery_queues, so that the queue and its way
// of waking are what differs.
void mutex_condition_queues(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<PlainQueue> queues(kClients);
    std::vector<Clock::time_point> pushed(kChanges);
    std::vector<std::atomic<std::uint64_t>> taken(kClients);
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::jthread> consumers;
    for (int client = 0; client < kClients; ++client) {
      consumers.emplace_back([&, client] {
        PlainQueue& queue = queues[static_cast<std::size_t>(client)];
        while (taken[static_cast<std::size_t>(client)].load() < kChanges) {
          std::unique_lock lock(queue.mutex);
          // The predicate covers an item queued before the wait began, so a notification that
          // found nobody waiting does no harm.
          queue.ready.wait(lock, [&] { return !queue.items.empty(); });
          auto item = std::move(queue.items.front());
          queue.items.pop_front();
          // Unlocked before the sample is recorded, to keep the producer's wait for the mutex
          // short.
          lock.unlock();
          latencies[static_cast<std::size_t>(client)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - pushed[item.first.base_revision()]).count());
          taken[static_cast<std::size_t>(client)].store(item.first.state_revision(), std::memory_order_release);
        }
      });
    }
    const Origin origin{identity(4), identity(5)};
    const auto started = Clock::now();
    for (std::uint64_t next = 0; next < kChanges; ++next) {
      wait_for_window(taken, next);
      const protocol::StateDelta delta = change(next);
      pushed[next] = Clock::now();
      for (PlainQueue& queue : queues) {
        {
          std::lock_guard lock(queue.mutex);
          queue.items.emplace_back(delta, origin);
        }
        // Notified after the unlock, so the woken consumer does not run straight into a mutex the
        // producer still holds.
        queue.ready.notify_one();
      }
    }
    consumers.clear();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Latencies all;
    for (auto& client : latencies) all.microseconds.insert(all.microseconds.end(), client.begin(), client.end());
    all.report(state, seconds);
    state.SetIterationTime(seconds);
  }
}

// Manual time limits the result to the span passed to SetIterationTime, leaving out the creation
// of queues and threads. The counters are overwritten in each of the three iterations, so the last
// one is reported.
BENCHMARK(delivery_queues)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(mutex_condition_queues)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
