#pragma once
// Why there is no picture of a private editor: a kind for each reason, and the text the mirror
// shows for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::string_view kEditorHidden = "Editor is hidden, minimized or no longer attached";
inline constexpr std::string_view kEditorDimensions = "Cannot read editor dimensions";
inline constexpr std::string_view kEditorTooLarge = "Editor exceeds 1600×1200; resize the local window first";
inline constexpr std::string_view kCaptureBitmap = "Cannot allocate bounded capture bitmap";
inline constexpr std::string_view kSurfaceStale = "Owned GPU editor surface stopped updating";
inline constexpr std::string_view kSurfaceInvalid = "Invalid owned editor surface";
inline constexpr std::string_view kSurfaceMismatch = "Owned editor surface does not match the current viewport";
inline constexpr std::string_view kPopupComposite = "Cannot composite owned native popup";
inline constexpr std::string_view kCaptureOverBudget = "Native capture exceeded the UI budget";
inline constexpr std::string_view kWaitingForFirstPaint = "Waiting for the private editor's first paint";
inline constexpr std::string_view kNeverPainted = "Private editor did not render a nonuniform image";
inline constexpr std::string_view kTooManyPopups = "Too many native popups for the bounded mirror";
inline constexpr std::string_view kPopupNotKeptInside = "Cannot keep owned native popup inside the mirror viewport";
inline constexpr std::string_view kPopupTooLarge = "Native popup exceeds the mirror capture bound";
inline constexpr std::string_view kNoSurfaceAdapter = "Editor has no owned-surface adapter";
inline constexpr std::string_view kOwnedSurfaceStale = "Owned surface is stale";
inline constexpr std::string_view kWaitingForSurface = "Waiting for the owned GPU editor surface";

struct CaptureError {
  enum class Kind : std::uint8_t {
    editor_hidden,            // kEditorHidden
    editor_dimensions,        // kEditorDimensions
    editor_too_large,         // kEditorTooLarge
    capture_bitmap,           // kCaptureBitmap
    surface_stale,            // kSurfaceStale
    surface_invalid,          // kSurfaceInvalid
    surface_mismatch,         // kSurfaceMismatch
    popup_composite,          // kPopupComposite
    over_budget,              // kCaptureOverBudget
    waiting_for_first_paint,  // kWaitingForFirstPaint
    never_painted,            // kNeverPainted
    blank_image,              // the editor drew nothing but black: its size and window classes
    too_many_popups,          // kTooManyPopups
    popup_not_kept_inside,    // kPopupNotKeptInside
    popup_too_large,          // kPopupTooLarge
    no_surface_adapter,       // kNoSurfaceAdapter
    owned_surface_stale,      // kOwnedSurfaceStale
    waiting_for_surface,      // kWaitingForSurface
    display_unreadable,       // the display's windows cannot be read: its error in `detail`
    window_unguarded,         // the desktop could not guard a window: its text in `detail`
    surface_refused,          // the surface could not reach its editor: its own text in `detail`
  };
  Kind kind = Kind::editor_hidden;
  std::uint32_t width = 0, height = 0;  // blank_image
  // blank_image: the class names of the drawable and its first children, " > " between them.
  std::string detail;

  static CaptureError of(Kind kind) { return {kind, 0, 0, {}}; }
  static CaptureError with_detail(Kind kind, std::string detail) { return {kind, 0, 0, std::move(detail)}; }
  // The host's own image is missing, stale or of another size.
  [[nodiscard]] bool owned_surface_problem() const {
    return kind == Kind::surface_mismatch || kind == Kind::surface_stale || kind == Kind::waiting_for_surface;
  }
  [[nodiscard]] std::string text() const;
};

}  // namespace brindlex::plugin_host::native_mirror
