#pragma once
// For tests only, of this room and of the adapters above it: reaches the far ends of the slots'
// counters (epochs, generations, tokens near 2^64), which no test could reach by counting up.

#include <cstdint>

#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"

namespace brindlex::plugin_host::hosted_bridge {

struct HostedParameterSlotsTestAccess {
  static void set_connection_epoch(HostedParameterSlots& slots, std::uint64_t epoch) {
    slots.connection_epoch_.store(epoch);
  }
  static void set_generation_counter(HostedParameterSlots& slots, std::uint64_t generation) {
    slots.generation_counter_.store(generation);
  }
  static void set_next_token(HostedParameterExchange& exchange, std::uint64_t token) { exchange.next_token_ = token; }
};

}  // namespace brindlex::plugin_host::hosted_bridge
