/*
 * Checks the on-disk form of a managed preset: four length bytes, a JSON header of that length,
 * then the raw state. The first tests write files through the library or byte by byte through
 * file_bytes, open them again and compare the state or the exact error text. open_outcome folds
 * success and failure into one string, so a table row needs a single expected value. The last test
 * works on the header's JSON alone, without a file.
 */
#include "brindlex/plugin_host/presets/managed_preset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;

// Parentheses matter here: braces would pick the initializer-list constructor and give the two
// characters "@a" instead of 64 letters.
const std::string kId(64, 'a');

// Id and name are pasted in without JSON escaping, so a caller that needs a special character must
// pass its escape sequence.
std::string metadata(const std::string& id = kId, const std::string& name = "Warm Pad", int schema = 1) {
  return R"({"schema":)" + std::to_string(schema) + R"(,"preset":{"id":")" + id + R"(","name":")" + name + R"("}})";
}

// The length is a separate argument so that a test can make it disagree with the document. It is
// written lowest byte first: 513 is 0x0201 and becomes 01 02 00 00.
std::string file_bytes(std::uint32_t length, const std::string& document, const std::string& state) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  return bytes + document + state;
}

std::string open_outcome(const fs::path& path) {
  auto opened = managed_preset_file_open(path);
  return opened ? "ok " + std::string(opened->state.begin(), opened->state.end()) : opened.error().text();
}

TEST(ManagedPreset, WritesAndReadsBackTheStateBehindItsMetadata) {
  test_support::TemporaryFolder folder;
  const fs::path path = folder.path() / (kId + ".preset");
  const std::vector<std::uint8_t> state{'s', 't', 'a', 't', 'e'};
  ASSERT_TRUE(managed_preset_file_write(path, metadata(), state).has_value());
  auto opened = managed_preset_file_open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->state, state);
  EXPECT_EQ(opened->metadata, (Header{1, {kId, "Warm Pad"}}));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto missing = managed_preset_file_write(folder.path() / "none" / "x.preset", metadata(), state);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "managed preset I/O failed: No such file or directory");
}

TEST(ManagedPreset, RefusesFilesOutsideTheirRules) {
  test_support::TemporaryFolder folder;
  const fs::path root = folder.path();
  auto put = [&root](const std::string& name, const std::string& bytes) {
    test_support::write_file_content(root / name, bytes);
    return root / name;
  };
  const std::string named = kId + ".preset";
  const std::string doc = metadata();
  struct Case {
    std::string name;
    // Building is put off until the row runs, because many rows write the same file name and need
    // their own content in place when it is opened.
    std::function<fs::path()> make;
    std::string outcome;
  };
  // The size rows count the whole file: 4 length bytes, the document and the state add up to
  // exactly kManagedPresetFileBytes, and subtracting 3 instead of 4 gives one byte more. The row
  // for length 513 adds 600 spaces, so enough bytes follow and the refusal comes from the length
  // itself.
  const Case cases[] = {
      {"valid", [&] { return put(named, file_bytes(doc.size(), doc, "xyz")); }, "ok xyz"},
      {"largest size",
       [&] { return put(named, file_bytes(doc.size(), doc, std::string(kManagedPresetFileBytes - 4 - doc.size(), 'p'))); },
       "ok " + std::string(kManagedPresetFileBytes - 4 - doc.size(), 'p')},
      {"one byte over",
       [&] { return put(named, file_bytes(doc.size(), doc, std::string(kManagedPresetFileBytes - 3 - doc.size(), 'p'))); },
       "preset file exceeds its byte limit"},
      {"metadata length 0", [&] { return put(named, file_bytes(0, doc, "")); }, "invalid preset metadata size"},
      {"metadata length 513", [&] { return put(named, file_bytes(513, doc, std::string(600, ' '))); },
       "invalid preset metadata size"},
      {"schema 2", [&] { return put(named, file_bytes(metadata(kId, "x", 2).size(), metadata(kId, "x", 2), "")); },
       "unsupported preset schema"},
      {"upper-case id", [&] {
         // The file is named after the same upper-case id, so the refusal is about the letters and
         // not about a mismatch.
         const std::string upper(64, 'A');
         return put(upper + ".preset", file_bytes(metadata(upper).size(), metadata(upper), ""));
       },
       "invalid managed preset identity"},
      {"name too long", [&] {
         const std::string long_doc = metadata(kId, std::string(97, 'n'));
         return put(named, file_bytes(long_doc.size(), long_doc, ""));
       },
       "preset name must contain 1\u201396 UTF-8 bytes and no control characters"},
      {"name with a control character", [&] {
         // The JSON text holds a backslash and a t, which decode to a tab. A raw tab would already
         // be invalid JSON and would not reach the name rule.
         const std::string tab_doc = metadata(kId, "a\\tb");
         return put(named, file_bytes(tab_doc.size(), tab_doc, ""));
       },
       "preset name must contain 1\u201396 UTF-8 bytes and no control characters"},
      {"blank name", [&] {
         const std::string blank_doc = metadata(kId, "   ");
         return put(named, file_bytes(blank_doc.size(), blank_doc, ""));
       },
       "preset name must contain 1\u201396 UTF-8 bytes and no control characters"},
      {"unknown key", [&] {
         // The id ends at column 92, the quoted key "tags" fills columns 106 to 111, and the
         // expected column 112 is the colon after it. Changing the text before the key moves that
         // number.
         const std::string extra = R"({"schema":1,"preset":{"id":")" + kId + R"(","name":"n","tags":[]}})";
         return put(named, file_bytes(extra.size(), extra, ""));
       },
       "unknown field `tags`, expected `id` or `name` at line 1 column 112"},
      {"file named after another id", [&] { return put(std::string(64, 'b') + ".preset", file_bytes(doc.size(), doc, "")); },
       "preset metadata identity does not match its filename"},
      {"a folder", [&] {
         fs::create_directory(root / "folder.preset");
         return root / "folder.preset";
       },
       "preset must be a regular local file"},
      {"a link to a valid file", [&] {
         // The target itself would open. Since link.preset is not named after the id either, the
         // expected text also shows that the file type is checked before the identity.
         const fs::path target = put(named, file_bytes(doc.size(), doc, "xyz"));
         fs::create_symlink(target, root / "link.preset");
         return root / "link.preset";
       },
       "preset must be a regular local file"},
      {"missing", [&] { return root / "missing.preset"; }, "managed preset I/O failed: No such file or directory"},
      {"a device", [] { return fs::path("/dev/zero"); }, "preset must be a regular local file"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(open_outcome(test.make()), test.outcome) << test.name;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::presets

namespace brindlex::plugin_host::presets {
namespace {

TEST(ManagedPresetHeader, ReadsItsOwnKeysInAnyOrderAndWritesThemInDeclaredOrder) {
  const std::string id(64, 'c');
  const Header header{1, {id, "Warm \"Pad\""}};
  const std::string written = preset_library_document_to_json(header);
  EXPECT_EQ(written, R"({"schema":1,"preset":{"id":")" + id + R"(","name":"Warm \"Pad\""}})");
  struct Case {
    std::string text;
    std::string outcome;  // "ok" or the decode error's message
  };
  const Case cases[] = {
      {written, "ok"},
      {R"({"preset":{"name":"Warm \"Pad\"","id":")" + id + R"("},"schema":1})", "ok"},
      {R"([1,[")" + id + R"(","Warm \u0022Pad\""]])", "ok"},
      {R"({"schema":1})", "missing field `preset`"},
      {R"({"schema":1,"preset":{"id":"x"}})", "missing field `name`"},
      {R"({"schema":1,"preset":{"id":"x","name":"n"},"extra":0})", "unknown field `extra`, expected `schema` or `preset`"},
      {R"({"schema":1,"schema":1,"preset":{"id":"x","name":"n"}})", "duplicate field `schema`"},
      {R"({"schema":-1,"preset":{"id":"x","name":"n"}})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema":1.5,"preset":{"id":"x","name":"n"}})", "invalid type: floating point `1.5`, expected u32"},
      {R"([1,["x"]])", "invalid length 1, expected struct ManagedPresetSummary with 2 elements"},
  };
  for (const Case& test : cases) {
    const auto decoded = preset_library_document_from_json(test.text);
    EXPECT_EQ(decoded ? std::string("ok") : decoded.error().message, test.outcome) << test.text;
    if (decoded) {
      EXPECT_EQ(*decoded, header);
    }
  }
  // Decoding looks at structure only: schema 2 and the id "x" pass here, while opening a file with
  // schema 2 is refused.
  EXPECT_EQ(preset_library_document_from_json(R"({"schema":2,"preset":{"id":"x","name":"n"}})")->schema, 2u);

  // Encoding an empty name measures the fixed part. Each plain "n" then adds one byte, so limit
  // minus overhead fills the limit exactly and one more letter is refused.
  const std::string overhead = *managed_preset_header_encode(id, "");
  EXPECT_TRUE(managed_preset_header_encode(id, std::string(kManagedPresetMetadataBytes - overhead.size(), 'n')));
  const auto over = managed_preset_header_encode(id, std::string(kManagedPresetMetadataBytes - overhead.size() + 1, 'n'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "managed preset library byte limit reached");
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
