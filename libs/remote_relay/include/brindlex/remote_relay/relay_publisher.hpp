#pragma once
// The relay publisher's own state, driven by the publication loop on the main thread: the connection
// part that connect_relay made, the owner lease last seen, the shared audio stream and the editor
// frames of fan-out mode, the relay's liveness and the batch backlog.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/remote_relay/guest_request.hpp"
#include "brindlex/remote_relay/opus_encoder.hpp"
#include "brindlex/remote_relay/relay_connection.hpp"
#include "brindlex/session_access/session.hpp"

namespace brindlex::remote_relay {

using PublisherClock = std::chrono::steady_clock;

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
  std::optional<PublisherClock::time_point> sent;
};

struct FrameHistory {
  static constexpr std::size_t kRing = 64;
  PublisherClock::time_point last_frame_time;
  std::array<SentFrame, kRing> ring{};
  SentFrame full_frame;
  std::size_t next_index = 0;
  FrameName current;
};

// Nothing sent: current (0, 0), the last frame a second before `now`.
void frame_history_reset(FrameHistory& history, PublisherClock::time_point now);
// A frame sent now; a full frame (not a delta) is also kept apart.
void frame_history_record(FrameHistory& history, FrameName frame, bool delta, PublisherClock::time_point now);
// The frame sent again now: every entry that names it and has been sent gets `now`.
void frame_history_refresh(FrameHistory& history, FrameName frame, PublisherClock::time_point now);
// The earliest time the frame was sent, among the ring and the full frame.
[[nodiscard]] std::optional<PublisherClock::time_point> frame_history_first_sent(const FrameHistory& history,
                                                                                FrameName frame);

// How long a request may wait in a batch before it counts as late: 200 ms for MIDI, parameter
// changes and input, 1 s for every other request.
[[nodiscard]] std::chrono::milliseconds relay_request_budget(const GuestRequest& request);

struct RelayPublisher {
  RelayConnection connection;
  std::optional<session_access::OwnerLease> owner_lease_seen;
  FanoutAudioState fanout_audio;
  FrameHistory frame_history;
  PublisherClock::time_point last_relay_message;
  std::uint64_t media_lane_generation_seen = 0;
  std::uint64_t relay_input_counter = 0;
  bool backlog = false;
  bool stopped = false;
};

// The loop's fields at their start values around a connection that connect_relay made.
base::Result<RelayPublisher, net::NetError> relay_publisher_new(RelayConnection connection,
                                                                PublisherClock::time_point now);

}  // namespace brindlex::remote_relay
