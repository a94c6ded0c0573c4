// Sharing registrations, attachments and status through the C functions, and the supervisor
// against a share worker played by a Node.js script in a sharing folder of the test's own.
#include "brindlex/plugin_core/sharing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_core/share_worker.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each id is 32 identical lower-case hex digits, the plain form of an id. kX sorts before kY,
// which the registration line test depends on.
const std::string kX(32, 'a');
const std::string kY(32, 'b');
const std::string kSource(32, 'c');
const std::string kInstance(32, 'd');

// The buffer is larger than the longest stored status, which comes from a line of at most 32,768
// bytes. The fallback word is not JSON, so it matches no expected status and a polling loop simply
// tries again.
std::string status_of(BrindlexShareAttachment* attachment) {
  std::vector<char> buffer(40000, '\0');
  return brindlex_sharing_status_json(attachment, buffer.data(), buffer.size()) ? std::string(buffer.data()) : "unreadable";
}

TEST(SharingRegistration, TheArgumentRules) {
  // The addresses of these two integers serve as the scopes, so the same id can be open once under
  // each.
  int scope_a = 0;
  int scope_b = 0;
  BrindlexShareRegistration* first = brindlex_sharing_open_registration(&scope_a, kX.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(brindlex_sharing_open_registration(&scope_a, kX.c_str()), nullptr) << "the same id twice in a scope";
  BrindlexShareRegistration* other_scope = brindlex_sharing_open_registration(&scope_b, kX.c_str());
  EXPECT_NE(other_scope, nullptr);
  EXPECT_EQ(brindlex_sharing_open_registration(&scope_a, std::string(32, 'A').c_str()), nullptr) << "upper case";
  BrindlexShareRegistration* hyphenated =
      brindlex_sharing_open_registration(&scope_a, "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb");
  EXPECT_NE(hyphenated, nullptr);

  const std::string name160(160, 'n');
  // A project name may have up to 160 characters. The refusals that follow keep the id valid, so
  // only the name can be the cause: one character too many, no characters, a tab.
  EXPECT_TRUE(brindlex_sharing_bind_project(first, kX.c_str(), name160.c_str(), true));
  EXPECT_FALSE(brindlex_sharing_bind_project(first, kX.c_str(), (name160 + "n").c_str(), true));
  EXPECT_FALSE(brindlex_sharing_bind_project(first, kX.c_str(), "", true));
  EXPECT_FALSE(brindlex_sharing_bind_project(first, kX.c_str(), "a\tb", true));
  // Here the name is valid and the id has the digits accepted above, so the hyphens alone cause
  // the refusal, although opening a registration takes them.
  EXPECT_FALSE(brindlex_sharing_bind_project(first, "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa", "n", true));

  // Source and instance go together: leaving both empty is accepted, a source without an instance
  // is not.
  EXPECT_TRUE(brindlex_sharing_store_registration(first, "", "", 1)) << "publishes nothing";
  EXPECT_FALSE(brindlex_sharing_store_registration(first, kSource.c_str(), "", 1));
  EXPECT_TRUE(brindlex_sharing_store_registration(first, kSource.c_str(), kInstance.c_str(), 1));
  EXPECT_FALSE(brindlex_sharing_store_registration(hyphenated, kSource.c_str(), kInstance.c_str(), 1))
      << "another instance of the scope binds that source instance";
  EXPECT_EQ(brindlex_sharing_start(hyphenated, kInstance.c_str()), nullptr) << "not its binding";

  std::vector<BrindlexShareRegistration*> many;
  // Counting from 2 to 63 gives 62 handles, which with first and hyphenated fill scope_a to 64;
  // the one in scope_b does not count. The zero-padded numbers cannot collide with the ids made of
  // repeated letters.
  for (int index = 2; index < 64; ++index) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", index);
    many.push_back(brindlex_sharing_open_registration(&scope_a, id));
    EXPECT_NE(many.back(), nullptr) << index;
  }
  EXPECT_EQ(brindlex_sharing_open_registration(&scope_a, std::string(32, 'e').c_str()), nullptr) << "a 65th instance";
  for (auto* handle : many) brindlex_sharing_registration_free(handle);
  brindlex_sharing_registration_free(hyphenated);
  brindlex_sharing_registration_free(other_scope);
  brindlex_sharing_registration_free(first);
  EXPECT_EQ(brindlex_sharing_open_registration(nullptr, kX.c_str()), nullptr);
  EXPECT_FALSE(brindlex_sharing_send_command(nullptr, "{}"));
}

TEST(SharingRegistration, TheRegistrationLine) {
  ShareRegistration registration;
  // An instance with a null binding is still listed among the owners but gets no track. kY is
  // added before kX, yet the line lists kX first.
  registration.instances[kY] = json::Value();
  json::Value binding = json::Value::object();
  binding.set("incarnation", "3");
  binding.set("instance", kInstance);
  binding.set("source", kSource);
  registration.instances[kX] = binding;
  registration.revision = 4;
  // The whole text is compared, so the order of the keys is fixed too: alphabetical, both at the
  // top level and within a track.
  EXPECT_EQ(share_registration_line(registration, "g", "h"),
            R"({"group":"g","hostRun":"h","owners":[")" + kX + R"(",")" + kY + R"("],"project":null,"revision":4,)" +
                R"("tracks":[{"incarnation":"3","instance":")" + kInstance + R"(","owner":")" + kX + R"(","source":")" +
                kSource + R"("}],"type":"registration","version":1})");
}

TEST(ShareWorkerHandle, SixteenLinesWaitAtMost) {
  // Nothing takes lines out of this shared state, so the queue only fills, and the 17th send
  // answers false instead of waiting for room.
  ShareWorkerHandle handle(std::make_shared<ShareWorkerHandle::Shared>());
  for (int line = 0; line < 16; ++line) EXPECT_TRUE(handle.send("line")) << line;
  EXPECT_FALSE(handle.send("the 17th"));
}

TEST(ShareStatusLines, WhatIsStoredAndWhatIsDiscarded) {
  EXPECT_TRUE(share_parse_status_line(R"({"instance":")" + kX + R"(","state":{"b":1,"a":2},"x":0})").has_value());
  // The state is parsed and written again rather than cut out of the line, which is why its keys
  // come back sorted.
  EXPECT_EQ(share_parse_status_line(R"({"instance":")" + kX + R"(","state":{"b":1,"a":2}})")->state, R"({"a":2,"b":1})");
  // Refused in turn: an upper-case instance id, a state that is not an object, a top-level array,
  // and incomplete JSON.
  for (const std::string& refused : {R"({"instance":")" + std::string(32, 'A') + R"(","state":{}})",
                                     R"({"instance":")" + kX + R"(","state":"running"})", std::string("[1]"),
                                     std::string("{")}) {
    EXPECT_FALSE(share_parse_status_line(refused).has_value()) << refused;
  }
  ShareRegistration registration;
  registration.instances[kX] = json::Value();
  std::map<std::string, std::string> statuses;
  for (int index = 0; index < 128; ++index) statuses[std::to_string(index)] = "{}";
  share_status_store(statuses, registration, {kX, R"({"phase":"new"})"});
  EXPECT_EQ(statuses.size(), 1u) << "the unregistered were pruned";
  EXPECT_EQ(statuses[kX], R"({"phase":"new"})");
}

// What of the worker is missing is named, path by path, until all of it is there.
TEST(ShareWorkerMissing, NamesEachPathLookedForThatIsNotThere) {
  test_support::TemporaryFolder data;
  const std::filesystem::path folder = data.path() / "Brindlex" / "sharing";
  // Takes the place of the environment, so the test chooses the data folder without changing the
  // process's variables.
  const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data.path().string();
    return std::nullopt;
  };
  const std::string node = (folder / "node").string();
  const std::string script = (folder / "src" / "plugin-share-worker.mjs").string();
  const std::string runtime = (folder / "runtime.json").string();
  EXPECT_EQ(share_worker_missing(lookup).value_or(""),
            "The share worker is not installed: Brindlex looked for " + node + ", " + script + " and " + runtime + ".");
  std::filesystem::create_directories(folder / "src");
  // An empty file is enough for node: the check looks for presence, not for something that can
  // run.
  std::ofstream(node) << "";
  std::ofstream(runtime) << "{}";
  EXPECT_EQ(share_worker_missing(lookup).value_or(""), "The share worker is not installed: Brindlex looked for " + script + ".");
  std::ofstream(script) << "";
  EXPECT_EQ(share_worker_missing(lookup), std::nullopt);
  EXPECT_EQ(share_worker_missing([](std::string_view) { return std::optional<std::string>(); }).value_or(""),
            "The share worker cannot be found: environment variable `HOME` is unavailable.");
}

// Points the process at a temporary sharing folder through XDG_DATA_HOME, which has to happen
// before the first attach starts a worker. The script reports what it sees in worker.log; the
// tests poll that file, since the worker runs beside them.
class ShareWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
    folder = data.path() / "Brindlex" / "sharing";
    std::filesystem::create_directories(folder / "src");
    std::filesystem::create_symlink(BRINDLEX_NODE_EXECUTABLE, folder / "node");
    std::filesystem::copy_file(BRINDLEX_SHARE_WORKER_SCRIPT, folder / "src" / "plugin-share-worker.mjs");
    std::ofstream(folder / "runtime.json") << "{}";
    ASSERT_EQ(setenv("XDG_DATA_HOME", data.path().c_str(), 1), 0);
  }
  void TearDown() override {
    // Joining comes first: a supervisor still running could otherwise outlive the folder its
    // worker runs from, which goes when the fixture's members are destroyed.
    share_supervisors_join_all();
    unsetenv("XDG_DATA_HOME");
  }
  std::vector<std::string> log() const {
    std::ifstream in(folder / "worker.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_support::TemporaryFolder data{"brindlex-sharing"};
  std::filesystem::path folder;
  int scope = 0;
};

TEST_F(ShareWorker, ItsCommandLineRegistrationStatusAndEnd) {
  BrindlexShareRegistration* registration = brindlex_sharing_open_registration(&scope, kX.c_str());
  ASSERT_NE(registration, nullptr);
  BrindlexShareAttachment* bank = brindlex_sharing_bank_attach(registration);
  ASSERT_NE(bank, nullptr);
  char small[33];
  // The text is 32 characters and its terminating NUL makes 33. A buffer that is too small is
  // refused, not given a shortened text.
  EXPECT_FALSE(brindlex_sharing_status_json(bank, small, 32)) << "33 bytes are needed";
  ASSERT_TRUE(brindlex_sharing_status_json(bank, small, 33));
  EXPECT_EQ(std::string(small), R"({"phase":"starting","busy":true})");

  ASSERT_TRUE(test_support::eventually([&] { return log().size() >= 2; })) << "the worker's arguments and first line";
  const auto lines = log();
  const auto arguments = json::parse_value(lines[0]).value();
  ASSERT_EQ(arguments.if_array()->size(), 3u);
  const std::string group = *(*arguments.if_array())[0].if_string();
  EXPECT_TRUE(base::is_hex_text(group, 32));
  EXPECT_EQ(*(*arguments.if_array())[1].if_string(), std::to_string(platform::current_process_id()));
  EXPECT_EQ(*(*arguments.if_array())[2].if_string(), "--coordinator");
  const auto first = json::parse_value(lines[1]).value();
  // The host run is not known in advance, so it is read from the line and put back into the
  // expected text. The group, by contrast, must be the one the worker got as its first argument.
  const std::string host_run = *first.find("hostRun")->if_string();
  EXPECT_EQ(lines[1], R"({"group":")" + group + R"(","hostRun":")" + host_run + R"(","owners":[")" + kX +
                          R"("],"project":null,"revision":1,"tracks":[],"type":"registration","version":1})");

  ASSERT_TRUE(brindlex_sharing_store_registration(registration, kSource.c_str(), kInstance.c_str(), 7));
  BrindlexShareAttachment* share = brindlex_sharing_start(registration, kInstance.c_str());
  ASSERT_NE(share, nullptr);
  // Asks the script for status lines for kInstance and then one for kX. The wait is on the bank,
  // whose status is filed under kX: once it shows the last line, the share's status is settled.
  const std::string emit = R"({"action":"emit","instance":")" + kInstance + R"(","then":")" + kX + R"("})";
  ASSERT_TRUE(brindlex_sharing_send_command(share, emit.c_str()));
  ASSERT_TRUE(test_support::eventually([&] { return status_of(bank) == R"({"phase":"after"})"; })) << status_of(bank);
  const std::string kept = status_of(share);
  // The text before the state is 13 + 32 + 10 = 55 bytes, so the state has 32,768 - 1 - 55 - 1 =
  // 32,711; one of the two single bytes is the closing brace.
  EXPECT_EQ(kept.size(), 32768u - 1 - (std::string(R"({"instance":")") + kInstance + R"(","state":)").size() - 1)
      << "the 32,768-byte line is kept and the 32,769-byte one after it dropped";

  const std::string longest = R"({"pad":")" + std::string(2048 - 10, 'q') + R"("})";
  ASSERT_EQ(longest.size(), 2048u);
  EXPECT_TRUE(brindlex_sharing_send_command(share, longest.c_str()));
  // The trailing space keeps the JSON valid, so length alone refuses this command of 2,049 bytes.
  // The two after it are short, but one is not an object and the other contains a line break,
  // which would split it in a protocol of lines.
  EXPECT_FALSE(brindlex_sharing_send_command(share, (longest + " ").c_str()));
  EXPECT_FALSE(brindlex_sharing_send_command(share, "[1]"));
  EXPECT_FALSE(brindlex_sharing_send_command(share, "{\n}"));

  ASSERT_TRUE(brindlex_sharing_store_registration(registration, kSource.c_str(), kY.c_str(), 8));
  BrindlexShareAttachment* retired = brindlex_sharing_start(registration, kY.c_str());
  // Clearing the binding retires the source, and the attachment started on kY shows it at once,
  // without polling.
  ASSERT_TRUE(brindlex_sharing_store_registration(registration, "", "", 9));
  EXPECT_EQ(status_of(retired), R"({"phase":"stopped","error":"source_retired"})");

  brindlex_sharing_attachment_free(retired);
  brindlex_sharing_attachment_free(share);
  brindlex_sharing_attachment_free(bank);
  brindlex_sharing_registration_free(registration);
  // The end comes in two steps, hence two waits: the script logs eof when its input closes, and
  // the supervisor finishes after that.
  ASSERT_TRUE(test_support::eventually([&] { return !log().empty() && log().back() == "eof"; })) << "the last free ends the input";
  EXPECT_TRUE(test_support::eventually([] { return share_supervisors_running() == 0; }));
}

TEST_F(ShareWorker, AWorkerThatExitsLeavesItsAttachmentsStoppedAndTheHostAlive) {
  BrindlexShareRegistration* registration = brindlex_sharing_open_registration(&scope, kX.c_str());
  BrindlexShareAttachment* bank = brindlex_sharing_bank_attach(registration);
  ASSERT_NE(bank, nullptr);
  ASSERT_TRUE(brindlex_sharing_send_command(bank, R"({"action":"exit"})"));
  // Whether these are accepted depends on how soon the exit is noticed, so the answers are
  // ignored. What counts is that sending to a process that has gone does not bring down the test.
  for (int line = 0; line < 10; ++line) static_cast<void>(brindlex_sharing_send_command(bank, R"({"action":"late"})"));
  ASSERT_TRUE(test_support::eventually([&] { return status_of(bank) == R"({"phase":"stopped","error":"sharing_worker_stopped"})"; }));
  EXPECT_FALSE(brindlex_sharing_send_command(bank, R"({"action":"late"})"));
  // The old attachment is still held here; the fresh status shows that its stopped state is not
  // handed on to the new one.
  BrindlexShareAttachment* again = brindlex_sharing_bank_attach(registration);
  ASSERT_NE(again, nullptr) << "the next attach starts a new worker";
  EXPECT_EQ(status_of(again), R"({"phase":"starting","busy":true})");
  brindlex_sharing_attachment_free(again);
  brindlex_sharing_attachment_free(bank);
  brindlex_sharing_registration_free(registration);
}

TEST_F(ShareWorker, AWorkerThatIgnoresTheEndOfItsInputIsEndedAfterTwelveSeconds) {
  // With this file present the script stays alive after its input ends, so it has to exist before
  // the attach starts the worker.
  std::ofstream(folder / "ignore-eof") << "";
  BrindlexShareRegistration* registration = brindlex_sharing_open_registration(&scope, kX.c_str());
  BrindlexShareAttachment* bank = brindlex_sharing_bank_attach(registration);
  ASSERT_NE(bank, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return log().size() >= 2; }));
  brindlex_sharing_attachment_free(bank);
  brindlex_sharing_registration_free(registration);
  ASSERT_TRUE(test_support::eventually([&] { return !log().empty() && log().back() == "eof"; }));
  // The clock starts when the test sees the log entry, somewhat after the input was closed, so the
  // lower bound is 11 s rather than 12. The 30 s limit on the wait lies above the upper bound of
  // 20 s.
  const auto eof = Clock::now();
  ASSERT_TRUE(test_support::eventually([] { return share_supervisors_running() == 0; }, 30s));
  const auto waited = Clock::now() - eof;
  EXPECT_GE(waited, 11s);
  EXPECT_LE(waited, 20s);
}

TEST_F(ShareWorker, UnloadingJoinsEverySupervisorAtOnce) {
  std::ofstream(folder / "ignore-eof") << "";
  BrindlexShareRegistration* registration = brindlex_sharing_open_registration(&scope, kX.c_str());
  BrindlexShareAttachment* bank = brindlex_sharing_bank_attach(registration);
  ASSERT_NE(bank, nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return log().size() >= 2; }));
  EXPECT_EQ(share_supervisors_running(), 1u);
  const auto started = Clock::now();
  // Unloading returns only after the supervisors have ended, so the count is checked without
  // polling. The attachment outlives it: its status can still be read, and it still has to be
  // freed.
  brindlex_sharing_unload();
  EXPECT_EQ(share_supervisors_running(), 0u);
  EXPECT_LT(Clock::now() - started, 10s) << "no 12 s grace while the library goes";
  EXPECT_EQ(status_of(bank), R"({"phase":"stopped","error":"sharing_worker_stopped"})");
  brindlex_sharing_attachment_free(bank);
  brindlex_sharing_registration_free(registration);
}

}  // namespace
}  // namespace brindlex::plugin_core
