/*
 * Runs one hosted plugin for its owner: commands come in through the channels, audio blocks and
 * parameter changes through the mapping. The loop thread takes at most one command per pass,
 * dispatches it and then runs a service tick, while a worker thread, started by a successful load,
 * processes the blocks. Before the loop thread deactivates or changes the plugin it calls
 * stuck_guard, which keeps the worker out; once activation has succeeded, reenable_audio lets the
 * worker in again. Epochs in the mapping mark parameter entries and input that were prepared for
 * an earlier layout.
 */
#include "brindlex/native_host/native_host.hpp"

#include <cmath>
#include <limits>

#include "brindlex/platform/machine_time.hpp"
#include "brindlex/ui_timing/ui_timing_log.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"

namespace brindlex::native_host {

using namespace std::chrono_literals;
using native_process::HostState;
using native_process::read_command;

namespace {

constexpr std::string_view kBuildMismatch = "Native host build mismatch. Install the matching plugin and runtime together.";
constexpr std::string_view kNotLoaded = "Native instrument is not loaded.";
constexpr std::string_view kEditorUnavailable =
    "This instrument's private editor is unavailable. Parameters and audio remain available; use Direct mode for its "
    "local editor.";
// Bounds the parameter traffic of one tick in each direction, so a long queue cannot hold up the
// loop's commands; the rest waits for the next tick.
constexpr int kQueueMovesPerTick = 128;
// Ticks come at least every 3 ms: about 100 ms, longer than the longest block's period.
constexpr int kTicksAtRest = 32;

// The header field is a plain integer in the mapping, so the atomicity comes from the atomic_ref
// and not from the field's type.
void store_header_word(std::int32_t& word, std::int32_t value) {
  std::atomic_ref<std::int32_t>(word).exchange(value, std::memory_order_acq_rel);
}

}  // namespace

// A command that was read before construction can be handed in; the first pump dispatches it
// instead of reading the channel.
NativeHost::NativeHost(native_process::NativeAudioMapping mapping, HostEnvironment& environment, HostChannels channels,
                       std::optional<json::Value> pending_command)
    : mapping_(mapping),
      environment_(environment),
      channels_(std::move(channels)),
      pending_command_(std::move(pending_command)),
      focused_at_(channels_.clock->now()) {
  // Either event may fail to be made. Its optional then stays empty, the signals and clears check
  // for that, and the waits are still called with their 1 ms limit.
  if (auto made = platform::WakeEvent::make()) worker_wake_.emplace(std::move(*made));
  if (auto made = platform::WakeEvent::make()) guard_wake_.emplace(std::move(*made));
}

NativeHost::~NativeHost() { teardown(); }

// ---- replies ------------------------------------------------------------------------------------

void NativeHost::reply(std::optional<std::int64_t> request) {
  // A command without a request number is answered with 0.
  channels_.send(native_process::reply_message(request.value_or(0)));
}

// Audio is stopped before the state turns to failed and before the message goes out. From then on
// service ticks return at once, but commands are still dispatched, and a later load or activate
// that succeeds sets another state.
void NativeHost::reply_failed(std::string_view message) {
  stuck_guard();
  mapping_.set_host_state(HostState::failed);
  channels_.send(native_process::failed_message(message));
}

void NativeHost::reply_stage(std::string_view name) { channels_.send(native_process::stage_message(name)); }

// Called by each tick and before input is judged, so a changed epoch is adopted before anything is
// compared with it.
void NativeHost::check_input_epoch() {
  if (mapping_.input_epoch() != input_epoch_seen_) act_on_input_epoch();
}

// Adopts the mapping's epoch as the one input_is_current accepts; input stamped with an earlier
// one is refused from here on. The release that follows ends a press begun under the old epoch.
void NativeHost::act_on_input_epoch() {
  ++delivery_sequence_;
  input_epoch_seen_ = mapping_.input_epoch();
  release_input();
}

// Goes to a loaded plugin even when it has no private editor; before a load it does nothing.
void NativeHost::release_input() {
  if (instrument_) (void)instrument_->send_editor_pointer(0, 0.0, 0.0, 0);
}

// Call it after a successful activate, while stuck_guard still holds the worker off. Channel
// counts, generation, latency and tail are all written before processing is enabled, because the
// worker may take a block as soon as it sees that flag. The count of ticks without a block starts
// anew, so a flush is again 32 ticks away.
void NativeHost::reenable_audio() {
  worker_inputs_.store(inputs_);
  worker_outputs_.store(outputs_);
  mapping_.step_configuration_generation();
  store_header_word(mapping_.layout().header.latency, instrument_->latency_samples());
  store_header_word(mapping_.layout().header.tail, instrument_->tail_samples());
  mapping_.set_host_state(HostState::running);
  ticks_without_block_ = 0;
  mapping_.set_processing_enabled(true);
  // Without the signal the worker would notice the flag only when its 1 ms wait runs out.
  if (worker_wake_) worker_wake_->signal();
}

// Stops new blocks, then waits until the worker is outside the plugin. After a normal return
// processing stays disabled, so the caller can deactivate, capture or refresh without a block
// running beside it.
void NativeHost::stuck_guard() {
  mapping_.set_processing_enabled(false);
  const base::MonotonicInstant started = channels_.clock->now();
  // This side announces itself and then reads busy; worker_idle clears busy and then reads the
  // announcement. With sequentially consistent order at least one of them sees the other, so the
  // wake is not missed.
  guard_waiting_.store(true, std::memory_order_seq_cst);
  while (worker_busy_.load(std::memory_order_seq_cst)) {
    // A worker still busy after two seconds is stuck inside a plugin call and cannot be stopped
    // from here, so the whole process is ended.
    if (channels_.clock->now() - started > 2s) {
      guard_waiting_.store(false, std::memory_order_release);
      mapping_.set_host_state(HostState::failed);
      channels_.exit_now(kExitIsolation);
      return;  // only a test's exit returns
    }
    // A wake that came between the look and the wait keeps the event signalled: it is not lost.
    (void)platform::wait_for_wake(guard_wake_, 1ms);
    // The worker clears busy before it signals, so a signal wiped here has already made the next
    // look at busy succeed.
    if (guard_wake_) guard_wake_->clear();
  }
  guard_waiting_.store(false, std::memory_order_release);
}

// Signals only when the guard waits, so an ordinary block costs no wake. Busy has to be cleared
// first, or the woken guard could still find it set.
void NativeHost::worker_idle() {
  worker_busy_.store(false, std::memory_order_seq_cst);
  if (guard_waiting_.load(std::memory_order_seq_cst) && guard_wake_) guard_wake_->signal();
}

// ---- commands -----------------------------------------------------------------------------------

void NativeHost::load(const native_process::LoadCommand& command) {
  // The same text covers a wrong ABI generation, a foreign fingerprint and a second load, since a
  // host carries one instrument. Refusing a second load also stops audio that was running, through
  // reply_failed.
  if (instrument_ || command.abi != native_process::kAbiGeneration || command.fingerprint != native_process::build_fingerprint()) {
    reply_failed(kBuildMismatch);
    return;
  }
  // A missing state and one that cannot be read end in the same refusal.
  const auto state = command.state ? native_process::native_state_from_var(*command.state) : std::nullopt;
  if (!state) {
    reply_failed("Invalid native load request.");
    return;
  }
  reply_stage("instrument creation");
  std::string error;
  // The stage callback lets the creation report its own steps while it runs; a null result comes
  // with its reason in error.
  auto created = environment_.create(*state, command.outer.value_or(std::string()), command.fork.value_or(false), error,
                                     [this](const std::string& name) { reply_stage(name); });
  if (!created) {
    reply_failed(error);
    return;
  }
  // From here on load has no failing path: a plugin whose editor cannot be made is kept and runs
  // without it.
  instrument_ = std::move(created);
  // No dispatcher window on X11: the editor's windows get their events from the toolkit's loop.
  reply_stage("private editor creation");
  // Format 1 counts as having its editor once the mode is accepted; for other formats
  // create_editor decides.
  if (instrument_->set_private_editor_mode(true)) {
    private_editor_ = state->format == 1 ? true : instrument_->create_editor();
  }
  // This text takes precedence over the plugin's diagnostics in publish_image, so the first tick
  // reports it as the image health.
  if (!private_editor_) editor_error_text_ = std::string(kEditorUnavailable);
  // The editor stays hidden until a "view" command shows it.
  if (private_editor_) instrument_->set_editor_visible(false);
  reply_stage("initial control catalogue");
  send_metadata();
  mapping_.set_host_state(HostState::loaded);
  // Started after instrument_ is set, because the worker uses the pointer without a lock; it is
  // not replaced until teardown has joined the thread. Until an activate enables processing the
  // worker just waits.
  worker_ = std::thread([this] { audio_worker(); });
  reply(command.request);
}

// A missing stamp counts as stale. Epoch and geometry must match exactly, and an expiry equal to
// the present millisecond is still in time. The expiry is compared with machine time, not with
// channels_.clock, so a manual clock does not move it.
bool NativeHost::input_is_current(std::optional<std::int64_t> epoch, std::optional<std::int64_t> geometry,
                                  std::optional<std::int64_t> expires) const {
  return epoch && geometry && expires && static_cast<std::uint64_t>(*epoch) == input_epoch_seen_ &&
         static_cast<std::uint64_t>(*geometry) == images_.geometry_generation && *expires >= platform::machine_milliseconds();
}

// Runs one command to its end on the loop thread. Each path sends an answer: a reply, a message of
// its own kind, or a failure that also stops the audio.
void NativeHost::dispatch_command(const json::Value& command) {
  const std::string_view action = native_process::command_action(command);
  if (action == "load") {
    load(read_command<native_process::LoadCommand>(command));
    return;
  }
  if (!instrument_) {
    reply_failed(kNotLoaded);
    return;
  }
  if (action == "activate") {
    // Into locals first: refused or failed values never become the configuration that a later
    // capture or layout refresh reactivates with.
    const auto activate = read_command<native_process::ActivateCommand>(command);
    const double rate = activate.rate.value_or(0.0);
    const auto& maximum = activate.maximum;
    const auto& inputs = activate.inputs;
    const auto& outputs = activate.outputs;
    const bool offline = activate.offline.value_or(false);
    // The form !(rate > 0) catches NaN as well as zero and negative rates. Blocks of 1 to 4096
    // frames, 0 to 64 inputs and 1 to 64 outputs pass, so an instrument may lack inputs but not
    // outputs. Checking before the casts to int means no value is cut.
    if (!(rate > 0) || !std::isfinite(rate) || !maximum || *maximum < 1 || *maximum > 4096 || !inputs || *inputs < 0 ||
        *inputs > 64 || !outputs || *outputs < 1 || *outputs > 64) {
      reply_failed("Invalid native audio configuration.");
      return;
    }
    stuck_guard();
    instrument_->deactivate();
    if (!instrument_->activate(rate, static_cast<int>(*maximum), static_cast<int>(*inputs), static_cast<int>(*outputs),
                               offline)) {
      // The plugin is left deactivated, while active_ and the stored values keep their earlier
      // contents. After a running 48000/256, a refused 96000/128 stops the audio, and the next
      // capture activates with 48000/256 again.
      reply_failed(instrument_->last_error());
      return;
    }
    rate_ = rate;
    maximum_block_ = static_cast<int>(*maximum);
    inputs_ = static_cast<int>(*inputs);
    outputs_ = static_cast<int>(*outputs);
    offline_ = offline;
    active_ = true;
    reenable_audio();
    reply(activate.request);
  } else if (action == "deactivate") {
    stuck_guard();
    instrument_->deactivate();
    // Keeps a later capture, refresh or preset from activating the plugin again.
    active_ = false;
    mapping_.set_host_state(HostState::loaded);
    reply(read_command<native_process::BareCommand>(command).request);
  } else if (action == "capture") {
    const auto request = read_command<native_process::BareCommand>(command).request.value_or(0);
    reply_stage("capturing vendor rack state");
    // The state is read with the worker held off and the plugin deactivated. A plugin that was not
    // active is left that way afterwards.
    stuck_guard();
    instrument_->deactivate();
    const native_process::NativeInstrumentState captured = instrument_->capture_saved_state();
    if (active_) {
      if (!instrument_->activate(rate_, maximum_block_, inputs_, outputs_, offline_)) {
        reply_failed("Native audio could not resume after capture.");
        return;
      }
      reenable_audio();
    }
    reply_stage("encoding rack snapshot");
    auto encoded = native_process::native_state_to_var(captured);
    reply_stage("transferring rack snapshot");
    // A snapshot that cannot be encoded is answered within the captured message, with a null state
    // and a reason. Audio has already resumed by then and the host does not turn to failed.
    const bool refused = !encoded.has_value();
    channels_.send(native_process::captured_message(request, refused ? json::Value() : std::move(*encoded),
                                                    refused ? native_process::kCapturedTooLarge : std::string_view()));
  } else if (action == "view") {
    const auto view = read_command<native_process::ViewCommand>(command);
    // A missing member counts as hidden. The flag also decides whether images are published and
    // what the focus falls back to.
    visible_ = view.visible.value_or(false);
    if (private_editor_) instrument_->set_editor_visible(visible_);
    reply(view.request);
  } else if (action == "focus") {
    const auto focus = read_command<native_process::FocusCommand>(command);
    focused_ = focus.focused.value_or(false);
    // Starts the 500 ms during which the service tick leaves this choice alone.
    focused_at_ = channels_.clock->now();
    instrument_->set_editor_option(focused_ ? 1 : 0);
    reply(focus.request);
  } else if (action == "input") {
    // The epoch may have moved since the last tick, and the check below must compare with the
    // current one.
    check_input_epoch();
    const auto input = read_command<native_process::InputCommand>(command);
    const auto phase = input.phase.value_or(0);
    if (phase == 0) ++delivery_sequence_;
    // Phase 0 passes without valid stamps, because refusing an old release would leave a press
    // standing. A missing phase counts as 0. The clamps come before the casts, so an oversized
    // phase cannot wrap round to 0.
    if (!private_editor_ || (phase != 0 && !input_is_current(input.input_epoch, input.geometry, input.expires))) {
      release_input();
    } else {
      (void)instrument_->send_editor_pointer(static_cast<int>(std::clamp<std::int64_t>(phase, -1, 1'000)),
                                             input.x.value_or(0.0), input.y.value_or(0.0),
                                             static_cast<int>(std::clamp<std::int64_t>(
                                                 input.button.value_or(0), std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max())));
    }
    // Stale input is answered too, so the sender's request completes.
    reply(input.request);
  } else if (action == "event") {
    check_input_epoch();
    const auto event = read_command<native_process::EventCommand>(command);
    if (!private_editor_ || !input_is_current(event.input_epoch, event.geometry, event.expires)) {
      release_input();
    } else {
      (void)instrument_->send_editor_input(event.event.value_or(std::string()));
    }
    reply(event.request);
  } else if (action == "parameter_text") {
    // Always answered, so that the question completes; an unknown id or a value that is no number
    // gets an empty text, and the asker shows its own.
    const auto question = read_command<native_process::ParameterTextCommand>(command);
    std::string text;
    // The id must fit 32 bits before the cast: (1 << 32) | 1 would be cut to 1 and ask about
    // another parameter.
    if (question.id && *question.id >= 0 && *question.id <= 0xFFFF'FFFF && question.value) {
      text = instrument_->parameter_text(static_cast<std::uint32_t>(*question.id), *question.value);
    }
    channels_.send(native_process::parameter_text_message(question.request.value_or(0), text));
  } else if (action == "parameter_value") {
    // Always answered too; a value of null when the plugin reads none in the text.
    const auto question = read_command<native_process::ParameterValueCommand>(command);
    std::optional<double> value;
    if (question.id && *question.id >= 0 && *question.id <= 0xFFFF'FFFF && question.text) {
      value = instrument_->parameter_value(static_cast<std::uint32_t>(*question.id), *question.text);
    }
    channels_.send(native_process::parameter_value_message(question.request.value_or(0), value));
  } else {
    // An unknown action is not passed over: it stops audio and leaves the host failed.
    reply_failed("Unknown native host operation.");
  }
}

// ---- the service tick ---------------------------------------------------------------------------

// Both readers drop parameter entries of the old layout, and input prepared for it is released.
void NativeHost::step_epochs() {
  // Called with the worker held off and the plugin deactivated. Adopting its own step at once
  // keeps the next check_input_epoch from taking it for the owner's and releasing a second time.
  mapping_.step_parameter_epoch();
  mapping_.step_input_epoch();
  act_on_input_epoch();
}

// One round of upkeep on the loop thread. A layout refresh comes first, so that the queues below
// work with the new epoch; after a failure the tick ends early and later ones do nothing.
void NativeHost::service_tick() {
  if (!instrument_ || mapping_.host_state() == HostState::failed) return;
  static ui_timing::UiTimingLog tick_log("worker-tick");
  const ui_timing::UiTimingScope tick_timing(tick_log);
  check_input_epoch();

  if (instrument_->needs_metadata_refresh()) {
    // The epochs step before the refresh, so the metadata sent afterwards carries the new
    // parameter epoch.
    mapping_.set_host_state(HostState::busy);
    stuck_guard();
    instrument_->deactivate();
    step_epochs();
    if (!instrument_->refresh_metadata()) {
      reply_failed(instrument_->last_error());
      return;
    }
    send_metadata();
    if (active_) {
      if (!instrument_->activate(rate_, maximum_block_, inputs_, outputs_, offline_)) {
        reply_failed(instrument_->last_error());
        return;
      }
      reenable_audio();
    } else {
      // An inactive plugin has no reenable_audio to set the state, which would otherwise stay
      // busy.
      mapping_.set_host_state(HostState::loaded);
    }
  }

  const std::uint32_t epoch = mapping_.parameter_epoch();
  bool pushed = false;
  for (int moved = 0; moved < kQueueMovesPerTick; ++moved) {
    auto change = native_process::parameter_queue_pop(mapping_.queue_a(), parameter_reader_, epoch);
    if (!change) break;
    instrument_->push_parameter_change(*change);
    pushed = true;
  }

  if (instrument_->has_pending_preset()) {
    const bool deactivation = instrument_->preset_needs_deactivation();
    // A preset that asks for deactivation goes through the full stop, new epochs and new metadata;
    // another is applied while blocks may still be running.
    if (deactivation) {
      mapping_.set_host_state(HostState::busy);
      stuck_guard();
      instrument_->deactivate();
      step_epochs();
    }
    if (!instrument_->apply_pending_preset()) {
      reply_failed("Preset outcome left incompatible processing state; this track is stopped.");
      return;
    }
    if (deactivation) {
      // The metadata goes out even when the plugin wants no refresh, because the epochs have
      // stepped and the message carries the new one.
      if (instrument_->needs_metadata_refresh() && !instrument_->refresh_metadata()) {
        reply_failed(instrument_->last_error());
        return;
      }
      send_metadata();
      if (active_) {
        if (!instrument_->activate(rate_, maximum_block_, inputs_, outputs_, offline_)) {
          reply_failed("This track could not resume after a preset.");
          return;
        }
        reenable_audio();
      } else {
        mapping_.set_host_state(HostState::loaded);
      }
    }
  }

  {
    static ui_timing::UiTimingLog vendor_log("vendor-service");
    const ui_timing::UiTimingScope vendor_timing(vendor_log);
    instrument_->poll_host_requests();
  }
  ask_for_flush_if_waiting(pushed);
  if (instrument_->take_project_dirty()) channels_.send(native_process::project_dirty_message());

  for (int moved = 0; moved < kQueueMovesPerTick; ++moved) {
    HostedParameterEvent event{};
    if (!instrument_->pop_parameter_event(event)) break;
    // A NaN fails both comparisons and is dropped like a value out of range. Rejected events have
    // already been popped, so they do not block those behind them.
    if (event.position < native_process::kParameterCount && event.value >= 0.0f && event.value <= 1.0f &&
        gesture_phase_known(event.kind)) {
      (void)native_process::parameter_queue_push(mapping_.queue_b(), event.position, event.value, event.kind,
                                                 mapping_.parameter_epoch());
    }
  }

  store_header_word(mapping_.layout().header.latency, instrument_->latency_samples());
  store_header_word(mapping_.layout().header.tail, instrument_->tail_samples());
  // At exactly 500 ms the last focus command still holds; after that, visibility is set again on
  // each tick.
  if (channels_.clock->now() - focused_at_ > 500ms) instrument_->set_editor_option(visible_ ? 1 : 0);
  publish_image();
}

// Decides on the loop thread whether a flush is needed; the worker makes it. With no block since
// activation, the 31st tick returns below the limit and the 32nd may ask.
void NativeHost::ask_for_flush_if_waiting(bool pushed) {
  const std::uint64_t blocks = blocks_finished_.load(std::memory_order_acquire);
  if (blocks != blocks_at_last_tick_) {
    // A block since the last tick took what was pushed before it; this tick's values wait for one.
    blocks_at_last_tick_ = blocks;
    ticks_without_block_ = 0;
    values_waiting_ = pushed;
    return;
  }
  values_waiting_ = values_waiting_ || pushed;
  // At rest only once no block came for longer than an owner that plays takes between two: while
  // it plays, its blocks carry what waits.
  if (ticks_without_block_ < kTicksAtRest) ++ticks_without_block_;
  // The count stops at the limit, so it cannot overflow and the host stays at rest: something that
  // starts waiting later is flushed on the next tick.
  if (ticks_without_block_ < kTicksAtRest || !active_ || !mapping_.processing_enabled()) return;
  // The plugin is asked as well, because it can hold waiting parameters that did not come through
  // the queue here.
  if (!values_waiting_ && !instrument_->has_parameters_waiting()) return;
  values_waiting_ = false;
  // A flag rather than a count: requests made before the worker looks merge into one flush.
  flush_wanted_.store(true, std::memory_order_release);
}

// Bindings that cannot be encoded are sent as null; the parameter list and the epoch still go out.
void NativeHost::send_metadata() {
  auto state = native_process::native_state_to_var(instrument_->saved_bindings());
  channels_.send(native_process::metadata_message(state ? std::move(*state) : json::Value(), instrument_->plugin_identity(),
                                                  instrument_->instance_identity(), instrument_->parameters(),
                                                  static_cast<std::int32_t>(mapping_.parameter_epoch())));
}

void NativeHost::publish_image() {
  std::string health = editor_error_text_.empty() ? instrument_->diagnostics_text() : editor_error_text_;
  // Sent on a change only, which includes a change back to empty. This comes before the visibility
  // check, so a hidden editor still reports.
  if (health != last_health_text_) {
    last_health_text_ = std::move(health);
    channels_.send(native_process::image_health_message(last_health_text_));
  }
  if (!visible_ || !private_editor_) return;
  (void)native_process::publish_image(mapping_, images_, [&](std::span<std::uint8_t> pixels) {
    native_process::FilledImage filled;
    filled.bytes = instrument_->copy_editor_image(pixels, filled.width, filled.height);
    return filled;
  });
}

// ---- the audio worker ---------------------------------------------------------------------------

void NativeHost::audio_worker() {
  // Starting from the present generation keeps a reset counted before this thread began from being
  // carried out.
  std::uint32_t reset_seen = mapping_.reset_generation();
  while (!stop_worker_.load(std::memory_order_acquire)) {
    // While processing is off the thread waits instead of spinning; the 1 ms limit also lets it
    // see the stop flag without a wake.
    if (!mapping_.processing_enabled()) {
      (void)platform::wait_for_wake(worker_wake_, 1ms);
      if (worker_wake_) worker_wake_->clear();
      continue;
    }
    // Busy before the second look at processing enabled: the stuck guard clears that first and
    // then waits for busy to clear, so it never misses a block taken in between.
    worker_busy_.store(true, std::memory_order_seq_cst);
    if (!mapping_.processing_enabled()) {
      worker_idle();
      continue;
    }
    // The reset runs here, between blocks and before the next is taken, so it does not overlap
    // processing. Several steps since the last look make one reset.
    const std::uint32_t reset_now = mapping_.reset_generation();
    if (reset_now != reset_seen) {
      reset_seen = reset_now;
      instrument_->reset();
    }
    // Read before looking for a block: a submit after this changes the word, so the wait below
    // returns at once instead of sleeping through it.
    const std::uint32_t submissions = mapping_.submissions();
    auto block = native_process::take_submitted_block(mapping_);
    // Busy is still set during the flush, so stuck_guard waits for it as for a block.
    if (!block) {
      // Between blocks, as a CLAP host flushes an active plugin that it does not process.
      if (flush_wanted_.exchange(false, std::memory_order_acq_rel)) (void)instrument_->flush_parameters();
      worker_idle();
      (void)native_process::wait_for_submission(mapping_, submissions, 1ms);
      continue;
    }
    // An invalid block skips the plugin but is still finished and counted below.
    if (block->valid) {
      const bool processed = instrument_->process(*block, worker_inputs_.load(std::memory_order_relaxed),
                                                  worker_outputs_.load(std::memory_order_relaxed));
      // Silences the whole block, so a failed call does not pass on samples left half written.
      if (!processed) {
        for (std::uint32_t channel = 0; channel < block->channel_count; ++channel) {
          std::fill(block->channels[channel].begin(), block->channels[channel].end(), 0.0f);
        }
      }
    }
    native_process::finish_block(mapping_, *block);
    // ask_for_flush_if_waiting compares this count between ticks to tell a playing owner from a
    // resting one.
    blocks_finished_.fetch_add(1, std::memory_order_acq_rel);
    worker_idle();
  }
}

// ---- the loop -----------------------------------------------------------------------------------

bool NativeHost::pump_messages() {
  // False ends the loop: the owner is gone or the read failed. An empty read is neither, and the
  // tick still runs.
  if (channels_.owner_ended()) return false;
  if (!pending_command_) {
    auto message = channels_.read_command();
    if (!message) return false;
    if (*message) pending_command_ = std::move(**message);
  }
  if (pending_command_) {
    // The slot is emptied before the dispatch, so the command runs once.
    const json::Value command = std::move(*pending_command_);
    pending_command_.reset();
    dispatch_command(command);
  }
  service_tick();
  if (instrument_) {
    // A changed editor identity steps the delivery number, just as a new input epoch does.
    const std::uintptr_t identity = instrument_->editor_identity();
    if (identity != editor_identity_) {
      editor_identity_ = identity;
      ++delivery_sequence_;
    }
  }
  return true;
}

void NativeHost::run_loop() {
  while (!channels_.owner_ended()) {
    if (!pump_messages()) break;
    environment_.dispatch_events(128);
    // The limit keeps the ticks coming when no command does: 32 waits of 3 ms are about 96 ms, the
    // rest period counted above.
    channels_.wait_for_command(3ms);
  }
}

// The worker uses the plugin without a lock, so the stop flag, the wake and the join must all come
// before the instrument is destroyed. Without a load there is no thread to join.
void NativeHost::teardown() {
  stop_worker_.store(true, std::memory_order_release);
  if (worker_wake_) worker_wake_->signal();
  mapping_.set_processing_enabled(false);
  if (worker_.joinable()) worker_.join();
  instrument_.reset();
}

}  // namespace brindlex::native_host
