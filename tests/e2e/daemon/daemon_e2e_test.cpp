/*
 * Runs the daemon as a child process and judges it from outside, by its exit status, its two
 * output streams, the files in its runtime folder and its port. Each test gets a temporary home
 * and a port of its own, starts the program, waits for daemon_ready where it needs a running
 * service, and then stops it by signal, by end of input or by an option. The log on standard
 * output is parsed as one JSON object per line and compared as a sequence of events. Complete
 * output is read only after the exit, when nothing more can be added.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "brindlex/net/tcp.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::e2e {
namespace {

using test_support::file_content;
using test_support::RunningProgram;
using test_support::TemporaryFolder;

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Shared by the help text and the misuse error. It ends without a newline because the two continue
// differently.
constexpr const char* kUsage =
    "USAGE:\n"
    "    brindlex-daemon [--config <PATH>] [--runtime-dir <PATH>] [--check-config]\n"
    "                       [--shutdown-after-ready | --shutdown-on-stdin-eof]\n"
    "    brindlex-daemon --capabilities";

// Json::parse throws on a line that is not JSON, an empty one included, so each test that calls
// this also checks that standard output carries nothing but log objects.
std::vector<Json> log_lines(const std::string& output) {
  std::vector<Json> lines;
  std::istringstream stream(output);
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(Json::parse(line));
  }
  return lines;
}

// The lines of one log target, in order.
std::vector<Json> lines_of(const std::vector<Json>& lines, std::string_view target) {
  std::vector<Json> matching;
  for (const auto& line : lines) {
    // The lines are const, and operator[] on a const object needs the key to exist, so every line
    // must have a target.
    if (line["target"] == target) matching.push_back(line);
  }
  return matching;
}

// Reduces the log to its event names, so a test can compare order and completeness at once. Every
// line passed in needs a string at fields.event.
std::vector<std::string> events_of(const std::vector<Json>& lines) {
  std::vector<std::string> events;
  for (const auto& line : lines) {
    events.push_back(line["fields"]["event"]);
  }
  return events;
}

// GoogleTest constructs a new fixture for each test, so home folder and port are not shared
// between tests. Programs started within one test do share them, which is how the tests set up a
// conflict over ownership.
class DaemonRun : public ::testing::Test {
 protected:
  // HOME moves the default runtime folder into the temporary one, and the port variable keeps the
  // daemon off its configured default.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.path().string()}, {"BRINDLEX_DAEMON_PORT", std::to_string(port_)}};
  }
  // Puts the option in front of the test's own arguments. The vector is taken by value, so the
  // caller's list is untouched.
  std::vector<std::string> with_runtime_dir(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--runtime-dir", runtime_dir().string()});
    return arguments;
  }
  // Only a path; the fixture does not create the folder. Tests rely on that to tell whether the
  // daemon did.
  [[nodiscard]] std::filesystem::path runtime_dir() const { return home_.path() / "run"; }
  [[nodiscard]] std::filesystem::path owner_path() const { return runtime_dir() / "brindlex-daemon-owner.json"; }

  TemporaryFolder home_{"brindlex-daemon-e2e"};
  std::uint16_t port_ = test_support::free_loopback_port();
};

TEST_F(DaemonRun, CapabilitiesAndHelpNeedNoConfiguration) {
  auto env = environment();
  env["BRINDLEX_DAEMON_PORT"] = "not a port";  // would fail any configuration load
  RunningProgram capabilities(BRINDLEX_DAEMON_PROGRAM, {"--capabilities"}, env);
  EXPECT_EQ(capabilities.wait_for_exit(10s), 0);
  // A single bare JSON object, with no log lines before or after it, so another program can parse
  // the whole output.
  EXPECT_EQ(capabilities.stdout_text(),
            R"({"capabilities":["correlated_preset_jobs_v1","live_topology_v1","midi_patterns_v1",)"
            R"("midi_multibar_v1","midi_fine_v2","musical_feedback_v1","daw_transport_v1","midi_window_v1",)"
            R"("midi_clock_v1","preset_index_v2"],"schema_version":1})"
            "\n");
  EXPECT_EQ(capabilities.stderr_text(), "");

  RunningProgram help(BRINDLEX_DAEMON_PROGRAM, {"--help"}, env);
  EXPECT_EQ(help.wait_for_exit(10s), 0);
  EXPECT_EQ(help.stdout_text(), std::string("Brindlex per-user bridge daemon\n\n") + kUsage +
                                    "\n\nThe daemon serves bounded local WebSocket connections at its configured "
                                    "endpoint. Ctrl+C, SIGTERM, or supervisor stdin EOF requests graceful shutdown.\n");

  // --help combined with any second option is a usage error: status 2, with the reason and the
  // usage on standard error.
  RunningProgram misuse(BRINDLEX_DAEMON_PROGRAM, {"--help", "--check-config"}, env);
  EXPECT_EQ(misuse.wait_for_exit(10s), 2);
  EXPECT_EQ(misuse.stderr_text(),
            std::string("Brindlex daemon failed (exit 2): --help must be used by itself\n") + kUsage + "\n");
  EXPECT_EQ(misuse.stdout_text(), "");  // no log line before logging exists
}

TEST_F(DaemonRun, CheckConfigReportsTheConfigurationAndTouchesNothing) {
  const auto bad = home_.path() / "bad.toml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the daemon reads it.
  std::ofstream(bad) << "[observability]\njson = false\n";
  RunningProgram refused(BRINDLEX_DAEMON_PROGRAM, {"--check-config", "--config", bad.string()}, environment());
  // Status 10 stands for a configuration error. The message names the field by its full path,
  // observability.json.
  EXPECT_EQ(refused.wait_for_exit(10s), 10);
  EXPECT_EQ(refused.stderr_text(),
            "Brindlex daemon failed (exit 10): invalid configuration field `observability.json`: M0 supports "
            "structured JSON logging only\n");
  EXPECT_EQ(refused.stdout_text(), "");

  const auto good = home_.path() / "good.toml";
  std::ofstream(good) << "[debug]\nstate_deltas = true\n";
  // The runtime folder is passed although a check does not need it, so that its absence at the end
  // proves nothing was created there.
  RunningProgram valid(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({"--config", good.string(), "--check-config"}),
                       environment());
  EXPECT_EQ(valid.wait_for_exit(10s), 0);
  const auto lines = log_lines(valid.stdout_text());
  // An ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(events_of(lines), (std::vector<std::string>{"configuration_loaded", "configuration_valid"}));
  const auto& loaded = lines[0]["fields"];
  EXPECT_EQ(loaded["config_source"], "TOML file `" + good.string() + "` plus environment overrides");
  // The port comes from the environment and state_deltas from the file, so the two checks together
  // show that both sources were merged.
  EXPECT_EQ(loaded["daemon_port"], port_);
  EXPECT_EQ(loaded["state_deltas"], true);
  EXPECT_FALSE(std::filesystem::exists(runtime_dir()));
}

TEST_F(DaemonRun, ServesUntilCtrlCWithItsOwnerFileAndRefusesASecondDaemon) {
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({}), environment());
  // The owner file is read right after this, so the test must first wait until the daemon reports
  // that it is ready.
  ASSERT_TRUE(daemon.wait_for_stdout("\"daemon_ready\"", 10s)) << daemon.stderr_text();

  const auto owner = Json::parse(file_content(owner_path()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : owner.items()) {
    keys.push_back(key);
  }
  // Json is the ordered variant, so the keys come in the order of the file and a reordered field
  // fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "version", "instance_id", "pid", "ownership_scope", "profile",
                                            "bind_address", "port", "endpoint", "config_source", "started_unix_ms",
                                            "capabilities"}));
  EXPECT_EQ(owner["contract"], "brindlex.daemon.owner");
  EXPECT_EQ(owner["version"], 1);
  EXPECT_EQ(owner["pid"], daemon.pid());
  EXPECT_EQ(owner["ownership_scope"], "os_user");
  EXPECT_EQ(owner["profile"], "default");
  EXPECT_EQ(owner["bind_address"], "127.0.0.1");
  EXPECT_EQ(owner["port"], port_);
  EXPECT_EQ(owner["endpoint"], "ws://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(owner["config_source"], "built-in defaults plus environment overrides");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The start time must lie within the last 60 seconds. That catches a value in seconds instead of
  // milliseconds without depending on how fast the daemon starts.
  EXPECT_LE(owner["started_unix_ms"].get<std::int64_t>(), now_ms);
  EXPECT_GT(owner["started_unix_ms"].get<std::int64_t>(), now_ms - 60000);
  // As many as --capabilities lists.
  EXPECT_EQ(owner["capabilities"].size(), 10U);
  // Fixes the layout as well: two-space indentation, the capabilities array last, and a final
  // newline.
  EXPECT_TRUE(file_content(owner_path()).ends_with("\n  ]\n}\n"));

  // The endpoint is served: a client that connects and leaves without an upgrade is a rejected handshake.
  EXPECT_TRUE(net::TcpStream::connect(*net::SocketAddress::from_host("127.0.0.1", port_), 2000ms).has_value());

  // Same runtime folder and same port, so both the lock and the port are taken. Status 11 rather
  // than 12 shows that ownership is settled before the port is tried.
  RunningProgram second(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({}), environment());
  EXPECT_EQ(second.wait_for_exit(10s), 11);
  const std::string pid = std::to_string(daemon.pid());
  EXPECT_EQ(second.stderr_text(),
            "Brindlex daemon failed (exit 11): another Brindlex daemon is already running.\n  PID: " + pid +
                "\n  Endpoint: ws://127.0.0.1:" + std::to_string(port_) +
                "\n  Configuration: built-in defaults plus environment overrides\n  Profile: default\n"
                "  Ownership lock: " + (runtime_dir() / "brindlex-daemon.lock").string() +
                "\nConnect: use the existing WebSocket endpoint shown above.\nReplace: stop PID " + pid +
                " gracefully from its launcher or terminal (Ctrl+C), wait for it to exit, then run this command "
                "again. Brindlex did not terminate, replace, or steal ownership from the live daemon.\n");
  // The refused daemon must leave the running one's metadata unchanged.
  EXPECT_EQ(Json::parse(file_content(owner_path())), owner);

  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);
  EXPECT_EQ(daemon.stderr_text(), "");
  EXPECT_FALSE(std::filesystem::exists(owner_path()));
  // The lock file stays behind after a stop. Its presence therefore says nothing about a running
  // daemon; only the lock held on it does.
  EXPECT_TRUE(std::filesystem::exists(runtime_dir() / "brindlex-daemon.lock"));

  // Transport lines are split off because the connection made above adds one of its own. The
  // daemon's own lines can then be compared as an exact sequence.
  const auto all_lines = log_lines(daemon.stdout_text());
  const auto transport_lines = lines_of(all_lines, "brindlex_daemon::transport");
  ASSERT_EQ(events_of(transport_lines), std::vector<std::string>{"websocket_connection_rejected"});
  EXPECT_EQ(transport_lines[0]["fields"]["code"], "handshake_rejected");
  const auto lines = lines_of(all_lines, "brindlex_daemon");
  EXPECT_EQ(events_of(lines), (std::vector<std::string>{"configuration_loaded", "daemon_ready", "shutdown_requested",
                                                        "daemon_stopped"}));
  // The instance id in the owner file is the correlation id of these lines, which ties a log to
  // the run that wrote it.
  for (const auto& line : lines) {
    EXPECT_EQ(line["fields"]["correlation_id"], owner["instance_id"]);
    EXPECT_EQ(line["target"], "brindlex_daemon");
    EXPECT_EQ(line["level"], "INFO");
  }
  EXPECT_EQ(lines[2]["fields"]["reason"], "os_signal");
  EXPECT_EQ(lines[2]["fields"]["shutdown_budget_ms"], 5000);
  EXPECT_EQ(lines[1]["fields"]["pid"], daemon.pid());
  EXPECT_EQ(lines[1]["fields"]["metadata_path"], owner_path().string());
  EXPECT_EQ(lines[3]["fields"]["endpoint"], owner["endpoint"]);
  // The connection made above was rejected and has left, so none is counted at the stop.
  EXPECT_EQ(lines[3]["fields"]["websocket_connections"], 0);
}

TEST_F(DaemonRun, WithoutArgumentsItServesFromTheUserRuntimeFolder) {
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, {}, environment());
  ASSERT_TRUE(daemon.wait_for_stdout("\"daemon_ready\"", 10s)) << daemon.stderr_text();
  // Without --runtime-dir the folder is derived from HOME, which here points into the temporary
  // home.
  const auto folder = home_.path() / ".local" / "share" / "Brindlex" / "run";
  EXPECT_TRUE(std::filesystem::exists(folder / "brindlex-daemon-owner.json"));
  // Exactly read, write and search for the owner, and nothing for group or others.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);

  // A configuration check touches nothing, so it passes while the daemon runs.
  RunningProgram check(BRINDLEX_DAEMON_PROGRAM, {"--check-config"}, environment());
  EXPECT_EQ(check.wait_for_exit(10s), 0) << check.stderr_text();
  EXPECT_EQ(events_of(log_lines(check.stdout_text())),
            (std::vector<std::string>{"configuration_loaded", "configuration_valid"}));

  // SIGTERM leads through the same orderly sequence as Ctrl+C.
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);
  const auto lines = log_lines(daemon.stdout_text());
  ASSERT_EQ(events_of(lines), (std::vector<std::string>{"configuration_loaded", "daemon_ready", "shutdown_requested",
                                                        "daemon_stopped"}));
  // The ready line reports the paths actually used, so they can be found when no option named
  // them.
  EXPECT_EQ(lines[1]["fields"]["runtime_directory"], folder.string());
  EXPECT_EQ(lines[1]["fields"]["lock_path"], (folder / "brindlex-daemon.lock").string());
  EXPECT_FALSE(std::filesystem::exists(folder / "brindlex-daemon-owner.json"));
}

TEST_F(DaemonRun, ASecondCtrlCNeitherHurriesNorAbortsTheStop) {
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({}), environment());
  ASSERT_TRUE(daemon.wait_for_stdout("\"daemon_ready\"", 10s)) << daemon.stderr_text();
  // The signals are sent back to back without waiting. SIGHUP would end a process that does not
  // handle it, so status 0 and a single shutdown_requested show that the later signals neither
  // kill the daemon nor start a second stop.
  daemon.send_signal(SIGINT);
  daemon.send_signal(SIGINT);
  daemon.send_signal(SIGHUP);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);
  EXPECT_EQ(events_of(log_lines(daemon.stdout_text())),
            (std::vector<std::string>{"configuration_loaded", "daemon_ready", "shutdown_requested", "daemon_stopped"}));
}

TEST_F(DaemonRun, EndOfStandardInputStopsOnlyWhenAsked) {
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({"--shutdown-on-stdin-eof"}), environment());
  ASSERT_TRUE(daemon.wait_for_stdout("\"daemon_ready\"", 10s)) << daemon.stderr_text();
  daemon.write_stdin("any bytes\n\n");
  // wait_for_exit returns no value when the time runs out, which here means the daemon is still
  // running.
  EXPECT_FALSE(daemon.wait_for_exit(300ms).has_value());  // data never stops it
  daemon.close_stdin();
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);
  const auto lines = log_lines(daemon.stdout_text());
  // The entry at index 2 is read next, so the count is asserted first.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[2]["fields"]["reason"], "stdin_eof");
  EXPECT_FALSE(std::filesystem::exists(owner_path()));

  // Without the option, the end of standard input changes nothing.
  RunningProgram unaffected(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({}), environment());
  ASSERT_TRUE(unaffected.wait_for_stdout("\"daemon_ready\"", 10s));
  unaffected.close_stdin();
  EXPECT_FALSE(unaffected.wait_for_exit(300ms).has_value());
  // The daemon still obeys a signal after its input has closed, and the test needs one to end it.
  unaffected.send_signal(SIGTERM);
  EXPECT_EQ(unaffected.wait_for_exit(10s), 0);
}

TEST_F(DaemonRun, StandardInputClosedBeforeReadinessStopsRightAfterIt) {
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({"--shutdown-on-stdin-eof"}), environment());
  // Closed without waiting for readiness, so the end of input can arrive during startup. The
  // expected log still has daemon_ready before shutdown_requested: the startup is completed and
  // then undone in order.
  daemon.close_stdin();
  EXPECT_EQ(daemon.wait_for_exit(10s), 0) << daemon.stderr_text();
  const auto lines = log_lines(daemon.stdout_text());
  EXPECT_EQ(events_of(lines), (std::vector<std::string>{"configuration_loaded", "daemon_ready", "shutdown_requested",
                                                        "daemon_stopped"}));
  EXPECT_EQ(lines.at(2)["fields"]["reason"], "stdin_eof");
}

TEST_F(DaemonRun, AtWarnLevelOnlyTheStaleOwnerWarningIsWritten) {
  // Imitates what a killed daemon leaves behind: an owner file with nobody holding the lock. The
  // folder gets the same owner-only permissions that the daemon gives its own.
  std::filesystem::create_directories(runtime_dir());
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  std::ofstream(owner_path()) << R"({"contract":"brindlex.daemon.owner","version":1,"instance_id":"old",)"
                                 R"("pid":77,"ownership_scope":"os_user","profile":"default","bind_address":"127.0.0.1",)"
                                 R"("port":1,"endpoint":"ws://127.0.0.1:1","config_source":"x","started_unix_ms":0,)"
                                 R"("capabilities":[]})";
  auto env = environment();
  // At this level daemon_ready is not logged, so the test cannot wait for it. It uses
  // --shutdown-after-ready and waits for the exit instead.
  env["BRINDLEX_LOG_LEVEL"] = "warn";
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({"--shutdown-after-ready"}), env);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0) << daemon.stderr_text();
  const auto lines = log_lines(daemon.stdout_text());
  ASSERT_EQ(lines.size(), 1U) << daemon.stdout_text();
  EXPECT_EQ(lines[0]["level"], "WARN");
  // dump keeps the field order, so the whole object can be compared as text. The correlation id
  // differs in each run and is copied from the line itself; the stale values are those of the file
  // written above, such as pid 77.
  EXPECT_EQ(lines[0]["fields"].dump(),
            R"({"message":"the OS lock was free, so stale owner metadata was safely replaced","correlation_id":)" +
                Json(lines[0]["fields"]["correlation_id"]).dump() +
                R"(,"event":"stale_metadata_recovered","stale_owner_pid":77,"stale_endpoint":"ws://127.0.0.1:1",)"
                R"("stale_instance_id":"old"})");
  EXPECT_FALSE(std::filesystem::exists(owner_path()));
}

TEST_F(DaemonRun, ShutdownAfterReadyStopsAtOnce) {
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({"--shutdown-after-ready"}), environment());
  EXPECT_EQ(daemon.wait_for_exit(10s), 0) << daemon.stderr_text();
  const auto lines = log_lines(daemon.stdout_text());
  EXPECT_EQ(events_of(lines), (std::vector<std::string>{"configuration_loaded", "daemon_ready", "shutdown_requested",
                                                        "daemon_stopped"}));
  // Each way to stop has a reason of its own in the log: this one, os_signal or stdin_eof.
  EXPECT_EQ(lines.at(2)["fields"]["reason"], "diagnostic_after_ready");
  EXPECT_FALSE(std::filesystem::exists(owner_path()));

  // The lock is free again: the next run starts.
  RunningProgram again(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({"--shutdown-after-ready"}), environment());
  EXPECT_EQ(again.wait_for_exit(10s), 0) << again.stderr_text();
}

TEST_F(DaemonRun, AnOccupiedPortExits12) {
  // The listener lives until the end of the test and so holds the port for the daemon's whole run.
  // The lock is free, which leaves the port as the only obstacle.
  auto occupant = net::TcpListener::bind(*net::SocketAddress::from_host("127.0.0.1", port_));
  ASSERT_TRUE(occupant.has_value());
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, with_runtime_dir({}), environment());
  EXPECT_EQ(daemon.wait_for_exit(10s), 12);
  // Only the beginning is compared, because the cause after the colon is not fixed by this test.
  EXPECT_TRUE(daemon.stderr_text().starts_with("Brindlex daemon failed (exit 12): could not reserve daemon endpoint `127.0.0.1:" +
                                               std::to_string(port_) + "`: "));
  // A start that fails at the port leaves no owner file that would point to a daemon.
  EXPECT_FALSE(std::filesystem::exists(owner_path()));
}

TEST_F(DaemonRun, TheWatchdogEndsAStuckStopWithStatus13) {
  // A separate program whose stop does not finish within its budget, so the watchdog has to step
  // in.
  RunningProgram daemon(BRINDLEX_STUCK_DAEMON_PROGRAM, with_runtime_dir({}), environment());
  ASSERT_TRUE(daemon.wait_for_stdout("\"daemon_ready\"", 10s)) << daemon.stderr_text();
  // Taken before the signal, so the measured time covers the whole budget.
  const auto requested = std::chrono::steady_clock::now();
  daemon.send_signal(SIGTERM);
  // The limit is well above the 5000 ms budget, so a watchdog that fails to act shows as a missing
  // status rather than blocking the test.
  const auto status = daemon.wait_for_exit(20s);
  const auto elapsed = std::chrono::steady_clock::now() - requested;
  EXPECT_EQ(status, 13);
  // 100 ms less than the budget, as slack for timing. An exit well before that would mean the stop
  // was cut short.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_EQ(daemon.stderr_text(),
            "Brindlex daemon exceeded its 5000 ms shutdown budget; forcing process exit. The OS will release the "
            "listener and singleton lock.\n");
  // The log ends with the request: the forced exit writes no daemon_stopped, so a reader can tell
  // it from an orderly stop.
  EXPECT_EQ(events_of(log_lines(daemon.stdout_text())).back(), "shutdown_requested");
}

}  // namespace
}  // namespace brindlex::e2e
