// Blocks through the real brindlex-native-host, each beside a bare baseline timed in the same run:
// - one block of 32, 128 or 512 frames submitted to the host hosting ZamComp (CLAP), its worker
//   woken, the block processed and its result readable, beside a round trip of two futex wake-ups
//   between two processes on a shared word (goal: at most twice the baseline);
// - the mapping's audio copy-in and copy-out of a 512-frame, 16-channel block, beside memcpy of the
//   same bytes in and out (goal: at most 1.5 times the baseline).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/futex.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

using namespace std::chrono_literals;

// brindlex-native-host started as the adapter starts it, with ZamComp loaded and activated.
struct RunningHost {
  // The mapping is a view over this memory's bytes, so the two travel together and the memory must
  // live as long as the mapping is used.
  platform::SharedMemory memory;
  NativeAudioMapping mapping;
  std::optional<platform::ChildProcess> process;
  platform::Descriptor commands, replies;
  PipeReceiver receiver;
  std::int64_t request = 0;

  // Sends one command and waits until its reply completes it. Replies that do not complete the
  // request are skipped, whereas a failed reply, a read error or 60 seconds without completion
  // gives false. Requests are numbered from 1, as the counter is raised before use.
  bool run(json::Value command) {
    set_request(command, ++request);
    if (!write_message(commands, command)) return false;
    OutstandingCommand outstanding;
    outstanding.sent(request, std::string(command_action(command)), OutstandingCommand::Clock::now());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = receiver.read(replies);
      if (!reply) return false;
      // An empty result means no whole message has arrived yet, which is not an error, so it
      // pauses briefly and reads again.
      if (!*reply) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      if (reply_type(**reply) == ReplyType::failed) return false;
      if (outstanding.complete(**reply)) return true;
    }
    return false;
  }
};

std::optional<RunningHost> start_host(std::uint32_t frames, const std::filesystem::path& runtime) {
  auto memory = platform::SharedMemory::create("bench-native-audio", kMappingBytes);
  if (!memory) return std::nullopt;
  auto mapping = NativeAudioMapping::over(memory->bytes()).value();
  // Must come before the process starts, since the child gets the same memory and should find it
  // initialised.
  mapping.initialise();
  auto commands = platform::make_pipe().value();
  auto replies = platform::make_pipe().value();
  auto self = platform::open_current_process().value();
  platform::ProgramLaunch launch;
  launch.program = BRINDLEX_NATIVE_HOST;
  // These numbers are the descriptors as the child sees them and must match the second values in
  // the passed list below: commands, replies, audio memory and this process.
  launch.arguments = {"--owned-native", "3", "4", "5", "6"};
  std::vector<std::string> environment;
  // Entries in this file are separated by zero bytes, hence the delimiter. Any inherited runtime
  // folder is left out, so the temporary one added afterwards is the single value the host sees.
  std::ifstream ours("/proc/self/environ");
  for (std::string item; std::getline(ours, item, '\0');) {
    if (!item.starts_with("BRINDLEX_RUNTIME_DIR=")) environment.push_back(item);
  }
  environment.push_back("BRINDLEX_RUNTIME_DIR=" + runtime.string());
  launch.environment = environment;
  launch.descriptors.passed = {{commands.read.get(), 3},
                               {replies.write.get(), 4},
                               {memory->descriptor().get(), 5},
                               {self.get(), 6}};
  auto process = platform::ChildProcess::start(launch);
  if (!process) return std::nullopt;
  // Keeps the ends this side uses: writing commands and reading replies. The mapping is copied,
  // and it still refers to the memory moved in beside it.
  RunningHost host{std::move(*memory), mapping, std::move(*process), std::move(commands.write), std::move(replies.read), {}, 0};
  NativeInstrumentState state;
  state.bundle_path = "/usr/lib/clap/ZamComp.clap";
  // Load must succeed before activation is sent; the short circuit stops at the first failure and
  // the caller gets no host.
  if (!host.run(load_command(native_state_to_var(state).value(), "0123456789abcdef0123456789abcdef", false)) ||
      !host.run(activate_command(48000.0, static_cast<std::int32_t>(frames), 2, 2, false))) {
    return std::nullopt;
  }
  return host;
}

// Times a block through the real host against a wake-up answered by a second process. Both sides
// spin while waiting, so neither measurement includes putting this thread to sleep.
void BM_BlockThroughTheHost(benchmark::State& state) {
  (void)platform::ignore_broken_pipe_signal();
  test_support::pin_current_thread(0);
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  test_support::TemporaryFolder runtime("bench-native-runtime");
  auto host = start_host(frames, runtime.path());
  if (!host) return state.SkipWithError("brindlex-native-host did not start with ZamComp");

  auto ping = platform::SharedMemory::create("bench-futex", 4096).value();
  platform::ProgramLaunch echo_launch;
  echo_launch.program = BRINDLEX_NATIVE_TEST_HOST;
  echo_launch.arguments = {"futex", "3"};
  echo_launch.descriptors.passed = {{ping.descriptor().get(), 3}};
  auto echo = platform::ChildProcess::start(echo_launch).value();
  // Two words of the shared page carry the baseline: this side writes the round to the first and
  // waits for the same number in the second.
  auto* words = reinterpret_cast<std::uint32_t*>(ping.bytes().data());

  BlockReader reader{0, 0, 2 * frames};
  std::vector<float> left(frames, 0.25f), right(frames, -0.25f);
  float* channels[] = {left.data(), right.data()};
  std::uint32_t round = 0;
  test_support::compare(
      state,
      [&] {
        submit_and_read_back(host->mapping, reader, channels, frames, 2, 2, {}, BlockTransport{});
        // Read after submitting, so it includes the block just sent. This thread is the sole
        // submitter, so the loop below ends once that very block is processed.
        const auto submitted = host->mapping.counters().blocks_submitted;
        while (host->mapping.counters().blocks_processed < submitted) {
        }
      },
      [&] {
        // Raised first, so every round stores a new value and an answer left from the round before
        // cannot end the wait.
        ++round;
        std::atomic_ref<std::uint32_t>(words[0]).store(round);
        (void)platform::futex_wake(words[0]);
        while (std::atomic_ref<std::uint32_t>(words[1]).load() != round) {
        }
      },
      16);
  std::atomic_ref<std::uint32_t>(words[0]).store(0xFFFFFFFFU);
  (void)platform::futex_wake(words[0]);
  host->commands = platform::Descriptor();  // the host ends with its command pipe
  (void)host->process->wait(10s);
}
// Manual time is used because each iteration also runs the baseline, which the loop's own clock
// would include.
BENCHMARK(BM_BlockThroughTheHost)->Arg(32)->Arg(128)->Arg(512)->UseManualTime();

// The adapter's copies alone: each call copies a block in and the block before it out (the host's
// part, taking and finishing the slot, copies nothing).
void BM_MappingAudioCopy(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 512;
  constexpr std::uint32_t kChannels = 16;
  auto memory = platform::SharedMemory::create("bench-copy", kMappingBytes).value();
  auto mapping = NativeAudioMapping::over(memory.bytes()).value();
  mapping.initialise();
  // No host process exists here, so the benchmark sets the state a running host would have and
  // plays its part itself.
  mapping.set_host_state(HostState::running);
  mapping.set_processing_enabled(true);
  std::vector<std::vector<float>> samples(kChannels, std::vector<float>(kFrames, 0.5f));
  std::vector<float*> channels;
  // The pointers refer into samples, whose vectors must therefore keep their size until the end.
  for (auto& channel : samples) channels.push_back(channel.data());
  // Allocated before timing, so the baseline measures copying alone.
  std::vector<std::vector<float>> staged(kChannels, std::vector<float>(kFrames));
  BlockReader reader{0, 0, kFrames};
  test_support::compare(
      state,
      [&] {
        submit_and_read_back(mapping, reader, channels, kFrames, kChannels, kChannels, {}, BlockTransport{});
        // Done after the submit call, so the block finished here is the one the next call reads
        // back. Without it, blocks would never become readable.
        if (auto block = take_submitted_block(mapping)) finish_block(mapping, *block);
        benchmark::DoNotOptimize(channels[0][0]);
      },
      [&] {
        // Copies all channels in before any comes out, as the mapping does with a whole block: 16
        // channels of 512 floats, 2,048 bytes each, make 32,768 bytes each way.
        for (std::uint32_t channel = 0; channel < kChannels; ++channel) {
          std::memcpy(staged[channel].data(), channels[channel], kFrames * sizeof(float));
        }
        // Stops the compiler from treating the two copies as one that can be removed.
        benchmark::ClobberMemory();
        for (std::uint32_t channel = 0; channel < kChannels; ++channel) {
          std::memcpy(channels[channel], staged[channel].data(), kFrames * sizeof(float));
        }
        benchmark::DoNotOptimize(channels[0][0]);
      },
      64);
  // An underrun means some call had no block to copy out and did less work than the baseline, so
  // the comparison would not hold.
  if (mapping.counters().output_underruns != 0) state.SkipWithError("a block was not read back");
}
BENCHMARK(BM_MappingAudioCopy)->UseManualTime();

}  // namespace
}  // namespace brindlex::plugin_host::native_process
