#pragma once
// One privately hosted editor tied to one "daw-mirrors" session with opt-in input, for either
// plugin kind: each tick publishes the host's focus (where the kind reports it), applies what
// remote clients queued, captures the editor and publishes the image, keeping a copy for the
// host's own view. Two sources compete for the editor: the host (the user of the Brindlex editor
// in the DAW) and the mirror's remote clients; a pointer gesture belongs to whoever began it.
//
// The editor is reached through an EditorSurface. The two kinds differ only in the rules below:
// their texts, whether the host takes a gesture over, and how much of a failed capture the
// session learns.
//
// Lives on the thread that runs on the mirror desktop and owns the editor window; not shared with
// other threads (its session talks to the server threads only through the session's shared state).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/editor_surface.hpp"
#include "brindlex/plugin_host/native_mirror/host_focus.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"
#include "brindlex/plugin_host/native_mirror/window_editor_surface.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::string_view kPrivateEditorNeedsOwner = "Private editor requires its owned native process";
inline constexpr std::string_view kEditorWindowNotOwned = "Editor window is not owned by this UI thread";
inline constexpr std::string_view kHostIsEditing = "Host is editing this instrument";
inline constexpr std::string_view kQueuedGeometryChanged = "Editor geometry changed";
inline constexpr std::string_view kOtherViewDragging = "Other editor view is currently dragging; release it before controlling here";
inline constexpr std::string_view kDisplayedGeometryChanged = "Displayed editor geometry changed; retry on the current image";
inline constexpr std::string_view kDawCaptureFailedPrefix = "DAW editor capture failed: ";
// Captures for the host's own view, at most this often.
inline constexpr std::chrono::milliseconds kHostCaptureInterval{66};
inline constexpr std::chrono::seconds kSurfaceStaleGrace{2};

// What sets one plugin kind's mirror apart.
struct EditorMirrorRules {
  // Refuses an event while the other source holds a gesture.
  std::string_view other_source_editing;
  // Stops queued remote input made for an older image.
  std::string_view queued_geometry_changed;
  // Stands before a capture failure the session is told of.
  std::string_view capture_failure_prefix;
  // Host input while the remote side holds a gesture releases it and goes through.
  bool host_takes_over = false;
  // With a session, a failed capture made only for the host's view is told to the session too.
  bool host_view_failures_reported = false;
  // The host's view keeps its last good image through a failed capture.
  bool host_view_kept_on_failure = false;
  // A frame the session refused marks its capture failed (sticky until a client retries), besides
  // being the tick's error.
  bool refused_frame_fails_capture = false;
  // An event that could not be injected lets go of what is held and leaves nobody owning the editor;
  // without it the failure is only returned and a gesture stays with whoever began it.
  bool failed_injection_releases = false;
};

// The VST3 kind (the hosted bridge's editor in brindlex-native-host): the host always wins.
// A frame the session refuses is only the tick's error: capture goes on at the next tick.
inline constexpr EditorMirrorRules kVst3EditorMirror{kHostIsEditing, kQueuedGeometryChanged, "", true, false, false, false, true};
// The CLAP kind (the nested instance's editor): whoever began a gesture keeps it, through an event
// that fails too, and the nested instance's editor image stays until a better one.
inline constexpr EditorMirrorRules kClapEditorMirror{kOtherViewDragging, kDisplayedGeometryChanged,
                                                     kDawCaptureFailedPrefix, false, true, true, true, false};

// The host's view of the editor at a tick: whether it shows the editor, and whether the window
// that shows it has the focus (nothing: the kind tells no focus, and no owner status is sampled).
struct HostView {
  bool shown = false;
  std::optional<HostFocus> focus;
};

// What the "daw-mirrors" session is started with. The kind text ("Hosted synth" for the hosted
// bridge) stands where a nested instance puts its container instance.
struct PrivateEditorSessionParameters {
  std::filesystem::path runtime_directory;
  std::string label;
  std::string kind;
  base::Uuid source;
  base::Uuid instance;
};

// Why the mirror refused an event, a tick or its opening.
struct PrivateMirrorError {
  enum class Kind : std::uint8_t {
    other_source_editing,  // the other source holds a gesture: the kind's own text in `detail`
    input,                 // the surface refused the event: `input`
    capture,               // there is no picture: `capture`
    frame_refused,         // the picture was not published: the state's text in `detail`
    needs_owner,           // kPrivateEditorNeedsOwner
    window_not_owned,      // kEditorWindowNotOwned
    session,               // the session did not start: its text in `detail`
  };
  Kind kind = Kind::capture;
  InjectionError input;
  CaptureError capture;
  std::string detail;

  static PrivateMirrorError of(Kind kind, std::string detail = {}) { return {kind, {}, {}, std::move(detail)}; }
  static PrivateMirrorError of_input(InjectionError error) { return {Kind::input, std::move(error), {}, {}}; }
  static PrivateMirrorError of_capture(CaptureError error) { return {Kind::capture, {}, std::move(error), {}}; }
  [[nodiscard]] std::string text() const;
};

// The views that compete for the editor: the host's (the CLAP kind's view 0) and the mirror's
// remote clients (view 1).
enum class InputSource : std::uint8_t { host = 0, remote = 1 };
enum class InputOwner : std::uint8_t { host = 0, remote = 1, nobody = 2 };

// The most recent good capture while the host shows the editor.
struct MirrorLastFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;  // RGBA, alpha 255
};

class PrivateEditorMirror {
 public:
  // Over `surface`, which must outlive the mirror; no session until one is attached.
  PrivateEditorMirror(EditorSurface& surface, const EditorMirrorRules& rules,
                      std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());
  PrivateEditorMirror(const PrivateEditorMirror&) = delete;
  PrivateEditorMirror& operator=(const PrivateEditorMirror&) = delete;
  // Releases held input, then ends the session.
  ~PrivateEditorMirror();

  // A running session (null ends the one there is), or a bare shared state with its capture
  // timing, without listeners (tests).
  void attach_session(std::unique_ptr<MirrorSession> session);
  void attach_state(std::shared_ptr<MirrorState> state, MirrorCaptureTiming timing);

  // At the start of a preset or program change: input let go, the capture started afresh, and the
  // next published frame counted as a new geometry.
  void reset();
  // The editor the surface reached is gone: its gesture and its last frame with it.
  void forget_editor();
  // Drops the host's copy of the editor (its view stopped wanting one).
  void drop_last_frame() { last_frame_.reset(); }

  [[nodiscard]] base::Result<void, PrivateMirrorError> apply_input(const Input& event, InputSource source);
  // From the host's worker tick (modal false) and, while a menu or dialog of the plugin runs its
  // own loop, from that loop (modal true).
  [[nodiscard]] base::Result<void, PrivateMirrorError> tick(HostView view, bool modal);
  // Whether a window-system message must not reach the editor: pointer input (message ids 0x200 to
  // 0x20E, 0x2A1, 0x2A3) for one of its windows once injected pointer input has begun.
  [[nodiscard]] bool owns_message(WindowId window, std::uint32_t message) const;

  [[nodiscard]] InputOwner input_owner() const { return owner_; }
  [[nodiscard]] const std::optional<MirrorLastFrame>& last_frame() const { return last_frame_; }
  [[nodiscard]] const std::string& last_error() const { return last_error_; }
  [[nodiscard]] std::uint64_t samples() const { return focus_.samples(); }
  // The running session, or null for none or a bare state.
  [[nodiscard]] MirrorSession* session() const { return session_.get(); }

 private:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return clock_->now(); }
  void release_to_nobody();
  void sample_owner_status(HostFocus focused);
  // Steps of a tick: the queued remote input applied (whether a capture is due returned), then
  // the capture's two outcomes.
  [[nodiscard]] bool take_pending_work();
  [[nodiscard]] base::Result<void, PrivateMirrorError> captured(HostView view, bool due, CapturedImage image);
  [[nodiscard]] base::Result<void, PrivateMirrorError> capture_failed(bool due, const CaptureError& failure);

  EditorSurface& surface_;
  const EditorMirrorRules& rules_;
  std::shared_ptr<const base::MonotonicClock> clock_;
  std::unique_ptr<MirrorSession> session_;
  std::shared_ptr<MirrorState> state_;  // null without a session
  MirrorCaptureTiming own_timing_;
  MirrorCaptureTiming* timing_ = &own_timing_;
  std::string last_error_;
  std::optional<MirrorLastFrame> last_frame_;
  HostFocusSampler focus_;
  std::chrono::steady_clock::time_point capture_time_;
  std::optional<std::chrono::steady_clock::time_point> stale_since_;
  InputOwner owner_ = InputOwner::nobody;
};

// An editor window on the mirror desktop with its mirror (the VST3 kind's); the mirror goes first.
struct DesktopEditorMirror {
  DesktopEditorMirror() = default;
  DesktopEditorMirror(DesktopEditorMirror&&) = default;
  // Member-wise, a move would free the old surface while the old mirror still drives it.
  DesktopEditorMirror& operator=(DesktopEditorMirror&&) = delete;
  ~DesktopEditorMirror() = default;

  std::unique_ptr<WindowEditorSurface> surface;
  std::unique_ptr<PrivateEditorMirror> mirror;
};

// Refused unless a native owner is recorded and the calling thread is on the mirror desktop
// (kPrivateEditorNeedsOwner), and for a window that is null or not of this thread and process
// (kEditorWindowNotOwned); otherwise the surface (the deferred queue on when asked for) and the
// mirror over the started session (its error returned). `tree` and the input delivery are the
// mirror desktop's.
[[nodiscard]] base::Result<DesktopEditorMirror, PrivateMirrorError> private_editor_mirror_open(
    WindowId window, const PrivateEditorSessionParameters& parameters, bool has_surface_adapter, bool deferred_input);

}  // namespace brindlex::plugin_host::native_mirror
