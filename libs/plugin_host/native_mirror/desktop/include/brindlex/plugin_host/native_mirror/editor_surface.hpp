#pragma once
// What a plugin kind's privately hosted editor gives its mirror: the editor's picture, a way to
// drive it, which windows are its own, and a way to start its geometry afresh. The mirror
// (private_editor_mirror.hpp) decides when each is used and who may drive the editor; each kind
// says only how its editor is reached (a window on the mirror desktop for the VST3 kind; the
// nested CLAP instance's editor, opened on demand, for the CLAP kind).
//
// Used on the editor's UI thread only.

#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
#include "brindlex/plugin_host/native_mirror/injection.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"

namespace brindlex::plugin_host::native_mirror {

class EditorSurface {
 public:
  virtual ~EditorSurface() = default;

  // ---- capture ----
  // The editor's picture now, or why there is none; `modal` while a menu or
  // dialog of the editor runs its own loop.
  [[nodiscard]] virtual base::Result<CapturedImage, CaptureError> capture(bool modal) = 0;

  // ---- inject ----
  // One event (never a cancel: the mirror turns those into release_input) into the editor.
  [[nodiscard]] virtual base::Result<void, InjectionError> inject(const Input& event) = 0;
  // Lets go of every button and key the editor holds; nothing when nothing was ever injected.
  virtual void release_input() = 0;
  // A pointer event was injected since the last release.
  [[nodiscard]] virtual bool pointer_injected() const = 0;

  // ---- geometry ----
  // The window is the editor's, one of its children or one of its popups.
  [[nodiscard]] virtual bool owns_window(WindowId window) const = 0;
  // Forgets the last captured size and the tracked popups: input then waits for the next capture.
  virtual void reset_geometry() = 0;
};

}  // namespace brindlex::plugin_host::native_mirror
