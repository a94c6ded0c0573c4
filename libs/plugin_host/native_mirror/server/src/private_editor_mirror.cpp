/*
 * Ties an editor surface to the shared mirror state. Each tick reports the host's focus, applies
 * what remote clients queued, then captures an image for the clients, the host's view or both, in
 * that order, so the image is taken after the input. Host and remote share one input owner, which
 * a pointer press sets and a release clears, and rules_ decides who gives way when they collide.
 * The mirror runs with a session, with a bare state, or with neither, in which case it serves the
 * host's view alone.
 */
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"

#include <utility>
#include <variant>

#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using Refusal = PrivateMirrorError::Kind;

std::unexpected<PrivateMirrorError> refused(Refusal kind) { return std::unexpected(PrivateMirrorError::of(kind)); }

}  // namespace

std::string PrivateMirrorError::text() const {
  switch (kind) {
    case Kind::input: return input.text();
    case Kind::capture: return capture.text();
    case Kind::needs_owner: return std::string(kPrivateEditorNeedsOwner);
    case Kind::window_not_owned: return std::string(kEditorWindowNotOwned);
    case Kind::other_source_editing:
    case Kind::frame_refused:
    case Kind::session: return detail;
  }
  return detail;
}

// clock_ has to be initialised before focus_ and capture_time_, which read it. The destructor
// still calls the surface, so surface must outlive the mirror.
PrivateEditorMirror::PrivateEditorMirror(EditorSurface& surface, const EditorMirrorRules& rules,
                                         std::shared_ptr<const base::MonotonicClock> clock)
    : surface_(surface), rules_(rules), clock_(std::move(clock)), focus_(clock_->now()), capture_time_(clock_->now()) {}

PrivateEditorMirror::~PrivateEditorMirror() {
  // Held buttons and keys go up before the session (and with it the remote clients) ends.
  surface_.release_input();
  session_.reset();
}

void PrivateEditorMirror::attach_session(std::unique_ptr<MirrorSession> session) {
  session_ = std::move(session);
  state_ = session_ ? session_->state() : nullptr;
  // timing_ points into the session, so it has to be set again whenever session_ changes. A null
  // session detaches the state and falls back to own_timing_.
  timing_ = session_ ? &session_->capture_timing() : &own_timing_;
}

void PrivateEditorMirror::attach_state(std::shared_ptr<MirrorState> state, MirrorCaptureTiming timing) {
  session_.reset();
  state_ = std::move(state);
  own_timing_ = timing;
  timing_ = &own_timing_;
}

void PrivateEditorMirror::release_to_nobody() {
  surface_.release_input();
  owner_ = InputOwner::nobody;
}

void PrivateEditorMirror::reset() {
  release_to_nobody();
  surface_.reset_geometry();
  last_frame_.reset();
  if (!state_) return;
  mirror_request_fresh_frame(*state_);
  // A published frame is at least 1 wide, so a stored 0 makes the next one count as new geometry
  // even at an unchanged size. Input aimed at the older image is then refused.
  timing_->last_width = 0;
  timing_->last_height = 0;
}

// Unlike reset, this leaves the surface geometry and the shared state as they are.
void PrivateEditorMirror::forget_editor() {
  release_to_nobody();
  last_frame_.reset();
}

base::Result<void, PrivateMirrorError> PrivateEditorMirror::apply_input(const Input& event, InputSource source) {
  // The cast needs InputOwner and InputSource to use equal numbers for host and remote.
  const auto source_owner = static_cast<InputOwner>(source);
  if (std::holds_alternative<CancelInput>(event)) {
    // A cancel from the side that does not hold the gesture changes nothing, yet counts as
    // success.
    if (owner_ == InputOwner::nobody || owner_ == source_owner) release_to_nobody();
    return {};
  }
  if (rules_.host_takes_over && source == InputSource::host && owner_ == InputOwner::remote) {
    release_to_nobody();
  } else if (owner_ != InputOwner::nobody && owner_ != source_owner) {
    return std::unexpected(PrivateMirrorError::of(Refusal::other_source_editing, std::string(rules_.other_source_editing)));
  }
  if (auto injected = surface_.inject(event); !injected) {
    if (rules_.failed_injection_releases) release_to_nobody();
    return std::unexpected(PrivateMirrorError::of_input(std::move(injected.error())));
  }
  if (const auto* pointer = std::get_if<PointerInput>(&event)) {
    // Ownership spans press to release. After a remote press, host input is refused or takes over,
    // as rules_ says, until the remote release. Events other than pointer presses do not claim
    // ownership.
    if (pointer->phase == PointerPhase::down || pointer->phase == PointerPhase::double_click) {
      owner_ = source_owner;
    } else if (pointer->phase == PointerPhase::up) {
      owner_ = InputOwner::nobody;
    }
  }
  return {};
}

void PrivateEditorMirror::sample_owner_status(HostFocus focused) {
  if (auto status = focus_.sample(focused, now()); status && state_) mirror_set_owner_status(*state_, *status);
}

bool PrivateEditorMirror::take_pending_work() {
  // Without a state nothing is ever due, which is why captured may use state_ unchecked when due
  // is true.
  if (!state_) return false;
  MirrorPendingWork work = mirror_take_pending_work(*state_, *timing_, now());
  // Comes before the new events, so a gesture begun before the reset is let go before they are
  // applied.
  if (work.reset_changed) (void)apply_input(CancelInput{}, InputSource::remote);
  if (work.input.empty()) return work.capture_due;
  const std::uint32_t generation = mirror_geometry_generation(*state_);
  for (const MirrorInputEntry& entry : work.input) {
    std::optional<std::string> stop;
    if (entry.revision != generation) {
      stop = std::string(rules_.queued_geometry_changed);
    } else if (auto applied = apply_input(entry.event, InputSource::remote); !applied) {
      stop = applied.error().text();  // the remote client is told why
    }
    if (stop) {
      (void)apply_input(CancelInput{}, InputSource::remote);
      // This also clears whatever clients queued after the work was taken, and they must enable
      // input again.
      mirror_stop_input(*state_, *stop);
      break;  // the rest was aimed at what this one failed on
    }
  }
  return work.capture_due;
}

base::Result<void, PrivateMirrorError> PrivateEditorMirror::tick(HostView view, bool modal) {
  // Hidden counts as not focused, whatever the host reports.
  if (view.focus) sample_owner_status(view.shown ? *view.focus : HostFocus::no);
  const bool due = take_pending_work();

  // A capture is due for the clients, or for the host's view at most every 66 ms.
  if (!due && !view.shown) {
    last_frame_.reset();
    return {};
  }
  // A capture that is due for the clients skips this limit but restarts it, so the host's view
  // shares that image instead of causing another one right after.
  if (!due && now() - capture_time_ < kHostCaptureInterval) return {};
  capture_time_ = now();
  auto image = surface_.capture(modal);
  if (!image) return capture_failed(due, image.error());
  return captured(view, due, std::move(*image));
}

base::Result<void, PrivateMirrorError> PrivateEditorMirror::captured(HostView view, bool due, CapturedImage image) {
  last_error_.clear();
  stale_since_.reset();
  base::Result<void, PrivateMirrorError> published{};
  if (due) {
    // Publishing copies the pixels, so it must come before they are moved into last_frame_. A
    // refused frame is returned as an error, but the host's view is still updated.
    if (auto sent = mirror_publish_frame(*state_, *timing_, image.width, image.height, image.rgba); !sent) {
      if (rules_.refused_frame_fails_capture) mirror_capture_failed(*state_, sent.error().text());
      published = std::unexpected(PrivateMirrorError::of(Refusal::frame_refused, sent.error().text()));
    }
  }
  if (view.shown) {
    last_frame_ = MirrorLastFrame{image.width, image.height, std::move(image.rgba)};
  } else {
    last_frame_.reset();
  }
  return published;
}

base::Result<void, PrivateMirrorError> PrivateEditorMirror::capture_failed(bool due, const CaptureError& failure) {
  if (!rules_.host_view_kept_on_failure) last_frame_.reset();
  const std::string error = failure.text();
  last_error_ = error;
  if (!state_) return std::unexpected(PrivateMirrorError::of_capture(failure));  // nobody to tell
  if (failure.kind == CaptureError::Kind::waiting_for_first_paint) {
    mirror_request_fresh_frame(*state_);
    return {};
  }
  // A host that renders the editor itself gets two seconds to hand in a fitting image again.
  if (failure.owned_surface_problem()) {
    // The clock starts at the first such failure and a successful capture clears it. With the
    // problem first seen at 10.0 s, a failure at 11.9 s only asks for a fresh frame and one at
    // 12.0 s goes on to the handling below. Input is released once, at the start.
    if (!stale_since_) {
      stale_since_ = now();
      release_to_nobody();
    }
    if (now() - *stale_since_ < kSurfaceStaleGrace) {
      mirror_request_fresh_frame(*state_);
      return std::unexpected(PrivateMirrorError::of_capture(failure));
    }
  }
  // Taking a retry uses it up, so it is asked for only when the failure is over_budget. Two such
  // failures without a published frame or a reset between them are tolerated, and the third marks
  // the capture as failed.
  if ((due || rules_.host_view_failures_reported) &&
      !(failure.kind == CaptureError::Kind::over_budget && mirror_capture_retry_take(*timing_, now()))) {
    mirror_capture_failed(*state_, std::string(rules_.capture_failure_prefix) + error);
  }
  return std::unexpected(PrivateMirrorError::of_capture(failure));
}

bool PrivateEditorMirror::owns_message(WindowId window, std::uint32_t message) const {
  return is_pointer_message(message) && surface_.pointer_injected() && surface_.owns_window(window);
}

base::Result<DesktopEditorMirror, PrivateMirrorError> private_editor_mirror_open(
    WindowId window, const PrivateEditorSessionParameters& parameters, bool has_surface_adapter, bool deferred_input) {
  if (!native_owner_is_recorded() || !mirror_desktop_active_flag()) return refused(Refusal::needs_owner);
  WindowTree* tree = mirror_desktop_window_tree();
  if (tree == nullptr) return refused(Refusal::needs_owner);
  if (window == 0 || !tree->exists(window) || !tree->of_this_thread_and_process(window)) {
    return refused(Refusal::window_not_owned);
  }
  // Opened before the session, so a failure here leaves no session to end.
  auto delivery = open_display_input_delivery(*tree);
  if (!delivery) return std::unexpected(PrivateMirrorError::of_input(std::move(delivery.error())));
  auto session = mirror_start_daw_mirror_session(parameters.runtime_directory, parameters.label, parameters.source,
                                                 parameters.instance, parameters.kind);
  if (!session) return std::unexpected(PrivateMirrorError::of(Refusal::session, session.error().text()));
  WindowEditorSurface::Options options;
  options.has_surface_adapter = has_surface_adapter;
  options.deferred_input = deferred_input;
  DesktopEditorMirror made;
  made.surface = std::make_unique<WindowEditorSurface>(*tree, window, std::move(*delivery), std::move(options));
  // The surface lives on the heap, so the reference the mirror keeps stays valid when made is
  // moved to the caller.
  WindowEditorSurface& surface = *made.surface;
  made.mirror = std::make_unique<PrivateEditorMirror>(surface, kVst3EditorMirror, surface.clock());
  made.mirror->attach_session(std::move(*session));
  return made;
}

}  // namespace brindlex::plugin_host::native_mirror
