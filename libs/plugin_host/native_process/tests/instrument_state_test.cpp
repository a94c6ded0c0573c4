/*
 * Checks how a plugin's saved state becomes a JSON object and is read back, with its bytes carried
 * as block texts. Records from record_with go through native_state_to_var, and the result is
 * compared member by member or handed to native_state_from_var. The refusal cases mostly change
 * one member of an accepted object, so that a refusal can be laid to that member. Block texts are
 * also tested alone, because identities, favorites and state are written in that form.
 */
#include "brindlex/plugin_host/native_process/instrument_state.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brindlex::plugin_host::native_process {
namespace {

// The standard fixes the sequence of std::mt19937, so a seed gives the same bytes on each run.
// Random bytes hardly shrink under zlib, which the raw and refused cases below depend on.
Bytes random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

NativeInstrumentState record_with(Bytes plugin_state) {
  NativeInstrumentState state;
  state.format = 1;
  state.bundle_path = "/plugins/Synth.vst3";
  state.plugin_id = "synth";
  state.plugin_name = "Synth";
  state.plugin_version = "1.2";
  state.plugin_state = std::move(plugin_state);
  state.bridge_identities = {1, 2, 3};
  state.preset_favorites = {};
  return state;
}

TEST(InstrumentState, RoundTripsRawOrCompressedAtTheBounds) {
  struct Case {
    const char* name;
    Bytes plugin_state;
    bool sent;
    bool compressed;
  };
  // The bound lies at 256 KiB: 262,144 equal bytes stay raw and one more is compressed, while
  // random bytes of that size stay raw. The limit on sending falls on the written form, since 9
  // MiB of zeros pass and 9 MiB of random bytes do not.
  const Case cases[] = {
      {"empty", {}, true, false},
      {"262,144 compressible bytes, raw", Bytes(262'144, 7), true, false},
      {"262,145 compressible bytes, compressed", Bytes(262'145, 7), true, true},
      {"262,145 random bytes, raw", random_bytes(262'145, 1), true, false},
      {"5 MiB random, raw", random_bytes(5 << 20, 2), true, false},
      {"9 MiB random, refused", random_bytes(9 << 20, 3), false, false},
      {"9 MiB compressible, compressed", Bytes(9 << 20, 0), true, true},
  };
  for (const auto& test : cases) {
    const auto record = record_with(test.plugin_state);
    auto object = native_state_to_var(record);
    ASSERT_EQ(object.has_value(), test.sent) << test.name;
    if (!object) continue;
    EXPECT_EQ(object->find("state_encoding") != nullptr, test.compressed) << test.name;
    auto decoded = native_state_from_var(*object);
    ASSERT_TRUE(decoded) << test.name;
    auto expected = record;
    // The object has no member for private_editor, and a record read back has it set, so the
    // expected copy needs it before whole records are compared.
    expected.private_editor = true;
    EXPECT_TRUE(*decoded == expected) << test.name;
  }
}

TEST(InstrumentState, TheObjectsPropertiesAndChecksum) {
  auto object = native_state_to_var(record_with(Bytes(300'000, 9)));
  ASSERT_TRUE(object);
  std::vector<std::string> keys;
  for (const auto& member : *object->if_object()) keys.push_back(member.key);
  // Compares the order as well as the names. The last three keys belong to a compressed state; a
  // raw one ends at "state".
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "path", "id", "name", "version", "identities", "favorites",
                                            "state", "state_encoding", "state_bytes", "state_checksum"}));
  EXPECT_EQ(*object->find("format"), json::Value("vst3"));
  // Counts the bytes before compression, not the length of the zlib stream.
  EXPECT_EQ(*object->find("state_bytes"), json::Value(300'000));
  // The checksum is also taken over the uncompressed bytes and written in lower-case hex without
  // leading zeros. 64 bits need at most 16 digits, and the 17th char holds the terminator.
  EXPECT_EQ(*object->find("state_checksum"), json::Value([] {
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(fnv1a_64(Bytes(300'000, 9))));
    return std::string(text);
  }()));
  // The check above uses fnv1a_64 on its expected side and would follow a changed hash. These
  // known FNV-1a values, for no bytes and for one, pin the algorithm itself.
  EXPECT_EQ(fnv1a_64({}), 0xcbf29ce484222325ULL);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(fnv1a_64(a), 0xaf63dc4c8601ec8cULL);
  EXPECT_FALSE(native_state_to_var(NativeInstrumentState{})) << "no bundle path";
}

TEST(InstrumentState, ASmallStateIsWrittenRawInTheProtocolsOrder) {
  auto object = native_state_to_var(record_with({1, 2, 3}));
  ASSERT_TRUE(object);
  EXPECT_EQ(json::value_to_json(*object, json::kPluginRules, json::KeyOrder::as_stored),
            "{\"format\":\"vst3\",\"path\":\"/plugins/Synth.vst3\",\"id\":\"synth\",\"name\":\"Synth\","
            "\"version\":\"1.2\",\"identities\":\"" + native_block_to_text(Bytes{1, 2, 3}) +
                "\",\"favorites\":\"0.\",\"state\":\"" + native_block_to_text(Bytes{1, 2, 3}) + "\"}");
  // Members a raw state does not use are not looked at.
  json::Value extra = *object;
  extra.set("state_bytes", "many");
  extra.set("state_checksum", 7);
  extra.set("later", json::Value::array());
  auto read = native_state_from_var(extra);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->plugin_state, (Bytes{1, 2, 3}));
}

TEST(InstrumentState, RefusesWhatIsWrongAndLeavesNothingHalfDecoded) {
  // 300,000 equal bytes are over the raw bound, so this object is compressed and its state_bytes
  // and state_checksum are really checked.
  const auto good = *native_state_to_var(record_with(Bytes(300'000, 9)));
  const auto changed = [&good](std::string_view key, json::Value value) {
    json::Value copy = good;
    copy.set(key, std::move(value));
    return copy;
  };
  const std::string checksum = *good.find("state_checksum")->if_string();
  // The checksum is compared as text, so capitals are refused. The case needs at least one letter
  // among the digits, or upper would equal the accepted checksum.
  std::string upper = checksum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A stream with bytes after its end.
  Bytes stream = *native_block_from_text(*good.find("state"), kMaxStateTextBytes);
  stream.push_back(0);
  struct Case {
    const char* name;
    json::Value object;
  };
  const Case cases[] = {
      {"a wrong checksum", changed("state_checksum", "1234")},
      {"the checksum in capitals", changed("state_checksum", upper)},
      {"one byte fewer than the stream holds", changed("state_bytes", 299'999)},
      {"one byte more than the stream holds", changed("state_bytes", 300'001)},
      {"state_bytes of 0", changed("state_bytes", 0)},
      {"trailing bytes after the zlib stream", changed("state", native_block_to_text(stream))},
      {"an unknown encoding", changed("state_encoding", "gzip")},
      {"format CLAP", changed("format", "CLAP")},
      {"an empty path", changed("path", "")},
      {"a number for a name", changed("name", 5)},
      {"identities as no block", changed("identities", "3.AB")},
      {"not an object", json::Value::array()},
      {"a null encoding", changed("state_encoding", nullptr)},
      {"a text for state_bytes", changed("state_bytes", "300000")},
      {"no checksum", changed("state_checksum", 5)},
  };
  for (const auto& test : cases) EXPECT_FALSE(native_state_from_var(test.object)) << test.name;
}

TEST(InstrumentState, BlockTexts) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // A block text is a decimal byte count, a dot, and characters of six bits each, exactly as many
  // as the count needs: 3 bytes are 24 bits and take 4 characters, 1 byte takes 2, and 12 bytes
  // would take 16.
  const Case cases[] = {
      {"0.", true},          {"12.ABC", false}, {"+3.ABCD", false}, {"ABCD", false},
      {"3.ABCD", true},      {"3.AB*D", false}, {"1.AB", true},     {"12345678901.A", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(native_block_from_text(json::Value(test.text), 1 << 20).has_value(), test.accepted) << test.text;
  }
  EXPECT_FALSE(native_block_from_text(json::Value(5), 100));
  EXPECT_FALSE(native_block_from_text(json::Value("3.ABCD"), 2)) << "over the limit";
  // Sizes 0 to 5 meet each remainder of a division by three, where the last character is filled
  // differently. The size is passed as the limit too, so a block exactly at its limit must be
  // accepted.
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 100, 1001}) {
    const auto bytes = random_bytes(size, static_cast<unsigned>(size));
    const auto text = native_block_to_text(bytes);
    EXPECT_EQ(native_block_from_text(json::Value(text), size), bytes) << text;
  }
  // Bits are taken from the low end: the lower six of 0xff give '+', and the two left over give
  // 'C'.
  EXPECT_EQ(native_block_to_text(Bytes{0xff}), "1.+C");
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
