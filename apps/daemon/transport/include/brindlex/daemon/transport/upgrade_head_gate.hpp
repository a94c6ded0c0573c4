#pragma once
// Where accepted connections wait, without a worker, until their upgrade head has arrived whole.
// A worker is taken only for a connection whose head is complete, so peers that drip their head a
// byte at a time hold a socket and a buffer each, never one of the worker slots that browsers
// need. Every head must be complete within its limit of the connection's acceptance, and when the
// gate is full the connection that has waited longest makes way for the new one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::daemon {

struct UpgradeHeadLimits {
  std::size_t max_head_bytes = 8192;
  std::chrono::milliseconds head_time{2000};  // from acceptance to the head's empty line
  std::size_t max_waiting = 512;              // connections waiting together
};

class UpgradeHeadGate {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection whose head is complete: `received` holds the head and whatever followed it.
  struct Arrived {
    net::TcpStream stream;
    net::SocketAddress peer;
    std::uint64_t connection_id = 0;
    std::vector<std::uint8_t> received;
  };
  // A connection the gate closed, with why (a handshake failure's text).
  struct Dropped {
    net::SocketAddress peer;
    std::uint64_t connection_id = 0;
    std::string detail;
  };

  explicit UpgradeHeadGate(UpgradeHeadLimits limits) : limits_(limits) {}

  // Takes a newly accepted connection (made non-blocking). When the gate is full, the connection
  // that has waited longest is closed to make room and returned.
  std::optional<Dropped> admit(net::AcceptedConnection accepted, std::uint64_t connection_id, Clock::time_point now);

  // One readable-interest entry per waiting connection, appended in the gate's order; pass the
  // same entries, after the poll, to `service`.
  void add_poll_entries(std::vector<platform::PollEntry>& entries) const;
  // Reads what the ready connections sent; complete heads go to `arrived`, connections that closed,
  // failed, sent too large a head or ran out of time go to `dropped` (their sockets closed).
  // `entries` are the ones add_poll_entries appended, in its order.
  void service(std::span<const platform::PollEntry> entries, Clock::time_point now, std::vector<Arrived>& arrived,
               std::vector<Dropped>& dropped);

  // When the earliest waiting head runs out of time.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    net::TcpStream stream;
    net::SocketAddress peer;
    std::uint64_t connection_id = 0;
    Clock::time_point deadline;
    std::vector<std::uint8_t> bytes;
    std::size_t searched = 0;  // bytes already searched for the empty line
  };
  UpgradeHeadLimits limits_;
  std::deque<Waiting> waiting_;  // in order of acceptance, so of deadline
};

}  // namespace brindlex::daemon
