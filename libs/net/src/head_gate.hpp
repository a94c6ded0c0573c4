#pragma once
// Where accepted connections wait, without a worker, until their request head has arrived whole.
// Every head must be complete within its time of the connection's acceptance, and when the gate
// is full the connection that has waited longest makes way for the new one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/net/http.hpp"
#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::net {

struct HeadGateLimits {
  std::size_t max_head_bytes = 8192;
  std::chrono::milliseconds head_time{2000};
  std::size_t max_waiting = 512;
};

class HeadGate {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection whose head is complete: `received` holds the head and whatever followed it.
  struct Arrived {
    TcpStream stream;
    SocketAddress peer;
    std::vector<std::uint8_t> received;
  };
  // A connection the gate gave up on. The stream stays open for a last answer (a head too large).
  struct Dropped {
    std::optional<TcpStream> stream;
    SocketAddress peer;
    HttpError error;
    bool made_way = false;
  };

  explicit HeadGate(HeadGateLimits limits) : limits_(limits) {}

  // Takes a newly accepted connection (made non-blocking). When the gate is full, the connection
  // that has waited longest is dropped to make room and returned.
  std::optional<Dropped> admit(AcceptedConnection accepted, Clock::time_point now);

  // One readable-interest entry per waiting connection, in the gate's order; pass the same
  // entries, after the poll, to `service`.
  void add_poll_entries(std::vector<platform::PollEntry>& entries) const;
  // Reads what the ready connections sent; complete heads go to `arrived`, connections that closed,
  // failed, sent too large a head or ran out of time go to `dropped`.
  void service(std::span<const platform::PollEntry> entries, Clock::time_point now, std::vector<Arrived>& arrived,
               std::vector<Dropped>& dropped);

  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    TcpStream stream;
    SocketAddress peer;
    Clock::time_point deadline;
    std::vector<std::uint8_t> bytes;
    std::size_t searched = 0;  // bytes already searched for the empty line
  };
  HeadGateLimits limits_;
  std::deque<Waiting> waiting_;  // in order of acceptance, so of deadline
};

}  // namespace brindlex::net
