// Cost of one mailbox write and of draining it again, in both halves, beside a plain atomic
// exchange of the same value measured in the same run (the machine is shared: compare the ratio).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "brindlex/plugin_host/nested_clap/parameter_mailbox.hpp"

namespace {

using brindlex::plugin_host::nested_clap::MailboxParameter;
using brindlex::plugin_host::nested_clap::ParameterMailbox;

std::vector<MailboxParameter> parameters(std::uint32_t count) {
  std::vector<MailboxParameter> list;
  for (std::uint32_t id = 0; id < count; ++id) {
    list.push_back(MailboxParameter{0.0, 1.0, id, 0.0});
  }
  return list;
}

void BM_AtomicExchangeBaseline(benchmark::State& state) {
  std::atomic<float> cell{0.0F};
  float value = 0.0F;
  for (auto _ : state) {
    value = cell.exchange(value == 0.0F ? 0.5F : 0.0F, std::memory_order_acq_rel);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AtomicExchangeBaseline);

// One write into the to-plugin half and the block's drain that delivers it.
void BM_MailboxWriteAndDrainNext(benchmark::State& state) {
  const auto list = parameters(static_cast<std::uint32_t>(state.range(0)));
  auto mailbox = ParameterMailbox::make(list);
  auto reader = mailbox->make_processor_reader();
  std::uint64_t position = 0;
  float value = 0.0F;
  for (auto _ : state) {
    value = value == 0.0F ? 0.5F : 0.0F;
    benchmark::DoNotOptimize(mailbox->param_mailbox_write(position, value, brindlex::GesturePhase::update));
    reader.begin_block();
    auto change = mailbox->param_mailbox_drain_next(reader);
    benchmark::DoNotOptimize(change);
    position = (position + 37) % list.size();
  }
}
BENCHMARK(BM_MailboxWriteAndDrainNext)->Arg(64)->Arg(16384);

// One plugin-side update into the from-plugin half and the message thread's drain of it.
void BM_MailboxSetNativeAndDrain(benchmark::State& state) {
  const auto list = parameters(static_cast<std::uint32_t>(state.range(0)));
  auto mailbox = ParameterMailbox::make(list);
  auto processor = mailbox->make_processor_reader();
  auto reader = mailbox->make_reader();
  std::uint32_t id = 0;
  double value = 0.0;
  brindlex::HostedParameterEvent event;
  for (auto _ : state) {
    value = value == 0.0 ? 0.5 : 0.0;
    benchmark::DoNotOptimize(mailbox->param_mailbox_set_native(processor, id, value, brindlex::GesturePhase::update));
    benchmark::DoNotOptimize(mailbox->param_mailbox_drain(reader, event));
    benchmark::DoNotOptimize(event);
    id = (id + 37) % static_cast<std::uint32_t>(list.size());
  }
}
BENCHMARK(BM_MailboxSetNativeAndDrain)->Arg(64)->Arg(16384);

}  // namespace
