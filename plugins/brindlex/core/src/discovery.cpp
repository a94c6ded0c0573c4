/*
 * Finds the daemon through the owner file in its runtime directory and returns the directory, the
 * endpoint text and the parsed endpoint together. The lookup connects to nothing, and the first
 * step that fails supplies the error.
 */
#include "brindlex/plugin_core/discovery.hpp"

#include "brindlex/platform/private_files.hpp"

namespace brindlex::plugin_core {
namespace {

constexpr std::string_view kLinkEndpointText = "plugin connector requires an explicit-port loopback ws:// endpoint";

}  // namespace

// Applies the shared loopback rule, with the refusal worded for the plugin connector.
base::Result<LoopbackEndpoint, DiscoveryError> daemon_link_endpoint_check(std::string_view endpoint) {
  return daemon_discovery::loopback_endpoint_check(endpoint, kLinkEndpointText);
}

// Goes from directory to owner file to endpoint, then checks the folder itself. That check
// precedes the only successful return, so no caller receives an endpoint from a folder that failed
// it.
base::Result<DiscoveredDaemon, DiscoveryError> daemon_link_discover(const platform::EnvironmentLookup& lookup,
                                                                    const CurrentDirectory& current_directory) {
  auto directory = runtime_dir_locate(lookup, current_directory);
  if (!directory) return std::unexpected(DiscoveryError{directory.error().text()});
  const auto owner_file = *directory / kDaemonOwnerFileName;
  auto endpoint_text = daemon_owner_read_endpoint(owner_file);
  if (!endpoint_text) return std::unexpected(endpoint_text.error());
  auto endpoint = daemon_link_endpoint_check(*endpoint_text);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The daemon keeps this folder private; one that others can write may hold anybody's owner file.
  if (auto trusted = platform::check_private_folder(*directory); !trusted) {
    return std::unexpected(DiscoveryError{"daemon runtime directory is not private: " + trusted.error().text()});
  }
  return DiscoveredDaemon{std::move(*directory), std::move(*endpoint_text), *endpoint};
}

}  // namespace brindlex::plugin_core
