#pragma once
// The bounded queues through which the authority answers connections: one PluginCommandQueue per
// registered plugin connection and one ClientDeliveryQueues per attached client (a reliable queue
// and one coalesced, paced run of intermediate deltas). The authority never blocks on them: a queue
// that cannot take more is given up and its connection told through a shared flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority_clock.hpp"
#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/daemon/authority/ring_queue.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/protocol_error.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/state_core/feedback.hpp"

namespace brindlex::daemon {

using Origin = protocol::MessageOrigin;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

inline constexpr std::size_t kReliableDeliveryLimit = 64;
inline constexpr std::size_t kTopologyDeliveryLimit = 2;
inline constexpr std::size_t kIntermediateRunLimit = 256;
inline constexpr std::chrono::milliseconds kIntermediateFlushInterval{42};
inline constexpr std::size_t kPluginCommandLimit = 64;
// Display-text requests waiting to be written to one plugin connection; a page asks for one text
// per parameter at a time, so a full queue means a plugin that does not read.
inline constexpr std::size_t kPluginTextRequestLimit = 64;

// Daemon-wide figures for the stop report; any thread may read them.
struct DeliveryCounters {
  std::atomic<std::uint64_t> coalesced_parameter_updates{0};
  std::atomic<std::uint64_t> dropped_parameter_updates{0};
  std::atomic<std::uint64_t> delivery_queue_overflows{0};
  std::atomic<std::uint64_t> reliable_delivery_queue_peak{0};
  std::atomic<std::uint64_t> coalesced_delivery_queue_peak{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount);    // saturating
  static void raise(std::atomic<std::uint64_t>& counter, std::uint64_t value);  // atomic maximum
};
using SharedCounters = std::shared_ptr<DeliveryCounters>;

// Wakes a connection thread that waits on its socket and its queues together: the connection gives
// its queues one (a wake-up descriptor it polls), and every push that queues something calls it.
class DeliveryWaker {
 public:
  virtual ~DeliveryWaker() = default;
  virtual void wake() noexcept = 0;
};

// The waker a connection thread polls beside its socket: the platform's wake-up event. The thread
// takes the wake before it drains its queues, so a push during the drain wakes it again; pushes
// that find a wake not yet taken write nothing (one event write per wait, however many pushes).
class WakeEventWaker final : public DeliveryWaker {
  struct Made {};  // only make() builds one

 public:
  static base::Result<std::shared_ptr<WakeEventWaker>, base::SystemError> make() {
    auto event = platform::WakeEvent::make();
    if (!event) return std::unexpected(event.error());
    return std::make_shared<WakeEventWaker>(Made{}, std::move(*event));
  }
  WakeEventWaker(Made /*only make*/, platform::WakeEvent event) : wake_(std::move(event)) {}
  void wake() noexcept override { wake_.notify(); }
  // Cleared first, then open to the next push: a push in between is seen by the drain that follows.
  void take() noexcept { wake_.take(); }
  [[nodiscard]] const platform::WakeEvent& event() const { return wake_.event(); }

 private:
  platform::CoalescedWake wake_;
};

// Wakes held back while one change is queued for many connections, and given out together once
// every queue has it: a connection thread woken at once would be scheduled beside the authority,
// often on its processor, and hold it off the queues still to be filled.
class HeldWakes {
 public:
  // Wakes `waker` at the release; at once when it cannot be held.
  void hold(DeliveryWaker& waker) noexcept;
  // Wakes every held waker, in the order they were held, and forgets them (keeping the room).
  void release() noexcept;
  [[nodiscard]] std::size_t size() const { return held_.size(); }

 private:
  std::vector<DeliveryWaker*> held_;
};

struct TopologyDelivery {
  SessionBaseline baseline;
  Origin origin;
};
struct AcknowledgementDelivery {
  protocol::ParameterAcknowledgement acknowledgement;
  Origin origin;
};
struct DisplayTextResponseDelivery {
  protocol::DisplayTextResponse response;
  Origin origin;
};
struct StateDeltaDelivery {
  protocol::StateDelta delta;
  Origin origin;
};
struct CoalescedStateDeltaDelivery {
  protocol::StateDeltaBatch batch;
  Origin origin;
};
struct ProtocolErrorDelivery {
  protocol::ProtocolError error;
  Origin origin;
};
using ClientDelivery = std::variant<TopologyDelivery, AcknowledgementDelivery, DisplayTextResponseDelivery,
                                    StateDeltaDelivery, CoalescedStateDeltaDelivery, ProtocolErrorDelivery>;

// A run of 1 to 256 contiguous deltas of one lineage that leaves as one delivery.
struct PendingIntermediateDelivery {
  std::vector<protocol::StateDelta> deltas;
  Origin origin;
};
base::Result<PendingIntermediateDelivery, std::string> pending_intermediate_new(protocol::StateDelta delta,
                                                                                const Origin& origin,
                                                                                std::uint64_t payload_bound);
base::Result<std::uint64_t, std::string> pending_intermediate_payload_size(const PendingIntermediateDelivery& run);
base::Result<ClientDelivery, std::string> pending_intermediate_into_delivery(PendingIntermediateDelivery run);

class ClientDeliveryQueues {
 public:
  ClientDeliveryQueues(SharedCounters counters, std::uint64_t payload_bound, base::MonotonicInstant created,
                       std::shared_ptr<DeliveryWaker> waker = {})
      : next_intermediate_flush_(created), counters_(std::move(counters)), payload_bound_(payload_bound),
        waker_(std::move(waker)) {}

  [[nodiscard]] std::uint64_t payload_bound() const { return payload_bound_; }
  [[nodiscard]] const SharedCounters& counters() const { return counters_; }
  // For tests and figures: lengths under the lock.
  [[nodiscard]] std::size_t reliable_length();
  [[nodiscard]] std::size_t pending_length();
  // When the waiting run of intermediate deltas falls due; nothing while no run waits. A
  // connection bounds its socket wait by it, since no push wakes it when the pacing ends.
  [[nodiscard]] std::optional<base::MonotonicInstant> pending_run_due();
  // Tells the connection to look at its flags.
  void wake() {
    if (waker_) waker_->wake();
  }

 private:
  friend struct ClientDeliveryAccess;
  std::mutex mutex_;
  bool broken_ = false;  // a holder failed mid-update; the queues are refused from then on
  RingQueue<ClientDelivery> reliable_;
  std::optional<PendingIntermediateDelivery> pending_;
  base::MonotonicInstant next_intermediate_flush_;
  SharedCounters counters_;
  std::uint64_t payload_bound_;
  std::shared_ptr<DeliveryWaker> waker_;
};

// The authority's side of one client's deliveries (part of its ClientEntry).
struct ClientDeliveryTarget {
  std::shared_ptr<ClientDeliveryQueues> queues;
  SharedFlag alive;
  SharedFlag delivery_overflowed;
  std::uint8_t activation = 0;  // 0 awaiting baseline activation, 1 active, 2 closed
  // A resume on another connection took the session over: the connection closes, for that reason.
  SharedFlag taken_over = std::make_shared<std::atomic<bool>>(false);
};
inline constexpr std::uint8_t kAwaitingActivation = 0;
inline constexpr std::uint8_t kActive = 1;
inline constexpr std::uint8_t kClosed = 2;

// Authority side; false when the delivery was not queued. With `held`, the connection's wake waits
// for its release (a failure's signal does not).
bool push_client_delivery(ClientDeliveryTarget& target, ClientDelivery delivery, HeldWakes* held = nullptr);
bool push_intermediate_delta(ClientDeliveryTarget& target, const Origin& origin, protocol::StateDelta delta,
                             HeldWakes* held = nullptr);
// Gives up after a failure and raises `delivery_overflowed`, so the connection closes.
void close_client_deliveries(ClientDeliveryTarget& target);
// Gives up because a resume took the session to another connection, and raises `taken_over`.
void take_over_client_deliveries(ClientDeliveryTarget& target);
// Gives up because the connection is gone; nothing to signal.
void abandon_client_deliveries(ClientDeliveryTarget& target);

enum class DeliveryPollError : std::uint8_t { worker_stopped, queue_broken, delivery_failed };
struct DeliveryPollFailure {
  DeliveryPollError kind;
  std::string detail;  // delivery_failed
};
// Connection side: the next due delivery, nothing, or a failure.
base::Result<std::optional<ClientDelivery>, DeliveryPollFailure> poll_client_deliveries(ClientDeliveryQueues& queues,
                                                                                       bool activated,
                                                                                       const std::atomic<bool>& alive,
                                                                                       base::MonotonicInstant now);

using QueuedPluginCommand = state_core::QueuedPluginCommand;

// A page's display-text request on its way to the plugin that registered the parameter. `origin`
// is the daemon's own, fresh for each request: the plugin's answer carries it back.
struct ForwardedDisplayTextRequest {
  protocol::DisplayTextRequest request;
  Origin origin;
};

class PluginCommandQueue {
 public:
  explicit PluginCommandQueue(std::shared_ptr<DeliveryWaker> waker = {}) : waker_(std::move(waker)) {}
  [[nodiscard]] std::size_t length();
  // Connection side, when its connector goes: nothing queued will be sent.
  void clear();
  // Tells the connection to look at its flags.
  void wake() {
    if (waker_) waker_->wake();
  }

 private:
  friend struct PluginCommandAccess;
  std::mutex mutex_;
  bool broken_ = false;
  std::deque<QueuedPluginCommand> commands_;
  std::deque<ForwardedDisplayTextRequest> text_requests_;
  std::shared_ptr<DeliveryWaker> waker_;
};

struct PluginCommandTarget {
  std::shared_ptr<PluginCommandQueue> queue;
  SharedFlag alive;
  SharedFlag command_queue_overflowed;
  // Set when the plugin sent an observation for an identity not bound to its connection.
  SharedFlag observation_unbound;
};

bool push_plugin_command(PluginCommandTarget& target, QueuedPluginCommand command);
void discard_plugin_commands(PluginCommandQueue& queue, const std::set<Origin>& origins);
base::Result<std::optional<QueuedPluginCommand>, DeliveryPollError> poll_plugin_commands(
    PluginCommandQueue& queue, const std::atomic<bool>& alive);
// False when the connection is gone or its text requests are full; neither closes it.
bool push_plugin_text_request(PluginCommandTarget& target, ForwardedDisplayTextRequest request);
base::Result<std::optional<ForwardedDisplayTextRequest>, DeliveryPollError> poll_plugin_text_requests(
    PluginCommandQueue& queue, const std::atomic<bool>& alive);

}  // namespace brindlex::daemon
