/*
 * Gives the mirror one image source out of two, fixed at construction: the window itself, or
 * images the editor renders and hands in. With the surface adapter, submit_owned_surface checks
 * and keeps the newest image, and capture passes it to the same capture function that otherwise
 * gets a null surface. Until a first submission has been accepted, capture fails with
 * waiting_for_surface. Input shares the capture object with both paths.
 */
#include "brindlex/plugin_host/native_mirror/window_editor_surface.hpp"

#include <utility>

namespace brindlex::plugin_host::native_mirror {

WindowEditorSurface::WindowEditorSurface(WindowTree& tree, WindowId window, std::unique_ptr<InputDelivery> delivery,
                                         Options options)
    : delivery_(std::move(delivery)),
      capture_(tree, window, std::move(options.capture)),
      input_(capture_, *delivery_),
      has_surface_adapter_(options.has_surface_adapter) {
  if (options.deferred_input) input_.enable_deferred();
}

base::Result<CapturedImage, CaptureError> WindowEditorSurface::capture(bool modal) {
  if (!has_surface_adapter_) return mirror_capture_editor_window(capture_, nullptr, modal);
  if (!surface_) return std::unexpected(CaptureError::of(CaptureError::Kind::waiting_for_surface));
  // Lends the stored pixels instead of taking them out, so one submission can serve several
  // captures until the next one replaces it.
  const OwnedSurface surface{surface_->window, surface_->width, surface_->height, surface_->pixels,
                             surface_->captured_at};
  return mirror_capture_editor_window(capture_, &surface, modal);
}

bool WindowEditorSurface::owns_window(WindowId window) const { return mirror_window_is_editor_owned(capture_, window); }

base::Result<void, CaptureError> WindowEditorSurface::submit_owned_surface(WindowId window, std::uint32_t width,
                                                                           std::uint32_t height,
                                                                           std::span<const std::uint8_t> pixels,
                                                                           std::chrono::nanoseconds age) {
  if (!has_surface_adapter_) return std::unexpected(CaptureError::of(CaptureError::Kind::no_surface_adapter));
  if (auto fits = mirror_check_owned_surface(capture_, window, width, height, pixels.size()); !fits) return fits;
  if (age > std::chrono::seconds(1)) return std::unexpected(CaptureError::of(CaptureError::Kind::owned_surface_stale));
  if (!surface_) surface_ = OwnedSurfaceImage{};  // clang cannot yet default-construct a nested aggregate through emplace()
  surface_->pixels.assign(pixels.begin(), pixels.end());  // the previous buffer is reused
  // Kept as a point in time, not as an age, so the image goes on ageing between its submission and
  // the capture that uses it: handed in at 300 ms and captured 200 ms later, it counts as 500 ms
  // old.
  surface_->captured_at = now() - age;
  surface_->window = window;
  surface_->width = width;
  surface_->height = height;
  return {};
}

}  // namespace brindlex::plugin_host::native_mirror
