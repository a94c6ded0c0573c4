#pragma once
// The hosted bridge context behind the C ABI: one per hosted VST3 instance. It resolves the
// instance's identities, turns the adapter's parameter list into a manifest, runs the bridge runtime,
// leaves a DAW binding record while it lives, and lends the plugin side to the adapter.
//
// What belongs to the plugin's core (the daemon connector, where the runtime directory is, the
// display names and the DAW process) is given by the owner as services, so this library stays
// below it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlex/c_abi/text_out.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_attachment.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_runtime.hpp"
#include "brindlex/plugin_host/hosted_bridge/daw_binding.hpp"
#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"

namespace brindlex::plugin_host::hosted_bridge {

inline constexpr std::size_t kMaxBridgeTextBytes = 1048576;

struct HostedBridgeServices {
  HostedConnectorBody connector;
  // The runtime directory when the adapter gives none; nothing when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> runtime_directory;
  std::string source_display_name;
  // (plugin name, instance key) -> the instance's display name.
  std::function<std::string(std::string_view, std::string_view)> instance_display_name;
  std::uint32_t daw_process_id = 0;
  std::chrono::nanoseconds start_wait = kVst3StartWait;
  // Starts the instance's preset channel (the presets room's); without it the context keeps no
  // favourites, has no preview capture, and its preset entries report nothing pending.
  PresetAttachmentStart preset_channel;
};

// A NUL-terminated text argument: not null, its NUL within 1..=max bytes (the scan stops at max + 1
// bytes, so an unterminated buffer is never read further), then valid UTF-8. The error is the text
// of the refusal, with the label.
base::Result<std::string_view, std::string> read_bridge_text(const char* text, std::string_view label,
                                                             std::size_t max_bytes = kMaxBridgeTextBytes);

using c_abi::copy_cut_text;

// Native identifiers with their step counts, sorted by identifier; immutable once built.
class StepTable {
 public:
  explicit StepTable(std::span<const BrindlexHostedParameterDescriptor> descriptors);
  // 0 for an unknown identifier.
  [[nodiscard]] std::uint32_t step_count(std::uint32_t native_id) const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;
};

// A value on the step grid of `step_count` steps becomes the exact double grid point; any other
// value (and any value of a parameter with fewer than 2 steps) is only widened.
double snap_to_steps(std::uint32_t step_count, float value);
// The same for a default value, matched only against the double grid point.
double snap_default_to_steps(std::uint32_t step_count, float value);

// The manifest of one hosted VST3 instance; binds new parameter identities into `document`.
base::Result<HostedBridgeManifest, std::string> hosted_bridge_build_registration(
    HostedBridgeIdentityDocument& document, const ResolvedHostedInstance& identities, std::string_view plugin_name,
    std::string_view instance_key, const HostedBridgeServices& services,
    std::span<const BrindlexHostedParameterDescriptor> descriptors);

}  // namespace brindlex::plugin_host::hosted_bridge

// The owner supplies its services once per open; the entry itself follows the C ABI's rules.
int brindlex_hosted_bridge_open_with(const brindlex::plugin_host::hosted_bridge::HostedBridgeServices& services,
                                     int kind, const char* native_plugin_id, const char* plugin_name,
                                     const char* instance_key, const char* runtime_directory,
                                     const std::uint8_t* document, std::size_t document_length,
                                     const BrindlexHostedParameterDescriptor* descriptors, std::uint64_t count,
                                     BrindlexHostedBridge** out, char* error_buffer, std::size_t error_capacity) noexcept;
