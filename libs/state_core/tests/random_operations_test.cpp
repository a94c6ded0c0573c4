// Random sequences of store operations, valid and invalid, with the invariant check after every
// step. The seed is printed; set BRINDLEX_STATE_CORE_SEED to replay a failing run.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brindlex/state_core/state_store.hpp"
#include "store_fixture.hpp"

namespace brindlex::state_core {
namespace {

using namespace testing;

// The text is read as a decimal number, and strtoull yields 0 for text that does not start with
// one. Without the variable each run gets a new seed.
std::uint64_t chosen_seed() {
  if (const char* text = std::getenv("BRINDLEX_STATE_CORE_SEED"); text != nullptr) {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device{}();
}

// What a client would hold: the value of each address at one revision.
using Values = std::map<ParameterAddress, double>;
// The snapshot lists parameters that have a value, so action parameters do not appear in the map.
Values values_of(const StateStore& store) {
  Values values;
  const auto snapshot = state_store_snapshot(store, kSession).value();
  for (const auto& entry : snapshot.parameters()) {
    values.emplace(entry.address(), entry.normalized_value);
  }
  return values;
}

// Owns one store and one random generator, and drives the store a step at a time. The same seed
// gives the same choices, so extra or reordered draws change what an old seed replays.
class RandomOperations {
 public:
  // The source is registered here because no random operation does it, and without it each
  // instance registration would be refused.
  explicit RandomOperations(std::uint64_t seed) : random_(seed), store_(empty_store(8)) {
    (void)state_store_register_source(store_, kSource);
  }

  void step() {
    const StateRevision before = store_.state_revision();
    const Values values_before = values_of(store_);
    const std::size_t window_before = store_.retained_deltas().size();
    bool failed = false;
    // Numbers 6 to 9 fall to the default, so four steps in ten are batches, two are parameter
    // registrations and the other operations get one each.
    const int operation = pick(0, 9);
    switch (operation) {
      case 0:
        failed = !state_store_register_plugin(store_, plugin(), fingerprint()).has_value();
        break;
      case 1:
        failed = !state_store_register_instance(store_, instance(), kSource, plugin()).has_value();
        break;
      case 2:
      case 3:
        failed = !state_store_register_parameter(store_, random_descriptor(instance()), random_value()).has_value();
        break;
      case 4:
        (void)state_store_remove_instance(store_, instance());
        break;
      case 5: {
        std::vector<ParameterRegistration> registrations;
        const Identity target = instance();
        // A count of 0 is wanted: it replaces the parameters of the instance with an empty list.
        for (int count = pick(0, 4); count > 0; --count) {
          registrations.push_back({random_descriptor(target), random_value()});
        }
        failed = !state_store_replace_instance_parameters(store_, target, std::move(registrations)).has_value();
        break;
      }
      default:
        failed = !apply_random_batch();
        break;
    }
    const auto valid = state_store_validate(store_);
    ASSERT_TRUE(valid.has_value()) << valid.error().text();
    ASSERT_GE(store_.state_revision(), before);
    // A refused operation must leave no partial effect. If the fourth update of a batch is stale,
    // the three valid ones before it must not show in the values, the revision or the delta
    // window.
    if (failed) {
      ASSERT_EQ(store_.state_revision(), before);
      ASSERT_EQ(values_of(store_), values_before);
      ASSERT_EQ(store_.retained_deltas().size(), window_before);
    }
    // Registrations and removals change values without a delta (clients learn of them through a
    // new topology), so a replay only spans batches and replacements.
    if (operation <= 4) remembered_.reset();
    check_deltas_replay();
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  Identity plugin() { return id(0x20, static_cast<std::uint32_t>(pick(0, 1))); }
  // Plugin n has fingerprint n most of the time, so conflicts happen now and then.
  Identity fingerprint() { return id(0x30, static_cast<std::uint32_t>(pick(0, 2))); }
  Identity instance() { return id(0x40, static_cast<std::uint32_t>(pick(0, 2))); }

  protocol::ParameterDescriptor random_descriptor(const Identity& target) {
    const auto number = static_cast<std::uint32_t>(pick(1, 12));
    auto described = fields(target, number);
    switch (pick(0, 3)) {
      case 0:
        described = fields(target, number, protocol::SteppedKind{4});
        break;
      case 1:
        described = fields(target, number, protocol::ActionKind{});
        break;
      default:
        break;
    }
    // The number may belong to another parameter of the plugin, or be the parameter's own and
    // change nothing.
    if (pick(0, 9) == 0) described.native_id = static_cast<std::uint32_t>(pick(1, 12));  // maybe a conflict
    return descriptor(std::move(described));
  }

  std::optional<double> random_value() {
    switch (pick(0, 9)) {
      case 0:
        return std::nullopt;
      case 1:
        return std::nan("");
      case 2:
        return 1.5;
      case 3:
        return 0.3;  // off the stepped grid
      default:
        // Gives 0, 0.25, 0.5, 0.75 or 1, which suit both continuous parameters and the stepped
        // ones with 4.
        return pick(0, 4) / 4.0;
    }
  }

  bool apply_random_batch() {
    std::vector<PlannedParameterUpdate> updates;
    for (int count = pick(1, 5); count > 0; --count) {
      const ParameterAddress target{instance(), parameter_id(static_cast<std::uint32_t>(pick(1, 12)))};
      const StoredParameter* stored = state_store_parameter(store_, target);
      std::uint64_t expected = stored != nullptr ? stored->parameter_revision : 0;
      // The current revision plus 2 cannot match, so the batch meets the revision check.
      if (pick(0, 9) == 0) expected += 2;  // stale
      updates.push_back({target, random_value().value_or(0.0), expected});
    }
    return state_store_apply_updates(store_, updates).has_value();
  }

  // Deltas since a remembered revision, folded onto the values of that revision, give today's.
  void check_deltas_replay() {
    // Besides the first time, one call in five takes a new starting point, so replays span short
    // and long stretches.
    if (!remembered_ || pick(0, 4) == 0) {
      remembered_ = {store_.state_revision(), values_of(store_)};
      return;
    }
    const auto deltas = state_store_deltas_since(store_, kSession, remembered_->first);
    // The window may no longer reach back to the remembered revision. That is allowed, so the
    // starting point is dropped and the next call takes a new one.
    if (!deltas) {
      remembered_.reset();
      return;
    }
    Values folded = remembered_->second;
    for (const auto& delta : *deltas) {
      // Deltas are folded oldest first, so a later change of an address overwrites an earlier one.
      for (const auto& change : delta.changes()) folded[change.address()] = change.normalized_value;
    }
    const Values current = values_of(store_);
    for (const auto& [at, value] : folded) {
      // A replacement can remove a parameter that the folded values still hold, so addresses
      // missing from the store are skipped.
      if (const auto found = current.find(at); found != current.end()) {
        ASSERT_EQ(value, found->second) << at.text();
      }
    }
  }

  std::mt19937_64 random_;
  StateStore store_;
  std::optional<std::pair<StateRevision, Values>> remembered_;
};

TEST(StateStoreRandomOperations, EveryStepKeepsTheInvariants) {
  const std::uint64_t seed = chosen_seed();
  std::printf("state core random operations seed: %llu (BRINDLEX_STATE_CORE_SEED replays it)\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int run = 0; run < 20; ++run) {
    // Each run adds its index to the printed seed, so setting that one seed repeats all 20 runs.
    RandomOperations operations(seed + static_cast<std::uint64_t>(run));
    for (int step = 0; step < 400; ++step) {
      // A failed ASSERT inside step just returns from step. This macro turns it into a stop of the
      // whole test and adds the run and step.
      ASSERT_NO_FATAL_FAILURE(operations.step()) << "run " << run << " step " << step;
    }
  }
}

}  // namespace
}  // namespace brindlex::state_core
