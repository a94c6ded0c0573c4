/*
 * Exercises the daemon's claim on a runtime directory, which yields an OS file lock, a bound TCP
 * listener and an owner JSON file, and checks what is left after success, refusal and release. The
 * ownership tests build a request with request_in, pass it to acquire_daemon_ownership and compare
 * full message texts and exit codes: 11 for a live daemon, 12 for an endpoint, 13 for the
 * directory or its cleanup. Taking the lock again through ExclusiveFileLock shows that the claim
 * has let go of it. The OwnerMetadata tests cover the file format alone, in memory through the two
 * helpers below and on disk through read_owner_metadata.
 */
#include "brindlex/daemon/process/ownership.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <utility>

#include "brindlex/platform/file_lock.hpp"
#include "brindlex/plugin_bridge/testing/sample_owner_metadata.hpp"
#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using testing::CapturingSink;
using testing::file_content;
using testing::write_file_content;
using testing::TemporaryFolder;

// The result is unwrapped without a check, so this suits only metadata that is expected to
// serialize.
std::string serialize_owner_metadata(const OwnerMetadata& metadata) {
  return plugin_bridge::owner_metadata_to_json(metadata).value();
}

// Works on text in memory, so its errors are the bare parser reasons; read_owner_metadata puts
// "metadata is not valid owner JSON: " in front of such a reason.
base::Result<OwnerMetadata, std::string> parse_owner_metadata(std::string_view text) {
  auto parsed = plugin_bridge::owner_metadata_from_json(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

// Port 0 lets the system pick a free port, so tests do not compete for one; the occupied-port test
// passes a real number. The configuration text given here comes back in the message a second
// daemon gets.
OwnershipRequest request_in(const std::filesystem::path& directory, std::uint16_t port = 0) {
  return OwnershipRequest{directory, "127.0.0.1", port, "built-in defaults plus environment overrides",
                          "0b6f5c1e-8a4d-4c3e-9f6a-2d7b8c9e0f11"};
}

// The tests rely on its fixed values, such as pid 4321 and port 19840, to tell a planted owner
// file from one that a successful claim wrote.
OwnerMetadata sample_metadata() { return plugin_bridge::testing::sample_owner_metadata(); }

TEST(DaemonOwnership, TakesLockListenerAndOwnerFileAndGivesThemBack) {
  TemporaryFolder folder;
  // Neither `a` nor `run` exists yet, so the claim has to create the parent as well.
  const auto directory = folder.path() / "a" / "run";
  auto ownership = acquire_daemon_ownership(request_in(directory));
  ASSERT_TRUE(ownership.has_value()) << ownership.error().text();

  using std::filesystem::perms;
  // Masking with perms::all leaves the nine permission bits, so the comparison is exact: 0700 for
  // the directory and, below, 0600 for the owner file. A stray group or other bit fails the test.
  EXPECT_EQ(std::filesystem::status(directory).permissions() & perms::all, perms::owner_all);
  EXPECT_EQ(std::filesystem::status(ownership->owner_path()).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(ownership->owner_path(), directory / "brindlex-daemon-owner.json");
  EXPECT_EQ(ownership->lock_path(), directory / "brindlex-daemon.lock");

  const auto& metadata = ownership->metadata();
  // The request asked for port 0, so the metadata must hold the port the system assigned, and the
  // endpoint must be built from that number, not from the request.
  EXPECT_NE(metadata.port, 0);
  EXPECT_EQ(metadata.endpoint, "ws://127.0.0.1:" + std::to_string(metadata.port));
  const auto written = parse_owner_metadata(file_content(ownership->owner_path()));
  ASSERT_TRUE(written.has_value()) << written.error();
  // Comparing whole objects shows that the file on disk and the metadata in memory do not drift
  // apart, the assigned port included.
  EXPECT_EQ(*written, metadata);
  EXPECT_EQ(ownership->previous_owner().kind, OwnerLookup::Kind::absent);

  // The listener is bound and listening until the transport takes it.
  auto listener = ownership->take_listener();
  // The port is read from the socket itself, which proves that the advertised endpoint is the one
  // really bound.
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->local_address()->port(), metadata.port);
  // The listener has left the ownership, so the test closes it here; the lock and the owner file
  // stay with the ownership until the release.
  listener.reset();

  ASSERT_TRUE(release_daemon_ownership(*ownership).has_value());
  EXPECT_FALSE(std::filesystem::exists(directory / "brindlex-daemon-owner.json"));
  EXPECT_TRUE(std::filesystem::exists(directory / "brindlex-daemon.lock"));  // never deleted
  // A lock file on disk does not mean a running daemon: the OS lock on it decides. The file stays
  // behind, yet the lock can be taken at once.
  EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(directory / "brindlex-daemon.lock").has_value());
}

TEST(DaemonOwnership, DroppingWithoutReleaseCleansUp) {
  TemporaryFolder folder;
  {
    // The inner scope ends the ownership's life without a release call, so its destructor has to
    // remove the owner file and free the lock.
    auto ownership = acquire_daemon_ownership(request_in(folder.path()));
    ASSERT_TRUE(ownership.has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "brindlex-daemon-owner.json"));
  EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(folder.path() / "brindlex-daemon.lock").has_value());
}

TEST(DaemonOwnership, AReleaseThatCannotRemoveTheOwnerFileSaysSoAndStillFreesTheLock) {
  TemporaryFolder folder;
  auto ownership = acquire_daemon_ownership(request_in(folder.path()));
  ASSERT_TRUE(ownership.has_value());
  // Something that unlinking cannot remove now stands where the owner file was.
  std::filesystem::remove(ownership->owner_path());
  // Unlinking a directory fails on Linux with "Is a directory", the system text that the expected
  // message ends in.
  std::filesystem::create_directory(ownership->owner_path());
  const auto released = release_daemon_ownership(*ownership);
  // A failed cleanup is returned to the caller, which the destructor has no way to do; that is the
  // reason for an explicit release.
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().text(), "daemon resources closed, but cleanup was incomplete: could not remove `" +
                                         ownership->owner_path().string() + "`: Is a directory");
  EXPECT_EQ(released.error().exit_code(), 13);
  // The ownership object is still alive here, so the free lock shows that the release itself let
  // go of it despite the error, not the destructor.
  EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(ownership->lock_path()).has_value());
}

TEST(DaemonOwnership, RefusesARuntimeDirectoryItCannotTrust) {
  TemporaryFolder folder;
  const auto file = folder.path() / "file";
  write_file_content(file, "x");
  const auto open_folder = folder.path() / "open";
  std::filesystem::create_directory(open_folder);
  // The umask can strip bits from a directory just created, so the mode is set afterwards to make
  // it exactly 0777, the number in the expected text.
  std::filesystem::permissions(open_folder, std::filesystem::perms::all);

  struct Case {
    std::filesystem::path directory;
    std::string text;
  };
  // Three stages can fail: the path exists but is a regular file, it is a directory with too wide
  // a mode, or it cannot be created because its parent is a regular file.
  const Case cases[] = {
      {file, "could not use runtime directory `" + file.string() + "`: the path is not a directory"},
      {open_folder,
       "could not use runtime directory `" + open_folder.string() + "`: the directory is writable by other users "
       "(mode 0777)"},
      {file / "run", "could not create runtime directory `" + (file / "run").string() + "`: Not a directory"},
  };
  for (const auto& test : cases) {
    auto refused = acquire_daemon_ownership(request_in(test.directory));
    ASSERT_FALSE(refused.has_value()) << test.directory;
    EXPECT_EQ(refused.error().text(), test.text);
    EXPECT_EQ(refused.error().exit_code(), 13);
  }
  // The directory is judged before the lock is attempted, so a refused one gets no lock file.
  EXPECT_FALSE(std::filesystem::exists(open_folder / "brindlex-daemon.lock"));
}

TEST(DaemonOwnership, ASecondDaemonIsToldWhoRunsAndChangesNothing) {
  TemporaryFolder folder;
  auto first = acquire_daemon_ownership(request_in(folder.path()));
  ASSERT_TRUE(first.has_value());
  const std::string before = file_content(first->owner_path());

  // Both claims run in one process, so the lock must conflict between two separate acquisitions. A
  // lock tied to the process, such as a POSIX fcntl record lock, would let the second claim
  // through and break this test.
  auto second = acquire_daemon_ownership(request_in(folder.path()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().exit_code(), 11);
  const auto& metadata = first->metadata();
  const std::string pid = std::to_string(metadata.pid);
  // The pid and endpoint come from the first daemon's owner file, the only channel by which the
  // second claim learns who holds the lock.
  EXPECT_EQ(second.error().text(),
            "another Brindlex daemon is already running.\n  PID: " + pid + "\n  Endpoint: " + metadata.endpoint +
                "\n  Configuration: built-in defaults plus environment overrides\n  Profile: default\n"
                "  Ownership lock: " + first->lock_path().string() +
                "\nConnect: use the existing WebSocket endpoint shown above.\nReplace: stop PID " + pid +
                " gracefully from its launcher or terminal (Ctrl+C), wait for it to exit, then run this command "
                "again. Brindlex did not terminate, replace, or steal ownership from the live daemon.");
  // Identical bytes show that the refused claim neither rewrote nor removed the live daemon's
  // file.
  EXPECT_EQ(file_content(first->owner_path()), before);
}

TEST(DaemonOwnership, ContentionMessagesForAMissingOrBrokenOwnerFile) {
  TemporaryFolder folder;
  const auto lock_path = folder.path() / "brindlex-daemon.lock";
  const auto owner_path = folder.path() / "brindlex-daemon-owner.json";
  // Holding the bare lock imitates a daemon that has taken it but has not written its owner file
  // yet.
  auto held = platform::ExclusiveFileLock::try_acquire(lock_path);
  ASSERT_TRUE(held.has_value());

  const auto started = std::chrono::steady_clock::now();
  auto starting = acquire_daemon_ownership(request_in(folder.path()));
  // A missing owner file may appear a moment later while the first daemon starts, so the claim
  // waits and looks again before it gives up. At least 30 ms must pass; an immediate refusal would
  // fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));  // it retried
  ASSERT_FALSE(starting.has_value());
  EXPECT_EQ(starting.error().text(),
            "another Brindlex daemon holds `" + lock_path.string() +
                "` and is still starting, but owner metadata is not available at `" + owner_path.string() +
                "` yet.\nConnect: retry after startup completes to obtain its endpoint.\nReplace: stop the running "
                "daemon gracefully, wait for it to exit, then retry. Do not delete or steal its live lock.");

  // Cut-off JSON changes the outcome from "still starting" to "could not be read": the file
  // exists, but no endpoint can be taken from it.
  write_file_content(owner_path, "{\"contract\":");
  auto broken = acquire_daemon_ownership(request_in(folder.path()));
  ASSERT_FALSE(broken.has_value());
  // The parser's own reason stands between this prefix and the fixed ending, so the two parts are
  // compared separately and the wording in the middle stays open.
  const std::string prefix = "another Brindlex daemon holds `" + lock_path.string() + "`, but its owner metadata at `" +
                             owner_path.string() + "` could not be read: metadata is not valid owner JSON: ";
  EXPECT_EQ(broken.error().text().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(broken.error().text().ends_with(
      ".\nConnect: inspect the first daemon's startup output for its endpoint.\nReplace: stop the running daemon "
      "gracefully, wait for it to exit, then retry. Do not delete or steal its live lock."));
}

TEST(DaemonOwnership, OwnerFileTextsAreShownWithoutControlCharacters) {
  TemporaryFolder folder;
  auto held = platform::ExclusiveFileLock::try_acquire(folder.path() / "brindlex-daemon.lock");
  ASSERT_TRUE(held.has_value());
  auto planted = sample_metadata();
  // Byte 0x1b starts a terminal control sequence, and the newline in the profile could pass for an
  // extra line of the message. Both would reach the user's terminal if the owner file's texts were
  // printed as they are.
  planted.endpoint = "ws://127.0.0.1:1\x1b[2J";
  planted.profile = "x\ny";
  // JSON stores both characters in escaped form and the reader restores them, so making them
  // visible is a separate step between reading the file and printing the message.
  write_file_content(folder.path() / "brindlex-daemon-owner.json", serialize_owner_metadata(planted));
  auto refused = acquire_daemon_ownership(request_in(folder.path()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("  Endpoint: ws://127.0.0.1:1\\u{1b}[2J\n"), std::string::npos);
  EXPECT_NE(refused.error().text().find("  Profile: x\\u{a}y\n"), std::string::npos);
  EXPECT_EQ(refused.error().text().find('\x1b'), std::string::npos);
}

TEST(DaemonOwnership, ReplacesAStaleOwnerFileAndReportsItOnce) {
  TemporaryFolder folder;
  // An owner file with nobody holding the lock is what a daemon leaves when it dies without
  // cleaning up. The free lock decides, so the claim succeeds.
  write_file_content(folder.path() / "brindlex-daemon-owner.json", serialize_owner_metadata(sample_metadata()));
  auto ownership = acquire_daemon_ownership(request_in(folder.path()));
  ASSERT_TRUE(ownership.has_value());
  // The old content is read before it is overwritten and kept in previous_owner, since the log
  // entry needs it after the file is gone.
  ASSERT_EQ(ownership->previous_owner().kind, OwnerLookup::Kind::found);
  EXPECT_EQ(ownership->previous_owner().metadata.pid, 4321U);
  EXPECT_NE(parse_owner_metadata(file_content(ownership->owner_path()))->pid, 4321U);

  auto sink = std::make_shared<CapturingSink>();
  const auto logger = Logger::make("warn", sink);
  recover_stale_owner_metadata(*logger, "instance", ownership->previous_owner());
  // A default lookup means there is nothing to report and must log nothing, so the two calls leave
  // one line.
  recover_stale_owner_metadata(*logger, "instance", OwnerLookup{});
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1U);
  const auto line = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(line["level"], "WARN");
  // The ordered JSON type keeps the order of the parsed text, so this comparison pins the order of
  // the fields as well as their values.
  EXPECT_EQ(line["fields"].dump(),
            R"({"message":"the OS lock was free, so stale owner metadata was safely replaced",)"
            R"("correlation_id":"instance","event":"stale_metadata_recovered","stale_owner_pid":4321,)"
            R"("stale_endpoint":"ws://127.0.0.1:19840","stale_instance_id":"11111111-2222-4333-8444-555555555555"})");

  // An unreadable file gives no pid or endpoint to report, so the log entry carries the read error
  // as its detail instead.
  OwnerLookup unreadable{OwnerLookup::Kind::unreadable, "metadata exceeds the 16384-byte read bound", {}};
  recover_stale_owner_metadata(*logger, "instance", unreadable);
  // The sink still holds the first line, so the new one is at index 1; at() throws if nothing was
  // logged.
  const auto second = nlohmann::ordered_json::parse(sink->lines().at(1));
  EXPECT_EQ(second["fields"]["message"], "the OS lock was free, so unreadable stale owner metadata was safely replaced");
  EXPECT_EQ(second["fields"]["detail"], "metadata exceeds the 16384-byte read bound");
}

TEST(DaemonOwnership, AnOccupiedPortIsReportedAndLeavesNothingHeld) {
  TemporaryFolder folder;
  // The occupant binds port 0, and the port it got is requested below. It must stay alive until
  // the claim has been refused, or the port would be free again.
  auto occupant = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  ASSERT_TRUE(occupant.has_value());
  const auto port = occupant->local_address()->port();
  write_file_content(folder.path() / "brindlex-daemon-owner.json", serialize_owner_metadata(sample_metadata()));

  auto refused = acquire_daemon_ownership(request_in(folder.path(), port));
  ASSERT_FALSE(refused.has_value());
  // Code 12 separates a foreign program on the port from another daemon, which gives 11.
  EXPECT_EQ(refused.error().exit_code(), 12);
  EXPECT_EQ(refused.error().text(),
            "could not reserve daemon endpoint `127.0.0.1:" + std::to_string(port) +
                "`: Address already in use. The per-user singleton lock was acquired, so this endpoint is occupied "
                "or unavailable independently of another Brindlex daemon. Stop the process using it, or change "
                "`daemon.port` / `BRINDLEX_DAEMON_PORT`, then retry");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "brindlex-daemon-owner.json"));  // the stale one too
  // The lock is taken before the bind, as the message says, so a failed bind has to give it back;
  // otherwise a retry would be told that a daemon is running.
  EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(folder.path() / "brindlex-daemon.lock").has_value());
}

TEST(DaemonOwnership, AnEndpointThatCannotBeReservedExits12) {
  struct Case {
    std::string bind_address;
    std::string text;
  };
  const Case cases[] = {
      {"localhost", "could not reserve daemon endpoint `localhost:0`: bind address is not an IP literal: invalid IP "
                    "address syntax"},
      // An address of no interface here (TEST-NET-1): the system refuses the bind.
      {"192.0.2.1", "could not reserve daemon endpoint `192.0.2.1:0`: Cannot assign requested address. The per-user "
                    "singleton lock was acquired, so this endpoint is occupied or unavailable independently of "
                    "another Brindlex daemon. Stop the process using it, or change `daemon.port` / "
                    "`BRINDLEX_DAEMON_PORT`, then retry"},
  };
  for (const auto& test : cases) {
    // A fresh folder for each case keeps the file and lock checks below from seeing the previous
    // case's leftovers.
    TemporaryFolder folder;
    auto request = request_in(folder.path());
    request.bind_address = test.bind_address;
    auto refused = acquire_daemon_ownership(request);
    ASSERT_FALSE(refused.has_value()) << test.bind_address;
    EXPECT_EQ(refused.error().text(), test.text);
    EXPECT_EQ(refused.error().exit_code(), 12);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "brindlex-daemon-owner.json"));
    EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(folder.path() / "brindlex-daemon.lock").has_value());
  }
}

TEST(OwnerMetadata, WritesTheTwelveKeysInOrderPrettyPrinted) {
  const std::string text = serialize_owner_metadata(sample_metadata());
  // Compared byte for byte, so two-space indentation, one capability per line and the final
  // newline all count. The key order matters beyond looks: the reader also accepts a plain array
  // whose values stand in this order.
  EXPECT_EQ(text,
            "{\n"
            "  \"contract\": \"brindlex.daemon.owner\",\n"
            "  \"version\": 1,\n"
            "  \"instance_id\": \"11111111-2222-4333-8444-555555555555\",\n"
            "  \"pid\": 4321,\n"
            "  \"ownership_scope\": \"os_user\",\n"
            "  \"profile\": \"default\",\n"
            "  \"bind_address\": \"127.0.0.1\",\n"
            "  \"port\": 19840,\n"
            "  \"endpoint\": \"ws://127.0.0.1:19840\",\n"
            "  \"config_source\": \"built-in defaults plus environment overrides\",\n"
            "  \"started_unix_ms\": 1700000000000,\n"
            "  \"capabilities\": [\n"
            "    \"correlated_preset_jobs_v1\",\n"
            "    \"live_topology_v1\",\n"
            "    \"midi_patterns_v1\",\n"
            "    \"midi_multibar_v1\",\n"
            "    \"midi_fine_v2\",\n"
            "    \"musical_feedback_v1\",\n"
            "    \"daw_transport_v1\",\n"
            "    \"midi_window_v1\",\n"
            "    \"midi_clock_v1\",\n"
            "    \"preset_index_v2\"\n"
            "  ]\n"
            "}\n");
}

TEST(OwnerMetadata, ReaderOutcomes) {
  TemporaryFolder folder;
  const auto path = folder.path() / "owner.json";
  // The ordered type keeps the written key order, on which the array form built below depends.
  auto json = nlohmann::ordered_json::parse(serialize_owner_metadata(sample_metadata()));

  struct Case {
    std::string content;
    std::string expected;  // "found", "absent" or the reason
  };
  // Works on a copy, so the cases do not affect one another. An existing key keeps its place and a
  // new one, such as `extra`, goes to the end.
  auto with = [&json](const char* key, nlohmann::ordered_json value) {
    auto changed = json;
    changed[key] = std::move(value);
    return changed.dump();
  };
  auto without = [&json](const char* key) {
    auto changed = json;
    changed.erase(key);
    return changed.dump();
  };
  std::string padded = json.dump();
  // JSON allows trailing blanks, so padding gives a valid text of exactly kOwnerMetadataMaxBytes.
  // The subtraction is unsigned and needs the sample to be shorter than the bound.
  padded.append(kOwnerMetadataMaxBytes - padded.size(), ' ');
  std::string as_array = "[";
  for (const auto& [key, value] : json.items()) {
    // The size is above 1 once a value has followed the opening bracket, so the first value gets
    // no comma.
    as_array += (as_array.size() > 1 ? "," : "") + value.dump();
  }
  as_array += "]";
  // The bound is inclusive: 16384 bytes are read and one more blank is refused. Unknown keys are
  // ignored. A pid or port of 0 and an empty endpoint are well-formed JSON, so a check after
  // parsing refuses them with a text of its own.
  const Case cases[] = {
      {json.dump(), "found"},
      {with("extra", 1), "found"},
      {padded, "found"},
      {padded + " ", "metadata exceeds the 16384-byte read bound"},
      {as_array, "found"},
      {with("version", 2), "unsupported owner contract `brindlex.daemon.owner` version 2"},
      {with("contract", "other"), "unsupported owner contract `other` version 1"},
      {with("pid", 0), "owner metadata is missing required process or endpoint values"},
      {with("port", 0), "owner metadata is missing required process or endpoint values"},
      {with("endpoint", ""), "owner metadata is missing required process or endpoint values"},
  };
  for (const auto& test : cases) {
    write_file_content(path, test.content);
    const auto lookup = read_owner_metadata(path);
    const std::string outcome = lookup.kind == OwnerLookup::Kind::found    ? "found"
                                : lookup.kind == OwnerLookup::Kind::absent ? "absent"
                                                                            : lookup.reason;
    // Only the first 200 characters are printed, since the padded cases run to 16 KB.
    EXPECT_EQ(outcome, test.expected) << test.content.substr(0, 200);
  }

  // Texts that are not valid owner JSON: the reason carries the parser's own text.
  for (const auto& broken : {without("endpoint"), with("pid", "4321"), with("port", 70000), std::string("{"),
                             json.dump().substr(0, json.dump().size() - 1) + ",\"pid\":5}"}) {
    // The five texts are a missing key, a string for a number, a port above 65535, a lone brace
    // and a repeated `pid`, made by replacing the last brace with `,"pid":5}`.
    write_file_content(path, broken);
    const auto lookup = read_owner_metadata(path);
    EXPECT_EQ(lookup.kind, OwnerLookup::Kind::unreadable) << broken;
    EXPECT_TRUE(lookup.reason.starts_with("metadata is not valid owner JSON: ")) << lookup.reason;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(read_owner_metadata(path).kind, OwnerLookup::Kind::absent);
}

TEST(OwnerMetadata, RefusalsNameTheFirstFaultWhereReadingStopped) {
  // Columns count from 1. In `{"version":1}` the missing field is known only at the closing brace,
  // character 13. The array of ten values also fails at its closing bracket, column 36, while the
  // last one has its twelve values and fails at the thirteenth, the `4` in column 42.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1})", "missing field `contract` at line 1 column 13"},
      // Members are judged in the order they stand, before any missing one is named.
      {"{\n  \"contract\": 5,\n  \"pid\": 0\n}", "invalid type: integer `5`, expected a string at line 2 column 15"},
      {R"({"contract":"brindlex.daemon.owner","pid":"4321"})",
       "invalid type: string \"4321\", expected u32 at line 1 column 48"},
      {R"(["c",1,"i",1,"s","p","b",2,"e","cs"])",
       "invalid length 10, expected struct OwnerMetadata with 12 elements at line 1 column 36"},
      {R"(["c",1,"i",1,"s","p","b",2,"e","cs",3,[],4])", "trailing characters at line 1 column 42"},
  };
  for (const auto& [input, expected] : cases) {
    const auto parsed = parse_owner_metadata(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_EQ(parsed.error(), expected) << input;
  }
}

TEST(OwnerMetadata, AConfigurationPathThatIsNotUtf8IsWrittenWithReplacements) {
  auto metadata = sample_metadata();
  // Byte 0xff cannot occur in UTF-8, but a Linux path may contain it, and JSON text must be valid
  // Unicode.
  metadata.config_source = "TOML file `/etc/b\xff.toml` plus environment overrides";
  const std::string text = serialize_owner_metadata(metadata);
  EXPECT_NE(text.find("  \"config_source\": \"TOML file `/etc/b\xef\xbf\xbd.toml` plus environment overrides\",\n"),
            std::string::npos);
  const auto read = parse_owner_metadata(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The replacement is final: reading the file gives the substituted text, so the original path
  // bytes cannot be recovered from it.
  EXPECT_EQ(read->config_source, "TOML file `/etc/b\xef\xbf\xbd.toml` plus environment overrides");
}

}  // namespace
}  // namespace brindlex::daemon
