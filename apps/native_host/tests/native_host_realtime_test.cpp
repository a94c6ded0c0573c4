// The hosted plugin's block as brindlex-native-host's audio worker runs it, up to the widest block
// the mapping carries, under a probe of the C library's allocator and of the mutex calls: JUCE
// keeps the channel table of 32 channels or more on the heap, so a buffer pointed at a block's
// channels each time would allocate at every block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/test_support/code_symbols.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "juce_environment.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_MALLOC_HOOKS()

namespace brindlex::native_host {
namespace {

namespace np = plugin_host::native_process;
namespace lock_counter = clap_test_host::lock_counter;

constexpr const char* kPlugin = "/usr/lib/clap/ZamComp.clap";
constexpr const char* kShaper = "/usr/lib/clap/ZaMaximX2.clap";  // stereo, and changes what it is given
constexpr int kMaximumBlock = 512;

// The plugin in the bundle as the host program makes it.
std::unique_ptr<HostedInstrument> hosted(JuceHostEnvironment& environment, const char* bundle) {
  np::NativeInstrumentState state;
  state.format = 0;
  state.bundle_path = bundle;
  std::string error;
  auto instrument = environment.create(state, "0123456789abcdef0123456789abcdef", false, error, [](const std::string&) {});
  EXPECT_NE(instrument, nullptr) << error;
  return instrument;
}

// A taken block over `samples`, one vector per channel, at 120 beats a minute in 4/4.
struct WorkerBlock {
  explicit WorkerBlock(std::vector<std::vector<float>>& samples) {
    record.tempo = 120.0;
    record.time_signature_numerator = 4;
    record.time_signature_denominator = 4;
    block.valid = true;
    block.frames = kMaximumBlock;
    block.inputs = block.outputs = block.channel_count = static_cast<std::uint32_t>(samples.size());
    for (std::size_t channel = 0; channel < samples.size(); ++channel) block.channels[channel] = samples[channel];
    block.record = &record;
  }
  np::NativeAudioSlot record{};
  np::TakenBlock block;
};

TEST(NativeHostRealtime, AWorkerBlockAndAFlushNeitherAllocateNorLockAtAnyWidth) {
  JuceHostEnvironment environment;
  environment.start_gui();
  auto instrument = hosted(environment, kPlugin);
  ASSERT_NE(instrument, nullptr);
  {
    test_support::RealtimeProbe probe;
    ::operator delete(::operator new(48));
    if constexpr (test_support::kRealtimeProbeSeesMalloc) std::free(std::malloc(48));
    const std::size_t expected = test_support::kRealtimeProbeSeesMalloc ? 2 : 1;
    ASSERT_EQ(probe.counts(), (test_support::RealtimeProbeCounts{expected, expected})) << "the probe sees the allocator";
  }

  for (const int channels : {2, 31, 32, 64}) {
    SCOPED_TRACE(channels);
    ASSERT_TRUE(instrument->activate(48000.0, kMaximumBlock, channels, channels, false)) << instrument->last_error();
    std::vector<std::vector<float>> samples(static_cast<std::size_t>(channels), std::vector<float>(kMaximumBlock, 0.25F));
    WorkerBlock taken(samples);
    np::TakenBlock& block = taken.block;
    const auto run = [&](std::uint32_t frames) {
      block.frames = frames;
      return instrument->process(block, channels, channels);
    };
    ASSERT_TRUE(run(kMaximumBlock));  // the plugin starts processing in its first block

    // A value waits for the plugin's flush between blocks, as while its owner submits none.
    instrument->push_parameter_change(HostedParameterEvent{0, 0.5F, GesturePhase::update});
    lock_counter::reset();
    test_support::RealtimeProbe probe;
    lock_counter::process_probe(true);
    bool processed = instrument->flush_parameters();
    for (const std::uint32_t frames : {64U, 512U, 1U, 256U, 512U}) processed = run(frames) && processed;
    lock_counter::process_probe(false);
    const auto counts = probe.counts();
    EXPECT_TRUE(processed);
    EXPECT_EQ(counts.allocations, 0U);
    EXPECT_EQ(counts.frees, 0U);
    // ZamComp takes a lock of its own in every block: only the host's count.
    const auto callers = lock_counter::callers();
    ASSERT_EQ(callers.size(), lock_counter::counted()) << "every lock call is named";
    const auto host_locks = std::ranges::count_if(
        callers, [](const void* caller) { return test_support::code_site_of(caller).file != kPlugin; });
    EXPECT_EQ(host_locks, 0);
    instrument->deactivate();
  }
  instrument.reset();
  environment.stop_gui();
}

// A wide block goes through a buffer of its own and back: the plugin's output on the first two
// channels is the one the same plugin gives a stereo block, the other channels only what it says.
TEST(NativeHostRealtime, AWideBlockCarriesThePluginsOutputBack) {
  JuceHostEnvironment environment;
  environment.start_gui();
  const auto render = [&](int channels) {
    auto instrument = hosted(environment, kShaper);
    std::vector<std::vector<float>> rendered;
    if (instrument == nullptr || !instrument->activate(48000.0, kMaximumBlock, channels, channels, false)) return rendered;
    std::vector<std::vector<float>> samples(static_cast<std::size_t>(channels), std::vector<float>(kMaximumBlock));
    WorkerBlock taken(samples);
    np::TakenBlock& block = taken.block;
    std::size_t at = 0;
    for (int round = 0; round < 16; ++round) {
      for (auto& channel : samples) std::ranges::fill(channel, 0.0F);
      for (int frame = 0; frame < kMaximumBlock; ++frame, ++at) {
        samples[0][static_cast<std::size_t>(frame)] = 0.8F * static_cast<float>(std::sin(0.03 * static_cast<double>(at)));
        samples[1][static_cast<std::size_t>(frame)] = 0.5F * static_cast<float>(std::sin(0.05 * static_cast<double>(at)));
      }
      EXPECT_TRUE(instrument->process(block, channels, channels));
    }
    instrument->deactivate();
    return samples;
  };
  const auto stereo = render(2);
  const auto wide = render(64);
  ASSERT_EQ(stereo.size(), 2U);
  ASSERT_EQ(wide.size(), 64U);
  std::vector<float> input(kMaximumBlock);
  for (int frame = 0; frame < kMaximumBlock; ++frame) {
    input[static_cast<std::size_t>(frame)] =
        0.8F * static_cast<float>(std::sin(0.03 * static_cast<double>(15 * kMaximumBlock + frame)));
  }
  EXPECT_NE(stereo[0], input) << "the plugin changes what it is given";
  EXPECT_EQ(wide[0], stereo[0]);
  EXPECT_EQ(wide[1], stereo[1]);
  environment.stop_gui();
}

}  // namespace
}  // namespace brindlex::native_host
