// The main road held for ten minutes: the headless host renders Brindlex.clap with ZamEQ2 nested in
// the Shared mode (in brindlex-native-host) and ZamCompX2 in its rack, and two pages in headless
// Chromium move parameters through the daemon at 200 commands a second each, one Brindlex's gain,
// the other every ZamEQ2 parameter. The daemon is stopped and started again at 30 % of the run and
// the native host killed from outside at 60 %. At the end every command has its last answer, the
// daemon's and the host's memory grew less than 5 % after their first minute, and neither holds
// more threads or descriptors than then, nor after a reconnection than before it: the host's to the
// restarted daemon, and a third page's visits to the second daemon. BRINDLEX_SOAK_SECONDS shortens
// the run to try it out (to 300 s at least: the daemon and the host each need their first minute
// before they are measured).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "brindlex/json/value.hpp"
#include "road.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;
using test_support::TemporaryFolder;

constexpr const char* kNestedBundle = "/usr/lib/clap/ZamEQ2.clap";
constexpr const char* kRackBundle = "/usr/lib/vst3/ZamCompX2.vst3";
constexpr int kCommandsPerSecond = 200;
constexpr std::string_view kMuted = "mute ACK DELTA TEXT OBSERVATION REFUSED PARAMETER SNAPSHOT SOURCE";
constexpr int kVisits = 5;

// What a process holds at a moment, from /proc.
struct Footprint {
  long resident_kb = 0;
  long threads = 0;
  long descriptors = 0;
};
std::optional<Footprint> footprint_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Footprint seen;
  for (std::string line; std::getline(status, line);) {
    const auto words = words_of(line);
    if (words.size() < 2) continue;
    if (words[0] == "VmRSS:") seen.resident_kb = std::stol(words[1]);
    if (words[0] == "Threads:") seen.threads = std::stol(words[1]);
  }
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++seen.descriptors;
  }
  if (seen.resident_kb == 0 || error) return std::nullopt;
  return seen;
}

// A page's account of its commands ("settlement" of road_browser.mjs).
struct Settlement {
  long sent = 0;
  long unsettled = 0;
  long cut = 0;
  long skipped = 0;
  std::map<std::string, long> answers;
  long answered(const std::string& status) const {
    const auto found = answers.find(status);
    return found == answers.end() ? 0 : found->second;
  }
  long all_answered() const {
    long total = 0;
    for (const auto& [status, count] : answers) total += count;
    return total;
  }
  std::string text() const {
    std::string said = "sent " + std::to_string(sent) + ", unsettled " + std::to_string(unsettled) +
                       ", cut by a closed connection " + std::to_string(cut) + ", not sent while offline " +
                       std::to_string(skipped);
    for (const auto& [status, count] : answers) said += ", " + status + " " + std::to_string(count);
    return said;
  }
};
std::optional<Settlement> settlement_of(const std::string& text) {
  auto parsed = json::parse_value(text);
  if (!parsed || parsed->if_object() == nullptr) return std::nullopt;
  const auto number = [](const json::Value* value) {
    const auto held = value != nullptr ? value->as_double() : std::nullopt;
    return held ? static_cast<long>(*held) : -1L;
  };
  Settlement settlement{number(parsed->find("sent")),
                        number(parsed->find("unsettled")),
                        number(parsed->find("cut")),
                        number(parsed->find("skipped")),
                        {}};
  if (const auto* answers = parsed->find("answers"); answers != nullptr && answers->if_object() != nullptr) {
    for (const auto& member : *answers->if_object()) settlement.answers[member.key] = number(&member.value);
  }
  return settlement;
}

class MainRoadSoak : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> variables{{"HOME", home_.path().string()},
                                                 {"BRINDLEX_DAEMON_PORT", std::to_string(port_)},
                                                 {"BRINDLEX_RUNTIME_DIR", runtime_dir().string()},
                                                 {"BRINDLEX_NATIVE_HOST_EXECUTABLE", BRINDLEX_NATIVE_HOST},
                                                 {"TMPDIR", home_.path().string()}};
    for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY"}) {
      if (const char* value = std::getenv(name); value != nullptr) variables[name] = value;
    }
    return variables;
  }
  std::filesystem::path runtime_dir() const { return home_.path() / "run"; }

  std::unique_ptr<RunningProgram> start_daemon() const {
    auto daemon = std::make_unique<RunningProgram>(
        BRINDLEX_DAEMON_PROGRAM,
        std::vector<std::string>{"--runtime-dir", runtime_dir().string(), "--shutdown-on-stdin-eof"}, environment());
    EXPECT_TRUE(daemon->wait_for_stdout("\"daemon_ready\"", 15s)) << daemon->stderr_text();
    return daemon;
  }

  std::unique_ptr<LineProgram> start_browser() const {
    auto browser = std::make_unique<LineProgram>(
        BRINDLEX_NODE_EXECUTABLE, std::vector<std::string>{BRINDLEX_ROAD_BROWSER_SCRIPT, BRINDLEX_CHROMIUM_EXECUTABLE},
        environment(), "page ");
    const auto opened = browser->ask("open " + std::to_string(port_), 120s);
    EXPECT_TRUE(opened.ok) << opened.text << browser->process().stderr_text();
    return browser;
  }

  TemporaryFolder home_{"brindlex-main-road-soak"};
  std::uint16_t port_ = test_support::free_loopback_port();
};

bool needs_browser() {
  return !test_support::is_executable(BRINDLEX_NODE_EXECUTABLE) ||
         !test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE);
}

TEST_F(MainRoadSoak, TheRoadHoldsForTenMinutesThroughADaemonRestartAndANativeHostKill) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  const char* asked_seconds = std::getenv("BRINDLEX_SOAK_SECONDS");
  const std::chrono::seconds length{asked_seconds != nullptr ? std::max(300, std::atoi(asked_seconds)) : 600};
  const auto at = [&](double share) { return std::chrono::duration_cast<std::chrono::milliseconds>(length * share); };
  // A process's first minute is not growth: the daemon's ledgers of each page's recent commands
  // fill up to their bound in it.
  const std::chrono::milliseconds settle_in = 60s;

  // The project, made apart from any daemon: its instances must not register anywhere.
  const auto project = home_.path() / "project.bin";
  {
    auto variables = environment();
    variables["BRINDLEX_RUNTIME_DIR"] = (home_.path() / "maker-run").string();
    variables.erase("BRINDLEX_DAEMON_PORT");
    RunningProgram maker(BRINDLEX_MAIN_ROAD_PROJECT, {"--shared", project.string(), kNestedBundle, kRackBundle},
                         variables);
    ASSERT_EQ(maker.wait_for_exit(120s), 0) << maker.stderr_text();
    ASSERT_NE(file_text(project).find("BrindlexStereoInsert"), std::string::npos)
        << "the project holds its rack insert";
  }

  auto daemon = start_daemon();
  LineProgram host(BRINDLEX_HEADLESS_HOST, {BRINDLEX_CLAP_BUNDLE}, environment(), "event ");
  ASSERT_TRUE(host.ask("create").ok);
  const auto loaded = host.ask("load 0 " + project.string(), 60s);
  ASSERT_TRUE(loaded.ok) << loaded.text;
  // The shared plugin comes up on its own time, its parameters with it.
  ASSERT_TRUE(lists_parameter(host, "Master Gain", 60s)) << "the shared ZamEQ2 lists its parameters";
  ASSERT_TRUE(host.ask("start").ok);
  const auto saved = home_.path() / "saved.bin";
  ASSERT_TRUE(host.ask("save 0 " + saved.string()).ok);
  const std::string brindlex = instance_identity_of(file_text(saved));
  ASSERT_FALSE(brindlex.empty());
  int native_host = 0;
  for (const int pid : descendants_of(host.process().pid())) {
    if (program_of(pid) == "brindlex-native-host") native_host = pid;
  }
  ASSERT_NE(native_host, 0) << "ZamEQ2 runs in brindlex-native-host";

  // One page moves Brindlex's gain, the other every ZamEQ2 parameter; both hear only what the test reads.
  struct Page {
    std::unique_ptr<LineProgram> browser;
    std::string instance;
    std::string parameter;
  };
  std::vector<Page> pages;
  pages.push_back({start_browser(), brindlex, kGainParameter});
  pages.push_back({start_browser(), "ZamEQ2", "*"});
  for (auto& page : pages) {
    ASSERT_TRUE(page.browser->wait_for_event_starting("INSTANCE " + brindlex + " ", 30s)) << "the page sees Brindlex";
    ASSERT_TRUE(page.browser->wait_for_event(
        [](const std::string& event) {
          return event.starts_with("INSTANCE ") && event.find(" ZamEQ2 · CLAP · ") != std::string::npos;
        },
        30s))
        << "the page sees the shared ZamEQ2: " << ::testing::PrintToString(page.browser->events());
    ASSERT_TRUE(page.browser->ask(std::string(kMuted)).ok);
  }
  // A third page only comes and goes: its visits are the connections the daemon must give back.
  const auto visitor = start_browser();
  ASSERT_TRUE(visitor->wait_for_event_starting("INSTANCE " + brindlex + " ", 30s)) << "the visitor sees Brindlex";
  ASSERT_TRUE(visitor->ask(std::string(kMuted)).ok);
  for (auto& page : pages) {
    const auto driven =
        page.browser->ask("drive " + std::to_string(kCommandsPerSecond) + " " + page.instance + " " + page.parameter);
    ASSERT_TRUE(driven.ok) << driven.text;
  }

  // The run, sampled every five seconds; the daemon's figures start again with its restart.
  const auto started = std::chrono::steady_clock::now();
  const auto since_start = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  auto daemon_started = started;
  std::optional<Footprint> host_first, host_last, daemon_first, daemon_last, first_daemon_first, first_daemon_last;
  long host_peak_kb = 0, daemon_peak_kb = 0;
  bool restarted = false, killed = false, visited = false;
  std::uint64_t blocks_at_kill = 0;
  std::vector<Settlement> at_kill;
  while (since_start() < length) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(5s, length - since_start()));
    const auto host_now = footprint_of(host.process().pid());
    const auto daemon_now = footprint_of(daemon->pid());
    ASSERT_TRUE(host_now) << "the host is gone at " << since_start().count() << " ms: " << host.process().stderr_text();
    ASSERT_TRUE(daemon_now) << "the daemon is gone at " << since_start().count() << " ms";
    if (since_start() >= settle_in) {
      if (!host_first) host_first = host_now;
      host_last = host_now;
      host_peak_kb = std::max(host_peak_kb, host_now->resident_kb);
    }
    if (std::chrono::steady_clock::now() - daemon_started >= settle_in) {
      if (!daemon_first) daemon_first = daemon_now;
      daemon_last = daemon_now;
      daemon_peak_kb = std::max(daemon_peak_kb, daemon_now->resident_kb);
    }

    if (!restarted && since_start() >= at(0.3)) {
      restarted = true;
      first_daemon_first = daemon_first;
      first_daemon_last = daemon_last;
      daemon_first.reset();
      daemon_last.reset();
      daemon_peak_kb = 0;
      std::vector<size_t> closed_from;
      for (auto& page : pages) closed_from.push_back(page.browser->event_count());
      // The host's figures are compared when it is connected again: a reconnection takes nothing
      // it does not give back (the native host's kill, later, would hide what it kept).
      const auto host_connected = footprint_of(host.process().pid());
      ASSERT_TRUE(host_connected);
      daemon->close_stdin();
      ASSERT_EQ(daemon->wait_for_exit(20s), 0) << "the daemon stops under load: " << daemon->stderr_text();
      ASSERT_TRUE(pages[0].browser->wait_for_event_starting("CLOSED", 10s, closed_from[0]));
      daemon = start_daemon();
      daemon_started = std::chrono::steady_clock::now();
      for (size_t index = 0; index < pages.size(); ++index) {
        EXPECT_TRUE(pages[index].browser->wait_for_event_starting("CONNECTED", 30s, closed_from[index]).has_value())
            << "page " << index << " connected to the new daemon";
      }
      ASSERT_TRUE(pages[0].browser->wait_for_event_starting("INSTANCE " + brindlex + " ", 30s, closed_from[0]))
          << "the host registered Brindlex with the new daemon";
      std::optional<Footprint> host_reconnected;
      EXPECT_TRUE(eventually(
          [&] {
            host_reconnected = footprint_of(host.process().pid());
            return host_reconnected && host_reconnected->descriptors <= host_connected->descriptors &&
                   host_reconnected->threads <= host_connected->threads;
          },
          20s, 200ms))
          << "the host kept what its connection to the stopped daemon held: descriptors "
          << host_connected->descriptors << " -> " << (host_reconnected ? host_reconnected->descriptors : -1)
          << ", threads " << host_connected->threads << " -> " << (host_reconnected ? host_reconnected->threads : -1);
    }
    if (!killed && since_start() >= at(0.6)) {
      killed = true;
      const auto level = host_level(host);
      ASSERT_TRUE(level);
      blocks_at_kill = level->block;
      for (auto& page : pages) {
        const auto now = settlement_of(page.browser->ask("settlement").text);
        ASSERT_TRUE(now);
        at_kill.push_back(*now);
      }
      ASSERT_TRUE(test_support::kill_process(static_cast<std::uint32_t>(native_host)));
    }
    if (!visited && since_start() >= at(0.8)) {
      visited = true;
      const auto before = footprint_of(daemon->pid());
      ASSERT_TRUE(before);
      for (int visit = 0; visit < kVisits; ++visit) {
        const size_t from = visitor->event_count();
        ASSERT_TRUE(visitor->ask("open " + std::to_string(port_)).ok);
        ASSERT_TRUE(visitor->wait_for_event_starting("INSTANCE " + brindlex + " ", 30s, from)) << "visit " << visit;
        ASSERT_TRUE(visitor->ask(std::string(kMuted)).ok);
      }
      std::optional<Footprint> after;
      EXPECT_TRUE(eventually(
          [&] {
            after = footprint_of(daemon->pid());
            return after && after->descriptors <= before->descriptors && after->threads <= before->threads;
          },
          20s, 200ms))
          << "the daemon kept what " << kVisits << " visits of a page held: descriptors " << before->descriptors
          << " -> " << (after ? after->descriptors : -1) << ", threads " << before->threads << " -> "
          << (after ? after->threads : -1);
    }
  }
  ASSERT_TRUE(restarted && killed && visited);

  // The host renders on, without the killed plugin.
  const auto level = host_level(host);
  ASSERT_TRUE(level) << host.process().stderr_text();
  EXPECT_GT(level->block, blocks_at_kill + 1000) << "the host rendered on after its native host was killed";

  // The pages stop; every command they sent gets its last answer.
  std::vector<Settlement> settled;
  for (auto& page : pages) {
    const auto stopped = page.browser->ask("stop");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    std::optional<Settlement> now;
    (void)eventually(
        [&] {
          now = settlement_of(page.browser->ask("settlement").text);
          return !now || now->unsettled == 0;
        },
        30s, 100ms);
    ASSERT_TRUE(now);
    settled.push_back(*now);
  }
  const Settlement& gain = settled[0];
  const Settlement& zam = settled[1];
  for (const Settlement& page : settled) {
    EXPECT_EQ(page.unsettled, 0) << "every command settled: " << page.text();
    EXPECT_EQ(page.sent, page.all_answered() + page.cut) << page.text();
    // A connection that ends takes the commands on their way with it: the restart's, no more.
    EXPECT_LE(page.cut, kCommandsPerSecond) << page.text();
    EXPECT_GE(page.sent + page.skipped, kCommandsPerSecond * length.count() * 9 / 10)
        << "the pages kept their pace: " << page.text();
  }
  // The daemon refuses a frame out of its sequence with a protocol.error: a page that sends in
  // order and only to what the daemon listed gets none, until the killed plugin's parameters go.
  EXPECT_EQ(gain.answered("PROTOCOL_ERROR"), 0) << gain.text();
  EXPECT_EQ(at_kill[1].answered("PROTOCOL_ERROR"), 0) << at_kill[1].text();
  EXPECT_GT(gain.answered("ACKNOWLEDGEMENT_STATUS_APPLIED"), at_kill[0].answered("ACKNOWLEDGEMENT_STATUS_APPLIED"))
      << "Brindlex's gain moved on after the native host was killed: " << gain.text();
  EXPECT_GT(at_kill[1].answered("ACKNOWLEDGEMENT_STATUS_APPLIED"), 0) << "ZamEQ2 moved while it ran: " << zam.text();

  // Flat memory, no threads or descriptors left behind.
  ASSERT_TRUE(host_first && host_last && daemon_first && daemon_last && first_daemon_first && first_daemon_last);
  const auto growth = [](const Footprint& first, long peak) {
    return 100.0 * static_cast<double>(peak - first.resident_kb) / static_cast<double>(first.resident_kb);
  };
  const double host_growth = growth(*host_first, host_peak_kb);
  const double daemon_growth = growth(*daemon_first, daemon_peak_kb);
  const double first_daemon_growth = growth(*first_daemon_first, first_daemon_last->resident_kb);
  EXPECT_LT(host_growth, 5.0);
  EXPECT_LT(daemon_growth, 5.0);
  EXPECT_LT(first_daemon_growth, 5.0);
  EXPECT_LE(host_last->threads, host_first->threads);
  EXPECT_LE(host_last->descriptors, host_first->descriptors);
  EXPECT_LE(daemon_last->threads, daemon_first->threads);
  EXPECT_LE(daemon_last->descriptors, daemon_first->descriptors);

  std::printf("soak: %lld s, %d commands/s from each of two pages\n", static_cast<long long>(length.count()),
              kCommandsPerSecond);
  std::printf("soak: Brindlex's gain: %s\n", gain.text().c_str());
  std::printf("soak: ZamEQ2: %s\n", zam.text().c_str());
  std::printf(
      "soak: host resident %ld kB after its first minute, peak %ld kB (%+.1f %%); threads %ld -> %ld, descriptors %ld "
      "-> %ld\n",
      host_first->resident_kb, host_peak_kb, host_growth, host_first->threads, host_last->threads,
      host_first->descriptors, host_last->descriptors);
  std::printf("soak: daemon before its restart: %ld kB -> %ld kB (%+.1f %%)\n", first_daemon_first->resident_kb,
              first_daemon_last->resident_kb, first_daemon_growth);
  std::printf(
      "soak: daemon after its restart: %ld kB after its first minute, peak %ld kB (%+.1f %%); threads %ld -> %ld, "
      "descriptors %ld -> %ld\n",
      daemon_first->resident_kb, daemon_peak_kb, daemon_growth, daemon_first->threads, daemon_last->threads,
      daemon_first->descriptors, daemon_last->descriptors);
}

}  // namespace
}  // namespace brindlex::e2e
