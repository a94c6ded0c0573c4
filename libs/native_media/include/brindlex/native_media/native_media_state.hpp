#pragma once
// What the two lane workers leave for the rest of the program: the latest encoded editor frame, a
// short queue of audio chunks, the lanes' progress words and counters, and the owned editor's input
// step. One mutex guards it all; every holder takes it for a short step and never waits under it.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/base/uuid.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/remote_relay/editor_frame_encoder.hpp"
#include "brindlex/remote_relay/media_records.hpp"

namespace brindlex::native_media {

using remote_relay::MediaClock;

// Why the native media did not do its part: the endpoint, its records or its messages were not as
// they must be ("native media unavailable"; what was wrong stays inside), the operating system
// refused a file, a folder, an event or a thread, or the connection to the endpoint failed.
struct NativeMediaError {
  enum class Kind : std::uint8_t { unavailable, system, io };
  Kind kind = Kind::unavailable;
  base::SystemError system;  // system
  net::NetError io;          // io: the socket's own error

  static NativeMediaError of_system(base::SystemError error) { return {Kind::system, std::move(error), {}}; }
  static NativeMediaError of_io(net::NetError error) { return {Kind::io, {}, std::move(error)}; }
  // A missing folder or a vanished file.
  [[nodiscard]] bool not_found() const;
  // "native media unavailable"; "<operation>: <system text> (os error N)"; the socket's text.
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] NativeMediaError native_media_unavailable();

enum class Lane : std::uint8_t { image = 0, audio = 1 };

inline constexpr std::size_t kAudioQueueChunks = 10;
inline constexpr std::size_t kAudioWindowSamples = 9600;    // 100 ms of 48 kHz stereo
inline constexpr std::uint32_t kMaxAudioAgeMicros = 200000;
inline constexpr auto kFrameServedFor = std::chrono::seconds(2);

struct LaneStatus {
  const char* phase = "idle";  // static words only: "discovery", "connect", ..., "receiving"
  std::uint64_t attempts = 0;
  std::uint64_t received = 0;
  std::uint64_t encoded = 0;
  std::uint64_t rejected = 0;
};

struct NativeAudioChunk {
  std::vector<std::int16_t> samples;  // interleaved left/right, 48 kHz
  base::Uuid instance;
  base::Uuid runtime;
  std::uint64_t sequence = 0;  // given on push: 1, 2, 3, ... over the handle's life
  std::uint64_t start = 0;     // frame position of the first frame in the endpoint's stream
  std::uint32_t age = 0;       // microseconds the audio had waited when the endpoint sent it
  MediaClock::time_point received;
};

struct NativeAudioWindow {
  std::vector<std::int16_t> samples;
  base::Uuid instance;
  base::Uuid runtime;
  std::uint64_t sequence = 0;  // of the last chunk taken
  std::uint64_t start = 0;     // of the first chunk taken
  std::uint32_t age = 0;       // of the first chunk taken, its waiting time included
};

struct NativeMediaState {
  mutable std::mutex mutex;
  std::deque<NativeAudioChunk> audio;
  std::optional<remote_relay::EditorFrame> frame;
  std::optional<json::Value> frame_identity;  // the endpoint record's identity behind the frame
  std::uint32_t frame_revision = 0;           // the mirror's geometry word behind the frame
  const char* input_status = "idle";
  std::array<LaneStatus, 2> lanes{};
  std::uint64_t audio_sequence = 0;

  [[nodiscard]] LaneStatus& lane(Lane which) { return lanes[static_cast<std::size_t>(which)]; }
};

// The functions below expect the caller to hold the state's mutex.

// A contiguous window strictly newer than `after`: at most 9,600 samples, its first chunk at most
// 200 ms old counting the endpoint's own delay.
[[nodiscard]] std::optional<NativeAudioWindow> audio_window_of(const NativeMediaState& state, std::uint64_t after,
                                                               MediaClock::time_point now);
// The delta above `acknowledged`, unless the frame is missing, 2 s old or wider than `max_width`.
[[nodiscard]] std::optional<remote_relay::FrameDelta> frame_delta_of(const NativeMediaState& state,
                                                                     std::uint32_t acknowledged,
                                                                     std::uint32_t max_width,
                                                                     MediaClock::time_point now);
// Where a guest's input goes: the current frame's endpoint identity and revision, when the frame
// has the guest's geometry and was captured at most 750 ms ago.
struct InputTarget {
  json::Value binding;
  std::uint32_t revision = 0;
};
inline constexpr auto kInputFrameFreshFor = std::chrono::milliseconds(750);
[[nodiscard]] std::optional<InputTarget> input_target_of(const NativeMediaState& state, std::uint32_t generation,
                                                         MediaClock::time_point now);
// Gives the chunk the next audio sequence and queues it, dropping the oldest past ten. False, and
// nothing queued, when the sequence would pass the largest 64-bit value.
[[nodiscard]] bool push_audio_chunk(NativeMediaState& state, NativeAudioChunk chunk);
// {"audio":{...},"input":"...","video":{...}}.
[[nodiscard]] json::Value status_of(const NativeMediaState& state);

}  // namespace brindlex::native_media
