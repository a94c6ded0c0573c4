/*
 * Runs the mirror of one editor window from the host's tick: focus is reported, queued remote
 * input is injected, and an image is captured from the window or from a surface handed in through
 * submit_owned_surface. The image goes to clients through the shared state and to the host through
 * last_frame_. Errors travel as strings and are told apart by their text. owner_ lets the host
 * interrupt a remote gesture, while remote input is refused during a host gesture.
 */
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

std::string text(std::string_view words) { return std::string(words); }

// Compares the whole text, so a prefix or other wording added to one of these errors would end the
// grace period that tick gives them.
bool is_surface_problem(std::string_view error) {
  return error == kSurfaceMismatch || error == kSurfaceStale || error == kWaitingForSurface;
}

}  // namespace

// input_ is built from capture_ and *delivery_, so both members have to be initialised earlier and
// delivery must not be null. The two constructors below run this one first and then supply the
// state that reset and tick need.
PrivateEditorMirror::PrivateEditorMirror(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery,
                                         Options options)
    : delivery_(std::move(delivery)),
      capture_(tree, window, std::move(options.capture)),
      input_(capture_, *delivery_),
      focus_(capture_.now()),
      has_surface_adapter_(options.has_surface_adapter) {
  if (options.deferred_input) input_.enable_deferred();
  capture_time_ = now();
}

PrivateEditorMirror::PrivateEditorMirror(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery,
                                         std::unique_ptr<MirrorSession> session, Options options)
    : PrivateEditorMirror(tree, window, std::move(delivery), std::move(options)) {
  session_ = std::move(session);
  state_ = session_->state();
  // Points into the session, so session_ has to stay in place for as long as timing_ is used.
  timing_ = &session_->capture_timing();
}

PrivateEditorMirror::PrivateEditorMirror(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery,
                                         std::shared_ptr<MirrorState> state, MirrorCaptureTiming timing,
                                         Options options)
    : PrivateEditorMirror(tree, window, std::move(delivery), std::move(options)) {
  state_ = std::move(state);
  own_timing_ = timing;
}

PrivateEditorMirror::~PrivateEditorMirror() {
  // Held buttons and keys go up before the session (and with it the remote clients) ends.
  input_.release();
  session_.reset();
}

void PrivateEditorMirror::release_to_nobody() {
  input_.release();
  owner_ = InputOwner::nobody;
}

void PrivateEditorMirror::reset() {
  release_to_nobody();
  capture_.reset();
  last_frame_.reset();
  mirror_request_fresh_frame(*state_);
  // Zero matches no published size, so the next frame raises the geometry generation even if the
  // editor kept its size, and input has to be enabled again.
  timing_->last_width = 0;
  timing_->last_height = 0;
}

base::Result<void, std::string> PrivateEditorMirror::submit_owned_surface(WindowId window, std::uint32_t width,
                                                                          std::uint32_t height,
                                                                          std::span<const std::uint8_t> pixels,
                                                                          std::chrono::nanoseconds age) {
  if (!has_surface_adapter_) return std::unexpected(text(kNoSurfaceAdapter));
  if (auto fits = mirror_check_owned_surface(capture_, window, width, height, pixels.size()); !fits) return fits;
  // The checks come before surface_ is touched, so a refused image leaves the last accepted one in
  // use. An age of exactly one second still passes.
  if (age > std::chrono::seconds(1)) return std::unexpected(text(kOwnedSurfaceStale));
  if (!surface_) surface_.emplace();
  surface_->pixels.assign(pixels.begin(), pixels.end());  // the previous buffer is reused
  // Turns the age into a time on the mirror's own clock: an image 200 ms old that is handed in at
  // 5.0 s is recorded as captured at 4.8 s.
  surface_->captured_at = now() - age;
  surface_->window = window;
  surface_->width = width;
  surface_->height = height;
  return {};
}

base::Result<void, std::string> PrivateEditorMirror::apply_input(const Input& event, InputSource source) {
  const auto source_owner = static_cast<InputOwner>(source);
  if (std::holds_alternative<CancelInput>(event)) {
    // The side that is not editing cannot end the other's gesture; its cancel is accepted without
    // effect.
    if (owner_ == InputOwner::nobody || owner_ == source_owner) release_to_nobody();
    return {};
  }
  if (source == InputSource::host && owner_ == InputOwner::remote) {
    release_to_nobody();  // the host takes over
  } else if (owner_ != InputOwner::nobody && owner_ != source_owner) {
    return std::unexpected(text(kHostIsEditing));
  }
  if (auto injected = input_.inject(event); !injected) {
    // A failed event may fall between a press and its release, so held input is let go, whichever
    // side owned it.
    release_to_nobody();
    return injected;
  }
  if (const auto* pointer = std::get_if<PointerInput>(&event)) {
    // A press or double click claims the editor until a pointer release. Moves and events of other
    // kinds pass without claiming it, so between gestures both sides may send them.
    if (pointer->phase == PointerPhase::down || pointer->phase == PointerPhase::double_click) {
      owner_ = source_owner;
    } else if (pointer->phase == PointerPhase::up) {
      owner_ = InputOwner::nobody;
    }
  }
  return {};
}

void PrivateEditorMirror::sample_owner_status(HostFocus focused) {
  if (auto status = focus_.sample(focused, now())) mirror_set_owner_status(*state_, *status);
}

base::Result<void, std::string> PrivateEditorMirror::tick(std::uint8_t host_visible, HostFocus host_focus, bool modal) {
  // 1 to 3: the host's focus for the mirror's owner.
  host_visible_ = host_visible;
  sample_owner_status(host_visible != 0 ? host_focus : HostFocus::no);

  // 4 to 6: what remote clients queued.
  MirrorPendingWork work = mirror_take_pending_work(*state_, *timing_, now());
  // The old gesture is cancelled before the events taken in the same call are injected.
  if (work.reset_changed) (void)apply_input(CancelInput{}, InputSource::remote);
  if (!work.input.empty()) {
    const std::uint32_t generation = mirror_geometry_generation(*state_);
    for (const MirrorInputEntry& entry : work.input) {
      std::optional<std::string> stop;
      // An entry carries the geometry its client saw. Once the size has changed its target is
      // uncertain, so it is not injected and remote input stops with a reason.
      if (entry.revision != generation) {
        stop = text(kQueuedGeometryChanged);
      } else if (auto applied = apply_input(entry.event, InputSource::remote); !applied) {
        stop = std::move(applied.error());
      }
      if (stop) {
        (void)apply_input(CancelInput{}, InputSource::remote);
        mirror_stop_input(*state_, *stop);
        break;  // the rest was aimed at what this one failed on
      }
    }
  }

  // 7: a capture is due for the clients, or for the host's view at most every 66 ms.
  const bool due = work.capture_due;
  if (!due && host_visible == 0) {
    last_frame_.reset();
    return {};
  }
  if (!due && now() - capture_time_ < kHostCaptureInterval) return {};

  // 8.
  capture_time_ = now();
  // This error stands when an adapter is in use but no surface has been handed in yet. It counts
  // as a surface problem, so the grace period below covers it.
  base::Result<CapturedImage, std::string> captured = std::unexpected(text(kWaitingForSurface));
  if (has_surface_adapter_) {
    if (surface_) {
      const OwnedSurface surface{surface_->window, surface_->width, surface_->height, surface_->pixels,
                                 surface_->captured_at};
      captured = mirror_capture_editor_window(capture_, &surface, modal);
    }
  } else {
    captured = mirror_capture_editor_window(capture_, nullptr, modal);
  }

  // 9.
  if (captured) {
    last_error_.clear();
    stale_since_.reset();
    base::Result<void, std::string> published{};
    // Publishing copies the pixels, so it must run before they are moved into last_frame_. If the
    // frame is refused, the host's view still gets the image and the refusal is returned.
    if (due) published = mirror_publish_frame(*state_, *timing_, captured->width, captured->height, captured->rgba);
    if (host_visible != 0) {
      last_frame_ = MirrorLastFrame{captured->width, captured->height, std::move(captured->rgba)};
    } else {
      last_frame_.reset();
    }
    return published;
  }

  // 10.
  last_frame_.reset();
  last_error_ = captured.error();
  // A reference to the member, so last_error_ must not change before the returns below have used
  // it.
  const std::string& error = last_error_;
  // An editor that has not painted yet is no failure: the tick succeeds, the clients see a waiting
  // status, and no retry is used up.
  if (error == kWaitingForFirstPaint) {
    mirror_request_fresh_frame(*state_);
    return {};
  }
  if (has_surface_adapter_ && is_surface_problem(error)) {
    if (!stale_since_) {
      stale_since_ = now();
      release_to_nobody();
    }
    // Measured from the first failure, not the latest, and cleared by a successful capture. Until
    // the grace period ends the state is only asked for a fresh frame; after that a due capture
    // can be marked as failed.
    if (now() - *stale_since_ < kSurfaceStaleGrace) {
      mirror_request_fresh_frame(*state_);
      return std::unexpected(error);
    }
  }
  // The comparison comes first because mirror_capture_retry_take spends a retry. The first two
  // over-budget failures wait a second each, and the third marks the capture as failed. A failure
  // seen only by the host's view is returned but not told to clients.
  if (due && !(error == kCaptureOverBudget && mirror_capture_retry_take(*timing_, now()))) {
    mirror_capture_failed(*state_, error);
  }
  return std::unexpected(error);
}

bool PrivateEditorMirror::owns_message(WindowId window, std::uint32_t message) const {
  // Pointer messages count as the mirror's own only while a pointer is injected, and the window is
  // looked up last, after both other tests have passed.
  return is_pointer_message(message) && input_.pointer_injected() && mirror_window_is_editor_owned(capture_, window);
}

base::Result<std::unique_ptr<PrivateEditorMirror>, std::string> private_editor_mirror_open(
    WindowId window, const PrivateEditorSessionParameters& parameters, bool has_surface_adapter, bool deferred_input) {
  if (!native_owner_is_recorded() || !mirror_desktop_active_flag()) return std::unexpected(text(kPrivateEditorNeedsOwner));
  WindowTree* tree = mirror_desktop_window_tree();
  if (tree == nullptr) return std::unexpected(text(kPrivateEditorNeedsOwner));
  // Zero is refused before the tree is asked. The window must also belong to the calling thread
  // and process.
  if (window == 0 || !tree->exists(window) || !tree->of_this_thread_and_process(window)) {
    return std::unexpected(text(kEditorWindowNotOwned));
  }
  // The session is started last, so an earlier failure returns with no session running.
  auto delivery = open_display_input_delivery(*tree);
  if (!delivery) return std::unexpected(std::move(delivery.error()));
  auto session = mirror_start_daw_mirror_session(parameters.runtime_directory, parameters.label, parameters.source,
                                                 parameters.instance, parameters.kind);
  if (!session) return std::unexpected(std::move(session.error()));
  PrivateEditorMirror::Options options;
  options.has_surface_adapter = has_surface_adapter;
  options.deferred_input = deferred_input;
  return std::make_unique<PrivateEditorMirror>(*tree, window, std::move(*delivery), std::move(*session),
                                               std::move(options));
}

}  // namespace brindlex::plugin_host::native_mirror
