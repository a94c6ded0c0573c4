#include "brindlex/plugin_host/nested_clap/mirror_service.hpp"

#include <optional>
#include <string>

namespace brindlex::plugin_host::nested_clap {
namespace {

constexpr char kCaptureOverBudget[] = "Native capture exceeded the UI budget";

}  // namespace

void NestedMirrorService::tick(editor::NestedClapEditor& editor, const clap_plugin_t& plugin) {
  if (!session_) {
    return;
  }
  const editor::MirrorPendingWork work = session_->mirror_take_pending_work();
  if (session_->mirror_capture_wanted() == editor::MirrorCaptureWanted::not_wanted && background_on_demand_) {
    editor.private_editor = false;
    background_on_demand_ = false;
    (void)editor::nested_clap_editor_destroy(editor);  // a plugin without destroy only loses its windows
  }
  if (!work.frame_requested) {
    return;
  }
  if (!editor.private_editor) {
    editor.private_editor = true;
    background_on_demand_ = true;
  }
  auto captured = [&]() -> base::Result<platform::WindowImage, std::string> {
    if (!editor.window) {
      if (auto opened = editor::nested_clap_editor_open(editor, plugin, std::nullopt, 1.0); !opened) {
        return std::unexpected(opened.error().text());
      }
    }
    auto image = editor::nested_clap_editor_background_image(editor);
    if (!image) {
      return std::unexpected(image.error().text());
    }
    return std::move(*image);
  }();
  base::Result<void, std::string> published{};
  if (captured) {
    published = session_->mirror_publish_frame(captured->width, captured->height, captured->pixels);
  } else {
    published = std::unexpected(captured.error());
  }
  if (!published && !(published.error() == kCaptureOverBudget && session_->mirror_capture_retry_take())) {
    session_->mirror_capture_failed("DAW editor capture failed: " + published.error());
  }
}

}  // namespace brindlex::plugin_host::nested_clap
