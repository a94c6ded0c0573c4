/*
 * Turns the error values of the state core into one-line English messages and stops the process
 * when an internal rule is broken. Each text() picks its sentence by kind and reads the fields
 * that kind needs, so whoever builds an error must fill those fields in. A registry or invariant
 * error can wrap an identity or sync error, and its text is then the wrapped one unchanged.
 * Building a text leaves the error as it was, while state_core_internal_fault does not return.
 */
#include "brindlex/state_core/errors.hpp"

#include <cstdio>
#include <cstdlib>

namespace brindlex::state_core {
namespace {

// A missing address gives an empty string, so the callers can build the text once before their
// switch, even for kinds that have no address.
std::string address_text(const std::optional<protocol::ParameterAddress>& address) {
  return address ? address->text() : std::string();
}

}  // namespace

std::string StateIdentityError::text() const {
  const std::string named = id.to_string();
  switch (kind) {
    case Kind::unknown_source:
      return "unknown source ID " + named;
    case Kind::unknown_plugin:
      return "unknown plugin ID " + named;
    case Kind::plugin_fingerprint_conflict:
      return "plugin ID " + named + " maps to multiple fingerprints";
    case Kind::fingerprint_plugin_conflict:
      return "plugin fingerprint " + named + " maps to multiple plugin IDs";
    case Kind::instance_plugin_conflict:
      return "plugin instance ID " + named + " maps to multiple plugins";
    case Kind::native_parameter_conflict:
      // This kind is told by native_id and plugin_id; id takes no part in the message, unlike in
      // the cases above.
      return "native parameter ID " + protocol::native_parameter_id_display(native_id) +
             " maps to multiple parameters for plugin " + plugin_id.to_string();
    case Kind::parameter_native_conflict:
      return "parameter ID " + named + " maps to multiple native IDs for plugin " + plugin_id.to_string();
  }
  // Reached only when kind holds a value outside the cases above. With no default label, a
  // compiler can warn when a new kind is added without a text.
  return {};
}

std::string StateRegistryError::text() const {
  const std::string at = address_text(address);
  switch (kind) {
    case Kind::sync:
      // An absent wrapped error yields an empty text; dereferencing the empty optional would be
      // undefined.
      return sync ? sync->text() : std::string();
    case Kind::identity:
      return identity ? identity->text() : std::string();
    case Kind::unknown_instance:
      return "unknown plugin instance " + instance_id.to_string();
    case Kind::instance_state_conflict:
      return "instance state conflicts with identity " + instance_id.to_string();
    case Kind::unknown_parameter:
      return "unknown parameter " + at;
    case Kind::descriptor_conflict:
      return "parameter descriptor conflicts at " + at;
    case Kind::missing_initial_value:
      return "stateful parameter " + at + " requires an initial value";
    case Kind::action_parameter_value:
      return "action parameter " + at + " cannot have scalar state";
    case Kind::no_scalar_state:
      return "parameter " + at + " has no durable scalar state";
    case Kind::invalid_value:
      return "value is invalid for parameter kind at " + at;
    case Kind::conflicting_batch_updates:
      return "atomic batch contains conflicting updates for " + at;
    case Kind::revision_mismatch:
      // first is the expected revision and second the store's: 4 and 6 read as "expected revision
      // 4, but authoritative revision is 6".
      return "parameter " + at + " expected revision " + std::to_string(first) + ", but authoritative revision is " +
             std::to_string(second);
    case Kind::parameter_revision_exhausted:
      return "parameter revision exhausted at " + at;
    case Kind::state_revision_exhausted:
      return "state revision exhausted";
    case Kind::too_many_updates:
      return "atomic update count " + std::to_string(first) + " exceeds maximum " + std::to_string(second);
    case Kind::retention_limit_out_of_range:
      // The upper bound is inclusive: with second at 64 the text reads 1..=64.
      return "delta retention limit " + std::to_string(first) + " is outside 1..=" + std::to_string(second);
  }
  return {};
}

std::string StateInvariantError::text() const {
  const std::string at = address_text(address);
  switch (kind) {
    case Kind::identity:
      return identity ? identity->text() : std::string();
    case Kind::instance_count_mismatch:
      return "identity registry has " + std::to_string(identity_count) + " instances but state has " +
             std::to_string(state_count);
    case Kind::instance_without_state:
      return "registered instance " + instance_id.to_string() + " has no state";
    case Kind::instance_identity_mismatch:
      return "instance " + instance_id.to_string() + " identity and state disagree";
    case Kind::descriptor_key_mismatch:
      return "descriptor identity disagrees with map key " + at;
    case Kind::identity_mapping_mismatch:
      return "parameter identity mapping disagrees at " + at;
    case Kind::missing_stored_value:
      return "stateful parameter " + at + " has no stored value";
    case Kind::stored_value_invalid:
      return "stored value violates descriptor at " + at;
    case Kind::revision_ahead_of_store:
      return "parameter revision is ahead of store at " + at;
    case Kind::initial_revisions_disagree:
      return "initial parameter revisions disagree at " + at;
    case Kind::retention_bound_invalid:
      return "delta retention bound is invalid";
    case Kind::retained_deltas_not_suffix:
      return "retained deltas are not a contiguous suffix of state";
  }
  return {};
}

// Writes to stderr first, then aborts without unwinding, so no destructor runs. Callers count on
// it not returning: the ledger code dereferences an iterator right after a check that ends here.
// condition is printed with %s and must be a null-terminated string.
void state_core_internal_fault(const char* condition) {
  std::fprintf(stderr, "state core internal fault: %s\n", condition);
  std::abort();
}

}  // namespace brindlex::state_core
