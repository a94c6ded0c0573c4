#pragma once
// An editor that is a window on the mirror desktop (the VST3 kind's): captured from the display or,
// for an editor that draws through the GPU, from the image the host hands in; driven through the
// display's input. Owns the capture state and the input state of that window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/editor_surface.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"

namespace brindlex::plugin_host::native_mirror {


class WindowEditorSurface final : public EditorSurface {
 public:
  struct Options {
    MirrorCaptureOptions capture;
    // The host renders the editor itself and hands in each image (submit_owned_surface).
    bool has_surface_adapter = false;
    // The host dispatches injected input itself (next_deferred_input).
    bool deferred_input = false;
  };
  WindowEditorSurface(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery, Options options);
  WindowEditorSurface(const WindowEditorSurface&) = delete;
  WindowEditorSurface& operator=(const WindowEditorSurface&) = delete;
  // Held input is let go (the input state's own end) before the capture state goes.
  ~WindowEditorSurface() override = default;

  [[nodiscard]] base::Result<CapturedImage, CaptureError> capture(bool modal) override;
  [[nodiscard]] base::Result<void, InjectionError> inject(const Input& event) override { return input_.inject(event); }
  void release_input() override { input_.release(); }
  [[nodiscard]] bool pointer_injected() const override { return input_.pointer_injected(); }
  [[nodiscard]] bool owns_window(WindowId window) const override;
  void reset_geometry() override { capture_.reset(); }

  // A surface `age` old (the bridge passes whole milliseconds, 0 to 1000): refused without a
  // surface adapter (kNoSurfaceAdapter), when it does not fit the viewport, and when older than
  // a second (kOwnedSurfaceStale).
  [[nodiscard]] base::Result<void, CaptureError> submit_owned_surface(WindowId window, std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::span<const std::uint8_t> pixels,
                                                                      std::chrono::nanoseconds age);
  // The next deferred event for the host to dispatch.
  [[nodiscard]] std::optional<InjectedEvent> next_deferred_input() { return input_.take_deferred(); }

  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return capture_.now(); }
  [[nodiscard]] const std::shared_ptr<const base::MonotonicClock>& clock() const { return capture_.clock(); }
  [[nodiscard]] const PrivateEditorInput& input() const { return input_; }
  [[nodiscard]] MirrorCaptureState& capture_state() { return capture_; }
  [[nodiscard]] WindowId container() const { return capture_.container(); }

 private:
  // An image the host rendered itself and handed in, kept until the next one.
  struct OwnedSurfaceImage {
    PixelBuffer pixels;  // RGBA, width x height x 4
    std::chrono::steady_clock::time_point captured_at;
    WindowId window = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  std::unique_ptr<InputDelivery> delivery_;
  MirrorCaptureState capture_;
  PrivateEditorInput input_;
  std::optional<OwnedSurfaceImage> surface_;
  bool has_surface_adapter_ = false;
};

}  // namespace brindlex::plugin_host::native_mirror
