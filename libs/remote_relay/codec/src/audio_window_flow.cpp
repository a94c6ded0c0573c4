/*
 * Limits how much audio is on its way to a receiver, using one flow record per stream. A sender
 * asks whether a window is admitted and whether sending may go on, then records the send; the send
 * itself tests nothing. Acknowledgements free windows from the front of the list, which stands in
 * send order. A slow or resetting acknowledgement abandons what is left and starts a new epoch.
 */
#include "brindlex/remote_relay/audio_window_flow.hpp"

#include <algorithm>
#include <limits>

namespace brindlex::remote_relay {

namespace {

// A clock that reads earlier than the instant gives no elapsed time rather than a negative one.
std::chrono::nanoseconds elapsed(MonotonicInstant earlier, MonotonicInstant now) {
  return now > earlier ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - earlier)
                       : std::chrono::nanoseconds::zero();
}

}  // namespace

AudioWindowFlow AudioWindowFlow::start(const base::Uuid& stream, std::uint64_t current_sequence) {
  AudioWindowFlow flow;
  flow.stream = stream;
  flow.last_sent = current_sequence;
  flow.last_acknowledged = current_sequence;
  return flow;
}

// Samples are interleaved stereo, so 1,920 samples count as 960 frames.
bool audio_window_admits(const AudioWindowFlow& flow, std::uint64_t sequence, std::uint64_t samples) {
  return sequence > flow.last_sent && flow.in_flight.size() < kMaxAudioWindowsInFlight &&
         flow.frames_in_flight + samples / 2 <= kMaxAudioFramesInFlight;
}

// The oldest unacknowledged window decides; at exactly one second sending stops.
bool audio_window_may_send(const AudioWindowFlow& flow, MonotonicInstant now) {
  return flow.in_flight.empty() || elapsed(flow.in_flight.front().sent_at, now) < std::chrono::seconds(1);
}

void audio_window_sent(AudioWindowFlow& flow, std::uint64_t sequence, std::uint64_t samples, MonotonicInstant now) {
  const std::uint64_t frames = samples / 2;
  flow.last_sent = sequence;
  flow.frames_in_flight += frames;
  flow.in_flight.push_back(AudioWindowInFlight{sequence, frames, now});
}

base::Result<void, RelayError> audio_window_acknowledge(AudioWindowFlow& flow, const base::Uuid& stream,
                                                        std::uint32_t epoch, std::uint64_t sequence, bool reset,
                                                        std::uint64_t current, MonotonicInstant now) {
  // Late answers from another stream or an earlier epoch are ignored, but an epoch not yet started
  // is an error.
  if (stream != flow.stream || epoch < flow.epoch) return {};
  if (epoch > flow.epoch) return std::unexpected(RelayError{});
  if (sequence <= flow.last_acknowledged) return {};
  const auto found = std::find_if(flow.in_flight.begin(), flow.in_flight.end(),
                                  [&](const AudioWindowInFlight& window) { return window.sequence == sequence; });
  if (found == flow.in_flight.end()) return std::unexpected(RelayError{});
  // Must be read before the erase, which invalidates `found`.
  const auto round_trip = elapsed(found->sent_at, now);
  // Acknowledgement is cumulative: with 5, 6 and 7 in flight, 6 frees 5 and 6.
  for (auto window = flow.in_flight.begin(); window != std::next(found); ++window) flow.frames_in_flight -= window->frames;
  flow.in_flight.erase(flow.in_flight.begin(), std::next(found));
  flow.last_acknowledged = sequence;
  if (!reset && round_trip <= std::chrono::milliseconds(400)) return {};
  // The removal above stays even when no epoch is left to start.
  if (flow.epoch == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(RelayError{});
  ++flow.epoch;
  // The larger number wins, so sequences never step back: 9 sent and 12 current admit 13 next.
  flow.last_sent = flow.last_acknowledged = std::max(flow.last_sent, current);
  flow.frames_in_flight = 0;
  flow.in_flight.clear();
  return {};
}

}  // namespace brindlex::remote_relay
