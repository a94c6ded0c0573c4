#pragma once
// The nested instance's editor-mirror concern, in two forms.
//
// On the isolated mirror desktop (brindlex-native-host's hosting thread) the editor is hosted
// privately: remote clients' input is forwarded into it, it is captured for the session's viewers
// and, while private image capture is on, for the instance's own editor image (what the native
// host publishes to Brindlex). That is the private editor mirror both plugin kinds share, here
// over the nested instance's editor and with the CLAP kind's rules.
//
// Elsewhere the session is a read-only container mirror: while its viewers want frames a
// background editor is opened and captured for them, and it is destroyed once nobody wants any.

#include <clap/clap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/editor/editor.hpp"
#include "brindlex/plugin_host/editor/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"
#include "brindlex/plugin_host/native_mirror/window_editor_surface.hpp"

namespace brindlex::plugin_host::nested_clap {

using native_mirror::kDisplayedGeometryChanged;
using native_mirror::kOtherViewDragging;
inline constexpr std::string_view kInvalidImageInput = "Invalid native image input";
inline constexpr std::string_view kNeedsPrivateHosting = "Native input requires private editor hosting";
inline constexpr std::string_view kEditorUnavailable = "Editor unavailable";
// The instance's editor image is captured at most this often.
inline constexpr std::chrono::milliseconds kPrivateImageInterval = native_mirror::kHostCaptureInterval;
// The view that forwards the mirror session's input (the editor host's own view is 0).
inline constexpr std::uint8_t kMirrorView = 1;

// The nested instance's editor as its mirror reaches it: hosted privately on the mirror desktop,
// opened without a parent when there is none, captured and driven as a window of that desktop.
class NestedEditorSurface final : public native_mirror::EditorSurface {
 public:
  // The editor and its plugin, which every service call hands in before the mirror uses them.
  void bind(editor::NestedClapEditor& editor, const clap_plugin_t& plugin) {
    editor_ = &editor;
    plugin_ = &plugin;
  }
  // Makes sure a privately hosted editor and its capture and input state exist: only on the mirror
  // desktop (kNeedsPrivateHosting), opening the editor without a parent at scale 1 when there is
  // none (its error returned; kEditorUnavailable when there is still none).
  [[nodiscard]] base::Result<void, std::string> require_private();
  // The capture and input state is for an editor that is no longer the open one.
  [[nodiscard]] bool serves_another_editor() const;
  // The held input let go and the state dropped (before the editor's windows go).
  void drop_host() { host_.reset(); }
  [[nodiscard]] const native_mirror::PrivateEditorInput* input() const { return host_ ? &host_->input() : nullptr; }

  // Captures once the editor is hosted privately.
  [[nodiscard]] base::Result<native_mirror::CapturedImage, native_mirror::CaptureError> capture(bool modal) override;
  // Refuses an event that fails the validity check (kInvalidImageInput), then hosts privately.
  [[nodiscard]] base::Result<void, native_mirror::InjectionError> inject(const native_mirror::Input& event) override;
  void release_input() override {
    if (host_) host_->release_input();
  }
  [[nodiscard]] bool pointer_injected() const override { return host_ && host_->pointer_injected(); }
  [[nodiscard]] bool owns_window(native_mirror::WindowId window) const override {
    return host_ && host_->owns_window(window);
  }
  void reset_geometry() override {
    if (host_) host_->reset_geometry();
  }

 private:
  editor::NestedClapEditor* editor_ = nullptr;
  const clap_plugin_t* plugin_ = nullptr;
  std::unique_ptr<native_mirror::WindowEditorSurface> host_;
};

class NestedMirrorService {
 public:
  NestedMirrorService() = default;
  NestedMirrorService(const NestedMirrorService&) = delete;
  NestedMirrorService& operator=(const NestedMirrorService&) = delete;
  ~NestedMirrorService() { close(); }

  // A read-only container session (off the mirror desktop); null ends the service.
  void attach(std::unique_ptr<editor::NestedMirrorSession> session) { session_ = std::move(session); }
  // A session with opt-in input, started on the mirror desktop.
  void attach_desktop(std::unique_ptr<native_mirror::MirrorSession> session) { mirror_.attach_session(std::move(session)); }
  [[nodiscard]] editor::NestedMirrorSession* session() const { return session_.get(); }
  [[nodiscard]] native_mirror::MirrorSession* desktop_session() const { return mirror_.session(); }
  // Ends both sessions (their descriptors go) and lets go of the private editor's input.
  void close();
  // Whether the background editor was opened because a viewer wanted frames (and so goes again
  // when nobody does).
  [[nodiscard]] bool background_opened_on_demand() const { return background_on_demand_; }

  // Private image capture: the editor is hosted privately on the mirror desktop and its picture is
  // wanted; off, the kept image goes.
  void set_private_image_capture(bool on);
  [[nodiscard]] bool private_image_capture() const { return private_image_capture_; }
  // The latest captured image of the private editor, while private image capture is on.
  [[nodiscard]] const std::optional<native_mirror::MirrorLastFrame>& editor_image() const { return mirror_.last_frame(); }

  // As NestedEditorSurface::require_private, for this editor.
  [[nodiscard]] base::Result<void, std::string> require_private(editor::NestedClapEditor& editor,
                                                                const clap_plugin_t& plugin);
  // One input event for the private editor from `view` (0 the editor host's, 1 the mirror's): a
  // press makes the view the one dragging, a release ends that; the other view meanwhile only
  // gets kOtherViewDragging (a cancel from it changes nothing).
  [[nodiscard]] base::Result<void, std::string> forward_input(editor::NestedClapEditor& editor,
                                                              const clap_plugin_t& plugin,
                                                              const native_mirror::Input& event, std::uint8_t view);
  // 0, 1, or 2 for nobody.
  [[nodiscard]] std::uint8_t input_owner() const { return static_cast<std::uint8_t>(mirror_.input_owner()); }
  [[nodiscard]] const native_mirror::PrivateEditorInput* private_input() const { return surface_.input(); }
  // Whether a window-system message must not reach the private editor: pointer input for one of its
  // windows (the editor's, its children, its tracked popups) once injected pointer input has begun
  // and until it is released.
  [[nodiscard]] bool owns_message(native_mirror::WindowId window, std::uint32_t message) const {
    return mirror_.owns_message(window, message);
  }

  // Main thread, once per service call. Capture problems go to the session; nothing here fails
  // the call.
  void tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin);

 private:
  void container_tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin);
  // The mirror lets go of the editor it served, then its capture and input state goes.
  void forget_editor();

  std::unique_ptr<editor::NestedMirrorSession> session_;
  bool background_on_demand_ = false;
  bool private_image_capture_ = false;
  NestedEditorSurface surface_;
  native_mirror::PrivateEditorMirror mirror_{surface_, native_mirror::kClapEditorMirror};
};

}  // namespace brindlex::plugin_host::nested_clap
