#pragma once
// The nested instance's preset concern: the preset service's port when the instance has one (its
// start is preset_binding's), the project's favourites it keeps, and the preset jobs it hands over,
// polled and applied on the instance's own thread. An instance without a service has no favourites
// and never has a job.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"
#include "brindlex/plugin_host/presets/native_preset_location.hpp"
#include "brindlex/plugin_host/presets/preset_capture.hpp"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::nested_clap {

struct PresetLoadOutcome {
  base::Result<std::vector<std::uint8_t>, NestedClapError> reply;  // the reply payload or its error
  std::optional<std::string> incompatible_state;  // a load that failed and left the instance unrefreshed
};

class NestedPresetService {
 public:
  // Applies a job's request to the plugin (the instance's load).
  using Load = std::function<PresetLoadOutcome(const presets::PluginStateRequest&)>;
  enum class JobState : std::uint8_t { none = 0, pending = 1, needs_deactivation = 2 };

  // The service's port replaced (by its start, or none when it could not start).
  void attach(std::optional<presets::PresetProviderPort> port) { port_ = std::move(port); }
  [[nodiscard]] bool running() const { return port_.has_value(); }
  // The running service's port, or null.
  [[nodiscard]] presets::PresetProviderPort* port() { return port_ ? &*port_ : nullptr; }
  [[nodiscard]] const presets::PresetProviderPort* port() const { return port_ ? &*port_ : nullptr; }
  // The preview capture the audio side feeds, or null without a service.
  [[nodiscard]] std::shared_ptr<presets::PresetCaptureState> capture() const {
    return port_ ? port_->capture() : nullptr;
  }

  // ---- favourites ------------------------------------------------------------------------------
  // The favourites document (empty without a service).
  [[nodiscard]] std::string save_favorites() const;
  // False when refused; the store keeps a document it refuses, to be saved back unchanged. Without
  // a service only an empty document is taken.
  [[nodiscard]] bool restore_favorites(std::string_view document);
  [[nodiscard]] bool take_favorites_changed();
  // The preset the plugin now reports as loaded (or none), offered to the service's browsers.
  void publish_current(std::optional<presets::NativePresetLocation> loaded) {
    if (port_) port_->native_preset_publish_current(std::move(loaded));
  }

  // ---- jobs (the instance's thread) ------------------------------------------------------------
  // First answers a job that waited too long for its controls (they are back once no metadata
  // refresh is owed), then whether a job waits and whether it needs the plugin deactivated.
  [[nodiscard]] JobState poll(bool controls_back, bool processing_active, base::MonotonicInstant now);
  // Takes the pending job, if any, applies it through `load` and answers it. The text of an
  // incompatible state when a failed load left the instance in a state it could not refresh.
  [[nodiscard]] std::optional<std::string> apply(bool processing_active, const Load& load,
                                                 base::MonotonicInstant now);

 private:
  std::optional<presets::PresetProviderPort> port_;
};

}  // namespace brindlex::plugin_host::nested_clap
