// The plugin state blob and the instrument file: their bytes, every refusal, and the messages.
#include <gtest/gtest.h>

#include "brindlex/murmelin/plugin_state.hpp"
#include "brindlex/test_support/resource_limits.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::murmelin {
namespace {

// The smallest tree these tests need to pass the reader: the root name, an instrument name and two
// PARAM children. Each call builds a fresh, equal tree, so a test can compare a tree read back
// with a new one.
juce::XmlElement state_tree() {
  juce::XmlElement root("MurmelinState");
  root.setAttribute("instrument_name", "Choir");
  for (const char* id : {"attack_ms", "decay_ms"}) {
    // The root owns the child it creates, so the pointer is only borrowed and goes with the root.
    auto* param = root.createNewChildElement("PARAM");
    param->setAttribute("id", id);
    param->setAttribute("value", 5.0);
  }
  return root;
}

// Eight bytes that the blob must hand back unchanged. The blob tests compare them as plain bytes,
// and no engine is asked to load them.
std::vector<std::uint8_t> engine_bytes() { return std::vector<std::uint8_t>{'M', 'L', 'B', '1', 2, 0, 0, 0}; }

TEST(PluginState, RoundTripsTheTreeAndTheEngineBlock) {
  const std::vector<std::uint8_t> blob = write_plugin_state(state_tree(), engine_bytes());
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "MLS1");
  const auto state = read_plugin_state(blob);
  ASSERT_TRUE(state.has_value());
  // The tree is compared as XML text, which covers its attributes and children; comparing the
  // pointers would say nothing about content.
  EXPECT_EQ(state->tree->toString(), state_tree().toString());
  EXPECT_EQ(state->tree->getStringAttribute("instrument_name"), "Choir");
  EXPECT_EQ(state->engine_block, engine_bytes());
  // Having no bank is a valid state: an empty engine block must read back as present but empty,
  // not as a refusal.
  const auto without_bank = read_plugin_state(write_plugin_state(state_tree(), {}));
  ASSERT_TRUE(without_bank.has_value());
  EXPECT_TRUE(without_bank->engine_block.empty());
}

TEST(PluginState, RefusesWhatIsOutOfPlace) {
  const std::vector<std::uint8_t> good = write_plugin_state(state_tree(), engine_bytes());
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  // Drops the last engine byte and leaves the header alone, so the length it announces is one more
  // than what follows.
  std::vector<std::uint8_t> short_engine(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> bad_version = good;
  bad_version[4] = 2;
  juce::XmlElement foreign("SomethingElse");
  juce::MemoryBlock empty_parameters;
  // A parameter block past 1 MiB, and one nested far deeper than any tree of ours.
  juce::XmlElement wide("MurmelinState");
  // The name alone is 1 << 20 = 1,048,576 characters, so the tag and attribute around it push the
  // block past 1 MiB.
  wide.setAttribute("instrument_name", juce::String::repeatedString("x", 1 << 20));
  juce::String deep_text;
  for (int i = 0; i < 5000; ++i) deep_text << "<a>";
  juce::MemoryBlock deep;
  // Builds JUCE's binary XML form by hand: a four-byte mark, a four-byte length, then the text.
  // That way the nested text reaches the reader as it stands, without a tree of that depth being
  // built here.
  deep.append("VC2!", 4);
  // The length counts the closing null, which the append below copies too: 5000 * 3 + 1 = 15,001.
  // The whole block is 15,009 bytes, far below 1 MiB, so the size limit cannot be what refuses it.
  const auto length = static_cast<std::uint32_t>(deep_text.getNumBytesAsUTF8() + 1);
  deep.append(&length, 4);
  deep.append(deep_text.toRawUTF8(), length);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases{
      {"24 bytes", write_plugin_state(empty_parameters, {})},
      {"a byte after the engine block", trailing},
      {"an engine block cut short", short_engine},
      {"another version", bad_version},
      {"a foreign root", write_plugin_state(foreign, {})},
      {"a parameter block over 1 MiB", write_plugin_state(wide, {})},
      {"a deeply nested parameter block", write_plugin_state(deep, {})},
  };
  for (const auto& [name, blob] : cases) EXPECT_FALSE(read_plugin_state(blob).has_value()) << name;
  // With both blocks empty only the header is left, which fixes its size at 24 bytes.
  EXPECT_EQ(write_plugin_state(empty_parameters, {}).size(), 24u);
}

TEST(InstrumentName, IsTrimmedMadeLegalAndNeverEmpty) {
  // Outer spaces are trimmed and illegal characters are dropped, not replaced, so the letters
  // close up.
  EXPECT_EQ(sanitiseInstrumentName("  a/b:c  "), "abc");
  EXPECT_EQ(sanitiseInstrumentName(""), "Murmelin Instrument");
  // Every character here is illegal, so the name becomes empty only after cleaning; the default
  // has to be chosen after that step.
  EXPECT_EQ(sanitiseInstrumentName("\"#@,;:<>*^|?\\/"), "Murmelin Instrument");
  EXPECT_EQ(sanitiseInstrumentName(juce::String::repeatedString("n", 200)).length(), 80);
}

TEST(InstrumentFile, TheCrcIsTheStandardOne) {
  const std::string check = "123456789";
  // 0xCBF43926 is the published check value of CRC-32 for these nine digits.
  EXPECT_EQ(computeCrc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);
}

struct FileCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> change;
  const char* error;  // empty: loads
};

// Recomputes the checksum over everything from byte 24, name and payload alike, and stores it
// lowest byte first in bytes 20 to 23: 0xCBF43926 would become 26 39 F4 CB. A case that changes
// those bytes calls this to get past the integrity check and reach a later rule. The input must
// hold at least 24 bytes.
void fix_crc(std::vector<std::uint8_t>& bytes) {
  const std::uint32_t crc = computeCrc32(std::span(bytes).subspan(24));
  for (int i = 0; i < 4; ++i) bytes[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

TEST(InstrumentFile, ParsingRefusesWithTheEditorsMessages) {
  const std::vector<std::uint8_t> state = write_plugin_state(state_tree(), engine_bytes());
  const std::vector<std::uint8_t> good = build_instrument_file("Choir", state);
  const char* integrity = "The instrument file failed its integrity check.";
  const char* damaged = "The instrument file is damaged or incomplete.";
  // The checksum starts at byte 24, so edits to the header fields need no fix_crc. Name length 300
  // is 0x012C, hence 0x2C then 1. A payload of 23 is one less than the smallest state. Cutting a
  // byte leaves the checksum stale yet must report damage, so lengths are checked before the
  // checksum. Appended bytes are tolerated up to a limit and stay out of the parsed state.
  const std::vector<FileCase> cases{
      {"as written", [](auto&) {}, ""},
      {"a flipped payload byte", [](auto& b) { b[40] ^= 1; }, integrity},
      {"a flipped name byte", [](auto& b) { b[24] ^= 1; }, integrity},
      {"a flipped CRC byte", [](auto& b) { b[21] ^= 1; }, integrity},
      {"name length 300", [](auto& b) { b[8] = 0x2C; b[9] = 1; }, damaged},
      {"payload shorter than a state", [](auto& b) { b[12] = 23; b[13] = 0; }, damaged},
      {"wrong magic", [](auto& b) { b[3] = '2'; }, "This instrument uses an unsupported format."},
      {"version 2", [](auto& b) { b[4] = 2; }, "This instrument uses an unsupported format."},
      {"cut short", [](auto& b) { b.pop_back(); }, damaged},
      {"1,048,608 bytes appended", [](auto& b) { b.resize(b.size() + 1048608, 7); fix_crc(b); }, ""},
      {"one byte more", [](auto& b) { b.resize(b.size() + 1048609, 7); fix_crc(b); }, damaged},
      {"shorter than a header", [](auto& b) { b.resize(23); }, "This is not a valid Murmelin instrument."},
  };
  for (const FileCase& c : cases) {
    // Each case changes its own copy, so no edit carries over to the next.
    std::vector<std::uint8_t> bytes = good;
    c.change(bytes);
    const auto parsed = parse_instrument_file(bytes);
    if (std::string(c.error).empty()) {
      // The streamed error is evaluated only when the assertion fails, so it is not asked of a
      // successful result.
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      EXPECT_EQ(parsed->name, "Choir");
      EXPECT_EQ(parsed->state, state);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
  // The builder cuts the name to 255, not to the 80 that sanitiseInstrumentName allows; byte 8
  // holds the low byte of that length.
  const std::vector<std::uint8_t> long_name = build_instrument_file(juce::String::repeatedString("m", 300), state);
  EXPECT_EQ(long_name[8], 255);
  EXPECT_EQ(parse_instrument_file(long_name)->name.length(), 255);
}

TEST(InstrumentFile, SavesBesideTheTargetAndNeverOverAnotherInstrument) {
  test_support::TemporaryFolder folder;
  const juce::File base(juce::String(folder.path().string()));
  const std::vector<std::uint8_t> state = write_plugin_state(state_tree(), engine_bytes());
  ASSERT_TRUE(write_instrument_file(base.getChildFile("voice.wav"), "Choir", state).has_value());
  EXPECT_TRUE(base.getChildFile("voice.mmz").existsAsFile());
  EXPECT_FALSE(base.getChildFile("voice.wav").exists());
  const auto read = read_instrument_file(base.getChildFile("voice.mmz"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->state, state);
  // A second save aimed at voice.wav would replace voice.mmz: refused, and the instrument stays.
  const juce::int64 size = base.getChildFile("voice.mmz").getSize();
  const auto again = write_instrument_file(base.getChildFile("voice.wav"), "Other", write_plugin_state(state_tree(), {}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Could not write the instrument file.");
  EXPECT_EQ(base.getChildFile("voice.mmz").getSize(), size);
  // Saving to the instrument itself replaces it; the case of the extension is kept.
  ASSERT_TRUE(write_instrument_file(base.getChildFile("voice.mmz"), "Other", state).has_value());
  EXPECT_EQ(read_instrument_file(base.getChildFile("voice.mmz"))->name, "Other");
  EXPECT_EQ(instrument_file_target(base.getChildFile("voice.MMZ")).getFileName(), "voice.MMZ");
  // A state with no bytes is refused as well, under the same message as one that is too large.
  EXPECT_EQ(write_instrument_file(base.getChildFile("x.mmz"), "X", {}).error(), "The instrument is too large to save.");
  // A missing file, a folder and an empty path all give the same answer as a file of the wrong
  // kind.
  for (const juce::File& missing : {base.getChildFile("missing.mmz"), base, juce::File()}) {
    EXPECT_EQ(read_instrument_file(missing).error(), "This is not a valid Murmelin instrument.");
  }
}

// A disk that fills up part-way through the save: the editor's words, and the instrument saved
// before stays whole with nothing half-written beside it.
TEST(InstrumentFile, AFullDiskKeepsThePreviousInstrument) {
  test_support::TemporaryFolder folder;
  const juce::File target(juce::String((folder.path() / "voice.mmz").string()));
  ASSERT_TRUE(write_instrument_file(target, "Choir", write_plugin_state(state_tree(), engine_bytes())).has_value());
  // Keeps the whole content, since a partly overwritten file could still have the right size.
  const std::string before = test_support::file_content(folder.path() / "voice.mmz");
  std::vector<std::uint8_t> bank = engine_bytes();
  bank.resize(65536, 7);
  const std::vector<std::uint8_t> large = write_plugin_state(state_tree(), bank);
  // The allowance is the old file's size plus 64, while the new bank alone is 65,536 bytes, so the
  // save cannot finish.
  EXPECT_EQ(test_support::save_on_full_disk(before.size() + 64,
                                            [&] {
                                              auto written = write_instrument_file(target, "Other", large);
                                              // Success comes back as an empty string, so a save
                                              // that wrongly succeeds fails the comparison.
                                              return written ? std::string() : written.error().toStdString();
                                            }),
            "Could not write the instrument file.");
  EXPECT_EQ(test_support::file_content(folder.path() / "voice.mmz"), before);
  // Counts the folder's entries: exactly one means that only voice.mmz is there and no temporary
  // file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1)
      << "a half-written file was left behind";
}

}  // namespace
}  // namespace brindlex::murmelin
