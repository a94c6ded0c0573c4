/*
 * Keeps a private copy of the synth running on the controller thread: it loads the copy, restores
 * the source's state, starts playback and then ticks until the session is stopped. A tick drains
 * parameter changes, services the plugin, reacts to renderer faults and lost MIDI, takes DAW
 * blocks and runs at most one page command, in that order. Saving, loading and proposing first
 * stop the renderer, which brings the processor and the capture writer back, and then start it
 * again. Results reach the page through the reply and the locked status object; a failure that
 * ends the run becomes the final status.
 */
#include "brindlex/plugin_host/audition/controller.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <variant>

#include "brindlex/base/text.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/plugin_host/audition/draft_store.hpp"
#include "brindlex/plugin_host/audition/renderer.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;
using nested_clap::NestedClapInstance;

// The longest pause between two ticks; the session's stop wake cuts it short.
constexpr auto kLoopPeriod = 5ms;
constexpr auto kPublicationPeriod = 100ms;
constexpr auto kCaptureTimeLimit = 600s;
// Bounds the drain in one tick, so a steady stream of changes cannot keep commands waiting.
constexpr std::size_t kParameterDrainLimit = 16'384;
constexpr std::size_t kIngressBlocksPerTick = 512;
// Compared with "less than", so an age of 2,999 ms still counts as listening, the same number as
// the renderer's kKeepAliveLimitMs.
constexpr std::uint64_t kListeningWindowMs = 3'000;
// The rate and kRenderFrames must agree with the renderer's fixed blocks of 480 frames at 48 kHz.
constexpr nested_clap::NestedActivation kPrivateActivation{48'000.0, 1, kRenderFrames, 0, 2, false};

std::string_view mode_name(RendererMode mode) {
  switch (mode) {
    case RendererMode::stopped: return "stopped";
    case RendererMode::loop: return "loop";
    case RendererMode::follow: return "follow";
  }
  return "stopped";
}

json::Value reply_object(std::string_view key, json::Value value) {
  json::Value object = json::Value::object();
  object.set(key, std::move(value));
  return object;
}

// The controller's working set; only the controller thread touches it.
struct AuditionEngine {
  // Declared first and so destroyed last, after the renderer that holds a processor activated from
  // it.
  std::unique_ptr<NestedClapInstance> instance;
  // Indexed by parameter slot: seeded by take_parameter_reader, then updated from the mailbox in
  // each tick.
  std::vector<float> parameter_values;
  DraftStore store;
  std::optional<Phrase> phrase;
  std::optional<nested_clap::MailboxReader> parameter_reader;
  // The previous sound's bytes, held after both a draft and the way back to that sound failed to
  // restore. While set, playback_start refuses and Save writes these bytes instead of asking the
  // instance.
  std::optional<std::vector<std::uint8_t>> recovery_sound;
  std::optional<PrivateRenderer> renderer;
  // Here while no renderer runs; playback_start moves it into the renderer and playback_stop
  // brings it back.
  std::optional<outbound::OutboundAudioWriter> audio_writer;
  // Read by playback_start. Even `stopped` gets a renderer thread, so an empty `renderer` means a
  // failure or a restart in progress, not this mode.
  RendererMode mode = RendererMode::stopped;
  std::uint64_t proposal_counter = 0;
};

// A step's failure text, or nothing.
using Step = std::optional<std::string>;

// Brings the reader and the value table in line with the instance's current parameter list; needed
// after creation and after a load, since slots are positions in that list. Without a fresh reader
// the earlier one stays in use, and having neither is the failure.
Step take_parameter_reader(AuditionEngine& engine) {
  // A rebuilt parameter list comes with a fresh mailbox, whose reader replaces the old one.
  if (auto reader = engine.instance->take_proxy_reader()) {
    engine.parameter_reader = std::move(reader);
  } else if (!engine.parameter_reader) {
    return std::string("nested proxy reader was already taken");
  }
  engine.parameter_values.clear();
  for (const nested_clap::NestedParameterEntry& entry : engine.instance->exposed_parameters()) {
    engine.parameter_values.push_back(static_cast<float>(entry.normalized_current));
  }
  return std::nullopt;
}

// Ends the renderer and returns its parts to the engine, leaving the instance deactivated. With no
// renderer it succeeds at once, so callers need not check first.
Step playback_stop(AuditionEngine& engine) {
  if (!engine.renderer) {
    return std::nullopt;
  }
  PrivateRenderer renderer = std::move(*engine.renderer);
  // Moving the content out leaves the optional engaged; without the reset, later checks would take
  // the empty shell for a running renderer.
  engine.renderer.reset();
  auto parts = private_renderer_stop(std::move(renderer));
  // From here on audio_writer stays empty, so later starts end with kAudioWriterUnavailable.
  if (!parts) {
    return parts.error().text();  // the processor and the writer are lost with the thread
  }
  // The writer goes back before the deactivation, whose failure would otherwise lose it and block
  // later starts.
  if (parts->capture) {
    engine.audio_writer = std::move(parts->capture);
  }
  if (parts->source) {
    if (auto back = nested_clap::nested_clap_deactivate(*engine.instance, std::move(parts->source)); !back) {
      return back.error().text();
    }
  }
  return std::nullopt;
}

// Expects the renderer to be stopped already, as the writer is in the engine only then. On success
// the renderer owns the processor and the writer; when the thread cannot be started, both come
// back and the instance is deactivated, so a later attempt begins from the same state.
Step playback_start(AuditionEngine& engine, AuditionSessionShared& shared) {
  if (engine.recovery_sound) {
    return std::string(kRecoveryHeld);
  }
  if (!engine.audio_writer) {
    return std::string(kAudioWriterUnavailable);
  }
  // Activated before the writer is moved, so a failure here leaves the writer in place.
  auto processor = nested_clap::nested_clap_activate(*engine.instance, kPrivateActivation);
  if (!processor) {
    return processor.error().text();
  }
  RendererParts parts{std::move(*processor), std::move(*engine.audio_writer)};
  engine.audio_writer.reset();
  // The phrase is passed as a copy: the engine's own can be replaced while the renderer loops the
  // earlier one.
  auto started = private_renderer_start(std::move(parts), engine.mode, engine.phrase, shared.renderer);
  if (started) {
    engine.renderer.reset();
    // Built in place because PrivateRenderer's move assignment is deleted.
    engine.renderer.emplace(std::move(*started));
    return std::nullopt;
  }
  RendererParts back = std::move(started.error().parts);
  if (back.capture) {
    engine.audio_writer = std::move(back.capture);
  }
  if (back.source) {
    if (auto deactivated = nested_clap::nested_clap_deactivate(*engine.instance, std::move(back.source)); !deactivated) {
      return deactivated.error().text();
    }
  }
  return started.error().text();
}

// The loop's own state beside the engine.
struct LoopState {
  // The counter values last acted on; tick compares them with the shared counters, so one rise is
  // reported once.
  std::uint64_t seen_process_failures = 0;
  std::uint64_t seen_dropped_blocks = 0;
  std::optional<base::MonotonicInstant> capture_started;
  base::MonotonicInstant publication_clock;
  // Survives disarming, so a phrase can still be kept from it after the time limit has ended the
  // capture.
  PhraseCapture capture;
};

// Built for one request and visited with its command. A handler runs after admission, returns the
// reply and leaves in `detail` the status text that tick writes if the reply is a success.
struct Controller {
  AuditionEngine& engine;
  LoopState& loop;
  AuditionSessionShared& shared;
  AuditionIngressState& ingress;
  const AuditionCommandRequest& request;
  base::MonotonicInstant now;
  std::optional<std::string> detail;  // set on success

  AuditionReply refuse(std::string text) {
    return std::unexpected(AuditionRefusal{AuditionRefusal::Kind::command_failed, std::move(text)});
  }

  AuditionReply operator()(const ParametersCommand& command) {
    return audition_parameters_page(engine.instance->exposed_parameters(), engine.parameter_values, command.offset,
                                    command.query);
  }

  // An edit needs a running renderer without a fault. The reply "queued" means that the mailbox
  // took the value, not that the synth has applied it.
  AuditionReply operator()(const ParameterCommand& command) {
    if (engine.recovery_sound || !engine.renderer || shared.renderer->fault.load() != 0) {
      return refuse(kDraftAudioUnavailable);
    }
    if (!engine.instance->mailbox()->param_mailbox_write(command.slot, command.value, GesturePhase::end)) {
      return refuse(kInvalidDraftParameter);
    }
    return reply_object("queued", true);
  }

  AuditionReply operator()(const CaptureCommand& command) {
    // Applies to switching on only: after the source is gone, a capture can still be switched off
    // and its phrase kept.
    if (command.enabled && !shared.source_attached.load()) {
      return refuse("The original DAW source was replaced; capture unavailable");
    }
    if (!request.owner && !shared.guest_capture_permission.load()) {
      return refuse("Only the host can enable DAW MIDI capture");
    }
    // take_ingress skips blocks whose number differs from this one, so MIDI still queued under the
    // earlier number does not leak into a new capture.
    ingress.generation.fetch_add(1);
    ingress.capture_armed.store(command.enabled);
    if (command.enabled) {
      loop.capture = PhraseCapture();
      loop.capture_started = now;
      detail = "Capturing the last 32 beats. Keep the phrase when ready.";
    } else {
      loop.capture_started.reset();
      // Capture is already off at this point, also when keep() fails; the earlier phrase is
      // replaced only after it succeeds.
      auto kept = loop.capture.keep();
      if (!kept) {
        return refuse(kept.error().text());
      }
      // A loop already playing goes on with its own copy; the new phrase is heard from the next
      // playback start.
      engine.phrase = std::move(*kept);
      detail = "Phrase retained. Loop it privately with REAPER stopped.";
    }
    return reply_object("capturing", command.enabled);
  }

  // Checks the whole choice before touching the renderer, so an unknown mode, a missing phrase or
  // a missing permission leaves the current playback running.
  AuditionReply operator()(const PlaybackCommand& command) {
    RendererMode mode = RendererMode::stopped;
    bool follow = false;
    if (command.mode == "loop") {
      // Without a retained phrase, Loop takes what the capture holds so far and leaves the capture
      // armed.
      if (!engine.phrase) {
        auto kept = loop.capture.keep();
        if (!kept) {
          return refuse(kept.error().text());
        }
        engine.phrase = std::move(*kept);
      }
      mode = RendererMode::loop;
      detail = "Private phrase loop selected. Live DAW sound is unchanged.";
    } else if (command.mode == "follow") {
      if (!request.owner && !shared.guest_capture_permission.load()) {
        return refuse("The host has not permitted access to incoming DAW MIDI");
      }
      if (!shared.source_attached.load()) {
        return refuse("The original DAW source was replaced; Follow DAW unavailable");
      }
      mode = RendererMode::follow;
      follow = true;
      detail = "Following incoming DAW MIDI privately. Live patch edits are not copied.";
    } else if (command.mode == "stopped") {
      detail = "Private notes stopped. Draft retained.";
    } else {
      return refuse(kUnknownPlaybackChoice);
    }
    if (auto stopped = playback_stop(engine)) {
      detail.reset();
      return refuse(std::move(*stopped));
    }
    // Set before the start, which reads the mode from the engine.
    engine.mode = mode;
    ingress.follow_armed.store(follow);
    // Runs for `stopped` too: parameter edits are refused without a renderer, so it has to keep
    // running in that mode.
    if (auto started = playback_start(engine, shared)) {
      detail.reset();
      return refuse(std::move(*started));
    }
    return reply_object("mode", mode_name(mode));
  }

  // Stops playback, collects the sound and stores it with the phrase. A failure on the way is held
  // back until playback has been restarted, and only then reported.
  AuditionReply operator()(const SaveCommand& command) {
    if (auto stopped = playback_stop(engine)) {
      return refuse(std::move(*stopped));
    }
    std::optional<std::string> failure;
    std::string saved;
    base::Result<std::vector<std::uint8_t>, std::string> sound = std::vector<std::uint8_t>{};
    // With a recovery sound held, the instance's own state is not the sound worth keeping. Saving
    // does not clear the held bytes; a later load does.
    if (engine.recovery_sound) {
      sound = *engine.recovery_sound;
    } else if (auto state = engine.instance->nested_clap_state_save()) {
      sound = std::move(*state);
    } else {
      sound = std::unexpected(state.error().text());
    }
    if (!sound) {
      failure = sound.error();
    } else if (auto id = draft_store_save(engine.store, command.name, engine.phrase, *sound, engine.instance->plugin_version())) {
      saved = std::move(*id);
    } else {
      failure = id.error().text();
    }
    Step restarted;
    // playback_start would refuse while a recovery sound is held, and a successful save would then
    // be reported as a failure.
    if (!engine.recovery_sound) {
      restarted = playback_start(engine, shared);  // whatever the save gave: the copy never stays silent
    }
    if (failure) {
      return refuse(std::move(*failure));
    }
    // The draft is already stored here; this refusal concerns playback alone.
    if (restarted) {
      return refuse(std::move(*restarted));
    }
    detail = "Draft sound and phrase saved separately from the live synth.";
    return reply_object("saved", saved);
  }

  AuditionReply operator()(const ListCommand&) {
    auto entries = draft_store_list(engine.store);
    if (!entries) {
      return refuse(entries.error().text());
    }
    return reply_object("items", draft_list_to_json(*entries));
  }

  // Swaps the copy's sound with a way back. There are three results: the draft plays, the previous
  // sound plays again and the draft's error is returned, or neither could be restored and the
  // previous bytes are held as the recovery sound.
  AuditionReply operator()(const LoadCommand& command) {
    // Read before playback stops, so an unreadable draft does not interrupt the sound.
    auto draft = draft_store_load(engine.store, command.id);
    if (!draft) {
      return refuse(draft.error().text());
    }
    if (auto stopped = playback_stop(engine)) {
      return refuse(std::move(*stopped));
    }
    std::vector<std::uint8_t> backup;
    // After an earlier double failure the held bytes are still the previous sound, so they serve
    // as the backup again.
    if (engine.recovery_sound) {
      backup = *engine.recovery_sound;
    } else if (auto state = engine.instance->nested_clap_state_save()) {
      backup = std::move(*state);
    } else {
      // Without a backup nothing is replaced. The old sound is restarted and both results are
      // reported, for instance "Draft unchanged: <error>. Resume: ok".
      const Step restarted = playback_start(engine, shared);
      return refuse("Draft unchanged: " + state.error().text() + ". Resume: " +
                    (restarted ? "failed(" + base::quoted_text(*restarted) + ")" : std::string("ok")));
    }
    std::optional<std::string> draft_failure;
    if (auto restored = engine.instance->nested_clap_audition_restore(draft->state); restored) {
      // Replaced together with the sound; after a rollback the old phrase stays with the old
      // sound.
      engine.phrase = std::move(draft->phrase);
    } else {
      draft_failure = restored.error().text();
      if (auto recovered = engine.instance->nested_clap_audition_restore(backup); !recovered) {
        // Leaves without restarting: the renderer stays empty, so the published state turns to
        // "audio_unavailable" until a load succeeds.
        engine.recovery_sound = std::move(backup);
        audition_listening_off(shared);
        return refuse("Draft load and recovery failed: " + recovered.error().text() +
                      ". Previous sound retained in memory; Save draft can preserve it. Playback disabled.");
      }
    }
    // Either the draft or the backup is now in the instance, so the held bytes are no longer
    // needed and would only block the start below.
    engine.recovery_sound.reset();
    if (auto taken = take_parameter_reader(engine)) {
      return refuse(std::move(*taken));
    }
    if (auto started = playback_start(engine, shared)) {
      return refuse(std::move(*started));
    }
    if (draft_failure) {
      return refuse(std::move(*draft_failure));  // the copy plays its previous sound again
    }
    detail = "Saved draft loaded into the private audition. Live sound unchanged.";
    return reply_object("loaded", command.id);
  }

  AuditionReply operator()(const ProposeCommand&) {
    if (engine.recovery_sound) {
      return refuse(kRecoveryBeforePropose);
    }
    if (auto stopped = playback_stop(engine)) {
      return refuse(std::move(*stopped));
    }
    auto state = engine.instance->nested_clap_state_save();
    // Restarted before the saved state is checked, so the copy plays on even when the save failed.
    const Step restarted = playback_start(engine, shared);
    if (!state) {
      return refuse(state.error().text());
    }
    if (restarted) {
      return refuse(*restarted);
    }
    // Raised before use, so the first proposal has id 1; 0 stands for "none pending".
    ++engine.proposal_counter;
    // Its detail goes with it, not after the reply: the review may answer before then.
    audition_propose(shared, std::move(*state), engine.proposal_counter,
                     "Sound proposed. Awaiting Review audition in the original Brindlex instance.");
    return reply_object("proposed", true);
  }

  // Empties the slot but keeps its id. It succeeds with nothing pending as well.
  AuditionReply operator()(const CancelProposalCommand&) {
    {
      // The status text is written by tick after this lock is gone; writing it under the lock
      // would reverse the order of status lock, then proposal lock.
      const std::scoped_lock hold(shared.proposal_lock);
      shared.proposal.state.reset();
    }
    detail = "Proposal cancelled. Live sound unchanged; draft retained.";
    return reply_object("cancelled", true);
  }

  // Replaces the retained phrase with the built-in one and loops it. Both change only after the
  // old renderer has stopped, so a failed stop leaves phrase and mode as they were.
  AuditionReply operator()(const TestPhraseCommand&) {
    Phrase phrase = audition_test_phrase();
    if (auto stopped = playback_stop(engine)) {
      return refuse(std::move(*stopped));
    }
    engine.phrase = std::move(phrase);
    engine.mode = RendererMode::loop;
    ingress.follow_armed.store(false);
    if (auto started = playback_start(engine, shared)) {
      return refuse(std::move(*started));
    }
    json::Value reply = reply_object("mode", "loop");
    reply.set("test_phrase", true);
    return reply;
  }
};

// Refreshes the page's figures in place. "detail" is not touched, so the last message stays
// visible between events.
void publish(AuditionEngine& engine, LoopState& loop, AuditionSessionShared& shared, AuditionIngressState& ingress,
             base::MonotonicInstant now) {
  const PrivateRendererState& renderer = *shared.renderer;
  // Read before the status lock: the capture's counters take the capture's own lock.
  std::optional<json::Value> audio;
  if (shared.capture) {
    if (auto parsed = json::parse_value(outbound::outbound_audio_counters(shared.capture->reader()))) {
      audio = std::move(*parsed);
    }
  }
  const std::scoped_lock hold(shared.status_lock);
  // Checked under the same lock that sets it, so a final failure cannot be overwritten.
  if (shared.status_final) {
    return;
  }
  json::Value& status = shared.status;
  // Says whether a renderer exists; a renderer with a fault still counts as "ready", and the fault
  // has its own member.
  status.set("state", engine.renderer ? "ready" : "audio_unavailable");
  status.set("plugin", engine.instance->plugin_name());
  status.set("capturing", ingress.capture_armed.load());
  status.set("mode", mode_name(engine.mode));
  status.set("phrase_events", static_cast<std::uint64_t>(engine.phrase ? engine.phrase->events.size() : 0));
  {
    const std::scoped_lock proposal(shared.proposal_lock);  // status first, then proposal
    status.set("proposal", shared.proposal.state.has_value());
  }
  status.set("rendered_frames", renderer.rendered_frames.load());
  status.set("late_blocks", renderer.late_blocks.load());
  status.set("process_failures", renderer.process_failures.load());
  status.set("fault", static_cast<std::uint64_t>(renderer.fault.load()));
  // Adds two separate losses: blocks missed on the renderer's side and those dropped at the DAW's
  // ingress, so 3 and 2 show as 5.
  status.set("midi_drops", renderer.midi_drops.load() + loop.seen_dropped_blocks);
  status.set("audio", audio ? std::move(*audio) : json::Value::object());
  // The flag alone is not enough: a page that vanished without switching it off stops counting
  // once its keep-alive is 3,000 ms old.
  status.set("listening", renderer.listening.load() && renderer.keep_alive_age_ms(now) < kListeningWindowMs);
  status.set("source_attached", shared.source_attached.load());
}

// Hands queued DAW blocks to the capture and to the following renderer; one block can feed both.
// It stops at an empty queue or after 512 blocks, and the rest waits for the next tick.
void take_ingress(AuditionEngine& engine, LoopState& loop, AuditionSessionShared& shared, AuditionIngress& ingress) {
  AuditionIngressState& state = *ingress.state;
  for (std::size_t taken = 0; taken < kIngressBlocksPerTick; ++taken) {
    std::optional<AuditionBlock> block = ingress.queue.pop();
    if (!block) {
      return;
    }
    if (block->generation != state.generation.load()) {
      continue;
    }
    if (state.capture_armed.load()) {
      // A failed step disarms the capture but not the following: the same block still goes on to
      // the renderer below.
      if (auto stepped = loop.capture.step(*block); !stepped) {
        state.capture_armed.store(false);
        audition_status_set_detail(shared, stepped.error().text());
      }
    }
    if (state.follow_armed.load() && engine.renderer) {
      // A returned value means that the queue did not take the block. It may have carried a
      // note-off, hence the end of listening.
      if (engine.renderer->queue().push(*block).has_value()) {
        shared.renderer->midi_drops.fetch_add(1);
        audition_listening_off(shared);
        audition_status_set_detail(shared,
                                   "Private Follow DAW queue overflow; listening stopped to avoid stuck notes. Choose "
                                   "Follow DAW and Listen again.");
      }
    }
  }
}

// One iteration after the stop check; false once the loop must end.
void tick(AuditionEngine& engine, LoopState& loop, AuditionControllerStart& start, base::MonotonicInstant now) {
  AuditionSessionShared& shared = *start.shared;
  AuditionIngressState& ingress = *start.ingress.state;
  if (engine.parameter_reader) {
    HostedParameterEvent change;
    for (std::size_t drained = 0; drained < kParameterDrainLimit; ++drained) {
      if (!engine.instance->mailbox()->param_mailbox_drain(*engine.parameter_reader, change)) {
        break;
      }
      // A position beyond the table has no slot to update and is ignored.
      if (change.position < engine.parameter_values.size()) {
        engine.parameter_values[change.position] = change.value;
      }
    }
  }
  // A service failure is shown to the page but does not end the loop.
  if (auto serviced = nested_clap::nested_clap_main_thread_service(*engine.instance, now); !serviced) {
    audition_status_set_detail(shared, serviced.error().text());
  }
  const std::uint64_t failures = shared.renderer->process_failures.load();
  // The counter, not the fault code, tells that something new happened: testing the code would
  // rewrite the message in each tick until a restart clears it. Several failures between two ticks
  // give one message.
  if (failures != loop.seen_process_failures) {
    loop.seen_process_failures = failures;
    switch (shared.renderer->fault.load()) {
      // The cases are RendererFault's values: 2 is held_notes, 1 is midi_bound, and processing
      // falls to the default.
      case 2:
        audition_status_set_detail(shared, "Private MIDI replay exceeded 128 held notes. Playback stopped; reduce "
                                           "polyphony, then choose playback and Listen again.");
        break;
      case 1:
        audition_status_set_detail(shared, "Private MIDI replay exceeded its block/event bound. Playback stopped; "
                                           "shorten the phrase, then choose playback and Listen again.");
        break;
      default:
        audition_status_set_detail(shared, "The private plugin reported a processing failure. Live DAW audio is "
                                           "unchanged. Choose playback again to reactivate the draft, or save and "
                                           "reopen it.");
    }
  }
  const std::uint64_t dropped = ingress.dropped_blocks.load();
  // A lost block leaves a gap that may hide a note-off, so the unfinished capture is thrown away.
  // A phrase already retained in the engine is kept.
  if (dropped != loop.seen_dropped_blocks) {
    loop.seen_dropped_blocks = dropped;
    ingress.capture_armed.store(false);
    ingress.follow_armed.store(false);
    audition_listening_off(shared);
    loop.capture = PhraseCapture();
    audition_status_set_detail(shared, "MIDI capture overflow/unsupported input: capture and playback stopped. Retry a "
                                       "shorter phrase.");
  }
  // Only disarms: the collected blocks stay, so switching capture off or choosing Loop can still
  // keep them.
  if (loop.capture_started && now - *loop.capture_started > kCaptureTimeLimit) {
    ingress.capture_armed.store(false);
    loop.capture_started.reset();
    audition_status_set_detail(shared, "Capture stopped at the ten-minute safety limit; the retained phrase is still "
                                       "available.");
  }
  // Comes before the command: switching capture off changes the generation, and blocks still in
  // the queue would then be skipped instead of captured.
  take_ingress(engine, loop, shared, start.ingress);
  // One request a tick, so a full queue of eight needs eight ticks and a request's deadline can
  // pass while it waits.
  if (auto request = start.commands->try_pop()) {
    // The refusal and the result leave through one value, so each request taken is answered by the
    // single send below.
    AuditionReply reply = [&]() -> AuditionReply {
      if (auto refused = audition_command_admit(*request, shared, now)) {
        return std::unexpected(std::move(*refused));
      }
      Controller controller{engine, loop, shared, ingress, *request, now, std::nullopt};
      AuditionReply result = std::visit(controller, request->command);
      // Written before the reply is sent, so a page that reads the status on receiving the reply
      // finds the new text.
      if (result && controller.detail) {
        audition_status_set_detail(shared, *controller.detail);
      }
      return result;
    }();
    request->reply.send(std::move(reply));
  }
  if (now - loop.publication_clock > kPublicationPeriod) {
    publish(engine, loop, shared, ingress, now);
    loop.publication_clock = now;
  }
}

}  // namespace

// Appends up to `count` items from position `start` of the filtered list: start 10 and count 5
// give positions 10 to 14, and a start beyond the end gives none. Subtracting in the condition
// avoids an overflow of start + count.
void audition_parameter_list_to_json(std::span<const AuditionParameterRef> kept, std::size_t start, std::size_t count,
                                     std::span<const float> values, json::Value::Array& items) {
  for (std::size_t index = start; index < kept.size() && index - start < count; ++index) {
    const AuditionParameterRef& ref = kept[index];
    // Looked up by the slot in the full list, not by the filtered position. A slot without a value
    // becomes NaN, which JSON cannot express, and so null.
    const float value = ref.slot < values.size() ? values[ref.slot] : std::nanf("");
    json::Value item = json::Value::object();
    item.set("name", ref.parameter->name);
    item.set("slot", ref.slot);
    item.set("steps", ref.parameter->step_count);
    item.set("value", std::isfinite(value) ? json::Value(static_cast<double>(value)) : json::Value(nullptr));
    items.push_back(std::move(item));
  }
}

// Filters first, then pages: `offset` counts matches, not slots. With matches at slots 4, 9 and
// 30, offset 1 begins at slot 9 while "total" stays 3.
base::Result<json::Value, AuditionRefusal> audition_parameters_page(std::span<const nested_clap::NestedParameterEntry> entries,
                                                                std::span<const float> values, std::uint64_t offset,
                                                                std::string_view query) {
  if (offset > kParameterPageOffsetLimit || query.size() > kParameterQueryLimit) {
    return std::unexpected(AuditionRefusal{AuditionRefusal::Kind::invalid_parameter_page, {}});
  }
  const std::string wanted = presets::preset_lower_case(query);
  std::vector<AuditionParameterRef> kept;
  for (std::size_t slot = 0; slot < entries.size(); ++slot) {
    // A substring match without regard to case; an empty query keeps all entries.
    if (wanted.empty() || presets::preset_lower_case(entries[slot].name).find(wanted) != std::string::npos) {
      kept.push_back(AuditionParameterRef{slot, &entries[slot]});
    }
  }
  json::Value::Array items;
  audition_parameter_list_to_json(kept, static_cast<std::size_t>(offset), kParameterPageItems, values, items);
  json::Value page = json::Value::object();
  page.set("total", static_cast<std::uint64_t>(kept.size()));
  page.set("items", json::Value(std::move(items)));
  return page;
}

// Four notes, one a beat. At 120 bpm a beat lasts 0.5 s, so the loop is 2 s or 96,000 frames. Each
// note ends after 0.75 beat; the last one ends at beat 3.75, inside the length of 4.
Phrase audition_test_phrase() {
  Phrase phrase;
  phrase.schema = 1;
  phrase.length = 4.0;
  phrase.tempo = 120.0;
  phrase.numerator = 4;
  phrase.denominator = 4;
  const std::uint8_t notes[] = {60, 64, 67, 72};
  for (std::size_t k = 0; k < 4; ++k) {
    phrase.events.push_back(PhraseEvent{static_cast<double>(k), 3, {0x90, notes[k], 90}});
    phrase.events.push_back(PhraseEvent{static_cast<double>(k) + 0.75, 3, {0x80, notes[k], 0}});
  }
  return phrase;
}

// The controller's whole life: set up, loop, stop. Returns the text of a failure, or nothing after
// an orderly stop.
std::optional<std::string> audition_controller_run(AuditionControllerStart start) {
  AuditionSessionShared& shared = *start.shared;
  auto created = NestedClapInstance::nested_clap_instance_create(
      nested_clap::NestedClapLoadRequest{start.source.bundle_path, kPrivateAuditionKey, start.source.plugin_id, false,
                                         std::nullopt, {}, shared.clock},
      false);
  if (!created) {
    return created.error().text();
  }
  if (!(*created)->note_input()) {
    return std::string(kNeedsNoteInput);
  }
  if (auto restored = (*created)->nested_clap_state_restore(start.source.state); !restored) {
    return restored.error().text();
  }
  auto store = draft_store_open(start.source.library_directory, start.source.plugin_id);
  if (!store) {
    return store.error().text();
  }
  // The writer moves into the engine here; `start` must outlive the loop, which still uses its
  // ingress, commands and shared state.
  AuditionEngine engine{std::move(*created), {}, std::move(*store), std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::move(start.audio_writer), RendererMode::stopped, 0};
  if (auto taken = take_parameter_reader(engine)) {
    return taken;
  }
  if (auto started = playback_start(engine, shared)) {
    (void)playback_stop(engine);
    return started;
  }
  audition_status_set_detail(shared, kDraftReady);
  LoopState loop;
  loop.publication_clock = shared.clock->now() + 1s;  // the first publication about 1.1 s from here
  for (;;) {
    if (shared.stopped.load()) {
      return playback_stop(engine);
    }
    // The clock is read once a tick, so deadlines, time limits and publication in that tick share
    // one instant.
    tick(engine, loop, start, shared.clock->now());
    (void)platform::wait_for_wake(shared.stop_wake, kLoopPeriod);
  }
}

void audition_controller_thread(AuditionControllerStart start) {
  // Taken before `start` is moved into the run, because the cleanup below needs both afterwards.
  const std::shared_ptr<AuditionSessionShared> shared = start.shared;
  const std::shared_ptr<AuditionIngressState> ingress = start.ingress.state;
  if (auto failed = audition_controller_run(std::move(start))) {
    const std::scoped_lock hold(shared->status_lock);
    // A new object drops the figures published earlier, so the page does not show them beside the
    // failure.
    shared->status = json::Value::object();
    shared->status.set("state", "failed");
    shared->status.set("detail", *failed);
    shared->status_final = true;
  }
  // Runs after a failure and after an orderly stop alike. The engine is destroyed by now, and its
  // renderer with it, before the capture is stopped.
  audition_listening_off(*shared);
  ingress->capture_armed.store(false);
  ingress->follow_armed.store(false);
  if (shared->capture) {
    outbound::outbound_capture_stop(*shared->capture);
  }
}

base::Result<std::jthread, AuditionSetupError> audition_controller_start(AuditionControllerStart start) {
  // The stop token is not read: the loop ends through the session's `stopped` flag. Set that with
  // AuditionSessionShared::stop() before joining the returned thread, or the join waits for as
  // long as the loop runs.
  auto thread = platform::start_named_thread(kControllerThreadName, [start = std::move(start)](std::stop_token) mutable {
    audition_controller_thread(std::move(start));
  });
  if (!thread) {
    return std::unexpected(AuditionSetupError{AuditionSetupError::Kind::thread, thread.error().text()});
  }
  return std::move(*thread);
}

}  // namespace brindlex::plugin_host::audition
