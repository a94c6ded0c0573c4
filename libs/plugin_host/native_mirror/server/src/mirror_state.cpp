/*
 * Holds the state shared by the capture side and the clients of an editor image, behind one lock
 * per state. Captured pixels are copied into a pooled buffer outside that lock, numbered under it
 * and handed out as shared frames, while client input is checked and queued here until the capture
 * side takes it. A state may be linked to an owning state, which counts it as a watcher and may
 * name it as controller. Functions that take a Lock expect the caller to hold it, and a linked
 * state is locked before its owner.
 */
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::native_mirror {

// Holds at most one spare: the storage of the newest frame that every client has let go of. The
// last holder's release (whichever thread it is) hands it over under this lock, which orders its
// reads of the bytes before the next publish writes them.
struct MirrorFramePool {
  std::mutex lock;
  std::unique_ptr<MirrorFrameBytes> spare;
};

namespace {

// Callers hold the state lock. Dropping the last reference runs the frame's deleter, which takes
// the pool lock inside it, so code holding the pool lock must not go on to take a state lock.
void drop_frame(MirrorStateFields& fields) { fields.latest_frame.reset(); }

// From this size on, a frame's pixels are copied with stores that bypass the cache. A publish
// writes into whichever of the two pooled buffers no client holds, so the source and both buffers,
// 18 MiB and more, pass through the cache, more than a busy machine keeps for one thread: a cached
// store would first read each line of a target that is no longer there. Smaller frames stay in the
// cache, where streaming measured slower.
constexpr std::size_t kStreamedCopyBytes = std::size_t{6} << 20;

void copy_pixels(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
  std::size_t at = 0;
#if defined(__SSE2__)
  // Streaming stores fault on a target that is off a 16-byte boundary, so such a target gets the
  // plain copy below. The source may start anywhere, hence the unaligned loads.
  if (bytes >= kStreamedCopyBytes && reinterpret_cast<std::uintptr_t>(to) % 16 == 0) {
    // Whole 64-byte blocks are streamed and memcpy takes the rest. A 1601 by 1001 image has
    // 6,410,404 bytes, above the limit of 6,291,456: the loop copies 6,410,368 and leaves 36.
    for (; at + 64 <= bytes; at += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 48), d);
    }
    _mm_sfence();  // the streamed bytes are visible before the frame is handed to any client
  }
#endif
  if (at < bytes) std::memcpy(to + at, from + at, bytes - at);
}

}  // namespace

MirrorFrameBytes::MirrorFrameBytes(std::span<const std::uint8_t> bytes) {
  resize(bytes.size());
  if (!bytes.empty()) std::memcpy(start_, bytes.data(), bytes.size());
}

// Only growth allocates, and it discards the old contents. A smaller size keeps the block, so a
// pooled buffer can serve frames of changing sizes.
void MirrorFrameBytes::resize(std::size_t size) {
  if (size > capacity_) {
    // Room for the header before the first cache line of pixels, wherever the block starts.
    block_ = std::make_unique_for_overwrite<std::uint8_t[]>(size + 2 * kAlign);
    capacity_ = size;
    const auto address = reinterpret_cast<std::uintptr_t>(block_.get());
    // Rounds the address after the header up to a multiple of kAlign; start_ then steps back by
    // the header. Taking a 24-byte header, an alignment of 64 and a block at 1008 as an example,
    // 1095 rounds down to 1088 and start_ lies 56 bytes into the block. That offset stays below
    // kAlign, so the spare bytes cover it.
    const std::uintptr_t pixels = (address + kMirrorFrameHeaderBytes + kAlign - 1) / kAlign * kAlign;
    start_ = block_.get() + (pixels - kMirrorFrameHeaderBytes - address);
  }
  size_ = size;
}

// The sequence at offset 8 and the geometry at 12 are written again by mirror_publish_frame, so a
// change of layout has to be made in both places. pixels must not point into out, because the
// resize can free the old block.
void mirror_frame_write(MirrorFrameBytes& out, std::uint32_t sequence, std::uint32_t geometry, std::uint32_t width,
                        std::uint32_t height, std::span<const std::uint8_t> pixels) {
  out.resize(kMirrorFrameHeaderBytes + pixels.size());
  std::memcpy(out.data(), "QXMF", 4);
  const std::span<std::uint8_t> header(out.data(), kMirrorFrameHeaderBytes);
  base::write_le<std::uint32_t>(header, 4, 1);
  base::write_le<std::uint32_t>(header, 8, sequence);
  base::write_le<std::uint32_t>(header, 12, geometry);
  base::write_le<std::uint32_t>(header, 16, width);
  base::write_le<std::uint32_t>(header, 20, height);
  if (!pixels.empty()) copy_pixels(out.data() + kMirrorFrameHeaderBytes, pixels.data(), pixels.size());
}

base::Result<std::shared_ptr<MirrorState>, base::RandomError> mirror_state_new(std::shared_ptr<MirrorState> owning_state) {
  auto id = base::Uuid::random_v4();
  if (!id) return std::unexpected(id.error());
  return std::shared_ptr<MirrorState>(
      new MirrorState(*id, std::move(owning_state), std::make_shared<MirrorFramePool>()));
}

MirrorCaptureTiming mirror_capture_timing(std::chrono::milliseconds interval, base::MonotonicInstant start) {
  MirrorCaptureTiming timing;
  timing.interval = interval;
  // Backdating makes the first capture due at once for intervals up to 67 ms; with 100 ms it is
  // due 33 ms after start.
  timing.last_capture = start - std::chrono::milliseconds(67);
  return timing;
}

MirrorPendingWork mirror_take_pending_work(MirrorState& state, MirrorCaptureTiming& timing, base::MonotonicInstant now) {
  MirrorPendingWork work;
  auto lock = state.try_lock();
  // A busy lock gives empty work instead of a wait. Nothing was taken and timing is unchanged, so
  // a later call finds the same work.
  if (!lock) return work;
  MirrorStateFields& fields = **lock;
  if (fields.reset_generation != timing.last_reset_generation) {
    timing.last_reset_generation = fields.reset_generation;
    timing.retries_granted = 0;
    timing.next_retry.reset();
    work.reset_changed = true;
  }
  const bool wanted = !fields.capture_failed && (fields.capture_requested || fields.watchers > 0);
  // Both waits must be over. With the last capture at 1000 ms, an interval of 66 and a retry set
  // for 2000, a call at 1100 is not due and one at 2000 is. last_capture moves when the work is
  // handed out, so a capture that then fails still waits out the interval.
  if (wanted && now - timing.last_capture >= timing.interval && (!timing.next_retry || now >= *timing.next_retry)) {
    timing.last_capture = now;
    work.capture_due = true;
  }
  work.owner_commands.assign(fields.owner_commands.begin(), fields.owner_commands.end());
  fields.owner_commands.clear();
  work.input.reserve(fields.input_queue.size());
  for (MirrorInputEntry& entry : fields.input_queue) work.input.push_back(std::move(entry));
  fields.input_queue.clear();
  work.stop_host = std::exchange(fields.stop_host_requested, false);
  return work;
}

MirrorCaptureWanted mirror_capture_wanted(MirrorState& state) {
  auto lock = state.try_lock();
  if (!lock) return MirrorCaptureWanted::busy;
  const MirrorStateFields& fields = **lock;
  return !fields.capture_failed && (fields.capture_requested || fields.watchers > 0) ? MirrorCaptureWanted::wanted
                                                                                      : MirrorCaptureWanted::not_wanted;
}

std::uint32_t mirror_geometry_generation(MirrorState& state) { return state.lock()->geometry_generation; }

base::Result<void, MirrorPublishError> mirror_publish_frame(MirrorState& state, MirrorCaptureTiming& timing,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::span<const std::uint8_t> pixels) {
  // Checked before the pool or the state is touched, so a refused frame changes nothing. A 1920 by
  // 1080 image needs exactly 8,294,400 bytes.
  if (width < 1 || width > kMirrorMaxWidth || height < 1 || height > kMirrorMaxHeight ||
      pixels.size() != std::size_t{width} * height * 4) {
    return std::unexpected(MirrorPublishError{MirrorPublishError::Kind::out_of_bounds, width, height, pixels.size()});
  }
  // The pixels are copied outside the lock, so viewers never wait for the copy; only this capture
  // thread publishes, so nothing else touches the buffer meanwhile.
  std::unique_ptr<MirrorFrameBytes> bytes;
  {
    const std::scoped_lock hold(state.frame_pool()->lock);
    bytes = std::move(state.frame_pool()->spare);
  }
  if (!bytes) bytes = std::make_unique<MirrorFrameBytes>();
  // The real sequence and geometry are known only under the state lock, so zeros hold their place
  // until then.
  mirror_frame_write(*bytes, 0, 0, width, height, pixels);
  // The deleter hands the storage back to the pool. It shares ownership of the pool, so a client
  // may let go of a frame after the state is gone.
  std::shared_ptr<MirrorFrameBytes> buffer(bytes.release(), [pool = state.frame_pool()](MirrorFrameBytes* released) {
    std::unique_ptr<MirrorFrameBytes> storage(released);
    const std::scoped_lock hold(pool->lock);
    std::swap(pool->spare, storage);  // an older spare is freed after the lock is let go
  });

  auto lock = state.lock();
  MirrorStateFields& fields = *lock;
  // Input aimed at the old size no longer fits the image, so the generation rises and the queue,
  // the controller and the permission for input are dropped. Clients have to enable input again.
  if (width != timing.last_width || height != timing.last_height) {
    timing.last_width = width;
    timing.last_height = height;
    ++fields.geometry_generation;
    mirror_release_input(lock);
  }
  ++fields.frame_sequence;
  const std::span<std::uint8_t> header(buffer->data(), kMirrorFrameHeaderBytes);
  base::write_le<std::uint32_t>(header, 8, fields.frame_sequence);
  base::write_le<std::uint32_t>(header, 12, fields.geometry_generation);
  drop_frame(fields);
  fields.latest_frame = std::move(buffer);
  if (!fields.status.starts_with("Input stopped:")) fields.status = kStatusLive;
  timing.retries_granted = 0;
  timing.next_retry.reset();
  return {};
}

// Failures at 10 s and 11 s set the next attempts for 11 s and 12 s; a third at 12 s gets false. A
// published frame or a reset refills the allowance.
bool mirror_capture_retry_take(MirrorCaptureTiming& timing, base::MonotonicInstant now) {
  if (timing.retries_granted >= 2) return false;
  ++timing.retries_granted;
  timing.next_retry = now + std::chrono::seconds(1);
  return true;
}

void mirror_request_fresh_frame(MirrorState& state) {
  auto lock = state.lock();
  MirrorStateFields& fields = *lock;
  const bool had_frame = fields.latest_frame != nullptr;
  drop_frame(fields);
  // Repeated calls while no frame has arrived must not raise the reset generation each time, since
  // a change makes the host side cancel remote input and refills the retries.
  if (had_frame || !fields.input_queue.empty()) mirror_reset_input(lock);
  if (!fields.capture_failed) fields.status = kStatusWaitingForFreshFrame;
}

void mirror_capture_failed(MirrorState& state, std::string_view message) {
  auto lock = state.lock();
  MirrorStateFields& fields = *lock;
  mirror_release_input(lock);
  drop_frame(fields);
  fields.capture_requested = false;
  // Overrides capture_requested and watchers, so no capture is due until mirror_set_capture
  // enables capture again.
  fields.capture_failed = true;
  fields.status = std::string(base::first_characters(message, 250));
  fields.status += " \u2014 use generated controls or stop capture and explicitly retry";
}

void mirror_stop_input(MirrorState& state, std::string_view reason) {
  auto lock = state.lock();
  mirror_release_input(lock);
  lock->input_enabled = false;
  lock->status = std::string(kStatusInputStoppedPrefix) + std::string(reason);
}

void mirror_set_owner_status(MirrorState& state, const json::Value& status) {
  std::string text = json::value_to_json(status);
  state.lock()->owner_status = std::move(text);
}

void mirror_set_audio_source(MirrorState& state, std::optional<outbound::OutboundCaptureReader> source) {
  auto lock = state.lock();
  MirrorStateFields& fields = *lock;
  // The old source goes off before the new one is set, so a source that is passed in again ends up
  // as audio_enabled says.
  if (fields.audio_source) outbound::outbound_audio_set_active(*fields.audio_source, false);
  if (source) outbound::outbound_audio_set_active(*source, fields.audio_enabled);
  fields.audio_source = std::move(source);
  ++fields.audio_generation;
}

void mirror_connection_reset(const MirrorState::Lock& state) {
  MirrorStateFields& fields = *state;
  fields.audio_enabled = false;
  if (!fields.external_audio && fields.audio_source) outbound::outbound_audio_set_active(*fields.audio_source, false);
  mirror_set_capture(state, false);
  fields.status = kStatusConnectedPaused;
}

// ---- remote input control ---------------------------------------------------------------------------

std::string_view input_refusal_text(InputRefusal refusal) {
  switch (refusal) {
    case InputRefusal::invalid_event:
      return "Invalid native input event";
    case InputRefusal::geometry_changed:
      return "Displayed editor geometry changed; enable input on the current image";
    case InputRefusal::input_not_enabled:
      return "Native input is not enabled; enable input on the current image";
    case InputRefusal::capture_not_ready:
      return "Native capture is not ready for input";
    case InputRefusal::queue_full:
      return "Native input queue full; held gesture released";
  }
  return "Invalid native input event";
}

void mirror_set_capture(const MirrorState::Lock& state, bool enabled) {
  MirrorStateFields& fields = *state;
  const auto& owner = state.state().owning_state();
  if (owner) {
    // Only a change reaches the owner, so enabling twice counts as one watcher. The owner's lock
    // ends with this block because mirror_release_input below may need to take it again.
    if (enabled != fields.capture_requested) {
      auto owner_lock = owner->lock();
      MirrorStateFields& owning = *owner_lock;
      if (enabled) {
        ++owning.watchers;
        owning.capture_failed = false;
      } else {
        const std::uint64_t before = owning.watchers;
        if (owning.watchers > 0) --owning.watchers;
        // before includes this viewer. Going from 2 to 1 keeps the frame for the other watcher;
        // going from 1 to 0 drops it unless the owner itself still asks for capture.
        if (owning.capture_failed || (before <= 1 && !owning.capture_requested)) drop_frame(owning);
      }
    }
  } else {
    if (enabled) fields.capture_failed = false;
    if (fields.watchers == 0) drop_frame(fields);
  }
  fields.capture_requested = enabled;
  // Viewers on the session's own state must not end a linked state's control by pausing.
  if (owner || !fields.controller) mirror_release_input(state);
}

// Raises the generation that mirror_take_pending_work compares, which makes the host side cancel a
// held gesture. input_enabled and the controller survive this; mirror_release_input ends them too.
// The owner is reset only while this state controls it.
void mirror_reset_input(const MirrorState::Lock& state) {
  MirrorStateFields& fields = *state;
  if (const auto& owner = state.state().owning_state()) {
    auto owner_lock = owner->lock();
    if (owner_lock->controller == state.state().id()) mirror_reset_input(owner_lock);
  }
  ++fields.reset_generation;
  fields.input_queue.clear();
}

void mirror_release_input(const MirrorState::Lock& state) {
  MirrorStateFields& fields = *state;
  if (const auto& owner = state.state().owning_state()) {
    auto owner_lock = owner->lock();
    if (owner_lock->controller == state.state().id()) mirror_release_input(owner_lock);
  }
  // If this state was the owner's controller, that field is already empty here, so the owner is
  // not reset a second time.
  mirror_reset_input(state);
  fields.input_enabled = false;
  fields.controller.reset();
}

// Giving up control succeeds even for a state that does not hold it. False means control was
// refused, or that there is no owner to control.
bool mirror_take_control(const MirrorState::Lock& state, bool enable) {
  const auto& owner = state.state().owning_state();
  if (!owner) return false;
  const base::Uuid& id = state.state().id();
  auto owner_lock = owner->lock();
  MirrorStateFields& owning = *owner_lock;
  if (!enable) {
    if (owning.controller == id) mirror_release_input(owner_lock);
    return true;
  }
  // Input that is enabled without a controller belongs to the owner's own viewers, and a linked
  // state is refused then just as when another one has control.
  const bool allowed = (!owning.input_enabled || owning.controller == id) && state->capture_requested &&
                       !owning.capture_failed && (owning.capture_requested || owning.watchers > 0) &&
                       owning.latest_frame != nullptr;
  if (!allowed) return false;
  mirror_reset_input(owner_lock);
  owning.input_enabled = true;
  owning.controller = id;
  return true;
}

base::Result<void, InputRefusal> mirror_input_queue_push(const MirrorState::Lock& state, std::uint32_t revision,
                                                         Input event) {
  MirrorStateFields& fields = *state;
  if (!native_input_event_is_valid(event)) return std::unexpected(InputRefusal::invalid_event);
  if (revision != fields.geometry_generation) return std::unexpected(InputRefusal::geometry_changed);
  if (!fields.input_enabled) return std::unexpected(InputRefusal::input_not_enabled);
  if (fields.capture_failed || !(fields.capture_requested || fields.watchers > 0) || !fields.latest_frame) {
    return std::unexpected(InputRefusal::capture_not_ready);
  }
  // Dropping just this event could lose the release of a held button, so the whole queue goes and
  // control ends. The test precedes the merging below, so a full queue refuses a move as well.
  if (fields.input_queue.size() >= kMirrorInputQueueLimit) {
    mirror_release_input(state);
    return std::unexpected(InputRefusal::queue_full);
  }
  const auto is_move = [](const Input& input) {
    const auto* pointer = std::get_if<PointerInput>(&input);
    return pointer != nullptr && pointer->phase == PointerPhase::move;
  };
  // Down, move, move, up is queued as down, the later move, up. Only neighbours merge, so a move
  // does not cross a press or a release.
  if (is_move(event) && !fields.input_queue.empty() && is_move(fields.input_queue.back().event)) {
    fields.input_queue.pop_back();
  }
  fields.input_queue.push_back({revision, std::move(event)});
  return {};
}

}  // namespace brindlex::plugin_host::native_mirror
