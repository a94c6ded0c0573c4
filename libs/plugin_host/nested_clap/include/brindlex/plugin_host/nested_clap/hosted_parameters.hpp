#pragma once
// The nested instance's parameters as its hosted bridge publishes them: one registration per
// modelled parameter (canonical descriptor, native range, display samples), the instance's manifest
// built from them, and the services through which the plugin's core starts the daemon connector.

#include <span>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"
#include "brindlex/plugin_host/hosted_bridge/hosted_manifest.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"

namespace brindlex::plugin_host::nested_clap {

// What the owner of a nested instance supplies for its hosted bridge: the connector body, where the
// runtime directory is when the caller names none, and the display names. The library below the
// plugin's core cannot reach those itself.
using NestedBridgeServices = hosted_bridge::HostedBridgeServices;

// The registration of one parameter. Its identity is bound into `document` when it is new.
[[nodiscard]] base::Result<hosted_bridge::HostedParameterRegistration, NestedClapError> nested_hosted_registration(
    hosted_bridge::HostedBridgeIdentityDocument& document, const hosted_bridge::ResolvedHostedInstance& identities,
    const NestedClapParameter& parameter, std::uint32_t position);

// The manifest of the instance over every modelled parameter, in model order.
[[nodiscard]] base::Result<hosted_bridge::HostedBridgeManifest, NestedClapError> nested_hosted_manifest_build(
    hosted_bridge::HostedBridgeIdentityDocument& document, const hosted_bridge::ResolvedHostedInstance& identities,
    std::span<const NestedClapParameter> parameters, std::string source_name, std::string plugin_name,
    std::string instance_name);

}  // namespace brindlex::plugin_host::nested_clap
