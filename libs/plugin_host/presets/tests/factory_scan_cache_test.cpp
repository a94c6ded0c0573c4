/*
 * Tests the cache that spares a factory scan from parsing unchanged presets again: its JSON form,
 * the name of its file and its life on disk. A handle goes through one round per scan. Loading
 * fills it from the file, taking gives back a record whose size and time still match, recording
 * notes what the scan met, and saving writes the recorded entries. A cache that is missing or
 * unreadable only costs a new parse, so loading then yields an empty cache and no error.
 */
#include "brindlex/plugin_host/presets/factory_scan_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using plugin_bridge::PresetMetadata;
using test_support::file_content;
using test_support::TemporaryFolder;
using test_support::write_file_content;

// 2^128 - 1 and 2^64 - 1, the largest values of the two number fields, kept as text to be spliced
// into JSON.
const std::string kMaxU128 = "340282366920938463463374607431768211455";
const std::string kMaxU64 = "18446744073709551615";

// Wraps one record as the sole entry, under the name `p`, so that a case only has to spell out the
// record.
std::string cache_of(std::string_view record) { return R"({"p":)" + std::string(record) + "}"; }

TEST(FactoryScanCache, DecodesEveryAcceptedForm) {
  const PresetMetadata bass{{"Bass"}, "", "Factory", 5};
  struct Case {
    const char* name;
    std::string text;
    FactoryScanCache expected;
  };
  // A record may be an object with its keys in any order, or an array of bytes, modified and
  // metadata in that order. Metadata that is absent from the object reads the same as null, and
  // unknown keys of a record are skipped whatever they hold.
  const std::vector<Case> cases = {
      {"empty object", "{}\n ", {}},
      {"no metadata", cache_of(R"({"bytes":1,"modified":2})"), {{"p", {1, 2, std::nullopt}}}},
      {"null metadata", cache_of(R"({"modified":2,"metadata":null,"bytes":1})"), {{"p", {1, 2, std::nullopt}}}},
      {"metadata", cache_of(R"({"bytes":1,"modified":2,"metadata":{"tags":["Bass"],"creator":"","folder":"Factory","sound_tags":5}})"),
       {{"p", {1, 2, bass}}}},
      {"unknown key of any value", cache_of(R"({"x":[{"y":[1,{}]}],"bytes":1,"modified":2,"z":"w"})"),
       {{"p", {1, 2, std::nullopt}}}},
      {"largest values", cache_of(R"({"bytes":)" + kMaxU64 + R"(,"modified":)" + kMaxU128 + "}"),
       {{"p", {~std::uint64_t{0}, ~json::UInt128{0}, std::nullopt}}}},
      {"modified zero and white space", cache_of(R"({"bytes":0,"modified": 0 ,"metadata":null})"), {{"p", {0, 0, std::nullopt}}}},
      {"array form", cache_of("[1,2,null]"), {{"p", {1, 2, std::nullopt}}}},
      {"any member name, the later of two kept", R"({"a b":[1,2,null],"":[3,4,null],"a b":[5,6,null]})",
       {{"a b", {5, 6, std::nullopt}}, {"", {3, 4, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    const auto decoded = factory_scan_cache_from_json(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

TEST(FactoryScanCache, RefusesWhatIsNotACache) {
  // The two numbers fail differently. The modified time is read digit by digit, so 2.5 stops after
  // the 2 and the point is reported as a missing comma or brace. The byte count is read as a
  // general JSON number first, so 1.5 is reported by its type, and 2^64 turns into a floating
  // point value. Metadata is stricter than the record around it and refuses unknown fields. The
  // array form needs all three elements, though the object form may leave metadata out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {cache_of(R"({"bytes":1,"modified":2,"metadata":{"tags":[],"creator":"","folder":"","x":1}})"),
       "unknown field `x`, expected one of `tags`, `creator`, `folder`, `sound_tags`"},
      {cache_of(R"({"bytes":1,"modified":2.5})"), "expected `,` or `}`"},
      {cache_of(R"({"bytes":1,"modified":2e3})"), "expected `,` or `}`"},
      {cache_of("[1,2.0,null]"), "expected `,` or `]`"},
      {cache_of(R"({"bytes":1,"modified":-2})"), "number out of range"},
      {cache_of(R"({"bytes":1,"modified":"2"})"), "invalid number"},
      {cache_of(R"({"bytes":1,"modified":null})"), "invalid number"},
      {cache_of(R"({"bytes":1,"modified":true})"), "invalid number"},
      {cache_of(R"({"bytes":1,"modified":02})"), "invalid number"},
      {cache_of(R"({"bytes":1,"modified":340282366920938463463374607431768211456})"), "number out of range"},
      {cache_of(R"({"bytes":18446744073709551616,"modified":2})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {cache_of(R"({"bytes":-1,"modified":2})"), "invalid value: integer `-1`, expected u64"},
      {cache_of(R"({"bytes":1.5,"modified":2})"), "invalid type: floating point `1.5`, expected u64"},
      {cache_of(R"({"bytes":"1","modified":2})"), "invalid type: string \"1\", expected u64"},
      {cache_of(R"({"bytes":1,"bytes":1,"modified":2})"), "duplicate field `bytes`"},
      {cache_of(R"({"bytes":1,"metadata":null})"), "missing field `modified`"},
      {cache_of(R"({"modified":1})"), "missing field `bytes`"},
      {cache_of("[1,2]"), "invalid length 2, expected struct Record with 3 elements"},
      {cache_of("[1,2,null,4]"), "trailing characters"},
      {cache_of("[1,2,7]"), "invalid type: integer `7`, expected struct PresetMetadata"},
      {"[]", "invalid type: sequence, expected a map"},
      {"{} {}", "trailing characters"},
      {cache_of("[1,2,null]") + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = factory_scan_cache_from_json(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    const auto shown = decoded.error().text();
    // The position at the end of the message is cut off. If there is none, find gives npos and
    // substr keeps the whole text.
    EXPECT_EQ(shown.substr(0, shown.find(" at line ")), message) << text;
  }
}

TEST(FactoryScanCache, WritesCompactlyInNameOrder) {
  const FactoryScanCache cache = {
      {"b", {7, ~json::UInt128{0}, PresetMetadata{{"Bass", "Warm"}, "Ann", "Factory/Bass", 5}}},
      {"a", {0, 0, std::nullopt}},
      {"ab", {1, 1700000000123456789, PresetMetadata{{}, "", "", 0}}},
  };
  // The names come out as a, ab, b, although the list above starts with b. Absent metadata is
  // written as null, while a sound_tags of 0 is left out.
  const std::string written = factory_scan_cache_to_json(cache);
  EXPECT_EQ(written, R"({"a":{"bytes":0,"modified":0,"metadata":null},)"
                     R"("ab":{"bytes":1,"modified":1700000000123456789,"metadata":{"tags":[],"creator":"","folder":""}},)"
                     R"("b":{"bytes":7,"modified":)" + kMaxU128 +
                         R"(,"metadata":{"tags":["Bass","Warm"],"creator":"Ann","folder":"Factory/Bass","sound_tags":5}}})");
  // The round trip also shows that the omitted sound_tags is read back as 0.
  EXPECT_EQ(factory_scan_cache_from_json(written), cache);
}

TEST(FactoryScanCache, TheFileNameIsTheSha256OfTheKeyText) {
  struct Case {
    std::string_view plugin, source, third, golden;
  };
  // One case has an empty third part and one a filled one, since an empty part still keeps its
  // separator in the key.
  const Case cases[] = {
      {"org.example.synth", "qx:factory:vstpreset:1", "", "481ba59fdeb75c27bbb96e37589e613fc29ffcf8fe8c11cace0a9610d60dd3c7"},
      {"org.example.synth", "qx:factory:vital-json:1", "Factory/Bank A",
       "b4733c57a066bf704c1b09a59fa7ef648191e2429809eee05b397099d6af21c8"},
  };
  TemporaryFolder folder;
  for (const auto& c : cases) {
    const std::string name = factory_scan_cache_file_name(c.plugin, c.source, c.third);
    EXPECT_EQ(name, std::string(c.golden) + ".json");
    // The same digest from an independent tool, over the key text written out byte for byte.
    std::string key = "1";
    // Appending the character adds a real zero byte, where a string literal would end at it. The
    // separators keep the parts apart: without them `ab` and `c` would give the same key as `a`
    // and `bc`.
    key += '\0';
    key += c.plugin;
    key += '\0';
    key += c.source;
    key += '\0';
    key += c.third;
    write_file_content(folder.path() / "key", key);
    test_support::RunningProgram sha256sum("/usr/bin/sha256sum", {(folder.path() / "key").string()}, {});
    ASSERT_EQ(sha256sum.wait_for_exit(std::chrono::seconds(30)), 0);
    // sha256sum prints the 64 hex digits first and the file name after them, so only the digits
    // are compared.
    EXPECT_EQ(sha256sum.stdout_text().substr(0, 64) + ".json", name);
  }
}

// A scan that meets the presets in `met` (name and size), each file's time being 10.
void scan(FactoryScanCacheHandle& handle, const std::vector<std::pair<std::string, std::uint64_t>>& met) {
  for (const auto& [name, size] : met) {
    // The take comes before the record, as a scan would do it. Reuse needs both the size and the
    // time, here 10, to match.
    auto reused = factory_scan_cache_take(handle, name, size, 10);
    // A miss is recorded with the tag `parsed`, which lets the tests tell new metadata from reused
    // metadata. A hit whose metadata is empty still counts as a hit and stays empty.
    factory_scan_cache_record(handle, name,
                              {size, 10, reused ? reused->metadata : PresetMetadata{{"parsed"}, "", "", 0}});
  }
}

TEST(FactoryScanCache, LoadsAndSavesThroughTheCacheFolder) {
  TemporaryFolder folder;
  const auto index = folder.path() / "preset-data" / "preset-index-v2";
  const auto path = index / factory_scan_cache_file_name("plugin", "qx:factory:vstpreset:1", "");

  // Without a cache folder the handle has no path, but taking and recording work as usual.
  auto none = factory_scan_cache_load(std::nullopt, "plugin", "qx:factory:vstpreset:1", "");
  EXPECT_FALSE(none.path.has_value());
  scan(none, {{"a", 1}});
  factory_scan_cache_save(none);  // nowhere to save

  // The first scan finds no file, parses everything and creates the folder and the file.
  auto first = factory_scan_cache_load(index, "plugin", "qx:factory:vstpreset:1", "");
  EXPECT_EQ(first.path, path);
  EXPECT_TRUE(first.loaded.empty());
  scan(first, {{"a", 1}, {"b", 2}});
  EXPECT_TRUE(first.changed);
  factory_scan_cache_save(first);
  ASSERT_EQ(factory_scan_cache_from_json(file_content(path)), first.fresh);

  // Unchanged files reuse their metadata, and a scan that met exactly the cache writes nothing:
  // the file keeps its own bytes (here a pretty form that a save would not write).
  const std::string pretty = "{\n  \"a\": [1, 10, {\"tags\":[\"kept\"],\"creator\":\"\",\"folder\":\"\"}],\n"
                             "  \"b\": [2, 10, null]\n}\n";
  write_file_content(path, pretty);
  auto second = factory_scan_cache_load(index, "plugin", "qx:factory:vstpreset:1", "");
  scan(second, {{"a", 1}, {"b", 2}});
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(second.fresh.at("a").metadata, (PresetMetadata{{"kept"}, "", "", 0}));
  // The null metadata of b was reused: had b been parsed again, it would carry the `parsed` tag.
  EXPECT_EQ(second.fresh.at("b").metadata, std::nullopt);
  factory_scan_cache_save(second);
  EXPECT_EQ(file_content(path), pretty);

  // A removed preset is dropped at the next save even though nothing was parsed again.
  auto third = factory_scan_cache_load(index, "plugin", "qx:factory:vstpreset:1", "");
  scan(third, {{"a", 1}});
  EXPECT_FALSE(third.changed);
  factory_scan_cache_save(third);
  // The record was loaded in array form and is written back in object form, and b is gone because
  // this scan did not meet it.
  EXPECT_EQ(file_content(path), R"({"a":{"bytes":1,"modified":10,"metadata":{"tags":["kept"],"creator":"","folder":""}}})");

  // Another size, another time or metadata beyond its bounds: parsed again.
  write_file_content(path, R"({"a":[1,10,null],"b":[2,10,null],"c":[3,10,{"tags":[],"creator":"","folder":"","sound_tags":3}]})");
  auto fourth = factory_scan_cache_load(index, "plugin", "qx:factory:vstpreset:1", "");
  // Each take fails for one reason: a has size 1 and not 5, b has time 10 and not 11, and c
  // matches in both, so only its metadata can be at fault.
  EXPECT_FALSE(factory_scan_cache_take(fourth, "a", 5, 10).has_value());
  EXPECT_FALSE(factory_scan_cache_take(fourth, "b", 2, 11).has_value());
  EXPECT_FALSE(factory_scan_cache_take(fourth, "c", 3, 10).has_value());
  EXPECT_TRUE(fourth.changed);
  // A take removes the entry from loaded even when it does not match, so whatever remains there
  // after a scan was not met by it.
  EXPECT_TRUE(fourth.loaded.empty());

  // Another source of the same plugin has a file of its own.
  EXPECT_TRUE(factory_scan_cache_load(index, "plugin", "qx:factory:vital-json:1", "").loaded.empty());
}

TEST(FactoryScanCache, AFileThatCannotBeReadIsAnEmptyCache) {
  TemporaryFolder folder;
  const auto path = folder.path() / factory_scan_cache_file_name("plugin", "source", "");
  const auto load = [&] { return factory_scan_cache_load(folder.path(), "plugin", "source", "").loaded; };
  const std::string cache = R"({"a":[1,10,null]})";

  // Trailing blanks are valid after the document, so padding changes the size and nothing else. A
  // file of exactly kFactoryScanCacheBytes is read, and one byte more makes it an empty cache.
  std::string padded = cache;
  padded.resize(kFactoryScanCacheBytes, ' ');
  write_file_content(path, padded);
  EXPECT_EQ(load().size(), 1U);
  padded.push_back(' ');
  write_file_content(path, padded);
  EXPECT_TRUE(load().empty());

  // The three texts have content after the document, a record short of its third element and an
  // object that is cut off.
  for (const std::string& broken : {cache + "{}", std::string(R"({"a":[1,10]})"), std::string("{")}) {
    write_file_content(path, broken);
    EXPECT_TRUE(load().empty()) << broken;
  }
  // A folder in the file's place gives an empty cache as well, without an exception.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(load().empty());
}

// An encoding above the read bound could never be loaded again: the old file is kept instead.
TEST(FactoryScanCache, ASaveAboveTheReadBoundKeepsTheOldFile) {
  TemporaryFolder folder;
  const std::string old = R"({"a":[1,10,null]})";
  auto handle = factory_scan_cache_load(folder.path(), "plugin", "source", "");
  write_file_content(*handle.path, old);
  // Set by hand, because recording alone, without a take that misses, is not relied on to mark the
  // handle as changed.
  handle.changed = true;
  const std::string long_name(1 << 20, 'n');
  // Adds fifteen names, ending in a to o, of 1,048,577 characters each. The z used below therefore
  // cannot collide with one of them.
  for (char suffix = 'a'; handle.fresh.size() < 15; ++suffix) {
    factory_scan_cache_record(handle, long_name + suffix, {1, 10, std::nullopt});
  }
  ASSERT_LE(factory_scan_cache_to_json(handle.fresh).size(), kFactoryScanCacheBytes);
  // Fifteen entries fit the bound and this sixteenth exceeds it, which the two assertions around
  // it make sure of.
  factory_scan_cache_record(handle, long_name + "z", {1, 10, std::nullopt});
  ASSERT_GT(factory_scan_cache_to_json(handle.fresh).size(), kFactoryScanCacheBytes);
  factory_scan_cache_save(handle);
  EXPECT_EQ(file_content(*handle.path), old);

  // Back at fifteen entries, the same handle saves normally, so the refused save has not used it
  // up.
  handle.fresh.erase(long_name + "z");
  factory_scan_cache_save(handle);
  EXPECT_EQ(factory_scan_cache_load(folder.path(), "plugin", "source", "").loaded.size(), 15U);
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
