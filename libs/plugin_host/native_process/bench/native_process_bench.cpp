// The native host's paths beside bare baselines timed in the same run:
// - a 28 MiB "load" through a pipe (framing, JSON writer and reader) beside the same number of raw
//   bytes through the same pipe;
// - parameter queue pushes and pops at 1, 100 and 16,384 dirty entries beside plain stores and loads
//   of as many words;
// - one block submitted to a host in another process and read back once processed, beside a bare
//   round trip of two futex wake-ups on shared memory.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/futex.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

using namespace std::chrono_literals;

// Compares sending one very large framed message with sending as many plain bytes. The payload is
// built once outside the timed part, but write_message turns it into JSON again on each run, so
// that cost is counted.
void BM_LoadThroughPipe(benchmark::State& state) {
  test_support::pin_current_thread(0);
  auto pipe = platform::make_pipe({true, false, 1 << 20}).value();
  // As large as a message may be, less the members around the state.
  json::Value load = load_command(json::Value(std::string((28 << 20) - 256, 'A')), "outer", false);
  // Set before measuring the size, since the request number is part of the framed message.
  set_request(load, 1);
  // The framed length, not the length of the state string, so the baseline moves exactly as many
  // bytes.
  const std::size_t bytes = frame_message(load).value().size();
  std::vector<std::uint8_t> raw(bytes, 'A');
  std::vector<std::uint8_t> sink(1 << 20);
  // One receiver for the pipe, as the adapter and the host each keep one for the life of theirs.
  PipeReceiver receiver;
  test_support::compare(
      state,
      [&] {
        // The message is far larger than the pipe holds, so writing it from this thread would
        // block with nobody reading. The jthread joins at the end of the call, which keeps the
        // writer from overlapping the next run.
        std::jthread writer([&] { (void)write_message(pipe.write, load); });
        for (;;) {
          auto message = receiver.read(pipe.read);
          if (!message) {
            state.SkipWithError("read failed");
            return;
          }
          // An empty result means part of the message is still to come; the receiver keeps what it
          // has read, and the wait below avoids spinning.
          if (*message) break;
          (void)platform::wait_ready(pipe.read, platform::Interest::readable, 1000ms, nullptr);
        }
      },
      [&] {
        std::jthread writer([&] { (void)platform::write_all(pipe.write, raw, std::nullopt); });
        // A read may return fewer bytes than asked for, so the loop adds them up until the full
        // length has arrived.
        for (std::size_t got = 0; got < bytes;) {
          auto count = platform::read_some(pipe.read, sink, 1000ms);
          if (!count || *count == 0) {
            state.SkipWithError("raw read failed");
            return;
          }
          got += *count;
        }
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Eight fixed iterations, since each one moves about 28 MiB twice.
BENCHMARK(BM_LoadThroughPipe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Measures marking a number of entries and draining them again, so each run starts with an empty
// queue. The baseline stores and loads the same number of words at the same positions.
void BM_ParameterQueue(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto dirty = static_cast<std::size_t>(state.range(0));
  auto memory = std::make_unique<NativeParameterQueue>();
  std::uint64_t summary = 0;
  // Joins the entries and the summary word declared above; both must outlive it.
  const ParameterQueue queue{*memory, summary};
  auto plain = std::make_unique<std::uint64_t[]>(kParameterCount);
  ParameterQueueReader reader;
  std::uint64_t checksum = 0;
  test_support::compare(
      state,
      [&] {
        for (std::size_t index = 0; index < dirty; ++index) {
          (void)parameter_queue_push(queue, index * (kParameterCount / dirty), 0.5f, GesturePhase::update, 1);
        }
        while (auto change = parameter_queue_pop(queue, reader, 1)) checksum += change->position;
      },
      [&] {
        for (std::size_t index = 0; index < dirty; ++index) {
          // The stride kParameterCount / dirty spreads the entries over the whole range: with 100
          // entries the indexes are 0, then one hundredth of the count, and so on, ending below
          // the count. The queue pushes above use the same positions.
          std::atomic_ref<std::uint64_t>(plain[index * (kParameterCount / dirty)]).store(index, std::memory_order_release);
        }
        for (std::size_t index = 0; index < dirty; ++index) {
          checksum += std::atomic_ref<std::uint64_t>(plain[index * (kParameterCount / dirty)]).load(std::memory_order_acquire);
        }
      },
      16);
  // Uses the sum, so the compiler cannot drop the pops and loads that feed it.
  benchmark::DoNotOptimize(checksum);
}
BENCHMARK(BM_ParameterQueue)->Arg(1)->Arg(100)->Arg(16'384)->UseManualTime();

// Runs the test host twice, once as an audio host and once as a futex echo, and compares a block
// with a bare wake-up. Here the waits yield or sleep, so the processes can make progress on few
// cores.
void BM_CrossProcessBlock(benchmark::State& state) {
  test_support::pin_current_thread(0);
  auto memory = platform::SharedMemory::create("bench-mapping", kMappingBytes).value();
  auto mapping = NativeAudioMapping::over(memory.bytes()).value();
  mapping.initialise();
  auto commands = platform::make_pipe().value();
  auto replies = platform::make_pipe().value();
  platform::ProgramLaunch launch;
  launch.program = BRINDLEX_NATIVE_TEST_HOST;
  launch.arguments = {"3", "4", "5"};
  launch.descriptors.passed = {{commands.read.get(), 3}, {replies.write.get(), 4}, {memory.descriptor().get(), 5}};
  auto host = platform::ChildProcess::start(launch).value();
  auto ping = platform::SharedMemory::create("bench-futex", 4096).value();
  platform::ProgramLaunch echo_launch;
  echo_launch.program = BRINDLEX_NATIVE_TEST_HOST;
  echo_launch.arguments = {"futex", "3"};
  echo_launch.descriptors.passed = {{ping.descriptor().get(), 3}};
  auto echo = platform::ChildProcess::start(echo_launch).value();

  // Start the host's audio.
  PipeReceiver receiver;
  std::int64_t request = 0;
  // Each command waits for its reply before the next is sent, because audio can be activated only
  // on a loaded instrument. The 64 frames here match the blocks submitted below.
  for (json::Value command : {load_command(json::Value::object(), "outer", false), activate_command(48000, 64, 2, 2, false)}) {
    set_request(command, ++request);
    (void)write_message(commands.write, command);
    for (;;) {
      auto reply = receiver.read(replies.read);
      if (!reply) return state.SkipWithError("host failed");
      // Messages of any other type are passed over; only a plain reply moves on to the next
      // command.
      if (*reply && reply_type(**reply) == ReplyType::reply) break;
      std::this_thread::sleep_for(100us);
    }
  }
  BlockReader reader{0, 0, 64};
  std::vector<float> left(64, 0.5f), right(64, 0.5f);
  float* channels[] = {left.data(), right.data()};
  auto* words = reinterpret_cast<std::uint32_t*>(ping.bytes().data());
  std::uint32_t round = 0;
  test_support::compare(
      state,
      [&] {
        submit_and_read_back(mapping, reader, channels, 64, 2, 2, {}, BlockTransport{});
        // Taken after the submit, so the wait covers the block just sent and not an earlier one.
        const auto submitted = mapping.counters().blocks_submitted;
        while (mapping.counters().blocks_processed < submitted) std::this_thread::yield();
      },
      [&] {
        ++round;
        std::atomic_ref<std::uint32_t>(words[0]).store(round);
        (void)platform::futex_wake(words[0]);
        // The second word still holds round - 1 until the answer comes, so the futex wait sleeps
        // only in that case and returns at once if the answer arrived between the check and the
        // call. The loop checks again after every return, including a timeout.
        while (std::atomic_ref<std::uint32_t>(words[1]).load() != round) {
          (void)platform::futex_wait(words[1], round - 1, 1000ms);
        }
      },
      16);
  std::atomic_ref<std::uint32_t>(words[0]).store(0xFFFFFFFFU);
  (void)platform::futex_wake(words[0]);
}
BENCHMARK(BM_CrossProcessBlock)->UseManualTime();

}  // namespace
}  // namespace brindlex::plugin_host::native_process
