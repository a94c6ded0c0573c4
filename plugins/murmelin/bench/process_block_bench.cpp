// Murmelin's block beside the engine's render called directly on the same input: what the
// processor adds (parameter transfer, MIDI conversion, chunking, the mix, limiter and meters).
// Both play a chord from a full bank analysed from a sung phrase at 48 kHz.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bank.hpp"
#include "brindlex/murmelin/murmelin_processor.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "signals.hpp"

namespace brindlex::murmelin {
namespace {

constexpr double kRate = 48000;

struct Bank {
  std::unique_ptr<MurmelinProcessor> processor;
  std::vector<std::uint8_t> engine_blob;
};

std::unique_ptr<Bank>& held_bank() {
  static std::unique_ptr<Bank> bank;
  return bank;
}

// Analyses the phrase once; every row reuses the bank, until the program's main lets it go.
const Bank& full_bank() {
  std::unique_ptr<Bank>& held = held_bank();
  if (held) return *held;
  held = std::make_unique<Bank>();
  Bank& made = *held;
  made.processor = std::make_unique<MurmelinProcessor>();
  made.processor->prepareToPlay(kRate, 512);
  const std::vector<float> phrase = voice_core::testing::phrase({57.0f, 60.0f, 64.0f, 67.0f}, 0.8f, 0.25f, kRate);
  const murmelin_actions_extension& actions = made.processor->actions();
  if (actions.push_audio(actions.context, phrase.data(), static_cast<std::uint32_t>(phrase.size()), 48000) != 1) std::abort();
  while (made.processor->getStatus().state == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (made.processor->getStatus().state != 3) std::abort();
  juce::MemoryBlock state;
  made.processor->getStateInformation(state);
  auto read = read_plugin_state({static_cast<const std::uint8_t*>(state.getData()), state.getSize()});
  if (!read || read->engine_block.empty()) std::abort();
  made.engine_blob = std::move(read->engine_block);
  return made;
}

void BM_ProcessBlock(benchmark::State& state) {
  const auto frames = static_cast<int>(state.range(0));
  // 1: the baseline also runs the engine's live pitch tracking, which the block runs every chunk.
  const bool with_monitor = state.range(1) != 0;
  const Bank& bank = full_bank();
  MurmelinProcessor processor;
  {
    juce::MemoryBlock saved;
    bank.processor->getStateInformation(saved);
    processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
  }
  processor.prepareToPlay(kRate, frames);
  MurmelinEngine* engine = murmelin_engine_new(static_cast<float>(kRate), 60);
  ParameterValues(processor.parameterTree()).push_to(engine);
  if (!murmelin_state_load(engine, bank.engine_blob.data(), bank.engine_blob.size())) std::abort();

  const std::vector<float> voice = voice_core::testing::sine(220.0f, 0.1f, static_cast<std::size_t>(frames), static_cast<float>(kRate));
  juce::AudioBuffer<float> buffer(2, frames);
  std::vector<float> out_left(static_cast<std::size_t>(frames)), out_right(static_cast<std::size_t>(frames));
  juce::MidiBuffer chord, none;
  std::array<MurmelinMidiEvent, 4> chord_events{};
  for (std::size_t i = 0; i < chord_events.size(); ++i) {
    const int note = 57 + 3 * static_cast<int>(i);
    chord.addEvent(juce::MidiMessage::noteOn(1, note, std::uint8_t{100}), 0);
    chord_events[i] = MurmelinMidiEvent{0, 0, static_cast<std::uint8_t>(note), 100, 0, 0};
  }
  const auto fill = [&] {
    for (int channel = 0; channel < 2; ++channel) std::copy(voice.begin(), voice.end(), buffer.getWritePointer(channel));
  };
  fill();
  processor.processBlock(buffer, chord);
  (void)murmelin_engine_process(engine, voice.data(), voice.data(), nullptr, nullptr, out_left.data(), out_right.data(),
                                static_cast<std::uint64_t>(frames), chord_events.data(), chord_events.size());

  test_support::pin_current_thread(0);
  test_support::compare(
      state,
      [&] {
        fill();
        processor.processBlock(buffer, none);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
      },
      [&] {
        if (with_monitor) (void)murmelin_monitor_process(engine, voice.data(), voice.data(), static_cast<std::uint64_t>(frames));
        (void)murmelin_engine_process(engine, voice.data(), voice.data(), nullptr, nullptr, out_left.data(), out_right.data(),
                                      static_cast<std::uint64_t>(frames), nullptr, 0);
        benchmark::DoNotOptimize(out_left.data());
      },
      16);
  // The block's share of its own duration in real time.
  state.counters["realtime_share"] = state.counters["ours_ns"].value / (frames / kRate * 1e9);
  murmelin_engine_free(engine);
}
BENCHMARK(BM_ProcessBlock)->ArgNames({"frames", "baseline_tracks_pitch"})->ArgsProduct({{512, 32}, {0, 1}})->UseManualTime();

}  // namespace

void release_bank() { held_bank().reset(); }

}  // namespace brindlex::murmelin
