#pragma once
// The editor requests a nested plugin made through clap.gui since the last service call: a resize
// (within the editor bounds; the container follows it when the editor is open), show, hide and
// closed. The host callbacks only record them in the host record; this takes them, once each, for
// whoever hosts the editor.

#include <cstdint>
#include <memory>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/editor/editor.hpp"
#include "brindlex/plugin_host/nested_clap/host.hpp"
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"

namespace brindlex::plugin_host::nested_clap {

struct NestedGuiRequests {
  bool resize_requested = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool show_requested = false;
  bool hide_requested = false;
  bool closed = false;
  bool closed_and_destroyed = false;
};

class NestedGuiRequestService {
 public:
  explicit NestedGuiRequestService(std::shared_ptr<NestedHostShared> shared) : shared_(std::move(shared)) {}

  // Takes every recorded request. A resize outside the editor bounds is dropped; an acceptable one
  // resizes the open editor's container (the plugin already chose the size), and a container that
  // cannot follow fails the tick.
  [[nodiscard]] base::Result<NestedGuiRequests, NestedClapError> tick(editor::NestedClapEditor& editor);

 private:
  std::shared_ptr<NestedHostShared> shared_;
};

}  // namespace brindlex::plugin_host::nested_clap
