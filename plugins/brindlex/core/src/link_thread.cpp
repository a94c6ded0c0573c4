/*
 * Keeps the plugin linked to the daemon: daemon_link_run loops until a stop, and each pass that is
 * activated and past the start delay makes one Attempt, which discovers, connects, registers and
 * then serves until a fault or a clean end. LinkCells is the state shared with the processor:
 * commands go out through it, confirmations and gain changes come back and are sent on as
 * observations. PendingCommands ties a confirmation to the origin of its command. The epoch and
 * the command token live in daemon_link_run, so their numbering carries on from one connection to
 * the next.
 */
#include "brindlex/plugin_core/link_thread.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_core/registration.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace protocol;

constexpr std::size_t kMaxPendingCommands = 64;
// Upper end of both counters: a command token that reaches it ends the attempt, while the epoch
// goes back to 1.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t kDuplicateInstanceCode = 4003;
constexpr std::string_view kDuplicateInstanceReason = "duplicate_plugin_instance";

// An attempt ends with a fault, or cleanly.
using Outcome = LinkStep;
using Kind = LinkFault::Kind;

ObservationCause observation_cause_of(GainCause cause) {
  switch (cause) {
    case GainCause::plugin_editor: return ObservationCause::plugin_editor;
    case GainCause::host_automation: return ObservationCause::host_automation;
    case GainCause::other: return ObservationCause::host_other;
  }
  // Reached only by a value outside the enumerators, since each listed case returns.
  return ObservationCause::host_other;
}

// The origins of the commands handed to the processor and not yet confirmed, by token: at most
// 64, kept in token order (tokens only grow) in room taken once per connection.
class PendingCommands {
 public:
  PendingCommands() { entries_.reserve(kMaxPendingCommands); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // Checks neither order nor room: handle_binary refuses a command at 64 entries and passes
  // growing tokens, which the binary search in take relies on.
  void add(std::uint64_t token, const MessageOrigin& origin) { entries_.push_back({token, origin}); }
  // The token's origin, forgotten; nothing when the token is not pending.
  std::optional<MessageOrigin> take(std::uint64_t token) {
    // Finds the first token not below the wanted one. With 5, 7 and 9 pending, 7 is a hit; 6 also
    // lands on 7, and the comparison below turns that into nothing.
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), token,
                                        [](const Entry& entry, std::uint64_t wanted) { return entry.token < wanted; });
    if (found == entries_.end() || found->token != token) return std::nullopt;
    // Copied before the erase, which moves later entries down and leaves found no longer naming
    // this one.
    const MessageOrigin origin = found->origin;
    entries_.erase(found);
    return origin;
  }

 private:
  struct Entry {
    std::uint64_t token;
    MessageOrigin origin;
  };
  std::vector<Entry> entries_;
};

// One connection from discovery to its end. It keeps references to the identities, cells,
// environment and token counter, so all of them must outlive it; the token counter is advanced in
// place for the next attempt to continue.
class Attempt {
 public:
  Attempt(const Identity& instance_id, const Identity& source_id, const Identity& gain_id, LinkCells& cells,
          const LinkEnvironment& environment, std::uint64_t epoch, std::uint64_t& command_token)
      : instance_id_(instance_id), source_id_(source_id), gain_id_(gain_id), cells_(cells),
        environment_(environment), epoch_(epoch), command_token_(command_token) {}

  Outcome run() {
    // Confirmations left from an earlier connection have no pending entry here, so the queue is
    // emptied and its overflow mark cleared before any command goes out.
    while (cells_.confirmations.pop()) {
    }
    cells_.confirmation_overflow.store(false);
    cells_.set_status(LinkStatus::waiting);
    auto target = environment_.discover();
    if (!target) return link_fault(Kind::unreachable, target.error());
    auto opened = DaemonConnection::open(*target, source_id_, cells_.stop.signal(), environment_.timings.io_timeout,
                                         ConnectionTexts{});
    if (!opened) return std::unexpected(std::move(opened.error()));
    // From here on connection_ holds a value; the methods below dereference it without a check and
    // must not run earlier.
    connection_.emplace(std::move(*opened));
    cells_.set_status(LinkStatus::registering);
    if (auto registered = register_instance(); !registered) return registered;
    // Registration runs under the timeouts set at opening; the service read timeout applies only
    // once the daemon has acknowledged.
    connection_->websocket().socket().set_read_timeout(environment_.timings.service_read);
    // Published only after registration succeeded, and equal to the epoch stamped on each command
    // of this connection.
    cells_.connection_epoch.store(epoch_);
    cells_.daemon_unreachable.store(false);
    cells_.set_status(LinkStatus::registered);
    // The processor's notices end the read wait; the socket is gone before the cells are.
    connection_->websocket().socket().set_read_wake(&cells_.wake.event());
    return serve();
  }

 private:
  // Sends setup, manifest and snapshot in that order, then reads a single answer, which must be a
  // session.setup equal to the one sent. Anything else, a close included, ends the attempt with a
  // fault.
  Outcome register_instance() {
    // The count is read before the value. If a change takes it from 4 to 5 in between, 4 is
    // remembered, and the first look in serve() sees 5 and sends the gain again instead of missing
    // the change.
    last_seen_change_ = cells_.gain.change_count();
    const double value = cells_.gain.reading().value;
    if (auto checked = protocol_check_normalized_value(value); !checked) {
      return link_fault(Kind::message, checked.error().text());
    }
    auto registration = plugin_registration_build(connection_->session_id(), instance_id_,
                                                  link_instance_display_name(instance_id_), value);
    if (!registration) return link_fault(Kind::message, registration.error().text());
    if (auto sent = connection_->send(MessageType::SessionSetup, protocol_encode_session_setup(registration->session()));
        !sent) {
      return sent;
    }
    if (auto sent = connection_->send(MessageType::ParameterManifest,
                                      protocol_encode_parameter_manifest(registration->manifest()));
        !sent) {
      return sent;
    }
    if (auto sent =
            connection_->send(MessageType::StateSnapshot, protocol_encode_state_snapshot(registration->snapshot()));
        !sent) {
      return sent;
    }
    auto answer = connection_->receive();
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->kind == DaemonConnection::Received::Kind::close) {
      // Both code and reason must match. The status set here outlasts the attempt and makes
      // daemon_link_run stop connecting, whereas other closes lead to a retry.
      if (answer->close && answer->close->code == kDuplicateInstanceCode &&
          answer->close->reason == kDuplicateInstanceReason) {
        cells_.identity_conflict.store(true);
        cells_.set_status(LinkStatus::identity_conflict);
        return link_fault(Kind::local, "live duplicate plugin identity requires a fresh instance ID");
      }
      return link_fault(Kind::daemon, "daemon closed plugin registration: " + net::describe_close(answer->close));
    }
    if (answer->kind == DaemonConnection::Received::Kind::non_binary) {
      return link_fault(Kind::daemon, "daemon sent a non-binary plugin registration response");
    }
    auto envelope = protocol_decode_frame(answer->payload, connection_->transport());
    if (!envelope) return link_fault(Kind::message, envelope.error().text());
    if (envelope->message_type != MessageType::SessionSetup) {
      return link_fault(Kind::daemon, "plugin registration expected session.setup acknowledgement, received " +
                                          std::string(message_type_name(envelope->message_type)));
    }
    auto acknowledged = protocol_decode_session_setup(envelope->payload);
    if (!acknowledged) return link_fault(Kind::message, acknowledged.error().text());
    if (!(*acknowledged == registration->session())) {
      return link_fault(Kind::daemon, "daemon acknowledged a different plugin registration");
    }
    return {};
  }

  // Sends one gain value as an observation. A command echo carries the origin of its command; a
  // change made on the plugin's side carries none.
  Outcome observe(float value, ObservationCause cause, std::optional<MessageOrigin> origin) {
    // Float to double is exact, so the daemon gets the float's own value: 0.1f goes out as about
    // 0.10000000149.
    const double widened = value;
    if (auto checked = protocol_check_normalized_value(widened); !checked) {
      return link_fault(Kind::message, checked.error().text());
    }
    return connection_->send(MessageType::ParameterObservation,
                             protocol_encode_parameter_observation({instance_id_, gain_id_, widened, cause}),
                             std::move(origin));
  }

  Outcome serve() {
    DaemonConnection::ServeTurn turn;
    turn.take_wake = [&] { cells_.wake.take(); };
    turn.stop_requested = [&] { return cells_.stop.requested(); };
    // Confirmations go out first, then at most one gain change. A fault returned from here is
    // handed to the connection's serve.
    turn.look = [&]() -> Outcome {
      // The exchange reads and clears the mark in one step. A lost confirmation would leave its
      // command pending for good, so the connection is given up.
      if (cells_.confirmation_overflow.exchange(false)) return link_fault(Kind::local, "JUCE confirmation queue overflowed");
      while (auto confirmation = cells_.confirmations.pop()) {
        const auto origin = pending_.take(confirmation->token);
        // A token that is not pending, such as one already confirmed, is skipped without a fault.
        if (!origin) continue;
        if (auto observed = observe(confirmation->value, ObservationCause::command_echo, origin); !observed) {
          return observed;
        }
      }
      // Count before value again, so a change arriving during the send is seen by the next look.
      // Changes between two looks merge: going from 4 to 7 sends one observation with the latest
      // value.
      const std::uint64_t change_count = cells_.gain.change_count();
      if (change_count != last_seen_change_) {
        const GainReading reading = cells_.gain.reading();
        if (auto observed = observe(reading.value, observation_cause_of(reading.cause), std::nullopt); !observed) {
          return observed;
        }
        // Moved on only after the send succeeded, and to the count read above, not to a fresh one.
        last_seen_change_ = change_count;
      }
      return {};
    };
    turn.on_binary = [&](std::span<const std::uint8_t> message) { return handle_binary(message); };
    turn.on_close = [](const std::optional<net::CloseFrame>& close) -> Outcome {
      return link_fault(Kind::daemon, "daemon closed plugin connection: " + net::describe_close(close));
    };
    turn.non_binary = "daemon sent a non-binary control message";
    return connection_->serve(turn);
  }

  // Turns a parameter command into a record for the processor. Other message types are decoded and
  // ignored; a frame or command that cannot be decoded ends the connection.
  Outcome handle_binary(std::span<const std::uint8_t> message) {
    auto envelope = protocol_decode_frame(message, connection_->transport());
    if (!envelope) return link_fault(Kind::message, envelope.error().text());
    if (envelope->message_type != MessageType::ParameterCommand) return {};
    auto command = protocol_decode_parameter_command(envelope->payload);
    if (!command) return link_fault(Kind::message, command.error().text());
    // Only this instance's gain is accepted, and with 64 commands unconfirmed the next one is a
    // fault, which keeps the pending list within its reserved room.
    if (command->instance_id != instance_id_ || command->parameter_id != gain_id_ ||
        pending_.size() >= kMaxPendingCommands) {
      return link_fault(Kind::daemon, "plugin received an invalid or overflowing command");
    }
    // Checked before the token is used, so the increment below cannot wrap and repeat a token.
    if (command_token_ == kExhausted) return link_fault(Kind::local, "plugin command token exhausted");
    BrindlexDaemonLinkCommand record{};
    record.token = command_token_;
    record.epoch = epoch_;
    record.change_count = cells_.gain.change_count();
    // A command without a value carries the current gain here, and has_value 0 tells the two cases
    // apart.
    record.value = command->normalized_value ? static_cast<float>(*command->normalized_value)
                                             : cells_.gain.reading().value;
    record.phase = command->phase;
    record.has_value = command->normalized_value ? 1 : 0;
    // A failed push ends the attempt before the token is recorded or advanced, so no entry waits
    // for a command that was never queued.
    if (!cells_.commands.push(record)) return link_fault(Kind::local, "JUCE command queue is unavailable or full");
    // The processor is woken before the origin is kept: its confirmation is read on this thread,
    // after this returns.
    cells_.command_wake.call();
    pending_.add(command_token_, envelope->origin);
    ++command_token_;
    return {};
  }

  const Identity& instance_id_;
  const Identity& source_id_;
  const Identity& gain_id_;
  LinkCells& cells_;
  const LinkEnvironment& environment_;
  std::uint64_t epoch_;
  std::uint64_t& command_token_;

  std::optional<DaemonConnection> connection_;
  std::uint64_t last_seen_change_ = 0;
  PendingCommands pending_;
};

}  // namespace

// Sets discovery alone; the other fields keep their own defaults. A discovery error is reduced to
// its text, which run() reports as unreachable.
LinkEnvironment default_link_environment() {
  LinkEnvironment environment;
  environment.discover = []() -> base::Result<LinkTarget, std::string> {
    auto found = daemon_link_discover();
    if (!found) return std::unexpected(found.error().text());
    return LinkTarget{std::move(found->endpoint_text), found->endpoint};
  };
  return environment;
}

// At most the first eight characters of the ID are used, so one starting 3f2a91c4 gives "Brindlex
// 3f2a91c4".
std::string link_instance_display_name(const Identity& instance_id) {
  return "Brindlex " + instance_id.text().substr(0, 8);
}

// Blocks its thread until a stop is requested. The final pause rounds up to whole milliseconds, so
// 0.4 ms left waits 1 ms instead of spinning on 0.
void daemon_link_run(const Identity& instance_id, LinkCells& cells, const LinkEnvironment& environment) {
  const auto& timings = environment.timings;
  // The clock pointer is dereferenced at once and must not be null.
  const base::MonotonicClock& clock = *environment.clock;
  const auto source_id = plugin_bridge::plugin_bridge_source_id();
  const auto gain_id = plugin_bridge::gain_parameter_id();
  std::optional<base::MonotonicInstant> start;
  // Starts at 1 because a connection_epoch of 0 stands for no connection.
  std::uint64_t epoch = 1;
  std::uint64_t command_token = 1;
  base::Backoff retry(timings.retry, environment.clock);
  for (;;) {
    // The only way out of the loop; each pause and finished attempt leads back to this check.
    if (cells.stop.requested()) {
      cells.connection_epoch.store(0);
      cells.set_status(LinkStatus::idle);
      return;
    }
    // Nothing in this loop clears a conflict, so it idles here tick by tick until a stop or a
    // status set from elsewhere.
    if (cells.current_status() == LinkStatus::identity_conflict) {
      (void)cells.stop.pause_for(timings.tick);
      continue;
    }
    if (!cells.activated.load()) {
      cells.set_status(LinkStatus::waiting);
      // Forgets the start, so a later activation waits the whole start delay again. Retries keep
      // it and do not.
      start.reset();
      (void)cells.stop.pause_for(timings.tick);
      continue;
    }
    if (!start) start = clock.now();
    if (clock.now() - *start < timings.start_delay) {
      cells.set_status(LinkStatus::waiting);
      (void)cells.stop.pause_for(timings.tick);
      continue;
    }

    Outcome outcome;
    // A missing identity is treated as a failed attempt, so it is reported and retried at the same
    // pace as a connection fault.
    if (!source_id || !gain_id) {
      outcome = link_fault(Kind::local, (!source_id ? source_id.error() : gain_id.error()).text());
    } else {
      Attempt attempt(instance_id, *source_id, *gain_id, cells, environment, epoch, command_token);
      outcome = attempt.run();
    }
    // The pause before the next attempt runs from the end of this one.
    const auto retry_at = retry.fail();
    // An empty text reports a clean end.
    if (environment.attempt_ended) environment.attempt_ended(outcome ? std::string() : outcome.error().text());
    // The check at the top of the loop then clears the epoch and sets the idle status.
    if (cells.stop.requested()) continue;
    cells.connection_epoch.store(0);
    // Raised only by an unreachable outcome, such as failed discovery; any other end lowers it.
    cells.daemon_unreachable.store(!outcome && outcome.error().kind == Kind::unreachable);
    // Wraps to 1 and skips 0, the mark for no connection.
    epoch = epoch == kExhausted ? 1 : epoch + 1;
    // A conflict must survive to the top of the loop, where it blocks further attempts.
    if (cells.current_status() != LinkStatus::identity_conflict) {
      cells.set_status(outcome ? LinkStatus::idle : LinkStatus::failed);
    }
    // Until the clock says the pause is over; the stop ends it at once.
    for (auto now = clock.now(); now < retry_at && !cells.stop.requested(); now = clock.now()) {
      (void)cells.stop.pause_for(std::chrono::ceil<std::chrono::milliseconds>(retry_at - now));
    }
  }
}

}  // namespace brindlex::plugin_core
