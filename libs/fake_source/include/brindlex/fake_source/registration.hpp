#pragma once
// The fake synth as a complete source registration: handle table and manifests, parameter manifest,
// capabilities and baseline snapshot, the same four pieces a plugin registers with.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/fake_source/model.hpp"
#include "brindlex/protocol/capabilities.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"

namespace brindlex::fake_source {

inline constexpr std::string_view kFakeSourceName = "Brindlex deterministic fake source";
inline constexpr std::string_view kFakePluginName = "Deterministic Fake Synth";
inline constexpr std::string_view kFakeInstanceName = "Deterministic Fake Synth 1";
// Every payload the daemon builds for a baseline or a delivery stays within this many bytes.
inline constexpr std::uint32_t kPayloadBound = 2048;

struct FakeSourceRegistration {
  protocol::SessionSetup session_setup;
  protocol::ParameterManifest parameter_manifest;
  protocol::CapabilityProfile capabilities;
  protocol::StateSnapshot baseline_snapshot;
};

base::Result<FakeSourceRegistration, FakeSourceError> fake_source_new(std::uint64_t seed,
                                                                      const protocol::Identity& session_id,
                                                                      std::uint32_t payload_bound);
base::Result<FakeSourceRegistration, FakeSourceError> build_fake_source_registration(
    const FakeSynthModel& model, const protocol::Identity& session_id, std::uint32_t payload_bound);
// The fake source's profile; control payload bytes are the smaller of the bound and 2048.
base::Result<protocol::CapabilityProfile, FakeSourceError> fake_source_capabilities(std::uint32_t payload_bound);
// Handle position + 1 for each descriptor, under the given instance handle.
base::Result<std::vector<protocol::ParameterHandleAssignment>, FakeSourceError> fake_parameter_handles(
    const std::vector<protocol::ParameterDescriptor>& descriptors, std::uint32_t instance_handle);
base::Result<protocol::StateSnapshot, FakeSourceError> fake_baseline_snapshot(const FakeSynthModel& model,
                                                                              const protocol::Identity& session_id);

// The fingerprint under which the authority registers a plugin: the identity's 16 bytes and the
// suffix, under the namespace "brindlex-authority". The error is the fingerprint error's text.
inline constexpr std::string_view kFakePluginFingerprintSuffix = "deterministic-fake";
inline constexpr std::string_view kRegisteredPluginFingerprintSuffix = "canonical-plugin-registration";
base::Result<protocol::Identity, std::string> authority_plugin_fingerprint(const protocol::Identity& identity,
                                                                           std::string_view suffix);

}  // namespace brindlex::fake_source
