/*
 * Runs one parameter publication between a local controller, heard over a channel and answered
 * through a line writer, and a relay publisher. The loop takes at most one local message per turn,
 * polls the relay with the state and then pauses. Sets and reads block in a wait that receives
 * from the same channel, so that wait has to deal with each message kind the loop knows. Both
 * share one serial counter, by which a late reply is told from the awaited one. Link commands and
 * a stop met during a wait are kept in the state and acted on once the loop has control again.
 * Values are handed out only while they are recent enough.
 */
#include "brindlex/knobcaster/publication.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <thread>
#include <utility>
#include <variant>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/overloaded.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::knobcaster {

using remote_relay::PublicationError;

namespace {

using base::Overloaded;

using Failure = std::unexpected<PublicationFailure>;
using Refusal = PublicationError::Kind;

std::unexpected<PublicationError> refused(Refusal kind) { return std::unexpected(PublicationError::of(kind)); }

// Takes exactly 64 hex digits in either case. The length test also keeps out an empty text, for
// which `all_of` alone would be true.
bool is_hex_revision(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// More than `limit`: a whole second past it, or the same second and any fraction.
bool past(Clock::duration elapsed, std::chrono::seconds limit) { return elapsed > limit; }

}  // namespace

PublicationFailure publication_unavailable() { return {"parameter publication unavailable"}; }


// Both times start at `now`, so the first value counts as just observed and the source gets its
// full time before the loop calls it silent. `midi_` reads the runtime from `published_`, not from
// the moved-from argument, so `published_` has to stay declared ahead of it in the class: members
// are initialised in declaration order.
PublicationState::PublicationState(std::shared_ptr<LocalChannel> channel, remote_relay::ParameterState published,
                                   std::optional<remote_relay::ParameterCatalogue> catalogue,
                                   std::optional<std::string> catalogue_revision, Clock::time_point now,
                                   LineWriter writer, std::unique_ptr<native_media::NativeMedia> media,
                                   std::shared_ptr<const base::MonotonicClock> clock)
    : channel_(std::move(channel)),
      clock_(std::move(clock)),
      writer_(std::move(writer)),
      media_(std::move(media)),
      published_(std::move(published)),
      catalogue_(std::move(catalogue)),
      catalogue_revision_(std::move(catalogue_revision)),
      last_observe_(now),
      last_source_alive_(now),
      midi_(published_.runtime()) {}

// All three parts have to agree, so the same source under a new runtime does not match. Without a
// catalogue nothing matches.
bool PublicationState::catalogue_matches(const session_access::SourceIdentity& identity) const {
  if (!catalogue_) return false;
  const auto& held = catalogue_->identity();
  return held.source == identity.source && held.instance == identity.instance && held.runtime == identity.runtime;
}

void PublicationState::send_cancel() {
  // Input queued toward the editor belongs to the guests whose grants the cancel ends.
  if (media_) media_->cancel_input();
  json::Value line = json::Value::object();
  line.set("type", "cancel");
  (void)writer_(line);
}

// Without media no line is written and the call succeeds, so the loop can call it on schedule
// without asking first.
base::Result<void, base::SystemError> PublicationState::report_media_status() {
  if (!media_) return {};
  json::Value line = json::Value::object();
  line.set("health", media_->status());
  line.set("type", "media_status");
  return writer_(line);
}

void PublicationState::drop_midi_peers(std::span<const base::Uuid> may_write) { midi_.drop_peers(writer_, may_write); }
void PublicationState::cancel_midi_bank_requests(std::span<const remote_relay::MidiController> controllers) {
  midi_.cancel_bank_requests(writer_, controllers, clock_->now());
}

// Two times go in: the monotonic one is for ages and ownership, the wall time for the deadline
// that is written into the line.
base::Result<remote_relay::MidiPlaybackState, PublicationError> PublicationState::forward_midi_pattern(
    const base::Uuid& peer, const remote_relay::MidiCommand& command) {
  return midi_.pattern_request(writer_, peer, command, clock_->now(), wall_clock_());
}
std::optional<plugin_bridge::PlaybackClock> PublicationState::midi_playback_clock(const base::Uuid& peer,
                                                                                  const base::Uuid& playback) {
  return midi_.current_clock(peer, playback, clock_->now());
}
base::Result<remote_relay::MidiBankReply, PublicationError> PublicationState::forward_midi_bank(
    const base::Uuid& peer, const remote_relay::MidiBankCommand& command) {
  return midi_.bank_request(writer_, peer, command, clock_->now(), wall_clock_());
}

// The state is rebuilt through `make` with every field but the value carried over. An observed
// value is also a sign of life, so it renews both the age of the value and the source's time
// limit.
void PublicationState::set_published_value(double value, Clock::time_point now) {
  auto updated = remote_relay::ParameterState::make(published_.source(), published_.instance(), published_.runtime(),
                                                    published_.parameter(), published_.label(), value,
                                                    published_.writable());
  if (updated) published_ = std::move(*updated);
  last_observe_ = now;
  last_source_alive_ = now;
}

// Applies the messages that neither answer a request nor end the publication. The loop and
// `wait_for_reply` both call it, so such a message has the same effect whether or not a request is
// waiting. The callers have to take out start, stop, observed values, replies and link commands
// first: here they reach the last handler and fail.
base::Result<void, PublicationFailure> PublicationState::handle_local(const remote_relay::Local& message,
                                                                      Clock::time_point now) {
  using namespace remote_relay::local;
  return std::visit(
      Overloaded{
          [&](const SourceAlive&) -> base::Result<void, PublicationFailure> {
            last_source_alive_ = now;
            return {};
          },
          [&](const SourcePresence& presence) -> base::Result<void, PublicationFailure> {
            last_source_alive_ = now;
            source_available_ = presence.available;
            // `live_source` already refuses values while the source is away. Clearing them makes
            // sure that none from before the gap is served once it is back.
            if (!presence.available) retained_.clear();
            return {};
          },
          [&](const Catalogue& replaced) -> base::Result<void, PublicationFailure> {
            // A catalogue can be replaced but not introduced: a publication that began without one
            // fails here. The new one is assembled under the held identity, so a message cannot
            // move the publication to another source, instance or runtime.
            if (!is_hex_revision(replaced.revision) || !catalogue_) return Failure(publication_unavailable());
            auto assembled = remote_relay::catalogue_from_chunks(catalogue_->identity(), replaced.catalogue.label,
                                                                 replaced.catalogue.chunks);
            if (!assembled) return Failure(PublicationFailure{assembled.error().text()});
            // Assigned only after the assembly has succeeded, so a failure leaves the held
            // catalogue and its revision together.
            catalogue_ = std::move(*assembled);
            catalogue_revision_ = replaced.revision;
            // The retained values were checked against the old catalogue and may name parameters
            // that the new one lacks.
            retained_.clear();
            return {};
          },
          [&](const ValueBatch& batch) -> base::Result<void, PublicationFailure> {
            if (batch.values.size() > kMaxValueBatch) return Failure(publication_unavailable());
            // A batch for another revision is dropped without an error, before its values are
            // looked at. Only a batch of the held revision has to pass the checks below.
            if (!catalogue_revision_ || batch.revision != *catalogue_revision_) return {};
            if (!catalogue_) return Failure(publication_unavailable());
            std::vector<base::Uuid> seen;
            for (const auto& value : batch.values) {
              // One unreadable value or one parameter named twice fails the whole batch, also when
              // nobody is interested in that parameter.
              if (!remote_relay::catalogue_parameter_readable(*catalogue_, value) ||
                  std::find(seen.begin(), seen.end(), value.parameter()) != seen.end()) {
                return Failure(publication_unavailable());
              }
              seen.push_back(value.parameter());
              // The binary search relies on `set_interest` keeping `interest_` sorted. Storing a
              // value again renews its arrival time, from which `live_source` counts its age.
              if (source_available_ && std::binary_search(interest_.begin(), interest_.end(), value.parameter())) {
                retained_.insert_or_assign(value.parameter(), std::make_pair(value, now));
              }
            }
            return {};
          },
          [&](const MidiState& report) -> base::Result<void, PublicationFailure> {
            midi_.store_state(report, now);
            return {};
          },
          [&](const MidiBankResult& result) -> base::Result<void, PublicationFailure> {
            if (!midi_.store_bank_result(result)) return Failure(publication_unavailable());
            return {};
          },
          [&](const auto&) -> base::Result<void, PublicationFailure> { return Failure(publication_unavailable()); },
      },
      message);
}

namespace {

// These commands need the relay publisher, which `handle_local` is not given. Both receivers
// therefore pick them out before calling it.
bool is_link_command(const remote_relay::Local& message) {
  using namespace remote_relay::local;
  return std::holds_alternative<LinkCreate>(message) || std::holds_alternative<LinkStatus>(message) ||
         std::holds_alternative<LinkRevoke>(message);
}

// The limit itself is too old: an age of exactly `kReplyWait` is no longer fresh.
bool fresh(Clock::duration age) { return age < kReplyWait; }

}  // namespace

std::optional<remote_relay::ParameterState> PublicationState::live_state() const {
  if (!fresh(clock_->now() - last_observe_)) return std::nullopt;
  return published_;
}

// Where the value comes from depends on the catalogue. Without one, only the published parameter
// can be answered, aged by the last observation. With one, only `retained_` counts, even for the
// published parameter, and each value has its own age.
std::optional<remote_relay::ParameterState> PublicationState::live_source(const base::Uuid& parameter) const {
  const auto now = clock_->now();
  if (!catalogue_) {
    if (parameter == published_.parameter() && fresh(now - last_observe_)) return published_;
    return std::nullopt;
  }
  const auto found = retained_.find(parameter);
  if (!source_available_ || found == retained_.end() || !fresh(now - found->second.second)) return std::nullopt;
  return found->second.first;
}

// Receives until `reply` reports the end of the request. The callback returns true when its answer
// has come, false for a late answer to an earlier request, and an error to give up. The deadline
// is an instant rather than a length of time, so other messages handled on the way do not prolong
// the wait.
base::Result<void, PublicationError> PublicationState::wait_for_reply(
    Clock::time_point deadline, const std::function<base::Result<bool, PublicationError>(const remote_relay::Local&)>& reply) {
  using namespace remote_relay::local;
  for (;;) {
    auto received = channel_->receive_until(*clock_, deadline);
    if (std::holds_alternative<LocalChannel::Empty>(received)) return refused(Refusal::source_reply_timeout);
    if (std::holds_alternative<LocalChannel::Closed>(received)) return refused(Refusal::unavailable);
    auto& message = std::get<remote_relay::Local>(received);
    const auto now = clock_->now();
    if (std::holds_alternative<Stop>(message)) {
      stop_requested_ = true;  // not lost: the publication ends once this dispatch is over
      return refused(Refusal::unavailable);
    }
    if (std::holds_alternative<Start>(message)) return refused(Refusal::unavailable);
    if (const auto* observe = std::get_if<Observe>(&message)) {
      // The finite test is needed for NaN, which passes both comparisons. The value has to lie in
      // 0 to 1, both ends included.
      if (!std::isfinite(observe->value) || observe->value < 0.0 || observe->value > 1.0) {
        return refused(Refusal::unavailable);
      }
      set_published_value(observe->value, now);
    } else if (is_link_command(message)) {
      // Set aside for `publication_loop`, which has the publisher. The bound keeps a long wait
      // from gathering commands without end; one more than it holds ends the wait as unavailable.
      if (deferred_links_.size() >= kMaxDeferredLinks) return refused(Refusal::unavailable);
      deferred_links_.push_back(std::move(message));
    } else if (std::holds_alternative<Accepted>(message) || std::holds_alternative<Observations>(message)) {
      // Only these two kinds carry the serial of a request. The callbacks rely on that: having
      // ruled out one kind, they `std::get` the other without a check.
      auto ended = reply(message);
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) return {};
    } else if (auto handled = handle_local(message, now); !handled) {
      // The same failure would end the loop. Here it goes to the waiting request as `ended`, with
      // its text kept.
      return std::unexpected(PublicationError::with_detail(PublicationError::Kind::ended, handled.error().text));
    }
  }
}

// Sends one value to the controller and blocks until it is accepted, refused or out of time. The
// value itself is not stored here: the published state changes only when an observed value
// arrives.
base::Result<void, PublicationError> PublicationState::set_value(const base::Uuid& parameter, double value) {
  using namespace remote_relay::local;
  // One more increment would wrap to 0, and from then on late replies with high serials would no
  // longer look older than the current request.
  if (serial_counter_ == std::numeric_limits<std::uint64_t>::max()) return refused(Refusal::unavailable);
  const std::uint64_t serial = ++serial_counter_;
  // Taken before the line is written, so a slow write uses up part of the wait.
  const auto deadline = clock_->now() + kReplyWait;
  const auto line_deadline = wall_deadline_ms(wall_clock_());
  // Leaves before anything is written. The serial is already used up, which does no harm: serials
  // are compared by order and may have gaps.
  if (!line_deadline) return refused(Refusal::unavailable);
  json::Value line = json::Value::object();
  line.set("deadline", *line_deadline);
  line.set("parameter", parameter.to_string());
  line.set("runtime", published_.runtime().to_string());
  line.set("serial", serial);
  line.set("type", "set");
  line.set("value", value);
  if (auto written = writer_(line); !written) return std::unexpected(PublicationError::of_write(written.error().code));
  return wait_for_reply(deadline, [&](const remote_relay::Local& message) -> base::Result<bool, PublicationError> {
    if (const auto* observations = std::get_if<Observations>(&message)) {
      // Replies to a request that timed out can still arrive. If read 4 was given up and this set
      // is 5, observations with serial 4 are skipped, while observations with 5 or more cannot
      // belong to a set and end the wait.
      if (observations->serial < serial) return false;
      return refused(Refusal::unavailable);
    }
    const auto& accepted = std::get<Accepted>(message);
    if (accepted.serial < serial) return false;
    // This request holds the highest serial given out, so a greater one answers nothing that was
    // asked.
    if (accepted.serial > serial) return refused(Refusal::unavailable);
    if (!accepted.accepted) return refused(Refusal::source_not_ready);
    return true;
  });
}

// Fills `retained_` for the given parameters, from which `live_source` then serves them. If even
// one is missing or too old, all of them are asked for again, not just that one.
base::Result<void, PublicationError> PublicationState::read_values(std::span<const base::Uuid> parameters) {
  using namespace remote_relay::local;
  // Without a catalogue there is nothing to ask for: `live_source` then serves the observed value.
  if (!catalogue_) return {};
  if (parameters.size() > kMaxReadIds) return refused(Refusal::unavailable);
  // An empty list also ends here, as `all_of` is true for it, so no line with an empty array is
  // written.
  if (std::all_of(parameters.begin(), parameters.end(), [&](const auto& id) { return live_source(id).has_value(); })) {
    return {};
  }
  if (serial_counter_ == std::numeric_limits<std::uint64_t>::max()) return refused(Refusal::unavailable);
  const std::uint64_t serial = ++serial_counter_;
  // A copy, because a new catalogue handled during the wait changes the member, and the reply has
  // to be compared with the revision at the time of asking.
  const auto asked_revision = catalogue_revision_;
  json::Value ids = json::Value::array();
  for (const auto& id : parameters) ids.push_back(id.to_string());
  json::Value line = json::Value::object();
  line.set("parameters", std::move(ids));
  line.set("runtime", published_.runtime().to_string());
  line.set("serial", serial);
  line.set("type", "read");
  if (auto written = writer_(line); !written) return std::unexpected(PublicationError::of_write(written.error().code));
  const auto deadline = clock_->now() + kReplyWait;
  return wait_for_reply(deadline, [&](const remote_relay::Local& message) -> base::Result<bool, PublicationError> {
    if (const auto* accepted = std::get_if<Accepted>(&message)) {
      if (accepted->serial < serial) return false;
      return refused(Refusal::unavailable);
    }
    const auto& observations = std::get<Observations>(message);
    if (observations.serial < serial) return false;
    if (observations.serial > serial || observations.values.size() > parameters.size()) {
      return refused(Refusal::unavailable);
    }
    // The reply has to be of the revision asked for, and that revision has to be the held one
    // still. Either can fail when a catalogue is replaced while the read is under way.
    if (observations.revision != asked_revision || catalogue_revision_ != asked_revision || !source_available_) {
      return refused(Refusal::catalogue_changed);
    }
    // Removed first because the reply may hold fewer values than were asked for. A parameter it
    // leaves out then has no value, instead of keeping the one from before.
    for (const auto& id : parameters) retained_.erase(id);
    std::vector<base::Uuid> seen;
    const auto now = clock_->now();
    for (const auto& value : observations.values) {
      const bool listed = std::find(parameters.begin(), parameters.end(), value.parameter()) != parameters.end();
      // The catalogue is still there although messages were handled since the check at the top:
      // `handle_local` replaces a catalogue but does not take one away.
      if (!listed || !remote_relay::catalogue_parameter_readable(*catalogue_, value) ||
          std::find(seen.begin(), seen.end(), value.parameter()) != seen.end()) {
        // Values from earlier in this same reply may be stored already, so everything goes rather
        // than keep part of a bad reply.
        retained_.clear();
        return refused(Refusal::unavailable);
      }
      seen.push_back(value.parameter());
      retained_.insert_or_assign(value.parameter(), std::make_pair(value, now));
    }
    return true;
  });
}

// Keeps the wanted parameters sorted and without duplicates, and tells the controller only when
// the set has changed. {B, A, B} becomes {A, B}, so a later {A, B} writes nothing. The limit
// applies to the list as given, duplicates included.
base::Result<void, PublicationError> PublicationState::set_interest(std::span<const base::Uuid> parameters) {
  if (parameters.size() > kMaxInterest) return refused(Refusal::unavailable);
  std::vector<base::Uuid> wanted(parameters.begin(), parameters.end());
  std::sort(wanted.begin(), wanted.end());
  // `unique` removes only equal neighbours, so it depends on the sort before it.
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted == interest_) return {};
  interest_ = std::move(wanted);
  // Also removes values that `read_values` stored for parameters outside the interest.
  std::erase_if(retained_, [&](const auto& entry) {
    return !std::binary_search(interest_.begin(), interest_.end(), entry.first);
  });
  json::Value ids = json::Value::array();
  for (const auto& id : interest_) ids.push_back(id.to_string());
  json::Value line = json::Value::object();
  line.set("parameters", std::move(ids));
  line.set("type", "interest");
  if (auto written = writer_(line); !written) return std::unexpected(PublicationError::of_write(written.error().code));
  return {};
}

// Carries out one link command with the owner secret and writes one reply. A refusal by the
// session is an ordinary answer with an error, and the publication goes on. Only a message of
// another kind or a failed write is a failure, which ends the loop.
base::Result<void, PublicationFailure> publisher_handle_link(PublicationState& state,
                                                             remote_relay::RelayPublisher& publisher,
                                                             const remote_relay::Local& message) {
  using namespace remote_relay::local;
  namespace sa = session_access;
  auto& session = publisher.connection.session;
  const auto& secret = publisher.connection.owner_secret;
  const auto now = remote_relay::publisher_session_now(publisher);
  // A limit that is not set goes out as JSON null, so the key is present either way.
  auto limit = [](const auto& value) { return value ? json::Value(*value) : json::Value(nullptr); };
  auto status_result = [&](const sa::LinkStatus& status, bool with_counts) {
    json::Value result = json::Value::object();
    if (with_counts) result.set("admitted_members", status.admitted_members);
    result.set("link", status.link.to_string());
    result.set("max_members", limit(status.max_members));
    result.set("max_uses", limit(status.max_uses));
    result.set("remaining_seconds", status.remaining.seconds());
    if (with_counts) result.set("successful_uses", status.successful_uses);
    result.set("write", status.permissions.has(sa::Permission::parameters_write));
    return result;
  };
  std::optional<base::Uuid> request;
  std::optional<json::Value> result;
  if (const auto* create = std::get_if<LinkCreate>(&message)) {
    request = create->request;
    // 3 is 1 with the bit 2 added, so a writing link has everything a link without writing has.
    auto permissions = sa::PermissionSet::from_bits(create->write ? 3 : 1);
    auto created = sa::session_create_link(
        session, secret, *permissions,
        sa::LinkLimits{create->max_members, create->max_uses, sa::Duration::from_seconds(create->lifetime_seconds)}, now);
    if (created) {
      // The reply is built from what the session now holds for the link, not from the numbers in
      // the command.
      auto status = sa::session_link_status(session, secret, created->id, now);
      if (status) {
        result = status_result(*status, false);
        // Only the reply to a creation carries the token. A later status names the link by its id
        // alone.
        result->set("token", created->token);
      }
    }
  } else if (const auto* inspect = std::get_if<LinkStatus>(&message)) {
    request = inspect->request;
    if (auto status = sa::session_link_status(session, secret, inspect->link, now)) result = status_result(*status, true);
  } else if (const auto* revoke = std::get_if<LinkRevoke>(&message)) {
    request = revoke->request;
    if (sa::session_revoke_link(session, secret, revoke->link, now)) {
      result = json::Value::object();
      result->set("link", revoke->link.to_string());
      result->set("revoked", true);
    }
  } else {
    return Failure(publication_unavailable());
  }
  json::Value line = json::Value::object();
  // `result` is empty when the session refused, and every refusal gets this one text, whatever its
  // cause.
  if (!result) line.set("error", "share_link_denied");
  // Each branch that gets this far has set `request`; the last one has returned.
  line.set("request", request->to_string());
  if (result) line.set("result", std::move(*result));
  line.set("type", "link_reply");
  if (!state.write_line(line)) return Failure(PublicationFailure{"write"});
  return {};
}

// Each turn answers one deferred link, takes one local message, checks the source's time limit,
// polls the relay, reports media when due and pauses. Only a stop returns success; each failure
// carries a short text or the error's own.
base::Result<void, PublicationFailure> publication_loop(PublicationState& state, remote_relay::RelayPublisher& publisher,
                                                        Clock::time_point last_media_status) {
  using namespace remote_relay::local;
  // The pause after a failed socket wait: a stored frame ends it early.
  std::optional<platform::WakeEvent> no_media;
  for (;;) {
    if (state.stop_requested()) return {};
    // One per turn, so the relay is still polled between the answers when several have gathered.
    if (!state.deferred_links().empty()) {
      auto deferred = std::move(state.deferred_links().front());
      state.deferred_links().pop_front();
      if (auto answered = publisher_handle_link(state, publisher, deferred); !answered) return answered;
    }
    const auto now = state.clock().now();
    auto received = state.channel().try_receive();
    if (std::holds_alternative<LocalChannel::Closed>(received)) return Failure(PublicationFailure{"ipc_closed"});
    if (auto* message = std::get_if<remote_relay::Local>(&received)) {
      if (std::holds_alternative<Stop>(*message)) return {};
      if (std::holds_alternative<Start>(*message)) return Failure(PublicationFailure{"ipc_unexpected"});
      if (const auto* observe = std::get_if<Observe>(message)) {
        if (!std::isfinite(observe->value) || observe->value < 0.0 || observe->value > 1.0) {
          return Failure(PublicationFailure{"ipc_unexpected"});
        }
        state.set_published_value(observe->value, now);
      } else if (const auto* observations = std::get_if<Observations>(message)) {
        // Late replies are expected here, as a request may have timed out, and are dropped. With
        // the counter at 7, serial 5 is ignored, while 8 was never given out and ends the
        // publication.
        if (observations->serial > state.serial_counter()) return Failure(PublicationFailure{"ipc_unexpected"});
      } else if (const auto* accepted = std::get_if<Accepted>(message)) {
        if (accepted->serial > state.serial_counter()) return Failure(PublicationFailure{"ipc_unexpected"});
      } else if (is_link_command(*message)) {
        if (auto answered = publisher_handle_link(state, publisher, *message); !answered) return answered;
      } else if (auto handled = state.handle_local(*message, now); !handled) {
        return Failure(std::move(handled.error()));
      }
    }
    // Checked after the message has been handled, so a sign of life just received counts before
    // the source is given up.
    if (past(state.clock().now() - state.last_source_alive(), kSourceAliveLimit)) {
      return Failure(PublicationFailure{"source_timeout"});
    }
    // Taken before the poll looks for a frame: one stored meanwhile signals the pause below again.
    if (auto* media = state.native_media_handle()) media->take_frame_notice();
    if (!remote_relay::relay_publisher_poll(publisher, state)) {
      // A "stop" met while a request waited for its reply ends the publication as asked.
      if (state.stop_requested()) return {};
      return Failure(PublicationFailure{"relay_poll"});
    }
    if (state.stop_requested()) return {};
    // The next second is counted from this report, so a turn that took long is followed by one
    // report, not by several to catch up.
    if (const auto checked = state.clock().now(); checked - last_media_status >= std::chrono::seconds(1)) {
      if (auto reported = state.report_media_status(); !reported) {
        return Failure(PublicationFailure{reported.error().text()});
      }
      last_media_status = checked;
    }
    // The pause ends early when the relay sends something: a guest's request waits for no more
    // than its own handling, rather than for the rest of a period that a loaded machine stretches.
    // It ends too when native media has stored a new frame, and when the frame pace opens again,
    // so that a frame waits for neither the rest of a period nor a period rounded up past the pace.
    // Under a millisecond to the pace is slept precisely: the socket wait counts whole milliseconds.
    const auto paused_at = state.clock().now();
    Clock::duration pause = kLoopPeriod;
    // An instant already past is not used, as it would make the pause negative; the normal period
    // then stands.
    if (const auto due = remote_relay::relay_next_frame_due(publisher); due && *due > paused_at) {
      pause = std::min(pause, *due - paused_at);
    }
    if (pause < std::chrono::milliseconds(1)) {
      state.clock().sleep_for(pause);
      continue;
    }
    auto* media = state.native_media_handle();
    // Rounded down so that the wait does not run past the pace. With 2.7 ms to go it waits 2 ms,
    // and the next turn sleeps the remaining 0.7 ms or so precisely.
    if (auto waited = publisher.connection.socket.socket().wait_readable(
            std::chrono::floor<std::chrono::milliseconds>(pause), media ? &media->frame_notice() : nullptr);
        !waited) {
      // A failed socket wait may return at once, and without a pause here the loop would spin.
      if (media != nullptr) {
        (void)media->frame_notice().wait(kLoopPeriod);
      } else {
        (void)platform::wait_for_wake(no_media, kLoopPeriod);
      }
    }
  }
}

}  // namespace brindlex::knobcaster
