// Building and checking the manifest of a hosted plugin with 16,384 parameters (identities resolved
// against a registry, descriptors, registrations, manifest, and the registration made from a full
// snapshot), beside the time of the identity derivations alone. The budget is one editor frame
// (20 ms); compare the two figures of one run, not the absolute times.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlex/plugin_host/hosted_bridge/hosted_manifest.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::hosted_bridge;

constexpr std::uint32_t kParameters = 16384;

Identity identity(std::uint8_t family) {
  base::Uuid::Bytes bytes{};
  bytes[0] = family;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  return *Identity::make(base::Uuid(bytes));
}

const HostedTopology kTopology{identity(1), identity(2), identity(3)};

// Native identifiers in a shuffled order, so that the bindings really are sorted.
std::uint32_t native_id_at(std::uint32_t index) { return (index * 7919u) % kParameters; }

void BM_IdentityDerivations(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t index = 0; index < kParameters; ++index) {
      benchmark::DoNotOptimize(hosted_parameter_id_derive(kTopology.plugin_id, NativeParameterId{native_id_at(index)}));
    }
  }
  state.SetItemsProcessed(state.iterations() * kParameters);
}

IdentityRegistry registry_of_the_plugin(benchmark::State& state) {
  IdentityRegistry registry;
  if (!registry.bind_plugin(kTopology.plugin_id, identity(5))) state.SkipWithError("plugin");
  return registry;
}

// Everything a hosted instance does on the message thread when it publishes its parameters:
// identities resolved against the registry, descriptors checked, registrations checked and the
// manifest built.
HostedBridgeManifest build_manifest(benchmark::State& state, IdentityRegistry& registry) {
  std::vector<HostedParameterRegistration> registrations;
  registrations.reserve(kParameters);
  for (std::uint32_t index = 0; index < kParameters; ++index) {
    const NativeParameterId native_id{native_id_at(index)};
    auto parameter_id = hosted_parameter_id_resolve(registry, kTopology.plugin_id, native_id);
    if (!parameter_id) state.SkipWithError("resolve");
    auto descriptor = protocol::parameter_descriptor_validate(protocol::ParameterDescriptorFields{
        .instance_id = kTopology.instance_id,
        .parameter_id = *parameter_id,
        .native_id = native_id,
        .name = "Parameter " + std::to_string(index),
        .short_name = std::nullopt,
        .module_path = {},
        .semantic_path = std::nullopt,
        .normalized_default = 0.5,
        .value_kind = protocol::SteppedKind{4},
        .flags = {true, true, true, false},
        .unit = std::nullopt,
        .display_text = false,
        .control_hint = {},
        .semantic_tags = {}});
    if (!descriptor) state.SkipWithError("descriptor");
    registrations.push_back({std::move(*descriptor), std::nullopt, std::nullopt, -60.0, 12.0, -24.0, -42.0, 0.25, index});
  }
  auto set = hosted_parameter_registrations_new(kTopology.instance_id, std::move(registrations));
  if (!set) state.SkipWithError(set.error().text().c_str());
  auto manifest = hosted_manifest_build(kTopology, "Source", "Plugin", "Instance", std::move(*set));
  if (!manifest) state.SkipWithError("manifest");
  return std::move(*manifest);
}

// A plugin published for the first time: every identity is derived and bound. Making the empty
// registry and dropping the results stay outside the measured time.
void BM_ManifestBuildAndCheck(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto registry = std::make_unique<IdentityRegistry>(registry_of_the_plugin(state));
    state.ResumeTiming();
    auto manifest = std::make_unique<HostedBridgeManifest>(build_manifest(state, *registry));
    state.PauseTiming();
    manifest.reset();
    registry.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kParameters);
}

// A plugin whose identities the saved document already holds (a later session, a metadata
// refresh): every identity is found.
void BM_ManifestRebuildWithKnownIdentities(benchmark::State& state) {
  auto registry = registry_of_the_plugin(state);
  static_cast<void>(build_manifest(state, registry));
  for (auto _ : state) {
    auto manifest = std::make_unique<HostedBridgeManifest>(build_manifest(state, registry));
    state.PauseTiming();
    manifest.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kParameters);
}

// The daemon registration made from the manifest and a full snapshot of its slots; most of it is
// the registration's own checks.
void BM_RegistrationFromSnapshot(benchmark::State& state) {
  auto registry = registry_of_the_plugin(state);
  const auto manifest = build_manifest(state, registry);
  std::vector<HostedParameterChange> snapshot;
  snapshot.reserve(kParameters);
  for (std::size_t index = 0; index < manifest.bindings().size(); ++index) {
    const auto& binding = manifest.bindings()[index];
    snapshot.push_back({binding.instance_id, binding.parameter_id, 0, index, binding.normalized_value});
  }
  const Identity session = identity(4);
  for (auto _ : state) {
    auto registration = hosted_parameter_snapshot_check(manifest, session, snapshot);
    if (!registration) state.SkipWithError(registration.error().text().c_str());
    benchmark::DoNotOptimize(registration);
  }
  state.SetItemsProcessed(state.iterations() * kParameters);
}

BENCHMARK(BM_IdentityDerivations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestBuildAndCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestRebuildWithKnownIdentities)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrationFromSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
