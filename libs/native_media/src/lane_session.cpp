// One lane worker and its sessions on the plugin's loopback media endpoint.

#include <limits>

#include "brindlex/base/backoff.hpp"
#include "brindlex/native_media/loopback.hpp"
#include "brindlex/native_media/native_media.hpp"

namespace brindlex::native_media {
namespace {

using namespace std::chrono_literals;

// A lane switched off waits for the switch; the limit is only a net.
constexpr auto kIdleWait = 1s;
// Bounds the connect, the handshake and the wait for the hello; run() shortens the read timeout
// once the hello has passed.
constexpr auto kSessionTimeout = 500ms;
// The receive loop wakes at least this often when the socket is quiet, to look at the switches and
// the heartbeat.
constexpr auto kReceivePoll = 25ms;
constexpr auto kHeartbeatAfter = 500ms;
// The pause after each session, ended early by the stop or the lane switched off.
constexpr base::BackoffPolicy kReconnect = base::BackoffPolicy::fixed(1s);
// A text of 16384 bytes still passes handle_text; 16385 bytes end the session.
constexpr std::size_t kMaxTextBytes = 16384;

// State of one connection, from discovery to the end of run(). The references are borrowed from
// the worker, which outlives every session, so the encoder and the geometry count carry over a
// reconnect while the members below start afresh.
struct Session {
  const RecordPlace& place;
  const remote_relay::EditorIdentity& identity;
  LaneShared& shared;
  Lane lane;
  remote_relay::EditorFrameEncoder& encoder;
  std::uint32_t& geometry;

  ImageIntake intake{encoder, geometry};
  // Numbering of the endpoint, reset with each session. The sequence that readers of the shared
  // queue see is a separate one, given by push_audio_chunk.
  std::uint64_t last_audio_sequence = 0;
  // Empty until an audio_description brings a usable generation; handle_audio refuses records
  // while it is empty.
  std::optional<std::uint64_t> audio_generation;
  // Taken from discovery, then compared with the hello and with each audio record, and stored
  // beside the frame so that input can be bound to the same endpoint.
  json::Value endpoint_identity;

  // Takes the state mutex itself, so code that already holds it writes the phase directly, as the
  // ends of both media handlers do.
  void set_phase(const char* word) {
    std::lock_guard lock(shared.state.mutex);
    shared.state.lane(lane).phase = word;
  }
  // Relaxed loads are enough because the flags publish no other data; what the threads share lies
  // behind the state mutex.
  [[nodiscard]] bool running() const {
    return !shared.stop.load(std::memory_order_relaxed) && shared.enabled(lane).load(std::memory_order_relaxed);
  }
  // Refuses to wrap at 4294967295: a reused number could make input meant for an old picture match
  // a new one.
  bool next_geometry() {
    if (geometry == std::numeric_limits<std::uint32_t>::max()) return false;
    ++geometry;
    return true;
  }

  base::Result<void, NativeMediaError> run();
  base::Result<void, NativeMediaError> handle_image(net::WebSocketConnection& ws, std::span<const std::uint8_t> message);
  base::Result<void, NativeMediaError> handle_audio(net::WebSocketConnection& ws, std::span<const std::uint8_t> message);
  base::Result<void, NativeMediaError> handle_text(std::string_view text);
};

json::Value message_of(std::string_view type) {
  json::Value out = json::Value::object();
  out.set("type", type);
  return out;
}

// Works through discovery, connect, handshake and hello, then receives until an error or a
// switch-off. The worker drops the returned error, so the phase left standing at an early return
// is what status() shows about where the session stopped.
base::Result<void, NativeMediaError> Session::run() {
  set_phase("discovery");
  // Discovery runs again for each session, so no address or token is kept from an earlier one.
  auto endpoint = discover_media_endpoint(lane, place, identity);
  if (!endpoint) return std::unexpected(endpoint.error());
  endpoint_identity = std::move(endpoint->identity);
  auto address = parse_loopback_page_url(endpoint->url);
  if (!address) return std::unexpected(address.error());

  set_phase("connect");
  auto connected = connect_loopback_media(*address, kSessionTimeout, kMaxImageMessageBytes);
  // The handshake runs inside connect_websocket: the phase says which of the two stopped.
  if (!connected) {
    // The connect and socket errors keep their own kind; never the URL (it carries the token).
    if (connected.error().kind == net::ConnectError::Kind::connect) {
      return std::unexpected(NativeMediaError::of_io(connected.error().net));
    }
    // Set on the failure path as well, because the connection never reached the line that normally
    // sets it.
    set_phase("handshake");
    return std::unexpected(native_media_unavailable());
  }
  net::WebSocketConnection& ws = *connected;
  set_phase("handshake");

  json::Value auth = message_of("auth");
  auth.set("token", address->token);
  if (auto sent = send_json_text(ws, auth); !sent) return sent;
  set_phase("identity");

  // The hello must be the first message after the auth and must be text; silence fails here once
  // the 500 ms read timeout runs out.
  auto hello_event = ws.read();
  if (!hello_event || hello_event->kind != net::WebSocketEvent::Kind::text) {
    return std::unexpected(native_media_unavailable());
  }
  const auto hello = parse_text_message(hello_event->text());
  // The image lane needs observer to be true in the hello, the audio lane audio_supported.
  const char* lane_flag = lane == Lane::image ? "observer" : "audio_supported";
  // A DAW mirror that takes input (through its own control link) says read_only false on its
  // observer link too; the image lane takes that link as long as it admits no input itself, or the
  // owned editor could never follow a frame.
  const bool viewer_only = hello && (member_at(*hello, {"read_only"}) == json::Value(true) ||
                                     (lane == Lane::image && member_at(*hello, {"read_only"}) == json::Value(false) &&
                                      member_at(*hello, {"input_only"}) == json::Value(false)));
  // The identity must equal the one discovery found, so an endpoint that answers at the same
  // address for something else is refused before anything is requested.
  if (!hello || member_at(*hello, {"type"}) != json::Value("hello") ||
      member_at(*hello, {"identity"}) != endpoint_identity || !viewer_only ||
      member_at(*hello, {lane_flag}) != json::Value(true)) {
    return std::unexpected(native_media_unavailable());
  }

  // Shortened only now: during the handshake a 25 ms limit would fail a slow hello, while from
  // here a timeout merely turns the loop.
  ws.socket().set_read_timeout(kReceivePoll);
  json::Value request = message_of(lane == Lane::image ? "capture" : "audio");
  request.set("enabled", true);
  if (auto sent = send_json_text(ws, request); !sent) return sent;
  auto last_heartbeat = shared.clock->now();
  // Each session takes a new geometry before its first frame, so its pictures are not confused
  // with those of the connection before.
  if (!next_geometry()) return std::unexpected(native_media_unavailable());
  set_phase("receiving");

  for (;;) {
    // Switch-off and stop are a normal end, not an error; on a quiet socket they are noticed
    // within about one 25 ms poll.
    if (!running()) {
      (void)ws.close();
      return {};
    }
    // The comparison is strict: at exactly 500 ms nothing is sent, and with quiet 25 ms polls the
    // heartbeat goes out around 525 ms.
    if (shared.clock->now() - last_heartbeat > kHeartbeatAfter) {
      if (auto sent = send_json_text(ws, message_of("heartbeat")); !sent) return sent;
      last_heartbeat = shared.clock->now();
    }
    auto event = ws.read();
    if (!event) {
      // A read timeout just means that nothing arrived during the poll; any other read error ends
      // the session.
      if (event.error().kind == net::WebSocketError::Kind::io && event.error().io.is_timeout()) continue;
      return std::unexpected(native_media_unavailable());
    }
    base::Result<void, NativeMediaError> handled;
    switch (event->kind) {
      case net::WebSocketEvent::Kind::binary:
        handled = lane == Lane::image ? handle_image(ws, event->payload) : handle_audio(ws, event->payload);
        break;
      case net::WebSocketEvent::Kind::text:
        handled = handle_text(event->text());
        break;
      default:
        return std::unexpected(native_media_unavailable());
    }
    if (!handled) return handled;
  }
}

// Stores the encoded frame, wakes the waiters, then acknowledges. A message that fails the header
// or sequence check ends the session without an ack.
base::Result<void, NativeMediaError> Session::handle_image(net::WebSocketConnection& ws,
                                                        std::span<const std::uint8_t> message) {
  set_phase("image_decode");
  // The phase moves to "image_encode" only once the header passed; a bad header leaves "image_decode".
  if (auto header = parse_mirror_frame_header(message); header) set_phase("image_encode");
  auto accepted = accept_image_message(intake, message, shared.clock->now());
  if (!accepted) return std::unexpected(accepted.error());
  auto& frame = accepted->frame;
  const MirrorFrameHeader* header = &accepted->header;
  {
    std::lock_guard lock(shared.state.mutex);
    LaneStatus& status = shared.state.lane(lane);
    // A valid message may still yield no frame from the encoder. It counts as rejected, the frame
    // stored earlier stays, and the ack below is sent all the same.
    if (frame) {
      shared.state.frame = std::move(*frame);
      shared.state.frame_identity = endpoint_identity;
      shared.state.frame_revision = header->revision;
      ++status.encoded;
    } else {
      ++status.rejected;
    }
  }
  // Notified after the lock is released, so a woken reader can take the mutex at once. The test
  // still holds here, since moving the content out leaves the holder set.
  if (frame) shared.frame_stored.notify();
  json::Value ack = message_of("ack");
  ack.set("sequence", header->sequence);
  if (auto sent = send_json_text(ws, ack); !sent) return sent;
  // Counted after the ack was sent, so a failed send leaves received one behind encoded plus
  // rejected.
  std::lock_guard lock(shared.state.mutex);
  ++shared.state.lane(lane).received;
  shared.state.lane(lane).phase = "receiving";
  return {};
}

// A record must carry the instance and runtime of the discovered endpoint and a rising sequence.
// After 7, another 7 is refused while 8 or 12 passes, so gaps are allowed.
base::Result<void, NativeMediaError> Session::handle_audio(net::WebSocketConnection& ws,
                                                        std::span<const std::uint8_t> message) {
  set_phase("audio_decode");
  auto record = remote_relay::pcm_audio_record_decode(message);
  if (!record || std::optional(record->instance) != uuid_member(endpoint_identity, {"instance"}) ||
      std::optional(record->runtime) != uuid_member(endpoint_identity, {"runtime"}) ||
      record->sequence <= last_audio_sequence || !audio_generation) {
    return std::unexpected(native_media_unavailable());
  }
  // The ack goes out before the chunk is queued and outside the mutex, so a slow socket does not
  // hold up readers.
  json::Value ack = message_of("audio_ack");
  ack.set("generation", *audio_generation);
  ack.set("sequence", record->sequence);
  if (auto sent = send_json_text(ws, ack); !sent) return sent;
  {
    std::lock_guard lock(shared.state.mutex);
    // The 0 is a placeholder that push_audio_chunk replaces with the shared sequence. Moving the
    // samples leaves the other record fields readable.
    NativeAudioChunk chunk{std::move(record->samples), identity.instance, identity.runtime, 0, record->position,
                           record->age, shared.clock->now()};
    if (!push_audio_chunk(shared.state, std::move(chunk))) return std::unexpected(native_media_unavailable());
    ++shared.state.lane(lane).received;
    shared.state.lane(lane).phase = "receiving";
  }
  last_audio_sequence = record->sequence;
  return {};
}

// Accepts status and host_focus without acting on them. Beyond those, only audio_description on
// the audio lane is allowed; everything else ends the session.
base::Result<void, NativeMediaError> Session::handle_text(std::string_view text) {
  if (text.size() > kMaxTextBytes) return std::unexpected(native_media_unavailable());
  const auto message = parse_text_message(text);
  if (!message) return std::unexpected(native_media_unavailable());
  const auto* type = member_at(*message, {"type"}).if_string();
  if (type == nullptr) return std::unexpected(native_media_unavailable());
  if (*type == "status" || *type == "host_focus") return {};
  if (lane != Lane::audio || *type != "audio_description") return std::unexpected(native_media_unavailable());
  const json::Value& generation = member_at(*message, {"generation"});
  // Cleared first, so a description without a usable generation does not leave the old one in
  // force. The number may be held as signed or unsigned, hence both tests; a negative one is
  // ignored.
  audio_generation = std::nullopt;
  if (const auto* u = generation.if_unsigned()) audio_generation = *u;
  if (const auto* s = generation.if_signed(); s != nullptr && *s >= 0) audio_generation = static_cast<std::uint64_t>(*s);
  // Sets the point after which records count: with after 40, the first acceptable sequence is 41.
  // Unlike the generation, a missing or negative value ends the session.
  const json::Value& after = member_at(*message, {"after"});
  if (const auto* u = after.if_unsigned()) {
    last_audio_sequence = *u;
  } else if (const auto* s = after.if_signed(); s != nullptr && *s >= 0) {
    last_audio_sequence = static_cast<std::uint64_t>(*s);
  } else {
    return std::unexpected(native_media_unavailable());
  }
  std::lock_guard lock(shared.state.mutex);
  // Drops the chunks queued under the previous description. The shared audio_sequence keeps
  // counting, so cursors held by readers stay valid.
  shared.state.audio.clear();
  return {};
}

// Waits at most `limit` for the lane to be switched or the workers stopped; the caller looks again.
void pause(const LaneShared& shared, Lane lane, std::chrono::milliseconds limit) {
  const platform::WakeEvent& changed = shared.changed(lane);
  (void)platform::wait_ready(changed.descriptor(), platform::Interest::readable, limit, nullptr);
  // Cleared before the caller looks at the flags again; clearing after that look could wipe a
  // signal that nobody had acted on.
  changed.clear();
}

}  // namespace

// Thread body of one lane, looping until stop is set. It owns its copies and a share of
// LaneShared, so it does not depend on the NativeMedia object.
void native_media_worker(RecordPlace place, remote_relay::EditorIdentity identity, std::shared_ptr<LaneShared> shared,
                         Lane lane) {
  remote_relay::EditorFrameEncoder encoder(shared->clock);
  std::uint32_t geometry = 0;
  auto& enabled = shared->enabled(lane);
  base::Backoff reconnect(kReconnect, shared->clock);
  for (;;) {
    if (shared->stop.load(std::memory_order_relaxed)) return;
    if (!enabled.load(std::memory_order_relaxed)) {
      pause(*shared, lane, kIdleWait);
      continue;
    }
    {
      std::lock_guard lock(shared->state.mutex);
      ++shared->state.lane(lane).attempts;
    }
    Session session{place, identity, *shared, lane, encoder, geometry, ImageIntake{encoder, geometry}, 0, std::nullopt,
                    json::Value{}};
    (void)session.run();
    {
      // However the session ended, its media is dropped, so readers get nothing stale during the
      // pause. Without frame and identity, input_target_of also refuses input.
      std::lock_guard lock(shared->state.mutex);
      if (lane == Lane::audio) {
        shared->state.audio.clear();
      } else {
        shared->state.frame.reset();
        shared->state.frame_identity.reset();
      }
    }
    const base::MonotonicClock& clock = *shared->clock;
    // Called after a normal end too, so each session is followed by the same fixed pause.
    const auto retry_at = reconnect.fail();
    for (auto now = clock.now(); now < retry_at; now = clock.now()) {
      if (shared->stop.load(std::memory_order_relaxed) || !enabled.load(std::memory_order_relaxed)) break;
      // Rounded up: with 400.3 ms left it waits 401 ms. Rounding down would end in waits of 0 ms
      // that spin through the last fraction.
      pause(*shared, lane, std::chrono::ceil<std::chrono::milliseconds>(retry_at - now));
    }
  }
}

}  // namespace brindlex::native_media
