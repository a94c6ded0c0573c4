/*
 * Checks how native media finds its local endpoint from small JSON records on disk: which files
 * count as records, when a whole folder is refused, and which record supplies the URL for a lane.
 * A case fills a fresh temporary folder through Runtime, then hands Runtime's place (folder path
 * and process id) to read_native_media_records or discover_media_endpoint. The builder functions
 * produce records that fit sample_editor_identity, and most cases spoil one property so that a
 * single rule decides the outcome. Folders appear only when a case asks for them, so a missing
 * folder is itself an input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "brindlex/json/value.hpp"
#include "brindlex/native_media/discovery.hpp"
#include "brindlex/test_support/fifo.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "editor_identity_fixture.hpp"

namespace brindlex::native_media {
namespace {

namespace fs = std::filesystem;
using test_support::write_file_content;

constexpr std::uint32_t kPid = kEditorProcessId;
constexpr const char* kSource = kEditorSource;
constexpr const char* kInstance = kEditorInstance;
constexpr const char* kRuntime = kEditorRuntime;
// Joins the record kinds: mirror and binding records carry it as container_instance, the audio
// record as its instance. It differs from kInstance, so mixing up the two members shows.
constexpr const char* kContainer = "44444444-4444-4444-8444-444444444444";
constexpr const char* kAudioSource = "61000000-0000-4000-8000-000000000001";

// The first UUID takes n as eight hex digits, so 1 gives 00000001-0000-..., 36 characters plus the
// terminating null in the 37-byte buffer. With the defaults the name is 36 + 1 + 36 + 5 = 78
// bytes; joint and suffix can be swapped to break the name rule alone.
std::string record_name(int n, char joint = '_', std::string suffix = ".json") {
  char first[37];
  std::snprintf(first, sizeof first, "%08x-0000-4000-8000-000000000000", n);
  return std::string(first) + joint + "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee" + suffix;
}

// The schema text is pasted in as it is, so a caller chooses the JSON type as well as the value:
// 1.0 gives a number, while "1" with its quotes gives a string. The literal 4242 has to stay equal
// to kEditorProcessId, or the record stops fitting the editor.
std::string mirror_record(const std::string& schema = "1", const std::string& extra_identity = "",
                          const char* instance = kInstance) {
  return R"({"schema_version":)" + schema + R"(,"identity":{"process_id":4242,"standalone":false,"source":")" +
         kSource + R"(","instance":")" + instance + R"(","runtime":")" + kRuntime + R"(","container_instance":")" +
         kContainer + "\"" + extra_identity + R"(},"observer_url":"http://127.0.0.1:8080/#)" + std::string(64, 'a') +
         "\"}";
}

// The mirror record's identity plus binding_only, and no URL: a binding can only lead on to an
// audio record, through container_instance.
std::string binding_record() {
  return R"({"schema_version":1,"identity":{"process_id":4242,"standalone":false,"binding_only":true,"source":")" +
         std::string(kSource) + R"(","instance":")" + kInstance + R"(","runtime":")" + kRuntime +
         R"(","container_instance":")" + kContainer + R"("}})";
}

// The instance here is kContainer, not the editor's own; that is the link from a mirror or binding
// record to this one. The URL differs from the mirror's in port and fragment, so a test can tell
// which record was chosen.
std::string audio_record(bool read_only = true) {
  return R"({"schema_version":1,"read_only":)" + std::string(read_only ? "true" : "false") +
         R"(,"identity":{"process_id":4242,"standalone":false,"audio_only":true,"source":")" + kAudioSource +
         R"(","instance":")" + kContainer + R"(","runtime":")" + kRuntime + R"("},"url":"http://127.0.0.1:9090/#)" +
         std::string(64, 'b') + "\"}";
}

class Runtime {
 public:
  Runtime() { place_ = {folder_.path(), kPid}; }
  // Creates the folder on demand and sets it back to owner-only on every call, whatever the umask
  // gave. A test that loosens the permissions must do so after its last put.
  fs::path folder(std::string_view name) {
    const fs::path path = folder_.path() / std::string(name);
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return path;
  }
  void put(std::string_view folder_name, const std::string& file, const std::string& content) {
    write_file_content(folder(folder_name) / file, content);
  }
  [[nodiscard]] const RecordPlace& place() const { return place_; }

 private:
  test_support::TemporaryFolder folder_{"native-media"};
  RecordPlace place_;
};

TEST(NativeMediaDiscovery, RecordFileRules) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> prepare;
    std::size_t records;
  };
  // Grows a valid record to exactly kMaxRecordBytes. The first insert goes before the closing
  // brace and adds an empty pad member; the second goes before that member's closing quote, two
  // characters from the end, and fills in the missing bytes.
  const std::string padded = [] {
    std::string record = mirror_record();
    record.insert(record.size() - 1, ",\"pad\":\"\"");
    record.insert(record.size() - 2, std::string(kMaxRecordBytes - record.size(), 'x'));
    return record;
  }();
  ASSERT_EQ(padded.size(), kMaxRecordBytes);
  // An unfit file is passed over rather than reported, so the read must succeed even where the
  // count is 0. The 4,097-byte case adds a trailing space, which JSON allows, so only the size can
  // rule it out.
  const Case cases[] = {
      {"two UUIDs joined by an underscore", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1), mirror_record()); }, 1},
      {"suffix in capitals", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1, '_', ".JSON"), mirror_record()); }, 0},
      {"one byte shorter", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1, '_', ".jso"), mirror_record()); }, 0},
      {"non-ASCII joint", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1, '\xE9'), mirror_record()); }, 0},
      {"non-ASCII in a UUID",
       [](Runtime& r) {
         std::string name = record_name(1);
         // Two hex digits give way to the two bytes of one UTF-8 character, so the name keeps its
         // 78 bytes and a length check alone would let it pass.
         name.replace(2, 2, "\xC3\xA9");
         r.put(kMirrorsFolder, name, mirror_record());
       },
       0},
      {"4,096 bytes", [&](Runtime& r) { r.put(kMirrorsFolder, record_name(1), padded); }, 1},
      {"4,097 bytes", [&](Runtime& r) { r.put(kMirrorsFolder, record_name(1), padded + " "); }, 0},
      {"schema_version 1.0", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1), mirror_record("1.0")); }, 0},
      {"schema_version 2", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1), mirror_record("2")); }, 0},
      {"schema_version \"1\"", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1), mirror_record("\"1\"")); }, 0},
      {"another process",
       [](Runtime& r) {
         std::string record = mirror_record();
         // The first "4242" in the text is the process_id, which comes before the UUIDs.
         record.replace(record.find("4242"), 4, "4243");
         r.put(kMirrorsFolder, record_name(1), record);
       },
       0},
      {"standalone", [](Runtime& r) {
         std::string record = mirror_record();
         record.replace(record.find("\"standalone\":false"), 18, "\"standalone\":true");
         r.put(kMirrorsFolder, record_name(1), record);
       }, 0},
      {"two JSON values", [](Runtime& r) { r.put(kMirrorsFolder, record_name(1), mirror_record() + "{}"); }, 0},
      {"a FIFO and a symlink are skipped without a hang",
       [](Runtime& r) {
         // Only the third name is a plain file. The symlink points to a valid record outside the
         // folder, so following it would give a count of 2, and a blocking open of the FIFO would
         // wait for a writer that never comes.
         const fs::path folder = r.folder(kMirrorsFolder);
         ASSERT_TRUE(test_support::make_fifo(folder / record_name(1)));
         write_file_content(folder.parent_path() / "outside.json", mirror_record());
         fs::create_symlink(folder.parent_path() / "outside.json", folder / record_name(2));
         r.put(kMirrorsFolder, record_name(3), mirror_record());
       },
       1},
      {"a folder with a record's name", [](Runtime& r) { fs::create_directory(r.folder(kMirrorsFolder) / record_name(1)); }, 0},
      {"1,024 entries",
       [](Runtime& r) {
         // The largest number of entries still accepted; FolderFailures adds one more and gets an
         // error.
         for (int i = 0; i < 1024; ++i) r.put(kMirrorsFolder, "other-" + std::to_string(i), "");
       },
       0},
  };
  for (const Case& c : cases) {
    Runtime runtime;
    c.prepare(runtime);
    auto records = read_native_media_records(runtime.place(), kMirrorsFolder);
    ASSERT_TRUE(records) << c.name << ": " << records.error().text();
    EXPECT_EQ(records->size(), c.records) << c.name;
  }
}

TEST(NativeMediaDiscovery, FolderFailures) {
  {
    Runtime runtime;
    // None of these has a record's name, so the limit counts folder entries, not records.
    for (int i = 0; i < 1025; ++i) runtime.put(kMirrorsFolder, "other-" + std::to_string(i), "");
    auto records = read_native_media_records(runtime.place(), kMirrorsFolder);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().kind, NativeMediaError::Kind::unavailable);
  }
  {
    Runtime runtime;
    // Nothing was put, so the mirrors folder does not exist; the error must say so through
    // not_found().
    auto records = read_native_media_records(runtime.place(), kMirrorsFolder);
    ASSERT_FALSE(records);
    EXPECT_TRUE(records.error().not_found());
  }
  {
    // A folder others may write is not trusted: a planted record could redirect input.
    Runtime runtime;
    runtime.put(kMirrorsFolder, record_name(1), mirror_record());
    // The call to folder() first resets the mode to owner-only, then the write bit is added.
    // Another put after this line would take the bit away again.
    fs::permissions(runtime.folder(kMirrorsFolder), fs::perms::others_write, fs::perm_options::add);
    auto records = read_native_media_records(runtime.place(), kMirrorsFolder);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().kind, NativeMediaError::Kind::unavailable);
  }
}

TEST(NativeMediaDiscovery, ChoosingTheEndpoint) {
  struct Case {
    const char* name;
    Lane lane;
    std::function<void(Runtime&)> prepare;
    std::optional<std::string> url;  // none: native media unavailable
  };
  const std::string observer = "http://127.0.0.1:8080/#" + std::string(64, 'a');
  const std::string audio_url = "http://127.0.0.1:9090/#" + std::string(64, 'b');
  const Case cases[] = {
      {"image lane: the mirror's observer URL", Lane::image,
       [](Runtime& r) { r.put(kMirrorsFolder, record_name(1), mirror_record()); }, observer},
      {"image lane: two mirror records", Lane::image,
       [](Runtime& r) {
         // Both records fit the editor equally well, so the choice is refused instead of falling
         // to whichever is listed first.
         r.put(kMirrorsFolder, record_name(1), mirror_record());
         r.put(kMirrorsFolder, record_name(2), mirror_record());
       },
       std::nullopt},
      {"image lane: another instance only", Lane::image,
       [](Runtime& r) { r.put(kMirrorsFolder, record_name(1), mirror_record("1", "", kContainer)); }, std::nullopt},
      {"audio lane: binding to the audio record, mirrors not read", Lane::audio,
       [](Runtime& r) {
         // The binding's container_instance equals the audio record's instance, which is enough to
         // reach the audio URL without a mirror.
         r.put(kBindingsFolder, record_name(1), binding_record());
         r.put(kAudioFolder, record_name(2), audio_record());
         r.put(kMirrorsFolder, record_name(3), mirror_record());
         r.put(kMirrorsFolder, record_name(4), mirror_record());  // two: would refuse if read
       },
       audio_url},
      {"audio lane: no bindings folder, the mirror record", Lane::audio,
       [](Runtime& r) {
         // With no binding put, the bindings folder is missing, and the mirror record supplies the
         // container_instance instead.
         r.put(kMirrorsFolder, record_name(1), mirror_record());
         r.put(kAudioFolder, record_name(2), audio_record());
       },
       audio_url},
      {"audio lane: a writable audio record", Lane::audio,
       [](Runtime& r) {
         r.put(kMirrorsFolder, record_name(1), mirror_record());
         // The identity still fits; read_only false is the only difference from the case above.
         r.put(kAudioFolder, record_name(2), audio_record(false));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    Runtime runtime;
    c.prepare(runtime);
    auto endpoint = discover_media_endpoint(c.lane, runtime.place(), sample_editor_identity());
    if (!c.url) {
      ASSERT_FALSE(endpoint) << c.name;
      EXPECT_EQ(endpoint.error().kind, NativeMediaError::Kind::unavailable) << c.name;
      continue;
    }
    ASSERT_TRUE(endpoint) << c.name << ": " << endpoint.error().text();
    EXPECT_EQ(endpoint->url, *c.url) << c.name;
    // Holds for both lanes because the mirror and audio records carry the same runtime.
    EXPECT_EQ(member_at(endpoint->identity, {"runtime"}), json::Value(kRuntime)) << c.name;
  }
}

// Hyphenated, bare, braced and URN spellings must all read as the same UUID, the one the fixture
// parses from its hyphenated form.
TEST(NativeMediaDiscovery, UuidTextForms) {
  for (const char* text : {"22222222-2222-4222-8222-222222222222", "22222222222242228222222222222222",
                           "{22222222-2222-4222-8222-222222222222}", "urn:uuid:22222222-2222-4222-8222-222222222222"}) {
    json::Value record = json::Value::object();
    record.set("id", text);
    EXPECT_EQ(uuid_member(record, {"id"}), sample_editor_identity().instance) << text;
  }
}

}  // namespace
}  // namespace brindlex::native_media
