#pragma once
// The retained container of a hosted plugin's editor: a child window that the plugin's editor is
// embedded into, and a background parent (a top-level window, shown while it holds the container:
// on the screen for a private editor, else far off it where the server keeps its image) that keeps the
// container, and the editor inside it, alive while no host window holds it. The container moves
// between a host window and its background parent by reparenting, so the editor itself is never
// recreated.
//
// Every operation runs on the thread that created the container. Windows are X window ids.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/x11_connection.hpp"

namespace brindlex::platform {

struct RetainedEditorError {
  enum class Kind : std::uint8_t {
    table_full,         // "At most 16 private native editors may be open in this process"
    background_parent,  // "Could not create background editor parent"
    container,          // "Could not create retained editor container"
    foreign_parent,     // "Editor attachment must belong to this process and UI thread"
    other_thread,       // "Retained editor called from another thread"
    attach,             // "Could not attach retained editor"
    detach,             // "Could not detach retained editor before FX close"
    size_bounds,        // "Retained editor size is outside host bounds"
    size,               // "Could not size retained editor"
    show,               // "Could not show retained editor"
  };
  Kind kind = Kind::container;
  [[nodiscard]] std::string text() const;
};

// Editor sizes that a container accepts: each side 1 to 8192, at most 33,554,432 pixels.
[[nodiscard]] bool editor_size_within_bounds(std::uint32_t width, std::uint32_t height);

// Where a detached private editor's background parent sits: cascaded by its slot (20 + 8 x slot,
// 40 + 8 x slot) but kept on a screen of the given size with a margin of 4; an editor that holds no
// slot is kept far off the screen at (-30000, -30000).
[[nodiscard]] std::pair<std::int32_t, std::int32_t> retained_editor_position(std::optional<std::size_t> slot,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             std::uint32_t screen_width,
                                                                             std::uint32_t screen_height);

// One UI thread's slots for its private editors (at most 16 at a time), each holding its editor's
// background parent, which the popup attribution reads. Owned by whoever runs that thread's
// editors; used only on that thread.
class EditorWindowTable {
 public:
  static constexpr std::size_t kSlots = 16;
  [[nodiscard]] std::optional<std::size_t> reserve();
  void release(std::size_t slot);
  void set_window(std::size_t slot, X11WindowId background);
  [[nodiscard]] std::size_t in_use() const;
  // The background parents of the slots in use, in slot order.
  [[nodiscard]] std::vector<X11WindowId> registered_windows() const;

 private:
  std::array<bool, kSlots> used_{};
  std::array<X11WindowId, kSlots> windows_{};
};

class RetainedEditor {
 public:
  // A container inside `parent` when one is given, else detached into its background parent.
  // A private editor (given its thread's table) takes one of the table's slots until destroyed.
  static base::Result<RetainedEditor, RetainedEditorError> create(std::optional<X11WindowId> parent,
                                                                   EditorWindowTable* private_table);

  RetainedEditor(RetainedEditor&& other) noexcept;
  RetainedEditor& operator=(RetainedEditor&& other) noexcept;
  RetainedEditor(const RetainedEditor&) = delete;
  RetainedEditor& operator=(const RetainedEditor&) = delete;
  // Destroys both windows (and so whatever is still embedded) and frees the table slot.
  ~RetainedEditor();

  // The container becomes a child of `parent`, shown; the background parent stays hidden.
  [[nodiscard]] base::Result<void, RetainedEditorError> attach(X11WindowId parent);
  // Back into the background parent (unless already there), shown inside it; a private editor's
  // background parent is shown too, at its cascaded place, and any other one far off the screen
  // where the server keeps it in an image of its own (Composite), from which it can be read.
  [[nodiscard]] base::Result<void, RetainedEditorError> detach();
  // The container (and the background parent, which holds nothing else) takes the editor's size;
  // the background parent goes to its place (retained_editor_position).
  [[nodiscard]] base::Result<void, RetainedEditorError> resize(std::uint32_t width, std::uint32_t height);
  [[nodiscard]] base::Result<void, RetainedEditorError> set_visible(bool visible);

  [[nodiscard]] X11WindowId container() const { return container_; }
  [[nodiscard]] X11WindowId background_parent() const { return background_; }
  // The slots of the calling thread's private editors (one table per thread, used by the editors
  // hosted on a private display).
  [[nodiscard]] static EditorWindowTable& thread_table();
  [[nodiscard]] bool detached() const { return detached_; }
  [[nodiscard]] std::optional<std::size_t> slot() const { return slot_; }

 private:
  RetainedEditor() = default;
  [[nodiscard]] bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
  void release();

  void* connection_ = nullptr;
  X11WindowId container_ = 0;
  X11WindowId background_ = 0;
  X11WindowId root_ = 0;
  std::uint32_t screen_width_ = 0;
  std::uint32_t screen_height_ = 0;
  bool detached_ = true;
  bool redirected_ = false;  // the background parent and the container keep images of their own (Composite)
  std::thread::id owner_;
  EditorWindowTable* table_ = nullptr;
  std::optional<std::size_t> slot_;
};

}  // namespace brindlex::platform
