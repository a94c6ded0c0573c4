#pragma once
// The bank as files a generic sampler loads (one mono 16-bit WAV file per enabled take and an SFZ
// map), and an audio file read as the mono voice the engine analyses. Message thread; every error
// is the one sentence the editor shows.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "brindlex/voice_core/murmelin_engine.h"

namespace brindlex::murmelin {

// "C4_all_take01.wav": note and octave of the key (a key above 127 is "Note"), the layer's name
// ("all", "soft", "medium", "loud") and the take's number within its key, from 01.
[[nodiscard]] std::string exported_file_name(int key, int layer, int take);

// The SFZ map of the exported takes, in their order: velocity ranges by layer, round-robin
// positions among takes of one key and layer, sustain loops with an inclusive end.
[[nodiscard]] std::string sfz_map_text(std::span<const MurmelinTakeInfo> takes);

// Mono 16-bit PCM with the 44-byte header and no other chunk, through a temporary file beside the
// target. Non-finite samples are 0, the rest clamped to -1..1 and scaled by 32767.
[[nodiscard]] std::expected<void, juce::String> write_wav_file(const juce::File& file, const float* samples, std::size_t count,
                                                               std::int64_t sample_rate);

inline constexpr int kLastExportFolderNumber = 9999;
// A new subfolder of `folder` named after the instrument ("Name", else "Name 2" .. "Name <last>").
// When every one of those exists, nothing is overwritten: the export fails.
[[nodiscard]] std::expected<juce::File, juce::String> create_export_folder(const juce::File& folder, const juce::String& name,
                                                                         int last_number = kLastExportFolderNumber);

// Writes the SFZ text through a temporary file.
[[nodiscard]] std::expected<void, juce::String> write_sfz_file(const juce::File& file, const std::string& text);

struct MonoAudio {
  std::vector<float> samples;
  double sample_rate = 0;
};
// A WAV or AIFF file of 0.15 to 180 seconds at 8 to 384 kHz, as the first channel or the average
// of the first two.
[[nodiscard]] std::expected<MonoAudio, juce::String> read_mono_audio(const juce::File& file);

}  // namespace brindlex::murmelin
