/*
 * Covers small files that hold either a preset identity record (a stamp, an optional key and a
 * local number) or a single sound-tag number. Decoding settles only shape and integer range;
 * preset_identity_record_trusted decides separately whether a record may be used, by comparing
 * stamps and checking key and local. Readers take a folder and a name and give no value for a
 * missing, malformed or oversized file, while the writer reports nothing when it fails.
 */
#include "brindlex/plugin_host/presets/preset_identity_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using test_support::file_content;
using test_support::TemporaryFolder;
using test_support::write_file_content;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Cuts the position off so that the tables need not count columns. If the marker is absent, find
// gives npos and the whole text is kept.
std::string without_position(const json::DecodeError& error) {
  const auto text = error.text();
  return text.substr(0, text.find(" at line "));
}

TEST(PresetIdentityRecord, DecodesEveryAcceptedForm) {
  const PresetIdentityRecord keyless{{1, 2}, std::nullopt, 0};
  // 18446744073709551615 is 2^64 - 1, the largest u64, so reading and writing must both keep full
  // integer precision.
  const PresetIdentityRecord keyed{{18446744073709551615U, 0}, kKey, 5};
  // A missing key and an explicit null both mean no key, unknown fields are skipped with all they
  // contain, and an array is read by position as stamp, key, local.
  const std::vector<std::pair<std::string, PresetIdentityRecord>> cases = {
      {R"({"stamp":[1,2],"local":0})", keyless},
      {R"({"stamp":[1,2],"key":null,"local":0})", keyless},
      {R"({"local":0,"x":{"y":[1,{"z":null}]},"stamp":[1,2]})", keyless},
      {"[[1,2],null,0]\n\t ", keyless},
      {R"({"stamp":[18446744073709551615,0],"key":")" + kKey + R"(","local":5})", keyed},
      {R"({"stamp":[1,2],"key":"\u0041b","local":63})", {{1, 2}, "Ab", 63}},  // the decoder checks no digits
  };
  for (const auto& [text, expected] : cases) {
    const auto decoded = preset_identity_record_from_json(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, expected) << text;
  }
  // Reading allows several forms but writing has one: fixed order, no spaces, and null written out
  // when there is no key.
  EXPECT_EQ(preset_identity_record_to_json(keyless), R"({"stamp":[1,2],"key":null,"local":0})");
  EXPECT_EQ(preset_identity_record_to_json(keyed), R"({"stamp":[18446744073709551615,0],"key":")" + kKey + R"(","local":5})");
}

TEST(PresetIdentityRecord, RefusesWhatIsNotARecord) {
  // The stamp must be exactly two integers: too few is a length error, while a third value shows
  // up as trailing characters. For local only the u8 range is enforced here; the narrower rule on
  // its bits belongs to preset_identity_record_trusted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"stamp":[1],"local":0})", "invalid length 1, expected a tuple of size 2"},
      {R"({"stamp":[],"local":0})", "invalid length 0, expected a tuple of size 2"},
      {R"({"stamp":[1,2,3],"local":0})", "trailing characters"},
      {R"({"stamp":[-1,2],"local":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"stamp":[1,2.5],"local":0})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"stamp":[1,"2"],"local":0})", "invalid type: string \"2\", expected u64"},
      {R"({"stamp":{"bytes":1},"local":0})", "invalid type: map, expected a tuple of size 2"},
      {R"({"stamp":[1,2]})", "missing field `local`"},
      {R"({"local":0})", "missing field `stamp`"},
      {R"({"stamp":[1,2],"local":256})", "invalid value: integer `256`, expected u8"},
      {R"({"stamp":[1,2],"local":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"stamp":[1,2],"local":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"stamp":[1,2],"key":7,"local":0})", "invalid type: integer `7`, expected a string"},
      {R"({"stamp":[1,2],"local":0,"local":0})", "duplicate field `local`"},
      {"[[1,2],null]", "invalid length 2, expected struct Record with 3 elements"},
      {R"({"stamp":[1,2],"local":0} {})", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = preset_identity_record_from_json(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(without_position(decoded.error()), message) << text;
  }
}

TEST(SoundTagsValue, IsOneIntegerWithWhiteSpaceAround) {
  EXPECT_EQ(sound_tags_value_from_json("7\n"), 7);
  EXPECT_EQ(sound_tags_value_from_json(" 255 "), 255);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"7 8", "trailing characters"},
      {"\"7\"", "invalid type: string \"7\", expected u8"},
      {"7.0", "invalid type: floating point `7.0`, expected u8"},
      {"256", "invalid value: integer `256`, expected u8"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, message] : refused) {
    const auto decoded = sound_tags_value_from_json(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(without_position(decoded.error()), message) << text;
  }
}

TEST(PresetIdentityRecord, IsWrittenAndReadThroughTheRecordsFolder) {
  TemporaryFolder folder;
  const auto index = folder.path() / "preset-index-v2";
  // The second stamp value needs more than the 53 bits a double holds exactly, so it would be
  // altered if it passed through floating point.
  const PresetIdentityRecord record{{4096, 1700000000123456789}, kKey, 6};
  // The records folder does not exist yet, so the write has to create it. The writer takes the
  // full path, whereas the reader below gets the folder above and adds records itself.
  preset_identity_record_write(index / "records" / "preset-1", record);
  EXPECT_EQ(file_content(index / "records" / "preset-1"),
            R"({"stamp":[4096,1700000000123456789],"key":")" + kKey + R"(","local":6})");
  EXPECT_EQ(preset_identity_record_read(index, "preset-1"), record);
  // Replaced whole, no temporary file left beside it.
  preset_identity_record_write(index / "records" / "preset-1", {{0, 0}, std::nullopt, 1});
  EXPECT_EQ(preset_identity_record_read(index, "preset-1"), (PresetIdentityRecord{{0, 0}, std::nullopt, 1}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(index / "records"), std::filesystem::directory_iterator()), 1);

  EXPECT_FALSE(preset_identity_record_read(index, "absent").has_value());
  // local is missing here: a file that exists but does not decode gives no value, the same as no
  // file.
  write_file_content(index / "records" / "broken", R"({"stamp":[1,2]})");
  EXPECT_FALSE(preset_identity_record_read(index, "broken").has_value());
  std::filesystem::create_directory(index / "records" / "folder");
  EXPECT_FALSE(preset_identity_record_read(index, "folder").has_value());
  // A name that would lead out of the folder is never joined to it.
  write_file_content(index / "outside", R"({"stamp":[1,2],"local":0})");
  // The file written above is a valid record, so if ../outside were joined and opened it would be
  // found and this expectation would fail.
  for (const std::string name : {"../outside", "", ".", ".."}) {
    EXPECT_FALSE(preset_identity_record_read(index, name).has_value()) << name;
  }
  // A target whose folder cannot be made is left alone, and nothing is reported.
  write_file_content(folder.path() / "file", "x");
  preset_identity_record_write(folder.path() / "file" / "records" / "r", record);
  EXPECT_EQ(file_content(folder.path() / "file"), "x");
}

// Files of 2,048 bytes are read; one byte more and they count as absent, valid or not.
TEST(PresetIdentityRecord, FilesAbove2048BytesAreAbsent) {
  TemporaryFolder folder;
  // Spaces after a JSON value are allowed, so padding changes the size and leaves the content
  // valid; the 2049-byte files can fail only for their size.
  const auto padded = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  std::filesystem::create_directories(folder.path() / "records");
  std::filesystem::create_directories(folder.path() / "received");
  write_file_content(folder.path() / "records" / "fits", padded(R"({"stamp":[1,2],"local":0})", 2048));
  write_file_content(folder.path() / "records" / "over", padded(R"({"stamp":[1,2],"local":0})", 2049));
  write_file_content(folder.path() / "received" / "fits", padded("7", 2048));
  write_file_content(folder.path() / "received" / "over", padded("7", 2049));
  EXPECT_TRUE(preset_identity_record_read(folder.path(), "fits").has_value());
  EXPECT_FALSE(preset_identity_record_read(folder.path(), "over").has_value());
  EXPECT_EQ(sound_tags_value_read(folder.path(), SoundTagsFolder::received, "fits"), 7);
  EXPECT_FALSE(sound_tags_value_read(folder.path(), SoundTagsFolder::received, "over").has_value());
}

TEST(SoundTagsValue, IsReadFromReceivedOrSent) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder.path() / "received");
  std::filesystem::create_directories(folder.path() / "sent");
  write_file_content(folder.path() / "received" / kKey, "7\n");
  write_file_content(folder.path() / "sent" / kKey, "\"7\"");
  EXPECT_EQ(sound_tags_value_read(folder.path(), SoundTagsFolder::received, kKey), 7);
  EXPECT_FALSE(sound_tags_value_read(folder.path(), SoundTagsFolder::sent, kKey).has_value());
  // This path leads back to the file that was just read successfully, so it is the form of the
  // name that gets it refused.
  EXPECT_FALSE(sound_tags_value_read(folder.path(), SoundTagsFolder::received, "../received/" + kKey).has_value());
  // A link in the folder is not followed, whatever it leads to.
  std::filesystem::remove(folder.path() / "received" / kKey);
  std::filesystem::create_symlink(folder.path() / "sent" / kKey, folder.path() / "received" / kKey);
  // The link's target now holds a valid 7. Were the link followed, the read from received would
  // succeed; the last expectation shows that the target itself is readable.
  write_file_content(folder.path() / "sent" / kKey, "7");
  EXPECT_FALSE(sound_tags_value_read(folder.path(), SoundTagsFolder::received, kKey).has_value());
  EXPECT_EQ(sound_tags_value_read(folder.path(), SoundTagsFolder::sent, kKey), 7);
}

TEST(PresetIdentityRecord, IsTrustedOnlyForTheSameFileAndValidValues) {
  const PresetIdentityStamp stamp{100, 200};
  std::string upper = kKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string lower = kKey;
  // One digit too few, one too many, and one wrong digit at the right length, each made from the
  // good key so that nothing else differs.
  const std::string short_key = kKey.substr(1);
  const std::string long_key = kKey + "0";
  const std::string not_hex = "g" + kKey.substr(1);
  struct Case {
    const char* name;
    PresetIdentityStamp stamp;
    const std::string* key;  // none when null
    std::uint8_t local;
    const std::string* trusted_key;  // the key when trusted
    bool trusted;
  };
  // local is judged as pairs of bits within six bits. 5 is 00 01 01 and passes; 3 is 00 00 11, a
  // pair with both bits set, and 64 sets a seventh bit, so both are refused. A single bad key or
  // local rejects the whole record, even when the stamp matches.
  const Case cases[] = {
      {"matching", stamp, &lower, 5, &lower, true},
      {"no key", stamp, nullptr, 0, nullptr, true},
      {"upper-case key, read in lower case", stamp, &upper, 0, &lower, true},
      {"another size", {101, 200}, &lower, 0, nullptr, false},
      {"another time", {100, 201}, &lower, 0, nullptr, false},
      {"a 2-bit group of 3", stamp, &lower, 3, nullptr, false},
      {"local 64", stamp, &lower, 64, nullptr, false},
      {"63-digit key", stamp, &short_key, 0, nullptr, false},
      {"65-digit key", stamp, &long_key, 0, nullptr, false},
      {"a digit outside hexadecimal", stamp, &not_hex, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    // A null key pointer leaves the record without a key, which is no fault: such a record is
    // still accepted, as the second row requires.
    PresetIdentityRecord record{c.stamp, std::nullopt, c.local};
    if (c.key != nullptr) record.key = *c.key;
    const auto trusted = preset_identity_record_trusted(record, stamp);
    ASSERT_EQ(trusted.has_value(), c.trusted) << c.name;
    if (!trusted) continue;
    EXPECT_EQ(trusted->key.has_value(), c.trusted_key != nullptr) << c.name;
    if (c.trusted_key != nullptr) {
      // For the upper-case row this compares with the lower-case key, so the returned key is
      // normalised and may differ from the one in the record.
      EXPECT_EQ(trusted->key, *c.trusted_key) << c.name;
    }
    EXPECT_EQ(trusted->local, c.local) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
