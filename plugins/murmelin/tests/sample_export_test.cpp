// Sample export and audio import: file names, the SFZ map, the WAV bytes (read back with
// libsndfile), the export folder, and WAV and AIFF fixtures written with libsndfile as the import
// reads them; then both through the processor, on a scripted bank and on an analysed voice.
#include "brindlex/murmelin/sample_export.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "brindlex/murmelin/murmelin_processor.hpp"
#include "brindlex/voice_core/engine_state.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "signals.hpp"
#include "test_banks.hpp"

namespace brindlex::murmelin {
namespace {

// A scratch directory for one test, removed with all its contents when the object goes out of
// scope, also when an ASSERT returns early. Copying is deleted because two owners would each
// delete the same directory.
class Folder {
 public:
  // createTempFile only picks an unused name in the system's temporary folder; the directory
  // exists once createDirectory has run.
  Folder() : folder_(juce::File::createTempFile("murmelin-export")) { (void)folder_.createDirectory(); }
  ~Folder() { (void)folder_.deleteRecursively(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const juce::File& file() const { return folder_; }

 private:
  juce::File folder_;
};

// A failed load is not reported here. A file that cannot be opened gives an empty vector, so
// callers assert the size before they look at single bytes.
std::vector<std::uint8_t> bytes_of(const juce::File& file) {
  juce::MemoryBlock block;
  (void)file.loadFileAsData(block);
  const auto* data = static_cast<const std::uint8_t*>(block.getData());
  return {data, data + block.getSize()};
}

// A file as libsndfile reads it: rate, channels and the samples as 16-bit integers.
struct Read {
  // The zeros double as the failure result: a file libsndfile cannot open comes back as rate 0, no
  // channels and no samples, which no expectation in these tests matches.
  int rate = 0;
  int channels = 0;
  std::vector<short> samples;
};
Read read_back(const juce::File& file) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.getFullPathName().toRawUTF8(), SFM_READ, &info);
  if (sound == nullptr) return {};
  // Room for every frame the header promises, times the channels, since libsndfile interleaves
  // them.
  Read read{info.samplerate, info.channels, std::vector<short>(static_cast<std::size_t>(info.frames * info.channels))};
  // sf_readf_short counts frames, not single values, so the result is multiplied by the channels.
  // The resize drops the tail if fewer frames arrive than the header promised, and a truncated
  // file then shows up as a wrong size.
  read.samples.resize(static_cast<std::size_t>(sf_readf_short(sound, read.samples.data(), info.frames) * info.channels));
  sf_close(sound);
  return read;
}

// Interleaved frames of `channels` written by libsndfile: 16-bit WAV, AIFF or FLAC, or Ogg Vorbis.
void write_fixture(const juce::File& file, int format, int rate, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  // The format is a container combined with a sample encoding. Ogg takes Vorbis here and the other
  // containers take 16-bit PCM, so their fixtures carry only a rounding error.
  info.format = format | (format == SF_FORMAT_OGG ? SF_FORMAT_VORBIS : SF_FORMAT_PCM_16);
  SNDFILE* sound = sf_open(file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
  // ASSERT in a helper returns from the helper alone; the calling test goes on and fails at its
  // own checks of the file.
  ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
  // libsndfile wants frames, so the length is divided by the channels: 55125 values in five
  // channels are 11025 frames. The vector has to hold whole frames.
  ASSERT_EQ(sf_writef_float(sound, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels))),
            static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
  // Closing completes the header and flushes the data, so it has to happen before a test reads the
  // file.
  sf_close(sound);
}

// Describes a take without any samples, which is enough for the map text. Any loop_end above zero
// sets has_loop, even when the start is not before it, so a test can hand the exporter a flagged
// but empty loop such as 20 to 20.
MurmelinTakeInfo take_info(int key, int take, int layer, std::uint32_t loop_start = 0, std::uint32_t loop_end = 0) {
  MurmelinTakeInfo info{};
  info.key = static_cast<std::uint8_t>(key);
  info.take = static_cast<std::uint8_t>(take);
  info.layer = static_cast<std::uint8_t>(layer);
  info.enabled = 1;
  info.has_loop = loop_end > 0 ? 1 : 0;
  info.sample_rate = 48000;
  info.loop_start = loop_start;
  info.loop_end = loop_end;
  return info;
}

// The name is built from pitch, layer word and take number. Layer 0 covers all velocities, and
// takes count from 1 in the name though from 0 in the bank.
TEST(SampleExport, FileNamesByKeyLayerAndTake) {
  struct Case {
    int key, layer, take;
    const char* name;
  };
  // Key 60 gives octave 60 / 12 - 1 = 4 and so C4; key 0 gives C-1. Sharps are written with an s,
  // which keeps # out of file names. Take 99 becomes 100 and simply grows past two digits, layer 7
  // still reads as loud, and key 130, above the MIDI range, falls back to Note.
  for (const Case& c : {Case{60, 0, 0, "C4_all_take01.wav"}, Case{0, 1, 9, "C-1_soft_take10.wav"}, Case{61, 3, 1, "Cs4_loud_take02.wav"},
                        Case{70, 2, 99, "As4_medium_take100.wav"}, Case{127, 7, 0, "G9_loud_take01.wav"}, Case{130, 0, 0, "Note_all_take01.wav"}}) {
    EXPECT_EQ(exported_file_name(c.key, c.layer, c.take), c.name);
  }
}

TEST(SampleExport, TheSfzMapsLayersRoundRobinsAndLoops) {
  // The bank's loop end is exclusive and the SFZ one inclusive, so 5000 is written as 4999.
  const std::vector<MurmelinTakeInfo> one{take_info(60, 0, 0, 1000, 5000)};
  EXPECT_EQ(sfz_map_text(one), "// Murmelin automatic export\n<region> sample=C4_all_take01.wav key=60 lovel=1 hivel=127 "
                               "loop_mode=loop_sustain loop_start=1000 loop_end=4999\n");
  // Two soft takes of key 62 take turns; its loud take and key 64's soft one stand alone; a loop
  // whose start is not before its end is no loop.
  const std::vector<MurmelinTakeInfo> several{take_info(62, 0, 1), take_info(62, 1, 3), take_info(62, 2, 1), take_info(64, 0, 1, 20, 20),
                                              take_info(64, 1, 2)};
  // The soft, medium and loud bands are 1-50, 51-95 and 96-127, without gap or overlap. Round
  // robins are counted within one key and layer: takes 01 and 03 get positions 1 and 2 although
  // the loud take stands between them. A layer with a single take gets no seq fields.
  EXPECT_EQ(sfz_map_text(several), "// Murmelin automatic export\n"
                                   "<region> sample=D4_soft_take01.wav key=62 lovel=1 hivel=50 seq_length=2 seq_position=1\n"
                                   "<region> sample=D4_loud_take02.wav key=62 lovel=96 hivel=127\n"
                                   "<region> sample=D4_soft_take03.wav key=62 lovel=1 hivel=50 seq_length=2 seq_position=2\n"
                                   "<region> sample=E4_soft_take01.wav key=64 lovel=1 hivel=50\n"
                                   "<region> sample=E4_medium_take02.wav key=64 lovel=51 hivel=95\n");
}

TEST(SampleExport, WavBytesAndTheirLimits) {
  Folder folder;
  const juce::File file = folder.file().getChildFile("x.wav");
  // Two values beyond full scale, one that is no number, and three ordinary ones; six samples make
  // 12 data bytes.
  const std::vector<float> samples{1.5f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f, -0.25f, 0.0f};
  ASSERT_TRUE(write_wav_file(file, samples.data(), samples.size(), 44100).has_value());
  const std::vector<std::uint8_t> bytes = bytes_of(file);
  ASSERT_EQ(bytes.size(), 44u + 12u);
  // Numbers are little-endian. The RIFF size is 36 + 12 = 48, 44100 is 0xAC44, and the byte rate
  // is 44100 * 2 = 88200 or 0x015888. The last field is the data size, 12.
  const std::vector<std::uint8_t> header{'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                                         0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), header);
  const Read read = read_back(file);
  EXPECT_EQ(std::tuple(read.rate, read.channels), std::tuple(44100, 1));
  // Values are clamped to [-1, 1], scaled by 32767 and rounded: 0.5 gives 16383.5 and so 16384,
  // -0.25 gives -8191.75 and so -8192. The scale is symmetric, hence -32767 rather than -32768,
  // and NaN becomes silence.
  EXPECT_EQ(read.samples, (std::vector<short>{32767, -32767, 0, 16384, -8192, 0}));
  // Only this file is left: the temporary one is gone.
  EXPECT_EQ(folder.file().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);

  // No samples at all, a rate too low and a rate too high: each is refused with the same text.
  for (const auto& [count, rate] : {std::pair<std::size_t, std::int64_t>{0, 48000}, std::pair<std::size_t, std::int64_t>{6, 7999},
                                    std::pair<std::size_t, std::int64_t>{6, 384001}}) {
    const auto refused = write_wav_file(file, samples.data(), count, rate);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "A generated sample is outside the WAV export limits.");
  }
  // The writer does not create missing parent folders, and its message names only the file, not
  // the path.
  const auto nowhere = write_wav_file(folder.file().getChildFile("missing").getChildFile("y.wav"), samples.data(), 6, 48000);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), "Could not create y.wav.");
}

TEST(SampleExport, ExportFoldersAreNewAndNeverReused) {
  Folder folder;
  // The blanks around the name are trimmed, so this request and the next one compete for the same
  // folder.
  const auto first = create_export_folder(folder.file(), "  Voice  ");
  const auto second = create_export_folder(folder.file(), "Voice");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->getFileName(), "Voice");
  // A taken name gets a number, starting at 2.
  EXPECT_EQ(second->getFileName(), "Voice 2");
  // Every name up to the last taken (the last is 3 here: ten thousand folders take many seconds
  // to remove again).
  ASSERT_TRUE(create_export_folder(folder.file(), "Voice", 3).has_value());
  // The third argument is the highest number tried. Voice, Voice 2 and Voice 3 exist by now, so
  // nothing is left and the call fails instead of falling back to an existing folder.
  const auto full = create_export_folder(folder.file(), "Voice", 3);
  ASSERT_FALSE(full.has_value()) << "an earlier export is never overwritten";
  EXPECT_EQ(full.error(), "Could not create the export folder.");
}

TEST(AudioImport, WavAiffFlacAndOggFixturesReadAsTheirMonoMix) {
  Folder folder;
  constexpr int kRate = 22050;
  // Half a second, 11025 frames, which is well inside the lengths the import accepts.
  const std::size_t frames = kRate / 2;
  const std::vector<float> tone = voice_core::testing::sine(330.0f, 0.5f, frames, kRate);
  // Writes frame by frame, with all channels of one frame side by side, as sf_writef_float expects
  // them.
  const auto interleave = [&](int channels, const auto& channel_value) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels; ++c) out.push_back(channel_value(c, tone[i]));
    }
    return out;
  };
  struct Case {
    const char* name;
    int format;
    int channels;
    // Plain function pointers suffice because the lambdas below capture nothing.
    float (*value)(int channel, float tone);
    float (*expected)(float tone);
    float tolerance = 1e-3f;  // Vorbis is lossy
  };
  const auto same = [](int, float v) { return v; };
  // Opposite channels cancel in an average. A silent result shows that both were mixed; taking
  // only the left one would return the tone.
  const auto inverted = [](int c, float v) { return c == 0 ? v : -v; };
  // Channels 0 and 1 average to (v + 0.5v) / 2 = 0.75v. The other three hold a constant 0.9 that
  // would shift the result if they took part, so the expected value shows that only the first two
  // channels are mixed.
  const auto five = [](int c, float v) { return c == 0 ? v : c == 1 ? 0.5f * v : 0.9f; };
  for (const Case& c : {Case{"mono.wav", SF_FORMAT_WAV, 1, same, [](float v) { return v; }},
                        Case{"stereo.wav", SF_FORMAT_WAV, 2, same, [](float v) { return v; }},
                        Case{"inverted.wav", SF_FORMAT_WAV, 2, inverted, [](float) { return 0.0f; }},
                        Case{"five.wav", SF_FORMAT_WAV, 5, five, [](float v) { return 0.75f * v; }},
                        Case{"mono.aiff", SF_FORMAT_AIFF, 1, same, [](float v) { return v; }},
                        Case{"stereo.aiff", SF_FORMAT_AIFF, 2, inverted, [](float) { return 0.0f; }},
                        Case{"five.aiff", SF_FORMAT_AIFF, 5, five, [](float v) { return 0.75f * v; }},
                        Case{"mono.flac", SF_FORMAT_FLAC, 1, same, [](float v) { return v; }},
                        Case{"stereo.flac", SF_FORMAT_FLAC, 2, inverted, [](float) { return 0.0f; }},
                        Case{"mono.ogg", SF_FORMAT_OGG, 1, same, [](float v) { return v; }, 0.05f},
                        Case{"stereo.ogg", SF_FORMAT_OGG, 2, same, [](float v) { return v; }, 0.05f}}) {
    const juce::File file = folder.file().getChildFile(c.name);
    write_fixture(file, c.format, kRate, c.channels, interleave(c.channels, c.value));
    const auto audio = read_mono_audio(file);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds audio.
    ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error();
    EXPECT_EQ(audio->sample_rate, kRate) << c.name;
    // Must be an ASSERT, since the loop below indexes both vectors up to frames. It also requires
    // the lossy Ogg files to keep their exact length.
    ASSERT_EQ(audio->samples.size(), frames) << c.name;
    float worst = 0;
    for (std::size_t i = 0; i < frames; ++i) worst = std::max(worst, std::fabs(audio->samples[i] - c.expected(tone[i])));
    EXPECT_LT(worst, c.tolerance) << c.name;
  }
}

TEST(AudioImport, ShortSlowLongAndForeignFilesAreRefusedWithOneMessage) {
  Folder folder;
  struct Case {
    const char* name;
    int rate;
    std::size_t frames;
  };
  // In order: 0.1 seconds; a full second but at 4000 Hz, so the rate alone is at fault; 200
  // seconds; and 1199 / 8000 = 0.1499 seconds, one frame below the minimum.
  for (const Case& c : {Case{"short.wav", 48000, 4800}, Case{"slow.wav", 4000, 4000}, Case{"long.wav", 8000, 200 * 8000},
                        Case{"just-short.wav", 8000, 1199}}) {
    const juce::File file = folder.file().getChildFile(c.name);
    write_fixture(file, SF_FORMAT_WAV, c.rate, 1, std::vector<float>(c.frames, 0.1f));
    const auto audio = read_mono_audio(file);
    ASSERT_FALSE(audio.has_value()) << c.name;
    EXPECT_EQ(audio.error(), "Choose a WAV or AIFF file between 0.15 and 180 seconds.") << c.name;
  }
  // The extension promises WAV but the content does not, so a matching name is not enough.
  const juce::File text = folder.file().getChildFile("notes.wav");
  ASSERT_TRUE(text.replaceWithText("not audio at all"));
  EXPECT_FALSE(read_mono_audio(text).has_value());
  // The shortest and the longest accepted.
  for (const std::size_t frames : {std::size_t{1200}, std::size_t{180 * 8000}}) {
    // 1200 / 8000 is exactly 0.15 seconds and 1440000 / 8000 exactly 180, so both bounds are
    // inclusive. The second round overwrites the first file.
    const juce::File file = folder.file().getChildFile("edge.wav");
    write_fixture(file, SF_FORMAT_WAV, 8000, 1, std::vector<float>(frames, 0.1f));
    EXPECT_TRUE(read_mono_audio(file).has_value()) << frames;
  }
}

class ProcessorFiles : public ::testing::Test {
 protected:
  // Creates JUCE's message manager on the test's thread before any test body constructs a
  // processor.
  void SetUp() override { juce::MessageManager::getInstance(); }
};

// One take on key 60 with loop points 1000 and 5000, as the engine's state holds it.
void load_scripted_bank(MurmelinProcessor& processor, const std::vector<float>& take_samples) {
  voice_core::VoiceBank bank = voice_core::make_empty_bank(48000, 1);
  voice_core::KeySample take = voice_core::testing::take_of(std::make_shared<std::vector<float>>(take_samples));
  take.has_loop = 1;
  take.loop_start = 1000;
  take.loop_end = 5000;
  take.crossfade = 64;
  bank.keys[60].push_back(take);
  // The summaries are derived from the takes, so they are built after the take has been added.
  voice_core::build_key_summaries(bank);
  const std::vector<float> source(48000, 0.0f);
  const std::vector<std::uint8_t> blob = voice_core::write_state_blob(source, bank);
  juce::MemoryBlock saved;
  // The processor's own saved state supplies the parameter tree; only the engine blob is exchanged
  // for the scripted one. This gives the test a known bank without running an analysis.
  processor.getStateInformation(saved);
  auto state = read_plugin_state({static_cast<const std::uint8_t*>(saved.getData()), saved.getSize()});
  ASSERT_TRUE(state.has_value());
  const std::vector<std::uint8_t> with_bank = write_plugin_state(*state->tree, blob);
  ASSERT_TRUE(processor.restoreState(with_bank.data(), static_cast<int>(with_bank.size())));
}

TEST_F(ProcessorFiles, ExportWritesTheBanksTakesAndItsMap) {
  Folder folder;
  MurmelinProcessor processor;
  processor.prepareToPlay(48000, 512);
  // Without a bank the export stops before it creates its folder, as the child count below
  // confirms.
  const auto empty = processor.exportWavSfz(folder.file(), "Voice");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, MurmelinFileError::Kind::nothing_to_export);
  EXPECT_EQ(empty.error().text(), "Build an instrument before exporting samples.");
  EXPECT_EQ(folder.file().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0) << "no folder";

  const std::vector<float> take = voice_core::testing::sine(261.63f, 0.5f, 8000, 48000.0f);
  load_scripted_bank(processor, take);
  // A bank is loaded by now, so the missing parent folder is the only reason left to refuse.
  const auto nowhere = processor.exportWavSfz(folder.file().getChildFile("missing"), "Voice");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind, MurmelinFileError::Kind::no_export_folder);
  EXPECT_EQ(nowhere.error().text(), "Choose an existing export folder.");
  // The second export gets a new folder, but the map inside it is still called Voice.sfz.
  for (const char* subfolder : {"Voice", "Voice 2"}) {
    const auto exported = processor.exportWavSfz(folder.file(), "Voice");
    ASSERT_TRUE(exported.has_value()) << exported.error().text();
    const juce::File out = folder.file().getChildFile(subfolder);
    EXPECT_EQ(out.getChildFile("Voice.sfz").loadFileAsString(),
              "// Murmelin automatic export\n<region> sample=C4_all_take01.wav key=60 lovel=1 hivel=127 "
              "loop_mode=loop_sustain loop_start=1000 loop_end=4999\n")
        << subfolder;
    const std::vector<std::uint8_t> bytes = bytes_of(out.getChildFile("C4_all_take01.wav"));
    ASSERT_EQ(bytes.size(), 44u + 2u * take.size()) << subfolder;
    const Read read = read_back(out.getChildFile("C4_all_take01.wav"));
    EXPECT_EQ(std::tuple(read.rate, read.channels), std::tuple(48000, 1));
    ASSERT_EQ(read.samples.size(), take.size());
    // Exact equality, not a tolerance: the file must hold the same rounding as pcm16_of.
    for (std::size_t i = 0; i < take.size(); ++i) ASSERT_EQ(read.samples[i], voice_core::pcm16_of(take[i])) << i;
    EXPECT_EQ(out.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 2) << "no temporary file is left";
  }
}

TEST_F(ProcessorFiles, AnImportedVoiceBecomesABankNamedAfterItsFile) {
  Folder folder;
  const std::vector<float> voice = voice_core::testing::phrase({60.0f, 64.0f}, 0.8f, 0.2f, 44100);
  {
    // This processor is deliberately not prepared. The file itself is valid, so the error comes
    // from the missing engine.
    MurmelinProcessor processor;
    const juce::File file = folder.file().getChildFile("Evening Song.aiff");
    write_fixture(file, SF_FORMAT_AIFF, 44100, 1, voice);
    const auto early = processor.importAudioFile(file);
    ASSERT_FALSE(early.has_value()) << "no engine before prepare";
    EXPECT_EQ(early.error().kind, MurmelinFileError::Kind::analysis_unavailable);
    EXPECT_EQ(early.error().text(), "The audio could not be analyzed right now.");
  }
  // Each of the formats the import opens.
  for (const auto& [name, format] : {std::pair{"Evening Song.aiff", SF_FORMAT_AIFF}, std::pair{"Evening Song.wav", SF_FORMAT_WAV},
                                     std::pair{"Evening Song.flac", SF_FORMAT_FLAC}, std::pair{"Evening Song.ogg", SF_FORMAT_OGG}}) {
    // A new processor for each format, so a bank from an earlier round cannot satisfy the checks.
    MurmelinProcessor processor;
    const juce::File file = folder.file().getChildFile(name);
    write_fixture(file, format, 44100, 1, voice);
    // The engine runs at 48000 Hz while the file has 44100, so the import also has to cope with
    // differing rates.
    processor.prepareToPlay(48000, 512);
    const auto imported = processor.importAudioFile(file);
    ASSERT_TRUE(imported.has_value()) << name << ": " << imported.error().text();
    // The name is already set when the import returns, before the wait for the analysis.
    EXPECT_EQ(processor.getInstrumentName(), "Evening Song") << name;
    (void)test_support::eventually([&] { return processor.getStatus().state != 2; }, std::chrono::seconds(120),
                                   std::chrono::milliseconds(5));
    // The wait ends once the state leaves 2. Its result is dropped because a timeout leaves the
    // state at 2 and fails here.
    EXPECT_EQ(processor.getStatus().state, 3u) << name;
    EXPECT_FALSE(processor.getKeyMap().empty()) << name;
  }
}

}  // namespace
}  // namespace brindlex::murmelin
