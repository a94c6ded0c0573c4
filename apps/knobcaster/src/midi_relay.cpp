/*
 * Passes guests' MIDI commands on to the local controller and keeps what it reports back. A
 * playback command must pass the sequence check and the owner's hold before its line is written
 * and its sender becomes the owner; store_state then updates that owner, and current_clock ages
 * the clock it reported. A bank command is written once and kept under its peer and request, where
 * store_bank_result replaces the pending reply and bank_answered or cancel_bank_requests removes
 * the entry. Owners and bank entries are stored only after a successful write.
 */
#include "brindlex/knobcaster/midi_relay.hpp"

#include <algorithm>
#include <vector>

#include "brindlex/knobcaster/publication.hpp"
#include "brindlex/remote_relay/controller_line.hpp"

namespace brindlex::knobcaster {

using remote_relay::PublicationError;

namespace {

namespace rr = remote_relay;
using rr::MidiPlaybackAction;
using rr::MidiPlaybackState;
using Refusal = PublicationError::Kind;

std::unexpected<PublicationError> refused(Refusal kind) { return std::unexpected(PublicationError::of(kind)); }

bool starts_playback(MidiPlaybackAction action) {
  return action == MidiPlaybackAction::play || action == MidiPlaybackAction::play_pattern_only;
}

struct BankFlags {
  bool needs_control = false;
  bool is_capture = false;
  bool drop_after_answer = false;
};

// The values stand in the order needs_control, is_capture, drop_after_answer. A kind not named
// here gets all false, so its entry outlives a loss of control and stays until it is too old or
// its peer is no longer listed.
BankFlags flags_of(const rr::MidiBankCommand& command) {
  using namespace rr::bank_command;
  if (std::holds_alternative<List>(command) || std::holds_alternative<Browse>(command) ||
      std::holds_alternative<Transport>(command)) {
    return {false, false, true};
  }
  if (std::holds_alternative<Record>(command)) return {true, true, false};
  if (std::holds_alternative<Rename>(command) || std::holds_alternative<Save>(command) ||
      std::holds_alternative<Probe>(command) || std::holds_alternative<Audition>(command)) {
    return {true, false, false};
  }
  return {};
}

base::Uuid request_of(const rr::MidiBankCommand& command) {
  return std::visit([](const auto& variant) { return variant.request; }, command);
}

void write_cancel(const LineWriter& writer, const base::Uuid& peer) {
  json::Value line = json::Value::object();
  line.set("peer", peer.to_string());
  line.set("type", "midi_cancel");
  (void)writer(line);  // the controller cleans up on its own if it misses this
}

}  // namespace

std::optional<std::uint64_t> wall_deadline_ms(WallClock::time_point wall) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  // The cast rounds toward zero, so an instant less than 1 ms before the epoch still counts as 0
  // and gives 500.
  if (since < 0) return std::nullopt;
  return static_cast<std::uint64_t>(since) + 500;
}

base::Result<MidiPlaybackState, PublicationError> MidiRelay::pattern_request(const LineWriter& writer,
                                                                        const base::Uuid& peer,
                                                                        const rr::MidiCommand& command,
                                                                        MidiClock::time_point now,
                                                                        WallClock::time_point wall) {
  if (!rr::midi_command_check(command)) return refused(Refusal::unavailable);
  const auto last = sequences_.find(peer);
  // Sequences must rise strictly for each peer, across all its playbacks: after 7, another 7 is
  // refused and 8 passes.
  if (last != sequences_.end() && command.sequence <= last->second) {
    return refused(Refusal::unavailable);
  }
  if (last == sequences_.end() && sequences_.size() >= kMaxMidiPeers) return MidiPlaybackState::busy;
  // Recorded before the hold check and the write, so a command answered "busy" or lost in a failed
  // write has used up its number; a retry needs a higher one.
  sequences_[peer] = command.sequence;

  // The age is cut to whole seconds: at 2999 ms it is 2 and the hold stands, at 3000 ms another
  // guest may take over. An owner in another state holds nothing.
  if (owner_ && owner_->peer != peer &&
      (owner_->state == MidiPlaybackState::queued || owner_->state == MidiPlaybackState::playing) &&
      std::chrono::duration_cast<std::chrono::seconds>(now - owner_->reported_at) < kMidiOwnerHold) {
    return MidiPlaybackState::busy;
  }
  const bool same = owner_ && owner_->peer == peer && owner_->playback == command.playback;
  MidiPlaybackState reply = MidiPlaybackState::queued;
  if (!starts_playback(command.action)) {
    // Past this line a command that starts nothing belongs to the present owner, so owner_ may be
    // dereferenced below.
    if (!same) return MidiPlaybackState::unavailable;
    if (now - owner_->reported_at < kMidiReportFresh) reply = owner_->state;
  }
  const auto deadline = wall_deadline_ms(wall);
  if (!deadline) return refused(Refusal::unavailable);
  if (!writer(rr::midi_pattern_line(peer, runtime_, *deadline, command))) {
    return refused(Refusal::unavailable);
  }
  std::optional<plugin_bridge::PlaybackClock> clock;
  // A start or a stop discards the reported clock; other actions keep it, so current_clock can go
  // on answering while the state stays playing.
  if (owner_ && !starts_playback(command.action) && command.action != MidiPlaybackAction::stop) clock = owner_->clock;
  // The same playback keeps its old report time, so an owner's repeated commands neither extend
  // the hold nor make the kept clock look younger. Storing the new sequence makes store_state
  // ignore reports on earlier commands.
  owner_ = MidiOwner{same ? owner_->reported_at : now, peer, command.playback, command.sequence, clock, reply};
  return command.action == MidiPlaybackAction::stop ? MidiPlaybackState::queued : reply;
}

std::optional<plugin_bridge::PlaybackClock> MidiRelay::current_clock(const base::Uuid& peer, const base::Uuid& playback,
                                                                     MidiClock::time_point now) const {
  if (!owner_ || owner_->peer != peer || owner_->playback != playback || owner_->state != MidiPlaybackState::playing ||
      !owner_->clock) {
    return std::nullopt;
  }
  // A negative age is raised to 0 before the unsigned cast, which would turn -1 into a huge
  // number.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - owner_->reported_at).count();
  return plugin_bridge::playback_clock_aged(*owner_->clock, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
}

void MidiRelay::store_state(const rr::local::MidiState& message, MidiClock::time_point now) {
  if (!owner_ || owner_->peer != message.peer || owner_->playback != message.playback ||
      owner_->sequence != message.sequence) {
    return;
  }
  owner_->state = message.state;
  owner_->reported_at = now;
  // Cleared first, so a report that is not playing, or has no valid clock, does not leave the
  // previous clock behind.
  owner_->clock.reset();
  if (message.state == MidiPlaybackState::playing && message.clock &&
      plugin_bridge::playback_clock_is_valid(*message.clock)) {
    owner_->clock = message.clock;
  }
}

base::Result<rr::MidiBankReply, PublicationError> MidiRelay::bank_request(const LineWriter& writer, const base::Uuid& peer,
                                                                      const rr::MidiBankCommand& command,
                                                                      MidiClock::time_point now,
                                                                      WallClock::time_point wall) {
  if (!rr::midi_bank_command_check(command)) return refused(Refusal::unavailable);
  const bool status = std::holds_alternative<rr::bank_command::Status>(command);
  std::string fingerprint = rr::midi_bank_command_encode(command);
  const auto key = std::make_pair(peer, request_of(command));
  if (const auto found = pending_.find(key); found != pending_.end()) {
    // A repeat of the same command gets the stored reply without a second line, while a different
    // command under a used request id is unavailable. A status names the request it asks about, so
    // its own text is not compared.
    if (!status && fingerprint != found->second.fingerprint) return rr::MidiBankReply{rr::bank_reply::Unavailable{}};
    return found->second.reply;
  }
  if (status || pending_.size() >= kMaxMidiBankRequests) return rr::MidiBankReply{rr::bank_reply::Unavailable{}};
  const auto deadline = wall_deadline_ms(wall);
  if (!deadline) return refused(Refusal::unavailable);
  // The entry is added only after this write, so a failed one leaves the request free to be tried
  // again.
  if (!writer(rr::midi_bank_line(peer, runtime_, *deadline, command))) {
    return refused(Refusal::unavailable);
  }
  const auto flags = flags_of(command);
  pending_.emplace(key, MidiBankPending{std::move(fingerprint), rr::bank_reply::Pending{}, now, flags.needs_control,
                                        flags.is_capture, flags.drop_after_answer});
  return rr::MidiBankReply{rr::bank_reply::Pending{}};
}

void MidiRelay::bank_answered(const base::Uuid& peer, const base::Uuid& request) {
  const auto found = pending_.find({peer, request});
  // Entries without the flag stay after their answer, so a later status or repeat still finds the
  // reply.
  if (found != pending_.end() && found->second.drop_after_answer &&
      !std::holds_alternative<rr::bank_reply::Pending>(found->second.reply)) {
    pending_.erase(found);
  }
}

bool MidiRelay::store_bank_result(const rr::local::MidiBankResult& message) {
  if (!rr::midi_bank_reply_check(message.result)) return false;
  // A result for a request no longer in the table is ignored and still gives true; false means
  // only that the reply failed its check.
  if (const auto found = pending_.find({message.peer, message.request}); found != pending_.end()) {
    found->second.reply = message.result;
  }
  return true;
}

void MidiRelay::drop_peers(const LineWriter& writer, std::span<const base::Uuid> may_write) {
  auto listed = [&](const base::Uuid& peer) { return std::find(may_write.begin(), may_write.end(), peer) != may_write.end(); };
  // A peer that loses its entry may begin again at any sequence when it returns.
  std::erase_if(sequences_, [&](const auto& entry) { return !listed(entry.first); });
  if (owner_ && !listed(owner_->peer)) {
    // Copied because reset destroys the owner that holds it.
    const base::Uuid peer = owner_->peer;
    owner_.reset();
    write_cancel(writer, peer);
  }
}

void MidiRelay::cancel_bank_requests(const LineWriter& writer, std::span<const rr::MidiController> controllers,
                                     MidiClock::time_point now) {
  std::vector<std::pair<base::Uuid, base::Uuid>> cancelled;  // still pending when removed
  std::vector<base::Uuid> captures;                          // recordings that lost their right
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    const auto& [key, pending] = *entry;
    const auto controller = std::find_if(controllers.begin(), controllers.end(),
                                         [&](const auto& listed) { return listed.peer == key.first; });
    // A peer that is listed without control keeps its other requests but loses those that need
    // control.
    const bool matches = controller != controllers.end() && (!pending.needs_control || controller->may_control);
    if (matches && now - pending.created_at < kMidiBankKeep) {
      ++entry;
      continue;
    }
    // Both names refer into the entry, so the lists take their copies before the erase.
    if (std::holds_alternative<rr::bank_reply::Pending>(pending.reply)) cancelled.push_back(key);
    // A recording that only grew too old is not listed here; if still pending, it gets just its
    // "midi_bank_cancel".
    if (!matches && pending.is_capture) captures.push_back(key.first);
    entry = pending_.erase(entry);
  }
  // Uuid order is the order of the ids' bytes, which is the order of their texts.
  std::sort(cancelled.begin(), cancelled.end());
  cancelled.erase(std::unique(cancelled.begin(), cancelled.end()), cancelled.end());
  std::sort(captures.begin(), captures.end());
  // A peer that lost several recordings gets one "midi_cancel".
  captures.erase(std::unique(captures.begin(), captures.end()), captures.end());
  for (const auto& [peer, request] : cancelled) {
    json::Value line = json::Value::object();
    line.set("peer", peer.to_string());
    line.set("request", request.to_string());
    line.set("type", "midi_bank_cancel");
    (void)writer(line);
  }
  for (const auto& peer : captures) write_cancel(writer, peer);
}

}  // namespace brindlex::knobcaster
