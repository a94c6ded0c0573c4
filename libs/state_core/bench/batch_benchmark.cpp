// Applying batches of parameter changes to a full store (32 plugin instances of 16,384 parameters),
// beside the same updates made to a plain hash map of the same keys: the store's ordered lookups,
// its all-or-nothing planning and its delta window are what the difference pays for.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/state_core/state_store.hpp"

namespace {

using namespace brindlex;
using state_core::PlannedParameterUpdate;
using state_core::StateStore;

constexpr std::uint32_t kInstances = 32;
constexpr std::uint32_t kParametersPerInstance = 16384;
// Bounds the batch size: groups share no address, so size times 1,024 must not exceed the 32 *
// 16,384 = 524,288 addresses. That allows up to 512 per group; the largest size registered below,
// 64, uses 65,536.
constexpr std::uint32_t kGroups = 1024;

// The number goes big-endian into the last four bytes, so 258 ends in 0, 0, 1, 2, while the group
// byte keeps identities of different roles apart even when their numbers are equal.
protocol::Identity identity(std::uint8_t group, std::uint32_t number) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = group;
  bytes[6] = 0x40;
  for (int index = 0; index < 4; ++index) bytes[12 + index] = static_cast<std::uint8_t>(number >> (8 * (3 - index)));
  return protocol::Identity::from_bytes(bytes, protocol::IdentityField::instance_id).value();
}

// Maps a flat index to an address: 16,385 gives instance 1, parameter 1. The group bytes 0x40 and
// 0x50 must match those full_store registers, or the addresses would name nothing in the store.
protocol::ParameterAddress address_of(std::uint32_t index) {
  return {identity(0x40, index / kParametersPerInstance), identity(0x50, index % kParametersPerInstance)};
}

// Built once, on the first call, and shared by later ones. Code that changes values must work on a
// copy, as store_batches does, since its expected revisions count up from 0.
StateStore& full_store() {
  static StateStore store = [] {
    StateStore built = state_core::state_store_new(state_core::kStoreProtocolVersion, 256).value();
    const auto source = identity(0x10, 1);
    (void)state_core::state_store_register_source(built, source);
    // Source and plugin come before the instance that refers to them, and the instance before its
    // parameters. Each instance gets a plugin of its own, so the native ids 0 to 16,383 can repeat
    // across instances without meeting in one plugin's bindings.
    for (std::uint32_t instance = 0; instance < kInstances; ++instance) {
      const auto plugin = identity(0x20, instance);
      (void)state_core::state_store_register_plugin(built, plugin, identity(0x30, instance)).value();
      (void)state_core::state_store_register_instance(built, identity(0x40, instance), source, plugin).value();
      for (std::uint32_t parameter = 0; parameter < kParametersPerInstance; ++parameter) {
        auto descriptor = protocol::parameter_descriptor_validate(protocol::ParameterDescriptorFields{
                                                                      identity(0x40, instance),
                                                                      identity(0x50, parameter),
                                                                      protocol::NativeParameterId{parameter},
                                                                      "Parameter",
                                                                      std::nullopt,
                                                                      {},
                                                                      std::nullopt,
                                                                      0.5,
                                                                      protocol::ContinuousKind{},
                                                                      protocol::ParameterFlags{true, true, true, false},
                                                                      std::nullopt,
                                                                      false,
                                                                      protocol::ControlHint{},
                                                                      {}})
                              .value();
        (void)state_core::state_store_register_parameter(built, std::move(descriptor), 0.5).value();
      }
    }
    return built;
  }();
  return store;
}

// kGroups groups of `size` addresses spread over the whole store, no address in two groups.
std::vector<std::vector<protocol::ParameterAddress>> groups_of(std::size_t size) {
  std::vector<std::uint32_t> indexes(kInstances * kParametersPerInstance);
  for (std::uint32_t index = 0; index < indexes.size(); ++index) indexes[index] = index;
  // The fixed seed gives the same order on each call, so the store and the hash map work through
  // identical groups for a given size.
  std::shuffle(indexes.begin(), indexes.end(), std::mt19937(7));
  std::vector<std::vector<protocol::ParameterAddress>> groups(kGroups);
  std::size_t next = 0;
  for (auto& group : groups) {
    // `next` runs on across groups and has no bounds check; that is what keeps the groups disjoint
    // and why the size limit above matters.
    for (std::size_t count = 0; count < size; ++count) group.push_back(address_of(indexes[next++]));
  }
  return groups;
}

void report(benchmark::State& state, std::int64_t changes) {
  state.SetItemsProcessed(changes);
  // Rate and invert together turn the count into seconds per change: 1,000,000 changes in 0.5 s
  // show as 0.0000005.
  state.counters["per_change"] = benchmark::Counter(static_cast<double>(changes),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each group's n-th use sets its values to 0.75 or 0.25 at expected revision n.
void store_batches(benchmark::State& state) {
  StateStore store = full_store();  // a fresh copy per run, so revisions start at 0
  const auto groups = groups_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint64_t> uses(kGroups, 0);
  std::vector<PlannedParameterUpdate> batch;
  std::int64_t changes = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& group = groups[next];
    // Counts this group's earlier batches. As no other group touches its addresses and each batch
    // raises their revisions by one, the count equals the stored revision.
    const std::uint64_t use = uses[next]++;
    batch.clear();
    // Alternating values make every update a real change: 0.5 becomes 0.75, then 0.25, then 0.75
    // again. Filling the batch is inside the timed loop, but the vector keeps its capacity between
    // rounds.
    for (const auto& address : group) batch.push_back({address, use % 2 == 0 ? 0.75 : 0.25, use});
    auto applied = state_core::state_store_apply_updates(store, batch);
    // The size check also catches a batch that was accepted but changed fewer values than it
    // holds, which would make the reported cost too low.
    if (!applied || applied->changes.size() != group.size()) {
      state.SkipWithError("a batch was refused");
      break;
    }
    changes += static_cast<std::int64_t>(group.size());
    next = (next + 1) % kGroups;
  }
  report(state, changes);
}

// A well-mixed hash of all 32 bytes, so that the baseline is not slowed by collisions.
struct AddressHash {
  static std::uint64_t mix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
  }
  // Reads eight bytes from `offset`, first byte highest; offsets 0 and 8 together cover an
  // identity.
  static std::uint64_t word(const protocol::Identity& identity, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < 8; ++index) value = (value << 8) | identity.bytes()[offset + index];
    return value;
  }
  std::size_t operator()(const protocol::ParameterAddress& address) const noexcept {
    std::uint64_t hash = 0;
    for (const auto* identity : {&address.instance_id, &address.parameter_id}) {
      // Each word is mixed into the running hash, so position counts: swapping the instance and
      // parameter identities gives different input to the later rounds.
      hash = mix(hash ^ word(*identity, 0));
      hash = mix(hash ^ word(*identity, 8));
    }
    return static_cast<std::size_t>(hash);
  }
};
// Starts at the same 0.5 and revision 0 as a parameter in the full store.
struct PlainEntry {
  double value = 0.5;
  std::uint64_t revision = 0;
};

// The baseline: the same keys and the same revision check in an unordered_map, nothing else.
void unordered_map_updates(benchmark::State& state) {
  std::unordered_map<protocol::ParameterAddress, PlainEntry, AddressHash> table;
  // Filling happens before the timed loop, so neither inserts nor rehashing count.
  table.reserve(kInstances * kParametersPerInstance);
  for (std::uint32_t index = 0; index < kInstances * kParametersPerInstance; ++index) table.emplace(address_of(index), PlainEntry{});
  const auto groups = groups_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint64_t> uses(kGroups, 0);
  std::int64_t changes = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::uint64_t use = uses[next]++;
    for (const auto& address : groups[next]) {
      // No check for a missing key is needed, because the table holds every index that groups_of
      // can draw.
      PlainEntry& entry = table.find(address)->second;
      if (entry.revision == use) {
        entry.value = use % 2 == 0 ? 0.75 : 0.25;
        ++entry.revision;
      }
      // Makes the compiler treat the entry as used, so the updates cannot be optimized away.
      benchmark::DoNotOptimize(entry);
    }
    changes += static_cast<std::int64_t>(groups[next].size());
    next = (next + 1) % kGroups;
  }
  report(state, changes);
}

// A command without a value of its own falls back to the durable value: one lookup, no allocation.
void store_durable_value_lookup(benchmark::State& state) {
  // Lookups change nothing, so the shared store is used without a copy.
  const StateStore& store = full_store();
  const auto groups = groups_of(1);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(state_core::state_store_durable_value(store, groups[next].front()));
    next = (next + 1) % kGroups;
  }
  // Each iteration makes exactly one lookup, so the iteration count is the item count.
  report(state, static_cast<std::int64_t>(state.iterations()));
}

void unordered_map_lookup(benchmark::State& state) {
  std::unordered_map<protocol::ParameterAddress, PlainEntry, AddressHash> table;
  table.reserve(kInstances * kParametersPerInstance);
  for (std::uint32_t index = 0; index < kInstances * kParametersPerInstance; ++index) table.emplace(address_of(index), PlainEntry{});
  const auto groups = groups_of(1);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(groups[next].front())->second.value);
    next = (next + 1) % kGroups;
  }
  report(state, static_cast<std::int64_t>(state.iterations()));
}

// The argument is the batch size read through range(0): 1 shows the cost of a lone change, 64 how
// the per-batch work spreads over many.
BENCHMARK(store_batches)->Arg(1)->Arg(64);
BENCHMARK(unordered_map_updates)->Arg(1)->Arg(64);
BENCHMARK(store_durable_value_lookup);
BENCHMARK(unordered_map_lookup);

}  // namespace
