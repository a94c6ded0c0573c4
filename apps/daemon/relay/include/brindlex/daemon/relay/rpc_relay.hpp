#pragma once
// The preset and audition services: browsers on "/presets/v1" and "/auditions/v1" send requests
// that name a plugin instance; that instance's provider connection ("/preset-provider/v1",
// "/auditions/provider/v1") carries them out. The relay runs each session on the connection worker
// that calls it and starts no thread: a browser session and the provider session that serves it meet
// only through the provider's job queue (room for one) and the job's reply queue.
//
// Every browser request gets exactly one whole final reply: the provider's, or one the relay makes
// when there is no provider, the provider is busy, or the outcome could not be confirmed. An
// operation whose outcome was not confirmed is never offered again. A request still waiting for a
// provider whose instance registration ended was never sent: it is answered as one without a
// provider, which a browser may ask again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority_clock.hpp"
#include "brindlex/daemon/authority/bounded_channel.hpp"
#include "brindlex/daemon/authority/delivery.hpp"
#include "brindlex/daemon/relay/provider_gate.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"

namespace brindlex::daemon {

using RelayClock = std::chrono::steady_clock;  // its time points are base::MonotonicClock's

// ---- the connection as the relay sees it ----

struct RelayMessage {
  enum class Kind : std::uint8_t {
    idle,  // one poll interval passed, or the connection was woken, without a message
    text,
    binary,
    ping,
    pong,
    close,  // the peer closed; its close has been answered
  };
  Kind kind = Kind::idle;
  std::string payload;
};

struct RelayIoError {
  enum class Kind : std::uint8_t {
    too_big,  // a frame or message over the connection's limit (closed with 1009)
    failed,   // any other read or write failure, in `text`
  };
  Kind kind = Kind::failed;
  std::string text;
};

// One upgraded WebSocket connection. read() returns after at most one poll interval, or as soon as
// its waker is woken: a provider's queued job ends its wait at once instead of at the next poll.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  [[nodiscard]] virtual PeerProcess peer() const { return {}; }
  virtual base::Result<RelayMessage, RelayIoError> read() = 0;
  // Any thread may wake it; it may outlive the connection. None: reads end only by their poll.
  [[nodiscard]] virtual std::shared_ptr<DeliveryWaker> waker() const { return nullptr; }
  // Clears the wake-up before the session looks for work, so that a wake during the look ends the
  // next read.
  virtual void take_wake() {}
  // Queues one text message and writes out everything queued.
  virtual base::Result<void, RelayIoError> send_text(std::string_view text) = 0;
  // Writes the pong of the ping just read.
  virtual base::Result<void, RelayIoError> answer_ping(std::string_view payload) = 0;
  // Sends a close frame with the code (when the connection is still open) and ends the connection.
  virtual void close(std::uint16_t code) = 0;
};

namespace relay_close {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t shutdown = 1001;
inline constexpr std::uint16_t protocol_fault = 1008;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace relay_close

// ---- timings (settable so that tests need not wait 30 s) and the clock they run on ----

struct RelayTimings {
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  std::chrono::milliseconds hello{2000};
  std::chrono::milliseconds next_request{30000};
  std::chrono::milliseconds preset_pickup{3000};
  std::chrono::milliseconds audition_pickup{5000};
  std::chrono::milliseconds preset_outcome_correlated{33000};
  std::chrono::milliseconds outcome{5000};  // preset without correlation, and audition
  std::chrono::milliseconds preset_answer_correlated{31000};
  std::chrono::milliseconds preset_answer{5000};
  std::chrono::milliseconds reply_poll{50};  // how often a browser waiting for its reply looks at the stop signal
};

// ---- jobs and the registry ----

// An item of a preset browser's reply queue, written by the provider session so that what the
// browser sends is exactly what was accepted.
struct PresetJobReply {
  bool is_final = false;  // the response; else a progress report
  std::string text;
};

template <class Request, class Reply>
struct ProviderJob {
  Request request;
  ChannelSender<Reply> replies;
  RelayClock::time_point pickup_deadline;
};

using PresetJob = ProviderJob<plugin_bridge::PresetRequest, PresetJobReply>;
using AuditionJob = ProviderJob<plugin_bridge::AuditionRequest, std::string>;

inline constexpr std::size_t kMaxProviders = 32;
inline constexpr std::uint32_t kMaxBrowserSessions = 4;
inline constexpr std::size_t kPresetReplySlots = 16;
inline constexpr std::size_t kAuditionReplySlots = 1;

// The refusals of one provider in a row: the first of a run is logged; its repeats are only counted
// until the refusal changes or the provider is admitted, and the next one logged tells how many
// were left out. A provider that retries every second cannot fill the log.
class RefusalRuns {
 public:
  struct Verdict {
    bool log = true;
    std::uint64_t left_out = 0;  // repeats not logged before this one
  };
  Verdict refused(const std::string& provider, std::string_view text);
  void admitted(const std::string& provider);

 private:
  struct Run {
    std::string text;  // empty after an admission: the next refusal starts a new run
    std::uint64_t left_out = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Run> runs_;  // at most kMaxRefusalRuns providers
};
inline constexpr std::size_t kMaxRefusalRuns = 64;

// One per service, shared by every connection worker for the daemon's whole run.
template <class Job>
class ProviderRegistry {
 public:
  enum class Registration : std::uint8_t { accepted, refused };

  // Set before the first connection is served.
  void set_gate(std::shared_ptr<ProviderGate> gate) { gate_ = std::move(gate); }
  [[nodiscard]] ProviderGate* gate() const { return gate_.get(); }

  Registration insert(const std::string& instance_id, ChannelSender<Job> jobs) {
    std::lock_guard lock(mutex_);
    if (providers_.size() >= kMaxProviders || providers_.contains(instance_id)) return Registration::refused;
    providers_.emplace(instance_id, std::move(jobs));
    return Registration::accepted;
  }
  void remove(const std::string& instance_id) {
    ChannelSender<Job> dropped;
    std::lock_guard lock(mutex_);
    if (auto found = providers_.find(instance_id); found != providers_.end()) {
      dropped = std::move(found->second);
      providers_.erase(found);
    }
  }
  // A new sending end of the provider's job queue, or nothing when none is registered.
  std::optional<ChannelSender<Job>> find(const std::string& instance_id) {
    std::lock_guard lock(mutex_);
    auto found = providers_.find(instance_id);
    if (found == providers_.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::size_t provider_count() {
    std::lock_guard lock(mutex_);
    return providers_.size();
  }

  std::atomic<std::uint32_t> browser_sessions{0};
  RefusalRuns refusals;

 private:
  std::shared_ptr<ProviderGate> gate_;
  std::mutex mutex_;
  std::unordered_map<std::string, ChannelSender<Job>> providers_;
};

using PresetRegistry = ProviderRegistry<PresetJob>;
using AuditionRegistry = ProviderRegistry<AuditionJob>;

// ---- sessions ----

// How a session ended, for the transport's outcome: a normal end (the peer closed, or the daemon
// stops) is a clean close named "preset_service_closed" or "audition_service_closed"; a fault carries
// its text.
struct RelayOutcome {
  bool normal = true;
  std::string error;  // when not normal
  bool logged = true;  // false for a repeated refusal, which is counted instead

  static RelayOutcome clean() { return {}; }
  static RelayOutcome fault(std::string text) { return {false, std::move(text), true}; }
  friend bool operator==(const RelayOutcome&, const RelayOutcome&) = default;
};

// Runs a provider session (is_provider) or a browser session to its end and closes the connection.
// The stop signal is the daemon's: once raised, every wait ends at its next check (at least every
// 50 ms) and the session ends normally.
RelayOutcome relay_preset_rpc(PresetRegistry& registry, std::unique_ptr<RelayConnection> connection, bool is_provider,
                              const net::StopSignal& stop, const RelayTimings& timings = {});
RelayOutcome relay_audition_rpc(AuditionRegistry& registry, std::unique_ptr<RelayConnection> connection,
                                bool is_provider, const net::StopSignal& stop, const RelayTimings& timings = {});

// The replies the relay makes itself.
plugin_bridge::PresetResponse preset_reply_without_provider(std::uint32_t request_id);
plugin_bridge::PresetResponse preset_reply_busy(std::uint32_t request_id);
plugin_bridge::PresetResponse preset_reply_not_confirmed(std::uint32_t request_id);

inline constexpr std::string_view kAuditionWithoutProvider = "This host has not registered participant audition support.";
inline constexpr std::string_view kAuditionBusy = "Audition provider is busy; no operation queued.";
inline constexpr std::string_view kAuditionNotConfirmed =
    "Audition operation was not confirmed. Check the plugin before trying again; it will not be replayed.";

}  // namespace brindlex::daemon
