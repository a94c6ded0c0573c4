/*
 * Runs a worker thread that opens one media lane after another and sends on it what other threads
 * have queued. Producers offer entries stamped with the current generation; the worker takes them,
 * rewrites audio ages and writes to the socket, reading the relay's pings in the same loop. Both
 * sides share the queues, the byte count, the generation and the stop signal. When a lane ends,
 * the generation goes to 0 before the queues are drained, and an entry that still slips in is
 * caught by its old number.
 */
#include "brindlex/remote_relay/media_uplink.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "brindlex/base/backoff.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {

namespace {

using Clock = std::chrono::steady_clock;

// The pause after each lane before the next is opened.
constexpr base::BackoffPolicy kReopen = base::BackoffPolicy::fixed(std::chrono::milliseconds(1000));

// The age of an audio record after `waited` in the queue, saturating.
std::uint32_t aged(std::uint32_t age, Clock::duration waited) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
  // A negative wait counts as 0. The sum is made in 64 bits, so it cannot wrap before it is
  // compared: 150,000 plus 40 ms gives 190,000, and anything past 4,294,967,295 becomes that
  // maximum.
  const std::uint64_t total = static_cast<std::uint64_t>(age) + static_cast<std::uint64_t>(micros < 0 ? 0 : micros);
  return total > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(total);
}

}  // namespace

// Owned jointly by the MediaUplink and the worker's lambda, so the thread never has to refer to
// the MediaUplink itself.
struct MediaUplink::Shared {
  Shared(MediaLaneTarget lane, std::shared_ptr<net::StopSignal> stop_signal,
         std::shared_ptr<const base::MonotonicClock> uplink_clock)
      : target(std::move(lane)), stop(std::move(stop_signal)), clock(std::move(uplink_clock)) {}
  MediaLaneTarget target;
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<net::StopSignal> stop;  // ends the worker's pauses at once
  std::shared_ptr<const base::MonotonicClock> clock;
  UplinkQueues queues;

  // Waits `limit` unless the stop comes first.
  void pause(std::chrono::milliseconds limit) const {
    (void)platform::wait_ready(stop->wake_event().descriptor(), platform::Interest::readable, limit, nullptr);
  }
};

std::size_t uplink_framed_size(const RelayMessage& message) { return message.payload.size(); }

// Reserves the bytes first and takes the lock second. While a reservation stands, other producers
// count it too, so concurrent offers cannot pass the bound together.
bool UplinkQueues::offer(RelayMessage message, std::uint64_t generation, Clock::time_point now) {
  const std::size_t size = uplink_framed_size(message);
  if (generation == 0 || size > kUplinkMaxEntryBytes) return false;
  std::uint64_t queued = queued_bytes_.load(std::memory_order_acquire);
  do {
    // A failed exchange reloads `queued`, so the bound is tested again against the newer total.
    // Reaching the bound exactly is allowed.
    if (queued + size > kUplinkMaxQueuedBytes) return false;
  } while (!queued_bytes_.compare_exchange_weak(queued, queued + size, std::memory_order_acq_rel));
  {
    const std::scoped_lock lock(mutex_);
    // `closed_` is read under the same lock that close takes to set it, so an entry is either
    // pushed in time for close to drain it or refused.
    if (!closed_ && bulk_.size() < kUplinkBulkCapacity) {
      bulk_.push_back(Bulk{now, generation, std::move(message)});
      return true;
    }
  }
  queued_bytes_.fetch_sub(size, std::memory_order_acq_rel);
  return false;
}

bool UplinkQueues::offer_frame(RelayMessage message, std::uint64_t generation) {
  if (generation == 0) return false;
  const std::scoped_lock lock(mutex_);
  if (closed_ || frame_) return false;
  // The time is left at its default because frames do not age, and no bytes are charged, so take
  // must not subtract any for a frame.
  frame_ = Taken{Taken::Kind::frame, generation, {}, std::move(message)};
  return true;
}

UplinkQueues::Taken UplinkQueues::take(std::size_t& bulk_in_row) {
  const std::scoped_lock lock(mutex_);
  // The caller's count keeps growing while no frame waits, so after eight or more entries a newly
  // arrived frame goes at the very next take.
  const bool frame_first = bulk_in_row >= kUplinkBulkBeforeFrame && frame_.has_value();
  if (!frame_first && !bulk_.empty()) {
    Bulk entry = std::move(bulk_.front());
    bulk_.pop_front();
    queued_bytes_.fetch_sub(uplink_framed_size(entry.message), std::memory_order_acq_rel);
    return Taken{Taken::Kind::bulk, entry.generation, entry.queued_at, std::move(entry.message)};
  }
  if (frame_) {
    Taken taken = std::move(*frame_);
    frame_.reset();
    bulk_in_row = 0;
    return taken;
  }
  return {};
}

void UplinkQueues::drain() {
  std::deque<Bulk> dropped;
  {
    const std::scoped_lock lock(mutex_);
    // Swapping the entries out keeps the lock short: their payloads are counted and freed after it
    // is released.
    dropped.swap(bulk_);
    frame_.reset();
  }
  for (const auto& entry : dropped) queued_bytes_.fetch_sub(uplink_framed_size(entry.message), std::memory_order_acq_rel);
}

void UplinkQueues::close() {
  {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  drain();
}

base::Result<std::optional<RelayMessage>, RelayLinkError> uplink_prepare_entry(const RelayMessage& message,
                                                                             Clock::duration waited) {
  auto reply = media_uplink_read_back(message.kind, message.payload);
  if (!reply) return std::unexpected(relay_request_rejected());
  PcmAudioRecord* audio = nullptr;
  if (auto* pcm = std::get_if<guest_reply::Audio>(&reply->reply)) audio = &pcm->record;
  if (auto* window = std::get_if<guest_reply::AudioWindow>(&reply->reply)) audio = &window->record.audio;
  if (audio != nullptr) {
    audio->age = aged(audio->age, waited);
    // Too old to play: this record is lost, the lane and what waits behind it are not.
    if (audio->age > kMaxAudioAge) return std::optional<RelayMessage>();
  }
  auto encoded = publisher_reply_encode(reply->peer, reply->serial, reply->reply);
  if (!encoded) return std::unexpected(relay_request_rejected());
  return std::optional<RelayMessage>(std::move(*encoded));
}

base::Result<net::WebSocketConnection, RelayLinkError> open_media_lane(const MediaLaneTarget& target) {
  auto stream = connect_relay_stream_to(target.url, target.relay);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto url = net::WebSocketUrl::parse(target.url);
  if (!url) return std::unexpected(relay_request_rejected());
  net::ClientHandshakeOptions options;
  options.host = url->authority;
  options.target = url->target;
  options.extra_headers.set("x-brindlex-media-attachment", target.attachment.to_string());
  auto lane = net::WebSocketConnection::connect(std::move(*stream), options, relay_codec_settings());
  if (!lane || !lane->handshake_response() ||
      !relay_header_granted(*lane->handshake_response(), "x-brindlex-media-lane")) {
    return std::unexpected(relay_request_rejected());
  }
  // The greeting waits for the relay within the socket's read time-out, so it has to come before
  // the switch to non-blocking.
  if (auto greeted = relay_greet(*lane, target.token); !greeted) return std::unexpected(std::move(greeted.error()));
  if (auto set = lane->socket().set_nonblocking(true); !set) return std::unexpected(std::move(set.error()));
  return std::move(*lane);
}

namespace {

// Sends what the publisher queued for lane `lane` until a stop, 10 s without a ping, or a failure.
base::Result<void, RelayLinkError> run_media_lane(net::WebSocketConnection& socket, MediaUplink::Shared& shared,
                                                 std::uint64_t lane) {
  // A new lane starts as if just pinged, which gives the relay the full ten seconds for its first
  // ping.
  auto last_ping = shared.clock->now();
  std::size_t bulk_in_row = 0;
  for (;;) {
    if (shared.stop->stop_requested()) return {};
    if (shared.clock->now() - last_ping >= kRelaySilenceLimit) return {};

    // What is still held goes first; while the socket takes nothing, no new entry is taken.
    bool blocked = false;
    // Output can be held in two layers, the WebSocket and the stream under it, and both are
    // flushed before another entry is taken. A would-block only skips the take; the read below
    // still runs, so pings are seen while the socket is full.
    if (auto flushed = socket.flush(); !flushed) {
      if (!flushed.error().is_timeout()) return std::unexpected(relay_request_rejected());
      blocked = true;
    } else if (auto records = socket.stream().flush(); !records) {
      if (records.error().kind != net::IoErrorKind::would_block) return std::unexpected(std::move(records.error()));
      blocked = true;
    }

    if (!blocked) {
      auto taken = shared.queues.take(bulk_in_row);
      // take has already removed the entry, so one with another generation is dropped here simply
      // by not being sent. Such an entry appears when a producer read the old number just before
      // the lane ended and queued after the drain.
      if (taken.kind == UplinkQueues::Taken::Kind::bulk && taken.generation == lane) {
        auto prepared = uplink_prepare_entry(taken.message, shared.clock->now() - taken.queued_at);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        if (*prepared) {
          if (auto failed = relay_socket_send(socket, **prepared)) return std::unexpected(std::move(*failed));
          // A record dropped for its age is not counted, so only entries really sent bring a
          // waiting frame's turn closer.
          ++bulk_in_row;
        }
      } else if (taken.kind == UplinkQueues::Taken::Kind::frame && taken.generation == lane) {
        if (auto failed = relay_socket_send(socket, taken.message)) return std::unexpected(std::move(*failed));
      }
    }

    // The socket is non-blocking, so a time-out means nothing has arrived. At most one event is
    // read per turn, and anything but a ping message ends the lane.
    auto event = socket.read();
    if (!event) {
      if (!event.error().is_timeout()) return std::unexpected(relay_request_rejected());
    } else {
      auto message = decode_relay_text(*event);
      if (!message || !std::holds_alternative<to_publisher::Ping>(*message)) {
        return std::unexpected(relay_request_rejected());
      }
      last_ping = shared.clock->now();
      auto pong = encode_relay_text(from_publisher::Pong{});
      if (!pong) return std::unexpected(std::move(pong.error()));
      if (auto failed = relay_socket_send(socket, *pong)) return std::unexpected(std::move(*failed));
    }
    // One entry per 2 ms turn means that a full queue of 384 takes about 768 ms or more to send. A
    // stop request ends the wait early.
    shared.pause(kUplinkTurn);
  }
}

void media_uplink_worker(MediaUplink::Shared& shared) {
  std::uint64_t lanes = 0;
  base::Backoff reopen(kReopen, shared.clock);
  while (!shared.stop->stop_requested()) {
    if (auto lane = open_media_lane(shared.target)) {
      // Only a lane that opened gets a number, and numbers are not reused, so a stale entry cannot
      // match a later lane.
      ++lanes;
      shared.generation.store(lanes, std::memory_order_release);
      (void)run_media_lane(*lane, shared, lanes);  // why it ended is nobody's business: the next lane follows
      (void)lane->close();
    }
    // Senders are refused from here on; whatever is left was queued for the lane that ended.
    shared.generation.store(0, std::memory_order_release);
    // This has to follow the store of 0; drained earlier, the queues could go on filling with
    // entries for the ended lane.
    shared.queues.drain();
    (void)reopen.fail();
    shared.pause(reopen.current_delay());
  }
  shared.generation.store(0, std::memory_order_release);
  shared.queues.close();
}

}  // namespace

struct MediaUplink::Worker {
  std::jthread thread;
};

MediaUplink::MediaUplink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

base::Result<std::unique_ptr<MediaUplink>, RelayLinkError> MediaUplink::spawn(MediaLaneTarget target,
                                                                           std::shared_ptr<const base::MonotonicClock> clock) {
  auto stop = net::StopSignal::make();
  if (!stop) return std::unexpected(std::move(stop.error()));
  auto shared = std::make_shared<Shared>(std::move(target), std::move(*stop), std::move(clock));
  std::unique_ptr<MediaUplink> uplink(new MediaUplink(shared));
  auto thread = platform::start_named_thread("brindlex-media-uplink", [shared] { media_uplink_worker(*shared); });
  if (!thread) return std::unexpected(RelayLinkError::of_system({"start thread", thread.error().code}));
  uplink->worker_ = std::make_unique<Worker>(Worker{std::move(*thread)});
  return uplink;
}

MediaUplink::~MediaUplink() { stop(); }

void MediaUplink::stop() {
  shared_->stop->request_stop();
  // The joinable check lets a second call, such as the destructor's after an explicit stop, pass
  // without joining again.
  if (worker_ && worker_->thread.joinable()) worker_->thread.join();
}

bool MediaUplink::try_send(RelayMessage message) {
  // The time comes from the same clock that run_media_lane reads again to work out how long the
  // entry waited.
  return shared_->queues.offer(std::move(message), shared_->generation.load(std::memory_order_acquire), shared_->clock->now());
}

bool MediaUplink::try_send_frame(RelayMessage message) {
  return shared_->queues.offer_frame(std::move(message), shared_->generation.load(std::memory_order_acquire));
}

std::uint64_t MediaUplink::lane_generation() const { return shared_->generation.load(std::memory_order_acquire); }
std::uint64_t MediaUplink::queued_bytes() const { return shared_->queues.queued_bytes(); }

}  // namespace brindlex::remote_relay
