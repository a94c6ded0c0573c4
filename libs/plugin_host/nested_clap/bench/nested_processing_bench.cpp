// Processing one block through the nested host beside calling the same plugin directly, in the
// same run: the ratio of the two is the host's overhead (the machine is shared: compare ratios).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <atomic>
#include <thread>

#include "brindlex/platform/shared_library.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace brindlex::plugin_host::nested_clap;
using brindlex::BlockTransport;
namespace test_plugins = brindlex::plugin_host::test_plugins;

// The plugin called as a minimal host would: buffers and the process record built once.
void BM_DirectFixtureEffect(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  test_plugins::FixtureInstance fixture(test_plugins::kEffectId);
  const clap_plugin_t& plugin = fixture.plugin();
  // CLAP fixes the order: activate with the sample rate and the smallest and largest block, then
  // start_processing, then process. The end of the function undoes it in reverse.
  plugin.activate(&plugin, 48000.0, 1, frames);
  plugin.start_processing(&plugin);
  // Vectors 0 and 1 are the stereo input, 2 and 3 the output. The nested benchmark uses the same
  // layout and the same 0.25 signal, so both do equal work.
  std::vector<std::vector<float>> samples(4, std::vector<float>(frames, 0.25F));
  float* in[2] = {samples[0].data(), samples[1].data()};
  float* out[2] = {samples[2].data(), samples[3].data()};
  // The null is the 64-bit pointer, so the plugin is offered 32-bit samples alone. The last zero
  // is the constant mask: no channel is declared constant.
  clap_audio_buffer_t input{in, nullptr, 2, 0, 0};
  clap_audio_buffer_t output{out, nullptr, 2, 0, 0};
  // An empty list: the plugin asks for the size, gets 0 and has no event to fetch.
  const clap_input_events_t no_events{nullptr, [](const clap_input_events_t*) -> std::uint32_t { return 0; },
                                      [](const clap_input_events_t*, std::uint32_t) -> const clap_event_header_t* {
                                        return nullptr;
                                      }};
  // Accepts whatever the plugin sends and drops it; returning false would tell the plugin that the
  // event was not taken.
  const clap_output_events_t sink{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  // The null after the frame count is the transport, which CLAP reads as a free-running host. One
  // port each way follows.
  clap_process_t process{0, frames, nullptr, &input, &output, 1, 1, &no_events, &sink};
  for (auto _ : state) {
    benchmark::DoNotOptimize(plugin.process(&plugin, &process));
    // The steady time has to advance by the frames processed, as it would in a running host.
    process.steady_time += frames;
  }
  plugin.stop_processing(&plugin);
  plugin.deactivate(&plugin);
}

void BM_NestedFixtureEffect(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  // Uses the fixture entry linked into this program, so no bundle is loaded from disk. The entry
  // is then moved into the instance.
  auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
  auto instance = NestedClapInstance::create_with_entry(
      std::move(*entry), NestedClapLoadRequest{"fixtures", "bench", std::string(test_plugins::kEffectId), false, std::nullopt}, false,
      "fixtures");
  if (!instance) {
    state.SkipWithError("instance creation failed");
    return;
  }
  // Same rate, block range and channel count as in the direct benchmark; a difference here would
  // end up in the ratio.
  auto processor = nested_clap_activate(**instance, NestedActivation{48000.0, 1, frames, 2, 2, false});
  if (!processor) {
    state.SkipWithError("activation failed");
    return;
  }
  std::vector<std::vector<float>> samples(4, std::vector<float>(frames, 0.25F));
  const std::vector<InputChannel> inputs{{samples[0].data(), frames}, {samples[1].data(), frames}};
  const std::vector<OutputChannel> outputs{{samples[2].data(), frames}, {samples[3].data(), frames}};
  const BlockTransport transport{};
  for (auto _ : state) {
    // The empty braces stand for no events, matching the direct call's empty list.
    auto status = (*processor)->nested_clap_process_block(inputs, outputs, {}, transport);
    benchmark::DoNotOptimize(status);
  }
  (void)nested_clap_deactivate(**instance, std::move(*processor));
}

BENCHMARK(BM_DirectFixtureEffect)->Arg(64)->Arg(512);
// Same sizes as the line above, so each nested result has a direct one to be divided by.
BENCHMARK(BM_NestedFixtureEffect)->Arg(64)->Arg(512);

// A real plugin's DSP: a zam-plugins compressor, loaded once per benchmark through the platform's
// loader, called directly by a host of a few lines, and through the nested host.
constexpr char kZamBundle[] = "/usr/lib/clap/ZamCompX2.clap";

// A host that offers one extension and ignores the plugin's requests for a restart, for processing
// or for a main thread callback.
const clap_host_t kBareHost = {
    CLAP_VERSION_INIT, nullptr, "bench", "bench", "", "0",
    [](const clap_host_t*, const char* id) -> const void* {
      // Plugins that report a latency call this without checking for it.
      static const clap_host_latency_t latency{[](const clap_host_t*) {}};
      // Compares the text, not the pointers, since the plugin's copy of the id lives in its own
      // library. The struct is static because the plugin may keep the pointer after this returns.
      return std::string_view(id) == CLAP_EXT_LATENCY ? &latency : nullptr;
    },
    [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {}};

// The plugin driven by a host of a few lines: every port it has, buffers and the process record
// built once; the main input carries the signal, the other ports silence.
class DirectZam {
 public:
  // If the library does not open, the constructor stops here with plugin_ null; ready then returns
  // false and the destructor has nothing to undo.
  explicit DirectZam(std::uint32_t frames) : library_(brindlex::platform::SharedLibrary::open(kZamBundle)) {
    if (!library_) {
      return;
    }
    auto symbol = library_->symbol("clap_entry");
    entry_ = static_cast<const clap_plugin_entry_t*>(*symbol);
    // The entry must be initialised before a factory is asked for, and the plugin's own init must
    // run before its other calls.
    entry_->init(kZamBundle);
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    // Takes the first plugin in the bundle.
    plugin_ = factory->create_plugin(factory, &kBareHost, factory->get_plugin_descriptor(factory, 0)->id);
    plugin_->init(plugin_);
    plugin_->activate(plugin_, 48000.0, 1, frames);
    plugin_->start_processing(plugin_);
    const auto* ports = static_cast<const clap_plugin_audio_ports_t*>(plugin_->get_extension(plugin_, CLAP_EXT_AUDIO_PORTS));
    // Direction 0 is input and 1 is output, here and as the index into pointers_ and buffers_.
    // This first pass makes one sample vector per channel, inputs first, and an empty pointer list
    // per port.
    for (int direction = 0; direction < 2; ++direction) {
      const bool is_input = direction == 0;
      for (std::uint32_t index = 0; index < ports->count(plugin_, is_input); ++index) {
        clap_audio_port_info_t info{};
        ports->get(plugin_, index, is_input, &info);
        pointers_[direction].emplace_back();
        for (std::uint32_t channel = 0; channel < info.channel_count; ++channel) {
          // Input port 0 carries the signal; further inputs and the outputs start at zero.
          samples_.emplace_back(frames, is_input && index == 0 ? 0.25F : 0.0F);
        }
      }
    }
    // The second pass walks the ports in the same order as the first, so a running index finds
    // each channel's samples. With a stereo input, a mono side input and a stereo output, the
    // inputs take 0 to 2 and the output 3 and 4.
    std::size_t next = 0;
    for (int direction = 0; direction < 2; ++direction) {
      const bool is_input = direction == 0;
      for (std::uint32_t index = 0; index < ports->count(plugin_, is_input); ++index) {
        clap_audio_port_info_t info{};
        ports->get(plugin_, index, is_input, &info);
        for (std::uint32_t channel = 0; channel < info.channel_count; ++channel) {
          pointers_[direction][index].push_back(samples_[next++].data());
        }
        // Taken after the port's pointer list is complete, because a later push_back could move
        // the list and leave data32 dangling.
        buffers_[direction].push_back(
            clap_audio_buffer_t{pointers_[direction][index].data(), nullptr, info.channel_count, 0, 0});
      }
    }
    // Points into buffers_ and at the static event lists, so neither buffers_ vector may grow
    // after this.
    process_ = clap_process_t{0,
                              frames,
                              nullptr,
                              buffers_[0].data(),
                              buffers_[1].data(),
                              static_cast<std::uint32_t>(buffers_[0].size()),
                              static_cast<std::uint32_t>(buffers_[1].size()),
                              &kNoEvents,
                              &kSink};
  }
  // A copy would point into the original's buffers and destroy the same plugin a second time.
  DirectZam(const DirectZam&) = delete;
  DirectZam& operator=(const DirectZam&) = delete;
  // Start-up in reverse, with the entry's deinit after the plugin is destroyed. The library_
  // member is destroyed after this body, so the plugin's code is still loaded during these calls.
  ~DirectZam() {
    if (plugin_ != nullptr) {
      plugin_->stop_processing(plugin_);
      plugin_->deactivate(plugin_);
      plugin_->destroy(plugin_);
      entry_->deinit();
    }
  }
  [[nodiscard]] bool ready() const { return plugin_ != nullptr; }
  [[nodiscard]] const clap_plugin_t& plugin() const { return *plugin_; }
  // Runs one block and moves the steady time on, the same bookkeeping as in the loop of the
  // fixture benchmark.
  clap_process_status process() {
    const clap_process_status status = plugin_->process(plugin_, &process_);
    process_.steady_time += process_.frames_count;
    return status;
  }

 private:
  // Static, so the addresses stored in process_ do not depend on where the object lives.
  static constexpr clap_input_events_t kNoEvents{
      nullptr, [](const clap_input_events_t*) -> std::uint32_t { return 0; },
      [](const clap_input_events_t*, std::uint32_t) -> const clap_event_header_t* { return nullptr; }};
  static constexpr clap_output_events_t kSink{
      nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  brindlex::base::Result<brindlex::platform::SharedLibrary, brindlex::platform::SharedLibraryError> library_;
  const clap_plugin_entry_t* entry_ = nullptr;
  const clap_plugin_t* plugin_ = nullptr;
  std::vector<std::vector<float>> samples_;
  // Indexed by direction, then port, then channel.
  std::vector<std::vector<float*>> pointers_[2];
  std::vector<clap_audio_buffer_t> buffers_[2];
  clap_process_t process_{};
};

// Both hosts run the same plugin block after block, timed one right after the other in each
// iteration, so the shared machine's load affects both alike: the "ratio" counter is the nested
// host's time over the direct call's (the target is at most 1.02).
void BM_ZamOverheadRatio(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  DirectZam direct(frames);
  auto instance =
      NestedClapInstance::nested_clap_instance_create(NestedClapLoadRequest{kZamBundle, "bench", std::nullopt, false, std::nullopt}, false);
  // Both sides are needed for a ratio, so one missing side skips the whole run.
  if (!direct.ready() || !instance) {
    state.SkipWithError("zam-plugins are not installed");
    return;
  }
  auto processor = nested_clap_activate(**instance, NestedActivation{48000.0, 1, frames, 2, 2, false});
  if (!processor) {
    state.SkipWithError(processor.error().text().c_str());
    return;
  }
  std::vector<std::vector<float>> samples(4, std::vector<float>(frames, 0.25F));
  const std::vector<InputChannel> inputs{{samples[0].data(), frames}, {samples[1].data(), frames}};
  const std::vector<OutputChannel> outputs{{samples[2].data(), frames}, {samples[3].data(), frames}};
  const BlockTransport transport{};
  // Every iteration is kept as a pair of times. The benchmark's own time per iteration covers both
  // calls and the bookkeeping, so the figures to read are the counters set at the end.
  std::vector<double> direct_times;
  std::vector<double> nested_times;
  // The two alternate which goes first, so neither always finds the other's data in the cache.
  bool direct_first = true;
  for (auto _ : state) {
    // Runs the call once and returns the elapsed steady-clock time in nanoseconds.
    auto time = [](auto&& call) {
      const auto start = std::chrono::steady_clock::now();
      call();
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    };
    auto run_direct = [&] { return time([&] { benchmark::DoNotOptimize(direct.process()); }); };
    auto run_nested = [&] {
      return time([&] {
        auto status = (*processor)->nested_clap_process_block(inputs, outputs, {}, transport);
        benchmark::DoNotOptimize(status);
      });
    };
    if (direct_first) {
      direct_times.push_back(run_direct());
      nested_times.push_back(run_nested());
    } else {
      nested_times.push_back(run_nested());
      direct_times.push_back(run_direct());
    }
    direct_first = !direct_first;
  }
  // Medians, so a preempted block does not decide the figure.
  auto median = [](std::vector<double> times) {
    // Puts the middle element in place without sorting the rest. The vector is passed by value, so
    // the caller's times keep their order. For an even count this is the upper of the two middle
    // values: 5, 1, 3, 2 gives 3. An empty vector would have no element to return.
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    return times[times.size() / 2];
  };
  const double direct_ns = median(direct_times);
  const double nested_ns = median(nested_times);
  state.counters["direct_ns"] = direct_ns;
  state.counters["nested_ns"] = nested_ns;
  // A ratio of two medians, not a median of the ratios: 1000 ns direct and 1020 ns nested give
  // 1.02.
  state.counters["ratio"] = nested_ns / direct_ns;
  (void)nested_clap_deactivate(**instance, std::move(*processor));
}

// The count is fixed rather than chosen by the library. Being even, it lets each side go first
// equally often, 10000 times.
BENCHMARK(BM_ZamOverheadRatio)->Arg(64)->Arg(512)->Iterations(20000);

// Events handed to a bare clap.params flush: the plugin's own list, built once.
struct EventList {
  std::vector<clap_event_param_value_t> events;
  // The list carries this object's address as its context, so an EventList has to stay where it
  // was made: a copied or moved one would still read the events of the first.
  clap_input_events_t list{this, [](const clap_input_events_t* l) {
                             return static_cast<std::uint32_t>(static_cast<const EventList*>(l->ctx)->events.size());
                           },
                           [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
                             // The header is the first member of the event, so the plugin can cast
                             // the pointer back to the full type. It stays valid as long as events
                             // does not grow.
                             return &static_cast<const EventList*>(l->ctx)->events[i].header;
                           }};
};

// An active flush with a full load, 128 value refreshes and 64 daemon commands through the hosted
// bridge, beside a bare clap.params flush of the same plugin given the 64 value events those
// commands become, timed one right after the other in each iteration. "ratio" is the nested
// flush's time over the bare one's.
void BM_ZamActiveFlushRatio(benchmark::State& state) {
  DirectZam direct(512);
  const brindlex::test_support::TemporaryFolder runtime("brindlex-flush-bench");
  // Set by the connector while it runs and null otherwise. Atomic, because the connector and this
  // function use it from different threads.
  std::atomic<brindlex::plugin_host::hosted_bridge::HostedParameterExchange*> exchange{nullptr};
  NestedBridgeStart start{runtime.path(), {}};
  // The connector sends nothing itself. It publishes the exchange and then sleeps until it is told
  // to stop, which leaves this function free to play the daemon's part.
  start.services.connector = [&exchange](brindlex::plugin_host::hosted_bridge::HostedConnectorContext& context) {
    exchange.store(&context.exchange);
    while (!context.stop->stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Withdrawn before the connector returns, so the pointer is not left behind after it.
    exchange.store(nullptr);
  };
  start.services.start_wait = std::chrono::nanoseconds(0);
  auto instance = NestedClapInstance::nested_clap_instance_create(
      NestedClapLoadRequest{kZamBundle, "bench", std::nullopt, true, std::nullopt, runtime.path().string()}, false, &start);
  if (!direct.ready() || !instance || (*instance)->hosted_bridge() == nullptr) {
    state.SkipWithError("zam-plugins are not installed, or the bridge did not start");
    return;
  }
  while (exchange.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has waited until the connector published the exchange, so the pointer can be
  // used here. The epoch's second member goes along with each command below.
  auto epoch = exchange.load()->begin_epoch();
  auto processor = nested_clap_activate(**instance, NestedActivation{48000.0, 1, 512, 2, 2, false});
  if (!epoch || !processor) {
    state.SkipWithError("the nested plugin did not activate");
    return;
  }
  const auto& entries = (*instance)->exposed_parameters();
  const auto& bindings = (*instance)->hosted_bridge()->manifest().bindings();
  std::vector<const brindlex::plugin_host::hosted_bridge::HostedParameterBinding*> writable;
  // Keeps the exposed parameters that also have a binding, matched by native id, since a command
  // is addressed by the binding's instance and parameter ids. The pointers refer to the manifest's
  // own bindings, which must outlive the loop.
  for (const auto& entry : entries) {
    const auto found = std::ranges::find(bindings, entry.native_id,
                                         &brindlex::plugin_host::hosted_bridge::HostedParameterBinding::native_id);
    if (found != bindings.end()) writable.push_back(&*found);
  }
  // Also guards the remainders below: a non-empty writable means entries is not empty either, so
  // neither size is zero.
  if (writable.empty()) {
    state.SkipWithError("the plugin has no automatable parameter");
    return;
  }
  const auto* params =
      static_cast<const clap_plugin_params_t*>(direct.plugin().get_extension(&direct.plugin(), CLAP_EXT_PARAMS));
  EventList bare;
  // Wraps round when there are fewer than 64 parameters: with 10, event 12 addresses entry 2.
  for (std::size_t i = 0; i < 64; ++i) {
    const NestedParameterEntry& entry = entries[i % entries.size()];
    clap_event_param_value_t event{};
    // Size, time offset 0, the core event space, the type and no flags. The plugin finds the type
    // by these fields, so size must be that of the whole event, not of the header.
    event.header = {sizeof(event), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    event.param_id = entry.native_id;
    // In CLAP, -1 is the wildcard for note, port, channel and key, so the value applies to the
    // parameter as a whole.
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    // The middle of the range in the plugin's own units: -20 to 20 gives 0.
    event.value = entry.minimum + (entry.maximum - entry.minimum) * 0.5;
    bare.events.push_back(event);
  }
  const clap_output_events_t sink{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  std::vector<double> bare_times;
  std::vector<double> nested_times;
  // Shifts the values below from one iteration to the next, so a flush does not receive the values
  // of the one before.
  std::uint64_t round = 0;
  std::uint64_t failures = 0;  // flushes that failed or did not reach the plugin
  std::uint64_t refused = 0;   // commands the exchange did not queue
  for (auto _ : state) {
    // The load, outside the timing: the main thread's refreshes and the daemon's commands.
    auto& daemon = *exchange.load();
    // Takes out the confirmations still queued from earlier rounds, so that they do not pile up
    // over the iterations.
    while (daemon.take_confirmation()) {
    }
    ++round;
    for (std::size_t i = 0; i < 128; ++i) {
      const NestedParameterEntry& entry = entries[i % entries.size()];
      // Steps through 0/7 to 6/7 of the range. For i = 3 in round 1 the share is 4/7, so a range
      // of 0 to 70 gets 40; in round 2 the same i gets 50.
      const double share = static_cast<double>((i + round) % 7) / 7.0;
      (void)(*instance)->value_refresh_producer().push(
          ValueRefresh{entry.minimum + (entry.maximum - entry.minimum) * share, entry.native_id});
    }
    for (std::size_t i = 0; i < 64; ++i) {
      const auto& binding = *writable[i % writable.size()];
      // Values run from 0 to 0.8 in steps of 0.2: i = 4 in round 3 gives 7 % 5 = 2, so 0.4. A
      // command that is not queued adds one to refused, because the flush would then carry less
      // than the full 64.
      refused += daemon.enqueue({static_cast<double>((i + round) % 5) / 5.0, binding.instance_id, binding.parameter_id,
                                 brindlex::GesturePhase::update},
                                epoch->second)
                     ? 0
                     : 1;
    }
    auto time = [](auto&& call) {
      const auto begin = std::chrono::steady_clock::now();
      call();
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    };
    nested_times.push_back(time([&] {
      auto flushed = (*processor)->nested_processor_flush_parameters();
      // Counts both an error and a flush that returned false.
      failures += flushed && *flushed ? 0 : 1;
      benchmark::DoNotOptimize(flushed);
    }));
    // Goes to the directly loaded instance, not to the one inside the nested host, so neither
    // flush changes the other's parameters.
    bare_times.push_back(time([&] { params->flush(&direct.plugin(), &bare.list, &sink); }));
  }
  auto median = [](std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    return times[times.size() / 2];
  };
  state.counters["bare_ns"] = median(bare_times);
  state.counters["nested_ns"] = median(nested_times);
  state.counters["ratio"] = median(nested_times) / median(bare_times);
  // Checked after the loop, to keep the decision out of the measured work. One failure in any
  // iteration marks the whole run as an error, even though the counters are already set.
  if (failures != 0 || refused != 0) {
    state.SkipWithError("a flush failed or a command was refused: the figure does not measure the full load");
  }
  (void)nested_clap_deactivate(**instance, std::move(*processor));
}

// No block size argument: both sides are activated for 512 frames, and a flush handles parameters
// without audio.
BENCHMARK(BM_ZamActiveFlushRatio)->Iterations(2000);

}  // namespace
