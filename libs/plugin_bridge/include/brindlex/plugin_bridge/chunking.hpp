#pragma once
// Cutting a registration into session.setup, parameter.manifest and state.snapshot payloads that
// each stay within a payload bound; validate_plugin_registration joins them again.

#include <cstdint>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::plugin_bridge {

struct RegistrationChunk {
  protocol::MessageType message_type;  // SessionSetup, ParameterManifest or StateSnapshot
  std::vector<std::uint8_t> payload;
  friend bool operator==(const RegistrationChunk&, const RegistrationChunk&) = default;
};

// All session.setup chunks, then all parameter.manifest chunks, then all state.snapshot chunks,
// each a complete value whose payload is at most `bound` bytes. Items are packed greedily in their
// order; payload sizes are summed exactly from each item's encoded record, and every chunk is then
// built with the full constructors and encoded once.
base::Result<std::vector<RegistrationChunk>, PluginBridgeError> chunk_plugin_registration(
    const PluginBridgeRegistration& registration, std::uint64_t bound);

// A copy of the session setup that holds only the given parameter assignments.
base::Result<protocol::SessionSetup, PluginBridgeError> session_table_with_parameters(
    const protocol::SessionSetup& setup, std::vector<protocol::ParameterHandleAssignment> parameters);

}  // namespace brindlex::plugin_bridge
