/*
 * Plays a group of plugin instances from one audio thread paced by the steady clock, with a sine
 * on their inputs. Other threads reach that thread only through the queues in each lane and a few
 * atomics: notes and parameter changes go in, levels and values stamped with the block's end time
 * come out. start() activates the instances, launches the thread and waits until processing has
 * begun or failed. The thread then renders blocks while playing and flushes parameters while
 * stopped, and the destructor joins it before deactivating anything.
 */
#include "brindlex/clap_test_host/realtime_renderer.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include "brindlex/audio_engine/realtime_queue.hpp"

namespace brindlex::clap_test_host {

namespace {
// What each lane's queues hold at most (the audio engine's real-time queue, one per direction).
constexpr std::size_t kChangesHeld = 255;
// A block publishes at most 192 values (three times kEventsPerBlock), so this holds 21 completely
// full blocks before values are dropped.
constexpr std::size_t kReportedHeld = 4095;
// Limits notes and changes separately, so a block takes up to 64 of each. What is left stays
// queued for the next block.
constexpr std::size_t kEventsPerBlock = 64;

// Reads the same clock that paces run(), so block end times can be compared with other
// steady_clock times.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// One instance's buffers, event lists and queues, all made before the audio thread starts.
struct RealtimeRenderer::Lane {
  Instance* instance = nullptr;
  PortLayout layout;
  std::vector<std::vector<std::vector<float>>> inputs;
  std::vector<std::vector<std::vector<float>>> outputs;
  // One pointer per channel into the sample vectors above. The CLAP buffers below point into these
  // in turn, so none of the three levels may be resized once the constructor has filled them.
  std::vector<std::vector<float*>> input_pointers;
  std::vector<std::vector<float*>> output_pointers;
  std::vector<clap_audio_buffer_t> input_buffers;
  std::vector<clap_audio_buffer_t> output_buffers;

  // The block's notes come first: they are all at its start, and the changes at or after it.
  std::array<clap_event_note_t, kEventsPerBlock> notes{};
  uint32_t note_count = 0;
  std::array<clap_event_param_value_t, kEventsPerBlock> events{};
  uint32_t event_count = 0;
  // Both lists carry this lane's address as their context, so a lane must not be copied or moved.
  // The renderer holds each one through a unique_ptr.
  clap_input_events_t input_events{this, event_list_size, event_list_get};
  clap_output_events_t output_events{this, event_list_push};
  uint64_t current_block = 0;
  // What the block under way delivered and what the plugin reported in it, queued with the block's
  // end time once it returns.
  std::array<RenderedValue, kEventsPerBlock * 3> block_reported{};
  std::size_t reported_in_block = 0;

  // The capacities are constants inside the queue's range: only a failed allocation is left, and
  // it throws as the lane's other members do.
  audio_engine::RealtimeQueueEnds<ParamChange> changes = audio_engine::make_realtime_queue<ParamChange>(kChangesHeld).value();
  audio_engine::RealtimeQueueEnds<NoteEvent> queued_notes = audio_engine::make_realtime_queue<NoteEvent>(kChangesHeld).value();
  audio_engine::RealtimeQueueEnds<RenderedValue> reported =
      audio_engine::make_realtime_queue<RenderedValue>(kReportedHeld).value();

  // Made before the audio thread starts: get_extension need not be called there.
  const clap_plugin_params_t* params = nullptr;
  std::atomic<uint64_t> flushes{0};

  // Three separate atomics, not one snapshot: a reader that overlaps a block can get the two RMS
  // values from different blocks.
  std::atomic<uint64_t> level_block{0};
  std::atomic<double> input_rms{0};
  std::atomic<double> output_rms{0};

  static uint32_t event_list_size(const clap_input_events_t* list) noexcept {
    const auto* lane = static_cast<const Lane*>(list->ctx);
    return lane->note_count + lane->event_count;
  }
  // Presents two arrays as one list, notes first. With 2 notes and 3 changes, index 1 is notes[1],
  // index 3 becomes events[1], and index 5 gives null.
  static const clap_event_header_t* event_list_get(const clap_input_events_t* list, uint32_t index) noexcept {
    const auto* lane = static_cast<const Lane*>(list->ctx);
    if (index < lane->note_count) return &lane->notes[index].header;
    index -= lane->note_count;
    return index < lane->event_count ? &lane->events[index].header : nullptr;
  }
  // real-time
  static bool event_list_push(const clap_output_events_t* list, const clap_event_header_t* event) noexcept {
    if (event == nullptr) return false;
    auto* lane = static_cast<Lane*>(list->ctx);
    if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE &&
        event->size >= sizeof(clap_event_param_value_t)) {
      // The size test above has to come first: it shows that the event is long enough to be read
      // as a parameter value.
      const auto* value = reinterpret_cast<const clap_event_param_value_t*>(event);
      // Changes delivered by take_changes use at most 64 of the 192 slots, which leaves the plugin
      // at least 128. Further values are dropped, yet the push still returns true. The end time
      // stays 0 until publish_reported fills it in.
      if (lane->reported_in_block < lane->block_reported.size()) {
        lane->block_reported[lane->reported_in_block++] = {value->param_id, value->value, lane->current_block, 0};
      }
    }
    return true;
  }
};

RealtimeRenderer::RealtimeRenderer(std::vector<Instance*> instances, RenderSettings settings,
                                   std::function<void()> on_reported)
    : settings_(settings), on_reported_(std::move(on_reported)) {
  for (Instance* instance : instances) {
    auto lane = std::make_unique<Lane>();
    lane->instance = instance;
    lane->params = instance->extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    lane->layout = instance->ports();
    const auto& layout = lane->layout;
    lane->inputs.resize(layout.input_channels.size());
    lane->input_pointers.resize(layout.input_channels.size());
    for (std::size_t port = 0; port < layout.input_channels.size(); ++port) {
      lane->inputs[port].assign(layout.input_channels[port], std::vector<float>(settings.frames, 0.0f));
      // The pointers are taken only after assign has created all of the port's channels at full
      // length, since growing either vector later would leave them dangling.
      for (auto& channel : lane->inputs[port]) lane->input_pointers[port].push_back(channel.data());
      // The null is the 64-bit sample pointer: plugins are given 32-bit buffers only.
      lane->input_buffers.push_back({lane->input_pointers[port].data(), nullptr, layout.input_channels[port], 0, 0});
    }
    lane->outputs.resize(layout.output_channels.size());
    lane->output_pointers.resize(layout.output_channels.size());
    for (std::size_t port = 0; port < layout.output_channels.size(); ++port) {
      lane->outputs[port].assign(layout.output_channels[port], std::vector<float>(settings.frames, 0.0f));
      for (auto& channel : lane->outputs[port]) lane->output_pointers[port].push_back(channel.data());
      lane->output_buffers.push_back({lane->output_pointers[port].data(), nullptr, layout.output_channels[port], 0, 0});
    }
    lanes_.push_back(std::move(lane));
  }
}

base::Result<std::unique_ptr<RealtimeRenderer>, HostError> RealtimeRenderer::start(std::vector<Instance*> instances,
                                                                                   RenderSettings settings,
                                                                                   std::function<void()> on_reported) {
  for (Instance* instance : instances) {
    // An instance that is already active keeps its activation. Otherwise the minimum and maximum
    // block size are both settings.frames, as every block has exactly that length.
    if (!instance->is_active() && !instance->activate(settings.sample_rate, settings.frames, settings.frames)) {
      return std::unexpected(HostError{HostError::Kind::kStateFailed, "activate"});
    }
  }
  std::unique_ptr<RealtimeRenderer> renderer(new RealtimeRenderer(std::move(instances), settings, std::move(on_reported)));
  for (auto& lane : renderer->lanes_) lane->instance->renderer_ = renderer.get();
  // The thread keeps a plain pointer to the renderer. It stays valid when the unique_ptr is
  // returned, because only the pointer moves and the destructor joins the thread.
  renderer->audio_ = std::jthread([self = renderer.get()](std::stop_token stop) { self->run(stop); });
  while (!renderer->started_.load() && !renderer->start_failed_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // run() has already stopped whatever it started. Returning the error destroys the renderer, and
  // its destructor then clears the back pointers and deactivates the instances.
  if (renderer->start_failed_.load()) {
    renderer->audio_.request_stop();
    renderer->audio_.join();
    return std::unexpected(HostError{HostError::Kind::kStateFailed, "start_processing"});
  }
  return renderer;
}

RealtimeRenderer::~RealtimeRenderer() {
  // The join must come first: the thread uses the lanes until it ends, and its last act is to call
  // stop_processing, which CLAP requires before deactivate.
  audio_.request_stop();
  if (audio_.joinable()) audio_.join();
  for (auto& lane : lanes_) {
    lane->instance->renderer_ = nullptr;
    lane->instance->deactivate();
  }
}

// Runs work on the calling thread while the audio thread is parked and no instance is processing.
// It must not be called from the audio thread, for instance inside on_reported, because that
// thread would wait for itself forever.
void RealtimeRenderer::with_processing_stopped(const std::function<void()>& work) {
  stop_asked_.store(true);
  while (!stopped_.load() && audio_.joinable() && started_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  work();
  // The wait that follows lasts until the instances have been started again. Without it, a second
  // call could see the old stopped_ flag and run its work while plugins are being started.
  stop_asked_.store(false);
  while (stopped_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A value returned by push means the change was not taken, so true means queued. An unknown
// instance gives false, as does a full queue.
bool RealtimeRenderer::queue_change(std::size_t instance, ParamChange change) {
  return instance < lanes_.size() && !lanes_[instance]->changes.producer.push(change).has_value();
}

bool RealtimeRenderer::queue_note(std::size_t instance, NoteEvent note) {
  return instance < lanes_.size() && !lanes_[instance]->queued_notes.producer.push(note).has_value();
}

std::vector<RenderedValue> RealtimeRenderer::take_reported(std::size_t instance) {
  std::vector<RenderedValue> values;
  // Empties the queue, so each value is handed out once.
  if (instance >= lanes_.size()) return values;
  while (auto value = lanes_[instance]->reported.consumer.pop()) values.push_back(*value);
  return values;
}

uint64_t RealtimeRenderer::flushes(std::size_t instance) const {
  return instance < lanes_.size() ? lanes_[instance]->flushes.load() : 0;
}

RenderLevel RealtimeRenderer::level(std::size_t instance) const {
  if (instance >= lanes_.size()) return {};
  const Lane& lane = *lanes_[instance];
  // The block number is stored last: a reader that sees it sees that block's levels or newer ones.
  RenderLevel level;
  level.block = lane.level_block.load();
  level.input_rms = lane.input_rms.load();
  level.output_rms = lane.output_rms.load();
  return level;
}

void RealtimeRenderer::run(std::stop_token stop) {
  // Linux allows thread names of 15 characters at most, and a longer one is refused.
  pthread_setname_np(pthread_self(), "render audio");
  for (auto& lane : lanes_) lane->instance->audio_thread_.store(std::this_thread::get_id());
  bool all_started = true;
  for (auto& lane : lanes_) {
    Instance& instance = *lane->instance;
    instance.processing_ = instance.plugin_->start_processing(instance.plugin_);
    // The start call has its own statement above, so every instance is tried even after one has
    // failed.
    all_started = all_started && instance.processing_;
  }
  if (!all_started) {
    for (auto& lane : lanes_) {
      Instance& instance = *lane->instance;
      // Only those that did start are stopped, so no plugin gets a stop without a start.
      if (instance.processing_) instance.plugin_->stop_processing(instance.plugin_);
      instance.processing_ = false;
      instance.audio_thread_.store(std::thread::id{});
    }
    start_failed_.store(true);
    return;
  }
  started_.store(true);

  using Clock = std::chrono::steady_clock;
  // The real duration of a block: 480 frames at 48000 Hz give 10 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(settings_.frames) / settings_.sample_rate));
  auto due = Clock::now();
  uint64_t block = 0;
  while (!stop.stop_requested()) {
    if (stop_asked_.load()) {
      // The main thread restarts instances: none processes until it is done.
      for (auto& lane : lanes_) {
        Instance& instance = *lane->instance;
        if (instance.processing_) instance.plugin_->stop_processing(instance.plugin_);
        instance.processing_ = false;
      }
      stopped_.store(true);
      while (stop_asked_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (auto& lane : lanes_) {
        Instance& instance = *lane->instance;
        // active_ is read afresh because the work may have deactivated the instance. One that is
        // inactive or refuses to start is skipped by rendering and flushing.
        instance.processing_ = instance.active_ && instance.plugin_->start_processing(instance.plugin_);
      }
      stopped_.store(false);
      // The pause is not a late block, so the schedule starts again from here.
      due = Clock::now();
    }
    if (playing_.load()) {
      // Blocks count from 1 and only while playing, so the sine and the steady time resume where
      // they stopped.
      ++block;
      for (auto& lane : lanes_) render_block(*lane, block);
      blocks_.store(block);
    } else {
      for (auto& lane : lanes_) flush_stopped(*lane, block);
    }
    due += period;
    const auto now = Clock::now();
    // With a 10 ms period and a block due at 100 ms, due is now 110. At 115 the sleep returns at
    // once and the delay is caught up; at 121 the block counts as late and the schedule restarts
    // from 121.
    if (now > due + period) {
      // A block that came too late is not made up for with a burst: the timeline moves on.
      late_blocks_.fetch_add(1);
      due = now;
    }
    std::this_thread::sleep_until(due);
  }
  // CLAP wants stop_processing on the audio thread, so it happens here and not in the destructor.
  for (auto& lane : lanes_) {
    Instance& instance = *lane->instance;
    if (instance.processing_) instance.plugin_->stop_processing(instance.plugin_);
    instance.processing_ = false;
    instance.audio_thread_.store(std::thread::id{});
  }
}

// real-time
void RealtimeRenderer::render_block(Lane& lane, uint64_t block) {
  Instance& instance = *lane.instance;
  // One that did not start again after a restart is not processed (and its level stays as it was).
  if (!instance.processing_) return;
  const uint32_t frames = settings_.frames;
  double input_energy = 0;
  for (auto& port : lane.inputs) {
    for (auto& channel : port) {
      for (uint32_t frame = 0; frame < frames; ++frame) {
        // Time comes from the absolute sample position, which keeps the sine continuous across
        // blocks. Frame 10 of block 3 at 480 frames is sample 970.
        const double t = static_cast<double>((block - 1) * frames + frame) / settings_.sample_rate;
        channel[frame] = static_cast<float>(settings_.input_amplitude * std::sin(2 * std::numbers::pi * settings_.input_frequency * t));
      }
    }
  }
  // Levels cover the first port only, on the input and the output side alike.
  if (!lane.inputs.empty()) {
    for (const auto& channel : lane.inputs[0]) {
      for (const float sample : channel) input_energy += static_cast<double>(sample) * sample;
    }
  }
  for (auto& port : lane.outputs) {
    // Cleared so that a plugin that writes nothing measures as silence and not as the previous
    // block.
    for (auto& channel : port) std::fill(channel.begin(), channel.end(), 0.0f);
  }
  lane.note_count = 0;
  while (lane.note_count < kEventsPerBlock) {
    const auto note = lane.queued_notes.consumer.pop();
    if (!note) break;
    clap_event_note_t& event = lane.notes[lane.note_count++];
    event = {};
    // The cast is needed because braces do not allow narrowing the run-time choice to the header's
    // 16-bit type.
    event.header = {sizeof(event), 0, CLAP_CORE_EVENT_SPACE_ID,
                    static_cast<uint16_t>(note->on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF), 0};
    event.note_id = -1;
    event.port_index = 0;
    event.channel = 0;
    event.key = note->key;
    event.velocity = note->velocity;
  }
  take_changes(lane, block);

  clap_event_transport_t transport{};
  transport.header = {sizeof(transport), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE |
                    CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING;
  transport.tempo = 120.0;
  transport.tsig_num = 4;
  transport.tsig_denom = 4;
  clap_process_t process{};
  // The first block starts at 0, the second at one block's frames.
  process.steady_time = static_cast<int64_t>((block - 1) * frames);
  process.frames_count = frames;
  process.transport = &transport;
  process.audio_inputs = lane.input_buffers.data();
  process.audio_outputs = lane.output_buffers.data();
  process.audio_inputs_count = static_cast<uint32_t>(lane.input_buffers.size());
  process.audio_outputs_count = static_cast<uint32_t>(lane.output_buffers.size());
  process.in_events = &lane.input_events;
  process.out_events = &lane.output_events;
  // The probe encloses the process call alone, so the host's own work around it is not observed.
  if (instance.options_.process_probe != nullptr) instance.options_.process_probe(true);
  static_cast<void>(instance.plugin_->process(instance.plugin_, &process));
  if (instance.options_.process_probe != nullptr) instance.options_.process_probe(false);
  // Taken before the metering below, so the end time does not include it.
  const int64_t end_ns = steady_now_ns();

  double output_energy = 0;
  std::size_t output_samples = 0;
  if (!lane.outputs.empty()) {
    for (const auto& channel : lane.outputs[0]) {
      for (const float sample : channel) output_energy += static_cast<double>(sample) * sample;
      output_samples += channel.size();
    }
  }
  // Channels times frames: two channels of 480 make 960 samples. If all are 0.5, the energy is 240
  // and the RMS is the root of 240/960, which is 0.5.
  const std::size_t input_samples = lane.inputs.empty() ? 0 : lane.inputs[0].size() * frames;
  lane.input_rms.store(input_samples == 0 ? 0.0 : std::sqrt(input_energy / static_cast<double>(input_samples)));
  lane.output_rms.store(output_samples == 0 ? 0.0 : std::sqrt(output_energy / static_cast<double>(output_samples)));
  lane.level_block.store(block);
  publish_reported(lane, end_ns);
}

// real-time
void RealtimeRenderer::take_changes(Lane& lane, uint64_t block) {
  // Resets the per-block state for rendering and flushing alike, so it must run before the plugin
  // is called and can push values.
  lane.event_count = 0;
  lane.current_block = block;
  lane.reported_in_block = 0;
  while (lane.event_count < kEventsPerBlock) {
    const auto change = lane.changes.consumer.pop();
    if (!change) break;
    clap_event_param_value_t& event = lane.events[lane.event_count++];
    event = {};
    // A time past the block moves to its last frame: 600 becomes 479 with 480 frames. Events keep
    // their queue order and CLAP expects them sorted by time, so changes must be queued in
    // ascending time.
    event.header = {sizeof(event), std::min(change->time, settings_.frames - 1), CLAP_CORE_EVENT_SPACE_ID,
                    CLAP_EVENT_PARAM_VALUE, 0};
    event.param_id = change->id;
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = change->value;
    // Recorded before the plugin runs, so a delivered change precedes whatever the plugin reports
    // in that block. The final true sets it apart from those.
    lane.block_reported[lane.reported_in_block++] = {change->id, change->value, block, 0, true};
  }
}

// real-time
void RealtimeRenderer::publish_reported(Lane& lane, int64_t end_ns) {
  if (lane.reported_in_block == 0) return;
  // A main thread that fell far behind misses the newest values: the full queue keeps the older ones.
  for (std::size_t index = 0; index < lane.reported_in_block; ++index) {
    RenderedValue value = lane.block_reported[index];
    value.block_end_ns = end_ns;
    static_cast<void>(lane.reported.producer.push(value));
  }
  // Called on the audio thread, once per batch and not per value, so the callback must return
  // quickly and not block.
  if (on_reported_) on_reported_();
}

// real-time: a stopped transport's flush, on the audio thread, where CLAP has an active plugin's.
void RealtimeRenderer::flush_stopped(Lane& lane, uint64_t block) {
  Instance& instance = *lane.instance;
  // One whose restart left it stopped is not flushed either.
  if (!instance.processing_) return;
  // Reads and clears the request in one step, so one made after this is kept for the next pass.
  const bool asked = instance.flush_asked_.exchange(false);
  // The block number does not advance while stopped, so values from a flush carry the number of
  // the last block played, or 0 before the first.
  take_changes(lane, block);
  if (!asked && lane.event_count == 0) return;
  lane.note_count = 0;  // notes wait for the transport
  if (lane.params == nullptr || lane.params->flush == nullptr) return;
  lane.params->flush(instance.plugin_, &lane.input_events, &lane.output_events);
  lane.flushes.fetch_add(1);
  publish_reported(lane, steady_now_ns());
}

}  // namespace brindlex::clap_test_host
