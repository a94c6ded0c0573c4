#include "brindlex/plugin_host/nested_clap/mirror_service.hpp"

#include <optional>
#include <string>
#include <variant>

#include "brindlex/plugin_host/native_mirror/host_focus.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace mirror = native_mirror;

std::string text(std::string_view words) { return std::string(words); }

}  // namespace

void NestedMirrorService::close() {
  desktop_session_.reset();
  session_.reset();
  drop_host();
  image_.reset();
}

void NestedMirrorService::drop_host() {
  // The input goes first: its release reaches the editor's windows through the capture state.
  if (host_) host_->input.reset();
  host_.reset();
  input_owner_ = 2;
}

void NestedMirrorService::set_private_image_capture(bool on) {
  private_image_capture_ = on;
  if (!on) image_.reset();
}

base::Result<void, std::string> NestedMirrorService::require_private(editor::NestedClapEditor& editor,
                                                                     const clap_plugin_t& plugin) {
  if (!mirror::mirror_desktop_active_flag()) return std::unexpected(text(kNeedsPrivateHosting));
  if (!editor.window) {
    drop_host();
    if (auto opened = editor::nested_clap_editor_open(editor, plugin, std::nullopt, 1.0); !opened) {
      return std::unexpected(opened.error().text());
    }
  }
  if (!editor.window) return std::unexpected(text(kEditorUnavailable));
  const mirror::WindowId container = editor.window->container();
  if (host_ && host_->capture->container() != container) drop_host();  // an editor opened anew
  if (!host_) {
    mirror::WindowTree* tree = mirror::mirror_desktop_window_tree();
    if (tree == nullptr) return std::unexpected(text(kEditorUnavailable));
    auto delivery = mirror::open_display_input_delivery(*tree);
    if (!delivery) return std::unexpected(std::move(delivery.error()));
    PrivateHost made;
    made.capture = std::make_unique<mirror::MirrorCaptureState>(*tree, container);
    made.delivery = std::move(*delivery);
    made.input = std::make_unique<mirror::PrivateEditorInput>(*made.capture, *made.delivery);
    host_ = std::move(made);
  }
  return {};
}

base::Result<void, std::string> NestedMirrorService::forward_input(editor::NestedClapEditor& editor,
                                                                   const clap_plugin_t& plugin,
                                                                   const mirror::Input& event, std::uint8_t view) {
  const bool may_act = input_owner_ == 2 || input_owner_ == view;
  if (std::holds_alternative<mirror::CancelInput>(event)) {
    if (may_act) {
      if (host_) host_->input->release();
      input_owner_ = 2;
    }
    return {};
  }
  if (!may_act) return std::unexpected(text(kOtherViewDragging));
  if (!mirror::native_input_event_is_valid(event)) return std::unexpected(text(kInvalidImageInput));
  if (auto hosted = require_private(editor, plugin); !hosted) return hosted;
  if (auto injected = host_->input->inject(event); !injected) return injected;
  if (const auto* pointer = std::get_if<mirror::PointerInput>(&event)) {
    if (pointer->phase == mirror::PointerPhase::down || pointer->phase == mirror::PointerPhase::double_click) {
      input_owner_ = view;
    } else if (pointer->phase == mirror::PointerPhase::up) {
      input_owner_ = 2;
    }
  }
  return {};
}

bool NestedMirrorService::owns_message(mirror::WindowId window, std::uint32_t message) const {
  return host_ && mirror::is_pointer_message(message) && host_->input->pointer_injected() &&
         mirror::mirror_window_is_editor_owned(*host_->capture, window);
}

void NestedMirrorService::tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin, Clock::time_point now) {
  if (host_ && (!editor.window || host_->capture->container() != editor.window->container())) {
    drop_host();  // the editor it served is gone
    image_.reset();
  }
  if (mirror::mirror_desktop_active_flag()) {
    desktop_tick(editor, plugin, now);
  } else {
    container_tick(editor, plugin);
  }
}

void NestedMirrorService::desktop_tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin,
                                       Clock::time_point now) {
  bool frame_due = false;
  if (desktop_session_) {
    mirror::MirrorPendingWork work = mirror::mirror_take_pending_work(*desktop_session_, now);
    if (work.reset_changed) (void)forward_input(editor, plugin, mirror::CancelInput{}, kMirrorView);
    if (!work.input.empty()) {
      const std::uint32_t generation = mirror::mirror_geometry_generation(*desktop_session_);
      for (const mirror::MirrorInputEntry& entry : work.input) {
        std::optional<std::string> stop;
        if (entry.revision != generation) {
          stop = text(kDisplayedGeometryChanged);
        } else if (auto forwarded = forward_input(editor, plugin, entry.event, kMirrorView); !forwarded) {
          stop = std::move(forwarded.error());
        }
        if (stop) {
          (void)forward_input(editor, plugin, mirror::CancelInput{}, kMirrorView);
          mirror::mirror_stop_input(*desktop_session_->state(), *stop);
          break;
        }
      }
    }
    frame_due = work.capture_due;
  }
  if (frame_due) {
    capture(editor, plugin, now, true);
  } else if (private_image_capture_ && (!last_capture_ || now - *last_capture_ >= kPrivateImageInterval)) {
    capture(editor, plugin, now, false);
  }
}

void NestedMirrorService::capture(editor::NestedClapEditor& editor, const clap_plugin_t& plugin, Clock::time_point now,
                                  bool for_mirror) {
  last_capture_ = now;
  base::Result<mirror::CapturedImage, std::string> captured = [&]() -> base::Result<mirror::CapturedImage, std::string> {
    if (auto hosted = require_private(editor, plugin); !hosted) return std::unexpected(std::move(hosted.error()));
    return mirror::mirror_capture_editor_window(*host_->capture, nullptr, false);
  }();
  if (captured) {
    if (for_mirror && desktop_session_) {
      if (auto published = mirror::mirror_publish_frame(*desktop_session_, captured->width, captured->height,
                                                         captured->rgba);
          !published) {
        mirror::mirror_capture_failed(*desktop_session_->state(), published.error());
      }
    }
    if (private_image_capture_) image_ = std::move(*captured);
    return;
  }
  if (!desktop_session_) return;  // nobody to tell
  const std::string& error = captured.error();
  if (error == mirror::kCaptureOverBudget && mirror::mirror_capture_retry_take(*desktop_session_, now)) return;
  if (error == mirror::kWaitingForFirstPaint) {
    mirror::mirror_request_fresh_frame(*desktop_session_->state());
    return;
  }
  mirror::mirror_capture_failed(*desktop_session_->state(), "DAW editor capture failed: " + error);
}

void NestedMirrorService::container_tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin) {
  if (!session_) {
    return;
  }
  const editor::MirrorPendingWork work = session_->mirror_take_pending_work();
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
  auto captured = [&]() -> base::Result<platform::WindowImage, editor::EditorError> {
    if (!editor.window) {
      if (auto opened = editor::nested_clap_editor_open(editor, plugin, std::nullopt, 1.0); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
    }
    return editor::nested_clap_editor_background_image(editor);
  }();
  // A host window that hides the editor for a while (minimised) is no failure: the next due frame
  // tries again.
  if (!captured && captured.error().kind == editor::EditorError::Kind::capture_not_shown) return;
  base::Result<void, std::string> published{};
  if (captured) {
    published = session_->mirror_publish_frame(captured->width, captured->height, captured->pixels);
  } else {
    published = std::unexpected(captured.error().text());
  }
  if (!published && !(published.error() == mirror::kCaptureOverBudget && session_->mirror_capture_retry_take())) {
    session_->mirror_capture_failed("DAW editor capture failed: " + published.error());
  }
}

}  // namespace brindlex::plugin_host::nested_clap
