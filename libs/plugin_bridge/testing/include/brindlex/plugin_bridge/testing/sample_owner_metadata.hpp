#pragma once
// For tests and fuzz seeds only: the owner record a daemon writes with its built-in settings, every
// member set. A test changes the members it is about and leaves the rest as a daemon has them.

#include <string>
#include <utility>

#include "brindlex/plugin_bridge/daemon_owner.hpp"

namespace brindlex::plugin_bridge::testing {

inline OwnerMetadata sample_owner_metadata(std::string endpoint = "ws://127.0.0.1:19840") {
  OwnerMetadata metadata;
  metadata.contract = std::string(kOwnerContract);
  metadata.version = kOwnerVersion;
  metadata.instance_id = "11111111-2222-4333-8444-555555555555";
  metadata.pid = 4321;
  metadata.ownership_scope = "os_user";
  metadata.profile = "default";
  metadata.bind_address = "127.0.0.1";
  metadata.port = 19840;
  metadata.endpoint = std::move(endpoint);
  metadata.config_source = "built-in defaults plus environment overrides";
  metadata.started_unix_ms = 1700000000000;
  metadata.capabilities.assign(daemon_capabilities.begin(), daemon_capabilities.end());
  return metadata;
}

}  // namespace brindlex::plugin_bridge::testing
