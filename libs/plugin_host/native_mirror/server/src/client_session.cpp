/*
 * Runs one mirror client's WebSocket session as a loop that reads at most one message, applies it
 * to the shared mirror state under its lock, and then pushes out whatever changed. A control
 * connection gets an accepted-or-refused answer to each message and no updates, while a viewer
 * connection gets audio, status texts and image frames. One frame and one audio packet may be
 * unacknowledged at a time, so a slow client receives fewer updates instead of a growing backlog.
 * State may be linked to an owning state; where both locks are needed, the session's own is taken
 * first. A stop request or deadline ends the session normally, and other exits carry a typed
 * error.
 */
#include "brindlex/plugin_host/native_mirror/client_session.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "brindlex/base/number_text.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/plugin_host/outbound/mirror_message.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"

namespace brindlex::plugin_host::native_mirror {

namespace {

constexpr std::string_view kAnotherController = "Another approved listener currently controls this editor";
constexpr std::string_view kReadOnly =
    "Read-only DAW mirror: native input, invitations and host shutdown are unavailable. Use generated parameter "
    "controls; audio requires separate approval.";
constexpr std::string_view kDawNoOwnerCommands = "DAW mirror cannot create invitations or stop its host";
constexpr std::string_view kObserverAudio =
    "Image observer cannot enable audio; use the separately approved audio endpoint";

using Kind = MirrorClientError::Kind;

std::unexpected<MirrorClientError> failure(Kind kind, std::string detail = {}) {
  return std::unexpected(MirrorClientError::of(kind, std::move(detail)));
}

// A sent item the client has still to acknowledge: the sequence is matched against the answer and
// the time drives the time-out.
struct Pending {
  std::uint64_t sequence = 0;
  base::MonotonicInstant sent{};
};

// The loop's own bookkeeping for one connection.
class ClientSession {
 public:
  // The connection, state and clock pointers are dereferenced without a check, so they must be
  // set. Both start times are taken from the clock so that a client that never speaks is timed
  // from the start of its session.
  explicit ClientSession(const MirrorClientContext& context)
      : context_(context), connection_(*context.connection), state_(*context.state), clock_(*context.clock) {
    const base::MonotonicInstant start = clock_.now();
    last_message_ = start;
    window_start_ = start;
  }

  base::Result<void, MirrorClientError> run();

 private:
  // A session without an identity is not read-only.
  [[nodiscard]] bool read_only() const {
    return context_.identity && context_.identity->kind == MirrorSessionKind::daw_read_only;
  }
  base::Result<bool, MirrorClientError> control_message(const ClientMessage& message);
  base::Result<void, MirrorClientError> viewer_message(const ClientMessage& message);
  base::Result<void, MirrorClientError> send_updates(base::MonotonicInstant now);
  base::Result<void, MirrorClientError> send_text(const std::string& text) {
    if (auto sent = connection_.send_text(text); !sent) return failure(Kind::send_failed, sent.error().text());
    return {};
  }

  // Held by reference, so the context must outlive the session.
  const MirrorClientContext& context_;
  net::WebSocketConnection& connection_;
  MirrorState& state_;
  const base::MonotonicClock& clock_;

  base::MonotonicInstant last_message_;
  // While this is set no further frame is sent, and its age is checked at the top of the loop.
  std::optional<Pending> image_ack_;
  base::MonotonicInstant window_start_;
  std::uint32_t window_count_ = 0;
  // The largest value stands for no generation sent yet, so the first pass finds a difference,
  // sets the audio cursor and may send a description.
  std::uint64_t audio_generation_sent_ = std::numeric_limits<std::uint64_t>::max();
  std::optional<Pending> audio_ack_;
  // Sequence up to which audio has been sent or given up; after a send it is also the number the
  // client must acknowledge.
  std::uint64_t audio_cursor_ = 0;
  std::uint32_t last_frame_sequence_ = 0;
  // Kept optional so that no owner status sent differs from an empty one sent.
  std::optional<std::string> last_owner_status_;
  std::string last_status_;
};

// This and the two builders below write their keys in alphabetical order.
std::string input_result_text(bool accepted) {
  json::Writer writer;
  writer.begin_object();
  writer.key("accepted");
  writer.boolean(accepted);
  writer.key("type");
  writer.string("input_result");
  writer.end_object();
  return writer.take();
}

std::string status_text(std::string_view detail) {
  json::Writer writer;
  writer.begin_object();
  writer.key("detail");
  writer.string(detail);
  writer.key("type");
  writer.string("status");
  writer.end_object();
  return writer.take();
}

// `after` is the sequence the stream starts behind. The client can tell an old stream from a new
// one by `generation`, which it must return in its audio acknowledgements.
std::string audio_description_text(std::uint64_t after, bool available, bool enabled, std::uint64_t generation) {
  json::Writer writer;
  writer.begin_object();
  writer.key("after");
  writer.integer(after);
  writer.key("available");
  writer.boolean(available);
  writer.key("channels");
  writer.integer(2);
  writer.key("codec");
  writer.string("pcm_s16le");
  writer.key("enabled");
  writer.boolean(enabled);
  writer.key("generation");
  writer.integer(generation);
  writer.key("sample_rate");
  writer.integer(48000);
  writer.key("type");
  writer.string("audio_description");
  writer.end_object();
  return writer.take();
}

base::Result<void, MirrorClientError> ClientSession::run() {
  for (;;) {
    // 1-3: the session's end, then the client's time-outs.
    if (context_.stop && context_.stop->stop_requested()) return {};
    // The deadline counts as reached at the exact instant, while the time-outs need strictly more
    // than their span.
    base::MonotonicInstant now = clock_.now();
    if (context_.deadline && now >= *context_.deadline) return {};
    if (now - last_message_ > kMirrorClientTimeout) return failure(Kind::heartbeat_timed_out);
    // Checked apart from the heartbeat because other messages refresh `last_message_`: a client
    // that keeps talking but never acknowledges its frame is still ended here.
    if (image_ack_ && now - image_ack_->sent > kMirrorClientTimeout) {
      return failure(Kind::image_ack_timed_out);
    }

    // 4-9: at most one message.
    auto read = mirror_ws_read_message(connection_);
    if (!read) return std::unexpected(std::move(read.error()));
    // The read may have waited, so the time is taken again before it is used for the rate window
    // and for stamping what is sent.
    now = clock_.now();
    if (*read) {
      last_message_ = now;
      // The window restarts with the first message that arrives a second or more after the last
      // start, and that message counts as 1. Within a window, a message that brings the count to
      // the limit still passes and the next one ends the session.
      if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        window_count_ = 1;
      } else if (++window_count_ > kMirrorRateWindowMessages) {
        return failure(Kind::input_rate_exceeded);
      }
      if (context_.control) {
        auto accepted = control_message(**read);
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        // A refused message is answered too, with false; refusal alone does not end a control
        // session.
        if (!connection_.send_text(input_result_text(*accepted))) {
          return failure(Kind::input_result_send_failed);
        }
        continue;
      }
      if (auto handled = viewer_message(**read); !handled) return handled;
    }
    // Reached on a control connection when the read ended without a message; going round again
    // rechecks the stop, the deadline and the time-outs.
    if (context_.control) continue;
    if (auto sent = send_updates(now); !sent) return sent;
  }
}

// Returns whether the message was accepted; message types without a branch here count as refused.
// A refusal also gives up control, so a client that sends one bad input has to take focus again
// before further input can be accepted.
base::Result<bool, MirrorClientError> ClientSession::control_message(const ClientMessage& message) {
  auto lock = state_.lock();
  bool accepted = false;
  if (const auto* capture = std::get_if<CaptureMessage>(&message)) {
    mirror_set_capture(lock, capture->enabled);
    accepted = true;
  } else if (const auto* focus = std::get_if<FocusMessage>(&message)) {
    accepted = mirror_take_control(lock, focus->enabled);
  } else if (const auto* input = std::get_if<InputMessage>(&message)) {
    if (const auto& owner = state_.owning_state()) {
      // Taken while the own lock is held; keep this order, since `send_updates` locks the two in
      // the same order and a reversal could deadlock. It is released at the end of this block,
      // before control is given up below.
      auto owner_lock = owner->lock();
      // Input goes to the owning state only while this very state is its controller, so a client
      // that has lost control to another cannot go on typing.
      if (owner_lock->controller == state_.id() && owner_lock->input_enabled) {
        if (std::holds_alternative<CancelInput>(input->event)) {
          mirror_reset_input(owner_lock);
          // A cancel needs no revision and bypasses the queue, whereas a resize falls through both
          // branches and is refused.
          accepted = true;
        } else if (!std::holds_alternative<ResizeInput>(input->event)) {
          accepted = mirror_input_queue_push(owner_lock, input->revision, input->event).has_value();
        }
      }
    }
  } else if (std::holds_alternative<HeartbeatMessage>(message)) {
    accepted = true;
  }
  if (!accepted) (void)mirror_take_control(lock, false);
  return accepted;
}

// Policy refusals, such as input on a read-only mirror, only set the status text, which the next
// updates carry to the client. Protocol violations return an error instead, and that ends the
// session.
base::Result<void, MirrorClientError> ClientSession::viewer_message(const ClientMessage& message) {
  auto lock = state_.lock();
  MirrorStateFields& fields = *lock;
  const bool linked = state_.linked();
  const bool controlled_elsewhere = !linked && fields.controller.has_value();
  // Body types without a branch, such as a heartbeat, change nothing here; their arrival has
  // already refreshed the time-out.
  return std::visit(
      [&](const auto& body) -> base::Result<void, MirrorClientError> {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, AudioMessage>) {
          if (linked) {
            fields.status = kObserverAudio;
          } else if (!context_.identity) {
            return failure(Kind::unexpected_message);
          } else {
            fields.audio_enabled = body.enabled;
            if (!fields.external_audio && fields.audio_source) {
              outbound::outbound_audio_set_active(*fields.audio_source, body.enabled);
            }
            // Raised even when the setting is unchanged, so `send_updates` describes the stream
            // anew and restarts it from the newest audio.
            ++fields.audio_generation;
          }
        } else if constexpr (std::is_same_v<Body, AudioAckMessage>) {
          // A late or mismatched audio acknowledgement is ignored, because a generation change can
          // overtake one already on its way. Image acknowledgements have no such overlap and are
          // held to an exact match.
          if (body.generation == fields.audio_generation && body.generation == audio_generation_sent_ && audio_ack_ &&
              audio_ack_->sequence == body.sequence) {
            audio_ack_.reset();
          }
        } else if constexpr (std::is_same_v<Body, AuthMessage>) {
          return failure(Kind::unexpected_message);
        } else if constexpr (std::is_same_v<Body, AckMessage>) {
          if (!image_ack_ || image_ack_->sequence != body.sequence) return failure(Kind::unexpected_message);
          image_ack_.reset();
        } else if constexpr (std::is_same_v<Body, CaptureMessage>) {
          mirror_set_capture(lock, body.enabled);
          fields.status = body.enabled ? "Starting capture" : "Capture paused";
        } else if constexpr (std::is_same_v<Body, FocusMessage>) {
          if (controlled_elsewhere) {
            fields.status = kAnotherController;
          } else if (body.enabled && read_only()) {
            // Only enabling is refused, so a read-only client may still switch focus off.
            fields.status = kReadOnly;
          } else {
            // Earlier input is released before the new setting is decided, so no held input
            // carries over from one focus to the next.
            mirror_release_input(lock);
            if (body.enabled && fields.capture_requested) {
              // Input stays off until a frame exists, even if capture was requested; the client
              // must then ask for focus again.
              fields.input_enabled = fields.latest_frame != nullptr;
              if (fields.input_enabled) fields.status = "Native input enabled";
            } else {
              fields.input_enabled = false;
            }
          }
        } else if constexpr (std::is_same_v<Body, InputMessage>) {
          if (controlled_elsewhere) {
            fields.status = kAnotherController;
          } else if (read_only()) {
            fields.status = kReadOnly;
          } else if (std::holds_alternative<CancelInput>(body.event)) {
            mirror_reset_input(lock);
          } else if (auto pushed = mirror_input_queue_push(lock, body.revision, body.event); !pushed) {
            // A refused event stops native input but keeps the session, and the reason goes out as
            // the status text.
            mirror_release_input(lock);
            fields.status = std::string(kStatusInputStoppedPrefix) + std::string(input_refusal_text(pushed.error()));
          }
        } else if constexpr (std::is_same_v<Body, StopHostMessage>) {
          if (context_.identity) {
            fields.status = kDawNoOwnerCommands;
          } else {
            mirror_release_input(lock);
            fields.capture_requested = false;
            fields.stop_host_requested = true;
            fields.status = "Stopping standalone host";
          }
        } else if constexpr (std::is_same_v<Body, RemoteMessage>) {
          if (context_.identity) {
            // Owner commands belong to sessions without an identity.
            fields.status = kDawNoOwnerCommands;
          } else if (fields.owner_commands.size() >= kMirrorOwnerCommandLimit) {
            return failure(Kind::owner_queue_full);
          } else {
            // Only the index of the command's alternative is queued, so reordering the variant's
            // alternatives changes what the reader of this queue sees.
            fields.owner_commands.push_back(static_cast<std::uint8_t>(body.command.index()));
          }
        }
        return {};
      },
      message);
}

// Values are copied out under the locks and sent after their release, so a slow client does not
// block others that need the state.
base::Result<void, MirrorClientError> ClientSession::send_updates(base::MonotonicInstant now) {
  // 10: audio upkeep.
  bool generation_changed = false;
  bool audio_enabled = false;
  std::optional<outbound::OutboundCaptureReader> source;
  std::uint64_t generation = 0;
  {
    auto lock = state_.lock();
    MirrorStateFields& fields = *lock;
    // An overdue audio acknowledgement switches audio off but keeps the session. Raising the
    // generation makes the next block clear the pending entry and announce the change in this same
    // pass.
    if (audio_ack_ && now - audio_ack_->sent > kMirrorClientTimeout) {
      fields.audio_enabled = false;
      if (!fields.external_audio && fields.audio_source) outbound::outbound_audio_set_active(*fields.audio_source, false);
      ++fields.audio_generation;
    }
    if (fields.audio_generation != audio_generation_sent_) {
      audio_generation_sent_ = fields.audio_generation;
      // Starts at the source's newest sequence so that a new stream begins with the present: if
      // the source stands at 900, the first packet holds what comes after 900.
      audio_cursor_ = fields.audio_source ? fields.audio_source->state().last_sequence.load(std::memory_order_acquire) : 0;
      // The old generation's packet is no longer awaited; otherwise its entry would hold back the
      // new stream.
      audio_ack_.reset();
      generation_changed = true;
    }
    audio_enabled = fields.audio_enabled;
    source = fields.audio_source;
    generation = fields.audio_generation;
  }
  // 11-12: the description, then audio.
  if (generation_changed && context_.identity && !state_.linked()) {
    if (auto sent = send_text(audio_description_text(audio_cursor_, source.has_value(), audio_enabled, generation));
        !sent) {
      return sent;
    }
  }
  if (audio_enabled && !audio_ack_ && source && context_.audio_ids) {
    // Nothing new to read is no error; the next pass tries again.
    if (auto chunk = mirror_audio_read(*source, audio_cursor_, *context_.audio_ids)) {
      auto message = outbound::guest_reply_encode_message(outbound::outbound_chunk_audio_reply(*chunk));
      if (!message) return failure(Kind::audio_encode_failed, message.error().text());
      const auto& payload = message->payload;
      auto sent = message->kind == remote_relay::MessageKind::binary
                      ? connection_.send_binary({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()})
                      : connection_.send_text(payload);
      if (!sent) return failure(Kind::send_failed, sent.error().text());
      // The read has already moved the cursor to the chunk's end. If it went from 40 to 44, the
      // client must acknowledge 44.
      audio_ack_ = Pending{audio_cursor_, now};
    }
  }

  // 13: what to send, chosen under the locks (own first, then the owning state's).
  MirrorFrame frame;
  std::uint32_t frame_sequence = 0;
  std::string status;
  std::optional<std::string> owner_status;
  {
    auto lock = state_.lock();
    const MirrorStateFields& own = *lock;
    // Whether images are wanted comes from the own state, while the frame and the failure flag
    // come from the target. With frame 7 unacknowledged while 8 and 9 arrive, the acknowledgement
    // of 7 is followed by 9, and 8 is skipped.
    const auto pick = [&](const MirrorStateFields& target) {
      if (own.capture_requested && !target.capture_failed && !image_ack_ &&
          target.frame_sequence != last_frame_sequence_ && target.latest_frame) {
        frame = target.latest_frame;
        frame_sequence = target.frame_sequence;
      }
    };
    if (const auto& owner = state_.owning_state()) {
      auto owner_lock = owner->lock();
      pick(*owner_lock);
      // A failed capture in the owning state replaces the client's own status, since it explains
      // why no frames come.
      status = owner_lock->capture_failed ? owner_lock->status : own.status;
    } else {
      pick(own);
      status = own.status;
    }
    owner_status = own.owner_status;
  }
  // 14-16.
  if (owner_status) {
    if (owner_status != last_owner_status_) {
      if (!connection_.send_text(*owner_status)) return failure(Kind::owner_status_send_failed);
      last_owner_status_ = std::move(owner_status);
    }
  } else {
    // Forgetting the last text lets the same one be sent again if it disappears and later returns.
    last_owner_status_.reset();
  }
  if (status != last_status_) {
    if (auto sent = send_text(status_text(status)); !sent) return sent;
    last_status_ = std::move(status);
  }
  if (frame) {
    if (auto sent = connection_.send_binary(frame->bytes()); !sent) return failure(Kind::send_failed, sent.error().text());
    last_frame_sequence_ = frame_sequence;
    image_ack_ = Pending{frame_sequence, now};
  }
  return {};
}

}  // namespace

std::string MirrorClientError::text() const {
  switch (kind) {
    case Kind::invalid_message: return "Invalid mirror message";
    case Kind::unexpected_frame: return "Unexpected mirror frame";
    case Kind::peer_closed:
      if (!close_code) return "Mirror peer closed: no reason";
      // Close code 1000 with the reason "bye" reads "Mirror peer closed: 1000 bye".
      return "Mirror peer closed: " + std::to_string(*close_code) + ' ' + detail;
    case Kind::receive_failed: return "Mirror receive failed: " + detail;
    case Kind::heartbeat_timed_out: return "Mirror client heartbeat timed out";
    case Kind::image_ack_timed_out: return "Mirror image acknowledgement timed out";
    case Kind::input_rate_exceeded: return "Input rate exceeded";
    case Kind::unexpected_message: return "Unexpected mirror message";
    case Kind::owner_queue_full: return "Owner command queue full";
    case Kind::input_result_send_failed: return "Input result send failed";
    case Kind::owner_status_send_failed: return "Owner status send failed";
    case Kind::send_failed:
    // For these two kinds the detail already holds the full text of the underlying error.
    case Kind::audio_encode_failed: return detail;
  }
  // The switch has no default, so a kind without a case ends here with its bare detail.
  return detail;
}

// Gives both ids or none: a missing key, a value that is not a string or text that is no UUID
// yields nothing. Without ids in its context a session sends no audio packets.
std::optional<MirrorAudioIds> mirror_audio_ids(const json::Value& identity) {
  const json::Value* instance = identity.find("instance");
  const json::Value* runtime = identity.find("runtime");
  if (instance == nullptr || runtime == nullptr || instance->if_string() == nullptr || runtime->if_string() == nullptr) {
    return std::nullopt;
  }
  auto instance_id = base::Uuid::parse(*instance->if_string(), base::UuidForms::all);
  auto runtime_id = base::Uuid::parse(*runtime->if_string(), base::UuidForms::all);
  if (!instance_id || !runtime_id) return std::nullopt;
  return MirrorAudioIds{*instance_id, *runtime_id};
}

// Has three outcomes: a message, an empty optional when the wait ended without one, and an error
// that ends the session. The empty result lets the loop check its clocks and send updates to a
// silent client, so the connection's read time-out bounds how long those wait.
base::Result<std::optional<ClientMessage>, MirrorClientError> mirror_ws_read_message(net::WebSocketConnection& connection) {
  auto event = connection.read();
  if (!event) {
    // A stop request ends the wait too; the loop then sees the stop flag and ends normally.
    if (event.error().is_timeout() ||
        (event.error().kind == net::WebSocketError::Kind::io && event.error().io.kind == net::IoErrorKind::stopped)) {
      return std::optional<ClientMessage>{};
    }
    return failure(Kind::receive_failed, event.error().text());
  }
  switch (event->kind) {
    case net::WebSocketEvent::Kind::text: {
      auto message = client_message_from_json(event->text());
      if (!message) return failure(Kind::invalid_message);
      return std::optional<ClientMessage>(std::move(*message));
    }
    case net::WebSocketEvent::Kind::close: {
      MirrorClientError closed = MirrorClientError::of(Kind::peer_closed);
      // A close without a code leaves `close_code` unset, which the error text reports as no
      // reason.
      if (event->close) {
        closed.close_code = event->close->code;
        closed.detail = event->close->reason;
      }
      return std::unexpected(std::move(closed));
    }
    case net::WebSocketEvent::Kind::binary:
    case net::WebSocketEvent::Kind::ping:
    case net::WebSocketEvent::Kind::pong:
      // Clients may send only text, so these events are answered with an error.
      break;
  }
  return failure(Kind::unexpected_frame);
}

base::Result<void, MirrorClientError> mirror_client_session(const MirrorClientContext& context) {
  ClientSession session(context);
  return session.run();
}

// The cursor is both input and result: the read starts after it and leaves it at the end of the
// returned chunk. Passing `as_of` reads as of that instant.
std::optional<outbound::OutboundAudioChunk> mirror_audio_read(const outbound::OutboundCaptureReader& source,
                                                              std::uint64_t& cursor, const MirrorAudioIds& ids,
                                                              std::optional<base::MonotonicInstant> as_of) {
  // A stall leaves more windows than a listener takes in one packet: the older ones are given up,
  // so that the packet stays within the page's bound and the stream catches up with the present.
  const std::uint64_t newest = source.state().last_sequence.load(std::memory_order_acquire);
  // The first test keeps the unsigned difference from wrapping when the cursor is ahead. With a
  // limit of 50, a cursor of 100 and a newest of 500, the cursor jumps to 450. The jump stays in
  // force even if no chunk comes back.
  if (newest > cursor && newest - cursor > kMirrorAudioWindowsPerPacket) cursor = newest - kMirrorAudioWindowsPerPacket;
  auto chunk = as_of ? outbound::outbound_audio_read_after_at(source, cursor, ids.instance.bytes(), ids.runtime.bytes(), *as_of)
                     : outbound::outbound_audio_read_after(source, cursor, ids.instance.bytes(), ids.runtime.bytes());
  if (chunk) cursor = chunk->cursor;
  return chunk;
}

}  // namespace brindlex::plugin_host::native_mirror
