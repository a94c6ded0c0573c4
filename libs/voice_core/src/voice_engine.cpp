// The engine's block, as small stages: capture copy, parameter snapshot, bank check, one-shot
// requests, then per sample the events, the sampler, the vocoder, the reverb and the soft clip.
#include "brindlex/voice_core/voice_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlex::voice_core {

namespace {

// One row for each smoothed parameter: its index in the shared parameter array, the range its
// target is clamped to, and the time constant of its glide in seconds.
struct SmoothedSlot {
  std::uint32_t slot;
  float low, high, seconds;
};
// Slots 0, 1, 2, 3, 10, 19, 20, 21, 22, 25, 26, 28, 29, 30, 34, 36, 38, 41, in that order.
constexpr std::array<SmoothedSlot, 18> kSmoothedSlots{{
    {attack_ms, 0.1f, 5000, 0.020f},        {decay_ms, 0.1f, 5000, 0.020f},
    {sustain, 0, 1, 0.015f},                {release_ms, 0.1f, 10000, 0.020f},
    {reverb_mix, 0, 0.45f, 0.015f},         {vocoder_attack_ms, 0.2f, 50, 0.015f},
    {vocoder_release_ms, 5, 500, 0.015f},   {vocoder_clarity, 0, 1, 0.015f},
    {vocoder_mix, 0, 1, 0.015f},            {unison_detune, 0, 100, 0.015f},
    {unison_spread, 0, 1, 0.015f},          {unison_range, 0.25f, 4, 0.015f},
    {unison_blend, 0, 1, 0.015f},           {unison_scatter_ms, 0, 80, 0.015f},
    {pitch_bend_range, 0, 48, 0.015f},      {mod_wheel_depth, 0, 1, 0.015f},
    {aftertouch_depth, 0, 1, 0.015f},       {midi_learn_depth, 0, 1, 0.015f},
}};
// Names the positions in kSmoothedSlots and in smoothers_, so the order here must match the table
// row for row. A row added or moved in one list alone would silently feed one parameter into the
// use of another.
enum SmootherIndex : std::size_t {
  s_attack, s_decay, s_sustain, s_release, s_reverb, s_vocoder_attack, s_vocoder_release, s_clarity,
  s_vocoder_mix, s_detune, s_spread, s_range, s_blend, s_scatter, s_bend_range, s_mod_depth,
  s_aftertouch_depth, s_learned_depth,
};

// Nearest integer (half away from zero) clamped to low..high; a value that is not a number gives low.
std::int64_t nearest(float value, std::int64_t low, std::int64_t high) noexcept {
  // Only a NaN differs from itself. It has to leave here, because std::clamp would pass it on and
  // converting it to an integer is undefined.
  if (!(value == value)) return low;
  const float clamped = std::clamp(value, static_cast<float>(low), static_cast<float>(high));
  // Clamping before the cast keeps the conversion in range; the second clamp works on the exact
  // integer limits. With limits 0 and 4, 2.5 rounds to 3 and 9.0 gives 4.
  return std::clamp(static_cast<std::int64_t>(std::round(clamped)), low, high);
}

ModulationTarget target_of(float value) noexcept { return static_cast<ModulationTarget>(nearest(value, 0, 4)); }

// A null buffer counts as silent, and the scan stops at the first sample whose magnitude passes
// 1e-5 (-100 dB full scale).
bool any_above(const float* samples, std::size_t frames) noexcept {
  if (samples == nullptr) return false;
  for (std::size_t i = 0; i < frames; ++i) {
    if (std::fabs(samples[i]) > 1e-5f) return true;
  }
  return false;
}

}  // namespace

float soft_clip(float x) noexcept {
  const float magnitude = std::fabs(x);
  // The curve meets the straight part at 0.95 with slope 1, so there is no corner, and it levels
  // off towards 1.0. For x = 1.0 the tanh argument is 1, which gives 0.95 + 0.05 * 0.762 = 0.988.
  // The negated test also sends a NaN back unchanged.
  if (!(magnitude > 0.95f)) return x;
  return std::copysign(0.95f + 0.05f * std::tanh((magnitude - 0.95f) / 0.05f), x);
}

EngineShared::EngineShared(float rate, std::uint64_t capacity)
    : capture_buffer(capacity, 0.0f),
      capture_capacity(capacity),
      bank(std::make_shared<const VoiceBank>(make_empty_bank(rate, 0))),
      sample_rate(rate) {
  // Relaxed order is enough, since no other thread can hold this object while it is being
  // constructed.
  for (std::size_t i = 0; i < kParameterCount; ++i) parameters[i].store(kInitialParameters[i], std::memory_order_relaxed);
}

std::expected<std::unique_ptr<VoiceEngine>, EngineError> VoiceEngine::create(float sample_rate,
                                                                             std::uint32_t capture_seconds) {
  // Written as a negated range test so that a NaN rate, which fails both comparisons, is refused
  // too.
  if (!(sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate)) {
    return std::unexpected(EngineError{EngineError::Kind::sample_rate_out_of_range});
  }
  // Zero seconds becomes one and anything above 60 becomes 60, so the capture buffer always has
  // room and a bounded size.
  const std::uint32_t seconds = std::clamp<std::uint32_t>(capture_seconds, 1, 60);
  const auto capacity = static_cast<std::uint64_t>(sample_rate) * seconds;
  auto shared = std::make_shared<EngineShared>(sample_rate, capacity);
  return std::make_unique<VoiceEngine>(Checked{}, std::move(shared), sample_rate);
}

// The effect bypass lasts 5 ms, rounded to whole frames and never less than one: 240 frames at
// 48000 Hz.
VoiceEngine::VoiceEngine(Checked, std::shared_ptr<EngineShared> shared, float sample_rate)
    : shared_(std::move(shared)),
      reverb_(sample_rate),
      sample_rate_(sample_rate),
      sampler_(sample_rate),
      vocoder_(sample_rate),
      bypass_length_(static_cast<std::uint32_t>(std::max(1.0f, std::round(sample_rate * 0.005f)))),
      live_pitch_(sample_rate) {
  for (std::size_t i = 0; i < kSmoothedSlots.size(); ++i) {
    const float seconds = std::max(kSmoothedSlots[i].seconds, 1.0f / sample_rate);
    // One-pole coefficient for the row's time constant: 0.015 s at 48000 Hz is 720 samples, so
    // exp(-1/720) = 0.9986. The floor of one sample period above keeps the exponent from going
    // below -1.
    smoothers_[i].coefficient = std::exp(-1.0f / (seconds * sample_rate));
    // Current and target start equal, so the first block does not glide up from zero.
    smoothers_[i].current = smoothers_[i].target = kInitialParameters[kSmoothedSlots[i].slot];
  }
}

// Disarms capture and advances the job counter before waiting for the worker. The thread is moved
// out under the mutex but joined after the lock is gone, so a worker that needs that mutex to
// finish cannot deadlock with this destructor.
VoiceEngine::~VoiceEngine() {
  shared_->capture_armed.store(false);
  shared_->job_counter.fetch_add(1);
  std::jthread worker;
  {
    const std::lock_guard lock(shared_->worker_mutex);
    worker = std::move(shared_->worker);
  }
  if (worker.joinable()) worker.join();
}

void VoiceEngine::set_parameter(std::uint32_t index, float value) noexcept {
  // A refused value leaves the old one in place. Range is not checked here; read_parameters clamps
  // or rounds when it takes the snapshot.
  if (index >= kParameterCount || !std::isfinite(value)) return;
  shared_->parameters[index].store(value, std::memory_order_relaxed);
}

void VoiceEngine::request_panic() noexcept { shared_->panic_request.store(true, std::memory_order_relaxed); }

void VoiceEngine::request_preview(std::uint8_t key, std::uint64_t take) noexcept {
  // The added 1 keeps zero free to mean "no request". Key 60, take 2 gives 60 * 256 + 2 + 1 =
  // 15363, and render gets back 15362 / 256 = 60 with remainder 2. Takes above 255 are sent as
  // 255. There is one slot, so a newer request replaces one not yet picked up.
  const auto word = static_cast<std::uint32_t>(key) * 256u + static_cast<std::uint32_t>(std::min<std::uint64_t>(take, 255)) + 1u;
  shared_->preview_request.store(word, std::memory_order_relaxed);
}

void VoiceEngine::publish_bank(std::shared_ptr<const VoiceBank> bank) { shared_->bank.publish(std::move(bank)); }

std::uint64_t VoiceEngine::next_generation() noexcept {
  return shared_->bank_generation_counter.fetch_add(1, std::memory_order_relaxed);
}

std::size_t VoiceEngine::reclaim_banks() { return shared_->bank.reclaim(); }

// real-time
bool VoiceEngine::take_render_flag() noexcept {
  bool expected = false;
  // The acquire pairs with the release in release_render_flag, so this render sees all the state
  // the previous one wrote, even on another thread. The strong form cannot fail spuriously, which
  // would silence a block for nothing.
  return render_flag_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
}

// real-time
void VoiceEngine::release_render_flag() noexcept { render_flag_.store(false, std::memory_order_release); }

// real-time
bool VoiceEngine::render(const RenderBuffers& buffers, std::span<const MurmelinMidiEvent> events) noexcept {
  // The shortest of the four spans sets the block length. The carriers are plain pointers and take
  // no part in it, so a carrier that is passed must hold at least this many samples.
  const std::size_t frames = std::min({buffers.voice_left.size(), buffers.voice_right.size(),
                                       buffers.out_left.size(), buffers.out_right.size()});
  // Another render is running: this block is silence and its events are dropped, while a pending
  // preview or panic stays for the next block.
  if (!take_render_flag()) {
    std::fill_n(buffers.out_left.begin(), frames, 0.0f);
    std::fill_n(buffers.out_right.begin(), frames, 0.0f);
    return false;
  }
  // Runs before any output is written, so the capture gets the voice input even when a host
  // renders in place.
  copy_capture(buffers, frames);
  const BlockParameters block = read_parameters();

  const BankExchange::Lease lease = shared_->bank.acquire();
  const VoiceBank& bank = *lease.bank;
  // Only a new generation clears the effects. A bank republished under the same generation, as
  // take switching does, lets the tails ring on.
  if (bank.generation != seen_generation_) {
    seen_generation_ = bank.generation;
    clear_effects();
  }
  sampler_.begin_block(bank, lease.sequence, block.sampler);
  // Decided once for the block: a single audible sample on either side makes the outside carrier
  // replace the sampler's for all its frames.
  const bool outside_carrier = any_above(buffers.carrier_left, frames) || any_above(buffers.carrier_right, frames);

  // The exchange reads and clears in one step, so a request that arrives afterwards is kept for
  // the next block.
  const std::uint32_t preview = shared_->preview_request.exchange(0, std::memory_order_relaxed);
  if (preview != 0) sampler_.start_preview(static_cast<std::uint8_t>((preview - 1) / 256), (preview - 1) % 256);
  // Handled after the preview, so panic has the last word when both are pending.
  if (shared_->panic_request.exchange(false, std::memory_order_relaxed)) {
    sampler_.panic();
    clear_effects();
  }

  // Each event takes effect at its own offset, in array order among equal offsets; one past the
  // block is never applied. A sorted list (what hosts send) is walked once.
  const bool sorted = std::is_sorted(events.begin(), events.end(),
                                     [](const MurmelinMidiEvent& a, const MurmelinMidiEvent& b) { return a.offset < b.offset; });
  std::size_t next_event = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // Stepped before the events, so an event at this offset is handled with this frame's values.
    for (Smoother& smoother : smoothers_) smoother.step();
    smoothed_ = SamplerSmoothedParameters{
        smoothers_[s_attack].current,     smoothers_[s_decay].current,      smoothers_[s_sustain].current,
        smoothers_[s_release].current,    smoothers_[s_detune].current,     smoothers_[s_spread].current,
        smoothers_[s_range].current,      smoothers_[s_blend].current,      smoothers_[s_scatter].current,
        smoothers_[s_bend_range].current, smoothers_[s_mod_depth].current,  smoothers_[s_aftertouch_depth].current,
        smoothers_[s_learned_depth].current};
    if (sorted) {
      while (next_event < events.size() && events[next_event].offset <= i) apply_event(events[next_event++]);
    } else {
      // For an unsorted list the whole array is scanned at each frame. That costs frames times
      // events but keeps array order among equal offsets.
      for (const MurmelinMidiEvent& event : events) {
        if (event.offset == i) apply_event(event);
      }
    }
    render_frame(buffers, i, block, outside_carrier);
  }

  // Reports the oldest publication the sampler still uses, which may be older than this block's
  // lease, so a bank is not reclaimed under a note that still plays from it.
  shared_->bank.acknowledge(sampler_.oldest_sequence_in_use(lease.sequence));
  release_render_flag();
  return true;
}

// real-time
void VoiceEngine::copy_capture(const RenderBuffers& buffers, std::size_t frames) noexcept {
  EngineShared& shared = *shared_;
  // The handshake with the control side is a two-flag exchange, so it needs sequential consistency:
  // either the control side sees render_busy set, or the render sees capture disarmed.
  if (!shared.capture_armed.load()) return;
  bool expected = false;
  if (!shared.render_busy.compare_exchange_strong(expected, true)) return;
  // Checked again now that render_busy is set; capture may have been disarmed between the first
  // check and the exchange.
  if (shared.capture_armed.load()) {
    const std::uint64_t position = shared.capture_write_position.load(std::memory_order_relaxed);
    // The min stops the unsigned subtraction from wrapping if the position ever passes the
    // capacity.
    const std::uint64_t room = shared.capture_capacity - std::min(position, shared.capture_capacity);
    const std::uint64_t count = std::min<std::uint64_t>(room, frames);
    float* target = shared.capture_buffer.data() + position;
    for (std::uint64_t i = 0; i < count; ++i) target[i] = (buffers.voice_left[i] + buffers.voice_right[i]) / 2;
    shared.capture_write_position.store(position + count, std::memory_order_relaxed);
    // Full means that a block did not fit whole. A block that ends exactly at the capacity leaves
    // capture armed, and the next one stores nothing and sets the flag. capture_full is stored
    // before disarming, so whoever sees this disarm also sees the reason.
    if (count < frames) {
      shared.capture_full.store(true);
      shared.capture_armed.store(false);
    }
  }
  shared.render_busy.store(false);
}

// real-time
BlockParameters VoiceEngine::read_parameters() noexcept {
  std::array<float, kParameterCount> p{};
  for (std::size_t i = 0; i < kParameterCount; ++i) p[i] = shared_->parameters[i].load(std::memory_order_relaxed);
  BlockParameters block;
  block.sampler.unison_enabled = p[unison_enabled] >= 0.5f;
  block.sampler.unison_voices = static_cast<std::uint32_t>(nearest(p[unison_voices], 1, 16));
  block.sampler.unison_stack = static_cast<std::uint32_t>(nearest(p[unison_stack], 0, 12));
  block.sampler.mod_wheel_target = target_of(p[mod_wheel_target]);
  block.sampler.aftertouch_target = target_of(p[aftertouch_target]);
  block.sampler.learned_target = target_of(p[midi_learn_target]);
  block.sampler.learned_cc = static_cast<std::uint32_t>(nearest(p[midi_learn_cc], 0, 128));
  block.vocoder_enabled = p[vocoder_enabled] >= 0.5f;
  block.vocoder_band_request = static_cast<std::uint64_t>(nearest(p[vocoder_bands], 12, 32));
  for (std::size_t i = 0; i < kSmoothedSlots.size(); ++i) {
    const float value = p[kSmoothedSlots[i].slot];
    // A value that is not finite keeps the previous target. Targets change once per block, and the
    // smoothers spread the change over the frames.
    if (std::isfinite(value)) smoothers_[i].target = std::clamp(value, kSmoothedSlots[i].low, kSmoothedSlots[i].high);
  }
  return block;
}

// real-time
void VoiceEngine::clear_effects() noexcept {
  vocoder_.clear();
  reverb_.clear();
  // The vocoder and reverb stay out of the signal until this countdown ends; a further clear
  // starts it again.
  bypass_countdown_ = bypass_length_;
}

// real-time
void VoiceEngine::apply_event(const MurmelinMidiEvent& event) noexcept {
  sampler_.handle_event(event, smoothed_);
  if (event.kind == 3 && event.all_channels != 0) clear_effects();
}

// real-time
void VoiceEngine::render_frame(const RenderBuffers& buffers, std::size_t i, const BlockParameters& block,
                               bool outside_carrier) noexcept {
  const SamplerOutput dry = sampler_.render_sample(smoothed_);
  const float reverb_amount = sampler_.modulation_amount(ModulationTarget::reverb, smoothed_);
  const float vocoder_amount = sampler_.modulation_amount(ModulationTarget::vocoder_mix, smoothed_);
  StereoSample signal{dry.dry_left, dry.dry_right};
  if (bypass_countdown_ == 0 && block.vocoder_enabled) {
    const float modulator = (buffers.voice_left[i] + buffers.voice_right[i]) / 2;
    float carrier_left = dry.carrier_left;
    float carrier_right = dry.carrier_right;
    if (outside_carrier) {
      carrier_left = buffers.carrier_left != nullptr ? buffers.carrier_left[i] : 0.0f;
      // A missing right carrier repeats the left one, while a missing left one is silence.
      carrier_right = buffers.carrier_right != nullptr ? buffers.carrier_right[i] : carrier_left;
    }
    const VocoderSettings settings{block.vocoder_band_request, smoothers_[s_vocoder_attack].current,
                                   smoothers_[s_vocoder_release].current, smoothers_[s_clarity].current};
    const StereoSample wet = vocoder_.process(modulator, carrier_left, carrier_right, settings);
    const float mix_base = smoothers_[s_vocoder_mix].current;
    // Modulation covers part of the distance left to 1: base 0.4 with amount 0.5 gives 0.4 + 0.6 *
    // 0.5 = 0.7. The wet signal is then added to the dry one, not crossfaded with it.
    const float mix = std::min(1.0f, mix_base + (1.0f - mix_base) * vocoder_amount);
    signal.left += mix * wet.left;
    signal.right += mix * wet.right;
  }
  const float reverb_base = smoothers_[s_reverb].current;
  // The same scheme with 0.45 as the ceiling: base 0.15 with amount 0.5 gives 0.30.
  const float reverb = std::clamp(reverb_base + (0.45f - reverb_base) * reverb_amount, 0.0f, 0.45f);
  if (bypass_countdown_ == 0) signal = reverb_.process(signal.left, signal.right, reverb);
  buffers.out_left[i] = soft_clip(signal.left);
  buffers.out_right[i] = soft_clip(signal.right);
  // Counted down after the frame is written, so a count of 240 gives exactly 240 frames without
  // effects.
  if (bypass_countdown_ != 0) --bypass_countdown_;
}

}  // namespace brindlex::voice_core
