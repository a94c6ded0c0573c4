/*
 * Drives a nested plugin's clap.gui from creation to destruction and keeps its X11 container in
 * step with it. Opening works on local values and fills the NestedClapEditor only when every step
 * has succeeded, so a set window means that gui and plugin are set too; resizing, visibility and
 * destruction rely on this. The editor keeps a pointer to the plugin, which must outlive the open
 * editor. Plugin refusals and window errors come back as EditorError values, apart from a refused
 * show or hide of an open editor, which is only counted.
 */
#include "brindlex/plugin_host/editor/editor.hpp"

#include <cmath>
#include <utility>

namespace brindlex::plugin_host::editor {
namespace {

using Error = EditorError;

std::unexpected<Error> failure(Error::Kind kind) { return std::unexpected(Error{kind}); }
std::unexpected<Error> omitted(const char* function) { return std::unexpected(Error{Error::Kind::omitted, function}); }
std::unexpected<Error> container_failure(const platform::RetainedEditorError& error) {
  return std::unexpected(Error{Error::Kind::container, {}, 0, 0, error.text()});
}

// Sizes reported by the plugin pass through here before they are used. A size out of bounds is
// refused with its numbers in the error, never clamped.
base::Result<EditorSize, Error> checked_size(std::uint32_t width, std::uint32_t height) {
  if (!platform::editor_size_within_bounds(width, height)) {
    return std::unexpected(Error{Error::Kind::size_out_of_bounds, {}, width, height});
  }
  return EditorSize{width, height};
}

// Everything from the GUI's creation to the shown editor; on failure the caller destroys the GUI.
base::Result<EditorOpened, Error> attach_gui(const clap_plugin_t& plugin, const clap_plugin_gui_t& gui,
                                            platform::RetainedEditor& window, double scale) {
  // set_scale is optional, and the narrower range holds only where it exists: a scale of 10 passes
  // the check in nested_clap_editor_open, then fails here, but is ignored for a plugin without
  // set_scale.
  if (gui.set_scale != nullptr) {
    if (!std::isfinite(scale) || scale < 0.25 || scale > 8.0) return failure(Error::Kind::invalid_gui_scale);
    // A plugin that sizes itself by the screen answers false; that is its right.
    (void)gui.set_scale(&plugin, scale);
  }
  // Asked after set_scale, because the plugin's answer may depend on the scale.
  if (gui.get_size == nullptr) return omitted("get_size");
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!gui.get_size(&plugin, &width, &height)) return failure(Error::Kind::rejected_size_query);
  // Checked before set_parent, so a GUI of a refused size is never put into the container.
  auto size = checked_size(width, height);
  if (!size) return std::unexpected(size.error());
  if (gui.can_resize == nullptr) return omitted("can_resize");
  const bool resizable = gui.can_resize(&plugin);

  if (gui.set_parent == nullptr) return omitted("set_parent");
  clap_window_t parent{};
  // The api string tells the plugin which member of the window union to read, so it has to match
  // the x11 member set below.
  parent.api = CLAP_WINDOW_API_X11;
  parent.x11 = window.container();
  if (!gui.set_parent(&plugin, &parent)) return failure(Error::Kind::rejected_parent);
  if (gui.show == nullptr) return omitted("show");
  if (!gui.show(&plugin)) return failure(Error::Kind::rejected_show);
  // The GUI is already shown here, so a failure from this point on still relies on the caller to
  // destroy it.
  if (auto sized = window.resize(size->width, size->height); !sized) return container_failure(sized.error());
  if (window.detached()) {
    if (auto detached = window.detach(); !detached) return container_failure(detached.error());
  }
  return EditorOpened{*size, resizable};
}

// Call this after the plugin's own destroy, since its GUI lives inside the container released
// here. The size and resizable fields keep their old values until the next open; the count of
// refusals runs on across editors.
void release_window(NestedClapEditor& editor) {
  editor.window.reset();  // both windows and the table slot
  editor.parentless = false;
  editor.gui = nullptr;
  editor.plugin = nullptr;
  editor.visible = false;
}

}  // namespace

std::string EditorError::text() const {
  // There is no default case, so a compiler can warn when a new Kind has no text.
  switch (kind) {
    case Kind::invalid_scale:
      return "nested editor scale must be finite and positive";
    case Kind::already_open:
      return "nested CLAP editor is already open or has no parent";
    case Kind::not_open:
      return "nested CLAP editor is not open";
    case Kind::no_gui:
      return "nested CLAP plugin does not expose clap.gui";
    case Kind::omitted:
      return "clap.gui omitted " + function;
    case Kind::no_embedded_editor:
      return "nested CLAP plugin has no embedded X11 editor";
    case Kind::rejected_create:
      return "plugin rejected GUI creation";
    case Kind::rejected_size_query:
      return "plugin rejected GUI size query";
    case Kind::rejected_parent:
      return "plugin rejected standalone host parent";
    case Kind::rejected_show:
      return "plugin rejected GUI show";
    case Kind::rejected_adjust:
      return "plugin rejected GUI size adjustment";
    case Kind::rejected_size:
      return "plugin rejected GUI size";
    case Kind::invalid_gui_scale:
      return "host computed an invalid GUI scale";
    case Kind::size_out_of_bounds:
      return "editor size " + std::to_string(width) + "x" + std::to_string(height) +
             " exceeds the bounded native-editor contract";
    case Kind::container:
    case Kind::capture:
      return detail;
    case Kind::capture_not_enabled:
      return "Background editor capture has not been enabled";
    case Kind::background_not_created:
      return "Background editor has not been created";
    case Kind::capture_not_shown:
      return "Editor is hidden, minimized or no longer attached";
  }
  // Each enumerator returns above; this answers for a value outside the enumeration.
  return "nested CLAP editor is not open";
}

base::Result<EditorOpened, EditorError> nested_clap_editor_open(NestedClapEditor& editor, const clap_plugin_t& plugin,
                                                                std::optional<platform::X11WindowId> parent, double scale) {
  // Also checked when an open editor is merely moved, although the move makes no use of the scale.
  if (!std::isfinite(scale) || !(scale > 0.0)) return failure(Error::Kind::invalid_scale);
  if (editor.window) {
    // A private editor keeps its GUI while it moves from its background parent to a host window.
    if (editor.private_editor && parent && editor.window->detached()) {
      // The plugin is not called: the container moves with the GUI inside it, and the stored size
      // is returned. parentless stays as it was, since it tells how the editor was made and not
      // where it is now.
      if (auto attached = editor.window->attach(*parent); !attached) return container_failure(attached.error());
      return EditorOpened{editor.size, editor.resizable};
    }
    return failure(Error::Kind::already_open);
  }
  // An ordinary editor has no background parent to fall back on. The error kind is shared with the
  // open case, and its text names both.
  if (!editor.private_editor && !parent) return failure(Error::Kind::already_open);

  // Made before the plugin is asked for anything. Until create succeeds, an early return has only
  // this local container to drop and no GUI to undo.
  auto window = platform::RetainedEditor::create(parent, editor.private_editor ? editor.table : nullptr);
  if (!window) return container_failure(window.error());

  const auto* gui = plugin.get_extension != nullptr
                        ? static_cast<const clap_plugin_gui_t*>(plugin.get_extension(&plugin, CLAP_EXT_GUI))
                        : nullptr;
  if (gui == nullptr) return failure(Error::Kind::no_gui);
  if (gui->is_api_supported == nullptr) return omitted("is_api_supported");
  // The last argument is CLAP's floating flag. False asks for an embedded window, and create below
  // must be given the same pair that was asked about here.
  if (!gui->is_api_supported(&plugin, CLAP_WINDOW_API_X11, false)) return failure(Error::Kind::no_embedded_editor);
  if (gui->create == nullptr) return omitted("create");
  if (!gui->create(&plugin, CLAP_WINDOW_API_X11, false)) return failure(Error::Kind::rejected_create);

  auto opened = attach_gui(plugin, *gui, *window, scale);
  if (!opened) {
    // The GUI goes first, while its parent window still exists; the local container is dropped on
    // return.
    if (gui->destroy != nullptr) gui->destroy(&plugin);
    return std::unexpected(opened.error());  // the container goes with `window`
  }
  // From here on nothing can be refused. The earlier failures leave the editor untouched, so
  // opening can simply be tried again.
  editor.window.emplace(std::move(*window));
  editor.parentless = !parent;
  editor.gui = gui;
  editor.plugin = &plugin;
  editor.size = opened->size;
  editor.resizable = opened->resizable;
  // attach_gui has already had the plugin show its GUI.
  editor.visible = true;
  return *opened;
}

base::Result<EditorSize, EditorError> nested_clap_editor_resize(NestedClapEditor& editor, std::uint32_t width,
                                                                std::uint32_t height) {
  if (!editor.window) return failure(Error::Kind::not_open);
  const clap_plugin_gui_t& gui = *editor.gui;
  if (gui.adjust_size == nullptr) return omitted("adjust_size");
  // The plugin may rewrite both values. A request for 801x600 to a plugin that works in steps of
  // ten may become 800x600, and that size is then checked, set and returned, so callers must use
  // the result and not their request.
  if (!gui.adjust_size(editor.plugin, &width, &height)) return failure(Error::Kind::rejected_adjust);
  auto adjusted = checked_size(width, height);
  if (!adjusted) return std::unexpected(adjusted.error());
  if (gui.set_size == nullptr) return omitted("set_size");
  if (!gui.set_size(editor.plugin, adjusted->width, adjusted->height)) return failure(Error::Kind::rejected_size);
  // Stored once the plugin has accepted it and before the container follows, so it matches the GUI
  // even when the container's resize fails.
  editor.size = *adjusted;
  if (auto sized = editor.window->resize(adjusted->width, adjusted->height); !sized) return container_failure(sized.error());
  return *adjusted;
}

base::Result<void, EditorError> nested_clap_editor_set_visible(NestedClapEditor& editor, bool visible) {
  if (!editor.window) return failure(Error::Kind::not_open);
  // Repeating the current state succeeds without a call to the plugin.
  if (visible == editor.visible) return {};
  const clap_plugin_gui_t& gui = *editor.gui;
  auto* call = visible ? gui.show : gui.hide;
  if (call == nullptr) return omitted(visible ? "show" : "hide");
  // A refusal is the plugin's to make; the request still succeeded.
  if (call(editor.plugin)) {
    // Changed only when the plugin agrees. After a refusal the old state stands, so the same
    // request reaches the plugin again.
    editor.visible = visible;
  } else {
    ++editor.refused_visibility_changes;
  }
  return {};
}

base::Result<void, EditorError> nested_clap_editor_destroy(NestedClapEditor& editor) {
  // Destroying an editor that is not open succeeds, so cleanup can call this without asking first.
  if (!editor.window) return {};
  const clap_plugin_gui_t& gui = *editor.gui;
  // A refused hide is counted but does not hold up the destruction.
  if (editor.visible && gui.hide != nullptr && !gui.hide(editor.plugin)) ++editor.refused_visibility_changes;
  const bool has_destroy = gui.destroy != nullptr;
  if (has_destroy) gui.destroy(editor.plugin);
  release_window(editor);
  // Reported only after the release, so the editor can be opened again even after this error.
  if (!has_destroy) return omitted("destroy");
  return {};
}

base::Result<platform::WindowImage, EditorError> nested_clap_editor_background_image(const NestedClapEditor& editor) {
  // Comes before the window check, so an ordinary editor gets this answer whether it is open or
  // not.
  if (!editor.private_editor) return failure(Error::Kind::capture_not_enabled);
  if (!editor.window) return failure(Error::Kind::background_not_created);
  // Each image uses a connection of its own, closed on return, and the plugin is not involved.
  auto connection = platform::X11Connection::open_default();
  if (!connection) return std::unexpected(Error{Error::Kind::capture, {}, 0, 0, connection.error().text()});
  auto image = connection->capture(editor.window->container());
  // Kept apart from other capture errors so that a caller can tell a hidden editor from a failed
  // capture.
  if (!image && image.error().kind == platform::X11Error::Kind::not_viewable) return failure(Error::Kind::capture_not_shown);
  if (!image) return std::unexpected(Error{Error::Kind::capture, {}, 0, 0, image.error().text()});
  return std::move(*image);
}

}  // namespace brindlex::plugin_host::editor
