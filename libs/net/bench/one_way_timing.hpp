#pragma once
// For the net benchmarks only: one-way throughput of WebSocket messages beside a baseline that moves
// the same bytes over a connection of its own, timed in alternation in one run.
//
// Arguments of the row: `bytes` is the message size; `processors:2` pins the reading threads to a
// second processor (pipelined throughput), `processors:1` to the first (all the work of both ends
// together). Each batch sends `count` messages and waits until the reading side has them all.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "brindlex/net/websocket.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::net::bench {

inline void wait_for(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// The baseline's three steps on its own connection: `write(bytes)` sends one message's bytes (false
// when it failed, and the row is skipped with `write_failure`), `read(buffer)` blocks for what
// arrived (0 at its end or on failure) and `end()` closes the sending side so that its reader
// returns. The caller has pinned itself to the first processor and connected both pairs.
template <class Write, class Read, class End>
void time_one_way(benchmark::State& state, WebSocketConnection& sender, WebSocketConnection& receiver,
                  bool sender_is_client, Write&& write, const char* write_failure, Read&& read, End&& end) {
  using test_support::pin_current_thread;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t reader_processor = state.range(1) == 1 ? 0 : 1;
  const std::size_t count = std::max<std::size_t>(8, (4u << 20) / size / 4);

  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::jthread websocket_reader([&] {
    pin_current_thread(reader_processor);
    while (auto event = receiver.read()) {
      if (event->is_data()) messages.fetch_add(1, std::memory_order_release);
    }
  });
  std::jthread baseline_reader([&] {
    pin_current_thread(reader_processor);
    std::vector<std::uint8_t> buffer(1u << 16);
    while (true) {
      const std::size_t arrived = read(std::span<std::uint8_t>(buffer));
      if (arrived == 0) return;
      bytes.fetch_add(arrived, std::memory_order_release);
    }
  });

  const std::vector<std::uint8_t> message(size, 0x5A);
  std::uint64_t sent_messages = 0;
  std::uint64_t sent_bytes = 0;
  test_support::compare(
      state,
      [&] {
        for (std::size_t i = 0; i < count; ++i) {
          if (!sender.send_binary(message)) state.SkipWithError("send failed");
        }
        sent_messages += count;
        wait_for(messages, sent_messages);
      },
      [&] {
        for (std::size_t i = 0; i < count; ++i) {
          if (!write(std::span<const std::uint8_t>(message))) state.SkipWithError(write_failure);
        }
        sent_bytes += count * size;
        wait_for(bytes, sent_bytes);
      });
  // The close handshake ends the reading thread: a server that closes waits for the answer.
  (void)sender.close();
  if (!sender_is_client) {
    while (sender.read()) {
    }
  }
  end();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

}  // namespace brindlex::net::bench
