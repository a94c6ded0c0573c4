// The recorder's feed of a block of 256 events (and the controller's pop of it) beside memcpy of the
// same bytes into and out of as many slots as the queue has, in one run: the cost of the checks
// and the queue over the copies themselves, with the same memory to walk. Goal: at most 3 times.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "brindlex/plugin_host/audition/ingress.hpp"

namespace {

using namespace brindlex::plugin_host::audition;
using brindlex::BlockMidiEvent;
using brindlex::BlockTransport;

std::vector<BlockMidiEvent> events() {
  std::vector<BlockMidiEvent> list;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kAuditionBlockEvents); ++i) list.push_back({i, 3, {0x90, static_cast<std::uint8_t>(i % 128), 100}, 0});
  return list;
}

void BM_MemcpyOfABlock(benchmark::State& state) {
  const std::vector<BlockMidiEvent> list = events();
  std::vector<AuditionBlock> slots(kAuditionIngressCapacity + 1);
  AuditionBlock staged;
  AuditionBlock out;
  std::size_t slot = 0;
  for (auto _ : state) {
    std::memcpy(staged.events, list.data(), list.size() * sizeof(BlockMidiEvent));
    std::memcpy(&slots[slot], &staged, sizeof staged);
    std::memcpy(&out, &slots[slot], sizeof out);
    benchmark::DoNotOptimize(&out);
    slot = slot + 1 == slots.size() ? 0 : slot + 1;
  }
}

void BM_RecorderFeed(benchmark::State& state) {
  const std::vector<BlockMidiEvent> list = events();
  auto ends = audition_ingress_new();
  ends->controller.state->capture_armed = true;
  BlockTransport transport;
  transport.valid = 1;
  transport.playing = 1;
  for (auto _ : state) {
    audition_recorder_feed(ends->recorder, 48000, 512, transport, list);
    benchmark::DoNotOptimize(ends->controller.queue.pop());
  }
}

BENCHMARK(BM_MemcpyOfABlock);
BENCHMARK(BM_RecorderFeed);

}  // namespace
// The two parts of the feed apart: the queue's copy in and out, and the checks of the events.
namespace {
void BM_QueueOnly(benchmark::State& state) {
  auto ends = brindlex::audio_engine::make_realtime_queue<AuditionBlock>(512);
  AuditionBlock block;
  for (auto _ : state) {
    (void)ends->producer.push(block);
    benchmark::DoNotOptimize(ends->consumer.pop());
  }
}
void BM_CheckOnly(benchmark::State& state) {
  const std::vector<BlockMidiEvent> list = events();
  BlockTransport transport;
  transport.valid = 1;
  for (auto _ : state) benchmark::DoNotOptimize(audition_block_acceptable(widest_audition_event_check(), 48000, 512, transport, list));
}
BENCHMARK(BM_QueueOnly);
BENCHMARK(BM_CheckOnly);
}
