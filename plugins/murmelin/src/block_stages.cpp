/*
 * Gathers the events one audio block feeds the engine, then mixes, limits and meters the sound.
 * `KeyboardHandOff` carries on-screen notes in atomic words, and its `take` turns the changes into
 * records sorted by offset, the form `convert_midi` needs to merge them with the host's MIDI.
 * `append_all_sound_off` can then close the list, and `select_chunk_events` cuts it into chunks
 * with offsets of their own. `HostNotes`, `Meters` and `MidiLearn` hold atomics through which the
 * block reports outwards. `OutputStage` and `TunerDelayLine` keep state from sample to sample, so
 * their `prepare` must come before `process`.
 */
#include "brindlex/murmelin/block_stages.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::murmelin {

namespace {

// Note off (1), controller 123 (2) and controller 120 (3) end sound. Losing one could leave a note
// hanging, so `convert_midi` gives them more room.
bool is_release(std::uint32_t kind) noexcept { return kind == 1 || kind == 2 || kind == 3; }

float decibels(float peak) noexcept { return peak > 0 ? std::max(-120.0f, 20.0f * std::log10(peak)) : -120.0f; }

// Leaves magnitudes up to 0.95 untouched and bends the rest towards 1.0 with a tanh that starts at
// slope 1, so there is no kink at the join: 1.0 becomes about 0.988. The negated comparison also
// hands NaN back unchanged.
float soft_clip(float x) noexcept {
  const float magnitude = std::fabs(x);
  if (!(magnitude > 0.95f)) return x;
  return std::copysign(0.95f + 0.05f * std::tanh((magnitude - 0.95f) / 0.05f), x);
}

}  // namespace

// real-time
ConvertedMidi convert_midi(const juce::MidiBuffer& midi, int samples, BlockEvents& events, MidiLearn& learn,
                           std::span<const MurmelinMidiEvent> keyboard, HostNotes* shown) noexcept {
  std::fill(events.begin(), events.end(), MurmelinMidiEvent{});
  ConvertedMidi converted;
  // Other messages stop short of the reserve; releases may use it all but the transport's slot.
  const auto push = [&](const MurmelinMidiEvent& event) {
    // Nothing pushed here can take the last slot, so `append_all_sound_off` still finds one after
    // a full block.
    const std::size_t limit = is_release(event.kind) ? kMaxBlockEvents - 1 : kMaxBlockEvents - kReleaseReserve;
    if (converted.count >= limit) return false;
    events[converted.count++] = event;
    return true;
  };
  // Merges two lists, so `keyboard` must already be in offset order. At equal offsets the host's
  // event goes first.
  std::size_t next_key = 0;
  for (const juce::MidiMessageMetadata metadata : midi) {
    const std::uint8_t* data = metadata.data;
    if (metadata.numBytes < 1) continue;
    const std::uint8_t status = data[0];
    const std::uint8_t high = status & 0xF0;
    // A data byte missing from a short message reads as 0.
    const std::uint8_t d1 = metadata.numBytes > 1 ? data[1] & 0x7F : 0;
    const std::uint8_t d2 = metadata.numBytes > 2 ? data[2] & 0x7F : 0;
    MurmelinMidiEvent event{};
    // Positions outside the block are pulled to its first or last sample; an empty block gives 0.
    event.offset = static_cast<std::uint32_t>(std::clamp(metadata.samplePosition, 0, std::max(samples - 1, 0)));
    event.channel = status >= 0xF0 ? 0 : status & 0x0F;
    bool record = true;
    switch (high) {
      case 0x90:
        // MIDI uses a note on with velocity 0 as a note off.
        if (d2 > 0) {
          event.kind = 0;
          event.data2 = static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(static_cast<float>(d2) / 127.0f * 127.0f)), 1, 127));
        } else {
          event.kind = 1;
        }
        event.data1 = d1;
        break;
      case 0x80:
        event.kind = 1;
        event.data1 = d1;
        break;
      case 0xB0:
        // The two mode messages that silence a channel are taken out before the learn step, so
        // neither can be learned as a controller.
        if (d1 == 123) {
          event.kind = 2;
        } else if (d1 == 120) {
          event.kind = 3;
        } else {
          event.kind = 4;
          event.data1 = d1;
          event.data2 = d2;
          // The exchange disarms as it tests, so just the first controller after arming is
          // learned. That controller still goes on to the engine as well.
          if (learn.armed.exchange(false)) {
            learn.learned_controller.store(d1, std::memory_order_relaxed);
            converted.learned = true;
          }
        }
        break;
      case 0xE0: {
        // The second data byte holds the high seven bits. The centre, 64 and 0, is 8192 and splits
        // back into `data2` 64 and `data1` 0.
        const int value = std::min((d2 << 7) | d1, 0x3FFF);
        event.kind = 5;
        event.data2 = static_cast<std::uint8_t>(value >> 7);
        event.data1 = static_cast<std::uint8_t>(value & 0x7F);
        break;
      }
      case 0xD0:
        event.kind = 6;
        event.data2 = d1;
        break;
      case 0xA0:
        event.kind = 7;
        event.data1 = d1;
        event.data2 = d2;
        break;
      default: record = false; break;
    }
    if (!record) continue;
    while (next_key < keyboard.size() && keyboard[next_key].offset < event.offset) (void)push(keyboard[next_key++]);
    // Only events that found room are shown, so the display does not light a key whose note was
    // dropped. Keyboard records are not applied here.
    if (push(event) && shown != nullptr) shown->apply(event);
  }
  while (next_key < keyboard.size()) (void)push(keyboard[next_key++]);
  return converted;
}

// real-time
void HostNotes::apply(const MurmelinMidiEvent& event) noexcept {
  // Each key holds one bit per channel, so it stays lit until the last channel holding it lets go.
  const auto bit = static_cast<std::uint16_t>(1u << (event.channel & 0x0F));
  switch (event.kind) {
    case 0: keys_[event.data1 & 0x7F].fetch_or(bit, std::memory_order_relaxed); break;
    case 1: keys_[event.data1 & 0x7F].fetch_and(static_cast<std::uint16_t>(~bit), std::memory_order_relaxed); break;
    case 2:
    case 3: {
      // The mask spares the other channels: for channel 2 it is 0xFFFB. An all-channels event
      // clears every bit.
      const auto keep = static_cast<std::uint16_t>(event.all_channels != 0 ? 0 : ~bit);
      for (std::atomic<std::uint16_t>& key : keys_) key.fetch_and(keep, std::memory_order_relaxed);
      break;
    }
    default: break;
  }
}

void HostNotes::release_all() noexcept {
  for (std::atomic<std::uint16_t>& key : keys_) key.store(0, std::memory_order_relaxed);
}

std::array<std::uint16_t, 128> HostNotes::channels() const noexcept {
  // Keys are read one after another, so the copy may mix moments while a block is running.
  std::array<std::uint16_t, 128> out{};
  for (std::size_t note = 0; note < out.size(); ++note) out[note] = keys_[note].load(std::memory_order_relaxed);
  return out;
}

// Packs the whole state of a key into one word, so that `take` sees velocity, channel, press count
// and times that belong together. The update is a plain load and store, not a compare-exchange, so
// `note_on` and `note_off` must not run at the same time as each other.
void KeyboardHandOff::note_on(int channel, int note, float velocity, std::uint32_t time_ms) noexcept {
  if (note < 0 || note > 127) return;
  std::atomic<std::uint64_t>& key = keys_[static_cast<std::size_t>(note)];
  const std::uint64_t old = key.load(std::memory_order_relaxed);
  // A non-finite velocity becomes 0 before rounding, and the clamp then lifts it to 1, so a press
  // cannot read as velocity 0.
  const float scaled = std::isfinite(velocity) ? velocity * 127.0f : 0.0f;
  const auto v = static_cast<std::uint64_t>(std::clamp(static_cast<int>(std::lround(scaled)), 1, 127));
  // Channels arrive counted from 1 and are stored from 0, as in the engine's events.
  const auto c = static_cast<std::uint64_t>(std::clamp(channel - 1, 0, 15));
  // The count wraps at its mask; `take` only asks whether it differs.
  const std::uint64_t presses = ((old >> kPressShift) + 1) & kPressMask;
  const std::uint64_t released = old & (std::uint64_t{kTimeMask} << kOffTimeShift);
  // The time first: a block that sees this press sees a latest time no earlier than its own.
  latest_.store(time_ms, std::memory_order_relaxed);
  key.store(released | (std::uint64_t{time_ms & kTimeMask} << kOnTimeShift) | (presses << kPressShift) | (c << kChannelShift) |
                kHeld | v,
            std::memory_order_release);
}

void KeyboardHandOff::note_off(int note, std::uint32_t time_ms) noexcept {
  if (note < 0 || note > 127) return;
  std::atomic<std::uint64_t>& key = keys_[static_cast<std::size_t>(note)];
  const std::uint64_t old = key.load(std::memory_order_relaxed);
  // Velocity, channel, press count and press time survive the release, so a press that ended
  // before the next block can still be sounded.
  const std::uint64_t kept = old & ~(kHeld | (std::uint64_t{kTimeMask} << kOffTimeShift));
  latest_.store(time_ms, std::memory_order_relaxed);
  key.store(kept | (std::uint64_t{time_ms & kTimeMask} << kOffTimeShift), std::memory_order_release);
}

// real-time
std::size_t KeyboardHandOff::take(Records& records, int samples) noexcept {
  std::size_t count = 0;
  // `times_` first holds the raw time of each record and is turned into ages below. A key adds at
  // most three records: the old note's release, the press, and its own release.
  const auto add = [&](std::uint8_t kind, std::uint8_t key, std::uint8_t velocity, std::uint8_t channel, std::uint64_t word, int shift) {
    records[count] = MurmelinMidiEvent{0, kind, key, velocity, channel, 0};
    times_[count] = static_cast<std::uint32_t>(word >> shift) & kTimeMask;
    ++count;
  };
  for (std::size_t note = 0; note < keys_.size(); ++note) {
    const std::uint64_t now = keys_[note].load(std::memory_order_acquire);
    const std::uint64_t before = sent_[note];
    if (now == before) continue;
    // The held flag alone would miss a key released and pressed again, or tapped, between two
    // blocks; the count changes in both cases.
    const bool pressed = ((now >> kPressShift) & kPressMask) != ((before >> kPressShift) & kPressMask);
    const bool held = (now & kHeld) != 0;
    const bool was_held = (before & kHeld) != 0;
    const auto key = static_cast<std::uint8_t>(note);
    const auto channel = static_cast<std::uint8_t>((now >> kChannelShift) & 0xF);
    // A new press ends the sound the key still made, then starts again; a release ends it.
    if (was_held && (pressed || !held)) {
      // The release goes to the channel of the earlier press, which may differ from the new one.
      add(1, key, 0, static_cast<std::uint8_t>((before >> kChannelShift) & 0xF), now, pressed ? kOnTimeShift : kOffTimeShift);
    }
    if (pressed) {
      add(0, key, static_cast<std::uint8_t>(now & 0x7F), channel, now, kOnTimeShift);
      // Pressed and released again before this block: it sounds once, and stops.
      if (!held) add(1, key, 0, channel, now, kOffTimeShift);
    }
    // Several presses of a key between two blocks collapse into the latest.
    sent_[note] = now;
  }
  if (count == 0) return 0;
  // Ages before the latest time, which no time read above is after.
  const std::uint32_t latest = latest_.load(std::memory_order_relaxed);
  std::uint32_t oldest = 0;
  std::uint32_t newest = kHorizonMs;
  for (std::size_t i = 0; i < count; ++i) {
    // The masked subtraction stays right when the millisecond clock wraps. Ages are capped at the
    // horizon.
    times_[i] = std::min((latest - times_[i]) & kTimeMask, kHorizonMs);
    oldest = std::max(oldest, times_[i]);
    newest = std::min(newest, times_[i]);
  }
  // Stretches the span of the events over the block, oldest at 0. With 480 samples and ages 9 and
  // 0 the scale is 48, giving offsets 0 and 432. The added 1 avoids dividing by zero when all ages
  // are equal.
  const double scale = static_cast<double>(std::max(samples, 1)) / static_cast<double>(oldest - newest + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const long position = std::lround(static_cast<double>(oldest - times_[i]) * scale);
    records[i].offset = static_cast<std::uint32_t>(std::clamp<long>(position, 0, std::max(samples - 1, 0)));
  }
  // In offset order, keeping the order of equal ones (a key's release before its press again).
  for (std::size_t i = 1; i < count; ++i) {
    const MurmelinMidiEvent record = records[i];
    std::size_t j = i;
    for (; j > 0 && records[j - 1].offset > record.offset; --j) records[j] = records[j - 1];
    records[j] = record;
  }
  return count;
}

// real-time
bool TransportWatch::stopped(std::optional<bool> playing) noexcept {
  // An unknown play state leaves the memory as it was, and the first known state cannot count as a
  // stop.
  if (!playing) return false;
  const bool stop = seen_ && playing_ && !*playing;
  seen_ = true;
  playing_ = *playing;
  return stop;
}

// real-time
bool append_all_sound_off(BlockEvents& events, ConvertedMidi& converted, int samples) noexcept {
  if (converted.count >= kMaxBlockEvents) return false;
  // Placed on the last sample, so it follows everything else in the block, and marked for all
  // channels.
  events[converted.count++] = MurmelinMidiEvent{static_cast<std::uint32_t>(std::max(samples - 1, 0)), 3, 0, 0, 0, 1};
  return true;
}

// real-time
std::size_t select_chunk_events(std::span<const MurmelinMidiEvent> all, std::uint32_t start, std::uint32_t length,
                                BlockEvents& chunk) noexcept {
  std::size_t count = 0;
  for (const MurmelinMidiEvent& event : all) {
    // Testing against `start` first keeps the unsigned subtraction from wrapping. With start 512,
    // an event at 700 gets offset 188.
    if (event.offset < start || event.offset - start >= length || count == chunk.size()) continue;
    chunk[count] = event;
    chunk[count].offset = event.offset - start;
    ++count;
  }
  return count;
}

// real-time
void meter_input(std::span<const float> left, std::span<const float> right, Meters& meters) noexcept {
  float peak = 0;
  for (const std::span<const float> channel : {left, right}) {
    for (const float v : channel) {
      // One NaN or infinity would spoil the peak, so such samples are skipped.
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
  }
  meters.input_level_db.store(decibels(peak), std::memory_order_relaxed);
  if (peak >= 1.0f) meters.input_clipped.store(true, std::memory_order_relaxed);
}

void OutputStage::prepare(double sample_rate, float monitor_gain, float output_gain) noexcept {
  // The 20 ms ramp is cut to whole samples: 960 at 48 kHz.
  monitor_.reset(sample_rate, std::floor(sample_rate * 0.02) / sample_rate);
  output_.reset(sample_rate, std::floor(sample_rate * 0.02) / sample_rate);
  monitor_.setCurrentAndTargetValue(monitor_gain);
  output_.setCurrentAndTargetValue(output_gain);
  gain_ = 1;
  // One-pole coefficients: the limiter closes with a time constant of 0.5 ms and reopens with one
  // of 80 ms.
  attack_ = static_cast<float>(std::exp(-1.0 / (sample_rate * 0.0005)));
  release_ = static_cast<float>(std::exp(-1.0 / (sample_rate * 0.08)));
}

// real-time
void OutputStage::process(const Chunk& chunk, Meters& meters) noexcept {
  monitor_.setTargetValue(chunk.monitor_gain);
  output_.setTargetValue(chunk.output_gain);
  const std::size_t count = std::min({chunk.voice_left.size(), chunk.voice_right.size(), chunk.engine_left.size(), chunk.engine_right.size()});
  float peak = 0;
  bool limited = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Ducking lowers the monitored voice alone; 1 mutes it and leaves the engine's sound.
    const float m = monitor_.getNextValue() * (1.0f - chunk.duck);
    const float o = output_.getNextValue();
    const float left = (m * chunk.voice_left[i] + chunk.engine_left[i]) * o;
    const float right = (m * chunk.voice_right[i] + chunk.engine_right[i]) * o;
    // The louder side sets one gain for both, which keeps the stereo balance.
    const float k = std::max(std::fabs(left), std::fabs(right));
    const float target = k > 0.985f ? 0.985f / k : 1.0f;
    const float coefficient = gain_ > target ? attack_ : release_;
    gain_ = (gain_ - target) * coefficient + target;
    // Above full scale the smoothed gain would arrive too late, so it drops at once: a peak of 2
    // forces it to 0.4925 or less. Between 0.985 and 1.0 it may lag, and `soft_clip` rounds what
    // is left.
    gain_ = k > 1.0f ? std::min(gain_, 0.985f / k) : std::min(gain_, 1.0f);
    limited = limited || gain_ < 0.999f || k >= 1.0f;
    const float out_left = soft_clip(gain_ * left);
    const float out_right = soft_clip(gain_ * right);
    // Without a right output the two sides are averaged into the left one.
    if (chunk.out_right != nullptr) {
      chunk.out_left[i] = out_left;
      chunk.out_right[i] = out_right;
    } else {
      chunk.out_left[i] = (out_left + out_right) * 0.5f;
    }
    peak = std::max({peak, std::fabs(out_left), std::fabs(out_right)});
  }
  meters.output_level_db.store(decibels(peak), std::memory_order_relaxed);
  if (limited || peak >= 0.995f) meters.output_limited.store(true, std::memory_order_relaxed);
}

void TunerDelayLine::prepare(std::size_t latency, std::size_t maximum_block) {
  latency_ = latency;
  for (std::vector<float>& line : lines_) {
    line.reserve(latency + 1 + maximum_block);
    // One slot more than the latency lets `process` write before it reads, even at latency 0.
    line.assign(latency + 1, 0.0f);
  }
  index_ = 0;
}

void TunerDelayLine::reset() noexcept {
  for (std::vector<float>& line : lines_) std::fill(line.begin(), line.end(), 0.0f);
  index_ = 0;
}

// real-time
void TunerDelayLine::process(float* left, float* right, std::size_t count) noexcept {
  const std::size_t size = latency_ + 1;
  for (std::size_t i = 0; i < count; ++i) {
    lines_[0][index_] = left[i];
    lines_[1][index_] = right[i];
    // After the step the index points at the oldest sample. With latency 2 and three slots, a
    // sample written to slot 0 is read two samples later.
    index_ = (index_ + 1) % size;
    left[i] = lines_[0][index_];
    right[i] = lines_[1][index_];
  }
}

// 40 ms in samples: 1,920 at 48 kHz. Rates below 8 kHz count as 8 kHz, which gives 320.
std::size_t tuner_block_length(double sample_rate) noexcept {
  return static_cast<std::size_t>(std::max(256.0, std::round(std::max(sample_rate, 8000.0) * 0.04)));
}

// 10 ms in samples, about a quarter of the block: 480 at 48 kHz.
std::size_t tuner_interval(double sample_rate) noexcept {
  return static_cast<std::size_t>(std::max(64.0, std::round(std::max(sample_rate, 8000.0) * 0.01)));
}

}  // namespace brindlex::murmelin
