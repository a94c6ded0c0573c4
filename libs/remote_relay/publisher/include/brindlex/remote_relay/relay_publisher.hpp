#pragma once
// The relay publisher's own state, driven by the publication loop on the main thread: the connection
// part that connect_relay made, the owner lease last seen, the shared audio stream and the editor
// frames of fan-out mode, the relay's liveness and the batch backlog.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/audio_window_flow.hpp"
#include "brindlex/remote_relay/guest_request.hpp"
#include "brindlex/remote_relay/opus_encoder.hpp"
#include "brindlex/remote_relay/publication_port.hpp"
#include "brindlex/remote_relay/relay_connection.hpp"
#include "brindlex/remote_relay/service_grant.hpp"
#include "brindlex/session_access/session.hpp"

namespace brindlex::remote_relay {

// The audio stream that fan-out mode sends once for every peer.
struct FanoutAudioState {
  std::optional<OpusChunkEncoder> encoder;  // made on first use; a reset keeps it
  base::Uuid stream;                        // random, for the whole publication
  std::uint32_t epoch = 1;
  std::uint64_t common_cursor = 0;
  std::uint64_t opus_cursor = 0;
  std::uint64_t pcm_cursor = 0;
  std::uint64_t legacy_cursor = 0;
  bool audio_opus = false;
  bool audio_pcm = false;
  bool audio_legacy = false;
};

// The next epoch (held at the largest once there), cursors at 0, no demand; encoder and stream stay.
void fanout_audio_reset(FanoutAudioState& state);

// The editor frames sent in fan-out mode, named by (geometry, sequence).
struct FrameName {
  std::uint32_t geometry = 0;
  std::uint32_t sequence = 0;
  friend bool operator==(const FrameName&, const FrameName&) = default;
};

struct SentFrame {
  FrameName name;
  std::optional<base::MonotonicInstant> sent;
};

struct FrameHistory {
  static constexpr std::size_t kRing = 64;
  base::MonotonicInstant last_frame_time;
  std::array<SentFrame, kRing> ring{};
  SentFrame full_frame;
  std::size_t next_index = 0;
  FrameName current;
};

// Nothing sent: current (0, 0), the last frame a second before `now`.
void frame_history_reset(FrameHistory& history, base::MonotonicInstant now);
// A frame sent now; a full frame (not a delta) is also kept apart.
void frame_history_record(FrameHistory& history, FrameName frame, bool delta, base::MonotonicInstant now);
// The frame sent again now: every entry that names it and has been sent gets `now`.
void frame_history_refresh(FrameHistory& history, FrameName frame, base::MonotonicInstant now);
// The earliest time the frame was sent, among the ring and the full frame.
[[nodiscard]] std::optional<base::MonotonicInstant> frame_history_first_sent(const FrameHistory& history,
                                                                                FrameName frame);

// How long a request may wait in a batch before it counts as late: 200 ms for MIDI, parameter
// changes and input, 1 s for every other request.
[[nodiscard]] std::chrono::milliseconds relay_request_budget(const GuestRequest& request);

// A guest's subscription to parameter values, served by the value push.
struct ValueSubscription {
  static constexpr std::size_t kMaxParameters = 128;
  std::vector<base::Uuid> parameters;  // in request order, no two equal
  std::string last_text;               // the last source_update sent
  base::MonotonicInstant last_text_at;
  base::MonotonicInstant last_push;  // a second before the subscription: the first push is due at once
};

// Every subscription together may name at most this many distinct parameters (the local side's
// interest list holds no more).
inline constexpr std::size_t kMaxValueInterest = 1024;

// One acknowledged editor frame; no send time once a pause or a reset blanked it.
struct AckSample {
  std::uint32_t geometry = 0;
  std::uint32_t sequence = 0;
  std::optional<base::MonotonicInstant> sent_at;
};

// A guest's editor image stream and the frames it acknowledged.
struct EditorStream {
  static constexpr std::size_t kSamples = 64;
  static constexpr std::uint32_t kMinWidth = 320;
  static constexpr std::uint32_t kMaxWidth = 1600;
  std::optional<base::MonotonicInstant> last_frame_at;  // none: not subscribed
  FrameName in_flight;                                      // per-peer mode: the frame not yet acknowledged
  std::optional<base::MonotonicInstant> in_flight_at;   // none: nothing in flight
  std::uint32_t last_acked = 0;
  std::uint32_t max_width = 0;
  bool paused = false;
  AckSample latest;
  std::array<AckSample, kSamples> samples{};
  std::size_t next_sample = 0;
};

// Input may name a frame the guest acknowledged at most this long after it was sent.
inline constexpr std::chrono::milliseconds kInputFrameWindow{750};

[[nodiscard]] bool editor_stream_subscribed(const EditorStream& stream);
// The guest acknowledged (geometry, frame) while not paused, for a frame sent at most 750 ms before
// `now`; frame 0 never matches.
[[nodiscard]] bool editor_stream_seen_frame(const EditorStream& stream, std::uint32_t geometry, std::uint32_t frame,
                                            base::MonotonicInstant now);
// Clears the send times of the latest sample and of the ring.
void editor_stream_blank_samples(EditorStream& stream);
void editor_stream_append_sample(EditorStream& stream, const AckSample& sample);

// A guest's audio: the legacy chunk stream (no flow) or PCM or Opus windows.
struct AudioChunkInFlight {
  std::uint64_t sequence = 0;
  base::MonotonicInstant sent_at;
};
struct AudioSubscription {
  bool active = false;
  std::optional<AudioWindowFlow> flow;       // the window forms only
  bool opus = false;
  std::optional<OpusChunkEncoder> encoder;   // per-peer Opus windows only
  std::uint64_t after = 0;                   // legacy: the last chunk acknowledged
  std::optional<AudioChunkInFlight> in_flight;  // legacy: the chunk sent and not yet acknowledged
};

// One guest connection that the relay forwards, by the relay's peer id.
struct RelayPeer {
  std::optional<ServiceGrant> service;  // a service peer's grant, as it joined
  session_access::MemberRef member;
  bool control = false;                 // the control role of a service join
  bool lease_held = false;
  session_access::OwnerLease lease;     // the lease this peer acquired
  std::uint64_t last_relay_sequence = 0;  // service peers: the relay sequence of the last input
  std::optional<ValueSubscription> values;
  EditorStream editor;
  AudioSubscription audio;
};

// Some peer's editor stream is subscribed and not paused: the image capture is wanted.
[[nodiscard]] bool peers_watching_editor(const std::map<base::Uuid, RelayPeer>& peers);

inline constexpr std::size_t kMaxServicePeers = 16;
inline constexpr std::size_t kMaxGuestPeers = 8;

// Why a publisher step failed: the relay link's failure, the share session's refusal (carried so
// that the guest's reply can name it) or the publication's.
struct PublisherError {
  enum class Kind : std::uint8_t { link, session_refused, publication };
  Kind kind = Kind::link;
  RelayLinkError link;
  session_access::SessionAccessError session = session_access::SessionAccessError::unauthorized;
  PublicationError publication;

  PublisherError() = default;
  // The failures of the layers below pass up as they are.
  PublisherError(RelayLinkError error) : link(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  PublisherError(PublicationError error)  // NOLINT(google-explicit-constructor)
      : kind(Kind::publication), publication(std::move(error)) {}

  // The link's or the publication's text; "session: <the session's text>".
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] PublisherError session_refusal(session_access::SessionAccessError error);

struct RelayPublisher {
  RelayConnection connection;
  std::map<base::Uuid, RelayPeer> peers;
  std::optional<session_access::OwnerLease> owner_lease_seen;
  FanoutAudioState fanout_audio;
  FrameHistory frame_history;
  base::MonotonicInstant last_relay_message;
  std::uint64_t media_lane_generation_seen = 0;
  std::uint64_t relay_input_counter = 0;
  bool backlog = false;
  bool stopped = false;
  // The controller lists that relay_sync_peers hands to the local side, kept between its calls
  // (a poll runs it after every message) so that it takes no memory once they have room.
  std::vector<base::Uuid> sync_may_write;
  std::vector<MidiController> sync_may_read;
  // The reply being written, its storage kept from one reply to the next.
  RelayMessage reply_text;
};

// The loop's fields at their start values around a connection that connect_relay made.
base::Result<RelayPublisher, PublisherError> relay_publisher_new(RelayConnection connection);

// The publication's time (its connection's clock), and the same instant as the share session counts it.
[[nodiscard]] inline base::MonotonicInstant publisher_now(const RelayPublisher& publisher) {
  return publisher.connection.clock->now();
}
[[nodiscard]] inline session_access::Instant publisher_session_now(const RelayPublisher& publisher) {
  return relay_session_instant(publisher_now(publisher));
}

// ---- Service peers, departures and the synchronisation of each poll --------------------------------

// A grant this publisher honours: its relay session, a member, valid permissions and lifetime, and
// the session's source, instance and runtime.
[[nodiscard]] bool relay_grant_acceptable(const RelayPublisher& publisher, const ServiceGrant& grant);
// Admits a service peer (evicting the older peer of the same member and role, at most 16 in all).
base::Result<void, PublisherError> relay_service_join(RelayPublisher& publisher, const base::Uuid& peer,
                                                    const ServiceGrant& grant, bool control);
// Renews a service peer's member; for a guest or an unknown peer only the absence of a grant passes.
base::Result<void, PublisherError> relay_service_renew(RelayPublisher& publisher, const base::Uuid& peer,
                                                     const std::optional<ServiceGrant>& grant);
// Removes the peer, giving up its lease and, with the last peer of it, its member. Reports nothing.
void relay_forget_peer(RelayPublisher& publisher, const base::Uuid& peer);
// Forgets the peer and tells the relay ("drop_peer").
base::Result<void, PublisherError> relay_drop_peer(RelayPublisher& publisher, const base::Uuid& peer);
// Whether a busy reply may be given to this peer's request (else it is denied or the peer dropped).
[[nodiscard]] bool relay_request_permitted(RelayPublisher& publisher, const base::Uuid& peer,
                                           const std::optional<ServiceGrant>& grant, const GuestRequest& request);
// The first of two steps of an input: the permit for the session sequence this input gets.
base::Result<session_access::InputPermit, PublisherError> relay_admit_input(RelayPublisher& publisher, RelayPeer& peer,
                                                                           std::uint64_t relay_sequence,
                                                                           session_access::Permission kind,
                                                                           session_access::Instant now);
// MIDI controllers, editor capture and the owner lease brought in line with the session.
base::Result<void, PublisherError> relay_sync_peers(RelayPublisher& publisher, PublicationPort& publication);

// ---- The pushes at the end of each poll ----------------------------------------------------------

// Values to the subscribed peers: the interest list (current members, at most 1,024 ids), then per
// peer at most every 50 ms, an unchanged update only after a whole second.
base::Result<void, PublisherError> relay_push_values(RelayPublisher& publisher, PublicationPort& publication);
// Audio blocks: one shared stream per class in fan-out mode, each peer's own stream otherwise;
// capture follows demand.
base::Result<void, PublisherError> relay_push_audio(RelayPublisher& publisher, PublicationPort& publication);
// Editor frames at most every 50 ms: the shared stream, or one frame in flight per peer. Ends with
// relay_sync_peers.
base::Result<void, PublisherError> relay_push_frames(RelayPublisher& publisher, PublicationPort& publication);
// When the 50 ms pace next lets a frame go to a peer that waits for none in flight; none when no
// peer watches the editor. A loop that pauses between polls ends its pause then, so that frames
// keep the pace rather than the pace plus the rest of a pause.
[[nodiscard]] std::optional<base::MonotonicInstant> relay_next_frame_due(const RelayPublisher& publisher);
// Offers a media reply to the uplink (false: not taken), or sends it on the relay when there is no
// uplink or `on_relay` asks for it.
base::Result<bool, PublisherError> relay_send_media_reply(RelayPublisher& publisher, RelayMessage message, bool on_relay);

// ---- The poll ----------------------------------------------------------------------------------------

inline constexpr std::size_t kRelayBatch = 33;

// One poll of the publication loop: flush, lane change, sync, liveness, a batch of at most 33
// relay messages acted on in order, then the pushes. A failure has already run publisher_shutdown.
base::Result<void, PublisherError> relay_publisher_poll(RelayPublisher& publisher, PublicationPort& publication);
// Ends the relay side: MIDI work cancelled, the session stopped, "cancel", native capture off, a
// close frame without status code, the uplink stopped and joined. May run twice.
void publisher_shutdown(RelayPublisher& publisher, PublicationPort& publication);

}  // namespace brindlex::remote_relay
