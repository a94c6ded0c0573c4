// Map-writing a "midi_pattern" line that carries a 128-note pattern, beside a memcpy of as many bytes
// as the line holds: the floor of producing that text at all.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/controller_line.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::remote_relay {
namespace {

// Every field is computed from the index, so each call yields the same command and the line length
// stays constant between runs.
MidiCommand full_pattern_command() {
  plugin_bridge::MidiPattern pattern{std::string(plugin_bridge::kMidiPatternSchemaV2), 120, 128, {}, {}, std::nullopt};
  for (int index = 0; index < 128; ++index) {
    // The moduli keep values in range while varying them: the first field runs from 36 to 83, the
    // fourth from 1 to 127 and the fifth from 1 to 16. Index 127 gives 67, 111.125, 0.125, 1 and
    // 16. Multiples of 0.875 are exact in binary, so no rounding tails lengthen the text.
    pattern.notes.push_back(plugin_bridge::PatternNote{static_cast<std::uint8_t>(36 + index % 48), index * 0.875,
                                                       0.125, static_cast<std::uint8_t>(1 + index % 127),
                                                       static_cast<std::uint8_t>(1 + index % 16)});
  }
  const auto playback = *base::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8", base::UuidForms::all);
  return MidiCommand{playback, 42, MidiPlaybackAction::play, pattern, plugin_bridge::PlaybackWindow{0, 128, true}};
}

// Dereferenced without a check, so the literals must remain parseable.
const base::Uuid kPeer = *base::Uuid::parse("1b4e28ba-2fa1-41d2-883f-0016d3cca427", base::UuidForms::all);
const base::Uuid kRuntime = *base::Uuid::parse("a8098c1a-f86e-11da-bd1a-00112444be1e", base::UuidForms::all);

void BM_MidiPatternLine(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const MidiCommand command = full_pattern_command();
  // Uses the same arguments as the timed call, so the copy moves as many bytes as the line holds.
  const std::string sample = controller_line_text(midi_pattern_line(kPeer, kRuntime, 1700000000500, command));
  // Allocated once, outside the timed work, so the floor is the copy alone.
  std::vector<char> copy(sample.size());
  test_support::compare(
      state,
      [&] {
        std::string line = controller_line_text(midi_pattern_line(kPeer, kRuntime, 1700000000500, command));
        benchmark::DoNotOptimize(line);
      },
      [&] {
        std::memcpy(copy.data(), sample.data(), sample.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy.
        benchmark::ClobberMemory();
      });
  state.counters["line_bytes"] = static_cast<double>(sample.size());
}
BENCHMARK(BM_MidiPatternLine)->UseManualTime();

}  // namespace
}  // namespace brindlex::remote_relay
