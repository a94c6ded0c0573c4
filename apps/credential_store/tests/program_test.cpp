// brindlex-credential-store as a black box. The outer tests start a private session bus with
// `dbus-run-session`, unlock a fresh gnome-keyring in a private home, and run this program again
// inside that session, where the inner suite (skipped in an ordinary run) runs the store as a child
// and reads and writes the same entries with `secret-tool`. The outer test passes only when the inner
// run passed every one of its tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/session_bus_suites.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brindlex;

// Names the inner suite to the process started inside a session. The outer tests and the fixtures
// both go through kSuites, so they agree on which suite is meant.
constexpr const char* kInnerSuite = "BRINDLEX_CREDENTIAL_INNER_SUITE";
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kTarget = "Brindlex/service/v1/" + kKey;
// Differs from kKey, so a reply or record that mixed up the key and the credential would not
// compare equal.
const std::string kCredential = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kFailure = "credential operation unavailable\n";

const test_support::SessionBusSuites kSuites(kInnerSuite);

// The child gets just these variables, and one that is unset here is left out instead of being
// passed empty. The store and secret-tool therefore reach the same session bus and home.
std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return environment;
}

// A status of -1 means the child gave no exit status within the wait; it matches neither the 0 nor
// the 2 the tests expect.
struct Outcome {
  int status = -1;
  std::string output;
  std::string error;
};

// Gives the child its whole input, closes the pipe so that it sees the end, and then waits up to
// 60 seconds, well past the store's own 10-second watchdog.
Outcome run(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
            const std::map<std::string, std::string>& environment = inherited_environment()) {
  // A store that refuses before reading (an argument, a flood) closes its input under our writes.
  (void)platform::ignore_broken_pipe_signal();
  test_support::RunningProgram child(program, arguments, environment);
  child.write_stdin(input);
  child.close_stdin();
  const auto status = child.wait_for_exit(60s);
  return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
}

Outcome store(const std::string& request, const std::vector<std::string>& arguments = {}) {
  return run(BRINDLEX_CREDENTIAL_STORE, arguments, request);
}

Outcome secret_tool(const std::vector<std::string>& arguments, const std::string& input = {}) {
  return run("/usr/bin/secret-tool", arguments, input);
}

std::string read_request(const std::string& key = kKey) { return R"({"action":"read","service_key":")" + key + R"("})"; }
std::string delete_request(const std::string& key = kKey) { return R"({"action":"delete","service_key":")" + key + R"("})"; }
// Uses the array form, with the device as an object, while the read and delete requests use the
// object form; between them the tests put both through the real program.
std::string write_request(const std::string& id = kId, const std::string& key = kKey) {
  return R"(["write",")" + key + R"(",{"deviceId":")" + id + R"(","credential":")" + kCredential + R"("}])";
}

// The three signs of a failed run together: status 2, nothing on standard output, and the exact
// failure line with no hint of the cause.
void expect_failed(const Outcome& outcome, const std::string& what) {
  EXPECT_EQ(outcome.status, 2) << what;
  EXPECT_EQ(outcome.output, "") << what;
  EXPECT_EQ(outcome.error, kFailure) << what;
}

TEST(CredentialStoreProgram, AgainstGnomeKeyring) {
  const auto wrapper = test_support::keyring_session_wrapper();
  if (!wrapper) {
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed "
                    "(scripts/install-deps installs them); the store was not tested";
  }
  // The number of StoreInSession tests, to be changed whenever one is added or removed. Stating it
  // keeps a run in which tests were skipped from counting as a pass.
  test_support::expect_inner_passed(kSuites.run(*wrapper, "StoreInSession"), 6);
}

TEST(CredentialStoreProgram, WithoutASecretService) {
  test_support::TemporaryFolder folder("credential-bus");
  const auto wrapper = test_support::serviceless_session_wrapper(folder.path());
  if (!wrapper) GTEST_SKIP() << "dbus-run-session is not installed; the store was not tested";
  // The same inner test runs twice, first under a session wrapper and then under plain env, which
  // starts no session of its own. Both must end in the ordinary failure line.
  test_support::expect_inner_passed(kSuites.run(*wrapper, "StoreWithoutService"), 1);
  test_support::expect_inner_passed(kSuites.run({"/usr/bin/env"}, "StoreWithoutService"), 1);
}

// A bus that accepts the connection and never answers, as a keyring waiting on an unlock prompt
// keeps its caller: the watchdog ends the run with the failure line.
TEST(CredentialStoreProgram, AHangingVaultEndsWithTheWatchdog) {
  if (!test_support::installed_program("python3")) GTEST_SKIP() << "python3 is not installed; the watchdog was not tested";
  test_support::TemporaryFolder folder("credential-hang");
  const auto socket = folder.path() / "bus";
  // Accepted connections are kept in a list because Python would close a socket that nothing
  // refers to, and the store would then see a closed connection instead of silence.
  test_support::RunningProgram silent(
      "/usr/bin/python3",
      {"-c", "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(8)\n"
             "print('listening', flush=True)\nheld = []\nwhile True:\n    held.append(s.accept())\n",
       socket.string()},
      {{"PATH", "/usr/bin:/bin"}});
  // Without this wait the store could connect before the socket is listening and fail at once,
  // never reaching the watchdog.
  ASSERT_TRUE(silent.wait_for_stdout("listening", 60s));
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run(BRINDLEX_CREDENTIAL_STORE, {}, read_request(),
                           {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string()}});
  expect_failed(outcome, "a vault that never answers");
  // An immediate refusal prints the same line and status, so only the elapsed time shows that the
  // watchdog ended the run. Nine seconds leaves a margin below its limit of ten.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "it waited for the vault first";
}

class StoreInSession : public ::testing::Test {
 protected:
  // Deletes any entry the test before left under kTarget, since the tests share one keyring and
  // one key. In an ordinary run the skip comes first, so the user's own vault is not touched.
  void SetUp() override {
    if (!kSuites.inside("StoreInSession")) GTEST_SKIP() << "runs inside the session of CredentialStoreProgram";
    (void)store(delete_request());
  }
};

TEST_F(StoreInSession, WriteReadDeleteWithExactReplies) {
  const auto absent = store(read_request());
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(absent.output, "{\"device\":null}\n");
  EXPECT_EQ(absent.error, "");

  // The identifier goes in as an upper-case URN and must come back as kId, lower-case and
  // hyphenated: what is stored is the parsed value and not the text as sent.
  const auto written = store(write_request("urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
  EXPECT_EQ(written.status, 0) << written.error;
  EXPECT_EQ(written.output, "{\"ok\":true}\n");
  EXPECT_EQ(written.output.size(), 12U);

  const auto found = store(read_request());
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.output, R"({"device":{"credential":")" + kCredential + R"(","deviceId":")" + kId + "\"}}\n");
  // 25 bytes before the credential, 64 of it, 14 between, 36 of identifier and 4 to close, the
  // newline included.
  EXPECT_EQ(found.output.size(), 143U);

  // Another client of the vault sees the stored form under the target name.
  const auto seen = secret_tool({"lookup", "target", kTarget});
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(seen.output, R"({"deviceId":")" + kId + R"(","credential":")" + kCredential + R"("})");
  EXPECT_EQ(seen.output.size(), 131U);

  const auto removed = store(delete_request());
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.output, "{\"ok\":true}\n");
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}).output, "");
  EXPECT_EQ(store(delete_request()).output, "{\"ok\":true}\n") << "nothing left to delete is done too";
  // The null reply with its newline, showing that the entry is still absent after the second
  // delete.
  EXPECT_EQ(store(read_request()).output.size(), 16U);
}

TEST_F(StoreInSession, InputLimit) {
  const std::string request = read_request();
  // Padded with spaces to exactly 4,096 bytes, the largest request accepted. One more space would
  // still be good JSON, so the refusal that follows can come only from the limit.
  const std::string exactly = request + std::string(4096 - request.size(), ' ');
  const auto accepted = store(exactly);
  EXPECT_EQ(accepted.status, 0);
  EXPECT_EQ(accepted.output, "{\"device\":null}\n");
  expect_failed(store(exactly + " "), "4,097 bytes, the last one white space");
  // The store stops reading after 4,097 bytes, so it can exit while this input is still being
  // written.
  expect_failed(store(exactly + std::string(200000, ' ')), "a flood");
  expect_failed(store(read_request(), {"--verbose"}), "an argument");
  expect_failed(store(""), "no request");
}

TEST_F(StoreInSession, MalformedKeysAreRefusedForEveryAction) {
  // Three near misses: one upper-case digit, 63 characters and 65 characters.
  std::string upper = kKey;
  upper[3] = 'A';
  for (const auto& key : {upper, kKey.substr(1), kKey + "0"}) {
    expect_failed(store(read_request(key)), "read " + key);
    expect_failed(store(write_request(kId, key)), "write " + key);
    expect_failed(store(delete_request(key)), "delete " + key);
  }
  // Well formed as an identifier, so the parser takes it and device_is_valid is what refuses it.
  expect_failed(store(write_request("00000000-0000-0000-0000-000000000000")), "the nil identifier");
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}).output, "") << "nothing was stored";
}

TEST_F(StoreInSession, BadEntriesFailAReadAndStay) {
  // Left without its closing brace so that each case below can end it in its own way.
  const std::string record = R"({"deviceId":")" + kId + R"(","credential":")" + kCredential + R"(")";
  // The first case is a valid record of 130 + 1 bytes followed by 894 spaces, 1,025 in all, so
  // nothing but the 1,024-byte limit can refuse it.
  for (const auto& [name, blob] : std::vector<std::pair<std::string, std::string>>{
           {"1,025 bytes", record + "}" + std::string(1025 - record.size() - 1, ' ')},
           {"an unknown member", record + R"(,"name":"x"})"},
           {"a missing member", R"({"deviceId":")" + kId + R"("})"},
           {"trailing text", record + "} x"},
       }) {
    const auto seeded = secret_tool({"store", "--label=Brindlex paired device", "target", kTarget}, blob);
    ASSERT_EQ(seeded.status, 0) << seeded.error;
    expect_failed(store(read_request()), name);
    // A failed read must neither delete nor repair the entry; it may belong to another client.
    EXPECT_EQ(secret_tool({"lookup", "target", kTarget}).output, blob) << name << ": left in place";
  }
}

TEST_F(StoreInSession, AnEmptyEntryFailsARead) {
  // An entry holding no bytes is not the same as no entry: the read must fail here and not answer
  // with the null device.
  ASSERT_EQ(secret_tool({"store", "--label=Brindlex paired device", "target", kTarget}, "").status, 0);
  expect_failed(store(read_request()), "an empty entry");
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}).status, 0) << "left in place (an absent one fails the lookup)";
}

TEST_F(StoreInSession, WriteReplacesAnEntry) {
  // Also one another client stored under the same target: it would otherwise shadow ours.
  ASSERT_EQ(secret_tool({"store", "--label=other", "target", kTarget}, "old").status, 0);
  ASSERT_EQ(store(write_request()).status, 0);
  // The length of the stored form, so "old" is gone and a lookup by target finds our record.
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}).output.size(), 131U);
  const auto found = store(read_request());
  EXPECT_EQ(found.status, 0);
  EXPECT_NE(found.output.find(kCredential), std::string::npos);
  // Another accepted spelling, without hyphens, and with a last digit of 9 instead of 8, so
  // finding it in the reply proves that the second record replaced the first.
  ASSERT_EQ(store(write_request("6ba7b8109dad11d180b400c04fd430c9")).status, 0);
  EXPECT_NE(store(read_request()).output.find("6ba7b810-9dad-11d1-80b4-00c04fd430c9"), std::string::npos)
      << "a second write replaces the first";
}

class StoreWithoutService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kSuites.inside("StoreWithoutService")) GTEST_SKIP() << "runs inside CredentialStoreProgram";
  }
};

// With no vault to ask, a read must fail too: answering with the null device would tell the caller
// that the device is not paired.
TEST_F(StoreWithoutService, EveryActionFails) {
  for (const auto& request : {read_request(), write_request(), delete_request()}) {
    const auto outcome = store(request);
    expect_failed(outcome, request);
    // 32 characters and the newline, so nothing is added to the line for any action.
    EXPECT_EQ(outcome.error.size(), 33U);
  }
}

}  // namespace
