/*
 * Starts mirror sessions in temporary folders and checks the descriptor file they leave there: its
 * folder, permissions, keys and lifetime. A session object owns its descriptor, so scope matters:
 * destroying the object removes the file, while a killed process leaves it behind with its lock
 * released. The helpers read the file back from disk, so the checks see what another process would
 * see. The last test plays the browser page instead: it takes host and token from the descriptor's
 * link, connects by WebSocket and follows one frame from the adapter to the wire.
 */
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;

const base::Uuid kSource = base::Uuid::parse("11111111-2222-4333-8444-555555555555", base::UuidForms::canonical).value();
const base::Uuid kInstance =
    base::Uuid::parse("6f1c2a3e-59b4-4c2d-9e8f-0a1b2c3d4e5f", base::UuidForms::canonical).value();

// A file that is absent or cannot be opened reads as an empty string, not as an error. The
// killed-session test relies on this while it polls for a marker that may not exist yet.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json::Value descriptor_of(const MirrorSession& session) {
  return json::parse_value(read_text(session.descriptor_path())).value();
}

// Keeps the order in which the parsed object holds its members, so a comparison can pin order as
// well as content. The value must be an object, because the pointer is dereferenced unchecked.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : *object.if_object()) keys.push_back(member.key);
  return keys;
}

// A missing key and a value of another type both give the placeholder, so a wrong descriptor shows
// up as a readable mismatch and not as a null dereference.
std::string text_at(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->if_string() != nullptr ? *value->if_string() : "(not a text)";
}

// Loopback only, with any port and a token of 64 lowercase hex digits, which is 256 bits. The
// token sits in the URL fragment, which browsers do not send in the HTTP request.
const std::regex kLink(R"(http://127\.0\.0\.1:[0-9]+/#[0-9a-f]{64})");

TEST(MirrorSessionDescriptor, AnAudioSessionsDescriptorIsPrivateSortedAndGoesAtStop) {
  test_support::TemporaryFolder runtime;
  // Declared outside the inner block so that the path can still be checked after the session has
  // been destroyed.
  std::filesystem::path path;
  {
    auto session = mirror_start_daw_audio_session(runtime.path(), kSource, kInstance);
    ASSERT_TRUE(session) << session.error().text();
    path = (*session)->descriptor_path();
    EXPECT_EQ(path.parent_path(), runtime.path() / "daw-audio");
    namespace fs = std::filesystem;
    // The mode is compared for equality, so one extra bit for group or others fails: 0600 for the
    // file and 0700 for its folder.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(platform::live_session_file_is_held(path), true);

    const json::Value descriptor = descriptor_of(**session);
    // Once disk and memory are known to match byte for byte, the prefix check below can use the
    // text in memory.
    EXPECT_EQ(read_text(path), (*session)->descriptor_text());
    EXPECT_EQ(keys_of(descriptor),
              (std::vector<std::string>{"audio_supported", "control_url", "expires_after_seconds", "identity",
                                        "isolated_ui", "label", "max_fps", "max_height", "max_width", "observer_url",
                                        "read_only", "schema_version", "scope", "url"}));
    const json::Value& identity = *descriptor.find("identity");
    const std::string runtime_id = text_at(identity, "runtime");
    // The runtime id is new to the test, so it is read from the file first and then used to
    // predict both the file name and the exact text.
    EXPECT_EQ(path.filename(), kInstance.to_string() + "-" + runtime_id + ".json");
    // Only a prefix can be predicted, since the port and token in the link are not known
    // beforehand. It can reach that far because "url" sorts last: the expected text ends right
    // where the link begins.
    const std::string expected_start =
        R"({"audio_supported":true,"control_url":null,"expires_after_seconds":null,"identity":{"audio_only":true,)"
        R"("instance":"6f1c2a3e-59b4-4c2d-9e8f-0a1b2c3d4e5f","label":"Brindlex broadcast )" +
        kInstance.to_string() + R"(","process_id":)" + std::to_string(platform::current_process_id()) +
        R"(,"runtime":")" + runtime_id +
        R"(","source":"11111111-2222-4333-8444-555555555555","standalone":false},"isolated_ui":false,)"
        R"("label":"Brindlex broadcast )" + kInstance.to_string() +
        R"(","max_fps":10,"max_height":1200,"max_width":1600,"observer_url":null,"read_only":true,)"
        R"("schema_version":1,"scope":"this DAW-owned editor image and separately approved output audio; no )"
        R"(native input or host shutdown","url":")";
    EXPECT_EQ((*session)->descriptor_text().substr(0, expected_start.size()), expected_start);
    EXPECT_TRUE(std::regex_match(text_at(descriptor, "url"), kLink)) << text_at(descriptor, "url");
    // Version 4 is the random kind of UUID.
    EXPECT_EQ(base::Uuid::parse(runtime_id, base::UuidForms::canonical).value().version(), 4);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed at stop";
}

TEST(MirrorSessionDescriptor, AContainerSessionHasAnObserverLinkButNoControlLinkOffTheDesktop) {
  test_support::TemporaryFolder runtime;
  auto session = mirror_start_container_session(runtime.path(), "Synth 1", kSource, kInstance, "track-3/fx-1");
  ASSERT_TRUE(session) << session.error().text();
  const json::Value descriptor = descriptor_of(**session);
  EXPECT_EQ((*session)->descriptor_path().parent_path(), runtime.path() / "daw-mirrors");
  EXPECT_TRUE(std::regex_match(text_at(descriptor, "observer_url"), kLink));
  // The key must be present with a JSON null, unlike "audio_only" below, which has to be missing
  // from the identity altogether.
  EXPECT_TRUE(descriptor.find("control_url")->is_null());
  EXPECT_EQ(*descriptor.find("isolated_ui")->if_bool(), false);
  EXPECT_EQ(*descriptor.find("read_only")->if_bool(), true);
  EXPECT_EQ(text_at(*descriptor.find("identity"), "container_instance"), "track-3/fx-1");
  EXPECT_EQ(descriptor.find("identity")->find("audio_only"), nullptr);
  EXPECT_NE(text_at(descriptor, "url"), text_at(descriptor, "observer_url")) << "two ports, two tokens";
}

TEST(MirrorSessionDescriptor, InputNeedsThePrivateDesktopAndLeavesNothingBehind) {
  test_support::TemporaryFolder runtime;
  auto session = mirror_start_daw_mirror_session(runtime.path(), "Synth", kSource, kInstance, "c");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, MirrorSessionError::Kind::needs_owner);
  EXPECT_EQ(session.error().text(), "DAW image input requires a private editor owner");
  // This is the folder a container session puts its descriptor in. Its absence shows that a
  // refused start leaves not even an empty directory.
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / "daw-mirrors"));
}

TEST(MirrorSessionDescriptor, OnlyExactlyOneKeepsAStandaloneSessionUntilStopped) {
  struct Case {
    const char* value;  // nullptr: unset
    bool until_stopped;
  };
  // "true" and "01" show that the value is compared as text: neither a truthy word nor a number
  // equal to one is enough.
  for (const Case item : {Case{nullptr, false}, Case{"1", true}, Case{"true", false}, Case{"01", false}}) {
    // Each round sets or clears the variable itself before the start, so neither the caller's
    // environment nor the previous round can decide the outcome.
    if (item.value != nullptr) {
      ::setenv("BRINDLEX_LOCAL_UNTIL_STOPPED", item.value, 1);
    } else {
      ::unsetenv("BRINDLEX_LOCAL_UNTIL_STOPPED");
    }
    test_support::TemporaryFolder folder;
    auto session = mirror_session_start(folder.path() / "standalone.json", "Standalone", std::nullopt);
    ASSERT_TRUE(session) << session.error().text();
    const json::Value descriptor = descriptor_of(**session);
    // A null expiry means that the session runs until it is stopped; otherwise the key holds a
    // value.
    EXPECT_EQ(descriptor.find("expires_after_seconds")->is_null(), item.until_stopped) << (item.value ? item.value : "unset");
    EXPECT_EQ(*descriptor.find("max_fps")->if_unsigned(), 15U);
    EXPECT_TRUE(descriptor.find("identity")->is_null());
    EXPECT_TRUE(descriptor.find("observer_url")->is_null());
    EXPECT_EQ(*descriptor.find("audio_supported")->if_bool(), false);
    EXPECT_EQ(text_at(descriptor, "scope"), "this standalone owned editor only");
    // Follows from the 15 frames a second above: 1000 ms / 15 is 66.7, held as 67 whole
    // milliseconds.
    EXPECT_EQ((*session)->capture_timing().interval, 67ms);
  }
  ::unsetenv("BRINDLEX_LOCAL_UNTIL_STOPPED");
  // The variable means nothing to the DAW kinds.
  ::setenv("BRINDLEX_LOCAL_UNTIL_STOPPED", "0", 1);
  test_support::TemporaryFolder runtime;
  auto daw = mirror_start_container_session(runtime.path(), "x", kSource, kInstance, "c");
  ASSERT_TRUE(daw);
  EXPECT_TRUE(descriptor_of(**daw).find("expires_after_seconds")->is_null());
  ::unsetenv("BRINDLEX_LOCAL_UNTIL_STOPPED");
}

TEST(MirrorSessionDescriptor, ASecondSessionOnTheSamePathFailsWhileTheFirstLives) {
  test_support::TemporaryFolder folder;
  const auto path = folder.path() / "one.json";
  // The first session has to stay in scope to the end, since its destruction would remove the file
  // and free the path.
  auto first = mirror_session_start(path, "first", std::nullopt);
  ASSERT_TRUE(first);
  auto second = mirror_session_start(path, "second", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, MirrorSessionError::Kind::session_file_refused);
  EXPECT_EQ(second.error().text(), "Could not create private mirror session file: File exists");
  // The refused start must not truncate or rewrite the descriptor of the session that is still
  // running.
  EXPECT_EQ(read_text(path), (*first)->descriptor_text());
}

TEST(MirrorSessionDescriptor, AFolderOthersMayWriteIsRefusedBeforeAnythingIsCreated) {
  namespace fs = std::filesystem;
  test_support::TemporaryFolder folder;
  const fs::path shared = folder.path() / "shared";
  fs::create_directory(shared);
  // Set explicitly because create_directory applies the umask, which usually strips the write bits
  // this test needs. The replaced mode is 0722.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::replace);
  auto refused = mirror_session_start(shared / "x.json", "x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MirrorSessionError::Kind::session_file_refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "Could not create private mirror session file: the directory is writable by other users"))
      << refused.error().text();
  EXPECT_FALSE(fs::exists(shared / "x.json"));
}

TEST(MirrorSessionDescriptor, AKilledSessionsDescriptorIsToldApartByItsLock) {
  test_support::TemporaryFolder runtime;
  const auto marker = runtime.path() / "started";
  // The session runs in a child process because the test needs an owner that dies without running
  // destructors. Exit code 2 leaves the marker unwritten, and the empty-path check below then ends
  // the test.
  auto child = platform::ChildProcess::start_function({}, [&]() -> int {
    auto session = mirror_start_daw_audio_session(runtime.path(), kSource, kInstance);
    if (!session) return 2;
    // Written only after the start succeeded, so a marker with text in it means that the
    // descriptor already exists. The temporary stream closes at the end of the statement, which
    // flushes the path.
    std::ofstream(marker) << (*session)->descriptor_path().string();
    // Never returns, so the session's destructor cannot run and remove the file.
    for (;;) std::this_thread::sleep_for(1s);
  });
  ASSERT_TRUE(child);
  (void)test_support::eventually([&] { return !read_text(marker).empty(); }, 20s, 5ms);
  const std::filesystem::path descriptor = read_text(marker);
  ASSERT_FALSE(descriptor.empty());
  EXPECT_EQ(platform::live_session_file_is_held(descriptor), true) << "live";
  ASSERT_TRUE(child->signal(platform::ProcessSignal::kill));
  // The exit has to be awaited before the lock is examined, because the lock goes only when the
  // process ends.
  ASSERT_TRUE(child->wait(20s));
  ASSERT_TRUE(std::filesystem::exists(descriptor)) << "a killed process cannot remove its file";
  // The file alone does not prove a running session: it exists both here and while the child
  // lived, and only the lock tells the two apart.
  EXPECT_EQ(platform::live_session_file_is_held(descriptor), false) << "stale";
}

TEST(MirrorSession, TheHelloCarriesTheLabelCutTo200CharactersAndTheAdapterPublishes) {
  test_support::TemporaryFolder folder;
  // 199 + 2 + 4 makes 205 characters, with the limit falling between the two accented letters.
  // Each takes two bytes in UTF-8, so a cut after 200 bytes would split the first one in half.
  const std::string label = std::string(199, 'l') + "\u00e9\u00e9" + "tail";
  auto made = mirror_session_start(folder.path() / "s.json", label, std::nullopt);
  ASSERT_TRUE(made);
  // The adapter takes over the session, so from here on it is reached through adapter.session()
  // and no longer through "made".
  NestedMirrorSessionAdapter adapter(std::move(*made));
  MirrorSession& session = adapter.session();
  const json::Value descriptor = descriptor_of(session);
  EXPECT_EQ(text_at(descriptor, "label"), label) << "whole in the descriptor";
  const std::string url = text_at(descriptor, "url");
  const std::string host = url.substr(7, url.find('/', 7) - 7);
  const std::string token = url.substr(url.find('#') + 1);

  net::ConnectOptions options;
  options.io_timeout = 10000ms;
  // Gives the origin that a browser would send for a page loaded from the session's own link.
  options.extra_headers.add("Origin", "http://" + host);
  auto connection = net::connect_websocket("ws://" + host + "/media", options, {});
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_TRUE(connection->send_text(R"({"type":"auth","token":")" + token + R"("})"));
  // Turns one event into one comparable string: a failure becomes its text in parentheses and a
  // binary message only its size. Each call consumes a message, so the expectations below also pin
  // the order of arrival.
  auto next = [&]() -> std::string {
    auto event = connection->read();
    if (!event) return "(" + event.error().text() + ")";
    return event->kind == net::WebSocketEvent::Kind::binary ? "binary " + std::to_string(event->payload.size())
                                                             : std::string(event->text());
  };
  const std::string hello = next();
  // The closing quote right after the first accented letter is what proves the cut; without it a
  // longer label would match too.
  EXPECT_NE(hello.find(R"("label":")" + std::string(199, 'l') + "\u00e9\""), std::string::npos) << hello;
  EXPECT_EQ(next(), R"({"detail":"Connected — capture paused","type":"status"})");
  ASSERT_TRUE(connection->send_text(R"({"type":"capture","enabled":true})"));
  EXPECT_EQ(next(), R"({"detail":"Starting capture","type":"status"})");
  // The capture side: due, then a 2 x 2 frame.
  (void)test_support::eventually([&] { return adapter.mirror_take_pending_work().frame_requested; }, 20s, 5ms);
  EXPECT_EQ(adapter.mirror_capture_wanted(), editor::MirrorCaptureWanted::wanted);
  const std::uint32_t pixels[] = {0xff0000ffU, 0xff00ff00U, 0xffff0000U, 0xffffffffU};
  ASSERT_TRUE(adapter.mirror_publish_frame(2, 2, pixels));
  EXPECT_EQ(next(), R"({"detail":"Live native editor","type":"status"})");
  // A 24-byte header plus 2 x 2 pixels of 4 bytes: 24 + 16 = 40.
  EXPECT_EQ(next(), "binary 40");
  // One pixel wider than the 1600 the descriptors allow, with a matching pixel count, so only the
  // width can cause the refusal.
  const auto refused = adapter.mirror_publish_frame(1601, 1, std::vector<std::uint32_t>(1601));
  ASSERT_FALSE(refused);
  // A frame out of bounds is refused outright: no retry makes it fit.
  EXPECT_EQ(refused.error(), (editor::MirrorPublishRefusal{editor::MirrorPublishRefusal::Kind::refused,
                                                           "Capture dimensions exceed the local mirror bound"}));
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
