#pragma once
// A nested plugin's editor, embedded through clap.gui with the X11 window API inside a retained
// container (platform's RetainedEditor): shown in a host window that Brindlex's editor hands over,
// or kept privately in the container's background parent. Every operation runs on the thread that
// owns the container.

#include <clap/clap.h>

#include <cstdint>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/retained_editor.hpp"
#include "brindlex/platform/x11_connection.hpp"

namespace brindlex::plugin_host::editor {

struct EditorError {
  enum class Kind : std::uint8_t {
    invalid_scale,          // "nested editor scale must be finite and positive"
    already_open,           // "nested CLAP editor is already open or has no parent"
    not_open,               // "nested CLAP editor is not open"
    no_gui,                 // "nested CLAP plugin does not expose clap.gui"
    omitted,                // "clap.gui omitted <function>"
    no_embedded_editor,     // "nested CLAP plugin has no embedded X11 editor"
    rejected_create,        // "plugin rejected GUI creation"
    rejected_size_query,    // "plugin rejected GUI size query"
    rejected_parent,        // "plugin rejected standalone host parent"
    rejected_show,          // "plugin rejected GUI show"
    rejected_adjust,        // "plugin rejected GUI size adjustment"
    rejected_size,          // "plugin rejected GUI size"
    invalid_gui_scale,      // "host computed an invalid GUI scale"
    size_out_of_bounds,     // "editor size {w}x{h} exceeds the bounded native-editor contract"
    container,              // the retained container's own text
    capture_not_enabled,    // "Background editor capture has not been enabled"
    background_not_created, // "Background editor has not been created"
    capture,                // the capture's own text
    capture_not_shown,      // "Editor is hidden, minimized or no longer attached"
  };
  Kind kind = Kind::not_open;
  std::string function = {};  // omitted: the clap.gui function
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string detail = {};    // container and capture: their text
  [[nodiscard]] std::string text() const;
};

struct EditorSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EditorSize&, const EditorSize&) = default;
};

struct EditorOpened {
  EditorSize size;
  bool resizable = false;
};

// The editor fields of one nested instance.
struct NestedClapEditor {
  // A private editor can open without a parent, and its container can move to a new parent
  // without recreating the GUI. It takes a slot in its thread's table.
  explicit NestedClapEditor(bool private_editor_enabled = false, platform::EditorWindowTable* thread_table = nullptr)
      : private_editor(private_editor_enabled), table(thread_table) {}

  bool private_editor = false;
  platform::EditorWindowTable* table = nullptr;
  std::optional<platform::RetainedEditor> window;
  // The open editor was made without a parent window (a private one, in its background parent).
  bool parentless = false;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_t* plugin = nullptr;
  EditorSize size;
  bool resizable = false;
  bool visible = false;
  std::uint64_t refused_visibility_changes = 0;  // show or hide answered false
};

[[nodiscard]] base::Result<EditorOpened, EditorError> nested_clap_editor_open(NestedClapEditor& editor,
                                                                               const clap_plugin_t& plugin,
                                                                               std::optional<platform::X11WindowId> parent,
                                                                               double scale);
[[nodiscard]] base::Result<EditorSize, EditorError> nested_clap_editor_resize(NestedClapEditor& editor, std::uint32_t width,
                                                                               std::uint32_t height);
[[nodiscard]] base::Result<void, EditorError> nested_clap_editor_set_visible(NestedClapEditor& editor, bool visible);
// The editor is gone afterwards in every case; the result only reports a plugin without destroy.
[[nodiscard]] base::Result<void, EditorError> nested_clap_editor_destroy(NestedClapEditor& editor);
// One image of a privately hosted editor's container, as the server holds it; capture_not_shown
// while nothing of it is shown (a host window that holds it is hidden, or off the screen).
[[nodiscard]] base::Result<platform::WindowImage, EditorError> nested_clap_editor_background_image(const NestedClapEditor& editor);

}  // namespace brindlex::plugin_host::editor
