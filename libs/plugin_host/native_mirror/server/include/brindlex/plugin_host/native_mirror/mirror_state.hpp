#pragma once
// The meeting point of the thread that captures a privately hosted editor and drives its input (the
// capture side) and the threads that serve the mirror's clients: the latest editor image as a frame
// ready to send, the status line clients show, queued remote input and owner commands, the owner's
// status document, the audio source and a few flags and counters. One mutex guards all of it.
//
// Lock order: when a linked state (an observer connection's) and its owning state (the session's)
// are both needed, the linked state's lock is taken first. Nothing takes them the other way round.
// The capture side never waits for a client: its two queries only try the lock.
//
// Frame "QXMF", integers little-endian: magic "QXMF", version 1, frame sequence, geometry
// generation, width (1..1600), height (1..1200), then width x height x 4 bytes of pixels, row after
// row from the top. A published frame never changes; a client sending it holds its own reference.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::uint32_t kMirrorMaxWidth = 1600;
inline constexpr std::uint32_t kMirrorMaxHeight = 1200;
inline constexpr std::size_t kMirrorFrameHeaderBytes = 24;
inline constexpr std::size_t kMirrorMaxFrameBytes = kMirrorFrameHeaderBytes + std::size_t{kMirrorMaxWidth} * kMirrorMaxHeight * 4;
inline constexpr std::size_t kMirrorInputQueueLimit = 64;
inline constexpr std::size_t kMirrorOwnerCommandLimit = 16;

// The status texts that more than one place sets.
inline constexpr std::string_view kStatusWaitingForCapture = "Waiting for capture";
inline constexpr std::string_view kStatusLive = "Live native editor";
inline constexpr std::string_view kStatusWaitingForFreshFrame = "Waiting for a fresh native editor frame";
inline constexpr std::string_view kStatusConnectedPaused = "Connected \u2014 capture paused";
inline constexpr std::string_view kStatusInputStoppedPrefix = "Input stopped: ";
inline constexpr std::string_view kCaptureBoundText = "Capture dimensions exceed the local mirror bound";

// Why a captured frame was not published.
struct MirrorPublishError {
  enum class Kind : std::uint8_t {
    out_of_bounds,  // kCaptureBoundText: the size, or the bytes for it, outside the mirror's bound
  };
  Kind kind = Kind::out_of_bounds;
  std::uint32_t width = 0, height = 0;
  std::size_t bytes = 0;

  [[nodiscard]] std::string text() const { return std::string(kCaptureBoundText); }
  friend bool operator==(const MirrorPublishError&, const MirrorPublishError&) = default;
};

// The bytes of one "QXMF" frame. The pixels start on a cache line, so that the copy that fills
// them runs at the speed of an aligned copy, and the header sits right before them.
class MirrorFrameBytes {
 public:
  MirrorFrameBytes() = default;
  explicit MirrorFrameBytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {start_, size_}; }
  [[nodiscard]] std::uint8_t* data() { return start_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Keeps the storage when it is large enough; the bytes are then unspecified.
  void resize(std::size_t size);

 private:
  static constexpr std::size_t kAlign = 64;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t capacity_ = 0;
  std::uint8_t* start_ = nullptr;
  std::size_t size_ = 0;
};

// One complete frame, shared by every client that sends it.
using MirrorFrame = std::shared_ptr<const MirrorFrameBytes>;

// Writes the 24-byte header and the pixels into `out` (resized to fit; its storage is reused).
void mirror_frame_write(MirrorFrameBytes& out, std::uint32_t sequence, std::uint32_t geometry, std::uint32_t width,
                        std::uint32_t height, std::span<const std::uint8_t> pixels);

struct MirrorInputEntry {
  std::uint32_t revision = 0;  // the geometry generation the client saw
  Input event;
  friend bool operator==(const MirrorInputEntry&, const MirrorInputEntry&) = default;
};

// Everything the mutex guards. Reached only through a MirrorState::Lock.
struct MirrorStateFields {
  std::deque<std::uint8_t> owner_commands;  // RemoteCommand indexes, at most 16
  std::string status{kStatusWaitingForCapture};
  std::deque<MirrorInputEntry> input_queue;  // at most 64
  std::optional<std::string> owner_status;
  std::optional<std::string> previous_failure;
  std::uint64_t watchers = 0;  // linked states that currently request capture
  std::optional<outbound::OutboundCaptureReader> audio_source;
  std::uint64_t audio_generation = 0;
  std::uint64_t reset_generation = 0;
  MirrorFrame latest_frame;
  std::uint32_t geometry_generation = 0;
  std::uint32_t frame_sequence = 0;
  std::optional<base::Uuid> controller;  // the linked state that holds input control of this one
  bool capture_failed = false;
  bool external_audio = false;  // the audio source is another state's: never switch it off from here
  bool audio_enabled = false;
  bool capture_requested = false;
  bool input_enabled = false;
  bool stop_host_requested = false;
};

// Where a frame's storage goes once its last holder lets go, for the next publish to reuse.
struct MirrorFramePool;

class MirrorState {
 public:
  // Holds the state's mutex; the fields are reachable through it.
  class Lock {
   public:
    MirrorStateFields* operator->() const { return &state_->fields_; }
    MirrorStateFields& operator*() const { return state_->fields_; }
    [[nodiscard]] MirrorState& state() const { return *state_; }

   private:
    friend class MirrorState;
    Lock(MirrorState& state, std::unique_lock<std::mutex> lock) : state_(&state), lock_(std::move(lock)) {}
    MirrorState* state_;
    std::unique_lock<std::mutex> lock_;
  };

  MirrorState(const MirrorState&) = delete;
  MirrorState& operator=(const MirrorState&) = delete;

  [[nodiscard]] Lock lock() { return Lock(*this, std::unique_lock(mutex_)); }
  // Nothing when another thread holds the mutex.
  [[nodiscard]] std::optional<Lock> try_lock() {
    std::unique_lock hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    return Lock(*this, std::move(hold));
  }

  // A fresh version-4 UUID; fixed for the state's life.
  [[nodiscard]] const base::Uuid& id() const { return id_; }
  // Set when the state is made, never changed, so it is read without the lock.
  [[nodiscard]] const std::shared_ptr<MirrorState>& owning_state() const { return owning_; }
  [[nodiscard]] bool linked() const { return owning_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<MirrorFramePool>& frame_pool() const { return frame_pool_; }

 private:
  friend base::Result<std::shared_ptr<MirrorState>, base::RandomError> mirror_state_new(
      std::shared_ptr<MirrorState> owning_state);
  MirrorState(base::Uuid id, std::shared_ptr<MirrorState> owning, std::shared_ptr<MirrorFramePool> pool)
      : id_(id), owning_(std::move(owning)), frame_pool_(std::move(pool)) {}

  std::mutex mutex_;
  MirrorStateFields fields_;
  const base::Uuid id_;
  const std::shared_ptr<MirrorState> owning_;
  const std::shared_ptr<MirrorFramePool> frame_pool_;
};

// A fresh state with status "Waiting for capture"; linked when an owning state is given.
[[nodiscard]] base::Result<std::shared_ptr<MirrorState>, base::RandomError> mirror_state_new(
    std::shared_ptr<MirrorState> owning_state = nullptr);

// ---- the capture side ------------------------------------------------------------------------------

// Kept by the one thread that captures the editor.
struct MirrorCaptureTiming {
  base::MonotonicInstant last_capture{};
  std::chrono::milliseconds interval{100};  // 67 ms standalone, 100 ms for the DAW kinds
  std::optional<base::MonotonicInstant> next_retry;
  std::uint32_t retries_granted = 0;  // 0..2
  std::uint64_t last_reset_generation = 0;
  std::uint32_t last_width = 0;
  std::uint32_t last_height = 0;
};

// The first capture of a session is due 67 ms after `last_capture`'s start value, whatever the
// interval: at once for 67 ms, 33 ms after the start for 100 ms.
[[nodiscard]] MirrorCaptureTiming mirror_capture_timing(std::chrono::milliseconds interval, base::MonotonicInstant start);

struct MirrorPendingWork {
  std::vector<std::uint8_t> owner_commands;
  std::vector<MirrorInputEntry> input;
  bool reset_changed = false;
  bool capture_due = false;
  bool stop_host = false;
};

// Never waits: a busy lock gives empty lists and every flag false.
[[nodiscard]] MirrorPendingWork mirror_take_pending_work(MirrorState& state, MirrorCaptureTiming& timing,
                                                         base::MonotonicInstant now);

enum class MirrorCaptureWanted : std::uint8_t { not_wanted = 0, wanted = 1, busy = 2 };
// Never waits: busy while another thread holds the lock.
[[nodiscard]] MirrorCaptureWanted mirror_capture_wanted(MirrorState& state);

[[nodiscard]] std::uint32_t mirror_geometry_generation(MirrorState& state);

// Width 1..1600, height 1..1200 and exactly width x height x 4 bytes, else out_of_bounds and
// nothing changes. A new size releases input control and starts a new geometry generation.
[[nodiscard]] base::Result<void, MirrorPublishError> mirror_publish_frame(MirrorState& state, MirrorCaptureTiming& timing,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::span<const std::uint8_t> pixels);
// At most two retries since the last reset or good frame, each a second after now.
[[nodiscard]] bool mirror_capture_retry_take(MirrorCaptureTiming& timing, base::MonotonicInstant now);
void mirror_request_fresh_frame(MirrorState& state);
void mirror_capture_failed(MirrorState& state, std::string_view message);
void mirror_stop_input(MirrorState& state, std::string_view reason);
// Stored compactly with object keys in ascending byte order; clients get it unchanged.
void mirror_set_owner_status(MirrorState& state, const json::Value& status);
void mirror_set_audio_source(MirrorState& state, std::optional<outbound::OutboundCaptureReader> source);
// A client connection begins or ends: audio off, capture paused.
void mirror_connection_reset(const MirrorState::Lock& state);

// ---- remote input control: each is called with the state's own lock held -------------------------

enum class InputRefusal : std::uint8_t {
  invalid_event,
  geometry_changed,
  input_not_enabled,
  capture_not_ready,
  queue_full,
};
[[nodiscard]] std::string_view input_refusal_text(InputRefusal refusal);

void mirror_set_capture(const MirrorState::Lock& state, bool enabled);
void mirror_reset_input(const MirrorState::Lock& state);
void mirror_release_input(const MirrorState::Lock& state);
[[nodiscard]] bool mirror_take_control(const MirrorState::Lock& state, bool enable);
// The refusals in this order: invalid event, geometry changed, input not enabled, capture not
// ready, queue full (which also releases input). A pointer move replaces a move at the tail.
[[nodiscard]] base::Result<void, InputRefusal> mirror_input_queue_push(const MirrorState::Lock& state,
                                                                       std::uint32_t revision, Input event);

}  // namespace brindlex::plugin_host::native_mirror
