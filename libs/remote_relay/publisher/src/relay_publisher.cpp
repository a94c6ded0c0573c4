/*
 * Keeps the bookkeeping that the publisher's poll reads and updates: the audio positions shared by
 * fan-out listeners, the frames sent lately and the frame samples of each editor viewer.
 * relay_publisher_new sets the starting state, and a change of media lane resets the audio and
 * frame parts. An optional time marks whether an entry is live, so blanking clears the time and
 * leaves the name behind. Both rings write at an index that wraps round and overwrites the oldest
 * entry.
 */
#include "brindlex/remote_relay/relay_publisher.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {

void fanout_audio_reset(FanoutAudioState& state) {
  // The epoch stops at its maximum instead of wrapping to 0, where it would repeat values already
  // used.
  if (state.epoch != std::numeric_limits<std::uint32_t>::max()) ++state.epoch;
  state.common_cursor = state.opus_cursor = state.pcm_cursor = state.legacy_cursor = 0;
  state.audio_opus = state.audio_pcm = state.audio_legacy = false;
}

void frame_history_reset(FrameHistory& history, base::MonotonicInstant now) {
  history.current = {};
  // Set one second back so that the frame pace of 50 ms has already passed and a new viewer need
  // not wait.
  history.last_frame_time = now - std::chrono::seconds(1);
  for (auto& entry : history.ring) entry.sent.reset();
  history.full_frame.sent.reset();
  history.next_index = 0;
}

void frame_history_record(FrameHistory& history, FrameName frame, bool delta, base::MonotonicInstant now) {
  history.current = frame;
  history.last_frame_time = now;
  history.ring[history.next_index] = SentFrame{frame, now};
  history.next_index = (history.next_index + 1) % FrameHistory::kRing;
  // The last full frame is kept outside the ring, so it can still be found after kRing deltas have
  // pushed it out.
  if (!delta) history.full_frame = SentFrame{frame, now};
}

void frame_history_refresh(FrameHistory& history, FrameName frame, base::MonotonicInstant now) {
  for (auto& entry : history.ring) {
    if (entry.sent && entry.name == frame) entry.sent = now;
  }
  if (history.full_frame.sent && history.full_frame.name == frame) history.full_frame.sent = now;
}

// A full frame may stand both in the ring and in full_frame, so all entries are compared and the
// earliest time wins.
std::optional<base::MonotonicInstant> frame_history_first_sent(const FrameHistory& history, FrameName frame) {
  std::optional<base::MonotonicInstant> first;
  auto consider = [&](const SentFrame& entry) {
    if (entry.sent && entry.name == frame && (!first || *entry.sent < *first)) first = entry.sent;
  };
  for (const auto& entry : history.ring) consider(entry);
  consider(history.full_frame);
  return first;
}

bool editor_stream_subscribed(const EditorStream& stream) { return stream.last_frame_at.has_value(); }

// Tells whether this viewer was recently sent the named frame. Frame 0 is refused because 0 stands
// for no frame, and a matching sample older than kInputFrameWindow no longer counts.
bool editor_stream_seen_frame(const EditorStream& stream, std::uint32_t geometry, std::uint32_t frame,
                              base::MonotonicInstant now) {
  if (frame == 0) return false;
  auto seen = [&](const AckSample& sample) {
    return sample.sent_at && sample.geometry == geometry && sample.sequence == frame &&
           now - *sample.sent_at <= kInputFrameWindow;
  };
  return seen(stream.latest) || std::any_of(stream.samples.begin(), stream.samples.end(), seen);
}

void editor_stream_blank_samples(EditorStream& stream) {
  stream.latest.sent_at.reset();
  for (auto& sample : stream.samples) sample.sent_at.reset();
}

void editor_stream_append_sample(EditorStream& stream, const AckSample& sample) {
  stream.samples[stream.next_sample] = sample;
  stream.next_sample = (stream.next_sample + 1) % EditorStream::kSamples;
}

bool peers_watching_editor(const std::map<base::Uuid, RelayPeer>& peers) {
  return std::any_of(peers.begin(), peers.end(), [](const auto& entry) {
    return editor_stream_subscribed(entry.second.editor) && !entry.second.editor.paused;
  });
}

// Input, MIDI and parameter writes lose their value quickly, so they get the shorter wait.
std::chrono::milliseconds relay_request_budget(const GuestRequest& request) {
  using namespace guest_request;
  const bool urgent = std::holds_alternative<MidiPattern>(request) || std::holds_alternative<MidiBank>(request) ||
                      std::holds_alternative<SetSourceParameter>(request) ||
                      std::holds_alternative<SetParameter>(request) || std::holds_alternative<Input>(request) ||
                      std::holds_alternative<NativeInput>(request);
  return urgent ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
}

// Reads the clock before the connection is moved into the publisher, since the argument is empty
// afterwards.
base::Result<RelayPublisher, PublisherError> relay_publisher_new(RelayConnection connection) {
  const base::MonotonicInstant now = connection.clock->now();
  auto stream = base::Uuid::random_v4();
  if (!stream) return std::unexpected(relay_request_rejected());
  RelayPublisher publisher{std::move(connection), {}, std::nullopt, {}, {}, now, 0, 0, false, false, {}, {}, {}};
  publisher.fanout_audio.stream = *stream;
  frame_history_reset(publisher.frame_history, now);
  return publisher;
}

}  // namespace brindlex::remote_relay
