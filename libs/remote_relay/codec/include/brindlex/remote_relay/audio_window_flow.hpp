#pragma once
// The flow control of one guest's windowed audio stream: which windows are sent and not yet
// acknowledged, how much audio is in flight, and when an epoch ends (the guest asks, or an
// acknowledgement took too long) so that the backlog is dropped. Every instant comes from the caller.

#include <chrono>
#include <cstdint>
#include <deque>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/relay_error.hpp"

namespace brindlex::remote_relay {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// At most this many windows in flight, and this many frames (0.4 s at 48 kHz).
inline constexpr std::size_t kMaxAudioWindowsInFlight = 24;
inline constexpr std::uint64_t kMaxAudioFramesInFlight = 19200;

struct AudioWindowInFlight {
  std::uint64_t sequence = 0;
  std::uint64_t frames = 0;
  MonotonicInstant sent_at;
  friend bool operator==(const AudioWindowInFlight&, const AudioWindowInFlight&) = default;
};

struct AudioWindowFlow {
  std::deque<AudioWindowInFlight> in_flight;  // oldest first
  base::Uuid stream;
  std::uint64_t last_sent = 0;
  std::uint64_t last_acknowledged = 0;
  std::uint64_t frames_in_flight = 0;
  std::uint32_t epoch = 1;

  // A new subscription: nothing in flight, both sequences at the source's current one.
  static AudioWindowFlow start(const base::Uuid& stream, std::uint64_t current_sequence);
};

// Whether a window of this sequence and sample count (both channels together) may be sent now: newer
// than the last sent, with room for it in the window count and the frames in flight.
[[nodiscard]] bool audio_window_admits(const AudioWindowFlow& flow, std::uint64_t sequence, std::uint64_t samples);
// False once the oldest window in flight has waited a whole second.
[[nodiscard]] bool audio_window_may_send(const AudioWindowFlow& flow, MonotonicInstant now);
void audio_window_sent(AudioWindowFlow& flow, std::uint64_t sequence, std::uint64_t samples, MonotonicInstant now);
// Takes the guest's acknowledgement. One of another stream or an older epoch, or of a sequence
// already acknowledged, changes nothing; a newer epoch or a sequence not in flight is refused. A reset
// or a round trip over 400 ms starts the next epoch from `current`, the source's newest sequence.
base::Result<void, RelayError> audio_window_acknowledge(AudioWindowFlow& flow, const base::Uuid& stream,
                                                        std::uint32_t epoch, std::uint64_t sequence, bool reset,
                                                        std::uint64_t current, MonotonicInstant now);

}  // namespace brindlex::remote_relay
