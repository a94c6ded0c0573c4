#pragma once
// The nested instance's editor-mirror concern, in two forms.
//
// On the isolated mirror desktop (brindlex-native-host's hosting thread) the editor is hosted
// privately: remote clients' input is forwarded into it, it is captured for the session's viewers
// and, while private image capture is on, for the instance's own editor image (what the native
// host publishes to Brindlex). The capture and input state of that private editor lives here.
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

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::string_view kOtherViewDragging = "Other editor view is currently dragging; release it before controlling here";
inline constexpr std::string_view kInvalidImageInput = "Invalid native image input";
inline constexpr std::string_view kNeedsPrivateHosting = "Native input requires private editor hosting";
inline constexpr std::string_view kEditorUnavailable = "Editor unavailable";
inline constexpr std::string_view kDisplayedGeometryChanged = "Displayed editor geometry changed; retry on the current image";
// The instance's editor image is captured at most this often.
inline constexpr std::chrono::milliseconds kPrivateImageInterval{66};
// The view that forwards the mirror session's input (the editor host's own view is 0).
inline constexpr std::uint8_t kMirrorView = 1;

class NestedMirrorService {
 public:
  using Clock = std::chrono::steady_clock;
  NestedMirrorService() = default;
  NestedMirrorService(const NestedMirrorService&) = delete;
  NestedMirrorService& operator=(const NestedMirrorService&) = delete;
  ~NestedMirrorService() { close(); }

  // A read-only container session (off the mirror desktop); null ends the service.
  void attach(std::unique_ptr<editor::NestedMirrorSession> session) { session_ = std::move(session); }
  // A session with opt-in input, started on the mirror desktop.
  void attach_desktop(std::unique_ptr<native_mirror::MirrorSession> session) { desktop_session_ = std::move(session); }
  [[nodiscard]] editor::NestedMirrorSession* session() const { return session_.get(); }
  [[nodiscard]] native_mirror::MirrorSession* desktop_session() const { return desktop_session_.get(); }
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
  [[nodiscard]] const std::optional<native_mirror::CapturedImage>& editor_image() const { return image_; }

  // Makes sure a privately hosted editor and its capture and input state exist: only on the mirror
  // desktop (kNeedsPrivateHosting), opening the editor without a parent at scale 1 when there is
  // none (its error returned; kEditorUnavailable when there is still none).
  [[nodiscard]] base::Result<void, std::string> require_private(editor::NestedClapEditor& editor,
                                                                const clap_plugin_t& plugin);
  // One input event for the private editor from `view` (0 the editor host's, 1 the mirror's): a
  // press makes the view the one dragging, a release ends that; the other view meanwhile only
  // gets kOtherViewDragging (a cancel from it changes nothing).
  [[nodiscard]] base::Result<void, std::string> forward_input(editor::NestedClapEditor& editor,
                                                              const clap_plugin_t& plugin,
                                                              const native_mirror::Input& event, std::uint8_t view);
  // 0, 1, or 2 for nobody.
  [[nodiscard]] std::uint8_t input_owner() const { return input_owner_; }
  [[nodiscard]] const native_mirror::PrivateEditorInput* private_input() const { return host_ ? host_->input.get() : nullptr; }
  // Whether a window-system message must not reach the private editor: pointer input for one of its
  // windows (the editor's, its children, its tracked popups) once injected pointer input has begun
  // and until it is released.
  [[nodiscard]] bool owns_message(native_mirror::WindowId window, std::uint32_t message) const;

  // Main thread, once per service call. Capture problems go to the session; nothing here fails
  // the call.
  void tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin, Clock::time_point now = Clock::now());

 private:
  struct PrivateHost {
    std::unique_ptr<native_mirror::MirrorCaptureState> capture;
    std::unique_ptr<native_mirror::InputDelivery> delivery;
    std::unique_ptr<native_mirror::PrivateEditorInput> input;
  };
  void container_tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin);
  void desktop_tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin, Clock::time_point now);
  void capture(editor::NestedClapEditor& editor, const clap_plugin_t& plugin, Clock::time_point now, bool for_mirror);
  // The held input let go and the state dropped (before the editor's windows go).
  void drop_host();

  std::unique_ptr<editor::NestedMirrorSession> session_;
  std::unique_ptr<native_mirror::MirrorSession> desktop_session_;
  bool background_on_demand_ = false;
  std::optional<PrivateHost> host_;
  std::uint8_t input_owner_ = 2;
  bool private_image_capture_ = false;
  std::optional<native_mirror::CapturedImage> image_;
  std::optional<Clock::time_point> last_capture_;
};

}  // namespace brindlex::plugin_host::nested_clap
