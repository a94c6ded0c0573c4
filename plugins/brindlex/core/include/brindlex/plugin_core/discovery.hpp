#pragma once
// The daemon link's discovery: the runtime directory as the link finds it, then the owner file's
// endpoint (daemon_discovery holds the reading and the checks).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon_discovery/discovery.hpp"
#include "brindlex/plugin_core/runtime_dir.hpp"

namespace brindlex::plugin_core {

using daemon_discovery::daemon_endpoint_check;
using daemon_discovery::daemon_owner_locate;
using daemon_discovery::daemon_owner_read_endpoint;
using daemon_discovery::DiscoveryError;
using daemon_discovery::kDaemonOwnerFileMaxBytes;
using daemon_discovery::kDaemonOwnerFileName;
using daemon_discovery::LoopbackEndpoint;

// daemon_endpoint_check refused with the daemon link's own text.
base::Result<LoopbackEndpoint, DiscoveryError> daemon_link_endpoint_check(std::string_view endpoint);

struct DiscoveredDaemon {
  std::filesystem::path runtime_directory;
  std::string endpoint_text;
  LoopbackEndpoint endpoint;
};

// The daemon link's search: the plugin runtime directory, which must be private to this user (a
// folder others can write could hold a planted owner file), its owner file and the endpoint there.
base::Result<DiscoveredDaemon, DiscoveryError> daemon_link_discover(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment,
    const CurrentDirectory& current_directory = process_current_directory);

}  // namespace brindlex::plugin_core
