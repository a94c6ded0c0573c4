/*
 * Writes the takes of an instrument as 16-bit mono WAV files with an SFZ map, and reads an audio
 * file into mono samples for import. For an export, create_export_folder makes a new folder,
 * write_wav_file fills it take by take, and write_sfz_file adds the text from sfz_map_text. The
 * map and the exporter both get their names from exported_file_name, so a change there keeps them
 * in step. Files are written under a temporary name and moved into place once complete.
 */
#include "brindlex/murmelin/sample_export.hpp"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/murmelin/plugin_state.hpp"

namespace brindlex::murmelin {

namespace {

// Indexed by key modulo 12, starting at C because MIDI key 0 is a C. Sharps are spelled with an s,
// so no # enters a file name.
constexpr std::array<const char*, 12> kNotes{"C", "Cs", "D", "Ds", "E", "F", "Fs", "G", "Gs", "A", "As", "B"};
// Indexed by layer, in the same order as the cases of velocities_of; the two must change together.
constexpr std::array<const char*, 4> kLayers{"all", "soft", "medium", "loud"};

struct VelocityRange {
  int low, high;
};
// Layers 1 to 3 divide velocities 1 to 127 without a gap or an overlap, and another layer covers
// the whole range. Velocity 0 is left out because a MIDI note-on with it is a release.
VelocityRange velocities_of(int layer) noexcept {
  switch (layer) {
    case 1: return {1, 50};
    case 2: return {51, 95};
    case 3: return {96, 127};
    default: return {1, 127};
  }
}


// NaN and infinities become silence, since lround has no defined result for them. The scale is
// symmetric: 1.0 gives 32767 and -1.0 gives -32767, and 0.5 gives 16383.5, which rounds to 16384.
std::int16_t pcm_of(float value) noexcept {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

// Key 60 has remainder 0 and octave 60 / 12 - 1 = 4, so it is C4. Key 61, layer 2, take 0 gives
// Cs4_medium_take01.wav. Takes count from 0 inside and from 1 in the name. A key outside 0 to 127
// is called Note, and a layer outside 0 to 3 is clamped.
std::string exported_file_name(int key, int layer, int take) {
  std::string name = key >= 0 && key <= 127 ? std::string(kNotes[static_cast<std::size_t>(key % 12)]) + std::to_string(key / 12 - 1)
                                            : std::string("Note");
  name += "_";
  name += kLayers[static_cast<std::size_t>(std::clamp(layer, 0, 3))];
  std::string number = std::to_string(take + 1);
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  return name + "_take" + number + ".wav";
}

std::string sfz_map_text(std::span<const MurmelinTakeInfo> takes) {
  std::string text = "// Murmelin automatic export\n";
  for (std::size_t i = 0; i < takes.size(); ++i) {
    const MurmelinTakeInfo& take = takes[i];
    const VelocityRange range = velocities_of(take.layer);
    text += "<region> sample=" + exported_file_name(take.key, take.layer, take.take) + " key=" + std::to_string(take.key) +
            " lovel=" + std::to_string(range.low) + " hivel=" + std::to_string(range.high);
    // Takes of the same key and layer alternate in the sampler. count is the size of that group
    // and position is this take's place in it, from 1. With members at indexes 0, 2 and 5, the one
    // at 2 gets length 3 and position 2.
    std::size_t count = 0;
    std::size_t position = 0;
    for (std::size_t j = 0; j < takes.size(); ++j) {
      if (takes[j].key != take.key || takes[j].layer != take.layer) continue;
      ++count;
      if (j <= i) ++position;
    }
    if (count > 1) text += " seq_length=" + std::to_string(count) + " seq_position=" + std::to_string(position);
    // loop_end is exclusive in the take but inclusive in SFZ, so a loop from 100 to 500 is written
    // as 100 and 499. An empty or reversed loop is left out.
    if (take.has_loop != 0 && take.loop_start < take.loop_end) {
      text += " loop_mode=loop_sustain loop_start=" + std::to_string(take.loop_start) + " loop_end=" + std::to_string(take.loop_end - 1);
    }
    text += "\n";
  }
  return text;
}

std::expected<void, juce::String> write_wav_file(const juce::File& file, const float* samples, std::size_t count,
                                                 std::int64_t sample_rate) {
  if (samples == nullptr || count < 1 || count > 0x7FFFFFFFu || sample_rate < 8000 || sample_rate > 384000) {
    return std::unexpected(juce::String("A generated sample is outside the WAV export limits."));
  }
  // 2 x count + 36 must fit the RIFF size field.
  if (count > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) {
    return std::unexpected(juce::String("A generated sample is outside the WAV export limits."));
  }
  const auto data_bytes = static_cast<std::uint32_t>(2 * count);
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  std::vector<std::uint8_t> header;
  header.reserve(44);
  brindlex::base::ByteWriter writer(header);
  writer.text("RIFF");
  // The RIFF size counts what follows its own field: 36 more header bytes plus the data. For 1000
  // samples that is 2000 + 36 = 2036, in a file of 2044 bytes.
  writer.le<std::uint32_t>(data_bytes + 36);
  writer.text("WAVE");
  writer.text("fmt ");
  // The format chunk is 16 bytes long: PCM, one channel, the rate, bytes per second, 2 bytes per
  // frame and 16 bits. At 48000 Hz the bytes per second are 96000.
  writer.le<std::uint32_t>(16);
  writer.le<std::uint16_t>(1);
  writer.le<std::uint16_t>(1);
  writer.le<std::uint32_t>(rate);
  writer.le<std::uint32_t>(rate * 2);
  writer.le<std::uint16_t>(2);
  writer.le<std::uint16_t>(16);
  writer.text("data");
  writer.le<std::uint32_t>(data_bytes);

  const juce::String finish = "Could not finish " + file.getFileName() + ".";
  juce::TemporaryFile temporary(file);
  {
    juce::FileOutputStream out(temporary.getFile(), 32768);
    if (!out.openedOk()) return std::unexpected("Could not create " + file.getFileName() + ".");
    bool written = out.write(header.data(), header.size());
    std::array<std::uint8_t, 8192> chunk{};
    // Samples are converted 4096 at a time, two bytes each, so 10000 samples go out as 4096, 4096
    // and 1808. The first failed write ends the loop.
    for (std::size_t at = 0; written && at < count;) {
      const std::size_t n = std::min(count - at, chunk.size() / 2);
      for (std::size_t i = 0; i < n; ++i) {
        // The cast keeps the two's complement bits, so -1 is stored as FF FF.
        const auto v = static_cast<std::uint16_t>(pcm_of(samples[at + i]));
        brindlex::base::write_le<std::uint16_t>(chunk, 2 * i, v);
      }
      written = out.write(chunk.data(), 2 * n);
      at += n;
    }
    out.flush();
    if (!written || out.getStatus().failed()) return std::unexpected(finish);
  }
  if (!temporary.overwriteTargetFileWithTemporary()) return std::unexpected(finish);
  return {};
}

std::expected<juce::File, juce::String> create_export_folder(const juce::File& folder, const juce::String& name, int last_number) {
  const juce::String base = sanitiseInstrumentName(name);
  // The first try is the plain name, then the name with 2, 3 and so on up to last_number. A file
  // of that name also counts as taken, so an earlier export is not written into. If creating a
  // free name fails, the search stops.
  for (int number = 1; number <= last_number; ++number) {
    const juce::File candidate = folder.getChildFile(number == 1 ? base : base + " " + juce::String(number));
    if (candidate.exists()) continue;
    if (!candidate.createDirectory().wasOk() || !candidate.isDirectory()) break;
    return candidate;
  }
  return std::unexpected(juce::String("Could not create the export folder."));
}

std::expected<void, juce::String> write_sfz_file(const juce::File& file, const std::string& text) {
  // The text tells the user that the samples exist, which holds because exportWavSfz calls this
  // after its last WAV.
  const juce::String failed("The samples were written, but the SFZ map could not be saved.");
  juce::TemporaryFile temporary(file);
  {
    juce::FileOutputStream out(temporary.getFile(), 32768);
    if (!out.openedOk() || !out.write(text.data(), text.size())) return std::unexpected(failed);
    out.flush();
    if (out.getStatus().failed()) return std::unexpected(failed);
  }
  if (!temporary.overwriteTargetFileWithTemporary()) return std::unexpected(failed);
  return {};
}

std::expected<MonoAudio, juce::String> read_mono_audio(const juce::File& file) {
  const juce::String refused("Choose a WAV or AIFF file between 0.15 and 180 seconds.");
  juce::AudioFormatManager formats;
  formats.registerBasicFormats();
  const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
  if (reader == nullptr) return std::unexpected(refused);
  const double rate = reader->sampleRate;
  const juce::int64 length = reader->lengthInSamples;
  // The rate test is written as a negated range so that NaN is refused as well. At 48000 Hz the
  // accepted lengths are 7200 to 8640000 samples. The last limit keeps the casts to int below in
  // range.
  if (!(rate >= 8000 && rate <= 384000) || length < static_cast<juce::int64>(rate * 0.15) ||
      length > static_cast<juce::int64>(rate * 180) || length > 2147483647) {
    return std::unexpected(refused);
  }
  // At most two channels are decoded; further ones in the file are ignored.
  const int channels = static_cast<int>(std::clamp<unsigned int>(reader->numChannels, 1, 2));
  juce::AudioBuffer<float> buffer(channels, static_cast<int>(length));
  if (!reader->read(&buffer, 0, static_cast<int>(length), 0, true, channels > 1)) {
    return std::unexpected(juce::String("The audio file could not be decoded."));
  }
  MonoAudio audio;
  audio.sample_rate = rate;
  audio.samples.resize(static_cast<std::size_t>(length));
  const float* first = buffer.getReadPointer(0);
  const float* second = buffer.getReadPointer(channels > 1 ? 1 : 0);
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    // Stereo is averaged, so 0.8 and 0.2 give 0.5 and two full-scale channels stay within 1.0. A
    // value that is not finite becomes silence before it reaches the engine.
    const float mixed = channels > 1 ? 0.5f * (first[i] + second[i]) : first[i];
    audio.samples[i] = std::isfinite(mixed) ? mixed : 0.0f;
  }
  return audio;
}

}  // namespace brindlex::murmelin
