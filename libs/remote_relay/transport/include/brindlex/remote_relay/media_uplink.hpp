#pragma once
// The media uplink: a thread ("brindlex-media-uplink") that keeps a second WebSocket to the relay,
// the media lane, and sends what the publisher queues for it.
//
// Producers never block. try_send offers a reply (audio records and other queue messages) to the
// bulk queue of 384 entries under a shared byte budget: refused while no lane is open, past 20,000
// bytes, or when the queued bytes would pass 1,271,808. try_send_frame offers an editor frame to a
// queue of one. Every entry carries the number of the lane it was queued for (the generation);
// whatever a lane leaves behind is dropped, never sent on the next.
//
// The lane sends at most one entry every 2 ms: queue entries first, a waiting frame after at most
// eight of them in a row. An audio record's age grows by the microseconds it spent queued; a record
// that is then older than the records allow is dropped and the lane goes on. The relay must ping at
// least every 10 s; a silent, failed or refused lane is closed, its entries are dropped, and the next
// attempt follows about a second later, for as long as the uplink lives. Destroying the uplink stops
// and joins its thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/relay_link_error.hpp"

namespace brindlex::remote_relay {

inline constexpr std::size_t kUplinkMaxEntryBytes = 20000;
inline constexpr std::uint64_t kUplinkMaxQueuedBytes = 1271808;
inline constexpr std::size_t kUplinkBulkCapacity = 384;
inline constexpr std::size_t kUplinkBulkBeforeFrame = 8;
inline constexpr std::chrono::milliseconds kUplinkTurn{2};
inline constexpr std::chrono::seconds kRelaySilenceLimit{10};

// Where and as whom the lanes connect.
struct MediaLaneTarget {
  std::string url;           // the relay connection's endpoint
  std::string token;         // the relay connection's secret
  base::Uuid attachment;     // the media owner id of the relay connection
  net::SocketAddress relay;  // the relay connection's peer: no second name lookup
};

// What an entry costs in the byte budget: its payload.
[[nodiscard]] std::size_t uplink_framed_size(const RelayMessage& message);

// The two queues and the byte budget between the producers and the lane, for any number of
// producers and one consumer.
class UplinkQueues {
 public:
  using Clock = std::chrono::steady_clock;

  // Refused: generation 0, more than kUplinkMaxEntryBytes, the budget passed, the queue full or closed.
  bool offer(RelayMessage message, std::uint64_t generation, Clock::time_point now);
  // Refused: generation 0, a frame already waiting, closed.
  bool offer_frame(RelayMessage message, std::uint64_t generation);

  struct Taken {
    enum class Kind : std::uint8_t { none, bulk, frame };
    Kind kind = Kind::none;
    std::uint64_t generation = 0;
    Clock::time_point queued_at;  // bulk only
    RelayMessage message;
  };
  // The next entry to send: queue entries first, a waiting frame once `bulk_in_row` reached
  // kUplinkBulkBeforeFrame or the queue is empty (which sets it back to 0). A bulk entry's size
  // leaves the budget here; the caller counts the bulk entries it sends.
  Taken take(std::size_t& bulk_in_row);
  // Drops every waiting entry, giving the budget back.
  void drain();
  // Drains and refuses every later offer.
  void close();
  [[nodiscard]] std::uint64_t queued_bytes() const { return queued_bytes_.load(std::memory_order_acquire); }

 private:
  struct Bulk {
    Clock::time_point queued_at;
    std::uint64_t generation = 0;
    RelayMessage message;
  };
  std::atomic<std::uint64_t> queued_bytes_{0};
  mutable std::mutex mutex_;  // the queues
  std::deque<Bulk> bulk_;
  std::optional<Taken> frame_;
  bool closed_ = false;
};

// What a queue entry becomes on its lane: the reply read back, an audio record's age grown by
// `waited` (saturating), written again. Nothing when the record is then older than records may be
// (it is dropped, the lane goes on); relay_request_rejected() for what a lane cannot carry.
base::Result<std::optional<RelayMessage>, RelayLinkError> uplink_prepare_entry(const RelayMessage& message,
                                                                             std::chrono::steady_clock::duration waited);

// Connects and upgrades a lane ("x-brindlex-media-attachment"), requires "x-brindlex-media-lane"
// of exactly "1", greets, and leaves the socket non-blocking. Stream and mode errors come back
// unchanged, every other refusal as relay_request_rejected().
base::Result<net::WebSocketConnection, RelayLinkError> open_media_lane(const MediaLaneTarget& target);

class MediaUplink {
 public:
  // Starts the thread; a thread that cannot be started is the error and nothing stays running.
  // The worker reads `clock` for its pings, the relay's silence and the records' ages.
  static base::Result<std::unique_ptr<MediaUplink>, RelayLinkError> spawn(
      MediaLaneTarget target, std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

  ~MediaUplink();
  MediaUplink(const MediaUplink&) = delete;
  MediaUplink& operator=(const MediaUplink&) = delete;

  // Any thread. True when queued; false drops the message.
  bool try_send(RelayMessage message);
  bool try_send_frame(RelayMessage message);

  // 0 while no lane is open, else the number of the open lane (1, 2, ...).
  [[nodiscard]] std::uint64_t lane_generation() const;
  [[nodiscard]] std::uint64_t queued_bytes() const;

  // Sets the stop flag and joins the thread (within a lane turn, a 10 ms pause step, or the
  // connect and handshake time-outs of an attempt in progress). Idempotent.
  void stop();

  struct Shared;

 private:
  explicit MediaUplink(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace brindlex::remote_relay
