/*
 * Turns the GUI wishes that host callbacks left in the shared record into one NestedGuiRequests
 * value per tick. Bits and size are taken by exchange with zero, so a request is handed out once,
 * and a usable resize is also applied to the editor's window if there is one.
 */
#include "brindlex/plugin_host/nested_clap/gui_request_service.hpp"

namespace brindlex::plugin_host::nested_clap {

base::Result<NestedGuiRequests, NestedClapError> NestedGuiRequestService::tick(editor::NestedClapEditor& editor) {
  NestedGuiRequests requests;
  // The bits go first: request_resize stores the size before it raises its bit. With no size
  // stored, width unpacks as 0 and the range test below drops the resize.
  const std::uint32_t bits = shared_->gui_requests.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t size = shared_->requested_editor_size.exchange(0, std::memory_order_acq_rel);
  const auto width = static_cast<std::uint32_t>(size >> 32);
  const auto height = static_cast<std::uint32_t>(size & 0xFFFFFFFFU);
  if ((bits & kGuiResizeRequested) != 0 && width >= 1 && width <= kMaximumEditorSide && height >= 1 &&
      height <= kMaximumEditorSide && std::uint64_t{width} * height <= kMaximumEditorPixels) {
    requests.resize_requested = true;
    requests.width = width;
    requests.height = height;
    if (editor.window) {
      // The plugin already chose this size: only the container follows it.
      editor.size = editor::EditorSize{width, height};
      if (auto sized = editor.window->resize(width, height); !sized) {
        return std::unexpected(NestedClapError{NestedClapError::Kind::system, sized.error().text()});
      }
    }
  }
  requests.show_requested = (bits & kGuiShowRequested) != 0;
  requests.hide_requested = (bits & kGuiHideRequested) != 0;
  requests.closed = (bits & kGuiClosed) != 0;
  requests.closed_and_destroyed = shared_->closed_and_destroyed.exchange(0, std::memory_order_acq_rel) != 0;
  return requests;
}

}  // namespace brindlex::plugin_host::nested_clap
