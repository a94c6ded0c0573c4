// The authority looks up a durable value for every parameter command that carries none; the lookup
// is one ordered-map search and allocates nothing.

#include <benchmark/benchmark.h>

#include "brindlex/daemon/durable_value.hpp"

namespace {

brindlex::base::Uuid uuid_from(std::uint32_t value) {
  brindlex::base::Uuid::Bytes bytes{};
  for (int index = 0; index < 4; ++index) {
    bytes[12 + index] = static_cast<std::uint8_t>(value >> (8 * (3 - index)));
  }
  return brindlex::base::Uuid(bytes);
}

void lookup_in_a_full_table(benchmark::State& state) {
  using namespace brindlex::daemon;
  const auto instances = static_cast<std::uint32_t>(state.range(0));
  DurableValueTable table;
  for (std::uint32_t instance = 0; instance < instances; ++instance) {
    for (std::uint32_t parameter = 0; parameter < 64; ++parameter) {
      table[{uuid_from(instance), uuid_from(parameter)}].durable_value = parameter / 64.0;
    }
  }
  std::uint32_t next = 0;
  for (auto _ : state) {
    const ParameterAddress address{uuid_from(next % instances), uuid_from(next % 64)};
    benchmark::DoNotOptimize(lookup_durable_value(table, address));
    ++next;
  }
}
BENCHMARK(lookup_in_a_full_table)->Arg(1)->Arg(32)->Arg(512);

}  // namespace
