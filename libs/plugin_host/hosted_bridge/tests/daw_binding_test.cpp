/*
 * Tests the JSON record that ties a DAW's plugin instance to a running process: its exact bytes,
 * its file name and permissions, and the rule for calling it stale. A record lives as long as the
 * object that wrote it, so the tests destroy, replace or abandon that object and then look at the
 * folder. The last test goes through the bridge itself, where opening writes the record and
 * freeing removes it.
 */
#include "brindlex/plugin_host/hosted_bridge/daw_binding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "bridge_fixture.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/test_support/child_process.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
namespace fs = std::filesystem;

// Dereferences the parse result without a check, so pass only text that is known to be a valid
// identity.
Identity identity_of(std::string_view text) { return *protocol::protocol_parse_identity(text); }

// Binary mode keeps line endings untranslated, since the callers compare the content byte for
// byte.
std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// A missing folder counts as empty, because directory_iterator would throw on it. The order of the
// returned paths is unspecified.
std::vector<fs::path> records_in(const fs::path& folder) {
  std::vector<fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

const Identity kSource = identity_of("11111111-2222-4333-8444-555555555555");
const Identity kInstance = identity_of("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Identity kContainer = identity_of("0f1e2d3c-4b5a-4697-8a8b-9c9d0e0f1a2b");

TEST(DawBinding, TheDocumentsBytesAreExact) {
  const auto runtime = *base::Uuid::parse("12345678-9abc-4def-8123-456789abcdef", base::UuidForms::canonical);
  // The expected text has no whitespace and its keys are in alphabetical order at both levels, so
  // a reordered field fails even where the JSON means the same.
  EXPECT_EQ(daw_binding_document({kSource, kInstance, kContainer, runtime, 31337}),
            R"({"identity":{"binding_only":true,"container_instance":"0f1e2d3c-4b5a-4697-8a8b-9c9d0e0f1a2b",)"
            R"("instance":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","process_id":31337,)"
            R"("runtime":"12345678-9abc-4def-8123-456789abcdef","source":"11111111-2222-4333-8444-555555555555",)"
            R"("standalone":false},"schema_version":1})");
}

TEST(DawBinding, ARecordIsOwnerOnlyUniqueAndRemovedWithItsOwner) {
  const test_support::TemporaryFolder runtime;
  const auto folder = runtime.path() / "daw-bindings";
  // The folder must not exist yet, so that the permissions checked below are those the write gave
  // it.
  ASSERT_FALSE(fs::exists(folder));
  auto first = daw_binding_write(runtime.path(), kSource, kInstance, kContainer, 77);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The arguments are the same as for the first record, so only the runtime UUID can keep the two
  // file names apart.
  auto second = daw_binding_write(runtime.path(), kSource, kInstance, kContainer, 77);
  ASSERT_TRUE(second.has_value()) << second.error().text();

  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(first->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(first->path().parent_path(), folder);
  EXPECT_NE(first->path(), second->path());
  const std::string name = first->path().filename().string();
  // Instance UUID, hyphen, runtime UUID and ".json" make 36 + 1 + 36 + 5 = 78 characters. This is
  // an ASSERT because the fixed offsets below rely on it.
  ASSERT_EQ(name.size(), 36U + 1U + 36U + 5U);
  EXPECT_EQ(name.substr(0, 37), kInstance.text() + "-");
  EXPECT_TRUE(name.ends_with(".json"));
  const auto runtime_id = base::Uuid::parse(name.substr(37, 36), base::UuidForms::canonical);
  ASSERT_TRUE(runtime_id.has_value());
  EXPECT_EQ(runtime_id->version(), 4);
  EXPECT_EQ(read_all(first->path()), daw_binding_document({kSource, kInstance, kContainer, *runtime_id, 77}));

  // Copied first, because the next statement destroys the record that owns the path.
  const fs::path path = first->path();
  // Assigning an error destroys the held record, and its destructor deletes the file.
  first = std::unexpected(DawBindingError{DawBindingError::Kind::create, {}});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(records_in(folder), std::vector<fs::path>{second->path()});

  // A folder that others may write is not trusted with a record.
  const test_support::TemporaryFolder open_runtime;
  fs::create_directory(open_runtime.path() / "daw-bindings");
  // Sets the mode outright, whatever the umask left at creation: 0700 plus write for others gives
  // the 0702 in the message.
  fs::permissions(open_runtime.path() / "daw-bindings", fs::perms::owner_all | fs::perms::others_write);
  const auto refused = daw_binding_write(open_runtime.path(), kSource, kInstance, kContainer, 77);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "Could not create the DAW bindings folder: the directory is writable by other users (mode 0702)");
}

TEST(DawBinding, ARecordLeftByAProcessThatDiedIsStale) {
  const test_support::TemporaryFolder runtime;
  // The record carries the child's process ID, and that process has ended by the time the checks
  // run.
  const auto outcome = test_support::run_in_child([&] {
    auto record = daw_binding_write(runtime.path(), kSource, kInstance, kContainer, platform::current_process_id());
    // Ends like a killed process: no destructor removes the record.
    platform::exit_immediately(record.has_value() ? 9 : 1);
    return 0;
  });
  // Status 9 means the child wrote its record; 1 means the write failed.
  ASSERT_EQ(outcome.status, 9);
  const auto left = records_in(runtime.path() / "daw-bindings");
  ASSERT_EQ(left.size(), 1U);
  // The ID can still be read, so the record is stale because its process is gone and not because
  // it is malformed.
  EXPECT_TRUE(daw_binding_process_id(left[0]).has_value());
  EXPECT_TRUE(daw_binding_is_stale(left[0]));

  auto live = daw_binding_write(runtime.path(), kSource, kInstance, kContainer, platform::current_process_id());
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(daw_binding_is_stale(live->path()));
  EXPECT_EQ(daw_binding_process_id(live->path()), platform::current_process_id());

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // check. It is valid JSON without a process ID.
  std::ofstream(runtime.path() / "not-a-record.json") << "{\"identity\":{}}";
  EXPECT_TRUE(daw_binding_is_stale(runtime.path() / "not-a-record.json"));
  EXPECT_TRUE(daw_binding_is_stale(runtime.path() / "missing.json"));
}

TEST(DawBinding, TheBridgeWritesItsRecordOnlyForAUuidKeyAndRemovesItWhenFreed) {
  BridgeFixture fixture;
  auto opened = fixture.open(parameters(1));
  ASSERT_EQ(opened.status, 0) << opened.error;
  BridgePtr bridge(opened.bridge);
  const auto manifest = fixture.connector.manifest();
  const auto records = records_in(fixture.bindings());
  ASSERT_EQ(records.size(), 1U);
  const std::string name = records[0].filename().string();
  const auto runtime_id = base::Uuid::parse(name.substr(37, 36), base::UuidForms::canonical);
  ASSERT_TRUE(runtime_id.has_value());
  // Only the runtime UUID is taken from the file name; the other values come from the manifest and
  // the fixture.
  EXPECT_EQ(read_all(records[0]),
            daw_binding_document({manifest.topology().source_id, manifest.topology().instance_id,
                                  identity_of(kContainerKey), *runtime_id, kTestProcessId}));

  // The same instance opened twice in one runtime directory: two records.
  const auto saved = brindlex_hosted_bridge_save_identities(bridge.get());
  // The string gets its full size before the copy, and the saved bytes are freed only after it.
  std::string document(brindlex_bytes_len(saved), '\0');
  ASSERT_EQ(brindlex_bytes_copy(saved, reinterpret_cast<std::uint8_t*>(document.data()), document.size()), 0);
  brindlex_bytes_free(saved);
  // Opening with the saved identities gives the twin the same instance, hence the same first 37
  // characters of the file name.
  auto twin = fixture.open(parameters(1), kContainerKey, document);
  ASSERT_EQ(twin.status, 0) << twin.error;
  BridgePtr twin_bridge(twin.bridge);
  const auto both = records_in(fixture.bindings());
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].filename().string().substr(0, 37), both[1].filename().string().substr(0, 37));

  bridge.reset();
  twin_bridge.reset();
  EXPECT_TRUE(records_in(fixture.bindings()).empty());

  // A key that is not a UUID does not make opening fail; the bridge just runs without a record.
  auto unkeyed = fixture.open(parameters(1), "track 3 insert 1");
  ASSERT_EQ(unkeyed.status, 0) << unkeyed.error;
  const BridgePtr unkeyed_bridge(unkeyed.bridge);
  EXPECT_TRUE(records_in(fixture.bindings()).empty());
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
