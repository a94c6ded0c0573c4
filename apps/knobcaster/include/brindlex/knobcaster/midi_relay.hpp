#pragma once
// The MIDI relay of one publication: which guest owns MIDI playback (and for how long another may
// not take it), each guest's rising command sequences, and the bank requests passed on to the local
// controller and waiting for, or holding, its answer. Runs on the publication loop's thread; every
// instant comes from the caller so that its timings are exact.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/knobcaster/local_channel.hpp"
#include "brindlex/remote_relay/local.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"
#include "brindlex/remote_relay/publication_port.hpp"

namespace brindlex::knobcaster {

using MidiClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

inline constexpr std::size_t kMaxMidiPeers = 16;
inline constexpr std::size_t kMaxMidiBankRequests = 32;
// Another guest may take over a playback reported queued or playing 3 whole seconds ago.
inline constexpr std::chrono::seconds kMidiOwnerHold{3};
// A report younger than this answers the owner's own commands; later ones are "queued".
inline constexpr std::chrono::milliseconds kMidiReportFresh{1500};
// A bank request and its answer are kept this long.
inline constexpr std::chrono::seconds kMidiBankKeep{30};

// The "deadline" of a line written to the controller: wall-clock milliseconds plus 500, or none
// for a wall clock before 1970, which has no such count.
[[nodiscard]] std::optional<std::uint64_t> wall_deadline_ms(WallClock::time_point wall);

struct MidiOwner {
  MidiClock::time_point reported_at;
  base::Uuid peer;
  base::Uuid playback;
  std::uint64_t sequence = 0;
  std::optional<plugin_bridge::PlaybackClock> clock;
  remote_relay::MidiPlaybackState state = remote_relay::MidiPlaybackState::queued;
};

struct MidiBankPending {
  std::string fingerprint;  // the command as compact JSON in field order
  remote_relay::MidiBankReply reply;
  MidiClock::time_point created_at;
  bool needs_control = false;
  bool is_capture = false;
  bool drop_after_answer = false;
};

class MidiRelay {
 public:
  explicit MidiRelay(const base::Uuid& runtime) : runtime_(runtime) {}

  // A guest's playback command passed on with a "midi_pattern" line, or answered "busy" or
  // "unavailable"; a refused command or a failed write is "parameter publication unavailable".
  base::Result<remote_relay::MidiPlaybackState, remote_relay::PublicationError> pattern_request(const LineWriter& writer,
                                                                             const base::Uuid& peer,
                                                                             const remote_relay::MidiCommand& command,
                                                                             MidiClock::time_point now,
                                                                             WallClock::time_point wall);
  // The owner's playing clock, aged by the time since it was reported, while still valid.
  [[nodiscard]] std::optional<plugin_bridge::PlaybackClock> current_clock(const base::Uuid& peer,
                                                                          const base::Uuid& playback,
                                                                          MidiClock::time_point now) const;
  // A bank command passed on with a "midi_bank" line (reply "pending"), or answered from the table.
  base::Result<remote_relay::MidiBankReply, remote_relay::PublicationError> bank_request(const LineWriter& writer,
                                                                       const base::Uuid& peer,
                                                                       const remote_relay::MidiBankCommand& command,
                                                                       MidiClock::time_point now,
                                                                       WallClock::time_point wall);
  // The reply of `bank_request` reached the guest: a "list", "browse" or "transport" answer other
  // than "pending" is handed out once, so its entry leaves. Until then a refused reply stays asked for.
  void bank_answered(const base::Uuid& peer, const base::Uuid& request);
  // The controller's reports: a state of the owner's current command, a bank request's answer.
  void store_state(const remote_relay::local::MidiState& message, MidiClock::time_point now);
  [[nodiscard]] bool store_bank_result(const remote_relay::local::MidiBankResult& message);

  // Playback owners and sequences of peers that may no longer control MIDI: "midi_cancel".
  void drop_peers(const LineWriter& writer, std::span<const base::Uuid> may_write);
  // Bank requests of peers no longer able to act on them, or 30 s old: "midi_bank_cancel" for those
  // still pending, "midi_cancel" for a peer whose recording lost its right.
  void cancel_bank_requests(const LineWriter& writer, std::span<const remote_relay::MidiController> controllers,
                            MidiClock::time_point now);

  [[nodiscard]] const std::optional<MidiOwner>& owner() const { return owner_; }
  [[nodiscard]] std::size_t sequence_peers() const { return sequences_.size(); }
  [[nodiscard]] std::size_t pending_requests() const { return pending_.size(); }

 private:
  base::Uuid runtime_;
  std::optional<MidiOwner> owner_;
  std::map<base::Uuid, std::uint64_t> sequences_;
  std::map<std::pair<base::Uuid, base::Uuid>, MidiBankPending> pending_;  // by (peer, request)
};

}  // namespace brindlex::knobcaster
