/*
 * Delivers pictures of a nested plugin's editor to a mirror and carries input back to it. While
 * the mirror desktop is active, each tick runs the mirror, and NestedEditorSurface opens the
 * editor when needed and keeps a host object for its present container. Otherwise container_tick
 * publishes a background image to the session, and only when the session has asked for a frame.
 * The service methods that take an editor bind the surface to it first, so that a host left from
 * another editor can be noticed and dropped.
 */
#include "brindlex/plugin_host/nested_clap/mirror_service.hpp"

#include <optional>
#include <string>

#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace mirror = native_mirror;

std::string text(std::string_view words) { return std::string(words); }

}  // namespace

// On success host_ is built for the editor's present window; otherwise the error text says what
// was missing. Once host_ matches the open window, further calls return without opening or
// building anything, so capture and inject can call this every time.
base::Result<void, std::string> NestedEditorSurface::require_private() {
  if (!mirror::mirror_desktop_active_flag()) return std::unexpected(text(kNeedsPrivateHosting));
  if (editor_ == nullptr || plugin_ == nullptr) return std::unexpected(text(kEditorUnavailable));
  editor::NestedClapEditor& editor = *editor_;
  if (!editor.window) {
    // A host left from a window that has since closed must go before a new window opens, as it was
    // built on the old container.
    drop_host();
    if (auto opened = editor::nested_clap_editor_open(editor, *plugin_, std::nullopt, 1.0); !opened) {
      return std::unexpected(opened.error().text());
    }
  }
  // A successful open is not taken as proof of a window, because the container is read through
  // this pointer below.
  if (!editor.window) return std::unexpected(text(kEditorUnavailable));
  if (serves_another_editor()) drop_host();  // an editor opened anew
  if (host_) return {};
  mirror::WindowTree* tree = mirror::mirror_desktop_window_tree();
  if (tree == nullptr) return std::unexpected(text(kEditorUnavailable));
  auto delivery = mirror::open_display_input_delivery(*tree);
  if (!delivery) return std::unexpected(delivery.error().text());
  host_ = std::make_unique<mirror::WindowEditorSurface>(*tree, editor.window->container(), std::move(*delivery),
                                                        mirror::WindowEditorSurface::Options{});
  return {};
}

// Also true when no editor is bound or its window is gone, since the host then serves a container
// the editor no longer has. Without a host there is nothing to drop, so the answer is false.
bool NestedEditorSurface::serves_another_editor() const {
  return host_ && (editor_ == nullptr || !editor_->window || host_->container() != editor_->window->container());
}

base::Result<mirror::CapturedImage, mirror::CaptureError> NestedEditorSurface::capture(bool modal) {
  if (auto hosted = require_private(); !hosted) {
    return std::unexpected(mirror::CaptureError::with_detail(mirror::CaptureError::Kind::surface_refused, std::move(hosted.error())));
  }
  return host_->capture(modal);
}

base::Result<void, mirror::InjectionError> NestedEditorSurface::inject(const mirror::Input& event) {
  using mirror::InjectionError;
  // The event is checked before require_private, so that an invalid one is refused without opening
  // an editor as a side effect.
  if (!mirror::native_input_event_is_valid(event)) {
    return std::unexpected(InjectionError{InjectionError::Kind::surface_refused, text(kInvalidImageInput)});
  }
  if (auto hosted = require_private(); !hosted) {
    return std::unexpected(InjectionError{InjectionError::Kind::surface_refused, std::move(hosted.error())});
  }
  return host_->inject(event);
}

void NestedMirrorService::close() {
  // The mirror is detached before session_ is reset, so it is not left attached to a session
  // released here. The editor's input and host go last, through forget_editor.
  mirror_.attach_session(nullptr);
  session_.reset();
  forget_editor();
}

void NestedMirrorService::forget_editor() {
  // The input goes first: its release reaches the editor's windows through the capture state.
  mirror_.forget_editor();
  surface_.drop_host();
}

void NestedMirrorService::set_private_image_capture(bool on) {
  private_image_capture_ = on;
  // Turning capture off also discards the frame already taken, so the mirror does not go on
  // holding a picture from before the switch.
  if (!on) mirror_.drop_last_frame();
}

base::Result<void, std::string> NestedMirrorService::require_private(editor::NestedClapEditor& editor,
                                                                     const clap_plugin_t& plugin) {
  surface_.bind(editor, plugin);
  return surface_.require_private();
}

base::Result<void, std::string> NestedMirrorService::forward_input(editor::NestedClapEditor& editor,
                                                                   const clap_plugin_t& plugin,
                                                                   const mirror::Input& event, std::uint8_t view) {
  surface_.bind(editor, plugin);
  auto applied = mirror_.apply_input(event, view == kMirrorView ? mirror::InputSource::remote : mirror::InputSource::host);
  if (!applied) return std::unexpected(applied.error().text());
  return {};
}

void NestedMirrorService::tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin) {
  surface_.bind(editor, plugin);
  // This comes before the mirror's own tick, so that the tick does not work through a host whose
  // container has gone.
  if (surface_.serves_another_editor()) forget_editor();  // the editor it served is gone
  if (mirror::mirror_desktop_active_flag()) {
    // Capture problems reach the session, which is all that is told of them here.
    (void)mirror_.tick(mirror::HostView{private_image_capture_, std::nullopt}, false);
  } else {
    container_tick(editor, plugin);
  }
}

void NestedMirrorService::container_tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin) {
  if (!session_) {
    return;
  }
  // The pending work is taken before the checks below because standing down has to happen even on
  // a tick without a frame request.
  const editor::MirrorPendingWork work = session_->mirror_take_pending_work();
  // Only privacy that this service switched on is undone here. background_on_demand_ is set solely
  // when a frame request found the editor not private, so an editor made private elsewhere keeps
  // its state when the session stops wanting pictures.
  if (session_->mirror_capture_wanted() == editor::MirrorCaptureWanted::not_wanted && background_on_demand_) {
    editor.private_editor = false;
    background_on_demand_ = false;
    // An editor that a host window shows now stays there, and closes as the user's own does.
    if (editor.window && editor.window->detached()) {
      (void)editor::nested_clap_editor_destroy(editor);  // a plugin without destroy only loses its windows
    }
  }
  if (!work.frame_requested) {
    return;
  }
  if (!editor.private_editor) {
    editor.private_editor = true;
    background_on_demand_ = true;
  }
  // Opening the editor and taking its picture share one result, so a failure of either reaches the
  // session as the same kind of refusal.
  auto captured = [&]() -> base::Result<platform::WindowImage, editor::EditorError> {
    if (!editor.window) {
      if (auto opened = editor::nested_clap_editor_open(editor, plugin, std::nullopt, 1.0); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
    }
    return editor::nested_clap_editor_background_image(editor);
  }();
  // A host window that hides the editor (minimised) fails the capture like any other refusal: a
  // viewer left with the last picture under the old status would take it for the live editor.
  using Refusal = editor::MirrorPublishRefusal;
  base::Result<void, Refusal> published{};
  if (captured) {
    published = session_->mirror_publish_frame(captured->width, captured->height, captured->pixels);
  } else {
    published = std::unexpected(Refusal{Refusal::Kind::refused, captured.error().text()});
  }
  // The order of the test matters: a retry is taken only for an over_budget refusal. If that retry
  // is granted, the session's status stays as it is; if it is not, or if the refusal is of another
  // kind, such as a failed capture, the session is marked as failed.
  if (!published && !(published.error().kind == Refusal::Kind::over_budget && session_->mirror_capture_retry_take())) {
    session_->mirror_capture_failed("DAW editor capture failed: " + published.error().text());
  }
}

}  // namespace brindlex::plugin_host::nested_clap
