// The MIDI station end to end: the real daemon, Brindlex in the headless host with the fixture's
// sine instrument nested, and browsers of the daemon's audition service (Node "ws"): one captures a
// replay, plays a composed pattern under a renewed lease (heard in the host's output) and asks for
// the track's listening address; another is admitted to a private audition by the host's user and
// proposes a sound that the live synth takes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "road.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;
using test_support::TemporaryFolder;

// The newest block's output rms ("level": "ok <block> <input rms> <output rms>").
double output_rms(LineProgram& host) {
  const auto level = host_level(host);
  return level ? level->output_rms : -1;
}

// The real daemon, and the headless host rendering Brindlex with a saved project that hosts the
// fixture instrument; `instance` is the hosted instance's audition identity browsers name.
class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
    const std::filesystem::path runtime = home.path() / "run";
    environment = {{"HOME", home.path().string()},
                   {"BRINDLEX_RUNTIME_DIR", runtime.string()},
                   {"BRINDLEX_DAEMON_PORT", std::to_string(port)}};
    if (const char* path = std::getenv("PATH"); path != nullptr) environment["PATH"] = path;

    const std::filesystem::path project = home.path() / "project.bin";
    {
      // Made apart from the daemon: the instance that saves it registers nowhere.
      auto apart = environment;
      apart["BRINDLEX_RUNTIME_DIR"] = (home.path() / "apart").string();
      RunningProgram maker(BRINDLEX_AUDITION_PROJECT,
                           {project.string(), BRINDLEX_TEST_PLUGINS_BUNDLE, "org.brindlex.test.instrument"}, apart);
      ASSERT_EQ(maker.wait_for_exit(60s), 0) << maker.stderr_text();
      instance = words_of(maker.stdout_text()).at(0);
    }
    daemon.emplace(BRINDLEX_DAEMON_PROGRAM, std::vector<std::string>{"--runtime-dir", runtime.string(), "--shutdown-on-stdin-eof"},
                   environment);
    ASSERT_TRUE(daemon->wait_for_stdout("\"daemon_ready\"", 10s)) << daemon->stderr_text();

    headless.emplace(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE}, environment, "event ");
    ASSERT_TRUE(headless->ask("create").ok);
    const auto loaded = headless->ask("load 0 " + project.string(), 30s);
    ASSERT_TRUE(loaded.ok) << loaded.text;
    ASSERT_TRUE(headless->ask("start").ok);
  }

  std::string ws_base() const { return "ws://127.0.0.1:" + std::to_string(port); }

  TemporaryFolder home{"brindlex-audition-station"};
  const std::uint16_t port = test_support::free_loopback_port();
  std::map<std::string, std::string> environment;
  std::string instance;
  std::optional<RunningProgram> daemon;
  std::optional<LineProgram> headless;
};

TEST_F(Station, ABrowserPlaysAPatternOnTheHostedSynthAndFindsTheTracksAudio) {
  LineProgram& host = *headless;
  // The synth is silent until the pattern plays.
  const double before = output_rms(host);
  EXPECT_LT(before, 0.01);

  test_support::SpawnedProgram browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_AUDITION_BROWSER, ws_base(), instance});
  ASSERT_TRUE(browser.started());
  const auto playing = browser.read_line(90s);
  ASSERT_EQ(playing.value_or("no answer"), "playing") << daemon->stderr_text();
  double loudest = 0;
  (void)eventually(
      [&] {
        loudest = std::max(loudest, output_rms(host));
        return loudest >= before + 0.05;
      },
      3s, 20ms);
  EXPECT_GE(loudest, before + 0.05) << "the pattern's notes sound in the host's output";

  const auto listen = browser.read_line(30s).value_or("no answer");
  const auto token = listen.find("/listen/#");
  EXPECT_EQ(listen.rfind("listen http://127.0.0.1:", 0), 0u) << listen;
  ASSERT_NE(token, std::string::npos) << listen;
  EXPECT_EQ(listen.size() - token - 9, 64u) << listen;
  EXPECT_EQ(browser.read_line(10s).value_or("no answer"), "OK");
  EXPECT_TRUE(host.ask("quit").ok);
}

// The hosted volume parameter as the DAW sees it: its id and value.
std::optional<std::pair<std::string, double>> hosted_volume(LineProgram& host) {
  const auto listed = host.ask("params 0");
  for (const std::string& line : listed.data) {
    const auto words = words_of(line);
    if (words.size() >= 7 && words[0] == "param" && line.ends_with(" Volume")) return std::pair(words[1], std::stod(words[5]));
  }
  return std::nullopt;
}

// The private audition end to end: a browser asks the station for one (the host's user, asked
// through the host, declines and then allows), gets the guest page's link, sets the private copy's
// volume and proposes it; the host allows that too and the live synth takes the sound, as the DAW
// sees in the hosted parameter. Then the host lets the bundle go with the audition still open.
TEST_F(Station, ABrowserAuditionsPrivatelyAndTheApprovedProposalReachesTheLiveSynth) {
  LineProgram& host = *headless;
  const auto before = hosted_volume(host);
  ASSERT_TRUE(before) << "the DAW sees the hosted instrument's volume";
  EXPECT_NEAR(before->second, 0.8, 1e-6);
  ASSERT_TRUE(host.ask("answer no yes yes").ok);

  test_support::SpawnedProgram guest({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_AUDITION_GUEST, ws_base(), instance, "0.25"});
  ASSERT_TRUE(guest.started());
  EXPECT_EQ(guest.read_line(90s).value_or("no answer"), "declined Host declined this audition request.")
      << daemon->stderr_text();
  const auto question = host.wait_for_event_starting("question ", 10s);
  ASSERT_TRUE(question);
  EXPECT_EQ(host.events()[*question].rfind("question Decline | Private audition request | \"Ann Lee\" asks to hear and edit "
                                           "a separate copy of Fixture Instrument. | DAW MIDI capture is not requested. | ",
                                           0),
            0u)
      << host.events()[*question];

  const std::string ready = guest.read_line(60s).value_or("no answer");
  ASSERT_EQ(ready.rfind("ready http://127.0.0.1:", 0), 0u) << ready;
  const auto hash = ready.find("/#");
  ASSERT_NE(hash, std::string::npos) << ready;
  EXPECT_EQ(ready.size() - hash - 2, 64u) << ready;
  EXPECT_EQ(ready.find_first_not_of("0123456789abcdef", hash + 2), std::string::npos) << ready;
  const auto allowed = host.wait_for_event_starting("question Allow audition | Private audition request | \"Bo\" asks", 10s);
  EXPECT_TRUE(allowed);

  EXPECT_EQ(guest.read_line(60s).value_or("no answer"), "proposed");
  EXPECT_EQ(guest.read_line(60s).value_or("no answer"), "applied Host applied the audition sound. Your draft is retained.");
  EXPECT_TRUE(host.wait_for_event_starting("question Apply sound | Apply private audition? | The participant proposed", 10s));
  // The DAW hears of the new sound through the hosted parameter, which follows the live synth.
  std::optional<std::pair<std::string, double>> after;
  (void)eventually(
      [&] {
        after = hosted_volume(host);
        return after && std::abs(after->second - 0.25) < 1e-6;
      },
      10s, 20ms);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, before->first);
  EXPECT_NEAR(after->second, 0.25, 1e-6) << "the proposal reached the live synth";

  // Everything Brindlex started (the station's link, the audition's server, controller and private
  // renderer) ends with its instances, before the library is closed.
  const auto unloaded = host.ask("unload", 30s);
  ASSERT_TRUE(unloaded.ok) << unloaded.text;
  const auto counts = words_of(unloaded.text);
  ASSERT_EQ(counts.size(), 3u) << unloaded.text;
  EXPECT_GE(std::stoi(counts[0]), 5) << "the station's link, the audition's server and controller and the private renderer ran";
  EXPECT_EQ(counts[1] + " " + counts[2], "0 unmapped") << testing::PrintToString(unloaded.data);
  EXPECT_TRUE(host.ask("quit").ok);
  EXPECT_EQ(host.process().wait_for_exit(30s), 0) << host.process().stderr_text();
}

}  // namespace
}  // namespace brindlex::e2e
