#pragma once
// One publication: the state of the published source as the local controller reports it, and the
// main thread's loop that applies the controller's messages, watches the source's liveness and lets
// the relay publisher poll.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/knobcaster/local_channel.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/remote_relay/catalogue.hpp"
#include "brindlex/remote_relay/publication_port.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"

namespace brindlex::knobcaster {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSourceAliveLimit{2};
inline constexpr std::chrono::milliseconds kLoopPeriod{5};
inline constexpr std::size_t kMaxValueBatch = 64;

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
                   std::optional<std::string> catalogue_revision, Clock::time_point now);

  // The operations the relay publisher calls.
  [[nodiscard]] bool source_available() const override { return source_available_; }
  [[nodiscard]] bool catalogue_matches(const session_access::SourceIdentity& identity) const override;
  void send_cancel() override;
  void drop_midi_peers(std::span<const base::Uuid> may_write) override;
  void cancel_midi_bank_requests(std::span<const remote_relay::MidiController> controllers) override;
  base::Result<remote_relay::MidiPlaybackState, net::NetError> forward_midi_pattern(
      const base::Uuid& peer, const remote_relay::MidiCommand& command) override;
  std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid& peer) override;
  base::Result<remote_relay::MidiBankReply, net::NetError> forward_midi_bank(
      const base::Uuid& peer, const remote_relay::MidiBankCommand& command) override;
  remote_relay::NativeMediaPort* native_media() override { return nullptr; }

  // One source_alive, source_presence, catalogue or value_batch message (the MIDI results come with
  // the MIDI relay).
  base::Result<void, PublicationFailure> handle_local(const remote_relay::Local& message, Clock::time_point now);

  [[nodiscard]] LocalChannel& channel() { return *channel_; }
  [[nodiscard]] const remote_relay::ParameterState& published() const { return published_; }
  [[nodiscard]] Clock::time_point last_source_alive() const { return last_source_alive_; }
  [[nodiscard]] std::uint64_t serial_counter() const { return serial_counter_; }
  [[nodiscard]] const std::optional<remote_relay::ParameterCatalogue>& catalogue() const { return catalogue_; }
  [[nodiscard]] std::size_t retained_values() const { return retained_.size(); }
  void set_published_value(double value, Clock::time_point now);

 private:
  std::shared_ptr<LocalChannel> channel_;
  remote_relay::ParameterState published_;
  std::optional<remote_relay::ParameterCatalogue> catalogue_;
  std::optional<std::string> catalogue_revision_;
  Clock::time_point last_observe_;
  Clock::time_point last_source_alive_;
  std::map<base::Uuid, std::pair<remote_relay::ParameterState, Clock::time_point>> retained_;
  std::vector<base::Uuid> interest_;  // ascending; filled by the interest requests
  std::uint64_t serial_counter_ = 0;
  bool source_available_ = true;
};

// Runs until "stop" (success) or a failure with its text.
base::Result<void, PublicationFailure> publication_loop(PublicationState& state, remote_relay::RelayPublisher& publisher);

}  // namespace brindlex::knobcaster
