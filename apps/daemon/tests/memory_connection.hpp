#pragma once
// An in-memory RelayConnection and the test's end of it: the test plays the peer (a browser or a
// provider) while the relay runs the session on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "brindlex/daemon/relay/rpc_relay.hpp"

namespace brindlex::daemon::testing {

using namespace std::chrono_literals;

struct Link {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::variant<RelayMessage, RelayIoError>> to_relay;
  std::deque<RelayMessage> from_relay;  // text and pong
  std::optional<std::uint16_t> close_code;
  bool hold_sends = false;
  PeerProcess peer;
  std::chrono::milliseconds poll{5};
  bool woken = false;
  std::size_t wakes = 0;  // how many times the relay's queue woke this connection
};

// Ends the connection's read at once, as the socket's wake event does.
class LinkWaker final : public DeliveryWaker {
 public:
  explicit LinkWaker(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  void wake() noexcept override {
    std::lock_guard lock(link_->mutex);
    link_->woken = true;
    ++link_->wakes;
    link_->changed.notify_all();
  }

 private:
  std::shared_ptr<Link> link_;
};

class MemoryConnection final : public RelayConnection {
 public:
  explicit MemoryConnection(std::shared_ptr<Link> link) : link_(link), waker_(std::make_shared<LinkWaker>(link)) {}

  [[nodiscard]] std::shared_ptr<DeliveryWaker> waker() const override { return waker_; }
  void take_wake() override {
    std::lock_guard lock(link_->mutex);
    link_->woken = false;
  }

  [[nodiscard]] PeerProcess peer() const override {
    std::lock_guard lock(link_->mutex);
    return link_->peer;
  }
  base::Result<RelayMessage, RelayIoError> read() override {
    std::unique_lock lock(link_->mutex);
    if (!link_->changed.wait_for(lock, link_->poll, [&] { return !link_->to_relay.empty() || link_->woken; }) ||
        link_->to_relay.empty()) {
      return RelayMessage{};
    }
    auto next = std::move(link_->to_relay.front());
    link_->to_relay.pop_front();
    if (auto* error = std::get_if<RelayIoError>(&next)) return std::unexpected(*error);
    return std::get<RelayMessage>(std::move(next));
  }
  base::Result<void, RelayIoError> send_text(std::string_view text) override { return push({RelayMessage::Kind::text, std::string(text)}); }
  base::Result<void, RelayIoError> answer_ping(std::string_view payload) override {
    return push({RelayMessage::Kind::pong, std::string(payload)});
  }
  void close(std::uint16_t code) override {
    std::lock_guard lock(link_->mutex);
    link_->close_code = code;
    link_->changed.notify_all();
  }

 private:
  base::Result<void, RelayIoError> push(RelayMessage message) {
    std::unique_lock lock(link_->mutex);
    link_->changed.wait(lock, [&] { return !link_->hold_sends; });
    if (link_->close_code) return std::unexpected(RelayIoError{RelayIoError::Kind::failed, "closed"});
    link_->from_relay.push_back(std::move(message));
    link_->changed.notify_all();
    return {};
  }
  std::shared_ptr<Link> link_;
  std::shared_ptr<LinkWaker> waker_;
};

// The peer's end.
class Peer {
 public:
  Peer() : link_(std::make_shared<Link>()) {}

  std::unique_ptr<RelayConnection> connection() const { return std::make_unique<MemoryConnection>(link_); }

  void set_peer(PeerProcess peer) {
    std::lock_guard lock(link_->mutex);
    link_->peer = peer;
  }
  void send(std::string text) { deliver(RelayMessage{RelayMessage::Kind::text, std::move(text)}); }
  void send_binary() { deliver(RelayMessage{RelayMessage::Kind::binary, {}}); }
  void ping(std::string payload) { deliver(RelayMessage{RelayMessage::Kind::ping, std::move(payload)}); }
  void close() { deliver(RelayMessage{RelayMessage::Kind::close, {}}); }
  void fail(RelayIoError error) {
    std::lock_guard lock(link_->mutex);
    link_->to_relay.emplace_back(std::move(error));
    link_->changed.notify_all();
  }
  // While held, the relay's sends wait: a peer that does not read.
  void hold_sends(bool held) {
    std::lock_guard lock(link_->mutex);
    link_->hold_sends = held;
    link_->changed.notify_all();
  }

  // The next text or pong the relay sent, within the time.
  std::optional<RelayMessage> next(std::chrono::milliseconds within = 3000ms) {
    std::unique_lock lock(link_->mutex);
    if (!link_->changed.wait_for(lock, within, [&] { return !link_->from_relay.empty(); })) return std::nullopt;
    auto message = std::move(link_->from_relay.front());
    link_->from_relay.pop_front();
    return message;
  }
  // The next text, or "" when none came in time.
  std::string next_text(std::chrono::milliseconds within = 3000ms) {
    auto message = next(within);
    return message && message->kind == RelayMessage::Kind::text ? message->payload : std::string();
  }
  std::optional<std::uint16_t> close_code(std::chrono::milliseconds within = 3000ms) {
    std::unique_lock lock(link_->mutex);
    link_->changed.wait_for(lock, within, [&] { return link_->close_code.has_value(); });
    return link_->close_code;
  }
  // Until the relay's job queue has woken this connection `count` times in all: a job has reached it.
  bool wait_for_wakes(std::size_t count, std::chrono::milliseconds within = 3000ms) {
    std::unique_lock lock(link_->mutex);
    return link_->changed.wait_for(lock, within, [&] { return link_->wakes >= count; });
  }
  // A read wait of the relay's longer than any test: only a wake-up ends it before a message.
  void read_without_poll() {
    std::lock_guard lock(link_->mutex);
    link_->poll = std::chrono::hours(1);
  }
  bool sent_nothing() {
    std::lock_guard lock(link_->mutex);
    return link_->from_relay.empty();
  }

 private:
  void deliver(RelayMessage message) {
    std::lock_guard lock(link_->mutex);
    link_->to_relay.emplace_back(std::move(message));
    link_->changed.notify_all();
  }
  std::shared_ptr<Link> link_;
};

}  // namespace brindlex::daemon::testing
