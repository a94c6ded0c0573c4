// A round trip through a child that echoes: our pipe calls (write_all, read_some with a deadline)
// beside bare write(2) and read(2) on another pipe pair to an identical child, timed in alternation.
// And a block copied into a shared mapping beside memcpy of the same bytes into ordinary memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

struct EchoChild {
  PipeEnds to_child;
  PipeEnds from_child;
  ChildProcess child;

  static EchoChild start() {
    auto to_child = make_pipe().value();
    auto from_child = make_pipe().value();
    ProgramLaunch launch;
    launch.program = BRINDLEX_TEST_CHILD;
    launch.arguments = {"echo", "3", "4"};
    launch.descriptors.passed = {{to_child.read.get(), 3}, {from_child.write.get(), 4}};
    auto child = ChildProcess::start(launch).value();
    (void)to_child.read.close();
    (void)from_child.write.close();
    return {std::move(to_child), std::move(from_child), std::move(child)};
  }
};

void BM_PipeRoundTrip(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto size = static_cast<std::size_t>(state.range(0));
  EchoChild ours = EchoChild::start();
  EchoChild bare = EchoChild::start();
  std::vector<std::uint8_t> message(size, 0x5a);
  std::vector<std::uint8_t> reply(size);
  test_support::compare(
      state,
      [&] {
        if (!write_all(ours.to_child.write, message, 1000ms)) state.SkipWithError("write failed");
        for (std::size_t got = 0; got < size;) {
          auto count = read_some(ours.from_child.read, std::span(reply).subspan(got), 1000ms);
          if (!count || *count == 0) {
            state.SkipWithError("read failed");
            return;
          }
          got += *count;
        }
      },
      [&] {
        if (::write(bare.to_child.write.get(), message.data(), size) != static_cast<ssize_t>(size)) {
          state.SkipWithError("bare write failed");
        }
        for (std::size_t got = 0; got < size;) {
          const auto count = ::read(bare.from_child.read.get(), reply.data() + got, size - got);
          if (count <= 0) {
            state.SkipWithError("bare read failed");
            return;
          }
          got += static_cast<std::size_t>(count);
        }
      },
      16);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 16 * size));
}
BENCHMARK(BM_PipeRoundTrip)->Arg(64)->Arg(4096)->Arg(60'000)->UseManualTime();

void BM_SharedMemoryBlockCopy(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto size = static_cast<std::size_t>(state.range(0));
  auto mapping = SharedMemory::create("bench-mapping", size).value();
  std::vector<std::byte> source(size, std::byte{3});
  std::vector<std::byte> plain(size);
  std::memset(mapping.bytes().data(), 0, size);  // both targets faulted in before timing
  test_support::compare(
      state,
      [&] {
        std::memcpy(mapping.bytes().data(), source.data(), size);
        benchmark::ClobberMemory();
      },
      [&] {
        std::memcpy(plain.data(), source.data(), size);
        benchmark::ClobberMemory();
      },
      8);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * size));
}
// One audio slot's worth, and one editor image's.
BENCHMARK(BM_SharedMemoryBlockCopy)->Arg(1'051'776)->Arg(7'680'064)->UseManualTime();

}  // namespace
}  // namespace brindlex::platform
