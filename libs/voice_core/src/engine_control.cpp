// The engine's control side: capture with its quiesce handshake, import, rebuild, the analysis
// worker, bank reset and take switching; and the live pitch process on the audio thread.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "brindlex/platform/thread_name.hpp"
#include "brindlex/voice_core/analysis.hpp"
#include "brindlex/voice_core/engine_state.hpp"
#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/voice_core/segment.hpp"
#include "brindlex/voice_core/voice_engine.hpp"

namespace brindlex::voice_core {

namespace {

constexpr std::uint32_t state_word(EngineState state) { return static_cast<std::uint32_t>(state); }

// The cast drops any fraction; 0.15 s at 48000 Hz is 7200 samples.
std::uint64_t samples_for(float seconds, float sample_rate) { return static_cast<std::uint64_t>(seconds * sample_rate); }

}  // namespace

// Capture is disarmed before the wait, so the loop has just the render already under way to wait
// for. Afterwards the caller may read the capture buffer and reset the position until it arms
// capture again.
void VoiceEngine::quiesce_capture() noexcept {
  shared_->capture_armed.store(false);
  while (shared_->render_busy.load()) std::this_thread::yield();
}

// Never waits for a running analysis: it refuses instead. A thread that is done but not yet joined
// is joined here, which leaves an empty handle for the next start.
bool VoiceEngine::worker_free_locked() {
  EngineShared& shared = *shared_;
  if (!shared.worker.joinable()) return true;
  if (!shared.worker_done.load()) return false;
  shared.worker.join();
  shared.worker = std::jthread();
  return true;
}

// Needs worker_mutex held and a true answer from worker_free_locked(); assigning over a running
// jthread would block until that thread ended. The parameters are copied here, so changes made
// during the run wait for the next one.
void VoiceEngine::start_analysis_locked(std::vector<float> samples) {
  EngineShared& shared = *shared_;
  std::array<float, kParameterCount> parameters{};
  for (std::size_t i = 0; i < kParameterCount; ++i) parameters[i] = shared.parameters[i].load(std::memory_order_relaxed);
  // fetch_add returns the old value, hence the plus one: a counter at 7 becomes 8 and the job is
  // number 8. The same step makes earlier jobs stale.
  AnalysisJob job{std::move(samples), shared_, shared.job_counter.fetch_add(1) + 1, AnalysisSettings::from_parameters(parameters)};
  // The status and worker_done are set before the thread starts; set afterwards, they could
  // overwrite the outcome of a worker that finished quickly.
  shared.analysis_state.store(state_word(EngineState::analysing));
  shared.progress.store(0, std::memory_order_relaxed);
  shared.error_code.store(MURMELIN_ERROR_NONE, std::memory_order_relaxed);
  shared.worker_done.store(false);
  auto worker = platform::start_named_thread("murmelin-analysis", [job = std::move(job)]() mutable { run_analysis(std::move(job)); });
  // Running on without the worker would leave the engine analysing forever.
  if (!worker) std::abort();
  shared.worker = std::move(*worker);
}

// Starting again while capturing drops the take so far and begins at position 0. The source audio
// is kept, since capture_stop() appends to it.
bool VoiceEngine::capture_start() {
  EngineShared& shared = *shared_;
  if (shared.analysis_state.load() == state_word(EngineState::analysing)) return false;
  // The render must be out of the buffer before the position goes back to 0, and arming comes
  // after both resets so that the render starts from a clear state.
  quiesce_capture();
  shared.capture_write_position.store(0, std::memory_order_relaxed);
  shared.capture_full.store(false);
  shared.capture_armed.store(true);
  shared.error_code.store(MURMELIN_ERROR_NONE, std::memory_order_relaxed);
  shared.progress.store(0, std::memory_order_relaxed);
  shared.analysis_state.store(state_word(EngineState::capturing));
  return true;
}

bool VoiceEngine::capture_stop() {
  EngineShared& shared = *shared_;
  // A full buffer counts as a take to stop even when capture is no longer armed.
  if (!shared.capture_armed.load() && !shared.capture_full.load()) return false;
  // The worker comes first: a refusal here leaves the source as it was and capture armed.
  const std::lock_guard worker_lock(shared.worker_mutex);
  if (!worker_free_locked()) return false;
  quiesce_capture();
  // Capped at the capacity so that the copy below cannot read past the buffer.
  const std::uint64_t take_length = std::min(shared.capture_write_position.load(std::memory_order_relaxed), shared.capture_capacity);
  if (take_length < samples_for(0.15f, sample_rate_)) {
    shared.error_code.store(MURMELIN_ERROR_SOURCE_TOO_SHORT, std::memory_order_relaxed);
    shared.analysis_state.store(state_word(EngineState::failed));
    return false;
  }
  std::vector<float> copy;
  {
    // Taken inside worker_mutex, the same order as in import_audio() and rebuild().
    const std::lock_guard source_lock(shared.source_mutex);
    const std::uint64_t gap = samples_for(0.12f, sample_rate_);
    // The gap of silence counts only when there is earlier audio. At 48000 Hz, 48000 samples of
    // source, a gap of 5760 and a take of 24000 make 77760.
    const std::uint64_t length = take_length + (shared.source_audio.empty() ? 0 : shared.source_audio.size() + gap);
    // Checked before anything is appended, so a take that would pass 180 s leaves the earlier
    // source whole.
    if (length > samples_for(180.0f, sample_rate_)) {
      shared.error_code.store(MURMELIN_ERROR_SOURCE_TOO_LONG, std::memory_order_relaxed);
      shared.analysis_state.store(state_word(EngineState::failed));
      return false;
    }
    if (!shared.source_audio.empty()) shared.source_audio.insert(shared.source_audio.end(), gap, 0.0f);
    shared.source_audio.insert(shared.source_audio.end(), shared.capture_buffer.begin(),
                               shared.capture_buffer.begin() + static_cast<std::ptrdiff_t>(take_length));
    // The worker gets its own copy, so source_mutex is not held during the analysis.
    copy = shared.source_audio;
  }
  start_analysis_locked(std::move(copy));
  return true;
}

bool VoiceEngine::capture_abort() {
  EngineShared& shared = *shared_;
  if (shared.analysis_state.load() != state_word(EngineState::capturing)) return false;
  quiesce_capture();
  shared.capture_write_position.store(0, std::memory_order_relaxed);
  shared.capture_full.store(false);
  // Capturing leaves the published bank alone, so aborting goes back to ready if that bank has
  // keys and to empty if not.
  const bool has_keys = !shared.bank.current()->summaries.empty();
  shared.progress.store(has_keys ? 1.0f : 0.0f, std::memory_order_relaxed);
  shared.error_code.store(MURMELIN_ERROR_NONE, std::memory_order_relaxed);
  shared.analysis_state.store(state_word(has_keys ? EngineState::ready : EngineState::empty));
  return true;
}

// Replaces the source, where capture_stop() extends it. A wrong state, a rate out of range or too
// short a recording reports a refused import; too long a recording or a non-finite sample reports
// an invalid one. These checks come before any change to the source.
bool VoiceEngine::import_audio(std::span<const float> samples, float rate) {
  EngineShared& shared = *shared_;
  const std::uint32_t state = shared.analysis_state.load();
  if (state == state_word(EngineState::capturing) || state == state_word(EngineState::analysing) ||
      !(rate >= kMinSampleRate && rate <= kMaxSampleRate)) {
    shared.error_code.store(MURMELIN_ERROR_IMPORT_REFUSED, std::memory_order_relaxed);
    return false;
  }
  // Lengths are measured at the recording's own rate, so the limits are in seconds whatever the
  // engine runs at.
  if (samples.size() < samples_for(0.15f, rate)) {
    shared.error_code.store(MURMELIN_ERROR_IMPORT_REFUSED, std::memory_order_relaxed);
    return false;
  }
  if (samples.size() > samples_for(180.0f, rate) ||
      !std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    shared.error_code.store(MURMELIN_ERROR_IMPORT_INVALID, std::memory_order_relaxed);
    return false;
  }
  const std::lock_guard worker_lock(shared.worker_mutex);
  if (!worker_free_locked()) return false;
  // Rates within half a hertz count as equal and are copied as they are. Otherwise the ratio is
  // engine rate over recording rate, about 1.088 from 44100 to 48000.
  std::vector<float> result = std::fabs(rate - sample_rate_) > 0.5f ? resample_linear(samples, sample_rate_ / rate)
                                                                     : std::vector<float>(samples.begin(), samples.end());
  {
    const std::lock_guard source_lock(shared.source_mutex);
    shared.source_audio = result;
  }
  start_analysis_locked(std::move(result));
  return true;
}

// Analyses the kept source again, which is how changed analysis parameters reach the bank.
bool VoiceEngine::rebuild() {
  EngineShared& shared = *shared_;
  const std::lock_guard worker_lock(shared.worker_mutex);
  std::vector<float> copy;
  {
    const std::lock_guard source_lock(shared.source_mutex);
    copy = shared.source_audio;
  }
  // The empty check comes first, so a call with nothing to analyse does not touch the worker
  // handle.
  if (copy.empty() || !worker_free_locked()) return false;
  start_analysis_locked(std::move(copy));
  return true;
}

bool VoiceEngine::reset_bank() {
  EngineShared& shared = *shared_;
  const std::uint32_t state = shared.analysis_state.load();
  if (state == state_word(EngineState::capturing) || state == state_word(EngineState::analysing)) return false;
  {
    const std::lock_guard source_lock(shared.source_mutex);
    shared.source_audio.clear();
    // clear() alone keeps the capacity, which can be as much as three minutes of audio.
    shared.source_audio.shrink_to_fit();
  }
  const std::lock_guard publish(shared.publish_mutex);
  // An empty bank is published rather than none, because other methods dereference the current
  // bank without a null check.
  shared.bank.publish(std::make_shared<const VoiceBank>(make_empty_bank(sample_rate_, next_generation())));
  shared.progress.store(0, std::memory_order_relaxed);
  shared.error_code.store(MURMELIN_ERROR_NONE, std::memory_order_relaxed);
  shared.analysis_state.store(state_word(EngineState::empty));
  return true;
}

bool VoiceEngine::configure_take(std::uint8_t key, std::uint64_t take, bool enabled) {
  EngineShared& shared = *shared_;
  // The copy is made and published under the publish lock, so a concurrent analysis or load is
  // never undone by a copy of the bank it replaced.
  const std::lock_guard publish(shared.publish_mutex);
  const std::shared_ptr<const VoiceBank> bank = shared.bank.current();
  // The key is tested first, since it indexes the array in the second test.
  if (key >= kKeyCount || take >= bank->keys[key].size()) return false;
  const std::vector<KeySample>& takes = bank->keys[key];
  // Nothing to change counts as success and publishes no new bank.
  if ((takes[take].enabled != 0) == enabled) return true;
  // The last enabled take of a key cannot be switched off: with two enabled the count passes, with
  // one it is refused.
  if (!enabled && std::count_if(takes.begin(), takes.end(), [](const KeySample& t) { return t.enabled != 0; }) < 2) return false;
  // The render may be reading the published bank, so the change is made on a copy and the
  // summaries are rebuilt from it.
  auto copy = std::make_shared<VoiceBank>(*bank);
  copy->keys[key][take].enabled = enabled ? 1 : 0;
  build_key_summaries(*copy);
  shared.bank.publish(std::move(copy));
  return true;
}

// real-time
bool VoiceEngine::live_pitch_process(std::span<const float> left, std::span<const float> right) noexcept {
  // The audio thread must not wait, so a busy flag means skipping this block's pitch update.
  if (!take_render_flag()) return false;
  EngineShared& shared = *shared_;
  const std::size_t frames = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < frames; ++i) live_pitch_.write((left[i] + right[i]) / 2);
  const PitchFrame& frame = live_pitch_.update(frames);
  auto parameter = [&](Parameter slot) { return shared.parameters[slot].load(std::memory_order_relaxed); };
  const float type_slot = parameter(scale_type);
  const float clamp_slot = parameter(clamp_to_scale);
  const float root_slot = parameter(scale_root);
  const float retune = parameter(retune_ms);
  const float humanize_value = parameter(humanize);
  if (frame.voiced != 0) {
    const float pitch = frame.midi;
    // The reported note stays within 0 to 127 and the cents are measured from it: a pitch of 69.3
    // reports note 69 and about 30 cents.
    const auto nearest_note = static_cast<std::int32_t>(std::clamp(std::round(pitch), 0.0f, 127.0f));
    shared.detected_note.store(nearest_note, std::memory_order_relaxed);
    shared.detected_cents.store((pitch - static_cast<float>(nearest_note)) * 100.0f, std::memory_order_relaxed);
    float target = std::round(pitch);
    const float type_value = std::min(std::round(type_slot), 9.0f);
    // Snapping needs both a scale type of at least 1 and the clamp switch; otherwise the target is
    // the nearest semitone.
    if (type_value >= 1.0f && clamp_slot >= 0.5f) {
      const auto root = static_cast<std::uint32_t>(std::clamp(std::round(root_slot), 0.0f, 11.0f));
      target = static_cast<float>(snap_to_scale(pitch, static_cast<std::uint32_t>(type_value), root));
    }
    // Humanize leaves part of the deviation in place: 0 corrects fully and 1 corrects 65 percent.
    // At 0.5 the factor is 0.825, so a pitch of 60.4 aimed at 60 asks for about -0.33 semitones.
    const float amount = 1.0f - 0.35f * std::clamp(humanize_value, 0.0f, 1.0f);
    const float correction = (target - pitch) * amount;
    // The share of the old correction kept per call. A retune of 30 keeps about 0.72 and 1 keeps
    // almost nothing; above 200 the constant equals exp(-0.05), the value at 200, so the curve has
    // no jump.
    const float a = retune > 200.0f ? 0.95122945f : std::exp(-10.0f / std::max(retune, 1.0f));
    smoothed_correction_ = correction * (1.0f - a) + a * smoothed_correction_;
  } else {
    shared.detected_note.store(-1, std::memory_order_relaxed);
    shared.detected_cents.store(0, std::memory_order_relaxed);
    // Without a voice the correction fades by 5 percent per call instead of dropping at once: 1,
    // 0.95, 0.9025.
    smoothed_correction_ *= 0.95f;
  }
  shared.live_pitch_correction.store(smoothed_correction_, std::memory_order_relaxed);
  shared.pitch_confidence.store(frame.confidence, std::memory_order_relaxed);
  // Until the tracker has analysed once its frame is all zero: the meter keeps its -120 dB.
  if (live_pitch_.analysed()) shared.input_level_db.store(frame.level_db, std::memory_order_relaxed);
  // Any return added after the flag is taken must release it too, or later renders would output
  // silence.
  release_render_flag();
  return true;
}

// The stored value is unclamped; the limit is applied on reading.
float VoiceEngine::live_pitch_correction() const noexcept {
  const float correction = shared_->live_pitch_correction.load(std::memory_order_relaxed);
  return std::clamp(correction, -24.0f, 24.0f);
}

}  // namespace brindlex::voice_core

namespace brindlex::voice_core {

std::vector<std::uint8_t> VoiceEngine::save_state() {
  std::vector<float> source;
  {
    const std::lock_guard source_lock(shared_->source_mutex);
    source = shared_->source_audio;
  }
  // The shared pointer keeps this bank alive while the blob is written, even if another is
  // published meanwhile.
  const std::shared_ptr<const VoiceBank> bank = shared_->bank.current();
  return write_state_blob(source, *bank);
}

bool VoiceEngine::load_state(std::span<const std::uint8_t> blob) {
  EngineShared& shared = *shared_;
  // Decoding finishes before any shared audio or bank is touched, so a refused blob changes
  // nothing but the error code.
  auto decoded = read_state_blob(blob, sample_rate_);
  if (!decoded) {
    shared.error_code.store(MURMELIN_ERROR_STATE_REFUSED, std::memory_order_relaxed);
    return false;
  }
  // A worker still running on the old source must not publish over this: its job goes stale
  // first, and it checks that under the publish lock.
  shared.job_counter.fetch_add(1);
  // Here source_mutex is taken inside publish_mutex. Code that holds source_mutex must therefore
  // not wait for publish_mutex; reset_bank() releases the one before taking the other.
  const std::lock_guard publish(shared.publish_mutex);
  {
    const std::lock_guard source_lock(shared.source_mutex);
    shared.source_audio = std::move(decoded->source);
  }
  // The restored bank gets a fresh number from this engine in place of the one it was decoded
  // with.
  decoded->bank.generation = next_generation();
  shared.bank.publish(std::make_shared<const VoiceBank>(std::move(decoded->bank)));
  // Ready: not the part-way figure of the run this load made stale.
  shared.progress.store(1.0f, std::memory_order_relaxed);
  shared.error_code.store(MURMELIN_ERROR_NONE, std::memory_order_relaxed);
  shared.analysis_state.store(static_cast<std::uint32_t>(EngineState::ready));
  return true;
}

}  // namespace brindlex::voice_core
