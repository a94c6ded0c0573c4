#include "brindlex/murmelin/block_stages.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::murmelin {

namespace {

bool is_release(std::uint32_t kind) noexcept { return kind == 1 || kind == 2 || kind == 3; }

float decibels(float peak) noexcept { return peak > 0 ? std::max(-120.0f, 20.0f * std::log10(peak)) : -120.0f; }

float soft_clip(float x) noexcept {
  const float magnitude = std::fabs(x);
  if (!(magnitude > 0.95f)) return x;
  return std::copysign(0.95f + 0.05f * std::tanh((magnitude - 0.95f) / 0.05f), x);
}

}  // namespace

// real-time
ConvertedMidi convert_midi(const juce::MidiBuffer& midi, int samples, BlockEvents& events, MidiLearn& learn,
                           std::size_t injected) noexcept {
  injected = std::min(injected, kMaxBlockEvents - kReleaseReserve);
  std::fill(events.begin() + static_cast<std::ptrdiff_t>(injected), events.end(), MurmelinMidiEvent{});
  ConvertedMidi converted;
  converted.count = injected;
  for (const juce::MidiMessageMetadata metadata : midi) {
    const std::uint8_t* data = metadata.data;
    if (metadata.numBytes < 1) continue;
    const std::uint8_t status = data[0];
    const std::uint8_t high = status & 0xF0;
    const std::uint8_t d1 = metadata.numBytes > 1 ? data[1] & 0x7F : 0;
    const std::uint8_t d2 = metadata.numBytes > 2 ? data[2] & 0x7F : 0;
    MurmelinMidiEvent event{};
    event.offset = static_cast<std::uint32_t>(std::clamp(metadata.samplePosition, 0, std::max(samples - 1, 0)));
    event.channel = status >= 0xF0 ? 0 : status & 0x0F;
    bool record = true;
    switch (high) {
      case 0x90:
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
        if (d1 == 123) {
          event.kind = 2;
        } else if (d1 == 120) {
          event.kind = 3;
        } else {
          event.kind = 4;
          event.data1 = d1;
          event.data2 = d2;
          if (learn.armed.exchange(false)) {
            learn.learned_controller.store(d1, std::memory_order_relaxed);
            converted.learned = true;
          }
        }
        break;
      case 0xE0: {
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
    // Other messages stop short of the reserve; releases may use it all but the transport's slot.
    const std::size_t limit = is_release(event.kind) ? kMaxBlockEvents - 1 : kMaxBlockEvents - kReleaseReserve;
    if (converted.count >= limit) continue;
    events[converted.count++] = event;
  }
  return converted;
}

void KeyboardHandOff::note_on(int channel, int note, float velocity) noexcept {
  if (note < 0 || note > 127) return;
  std::atomic<std::uint32_t>& key = keys_[static_cast<std::size_t>(note)];
  const std::uint32_t old = key.load(std::memory_order_relaxed);
  const float scaled = std::isfinite(velocity) ? velocity * 127.0f : 0.0f;
  const auto v = static_cast<std::uint32_t>(std::clamp(static_cast<int>(std::lround(scaled)), 1, 127));
  const auto c = static_cast<std::uint32_t>(std::clamp(channel - 1, 0, 15));
  const std::uint32_t presses = ((old >> kPressShift) + 1) & 0xFFFFu;
  key.store((presses << kPressShift) | (c << kChannelShift) | kHeld | v, std::memory_order_release);
}

void KeyboardHandOff::note_off(int note) noexcept {
  if (note < 0 || note > 127) return;
  std::atomic<std::uint32_t>& key = keys_[static_cast<std::size_t>(note)];
  key.store(key.load(std::memory_order_relaxed) & ~kHeld, std::memory_order_release);
}

// real-time
std::size_t KeyboardHandOff::take(BlockEvents& events) noexcept {
  std::size_t count = 0;
  for (std::size_t note = 0; note < keys_.size(); ++note) {
    const std::uint32_t now = keys_[note].load(std::memory_order_acquire);
    const std::uint32_t before = sent_[note];
    if (now == before) continue;
    const bool pressed = (now >> kPressShift) != (before >> kPressShift);
    const bool held = (now & kHeld) != 0;
    const bool was_held = (before & kHeld) != 0;
    const auto key = static_cast<std::uint8_t>(note);
    // A new press ends the sound the key still made, then starts again; a release ends it.
    if (was_held && (pressed || !held)) {
      events[count++] = MurmelinMidiEvent{0, 1, key, 0, static_cast<std::uint8_t>((before >> kChannelShift) & 0xF), 0};
    }
    if (pressed) {
      const auto channel = static_cast<std::uint8_t>((now >> kChannelShift) & 0xF);
      events[count++] = MurmelinMidiEvent{0, 0, key, static_cast<std::uint8_t>(now & 0x7F), channel, 0};
      // Pressed and released again before this block: it sounds once, and stops.
      if (!held) events[count++] = MurmelinMidiEvent{0, 1, key, 0, channel, 0};
    }
    sent_[note] = now;
  }
  return count;
}

// real-time
bool TransportWatch::stopped(std::optional<bool> playing) noexcept {
  if (!playing) return false;
  const bool stop = seen_ && playing_ && !*playing;
  seen_ = true;
  playing_ = *playing;
  return stop;
}

// real-time
void append_all_sound_off(BlockEvents& events, ConvertedMidi& converted, int samples) noexcept {
  if (converted.count >= kMaxBlockEvents) return;
  events[converted.count++] = MurmelinMidiEvent{static_cast<std::uint32_t>(std::max(samples - 1, 0)), 3, 0, 0, 0, 1};
}

// real-time
std::size_t select_chunk_events(std::span<const MurmelinMidiEvent> all, std::uint32_t start, std::uint32_t length,
                                BlockEvents& chunk) noexcept {
  std::size_t count = 0;
  for (const MurmelinMidiEvent& event : all) {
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
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
  }
  meters.input_level_db.store(decibels(peak), std::memory_order_relaxed);
  if (peak >= 1.0f) meters.input_clipped.store(true, std::memory_order_relaxed);
}

void OutputStage::prepare(double sample_rate, float monitor_gain, float output_gain) noexcept {
  monitor_.reset(sample_rate, std::floor(sample_rate * 0.02) / sample_rate);
  output_.reset(sample_rate, std::floor(sample_rate * 0.02) / sample_rate);
  monitor_.setCurrentAndTargetValue(monitor_gain);
  output_.setCurrentAndTargetValue(output_gain);
  gain_ = 1;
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
    const float m = monitor_.getNextValue() * (1.0f - chunk.duck);
    const float o = output_.getNextValue();
    const float left = (m * chunk.voice_left[i] + chunk.engine_left[i]) * o;
    const float right = (m * chunk.voice_right[i] + chunk.engine_right[i]) * o;
    const float k = std::max(std::fabs(left), std::fabs(right));
    const float target = k > 0.985f ? 0.985f / k : 1.0f;
    const float coefficient = gain_ > target ? attack_ : release_;
    gain_ = (gain_ - target) * coefficient + target;
    gain_ = k > 1.0f ? std::min(gain_, 0.985f / k) : std::min(gain_, 1.0f);
    limited = limited || gain_ < 0.999f || k >= 1.0f;
    const float out_left = soft_clip(gain_ * left);
    const float out_right = soft_clip(gain_ * right);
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
    index_ = (index_ + 1) % size;
    left[i] = lines_[0][index_];
    right[i] = lines_[1][index_];
  }
}

std::size_t tuner_block_length(double sample_rate) noexcept {
  return static_cast<std::size_t>(std::max(256.0, std::round(std::max(sample_rate, 8000.0) * 0.04)));
}

std::size_t tuner_interval(double sample_rate) noexcept {
  return static_cast<std::size_t>(std::max(64.0, std::round(std::max(sample_rate, 8000.0) * 0.01)));
}

}  // namespace brindlex::murmelin
