/*
 * Starts one worker thread per lane and serves what they leave in the shared state to the callers:
 * status, frames and audio windows. The workers and this object meet only in LaneShared, through
 * its mutex, its atomic switches and its wake events. Input takes another path: it is checked
 * against the stored frame and then sent over a separate connection to the owned editor, opened on
 * demand and guarded by its own mutex. Where both mutexes are held, the owned editor's is taken
 * first and the state's second.
 */
#include "brindlex/native_media/native_media.hpp"

#include <variant>

#include "brindlex/platform/thread_name.hpp"
#include "brindlex/remote_relay/media_records.hpp"

namespace brindlex::native_media {

NativeMedia::NativeMedia(remote_relay::NativeMediaConfig config, remote_relay::EditorIdentity identity,
                         std::shared_ptr<LaneShared> shared)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      place_{std::filesystem::path(config_.runtime_directory), config_.process_id},
      shared_(std::move(shared)) {}

// Checks the configuration, then creates the wake events, then the threads, so a refused
// configuration leaves nothing to undo.
base::Result<std::unique_ptr<NativeMedia>, NativeMediaError> NativeMedia::start(
    remote_relay::NativeMediaConfig config, remote_relay::EditorIdentity identity,
    std::shared_ptr<const base::MonotonicClock> clock) {
  // The identity must name the same process as the configuration, and a process id of 0 is
  // refused.
  if (!std::filesystem::path(config.runtime_directory).is_absolute() || config.process_id == 0 ||
      !remote_relay::editor_identity_is_valid(identity) || identity.process_id != config.process_id) {
    return std::unexpected(native_media_unavailable());
  }
  auto frame_event = platform::WakeEvent::make();
  auto image_event = platform::WakeEvent::make();
  auto audio_event = platform::WakeEvent::make();
  for (const auto* made : {&frame_event, &image_event, &audio_event}) {
    if (!*made) return std::unexpected(NativeMediaError::of_system({"wake event", made->error().code}));
  }
  auto shared = std::make_shared<LaneShared>(std::move(*frame_event), std::move(*image_event), std::move(*audio_event),
                                             std::move(clock));
  std::unique_ptr<NativeMedia> media(new NativeMedia(std::move(config), std::move(identity), std::move(shared)));
  for (const Lane lane : {Lane::image, Lane::audio}) {
    auto worker = platform::start_named_thread(
        lane == Lane::image ? "share-image" : "share-audio",
        [place = media->place_, identity = media->identity_, shared = media->shared_, lane] {
          native_media_worker(place, identity, shared, lane);
        });
    // The handle's destructor stops and joins a worker already started.
    if (!worker) return std::unexpected(NativeMediaError::of_system({"start thread", worker.error().code}));
    media->workers_.push_back(std::move(*worker));
  }
  return media;
}

NativeMedia::~NativeMedia() {
  // The workers end first; the owned editor is not used by them and can be closed afterwards.
  stop_workers();
  close_owned_editor();
}

void NativeMedia::stop_workers() {
  // The flag is set before the signals so that a woken worker finds it. Both lanes are signalled
  // before the first join, so they wind down side by side instead of one after the other.
  shared_->stop.store(true, std::memory_order_relaxed);
  shared_->image_changed.signal();
  shared_->audio_changed.signal();
  for (std::jthread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // With the list empty, a second call finds nothing to join.
  workers_.clear();
}

json::Value NativeMedia::status() const {
  std::lock_guard lock(shared_->state.mutex);
  return status_of(shared_->state);
}

std::optional<NativeAudioWindow> NativeMedia::audio_window(std::uint64_t after) const {
  std::lock_guard lock(shared_->state.mutex);
  return audio_window_of(shared_->state, after, shared_->clock->now());
}

// Serves a frame and, on the way, keeps the owned editor alive: requests for frames are what
// trigger its heartbeat when no input has been accepted for a while.
std::optional<remote_relay::FrameDelta> NativeMedia::editor_frame(std::uint32_t acknowledged, std::uint32_t max_width) {
  {
    // A busy slot means an exchange with the editor is in progress, which keeps it alive anyway;
    // waiting for it would stall every guest's frames.
    std::unique_lock slot(owned_mutex_, std::try_to_lock);
    // owned_ may be read only once the slot is held, so that test must come first.
    if (slot.owns_lock() && owned_ && shared_->clock->now() - owned_->last_acceptance > kOwnedEditorHeartbeatAfter) {
      json::Value heartbeat = json::Value::object();
      heartbeat.set("type", "heartbeat");
      if (!owned_editor_send(*owned_, heartbeat, *shared_->clock)) {
        // A failed heartbeat drops the connection but not the request; the next input connects
        // again.
        owned_->close();
        owned_.reset();
      }
    }
  }
  std::lock_guard lock(shared_->state.mutex);
  return frame_delta_of(shared_->state, acknowledged, max_width, shared_->clock->now());
}

std::uint64_t NativeMedia::audio_sequence() const {
  std::lock_guard lock(shared_->state.mutex);
  return shared_->state.audio_sequence;
}

std::uint32_t NativeMedia::generation() const {
  std::lock_guard lock(shared_->state.mutex);
  // 0 stands for no frame; send_input refuses input in that state whatever number it is given.
  return shared_->state.frame ? shared_->state.frame->geometry : 0;
}

void NativeMedia::set_image_enabled(bool on) {
  // The exchange returns the old value, so setting the switch to what it already is wakes nobody.
  if (shared_->image_enabled.exchange(on, std::memory_order_relaxed) != on) shared_->image_changed.signal();
  if (on) return;
  std::lock_guard lock(shared_->state.mutex);
  // Dropped here as well as by the worker, so callers stop getting the picture before the session
  // has wound down.
  shared_->state.frame.reset();
}

void NativeMedia::set_audio_enabled(bool on) {
  if (shared_->audio_enabled.exchange(on, std::memory_order_relaxed) != on) shared_->audio_changed.signal();
  if (on) return;
  std::lock_guard lock(shared_->state.mutex);
  shared_->state.audio.clear();
}

std::optional<remote_relay::PcmAudioRecord> NativeMedia::audio_after(std::uint64_t cursor) {
  auto window = audio_window(cursor);
  if (!window) return std::nullopt;
  // The window is already a copy of the queued chunks, so moving its samples out leaves the queue
  // intact for other readers.
  return remote_relay::PcmAudioRecord{window->instance, window->runtime, window->sequence, window->start, window->age,
                                      std::move(window->samples)};
}

void NativeMedia::set_input_status(const char* word) {
  std::lock_guard lock(shared_->state.mutex);
  shared_->state.input_status = word;
}

void NativeMedia::close_owned_editor() {
  std::lock_guard slot(owned_mutex_);
  if (owned_) {
    owned_->close();
    owned_.reset();
  }
}

// Forwards one event to the owned editor and waits for its acceptance. The input status word
// records the last step reached, so after a failure it shows where the input stopped.
base::Result<void, NativeMediaError> NativeMedia::send_input(const remote_relay::NativeEvent& event,
                                                          std::uint32_t generation) {
  set_input_status("validate_image");
  // An unacceptable event also closes the owned editor, just as Cancel does below; Cancel,
  // however, counts as success.
  if (!remote_relay::native_event_acceptable(event)) {
    close_owned_editor();
    return std::unexpected(native_media_unavailable());
  }
  if (std::holds_alternative<remote_relay::native_event::Cancel>(event)) {
    close_owned_editor();
    return {};
  }
  std::optional<InputTarget> target;
  {
    std::lock_guard lock(shared_->state.mutex);
    // The target is copied under the state mutex, which is released before the network exchange,
    // so the workers and readers are not held up by it.
    target = input_target_of(shared_->state, generation, shared_->clock->now());
  }
  if (!target) return std::unexpected(native_media_unavailable());
  const json::Value& binding = target->binding;
  const std::uint32_t revision = target->revision;
  std::lock_guard slot(owned_mutex_);
  // The picture now belongs to another endpoint than the open connection. This input fails, and
  // the next one starts a connection with the new binding.
  if (owned_ && owned_->binding != binding) {
    owned_->close();
    owned_.reset();
    return std::unexpected(native_media_unavailable());
  }
  if (!owned_) {
    set_input_status("connect_owned_editor");
    auto connected = connect_owned_editor(place_, binding, *shared_->clock);
    if (!connected) return std::unexpected(connected.error());
    owned_ = std::move(*connected);
  }
  set_input_status("dispatch_owned_editor");
  json::Value message = json::Value::object();
  message.set("event", native_event_json(event));
  message.set("revision", revision);
  message.set("type", "input");
  // After a failure the connection is dropped: a late answer left on it could be taken for the
  // answer to the next message.
  if (auto sent = owned_editor_send(*owned_, message, *shared_->clock); !sent) {
    owned_->close();
    owned_.reset();
    return sent;
  }
  set_input_status("accepted");
  return {};
}

}  // namespace brindlex::native_media
