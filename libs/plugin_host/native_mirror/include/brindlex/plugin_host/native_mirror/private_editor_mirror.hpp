#pragma once
// One privately hosted editor tied to one "daw-mirrors" session with opt-in input: each tick
// publishes the host's focus, applies what remote clients queued, captures the editor and
// publishes the image, keeping a copy for the host's own view. Two sources compete for the editor:
// the host (the user of the Brindlex editor in the DAW) and the mirror's remote clients; a pointer
// gesture belongs to whoever began it, and the host always wins a conflict.
//
// Lives in brindlex-native-host on the thread that runs on the mirror desktop and owns the editor
// window; not shared with other threads (its session talks to the server threads only through the
// session's shared state).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/host_focus.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::string_view kPrivateEditorNeedsOwner = "Private editor requires its owned native process";
inline constexpr std::string_view kEditorWindowNotOwned = "Editor window is not owned by this UI thread";
inline constexpr std::string_view kNoSurfaceAdapter = "Editor has no owned-surface adapter";
inline constexpr std::string_view kOwnedSurfaceStale = "Owned surface is stale";
inline constexpr std::string_view kHostIsEditing = "Host is editing this instrument";
inline constexpr std::string_view kQueuedGeometryChanged = "Editor geometry changed";
inline constexpr std::string_view kWaitingForSurface = "Waiting for the owned GPU editor surface";
// Captures for the host's own view, at most this often.
inline constexpr std::chrono::milliseconds kHostCaptureInterval{66};
inline constexpr std::chrono::seconds kSurfaceStaleGrace{2};

// What the "daw-mirrors" session is started with. The kind text ("Hosted synth" for the hosted
// bridge) stands where a nested instance puts its container instance.
struct PrivateEditorSessionParameters {
  std::filesystem::path runtime_directory;
  std::string label;
  std::string kind;
  base::Uuid source;
  base::Uuid instance;
};

enum class InputSource : std::uint8_t { host = 0, remote = 1 };
enum class InputOwner : std::uint8_t { host = 0, remote = 1, nobody = 2 };

// An image the host rendered itself and handed in, kept until the next one.
struct OwnedSurfaceImage {
  PixelBuffer pixels;  // RGBA, width x height x 4
  std::chrono::steady_clock::time_point captured_at;
  WindowId window = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The most recent good capture while the host shows the editor.
struct MirrorLastFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;  // RGBA, alpha 255
};

class PrivateEditorMirror {
 public:
  struct Options {
    MirrorCaptureOptions capture;  // its clock is the mirror's clock too
    bool has_surface_adapter = false;
    bool deferred_input = false;
  };
  // Over a running session (what open makes).
  PrivateEditorMirror(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery,
                      std::unique_ptr<MirrorSession> session, Options options);
  // Over a bare shared state and its capture timing, without listeners (tests).
  PrivateEditorMirror(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery,
                      std::shared_ptr<MirrorState> state, MirrorCaptureTiming timing, Options options);
  PrivateEditorMirror(const PrivateEditorMirror&) = delete;
  PrivateEditorMirror& operator=(const PrivateEditorMirror&) = delete;
  // Releases held input, then ends the session.
  ~PrivateEditorMirror();

  // At the start of a preset or program change: input let go, the capture started afresh, and the
  // next published frame counted as a new geometry.
  void reset();
  // A surface `age` old (the bridge passes whole milliseconds, 0 to 1000).
  [[nodiscard]] base::Result<void, std::string> submit_owned_surface(WindowId window, std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::span<const std::uint8_t> pixels,
                                                                     std::chrono::nanoseconds age);
  [[nodiscard]] base::Result<void, std::string> apply_input(const Input& event, InputSource source);
  // From the host's worker tick (modal false) and, while a menu or dialog of the plugin runs its
  // own loop, from that loop (modal true).
  [[nodiscard]] base::Result<void, std::string> tick(std::uint8_t host_visible, HostFocus host_focus, bool modal);
  // The next deferred event for the host to dispatch.
  [[nodiscard]] std::optional<InjectedEvent> next_deferred_input() { return input_.take_deferred(); }
  // Whether a window-system message must not reach the editor: pointer input (message ids 0x200 to
  // 0x20E, 0x2A1, 0x2A3) for one of its windows once injected pointer input has begun.
  [[nodiscard]] bool owns_message(WindowId window, std::uint32_t message) const;

  [[nodiscard]] InputOwner input_owner() const { return owner_; }
  [[nodiscard]] const std::optional<MirrorLastFrame>& last_frame() const { return last_frame_; }
  [[nodiscard]] const std::string& last_error() const { return last_error_; }
  [[nodiscard]] std::uint64_t samples() const { return focus_.samples(); }
  [[nodiscard]] const PrivateEditorInput& input() const { return input_; }
  [[nodiscard]] MirrorCaptureState& capture_state() { return capture_; }
  [[nodiscard]] MirrorState& state() const { return *state_; }
  [[nodiscard]] MirrorCaptureTiming& timing() const { return *timing_; }
  // The running session, or null for a mirror over a bare state.
  [[nodiscard]] MirrorSession* session() const { return session_.get(); }

 private:
  PrivateEditorMirror(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery, Options options);
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return capture_.now(); }
  void release_to_nobody();
  void sample_owner_status(HostFocus focused);

  std::unique_ptr<InputDelivery> delivery_;
  MirrorCaptureState capture_;
  PrivateEditorInput input_;
  std::unique_ptr<MirrorSession> session_;
  std::shared_ptr<MirrorState> state_;
  MirrorCaptureTiming own_timing_;
  MirrorCaptureTiming* timing_ = &own_timing_;
  std::string last_error_;
  std::optional<OwnedSurfaceImage> surface_;
  std::optional<MirrorLastFrame> last_frame_;
  HostFocusSampler focus_;
  std::chrono::steady_clock::time_point capture_time_;
  std::optional<std::chrono::steady_clock::time_point> stale_since_;
  std::uint8_t host_visible_ = 0;
  bool has_surface_adapter_ = false;
  InputOwner owner_ = InputOwner::nobody;
};

// Refused unless a native owner is recorded and the calling thread is on the mirror desktop
// (kPrivateEditorNeedsOwner), and for a window that is null or not of this thread and process
// (kEditorWindowNotOwned); otherwise the capture state, the deferred queue when asked for, and the
// session (its error returned). `tree` and the input delivery are the mirror desktop's.
[[nodiscard]] base::Result<std::unique_ptr<PrivateEditorMirror>, std::string> private_editor_mirror_open(
    WindowId window, const PrivateEditorSessionParameters& parameters, bool has_surface_adapter, bool deferred_input);

}  // namespace brindlex::plugin_host::native_mirror
