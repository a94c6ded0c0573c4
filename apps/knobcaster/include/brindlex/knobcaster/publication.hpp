#pragma once
// One publication: the state of the published source as the local controller reports it, and the
// main thread's loop that applies the controller's messages, watches the source's liveness and lets
// the relay publisher poll.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/knobcaster/local_channel.hpp"
#include "brindlex/knobcaster/midi_relay.hpp"
#include "brindlex/native_media/native_media.hpp"
#include "brindlex/remote_relay/catalogue.hpp"
#include "brindlex/remote_relay/publication_port.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"

namespace brindlex::knobcaster {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSourceAliveLimit{2};
inline constexpr std::chrono::milliseconds kLoopPeriod{5};
inline constexpr std::size_t kMaxValueBatch = 64;
inline constexpr std::chrono::milliseconds kReplyWait{500};
inline constexpr std::size_t kMaxDeferredLinks = 16;
inline constexpr std::size_t kMaxReadIds = 16;
inline constexpr std::size_t kMaxInterest = 1024;

// Why a publication ended; the stop reasons are the texts that the "stopped" line names.
struct PublicationFailure {
  std::string text;  // "ipc_closed", "ipc_unexpected", "source_timeout", "relay_poll", or another
};

// "parameter publication unavailable"
[[nodiscard]] PublicationFailure publication_unavailable();

class PublicationState final : public remote_relay::PublicationPort {
 public:
  PublicationState(std::shared_ptr<LocalChannel> channel, remote_relay::ParameterState published,
                   std::optional<remote_relay::ParameterCatalogue> catalogue,
                   std::optional<std::string> catalogue_revision, Clock::time_point now,
                   LineWriter writer = local_ipc_write, std::unique_ptr<native_media::NativeMedia> media = nullptr,
                   std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

  // The operations the relay publisher calls.
  [[nodiscard]] bool source_available() const override { return source_available_; }
  [[nodiscard]] bool catalogue_matches(const session_access::SourceIdentity& identity) const override;
  void send_cancel() override;
  [[nodiscard]] const remote_relay::ParameterCatalogue* catalogue() const override {
    return catalogue_ ? &*catalogue_ : nullptr;
  }
  [[nodiscard]] std::optional<remote_relay::ParameterState> live_state() const override;
  void drop_midi_peers(std::span<const base::Uuid> may_write) override;
  void cancel_midi_bank_requests(std::span<const remote_relay::MidiController> controllers) override;
  base::Result<remote_relay::MidiPlaybackState, remote_relay::PublicationError> forward_midi_pattern(
      const base::Uuid& peer, const remote_relay::MidiCommand& command) override;
  std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid& peer,
                                                                 const base::Uuid& playback) override;
  base::Result<remote_relay::MidiBankReply, remote_relay::PublicationError> forward_midi_bank(
      const base::Uuid& peer, const remote_relay::MidiBankCommand& command) override;
  void midi_bank_answered(const base::Uuid& peer, const base::Uuid& request) override {
    midi_.bank_answered(peer, request);
  }
  remote_relay::NativeMediaPort* native_media() override { return media_.get(); }
  // The handle behind native_media(), for the loop that waits on its frame notice.
  [[nodiscard]] native_media::NativeMedia* native_media_handle() { return media_.get(); }

  // One source_alive, source_presence, catalogue, value_batch, midi_state or midi_bank_result message.
  base::Result<void, PublicationFailure> handle_local(const remote_relay::Local& message, Clock::time_point now);

  [[nodiscard]] LocalChannel& channel() { return *channel_; }
  [[nodiscard]] const remote_relay::ParameterState& published() const { return published_; }
  [[nodiscard]] Clock::time_point last_source_alive() const { return last_source_alive_; }
  [[nodiscard]] std::uint64_t serial_counter() const { return serial_counter_; }
  [[nodiscard]] std::size_t retained_values() const { return retained_.size(); }
  void set_published_value(double value, Clock::time_point now);
  base::Result<void, base::SystemError> write_line(const json::Value& line) { return writer_(line); }
  // Writes the "media_status" line when native media runs; nothing otherwise.
  base::Result<void, base::SystemError> report_media_status();

  // The requests to the controller: a "set" and a "read" wait at most 500 ms for their reply while
  // every other message is taken as it comes; the interest list is written when it changes. A
  // refused set is source_not_ready, a silent controller source_reply_timeout, values of another
  // catalogue catalogue_changed, a reply out of turn unavailable.
  base::Result<void, remote_relay::PublicationError> set_value(const base::Uuid& parameter, double value) override;
  base::Result<void, remote_relay::PublicationError> read_values(std::span<const base::Uuid> parameters) override;
  base::Result<void, remote_relay::PublicationError> set_interest(std::span<const base::Uuid> parameters) override;
  // The fresh value of one parameter, or none.
  [[nodiscard]] std::optional<remote_relay::ParameterState> live_source(const base::Uuid& parameter) const override;
  [[nodiscard]] const std::vector<base::Uuid>& interest() const { return interest_; }
  [[nodiscard]] const MidiRelay& midi() const { return midi_; }
  // The wall clock behind the lines' deadlines (the system's own unless a test sets another).
  void set_wall_clock(WallClock::time_point (*wall_clock)()) { wall_clock_ = wall_clock; }

  // Share-link commands received during a wait, answered by the loop in arrival order.
  std::deque<remote_relay::Local>& deferred_links() { return deferred_links_; }
  // The publication's clock, from its owner: every age, deadline and pause of it is read here.
  [[nodiscard]] const base::MonotonicClock& clock() const { return *clock_; }
  // A "stop" met during a wait: the publication ends once the current dispatch is over.
  [[nodiscard]] bool stop_requested() const { return stop_requested_; }

 private:
  // Takes the messages of a reply wait until `done` says the wait is over (true) or refuses the
  // reply (an error); `reply` gets every "accepted" and "observations".
  base::Result<void, remote_relay::PublicationError> wait_for_reply(
      Clock::time_point deadline, const std::function<base::Result<bool, remote_relay::PublicationError>(const remote_relay::Local&)>& reply);

  std::shared_ptr<LocalChannel> channel_;
  std::shared_ptr<const base::MonotonicClock> clock_;
  LineWriter writer_;
  std::unique_ptr<native_media::NativeMedia> media_;  // only when the start asked for native media
  std::deque<remote_relay::Local> deferred_links_;
  bool stop_requested_ = false;
  remote_relay::ParameterState published_;
  std::optional<remote_relay::ParameterCatalogue> catalogue_;
  std::optional<std::string> catalogue_revision_;
  Clock::time_point last_observe_;
  Clock::time_point last_source_alive_;
  std::map<base::Uuid, std::pair<remote_relay::ParameterState, Clock::time_point>> retained_;
  std::vector<base::Uuid> interest_;  // ascending; filled by the interest requests
  MidiRelay midi_;
  std::uint64_t serial_counter_ = 0;
  bool source_available_ = true;
  WallClock::time_point (*wall_clock_)() = &WallClock::now;
};

// Answers one "link_create", "link_status" or "link_revoke" with a "link_reply" line.
base::Result<void, PublicationFailure> publisher_handle_link(PublicationState& state,
                                                             remote_relay::RelayPublisher& publisher,
                                                             const remote_relay::Local& message);

// Runs until "stop" (success) or a failure with its text; native media health is reported about once
// a second, counted from `last_media_status`.
base::Result<void, PublicationFailure> publication_loop(PublicationState& state, remote_relay::RelayPublisher& publisher,
                                                        Clock::time_point last_media_status);

}  // namespace brindlex::knobcaster
