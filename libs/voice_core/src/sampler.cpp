/*
 * Plays recorded takes from a bank as polyphonic voices and, beside them, a sawtooth carrier at
 * each voice's pitch. begin_block has to run first, since it sets the bank and parameters that the
 * event and preview calls read; handle_event then starts, releases or kills voices, and
 * render_sample advances all state by one sample and returns the dry and carrier sums. Voices
 * refer to takes by note and index, and a cached playback entry per slot holds what rendering
 * needs. A killed voice hands its sound to a short fading tail, so its slot can be reused at once.
 */
#include "brindlex/voice_core/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindlex::voice_core {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Never less than one sample, because the result is the divisor of the tail fade and the
// bank-change fade. At 48 kHz it is 240.
std::uint32_t five_milliseconds(float sample_rate) noexcept {
  return static_cast<std::uint32_t>(std::max(1.0f, std::round(sample_rate * 0.005f)));
}

// The fraction of a phase that is not negative; a truncation is its floor.
float wrap_phase(float phase) noexcept {
  return phase >= 1.0f ? phase - static_cast<float>(static_cast<std::uint64_t>(phase)) : phase;
}

// Linear interpolation with both indices capped at the last sample; 0 for an empty take.
float interpolate(const float* samples, std::uint64_t count, float position) noexcept {
  if (samples == nullptr || count == 0) return 0;
  // A position past the end needs no test of its own: both indices become the last sample, their
  // difference is 0 and the fraction has no effect.
  const float from = std::max(position, 0.0f);
  const auto whole = static_cast<std::uint64_t>(from);
  const std::uint64_t last = count - 1;
  const std::uint64_t index = std::min(whole, last);
  const std::uint64_t next = std::min(index + 1, last);
  const float fraction = from - static_cast<float>(whole);
  return samples[index] + (samples[next] - samples[index]) * fraction;
}

// sin(2 pi phase) for a phase in 0..1, from an odd polynomial on the quarter wave (error below
// 1e-7): the vibrato needs it for every voice and sample, where the library call dominates.
float sine_of_phase(float phase) noexcept {
  float x = 2.0f * kPi * (phase - 0.5f);  // -pi..pi, and sin(2 pi phase) = -sin(x)
  // The folds keep x within a quarter wave, where the polynomial is accurate, without changing its
  // sine. Phase 0.25 gives x = -pi/2 and a result of 1; phase 0 gives x = -pi, which folds to 0.
  if (x > kPi / 2) x = kPi - x;
  if (x < -kPi / 2) x = -kPi - x;
  constexpr float c3 = -1.0f / 6, c5 = 1.0f / 120, c7 = -1.0f / 5040, c9 = 1.0f / 362880, c11 = -1.0f / 39916800;
  const float x2 = x * x;
  return -(x * (1.0f + x2 * (c3 + x2 * (c5 + x2 * (c7 + x2 * (c9 + x2 * c11))))));
}

// 2^x for |x| up to 1/24 semitone-octaves, as the vibrato needs: five terms of the series of
// e^(x ln 2) leave an error below 1e-9.
float small_exp2(float x) noexcept {
  constexpr float c3 = 1.0f / 6, c4 = 1.0f / 24;
  const float y = x * std::numbers::ln2_v<float>;
  return 1.0f + y * (1.0f + y * (0.5f + y * (c3 + y * c4)));
}

// The number of samples an envelope stage takes, at least 1 so that it can be a divisor. 10 ms at
// 48 kHz gives 480.
float envelope_steps(float sample_rate, float milliseconds) noexcept {
  return std::max(1.0f, sample_rate * std::max(milliseconds, 0.1f) * 0.001f);
}

// Returns 1 to 3 and never 0, which note_on reads on a take as fitting every velocity.
std::uint8_t layer_for_velocity(std::uint8_t velocity) noexcept {
  if (velocity < 51) return 1;
  if (velocity <= 95) return 2;
  return 3;
}

}  // namespace

// Spreads the voices evenly over -1..1 and scales their levels so that the squares sum to at most
// 1, which keeps the power steady as voices are added. The blend sets the outer voices between
// 0.15 and 1 of the centre. Three voices at full blend get 1 / sqrt(3), about 0.577, each. The
// norm never drops below 1, so two quiet side voices are not raised.
UnisonLayout unison_layout(std::uint32_t voices, float blend) noexcept {
  UnisonLayout layout;
  layout.voices = std::clamp<std::uint32_t>(voices, 1, kMaxUnison);
  const float span = static_cast<float>(layout.voices - 1);
  const float side = std::clamp(blend, 0.0f, 1.0f) * 0.85f + 0.15f;
  float weight = 0;
  for (std::uint32_t m = 0; m < layout.voices; ++m) {
    layout.position[m] = layout.voices == 1 ? 0.0f : 2.0f * static_cast<float>(m) / span - 1.0f;
    weight += std::fabs(layout.position[m]) < 0.001f ? 1.0f : side * side;
  }
  const float norm = std::max(1.0f, std::sqrt(weight));
  for (std::uint32_t m = 0; m < layout.voices; ++m) {
    layout.level[m] = (std::fabs(layout.position[m]) < 0.001f ? 1.0f : side) / norm;
  }
  return layout;
}

// The interval a unison voice adds on top of its detune. The lists repeat when there are more
// voices than entries, so voice 4 of stack 3 is back at 0 cents. Stacks 4 and 5 lower only the
// voice at index voices / 2. Stacks 11 and 12 follow the frequency multiples 1, 2, 3 and 1, 3, 5,
// so voice 1 of stack 12 sits about 1902 cents up.
float stack_interval_cents(std::uint32_t stack, std::uint32_t voice, std::uint32_t voices) noexcept {
  auto pick = [voice](std::initializer_list<float> intervals) {
    return *(intervals.begin() + voice % intervals.size());
  };
  switch (stack) {
    case 1: return pick({0, 1200, -1200});
    case 2: return pick({0, 700, -500});
    case 3: return pick({0, 1200, 1900, 2400});
    case 4: return voice == voices / 2 ? -1200.0f : 0.0f;
    case 5: return voice == voices / 2 ? -2400.0f : 0.0f;
    case 6: return pick({0, 1200});
    case 7: return pick({0, 1200, 2400});
    case 8: return pick({0, 700});
    case 9: return pick({0, 400, 700});
    case 10: return pick({0, 300, 700});
    case 11: return 1200.0f * std::log2(static_cast<float>(voice) + 1.0f);
    case 12: return 1200.0f * std::log2(2.0f * static_cast<float>(voice) + 1.0f);
    default: return 0;
  }
}

// Joins two 7-bit halves, with 8192 as the centre. The upper side has one step fewer than the
// lower, so separate divisors let both ends reach exactly -1 and 1: 127 and 127 give 8191 / 8191.
float pitch_bend_value(std::uint8_t low, std::uint8_t high) noexcept {
  low = std::min<std::uint8_t>(low, 127);
  high = std::min<std::uint8_t>(high, 127);
  const float b = static_cast<float>(high * 128 + low) - 8192.0f;
  return high < 64 ? b / 8192.0f : b / 8191.0f;
}

// Turns times and frequencies into per-sample steps once, so rendering needs no division by the
// rate: a 5 ms time constant for controllers, 8 ms for voice pressure, a 5.5 Hz vibrato, and for
// each note the cycles per sample with note 69 at 440 Hz.
Sampler::Sampler(float sample_rate)
    : sample_rate_(sample_rate),
      fade_length_(five_milliseconds(sample_rate)),
      controller_keep_(std::exp(-1.0f / (std::max(sample_rate, 1.0f) * 0.005f))),
      pressure_step_(1.0f - std::exp(-1.0f / (0.008f * sample_rate))),
      vibrato_step_(5.5f / sample_rate) {
  for (std::size_t note = 0; note < note_step_.size(); ++note) {
    note_step_[note] = 440.0f * std::exp2((static_cast<float>(note) - 69.0f) / 12.0f) / sample_rate;
  }
}

// real-time
void Sampler::begin_block(const VoiceBank& bank, std::uint64_t sequence, const SamplerBlockParameters& parameters) noexcept {
  bank_ = &bank;
  sequence_ = sequence;
  if (bank.generation != seen_generation_) {
    seen_generation_ = bank.generation;
    reset_for_new_bank();
  }
  const bool learned_on = parameters.learned_cc != 0;
  // The parameter is the controller number plus one, leaving 0 for none: 65 means controller 64.
  const auto learned_number = static_cast<std::uint8_t>(learned_on ? parameters.learned_cc - 1 : 0);
  // A value received from the previous controller must not carry over to the new one, so both the
  // target and its smoothed copy are cleared on every channel.
  if (learned_on != learned_on_ || (learned_on && learned_number != learned_number_)) {
    for (ChannelControls& controls : channels_) controls.learned = controls.learned_smoothed = 0;
  }
  learned_on_ = learned_on;
  learned_number_ = learned_number;
  parameters_ = parameters;
  // The cached pointers and loop points are refreshed for each block, since they come from the
  // bank just handed in.
  for (std::size_t slot = 0; slot < kVoiceSlots; ++slot) {
    if (voices_[slot].active != 0) bind_playback(slot);
  }
}

// real-time: a voice whose take is gone from the bank becomes inactive.
void Sampler::bind_playback(std::size_t slot) noexcept {
  SamplerVoice& voice = voices_[slot];
  const std::vector<KeySample>& takes = bank_->keys[voice.note];
  if (voice.take >= takes.size()) {
    voice.active = 0;
    return;
  }
  // The loop points are kept as floats because render_sample compares them with a fractional
  // position. The count is capped by the real buffer size, so a longer stated length cannot cause
  // a read past the end.
  const KeySample& take = takes[voice.take];
  VoicePlayback& playback = playback_[slot];
  playback.samples = take.data();
  playback.count = playback.samples != nullptr ? std::min<std::uint64_t>(take.length, take.samples->size()) : 0;
  playback.has_loop = take.has_loop != 0;
  playback.loop_start = static_cast<float>(take.loop_start);
  playback.loop_end = static_cast<float>(take.loop_end);
  playback.crossfade = static_cast<float>(take.crossfade);
}

// real-time
void Sampler::reset_for_new_bank() noexcept {
  // The voices are dropped without kill, because their take indices belong to the previous bank
  // while bank_ already points at the new one. To avoid a click, the last output value is faded to
  // zero over fade_length_ samples by render_sample.
  voices_.fill(SamplerVoice{});
  tails_.fill(VoiceTail{});
  zero_all_controls();
  for (auto& counters : rotation_) counters.fill(0);
  learned_on_ = false;
  learned_number_ = 0;
  fade_left_ = last_left_;
  fade_right_ = last_right_;
  fade_counter_ = fade_length_;
}

// real-time
void Sampler::zero_all_controls() noexcept {
  for (std::size_t c = 0; c < kChannels; ++c) zero_channel_controls(c);
}

// real-time
void Sampler::zero_channel_controls(std::size_t channel) noexcept {
  // Clears the smoothed copies along with the targets, so the controls jump to rest instead of
  // gliding there.
  ChannelControls& controls = channels_[channel];
  controls.sustain = 0;
  controls.bend = controls.bend_smoothed = 0;
  controls.mod_wheel = controls.mod_wheel_smoothed = 0;
  controls.pressure = controls.pressure_smoothed = 0;
  controls.learned = controls.learned_smoothed = 0;
  controls.poly_pressure.fill(0);
}

// real-time
void Sampler::handle_event(const MurmelinMidiEvent& event, const SamplerSmoothedParameters& smoothed) noexcept {
  // Channel and data bytes are clamped before use, as they index channels_, the bank's keys and
  // poly_pressure.
  const auto c = static_cast<std::uint8_t>(std::min<std::uint8_t>(event.channel, 15));
  const auto data1 = std::min<std::uint8_t>(event.data1, 127);
  const auto data2 = std::min<std::uint8_t>(event.data2, 127);
  const float value = static_cast<float>(data2) / 127.0f;
  ChannelControls& controls = channels_[c];
  switch (event.kind) {
    case 0:
      // A start with velocity 0 counts as the end of the note, as MIDI defines it.
      if (data2 == 0) {
        note_off(data1, c);
      } else {
        note_on(data1, data2, c, smoothed);
      }
      break;
    case 1: note_off(data1, c); break;
    case 2:
      // Lets go of all keys on one channel or on all of them. Each voice obeys the pedal of its
      // own channel, so sustained ones sound on until that pedal lifts.
      for (SamplerVoice& voice : voices_) {
        if (voice.active == 0 || (event.all_channels == 0 && voice.channel != c)) continue;
        voice.held = 0;
        if (channels_[voice.channel].sustain == 0) release(voice);
      }
      break;
    case 3:
      // Unlike the case above, this cuts the voices whatever the pedal says, leaving only their
      // short tails, and resets the controls as well.
      for (std::size_t slot = 0; slot < kVoiceSlots; ++slot) {
        if (voices_[slot].active != 0 && (event.all_channels != 0 || voices_[slot].channel == c)) kill(slot);
      }
      if (event.all_channels != 0) {
        zero_all_controls();
      } else {
        zero_channel_controls(c);
      }
      break;
    case 4:
      if (data1 == 1) controls.mod_wheel = value;
      if (data1 == 64) {
        const bool was_down = controls.sustain != 0;
        // Data 64 and above is down: 64 / 127 is 0.504, 63 / 127 is 0.496.
        controls.sustain = value >= 0.5f ? 1 : 0;
        if (was_down && controls.sustain == 0) {
          // Only voices whose key is already up were waiting for the pedal; held keys keep
          // sounding.
          for (SamplerVoice& voice : voices_) {
            if (voice.active != 0 && voice.channel == c && voice.held == 0 && voice.stage != 0) release(voice);
          }
        }
      }
      // Tested independently of the fixed controllers, so a learned number of 1 or 64 keeps its
      // usual effect too.
      if (learned_on_ && data1 == learned_number_) controls.learned = value;
      break;
    case 5: controls.bend = pitch_bend_value(data1, data2); break;
    case 6: controls.pressure = value; break;
    case 7: controls.poly_pressure[data1] = value; break;
    default: break;
  }
}

// real-time
void Sampler::note_off(std::uint8_t note, std::uint8_t channel) noexcept {
  const bool pedal = channels_[channel].sustain != 0;
  for (SamplerVoice& voice : voices_) {
    // Matches every unison voice of the note. With the pedal down only `held` is cleared, and the
    // release comes later, when handle_event sees the pedal lift.
    if (voice.active == 0 || voice.note != note || voice.channel != channel || voice.held == 0) continue;
    voice.held = 0;
    if (!pedal) release(voice);
  }
}

// real-time
void Sampler::release(SamplerVoice& voice) noexcept {
  if (voice.stage == 0) return;
  // step_envelope falls by a fixed share of this level, so a release lasts the set time from
  // whatever level it starts.
  voice.release_level = voice.level;
  voice.stage = 4;
}

// real-time
void Sampler::note_on(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel,
                      const SamplerSmoothedParameters& smoothed) noexcept {
  const std::vector<KeySample>& takes = bank_->keys[note];
  if (takes.empty()) return;
  const std::uint8_t layer = layer_for_velocity(velocity);
  // Collects the enabled takes that fit the velocity layer or carry layer 0, which fits all of
  // them.
  std::array<std::uint8_t, kMaxTakesPerKey> candidates{};
  std::size_t count = 0;
  for (std::size_t t = 0; t < takes.size() && count < kMaxTakesPerKey; ++t) {
    if (takes[t].enabled != 0 && (takes[t].layer == layer || takes[t].layer == 0)) candidates[count++] = static_cast<std::uint8_t>(t);
  }
  // With nothing in the layer, any enabled take will do, so a key with sparse layers still sounds.
  if (count == 0) {
    for (std::size_t t = 0; t < std::min(takes.size(), kMaxTakesPerKey); ++t) {
      if (takes[t].enabled != 0) candidates[count++] = static_cast<std::uint8_t>(t);
    }
  }
  if (count == 0) return;
  // Successive notes step through the candidates, counted separately per key and layer. With three
  // candidates, a counter of 4 picks index 1; the remainder is taken only when the counter has run
  // past the list.
  std::uint32_t& rotation = rotation_[note][layer];
  const std::uint8_t take = candidates[rotation < count ? rotation : rotation % count];
  ++rotation;

  const std::uint32_t voices = parameters_.unison_enabled ? std::clamp<std::uint32_t>(parameters_.unison_voices, 1, kMaxUnison) : 1;
  const UnisonLayout layout = unison_layout(voices, smoothed.unison_blend);
  const float range = std::clamp(smoothed.unison_range, 0.25f, 4.0f);
  const float detune = std::min(smoothed.unison_detune, 100.0f);
  const float spread = std::min(smoothed.unison_spread, 1.0f);
  const float scatter_seconds = smoothed.unison_scatter_ms > 80.0f ? 0.08f : smoothed.unison_scatter_ms * 0.001f;
  for (std::uint32_t m = 0; m < voices; ++m) {
    const float u = layout.position[m];
    const float cents = detune * u * range + stack_interval_cents(parameters_.unison_stack, m, voices);
    // Equal-power panning: the angle runs from 0 to pi/2, and the factor sqrt(2) makes a centred
    // voice 1 on both sides and a fully panned one about 1.414 on one side and 0 on the other.
    const float angle = (std::clamp(u * spread, -1.0f, 1.0f) + 1.0f) * kPi / 4.0f;
    SamplerVoice voice;
    voice.take = take;
    voice.velocity_gain = std::sqrt(static_cast<float>(velocity) / 127.0f);
    voice.pitch_ratio = std::exp2(cents / 1200.0f);
    voice.gain_left = std::cos(angle) * layout.level[m] * std::numbers::sqrt2_v<float>;
    voice.gain_right = std::sin(angle) * layout.level[m] * std::numbers::sqrt2_v<float>;
    // The scatter is a fixed function of note and voice, so the same note repeats its pattern.
    // Note 60, voice 0 gives 1860 % 101 = 42; with 10 ms at 48 kHz that is 0.42 x 480 = 201.6
    // samples.
    const float delay = voices == 1 ? 0.0f
                                    : sample_rate_ * scatter_seconds *
                                          (static_cast<float>((note * 31u + m * 17u) % 101u) / 100.0f);
    // A negative position is the delay still to wait; render_sample counts it up by 1 per sample
    // before the voice sounds.
    voice.position = -delay;
    voice.note = note;
    voice.channel = channel;
    voice.held = 1;
    start_voice(voice);
  }
}

// real-time
void Sampler::start_voice(const SamplerVoice& started) noexcept {
  std::size_t slot = kVoiceSlots;
  for (std::size_t i = 0; i < kVoiceSlots; ++i) {
    if (voices_[i].active == 0) {
      slot = i;
      break;
    }
  }
  // With no slot free, the voice with the lowest envelope level gives way, and among equals the
  // one started first. kill runs before the slot is overwritten, so the old sound fades out as a
  // tail.
  if (slot == kVoiceSlots) {
    slot = 0;
    for (std::size_t i = 1; i < kVoiceSlots; ++i) {
      const SamplerVoice& candidate = voices_[i];
      const SamplerVoice& quietest = voices_[slot];
      if (candidate.level < quietest.level || (candidate.level == quietest.level && candidate.age < quietest.age)) slot = i;
    }
    kill(slot);
  }
  SamplerVoice& voice = voices_[slot];
  voice = started;
  voice.age = ++start_counter_;
  voice.phase = 0;
  voice.vibrato_phase = 0;
  voice.pressure = 0;
  voice.level = 0;
  voice.release_level = 0;
  voice.stage = 1;
  voice.active = 1;
  // The voice may be rendered before the next begin_block, so its playback entry is filled here.
  bind_playback(slot);
}

// real-time
void Sampler::kill(std::size_t slot) noexcept {
  SamplerVoice& voice = voices_[slot];
  const std::vector<KeySample>& takes = bank_->keys[voice.note];
  // Without its take there is nothing to fade, and the voice is just cleared.
  if (voice.take < takes.size()) {
    std::size_t tail_slot = kTailSlots;
    for (std::size_t i = 0; i < kTailSlots; ++i) {
      if (tails_[i].active == 0) {
        tail_slot = i;
        break;
      }
    }
    // When all tails are busy, the one with the fewest samples left is replaced, being the
    // furthest faded.
    if (tail_slot == kTailSlots) {
      tail_slot = 0;
      for (std::size_t i = 1; i < kTailSlots; ++i) {
        if (tails_[i].remaining < tails_[tail_slot].remaining) tail_slot = i;
      }
    }
    const KeySample& sample = takes[voice.take];
    VoiceTail& tail = tails_[tail_slot];
    tail.samples = sample.data();
    tail.count = sample.samples ? std::min<std::uint64_t>(sample.length, sample.samples->size()) : 0;
    tail.position = std::max(voice.position, 0.0f);
    tail.pitch_ratio = voice.pitch_ratio;
    tail.gain_left = voice.gain_left;
    tail.gain_right = voice.gain_right;
    // Envelope and velocity are frozen into one gain; from here on the tail only fades in a
    // straight line and follows no controller.
    tail.gain = voice.velocity_gain * voice.level;
    tail.remaining = tail.total = fade_length_;
    tail.active = 1;
    // The tail keeps a raw pointer to the sample data across blocks. The sequence records which
    // block it stems from, and oldest_sequence_in_use reports it for as long as the tail is
    // active.
    tail.sequence = sequence_;
  }
  voice = SamplerVoice{};
}

// real-time
void Sampler::start_preview(std::uint8_t key, std::uint64_t take) noexcept {
  // The key is checked first because it indexes the bank. The take is played as asked, whatever
  // its layer or enabled flag.
  if (key >= kKeyCount || take >= bank_->keys[key].size()) return;
  SamplerVoice voice;
  voice.take = take;
  voice.velocity_gain = std::sqrt(110.0f / 127.0f);
  voice.pitch_ratio = 1;
  voice.gain_left = voice.gain_right = 1;
  voice.note = key;
  voice.channel = 0;
  // Not held, so the take plays through to its end without looping unless the pedal of channel 0
  // is down.
  voice.held = 0;
  start_voice(voice);
}

// real-time
void Sampler::panic() noexcept {
  for (std::size_t slot = 0; slot < kVoiceSlots; ++slot) {
    if (voices_[slot].active != 0) kill(slot);
  }
  zero_all_controls();
}

// real-time
void Sampler::step_envelope(SamplerVoice& voice, const SamplerSmoothedParameters& smoothed) const noexcept {
  const float sustain = std::clamp(smoothed.sustain, 0.0f, 1.0f);
  // Stages run 1 attack, 2 decay, 3 sustain, 4 release, and 0 for finished. Every ramp is linear:
  // a 10 ms attack at 48 kHz adds 1/480 per sample. Stage 3 copies the sustain level each time, so
  // a held note follows the control.
  switch (voice.stage) {
    case 1:
      voice.level += 1.0f / envelope_steps(sample_rate_, smoothed.attack_ms);
      if (voice.level >= 1.0f) {
        voice.level = 1.0f;
        voice.stage = 2;
      }
      break;
    case 2:
      voice.level -= (1.0f - sustain) / envelope_steps(sample_rate_, smoothed.decay_ms);
      if (voice.level <= sustain) {
        voice.level = sustain;
        voice.stage = 3;
      }
      break;
    case 3: voice.level = sustain; break;
    case 4:
      voice.level -= voice.release_level / envelope_steps(sample_rate_, smoothed.release_ms);
      if (voice.level <= 0.0f) {
        voice.level = 0;
        voice.stage = 0;
      }
      break;
    default: voice.level = 0; break;
  }
}

// real-time: the sum of source x depth over the sources assigned to `target`.
float Sampler::source_amount(const ChannelControls& controls, float pressure, ModulationTarget target,
                             const SamplerSmoothedParameters& smoothed) const noexcept {
  float amount = 0;
  // Several sources may share a target, so the sum can exceed 1; the callers limit it.
  if (parameters_.mod_wheel_target == target) amount += controls.mod_wheel_smoothed * std::clamp(smoothed.mod_wheel_depth, 0.0f, 1.0f);
  if (parameters_.aftertouch_target == target) amount += pressure * std::clamp(smoothed.aftertouch_depth, 0.0f, 1.0f);
  if (parameters_.learned_target == target) amount += controls.learned_smoothed * std::clamp(smoothed.learned_depth, 0.0f, 1.0f);
  return amount;
}

// real-time
float Sampler::modulation_amount(ModulationTarget target, const SamplerSmoothedParameters& smoothed) const noexcept {
  // Reports the strongest channel rather than a sum, and takes channel pressure only, not the
  // pressure of single notes.
  float largest = 0;
  for (const ChannelControls& controls : channels_) {
    largest = std::max(largest, std::clamp(source_amount(controls, controls.pressure_smoothed, target, smoothed), 0.0f, 1.0f));
  }
  return largest;
}

// real-time
SamplerOutput Sampler::render_sample(const SamplerSmoothedParameters& smoothed) noexcept {
  const float step = 1.0f - controller_keep_;
  std::array<float, kChannels> bend_factor{};
  // Each value moves a fixed share of the remaining distance per sample, which turns stepped
  // controller data into a glide. This runs even with no voice sounding, so a new note meets
  // settled values.
  for (std::size_t c = 0; c < kChannels; ++c) {
    ChannelControls& controls = channels_[c];
    controls.bend_smoothed += (controls.bend - controls.bend_smoothed) * step;
    controls.mod_wheel_smoothed += (controls.mod_wheel - controls.mod_wheel_smoothed) * step;
    controls.pressure_smoothed += (controls.pressure - controls.pressure_smoothed) * step;
    controls.learned_smoothed += (controls.learned - controls.learned_smoothed) * step;
    // The bend part of each voice's pitch factor, shared by the channel's voices.
    bend_factor[c] = controls.bend_smoothed == 0.0f ? 1.0f : std::exp2(controls.bend_smoothed * smoothed.pitch_bend_range / 12.0f);
  }

  SamplerOutput out;
  for (VoiceTail& tail : tails_) {
    if (tail.active == 0) continue;
    // A tail ends when its fade has run out or when the take has no samples left.
    if (tail.position >= static_cast<float>(tail.count) || tail.remaining == 0) {
      tail = VoiceTail{};
      continue;
    }
    const float value = interpolate(tail.samples, tail.count, tail.position) * tail.gain *
                        static_cast<float>(tail.remaining) / static_cast<float>(tail.total);
    out.dry_left += value * tail.gain_left;
    out.dry_right += value * tail.gain_right;
    tail.position += tail.pitch_ratio;
    --tail.remaining;
  }

  // The modulation of each channel's controllers; only a voice's own pressure is added per voice.
  std::array<float, kChannels> level_base{};
  std::array<float, kChannels> vibrato_base{};
  for (std::size_t c = 0; c < kChannels; ++c) {
    level_base[c] = source_amount(channels_[c], 0.0f, ModulationTarget::level, smoothed);
    vibrato_base[c] = source_amount(channels_[c], 0.0f, ModulationTarget::vibrato, smoothed);
  }
  const float aftertouch_depth = std::clamp(smoothed.aftertouch_depth, 0.0f, 1.0f);
  const float level_pressure = parameters_.aftertouch_target == ModulationTarget::level ? aftertouch_depth : 0.0f;
  const float vibrato_pressure = parameters_.aftertouch_target == ModulationTarget::vibrato ? aftertouch_depth : 0.0f;

  for (std::size_t slot = 0; slot < kVoiceSlots; ++slot) {
    SamplerVoice& voice = voices_[slot];
    if (voice.active == 0) continue;
    // The envelope does not run during the delay, so a scattered voice still gets its full attack.
    if (voice.position < 0) {
      voice.position += 1;
      continue;
    }
    step_envelope(voice, smoothed);
    if (voice.stage == 0) {
      voice.active = 0;
      continue;
    }
    const ChannelControls& controls = channels_[voice.channel];
    // The stronger of channel and key pressure counts. Key pressure arrives unsmoothed, so the
    // voice glides towards it by itself.
    const float pressure_target = std::max(controls.pressure_smoothed, controls.poly_pressure[voice.note]);
    voice.pressure += (pressure_target - voice.pressure) * pressure_step_;
    const float level_amount = std::max(0.0f, level_base[voice.channel] + voice.pressure * level_pressure);
    const float vibrato_amount = std::max(0.0f, vibrato_base[voice.channel] + voice.pressure * vibrato_pressure);
    // Full modulation raises the level by half: an amount of 0.4 gives 1.2, and 1 or more gives
    // 1.5.
    const float level_gain = level_amount > 1.0f ? 1.5f : 1.0f + 0.5f * level_amount;
    const float depth = std::min(vibrato_amount, 1.0f);

    voice.vibrato_phase = wrap_phase(voice.vibrato_phase + vibrato_step_);
    // Full depth swings half a semitone each way, 1/24 octave, which is the range small_exp2 is
    // made for.
    const float vibrato = depth == 0.0f ? 1.0f : small_exp2(sine_of_phase(voice.vibrato_phase) * depth * (0.5f / 12.0f));
    const float e = vibrato * bend_factor[voice.channel] * voice.pitch_ratio;

    const VoicePlayback& take = playback_[slot];
    // Once key and pedal are both up, looping stops and the voice runs on towards the end of the
    // take while it releases.
    const bool looping = take.has_loop && (voice.held != 0 || controls.sustain != 0);
    float value = interpolate(take.samples, take.count, voice.position);
    // Over the last `crossfade` samples of the loop, the stretch from loop_start on is mixed in
    // with cosine and sine weights. With a loop of 1000 to 5000 and a crossfade of 200, position
    // 4900 blends equally with position 1100.
    if (looping && take.crossfade != 0 && voice.position >= take.loop_end - take.crossfade && voice.position < take.loop_end) {
      const float fade_from = take.loop_end - take.crossfade;
      const float f = std::clamp((voice.position - fade_from) / take.crossfade, 0.0f, 1.0f);
      const float a = f * kPi / 2.0f;
      value = value * std::cos(a) + std::sin(a) * interpolate(take.samples, take.count, voice.position - fade_from + take.loop_start);
    }

    voice.phase = wrap_phase(voice.phase + note_step_[voice.note] * e);
    const float saw = 2.0f * voice.phase - 1.0f;

    voice.position += e;
    if (looping && voice.position >= take.loop_end) {
      // The jump lands behind the part already blended in: in that example 5000.4 goes to 1200.4.
      // The remainder covers steps longer than the loop, and the limits keep its length at 1 or
      // more.
      const float j = std::min(take.loop_end - 1.0f, take.loop_start + take.crossfade);
      const float n = std::max(1.0f, take.loop_end - j);
      voice.position = j + std::fmod(std::max(voice.position - take.loop_end, 0.0f), n);
    }
    // The slot is freed for the next sample; the value already read is still added below.
    if (voice.position >= static_cast<float>(take.count)) voice.active = 0;

    const float gain = voice.velocity_gain * voice.level * level_gain;
    out.dry_left += value * gain * voice.gain_left;
    out.dry_right += value * gain * voice.gain_right;
    out.carrier_left += saw * gain * voice.gain_left;
    out.carrier_right += saw * gain * voice.gain_right;
  }

  if (fade_counter_ != 0) {
    const float share = static_cast<float>(fade_counter_) / static_cast<float>(fade_length_);
    out.dry_left += fade_left_ * share;
    out.dry_right += fade_right_ * share;
    --fade_counter_;
  }
  // Stored with tails and fade included, so a further bank change during a fade starts from the
  // value really put out.
  last_left_ = out.dry_left;
  last_right_ = out.dry_right;
  return out;
}

// real-time
std::uint64_t Sampler::oldest_sequence_in_use(std::uint64_t current) const noexcept {
  // With no tail active, the result is the caller's own sequence.
  std::uint64_t oldest = current;
  for (const VoiceTail& tail : tails_) {
    if (tail.active != 0) oldest = std::min(oldest, tail.sequence);
  }
  return oldest;
}

std::size_t Sampler::active_voice_count() const noexcept {
  // Voices still waiting out their delay count as active; tails do not.
  return static_cast<std::size_t>(std::count_if(voices_.begin(), voices_.end(), [](const SamplerVoice& v) { return v.active != 0; }));
}

}  // namespace brindlex::voice_core
