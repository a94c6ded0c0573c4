/*
 * Holds the rules for reading and changing the state shared by the lanes and NativeMedia, along
 * with the texts of its errors. These functions take no lock; their callers hold the state mutex
 * around them. Time is passed in, so each freshness decision rests on a single reading of the
 * clock.
 */
#include "brindlex/native_media/native_media_state.hpp"

#include <cerrno>
#include <limits>

namespace brindlex::native_media {
namespace {

constexpr std::string_view kUnavailable = "native media unavailable";

std::uint64_t micros_since(MediaClock::time_point then, MediaClock::time_point now) {
  // A later or equal start counts as age 0; cast to unsigned, a negative difference would become a
  // huge age.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - then).count());
}

json::Value lane_json(const LaneStatus& lane) {
  json::Value out = json::Value::object();
  out.set("attempts", lane.attempts);
  out.set("encoded", lane.encoded);
  out.set("phase", std::string_view(lane.phase));
  out.set("received", lane.received);
  out.set("rejected", lane.rejected);
  return out;
}

}  // namespace

NativeMediaError native_media_unavailable() { return {}; }

// Looks at the kind first, because the system code has meaning only for a system error.
bool NativeMediaError::not_found() const { return kind == Kind::system && system.code == ENOENT; }

std::string NativeMediaError::text() const {
  switch (kind) {
    case Kind::unavailable: return std::string(kUnavailable);
    case Kind::system: return net::NetError::from_errno(system.operation, system.code).text();
    case Kind::io: return io.text();
  }
  return std::string(kUnavailable);
}

// Joins queued chunks after the cursor into one window, as long as they follow on without a gap.
// The window keeps the start and age of its first chunk and the sequence of its last, which the
// reader passes back as the next cursor.
std::optional<NativeAudioWindow> audio_window_of(const NativeMediaState& state, std::uint64_t after,
                                                 MediaClock::time_point now) {
  std::optional<NativeAudioWindow> window;
  for (const NativeAudioChunk& chunk : state.audio) {
    if (chunk.sequence <= after) continue;
    // The age the chunk arrived with plus the time it has waited here; chunks that are too old are
    // skipped, not served late.
    const std::uint64_t age = std::uint64_t{chunk.age} + micros_since(chunk.received, now);
    if (age > kMaxAudioAgeMicros) continue;
    if (!window) {
      window = NativeAudioWindow{chunk.samples, chunk.instance, chunk.runtime, chunk.sequence, chunk.start,
                                 static_cast<std::uint32_t>(age)};
      continue;
    }
    // Two samples make one position: a window starting at 1000 with 960 samples covers 480
    // positions, so the next chunk must start at 1480.
    const bool continues = window->start + window->samples.size() / 2 == chunk.start;
    // Stops instead of skipping, since a later chunk would leave a hole; the rest is served from
    // the next cursor.
    if (!continues || window->samples.size() + chunk.samples.size() > kAudioWindowSamples) break;
    window->samples.insert(window->samples.end(), chunk.samples.begin(), chunk.samples.end());
    window->sequence = chunk.sequence;
  }
  return window;
}

std::optional<remote_relay::FrameDelta> frame_delta_of(const NativeMediaState& state, std::uint32_t acknowledged,
                                                       std::uint32_t max_width, MediaClock::time_point now) {
  if (!state.frame) return std::nullopt;
  const auto& frame = *state.frame;
  // The first test keeps a capture time ahead of now from being treated as stale.
  if (now >= frame.capture_time && now - frame.capture_time >= kFrameServedFor) return std::nullopt;
  if (frame.width > max_width) return std::nullopt;
  return remote_relay::select_frame_delta(frame, acknowledged, now);
}

std::optional<InputTarget> input_target_of(const NativeMediaState& state, std::uint32_t generation,
                                           MediaClock::time_point now) {
  // The generation must be that of the stored frame, so input aimed at a picture since replaced by
  // another geometry is refused.
  if (!state.frame || state.frame->geometry != generation || !state.frame_identity) return std::nullopt;
  if (now > state.frame->capture_time && now - state.frame->capture_time > kInputFrameFreshFor) return std::nullopt;
  return InputTarget{*state.frame_identity, state.frame_revision};
}

bool push_audio_chunk(NativeMediaState& state, NativeAudioChunk chunk) {
  // Fails instead of wrapping, because readers compare sequences with their cursors and would skip
  // everything after a wrap.
  if (state.audio_sequence == std::numeric_limits<std::uint64_t>::max()) return false;
  chunk.sequence = ++state.audio_sequence;
  while (state.audio.size() >= kAudioQueueChunks) state.audio.pop_front();
  // The oldest chunks were dropped above to make room, so a slow reader loses old audio and the
  // queue stays bounded.
  state.audio.push_back(std::move(chunk));
  return true;
}

json::Value status_of(const NativeMediaState& state) {
  json::Value out = json::Value::object();
  out.set("audio", lane_json(state.lanes[static_cast<std::size_t>(Lane::audio)]));
  out.set("input", std::string_view(state.input_status));
  out.set("video", lane_json(state.lanes[static_cast<std::size_t>(Lane::image)]));
  return out;
}

}  // namespace brindlex::native_media
