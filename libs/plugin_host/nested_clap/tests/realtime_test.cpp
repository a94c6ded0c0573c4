// The audio side of the nested host allocates nothing, takes no lock and makes no system call: every
// allocation, mutex lock and system call made on the processing thread during a block or a flush is
// counted.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "fixture_nested_instance.hpp"
#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "brindlex/test_support/system_call_probe.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

// Placed once at global scope, before the namespaces open, so the probe's hooks serve the whole
// test program rather than one test.
BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace lock_counter = clap_test_host::lock_counter;

// Counts allocations (test_support's probe), mutex calls (the test host's lock counter) and, on a
// thread that run_counting_system_calls made, system calls made on this thread while it lives.
class RealtimeProbeScope {
 public:
  // Both probe members are already built when this body runs, so the lock counter is switched on
  // last and, in the destructor, off first. The destructor body then reads the two probes while
  // they are still alive; moving those reads elsewhere would lose the counts.
  RealtimeProbeScope() { lock_counter::process_probe(true); }
  ~RealtimeProbeScope() {
    lock_counter::process_probe(false);
    allocations += probe_.counts().allocations;
    system_calls += static_cast<long>(test_support::system_calls_of_the_code(system_call_probe_.log()));
    // Once a single scope could not see system calls this stays false until the next reset,
    // because a later good scope is only combined with it.
    filtered = filtered && system_call_probe_.log().filtered;
  }
  RealtimeProbeScope(const RealtimeProbeScope&) = delete;
  RealtimeProbeScope& operator=(const RealtimeProbeScope&) = delete;
  // The totals are static because a scope ends on the counted thread, while the test reads the
  // sums after that thread's work is over. Several scopes between two resets add up, as with one
  // scope per block.
  static inline long allocations = 0;
  static inline long system_calls = 0;
  static inline bool filtered = true;  // every scope since the reset could see system calls

 private:
  test_support::RealtimeProbe probe_;
  test_support::SystemCallProbe system_call_probe_;
};

// Has to run before the first scope of a measurement. The lock count is kept by the test host and
// not by the scope class, so it needs its own reset here.
void realtime_probe_reset() {
  RealtimeProbeScope::allocations = 0;
  RealtimeProbeScope::system_calls = 0;
  RealtimeProbeScope::filtered = true;
  lock_counter::reset();
}
long realtime_probe_allocations_now() { return RealtimeProbeScope::allocations; }
long realtime_probe_locks_now() { return static_cast<long>(lock_counter::counted()); }

struct Counts {
  long allocations;
  long locks;
  // Stays zero for a test that runs on an ordinary thread, where only allocations and locks are
  // compared.
  long system_calls = 0;
  bool operator==(const Counts&) const = default;
};

// Where the check's own allocations escape to, so the compiler cannot elide them.
int* volatile escaped = nullptr;

// Calibrates the probes for the zero counts expected below: one lock, one allocation and one
// system call happen inside the scope, and the same kind of lock and allocation outside must not
// show up.
TEST(RealtimeProbe, SeesAllocationsAndLocksInsideItsScopeOnly) {
  std::mutex mutex;
  realtime_probe_reset();
  { std::lock_guard outside(mutex); }
  auto outside = std::make_unique<int>(1);
  escaped = outside.get();
  const auto ran = test_support::run_counting_system_calls([&] {
    delete new int(0);  // the thread's first allocation maps its arena of the C library
    RealtimeProbeScope scope;
    { std::lock_guard inside(mutex); }
    // Destroyed before the scope, as locals go in reverse order, so its release also falls inside
    // the measurement; the expected count of 1 shows that freeing is not counted as an allocation.
    auto inside = std::make_unique<int>(2);
    escaped = inside.get();
    static_cast<void>(getppid());
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // The integer made inside the lambda was freed when the lambda ended, so the pointer kept here
  // no longer names a live object.
  escaped = nullptr;
  EXPECT_TRUE(RealtimeProbeScope::filtered);
  EXPECT_EQ((Counts{realtime_probe_allocations_now(), realtime_probe_locks_now(), RealtimeProbeScope::system_calls}),
            (Counts{1, 1, 1}));
}

TEST(RealtimeProbe, BlocksAndFlushesAllocateNothingAndTakeNoLock) {
  auto instance = make_fixture_instance(test_plugins::kInstrumentId);
  auto processor = nested_clap_activate(*instance, NestedActivation{48000.0, 1, 512, 0, 2, false});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  std::vector<std::vector<float>> samples(2, std::vector<float>(512));
  std::vector<OutputChannel> outputs{{samples[0].data(), 512}, {samples[1].data(), 512}};
  // The first number is the frame within the block. The order 0, 300, 100 is not sorted, so the
  // processor is also measured on events that arrive out of order.
  const std::vector<BlockMidiEvent> midi{{0, 3, {0x90, 60, 100}, 0}, {300, 3, {0x80, 60, 0}, 0}, {100, 3, {0xB0, 1, 64}, 0}};
  BlockTransport transport{};
  transport.valid = 1;
  transport.playing = 1;
  ParameterMailbox& mailbox = *instance->mailbox();
  // The first block grows nothing either: every buffer is sized at activation.
  realtime_probe_reset();
  bool all_ok = true;
  const auto ran = test_support::run_counting_system_calls([&] {
    for (int block = 0; block < 8; ++block) {
      // Values run from 0.0 to 0.7 and the phase number cycles 1, 2, 3, 1 and so on. The result is
      // dereferenced unchecked, so the number must stay one that names a phase.
      all_ok = all_ok && mailbox.param_mailbox_write(0, 0.1F * static_cast<float>(block),
                                                          *gesture_phase_from_number(static_cast<std::uint64_t>(1 + block % 3)));
      // An empty return means the entry was taken, hence the negation. This push and the write
      // above come before the scope and are not counted.
      all_ok = all_ok && !instance->value_refresh_producer().push(ValueRefresh{0.5, test_plugins::kInstrumentVolume});
      RealtimeProbeScope scope;
      all_ok = all_ok && (*processor)->nested_clap_process_block({}, outputs, midi, transport).has_value();
      // A fresh write between the block and the flush gives the flush a new value to deal with. It
      // lies inside the scope, so the write itself must also cost nothing.
      all_ok = all_ok && mailbox.param_mailbox_write(0, 0.7F, GesturePhase::update);
      all_ok = all_ok && (*processor)->nested_processor_flush_parameters().has_value();
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const Counts counts{realtime_probe_allocations_now(), realtime_probe_locks_now(), RealtimeProbeScope::system_calls};
  // Each step is joined with a short-circuit, so after one failure the remaining calls are
  // skipped. Zero counts mean something only together with this check, and keeping assertions out
  // of the scope keeps their own allocations out of the totals.
  EXPECT_TRUE(all_ok);
  EXPECT_TRUE(RealtimeProbeScope::filtered);
  EXPECT_EQ(counts, (Counts{0, 0, 0}));
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

// Real plugins' flushes: every zam-plugins CLAP plugin, its automatable parameters moved from the
// host side and refreshed from the main thread, flushed on a counted thread.
TEST(RealtimeProbe, FlushesOfEveryZamPluginAllocateNothingAndTakeNoLock) {
  const auto bundles = clap_test_host::find_bundles(clap_test_host::system_clap_folders());
  // Without a lower bound an empty plugin folder would let the loop below pass without testing
  // anything.
  ASSERT_GE(bundles.size(), 17U);
  for (const auto& path : bundles) {
    SCOPED_TRACE(path.string());
    auto instance = NestedClapInstance::nested_clap_instance_create(
        NestedClapLoadRequest{path.string(), "zam", std::nullopt, false, std::nullopt}, false);
    ASSERT_TRUE(instance.has_value()) << instance.error().text();
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    for (const NestedAudioPort& port : (*instance)->audio_ports()) {
      // The first main port with channels decides the count for its direction. With main inputs of
      // 2 and then 1 channels the result is 2, and a direction without a main port stays at 0.
      std::uint32_t& main = port.direction == PortDirection::input ? inputs : outputs;
      if (main == 0 && !port.not_main) main = port.channel_count;
    }
    auto processor = nested_clap_activate(**instance, NestedActivation{48000.0, 1, 512, inputs, outputs, false});
    ASSERT_TRUE(processor.has_value()) << processor.error().text();
    const auto& listed = (*instance)->exposed_parameters();
    ParameterMailbox& mailbox = *(*instance)->mailbox();
    // Reset for each plugin, so that counts from one are not charged to the next.
    realtime_probe_reset();
    bool all_ok = true;
    std::size_t flushed = 0;
    const auto ran = test_support::run_counting_system_calls([&] {
      for (int round = 0; round < 4; ++round) {
        for (std::size_t slot = 0; slot < listed.size(); ++slot) {
          all_ok = all_ok && mailbox.param_mailbox_write(slot, 0.2F * static_cast<float>(round + 1), GesturePhase::update);
          const NestedParameterEntry& entry = listed[slot];
          // Refreshes carry the plugin's own units, unlike the mailbox write above: a range from
          // -60 to 0 gives -30. Both queues are filled outside the scope, so only the flush is
          // measured.
          all_ok = all_ok && !(*instance)->value_refresh_producer().push(
                                  ValueRefresh{entry.minimum + (entry.maximum - entry.minimum) * 0.5, entry.native_id}).has_value();
        }
        RealtimeProbeScope scope;
        const auto result = (*processor)->nested_processor_flush_parameters();
        all_ok = all_ok && result.has_value();
        flushed += result && *result ? 1 : 0;
      }
    });
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(all_ok);
    // One flush per round is expected to reach the plugin, four in all. A plugin that exposes no
    // parameters has nothing queued, so its flush must not be called.
    EXPECT_EQ(flushed, listed.empty() ? 0U : 4U) << "the plugin's flush was called";
    EXPECT_EQ((Counts{realtime_probe_allocations_now(), realtime_probe_locks_now(), RealtimeProbeScope::system_calls}),
              (Counts{0, 0, 0}));
    ASSERT_TRUE(nested_clap_deactivate(**instance, std::move(*processor)).has_value());
  }
}

TEST(RealtimeProbe, APluginThatAllocatesOrLocksIsSeen) {
  // Only one of the two faults is switched on per pass, so each pass also shows that the other
  // counter stays at zero and the two are not mixed up.
  for (bool allocate : {true, false}) {
    auto instance = make_fixture_instance(test_plugins::kEffectId);
    auto processor = nested_clap_activate(*instance, NestedActivation{});
    ASSERT_TRUE(processor.has_value());
    auto& script = *test_plugins::fixture_script(&instance->plugin());
    script.allocate_in_process = allocate;
    script.lock_in_process = !allocate;
    std::vector<std::vector<float>> samples(4, std::vector<float>(64));
    std::vector<InputChannel> inputs{{samples[0].data(), 64}, {samples[1].data(), 64}};
    std::vector<OutputChannel> outputs{{samples[2].data(), 64}, {samples[3].data(), 64}};
    realtime_probe_reset();
    {
      RealtimeProbeScope scope;
      (void)(*processor)->nested_clap_process_block(inputs, outputs, {}, BlockTransport{});
    }
    const Counts counts{realtime_probe_allocations_now(), realtime_probe_locks_now()};
    EXPECT_EQ(counts.allocations > 0, allocate);
    EXPECT_EQ(counts.locks > 0, !allocate);
    ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
  }
}

TEST(RealtimeProbe, FeedingThePresetPreviewAllocatesNothingAndTakesNoLock) {
  // Declared before the instance so that it is destroyed after it; the preset service is given
  // this path and the folder must outlast it.
  test_support::TemporaryFolder runtime;
  auto instance = make_fixture_instance(test_plugins::kInstrumentId);
  instance->presets().attach(nested_clap_preset_service_start(
      *instance, presets::PresetServiceSetting{runtime.path().string(), std::nullopt, std::nullopt}));
  ASSERT_TRUE(instance->presets().running());
  auto processor = nested_clap_activate(*instance, NestedActivation{48000.0, 1, 4096, 0, 2, false});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  presets::PresetCaptureState& capture = *instance->presets().capture();
  // Armed before the reset, so arming is not part of the measurement. The token identifies this
  // capture and is compared with the completed one at the end.
  const std::uint64_t token = capture.arm();
  std::vector<std::vector<float>> samples(2, std::vector<float>(4096));
  const std::vector<OutputChannel> outputs{{samples[0].data(), 4096}, {samples[1].data(), 4096}};
  const std::vector<BlockMidiEvent> note{{0, 3, {0x90, 69, 100}, 0}};
  const std::vector<BlockMidiEvent> release{{100, 3, {0x80, 69, 0}, 0}};
  const std::vector<BlockMidiEvent> none;
  realtime_probe_reset();
  bool all_ok = true;
  const auto ran = test_support::run_counting_system_calls([&] {
    for (int block = 0; block < 10; ++block) {  // 40960 frames: the capture completes on the way
      RealtimeProbeScope scope;
      // All three operands are const vectors of one type, so the choice yields a reference to an
      // existing one. An operand of another type or a temporary list would make a copy here,
      // inside the scope, and spoil the allocation count.
      const std::vector<BlockMidiEvent>& midi = block == 0 ? note : block == 4 ? release : none;
      all_ok = all_ok && (*processor)->nested_clap_process_block({}, outputs, midi, BlockTransport{}).has_value();
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const Counts counts{realtime_probe_allocations_now(), realtime_probe_locks_now(), RealtimeProbeScope::system_calls};
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(counts, (Counts{0, 0, 0}));
  EXPECT_EQ(capture.completed_token(), token);
  // The release comes at frame 100 of block 4, after four full blocks, so the end is frame 16484
  // counted from the first block.
  EXPECT_EQ(capture.end_position(), 4U * 4096U + 100U);
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
