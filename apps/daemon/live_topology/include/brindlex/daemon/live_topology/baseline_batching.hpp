#pragma once
// Cutting a client's topology (session setup, parameter manifest, state snapshot) into payloads of
// at most the capabilities' control payload bytes, each a complete message of its own, and framing
// a whole topology for a client.

#include <cstdint>
#include <set>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"

namespace brindlex::daemon {

// Chunks keep the units' order, none is empty, every unit is in exactly one (a session setup
// repeats the context its parameters need), and each payload is at most `maximum` bytes. Sizes are
// measured by encoding every candidate.
base::Result<std::vector<std::vector<std::uint8_t>>, LiveTopologyError> batch_state_snapshot(
    const protocol::StateSnapshot& snapshot, std::uint32_t maximum);
base::Result<std::vector<std::vector<std::uint8_t>>, LiveTopologyError> batch_parameter_manifest(
    const protocol::ParameterManifest& manifest, std::uint32_t maximum);
base::Result<std::vector<std::vector<std::uint8_t>>, LiveTopologyError> batch_session_setup(
    const SessionBaseline& baseline, std::uint32_t maximum);

// The session setup restricted to these instances and exactly these parameter assignments, with
// the sources, plugins and manifest entries they need.
base::Result<protocol::SessionSetup, LiveTopologyError> session_setup_subset(
    const SessionBaseline& baseline, const std::set<protocol::Identity>& instances,
    const std::vector<protocol::ParameterHandleAssignment>& parameters);

// The frames of a topology delivery, in order: the session setup chunks, the parameter manifest
// chunks, the state snapshot chunks, each a causal root under the connection's transport with
// consecutive sequence numbers. The first error stops it (its sequence numbers stay used).
base::Result<std::vector<ApplicationFrame>, LiveTopologyError> encode_topology_frames(
    LiveTopologySession& session, const SessionBaseline& baseline, const protocol::NegotiatedTransport& transport);

}  // namespace brindlex::daemon
