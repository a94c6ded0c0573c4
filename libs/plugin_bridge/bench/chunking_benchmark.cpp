// Chunking a 65,536-parameter registration at the daemon's 2048-byte bound, and validating the
// decoded chunks as the daemon does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindlex/plugin_bridge/chunking.hpp"

namespace brindlex::plugin_bridge {
namespace {

using namespace protocol;

// Fills all sixteen bytes with the tag, then overwrites the last four with the number, so
// identities sharing a tag still differ by number.
Identity identity(std::uint8_t tag, std::uint32_t number = 1) {
  std::vector<std::uint8_t> bytes(16, tag);
  // Most significant byte first: the shifts run 24, 16, 8, 0, so number 258 ends the identity in
  // 00 00 01 02.
  for (int index = 0; index < 4; ++index) bytes[12 + static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  return Identity::from_bytes(bytes, IdentityField::instance_id).value();
}

// The index goes into each parameter's identity, native id and name, which keeps all 65,536
// entries distinct. Every descriptor carries the same instance identity as the registration
// itself.
PluginBridgeRegistration large_registration() {
  const Identity instance = identity(0x13);
  std::vector<RegistrationEntry> entries;
  for (std::uint32_t index = 0; index < 65536; ++index) {
    auto descriptor = parameter_descriptor_validate(ParameterDescriptorFields{
        instance, identity(0x40, index), NativeParameterId{index}, "Parameter " + std::to_string(index), std::nullopt,
        {"Hosted"}, std::nullopt, 0.5, ContinuousKind{}, ParameterFlags{true, true, true, false}, std::nullopt, false,
        ControlHint{}, {}});
    entries.emplace_back(std::move(*descriptor), 0.25);
  }
  return assemble_plugin_registration({identity(0x10), identity(0x11), "Hosted source", identity(0x12), "Hosted plugin",
                                       instance, "Hosted synth"},
                                      std::move(entries))
      .value();
}

// Built on the first call and kept until the process ends, so both benchmarks work on the same
// registration.
const PluginBridgeRegistration& registration() {
  static const PluginBridgeRegistration value = large_registration();
  return value;
}

void BM_ChunkRegistration(benchmark::State& state) {
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto result = chunk_plugin_registration(registration(), 2048);
    chunks = result->size();
    benchmark::DoNotOptimize(result);
  }
  // The count from the last iteration, reported beside the timing.
  state.counters["chunks"] = static_cast<double>(chunks);
}

// Chunking happens once before the loop, so the timed part is decoding every payload and joining
// the results.
void BM_ValidateChunks(benchmark::State& state) {
  const auto chunks = chunk_plugin_registration(registration(), 2048).value();
  for (auto _ : state) {
    // Declared inside the loop because the join below takes the vectors by move; each iteration
    // must start with empty ones.
    std::vector<SessionSetup> setups;
    std::vector<ParameterManifest> manifests;
    std::vector<StateSnapshot> snapshots;
    for (const auto& chunk : chunks) {
      // The message type picks the decoder, and appending keeps each kind in chunk order.
      if (chunk.message_type == MessageType::SessionSetup) setups.push_back(*protocol_decode_session_setup(chunk.payload));
      if (chunk.message_type == MessageType::ParameterManifest) {
        manifests.push_back(*protocol_decode_parameter_manifest(chunk.payload));
      }
      if (chunk.message_type == MessageType::StateSnapshot) snapshots.push_back(*protocol_decode_state_snapshot(chunk.payload));
    }
    auto joined = validate_plugin_registration(std::move(setups), std::move(manifests), std::move(snapshots));
    benchmark::DoNotOptimize(joined);
  }
}

BENCHMARK(BM_ChunkRegistration)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex::plugin_bridge
