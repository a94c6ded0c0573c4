#pragma once
// A nested instance's binding to its preset service: the service started with the instance when it
// has a runtime folder, and the jobs it hands over applied on the instance's own thread.

#include <cstdint>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/presets/preset_service.hpp"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::nested_clap {

// A catalogue source only for a plugin that loads presets from a location and only when an
// indexer to run was found (else `notice`, when given, receives the text that says which paths
// were tried); no service at all without that and without a usable clap.state. A service that
// cannot start leaves the instance without one.
[[nodiscard]] std::optional<presets::PresetProviderPort> nested_clap_preset_service_start(
    const NestedClapInstance& instance, const presets::PresetServiceSetting& setting, std::string* notice = nullptr);

// 0 nothing pending, 1 a job is pending, 2 a pending job needs the instance deactivated. First
// answers a job that waits for its controls: they are back once no metadata refresh is owed. At
// `now`, or at the instance's clock's reading.
[[nodiscard]] std::uint8_t nested_clap_preset_state(NestedClapInstance& instance, base::MonotonicInstant now);
[[nodiscard]] std::uint8_t nested_clap_preset_state(NestedClapInstance& instance);

// Applies the pending job, if any, and answers it. The result is an error only when a failed load
// left the instance in a processing state it could not refresh.
[[nodiscard]] base::Result<void, NestedClapError> nested_clap_apply_pending_preset(NestedClapInstance& instance,
                                                                                 base::MonotonicInstant now);
[[nodiscard]] base::Result<void, NestedClapError> nested_clap_apply_pending_preset(NestedClapInstance& instance);

}  // namespace brindlex::plugin_host::nested_clap
