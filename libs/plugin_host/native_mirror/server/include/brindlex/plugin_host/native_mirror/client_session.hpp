#pragma once
// The loop that serves one authenticated WebSocket client of a mirror session, on the connection's
// own thread. Each turn reads at most one client message, acts on it under the connection's state
// lock, then sends what is new for this client: audio description, audio, owner status, status and
// the latest frame. It holds no lock while it sends.
//
// A viewer connection receives frames, status, owner status and audio; a control connection (one
// admitted by the control token) only drives native input, every message answered with
// {"accepted":..,"type":"input_result"} and nothing else sent to it.
//
// Everything the loop sends as text is compact JSON with its keys in ascending byte order; frames
// go as the state's "QXMF" bytes and audio as the outbound "QXA4" record, unchanged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_host/native_mirror/client_message.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::native_mirror {

enum class MirrorSessionKind : std::uint8_t { daw_read_only, daw_input, standalone };

// A DAW session's identity object with its kind (never standalone: a standalone session has none).
struct MirrorIdentity {
  json::Value identity;
  MirrorSessionKind kind = MirrorSessionKind::daw_read_only;
};

// The "instance" and "runtime" members of an identity, which stamp every audio packet.
struct MirrorAudioIds {
  base::Uuid instance;
  base::Uuid runtime;
};
// Both members present and valid UUID texts, else nothing.
[[nodiscard]] std::optional<MirrorAudioIds> mirror_audio_ids(const json::Value& identity);

inline constexpr std::chrono::milliseconds kMirrorReadPoll{25};
inline constexpr std::chrono::seconds kMirrorClientTimeout{2};  // heartbeat, frame and audio acks
inline constexpr std::uint32_t kMirrorRateWindowMessages = 240;
inline constexpr std::uint64_t kMirrorAudioWindowsPerPacket = 5;  // 4,800 frames: what the listening page takes

// Why a client's connection ended; text() is what the server puts in its 1011 close and what the
// next hello reports as the previous failure.
struct MirrorClientError {
  enum class Kind : std::uint8_t {
    invalid_message,           // "Invalid mirror message"
    unexpected_frame,          // "Unexpected mirror frame": binary, ping or pong
    peer_closed,               // "Mirror peer closed: " then `close_code` and `detail`, or "no reason"
    receive_failed,            // "Mirror receive failed: " then the read's error in `detail`
    heartbeat_timed_out,       // "Mirror client heartbeat timed out"
    image_ack_timed_out,       // "Mirror image acknowledgement timed out"
    input_rate_exceeded,       // "Input rate exceeded"
    unexpected_message,        // "Unexpected mirror message": a message out of place
    owner_queue_full,          // "Owner command queue full"
    input_result_send_failed,  // "Input result send failed"
    owner_status_send_failed,  // "Owner status send failed"
    send_failed,               // a status, description, audio or frame not sent: its error in `detail`
    audio_encode_failed,       // an audio packet not encoded: its error in `detail`
  };
  Kind kind = Kind::invalid_message;
  std::optional<std::uint16_t> close_code;  // peer_closed: the peer's code, none for a close without one
  std::string detail;

  static MirrorClientError of(Kind kind, std::string detail = {}) { return {kind, std::nullopt, std::move(detail)}; }
  [[nodiscard]] std::string text() const;
  friend bool operator==(const MirrorClientError&, const MirrorClientError&) = default;
};

// One message from the client: a ClientMessage, nothing yet (the read wait ran out or would block),
// or the error that ends the connection: invalid_message, unexpected_frame, peer_closed or
// receive_failed.
[[nodiscard]] base::Result<std::optional<ClientMessage>, MirrorClientError> mirror_ws_read_message(
    net::WebSocketConnection& connection);

// What the server hands the loop. The connection's read wait is the loop's poll tick (25 ms).
struct MirrorClientContext {
  net::WebSocketConnection* connection = nullptr;
  std::shared_ptr<const net::StopSignal> stop;
  std::optional<base::MonotonicInstant> deadline;
  std::shared_ptr<MirrorState> state;
  bool control = false;  // admitted by the control token
  std::optional<MirrorIdentity> identity;
  std::optional<MirrorAudioIds> audio_ids;
  std::shared_ptr<const base::MonotonicClock> clock;
};

// Ends normally when the session stops or its deadline passes, else with the error whose text the
// server puts in its 1011 close.
[[nodiscard]] base::Result<void, MirrorClientError> mirror_client_session(const MirrorClientContext& context);

// The audio upkeep's read: at most five windows newer than `cursor`, the newest ones; older
// windows that do not fit are skipped, and `cursor` moves to the end of what was returned. A
// window's freshness is judged on the capture's clock, which stamped it, unless `as_of` names the
// instant on that clock.
[[nodiscard]] std::optional<outbound::OutboundAudioChunk> mirror_audio_read(
    const outbound::OutboundCaptureReader& source, std::uint64_t& cursor, const MirrorAudioIds& ids,
    std::optional<base::MonotonicInstant> as_of = std::nullopt);

}  // namespace brindlex::plugin_host::native_mirror
