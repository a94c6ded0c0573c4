#pragma once
// The capture of one privately hosted editor: the editor window inside its container, and the
// popups that belong to it composited at their place, as one bounded RGBA image; with the waits and
// refusals that keep a blank or unpainted editor from being shown, and an optional diagnostics log.
//
// It runs on the editor's UI thread, against the window-tree interface of popups.hpp; on X11 the
// tree is the private display's (open_display_window_tree), whose top-level windows are kept in
// off-screen images, so the editor is read as it paints itself whether or not it is covered or on
// the screen. On X11 an editor's child windows are already part of its own image, so the
// descendant compositing and the chain of paint requests that other window systems need come
// down to one read.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_host/native_mirror/capture_error.hpp"
#include "brindlex/plugin_host/native_mirror/popups.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::int32_t kMaxCaptureWidth = 1600;
inline constexpr std::int32_t kMaxCaptureHeight = 1200;
inline constexpr std::chrono::milliseconds kCaptureBudget{100};
inline constexpr std::chrono::seconds kFirstPaintWait{2};

// Leaves new elements uninitialised: a capture's buffer is written whole by the read, and zeroing
// 7.68 MB first would cost as much as a third of the read itself.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* place, Arguments&&... arguments) {
    ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
  }
};
using PixelBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// width x height pixels of 4 bytes, R, G, B, A (always 255), rows from the top.
struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer rgba;
};

// An image the editor rendered itself (a GPU editor's own read-back), RGBA like a capture.
struct OwnedSurface {
  WindowId window = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
  std::chrono::steady_clock::time_point captured_at;
};

struct MirrorCaptureOptions {
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  // Whether the editor runs on the mirror desktop; nothing: whether the creating thread does. Off
  // the desktop there are no popups, no first-paint wait and no log.
  std::optional<bool> mirror_desktop;
  // The thread's registered retained editor windows; nothing: the thread's own table.
  std::function<std::vector<WindowId>()> retained_windows;
  // The thread's popup memo; null: this thread's.
  PopupOwnerMemo* memo = nullptr;
};

class MirrorCaptureState {
 public:
  // For the editor inside `container`, created on its UI thread. With the calling thread on the
  // mirror desktop, a native owner recorded, BRINDLEX_PRESET_UI_DIAGNOSTICS exactly "1" and
  // BRINDLEX_RUNTIME_DIR set, events go to "preset-ui-{process id}.jsonl" in that folder.
  MirrorCaptureState(WindowTree& tree, WindowId container, MirrorCaptureOptions options = {});
  MirrorCaptureState(const MirrorCaptureState&) = delete;
  MirrorCaptureState& operator=(const MirrorCaptureState&) = delete;
  // Forgets the memo's popups of this editor (and the current input editor when it is this one).
  ~MirrorCaptureState();

  [[nodiscard]] WindowId container() const { return container_; }
  [[nodiscard]] WindowTree& tree() const { return tree_; }
  [[nodiscard]] const std::vector<WindowId>& tracked_popups() const { return tracked_popups_; }
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> last_captured_size() const { return last_size_; }
  [[nodiscard]] bool painted() const { return painted_; }
  [[nodiscard]] bool logging() const { return log_ != nullptr; }
  [[nodiscard]] bool on_mirror_desktop() const { return mirror_desktop_; }
  [[nodiscard]] std::thread::id ui_thread() const { return ui_thread_; }
  // Starts the first-paint wait again.
  void reset_first_paint();
  // Starts afresh (the mirror's reset): no last captured size, no tracked popups, the painted and
  // descendants-logged marks cleared and the first-paint wait begun again.
  void reset();
  // The state's clock and its thread's popup memo, which the input injection shares.
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return options_.clock->now(); }
  [[nodiscard]] const std::shared_ptr<const base::MonotonicClock>& clock() const { return options_.clock; }
  [[nodiscard]] PopupOwnerMemo& memo() const { return *options_.memo; }

  // The diagnostics log's window event, when the log is on, the limit not reached and the window
  // the editor's; "popups" is given by the caller.
  void log_window_event(std::string_view event, WindowId window, std::int32_t x, std::int32_t y, std::size_t popups);

 private:
  friend base::Result<CapturedImage, CaptureError> mirror_capture_editor_window(MirrorCaptureState&, const OwnedSurface*,
                                                                               bool);
  friend base::Result<std::vector<WindowId>, CaptureError> capture_collect_popups(MirrorCaptureState&);
  void write_line(const std::string& line);

  WindowTree& tree_;
  WindowId container_ = 0;
  MirrorCaptureOptions options_;
  bool mirror_desktop_ = false;
  std::thread::id ui_thread_;
  struct LogFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, LogFile> log_;
  std::uint16_t log_events_ = 0;
  std::vector<WindowId> tracked_popups_;
  std::optional<std::chrono::steady_clock::time_point> first_attempt_;
  bool topology_logged_ = false;
  PopupTopology last_topology_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size_;
  bool painted_ = false;
  bool descendants_logged_ = false;
  std::vector<std::uint8_t> popup_pixels_;  // reused for each popup's read
};

// The window is the container or inside it, or one of the tracked popups of this thread and
// process, or inside one.
[[nodiscard]] bool mirror_window_is_editor_owned(const MirrorCaptureState& state, WindowId window);

// The editor's image with its popups, or why there is none. `surface`: the
// editor's own image when it renders through the GPU; `modal`: a modal loop of the editor runs
// (an open menu excuses a surface that stopped updating).
[[nodiscard]] base::Result<CapturedImage, CaptureError> mirror_capture_editor_window(MirrorCaptureState& state,
                                                                                    const OwnedSurface* surface,
                                                                                    bool modal);

// The popups of the state's editor as the capture collects them (empty off the mirror desktop),
// with the topology event logged.
[[nodiscard]] base::Result<std::vector<WindowId>, CaptureError> capture_collect_popups(MirrorCaptureState& state);

// Whether an editor's own image fits its viewport: kSurfaceInvalid or kSurfaceMismatch.
[[nodiscard]] base::Result<void, CaptureError> mirror_check_owned_surface(const MirrorCaptureState& state,
                                                                         WindowId surface_window, std::uint32_t width,
                                                                         std::uint32_t height, std::size_t pixel_bytes);

// The window tree of the display in DISPLAY (the private display on the mirror desktop), or
// display_unreadable. The calling thread's tree on the mirror desktop is opened
// when the desktop is entered, before any editor paints: mirror_desktop_window_tree.
[[nodiscard]] base::Result<std::unique_ptr<WindowTree>, CaptureError> open_display_window_tree();
// The calling thread's mirror-desktop tree, opened now if entering could not; null off the desktop
// or when the display's windows cannot be read.
[[nodiscard]] WindowTree* mirror_desktop_window_tree();

}  // namespace brindlex::plugin_host::native_mirror
