/*
 * A dedicated thread renders audio in fixed blocks through a nested source, driven either by a
 * looping phrase or by blocks followed from a queue. For each block the core gathers MIDI, derives
 * the transport, runs the source and passes both channels to the capture. The output is silent
 * unless listening is on and the keep-alive is recent, and a fault turns listening off. Control
 * flags and counters are atomics in a state shared with other threads. The source and capture
 * enter the thread through a mailbox and come back through it when the thread ends.
 */
#include "brindlex/plugin_host/audition/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::plugin_host::audition {

namespace {


constexpr double kFramesPerSecond = kRenderRate;

// Rounds to the nearest frame. Negative times and NaN fail the comparison and give 0, which keeps
// the cast defined for them.
std::uint64_t to_frame(double seconds) {
  const double frames = std::round(seconds * kFramesPerSecond);
  return frames > 0.0 ? static_cast<std::uint64_t>(frames) : 0;
}

}  // namespace

// The time is stored as milliseconds since time_base, with earlier instants counted as 0. It has
// to be renewed within kKeepAliveLimitMs, or render_block() goes silent.
void PrivateRendererState::keep_alive(base::MonotonicInstant now) {
  keep_alive_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(
                          0, std::chrono::duration_cast<std::chrono::milliseconds>(now - time_base).count())),
                      std::memory_order_release);
}

// Another thread may store a keep-alive just after the caller took now. The age is then 0 instead
// of a huge wrapped value.
std::uint64_t PrivateRendererState::keep_alive_age_ms(base::MonotonicInstant now) const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - time_base).count();
  const std::uint64_t now_ms = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  const std::uint64_t kept = keep_alive_ms.load(std::memory_order_acquire);
  return now_ms > kept ? now_ms - kept : 0;
}

// ---- the block's MIDI ------------------------------------------------------------------------------

base::Result<void, const char*> RenderMidi::append(const RenderEvent& event) noexcept {  // real-time
  // The storage is fixed, so a full block refuses the event instead of allocating on the real-time
  // path.
  if (count_ == events_.size()) return std::unexpected(kRenderDensity);
  events_[count_++] = event;
  return {};
}

// The held table tracks which notes the source has been told to sound, so that release_all() can
// end them later. The limit counts distinct pairs of channel and note: repeating a note that is
// already held is allowed even at the limit.
base::Result<void, const char*> RenderMidi::push(const RenderEvent& event) noexcept {  // real-time
  const std::uint8_t kind = event.status & 0xF0;
  const std::uint8_t channel = event.status & 0x0F;
  const std::uint8_t note = event.data1 & 0x7F;
  const bool note_on = kind == 0x90 && event.data2 > 0;
  if (note_on && !held_[channel][note] && held_count_ >= kMaxHeldNotes) return std::unexpected(kTooManyHeldNotes);
  // The event is appended before the table changes, so a refused event leaves the table as it was.
  if (auto appended = append(event); !appended) return appended;
  if (note_on) {
    if (!held_[channel][note]) ++held_count_;
    held_[channel][note] = true;
  } else if (kind == 0x80 || kind == 0x90) {
    if (held_[channel][note]) --held_count_;
    held_[channel][note] = false;
  } else if (kind == 0xB0 && (event.data1 == 120 || event.data1 == 123)) {
    // Controllers 120 and 123 are all sound off and all notes off. They end every note on the
    // channel, so its held entries are cleared without separate note-offs.
    for (bool& held : held_[channel]) {
      if (held) --held_count_;
      held = false;
    }
  }
  return {};
}

// Sends a note-off for each held note and then lifts the pedal on all 16 channels, all at the same
// offset. It needs a free slot for each held note and 16 more.
base::Result<void, const char*> RenderMidi::release_all(std::uint32_t offset) noexcept {  // real-time
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    for (std::uint8_t note = 0; note < 128; ++note) {
      if (!held_[channel][note]) continue;
      held_[channel][note] = false;
      --held_count_;
      if (auto appended = append({offset, 3, static_cast<std::uint8_t>(0x80 + channel), note, 0}); !appended) return appended;
    }
  }
  // Controller 64 is the sustain pedal. It is not tracked, so it is lifted on every channel;
  // otherwise released notes could go on ringing.
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    if (auto appended = append({offset, 3, static_cast<std::uint8_t>(0xB0 + channel), 64, 0}); !appended) return appended;
  }
  return {};
}

// ---- phrases ---------------------------------------------------------------------------------------

double phrase_seconds_at(const Phrase& phrase, double beat) {
  // Adds up the stretches between tempo changes, each at the tempo in force. With 120 BPM at first
  // and a change to 60 at beat 4, beat 6 lies at 2 s + 2 s = 4 s.
  double seconds = 0.0;
  double previous_beat = 0.0;
  double bpm = phrase.tempo;
  for (const PhraseTempo& point : phrase.tempos) {
    // Stopping at the first later point relies on the points being in rising beat order.
    if (point.beat > beat) break;
    seconds += (point.beat - previous_beat) * 60.0 / bpm;
    previous_beat = point.beat;
    bpm = point.bpm;
  }
  return seconds + (beat - previous_beat) * 60.0 / bpm;
}

// Tempo arithmetic and allocation are done here, before the thread starts, so that the replay only
// compares frame numbers.
base::Result<RenderPhrase, PhraseError> render_phrase_from(const Phrase& phrase) {
  if (auto valid = phrase_validate(phrase); !valid) return std::unexpected(std::move(valid.error()));
  RenderPhrase render;
  // At least one frame, so that the replay moves forward on every stretch and loop_frames - 1
  // cannot wrap.
  render.loop_frames = std::max<std::uint64_t>(1, to_frame(phrase_seconds_at(phrase, phrase.length)));
  render.events.reserve(phrase.events.size());
  for (const PhraseEvent& event : phrase.events) {
    // An event at the very end would round to loop_frames, which the replay never reaches, so it
    // is moved to the last frame. The message offset stays 0 until phrase_replay_fill() sets it
    // for the block.
    const std::uint64_t frame = std::min(to_frame(phrase_seconds_at(phrase, event.beat)), render.loop_frames - 1);
    render.events.push_back({frame, {0, event.size, event.data[0], event.data[1], event.data[2]}});
  }
  for (const PhraseTempo& point : phrase.tempos) {
    // Each point keeps both its frame and its beat, so phrase_transport() can work out the beat
    // from the nearest point instead of accumulating it.
    render.tempos.push_back({to_frame(phrase_seconds_at(phrase, point.beat)), point.beat, point.bpm});
  }
  if (render.tempos.empty()) render.tempos.push_back({0, 0.0, phrase.tempo});
  render.length_beats = phrase.length;
  render.numerator = phrase.numerator;
  render.denominator = phrase.denominator;
  return render;
}

// Fills one block from as many stretches of the loop as it takes. If a block had 512 frames, a
// loop of 1000 frames at position 900 would give 100 frames, a release at offset 100, and 412
// frames from the start.
base::Result<void, const char*> phrase_replay_fill(RenderPhrase& phrase, RenderMidi& midi) noexcept {  // real-time
  std::uint64_t filled = 0;
  std::size_t stretches = 0;
  while (filled < kRenderFrames) {
    // The wrap is made when the next stretch begins. A loop that ends exactly with the block
    // therefore leaves position equal to loop_frames until the next call.
    if (phrase.position >= phrase.loop_frames) {
      if (auto released = midi.release_all(static_cast<std::uint32_t>(filled)); !released) return released;
      phrase.position = 0;
      phrase.next_event = 0;
    }
    const std::uint64_t stretch = std::min<std::uint64_t>(kRenderFrames - filled, phrase.loop_frames - phrase.position);
    while (phrase.next_event < phrase.events.size() && phrase.events[phrase.next_event].frame < phrase.position + stretch) {
      RenderEvent event = phrase.events[phrase.next_event].message;
      // Turns the loop frame into a block offset: with 100 frames filled and position 0, an event
      // at frame 20 lands at 120.
      event.offset = static_cast<std::uint32_t>(filled + phrase.events[phrase.next_event].frame - phrase.position);
      if (auto pushed = midi.push(event); !pushed) return pushed;
      ++phrase.next_event;
    }
    phrase.position += stretch;
    filled += stretch;
    // Bounds the real-time work for tiny loops. The block has to be filled within 255 stretches,
    // since the 256th is refused even if it would complete it.
    if (++stretches == 256) return std::unexpected(kPhraseTooShort);
  }
  return {};
}

// ---- the block ------------------------------------------------------------------------------------

PrivateRenderCore::PrivateRenderCore(RendererParts parts, RendererMode mode, std::optional<RenderPhrase> phrase,
                                     std::shared_ptr<PrivateRendererState> state,
                                     audio_engine::RealtimeConsumer<AuditionBlock> queue)
    : parts_(std::move(parts)), mode_(mode), phrase_(std::move(phrase)), state_(std::move(state)), queue_(std::move(queue)) {
  reset_follow(state_->clock->now());
}

// Forgets the expected beat and the last playing state, so resuming is not mistaken for a jump or
// a stop. Setting last_arrival to now starts a new stale period.
void PrivateRenderCore::reset_follow(base::MonotonicInstant now) noexcept {
  follow_.consumed = 0.0;
  follow_.need_block = true;
  follow_.expected_beat.reset();
  follow_.previous_playing = false;
  follow_.last_arrival = now;
  follow_.stale_released = false;
  follow_.published = BlockTransport{};
}

// Lays queued blocks end to end on the render time scale until one render block is full. A queued
// block may be longer than the space left; it then stays in follow_.block, and consumed says how
// much of it is used, in render frames.
base::Result<void, const char*> PrivateRenderCore::follow_fill(base::MonotonicInstant now) noexcept {  // real-time
  double sum = 0.0;
  // Very short queued blocks could otherwise keep this loop busy for too long, so the work per
  // render block is bounded.
  for (int pass = 1; sum < kRenderFrames; ++pass) {
    if (pass == 128) return std::unexpected(kDawDensity);
    if (follow_.need_block) {
      std::optional<AuditionBlock> popped = queue_.pop();
      if (!popped) {
        // A short gap leaves notes sounding. Only after kDawStaleAfter without a block are they
        // released, and stale_released keeps that from repeating until a block arrives.
        if (now - follow_.last_arrival > kDawStaleAfter && !follow_.stale_released) {
          if (auto released = midi_.release_all(static_cast<std::uint32_t>(sum)); !released) return released;
          follow_.previous_playing = false;
          follow_.published.playing = 0;
          follow_.stale_released = true;
        }
        return {};
      }
      follow_.consumed = 0.0;
      follow_.last_arrival = now;
      follow_.stale_released = false;
      const BlockTransport& transport = popped->transport;
      const bool playing = transport.playing != 0;
      // After a stop or a jump in position, the note-offs of sounding notes may never arrive, so
      // the notes are released here. The first block has no expected beat and cannot count as a
      // jump.
      if ((!playing && follow_.previous_playing) ||
          (follow_.expected_beat && std::fabs(*follow_.expected_beat - transport.position_quarter_notes) > kCaptureBeatTolerance)) {
        if (auto released = midi_.release_all(static_cast<std::uint32_t>(std::clamp(sum, 0.0, 4294967295.0))); !released) {
          return released;
        }
      }
      follow_.previous_playing = playing;
      // The beat at which the next block should begin: 480 frames at 48000 Hz last 0.01 s, which
      // at 120 BPM is 0.02 beats.
      follow_.expected_beat = transport.position_quarter_notes + popped->frames / popped->sample_rate * transport.tempo / 60.0;
      follow_.block = *popped;
      follow_.need_block = false;
    }
    const AuditionBlock& block = follow_.block;
    // The published transport belongs to the first frame of the render block. If that frame falls
    // inside a partly used block, position and time are moved on by the part already consumed.
    if (sum == 0.0) {
      follow_.published = block.transport;
      follow_.published.position_quarter_notes += follow_.consumed / kFramesPerSecond * block.transport.tempo / 60.0;
      follow_.published.time_seconds += follow_.consumed / kFramesPerSecond;
    }
    // The block's length in render frames: 441 frames at 44100 Hz would span 480 at a render rate
    // of 48000.
    const double span = block.frames / block.sample_rate * kFramesPerSecond;
    const double take = std::min(span - follow_.consumed, kRenderFrames - sum);
    if (block.transport.playing != 0) {
      for (const BlockMidiEvent& event : block.used_events()) {
        const double position = event.offset / block.sample_rate * kFramesPerSecond;
        // The window includes its start and excludes its end, so an event on the border between
        // two render blocks is delivered once, in the later one.
        if (position < follow_.consumed || position >= follow_.consumed + take) continue;
        const double offset = std::clamp(std::floor(position + sum - follow_.consumed), 0.0, kRenderFrames - 1.0);
        if (auto pushed = midi_.push({static_cast<std::uint32_t>(offset), static_cast<std::uint8_t>(event.length), event.data[0],
                                      event.data[1], event.data[2]});
            !pushed) {
          return pushed;
        }
      }
    }
    follow_.consumed += take;
    // The small tolerance absorbs rounding; without it a sliver of the block could remain and cost
    // another pass.
    if (follow_.consumed >= span - 0.000001) follow_.need_block = true;
    sum += take;
  }
  return {};
}

void PrivateRenderCore::phrase_transport() noexcept {
  transport_ = BlockTransport{};
  if (!phrase_) return;  // 120 BPM at zero, 4/4, no flags
  const RenderPhrase& phrase = *phrase_;
  // A position left at the loop's end counts as its start, because the next fill wraps there.
  const std::uint64_t position = phrase.position >= phrase.loop_frames ? 0 : phrase.position;
  double tempo = 120.0;
  double beat = 0.0;
  for (const RenderPhrase::TempoPoint& point : phrase.tempos) {
    // The last point at or before the position applies. Half a second after a point at beat 4 with
    // 60 BPM, the beat is 4.5.
    if (point.frame > position) break;
    tempo = point.bpm;
    beat = point.beat + static_cast<double>(position - point.frame) / kFramesPerSecond * point.bpm / 60.0;
  }
  transport_.tempo = tempo;
  transport_.position_quarter_notes = beat;
  transport_.time_seconds = static_cast<double>(position) / kFramesPerSecond;
  transport_.loop_start_quarter_notes = 0.0;
  transport_.loop_end_quarter_notes = phrase.length_beats;
  transport_.time_signature_numerator = phrase.numerator;
  transport_.time_signature_denominator = phrase.denominator;
  transport_.valid = 1;
  transport_.playing = 1;
  transport_.looping = 1;
}

// Flags are normalised to 0 or 1. Playing also requires an active renderer and a recent block, so
// the source does not see a running transport once the queue has dried up.
void PrivateRenderCore::follow_transport(bool active, base::MonotonicInstant now) noexcept {
  const BlockTransport& daw = follow_.published;
  transport_ = daw;
  transport_.valid = daw.valid != 0 ? 1 : 0;
  transport_.playing = active && daw.playing != 0 && now - follow_.last_arrival < kDawStaleAfter ? 1 : 0;
  transport_.recording = daw.recording != 0 ? 1 : 0;
  transport_.looping = daw.looping != 0 ? 1 : 0;
}

// Returns false only when a stop was seen at the start. Even then the block is completed, so the
// note releases still reach the source before the thread ends.
bool PrivateRenderCore::render_block(base::MonotonicInstant now) noexcept {  // real-time
  PrivateRendererState& state = *state_;
  const bool stop = state.stop.load(std::memory_order_acquire);
  const bool active = state.listening.load(std::memory_order_acquire) && state.keep_alive_age_ms(now) <= kKeepAliveLimitMs &&
                      mode_ != RendererMode::stopped && !faulted_ && !stop;
  midi_.clear_events();
  base::Result<void, const char*> filled;
  if (!active) {
    // Rewinding while inactive makes the phrase start from its beginning when listening resumes.
    if (phrase_) {
      phrase_->position = 0;
      phrase_->next_event = 0;
    }
    // Old blocks are thrown away so that they are not played on resuming. The count is bounded
    // because the producer may keep pushing meanwhile.
    for (std::uint64_t i = 0; i < kRendererQueueCapacity && queue_.pop(); ++i) {
    }
    reset_follow(now);
    // The release is needed once, in the block where activity ends, and again for a stop; later
    // idle blocks send nothing.
    if (stop || previous_active_) filled = midi_.release_all(0);
  } else if (mode_ == RendererMode::loop && phrase_) {
    filled = phrase_replay_fill(*phrase_, midi_);
  } else if (mode_ == RendererMode::follow) {
    filled = follow_fill(now);
  }
  // Remembers the state before this block, so that a block whose MIDI has just failed still runs
  // the source and delivers the releases.
  const bool faulted_before = faulted_;
  if (!filled) {
    state.process_failures.fetch_add(1, std::memory_order_relaxed);
    // The error is only a text, so the fault kind is found by comparing it. The held-note message
    // must therefore stay different from the other messages.
    const bool held = std::strcmp(filled.error(), kTooManyHeldNotes) == 0;
    state.fault.store(static_cast<std::uint8_t>(held ? RendererFault::held_notes : RendererFault::midi_bound),
                      std::memory_order_release);
    state.listening.store(false, std::memory_order_release);
    // The partly gathered events are discarded, and releases take their place.
    midi_.clear_events();
    (void)midi_.release_all(0);
    faulted_ = true;
  }
  phrase_transport();
  if (mode_ == RendererMode::follow) follow_transport(active, now);
  if (!active) transport_.playing = 0;

  left_.fill(0.0F);
  right_.fill(0.0F);
  // From the block after a fault onwards the source is no longer called, and the cleared buffers
  // stay silent.
  if (!faulted_before && parts_.source) {
    const std::span<const RenderEvent> events = midi_.events();
    // Events are copied into an array the core already owns, which keeps allocation off this path.
    for (std::size_t i = 0; i < events.size(); ++i) {
      nested_events_[i] = {static_cast<std::int32_t>(events[i].offset), events[i].size, {events[i].status, events[i].data1, events[i].data2}, 0};
    }
    const nested_clap::OutputChannel outputs[] = {{left_.data(), kRenderFrames}, {right_.data(), kRenderFrames}};
    auto processed = parts_.source->nested_clap_process_block({}, outputs, {nested_events_.data(), events.size()}, transport_);
    if (!processed) {
      state.process_failures.fetch_add(1, std::memory_order_relaxed);
      state.fault.store(static_cast<std::uint8_t>(RendererFault::processing), std::memory_order_release);
      state.listening.store(false, std::memory_order_release);
      faulted_ = true;
    }
  }
  // Listening is read again because another thread may have turned it off during processing. It
  // also mutes the block in which a fault has just occurred, since that fault cleared the flag.
  if (!active || !state.listening.load(std::memory_order_acquire) || state.keep_alive_age_ms(now) > kKeepAliveLimitMs ||
      faulted_before) {
    left_.fill(0.0F);
    right_.fill(0.0F);
  }
  // The capture receives silent blocks as well, so its stream continues without gaps while nothing
  // is heard.
  if (parts_.capture) parts_.capture->push_block(left_.data(), kRenderFrames, right_.data(), kRenderFrames);
  state.rendered_frames.fetch_add(kRenderFrames, std::memory_order_relaxed);
  previous_active_ = active;
  return !stop;
}

// ---- the thread -----------------------------------------------------------------------------------

void private_renderer_pace(PrivateRenderCore& core, PrivateRendererState& state,
                           void (*observe)(void* context, base::MonotonicInstant began), void* context) noexcept {
  // The pace has nothing to wait on but the time: the stop is read at each block.
  const base::MonotonicClock& pace = *state.clock;
  // Deadlines advance by a fixed period rather than from the time of waking, so small sleep errors
  // do not add up.
  base::MonotonicInstant deadline = pace.now() + kRenderPeriod;
  for (;;) {
    const base::MonotonicInstant began = pace.now();
    if (observe != nullptr) observe(context, began);
    if (!core.render_block(began)) return;
    const base::MonotonicInstant now = pace.now();
    if (deadline > now) {
      pace.sleep_for(deadline - now);
    } else {
      state.late_blocks.fetch_add(1, std::memory_order_relaxed);
      // A delay of up to 40 ms is made up by rendering the next blocks without sleeping. After a
      // longer one, such as 60 ms, the schedule restarts from now, which avoids a long burst of
      // blocks.
      if (now - deadline > std::chrono::milliseconds(40)) deadline = now;
    }
    deadline += kRenderPeriod;
  }
}

PrivateRenderer::~PrivateRenderer() {
  if (!thread_ || !state_) return;  // stopped, or moved from
  // The flag must be set before the join: the pacing loop reads this flag and not the stop token
  // of the jthread.
  state_->stop.store(true, std::memory_order_release);
  thread_.reset();  // joins
}

// Each failure hands the parts back inside the error, so the caller keeps the source and the
// capture and can try again.
struct RendererStarter {
  static base::Result<PrivateRenderer, RendererStartError> start(RendererParts parts, RendererMode mode,
                                                                 std::optional<Phrase> phrase,
                                                                 std::shared_ptr<PrivateRendererState> state) {
    std::optional<RenderPhrase> render;
    if (phrase) {
      auto converted = render_phrase_from(*phrase);
      if (!converted) return std::unexpected(RendererStartError{RendererStartError::Kind::invalid_phrase, {}, std::move(parts)});
      render = std::move(*converted);
    }
    auto ends = audio_engine::make_realtime_queue<AuditionBlock>(kRendererQueueCapacity);
    if (!ends) return std::unexpected(RendererStartError{RendererStartError::Kind::queue, ends.error().text(), std::move(parts)});
    // A stop left in the state by an earlier run would end the new thread after its first block,
    // so it is cleared before the thread exists.
    state->stop.store(false, std::memory_order_release);
    state->fault.store(0, std::memory_order_release);
    PrivateRenderer renderer;
    renderer.state_ = state;
    renderer.mailbox_ = std::make_shared<PrivateRenderer::Mailbox>();
    // The parts wait in the mailbox rather than in the thread's function, so they can be recovered
    // if the thread does not start.
    renderer.mailbox_->parts = std::move(parts);
    renderer.queue_.emplace(std::move(ends->producer));
    auto core = std::make_unique<PrivateRenderCore>(RendererParts{}, mode, std::move(render), state, std::move(ends->consumer));
    auto thread = platform::start_named_thread(
        "brindlex-private-audition-audio",
        [mailbox = renderer.mailbox_, core = std::move(core), state](std::stop_token) mutable {
          {
            const std::scoped_lock hold(mailbox->lock);
            core->hand_over(std::move(*mailbox->parts));
            mailbox->parts.reset();
          }
          try {
            private_renderer_pace(*core, *state);
          } catch (...) {
            const std::scoped_lock hold(mailbox->lock);
            mailbox->panicked = true;
          }
          const std::scoped_lock hold(mailbox->lock);
          // The parts go back last, when no further block can run, so whoever has joined the
          // thread can take them.
          mailbox->parts = core->take_parts();
        });
    // The function never ran, so the parts are still in the mailbox. The renderer has no thread
    // yet, and its destructor returns at once.
    if (!thread) {
      const std::scoped_lock hold(renderer.mailbox_->lock);
      RendererParts back = std::move(*renderer.mailbox_->parts);
      renderer.mailbox_->parts.reset();
      return std::unexpected(RendererStartError{RendererStartError::Kind::thread, thread.error().text(), std::move(back)});
    }
    renderer.thread_.emplace(std::move(*thread));
    return renderer;
  }
};

base::Result<PrivateRenderer, RendererStartError> private_renderer_start(RendererParts parts, RendererMode mode,
                                                                         std::optional<Phrase> phrase,
                                                                         std::shared_ptr<PrivateRendererState> state) {
  return RendererStarter::start(std::move(parts), mode, std::move(phrase), std::move(state));
}

// Takes the renderer by value, so the caller gives it up whatever the outcome. It must not be one
// that was moved from, because state_ and mailbox_ are used unchecked.
base::Result<RendererParts, RendererStopError> private_renderer_stop(PrivateRenderer renderer) {
  renderer.state_->stop.store(true, std::memory_order_release);
  // Taking the thread out leaves thread_ empty, so the renderer's destructor has nothing left to
  // join.
  std::optional<std::jthread> thread = std::exchange(renderer.thread_, std::nullopt);
  if (thread && thread->joinable()) thread->join();
  const std::scoped_lock hold(renderer.mailbox_->lock);
  // This is read only after the join, when the thread has finished with the mailbox. Without parts
  // to return, the result is an error.
  if (renderer.mailbox_->panicked || !renderer.mailbox_->parts) return std::unexpected(RendererStopError{});
  RendererParts parts = std::move(*renderer.mailbox_->parts);
  renderer.mailbox_->parts.reset();
  return parts;
}

}  // namespace brindlex::plugin_host::audition
