// The MIDI station end to end: the real daemon, Brindlex in the headless host with the fixture's
// sine instrument nested, and a browser of the daemon's audition service (Node "ws") that asks for
// an audition, captures a replay, plays a composed pattern under a renewed lease (heard in the
// host's output) and asks for the track's listening address.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "road.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;
using test_support::TemporaryFolder;

// The newest block's output rms ("level": "ok <block> <input rms> <output rms>").
double output_rms(LineProgram& host) {
  const auto answer = host.ask("level 0");
  const auto words = words_of(answer.text);
  return answer.ok && words.size() == 3 ? std::stod(words[2]) : -1;
}

TEST(MidiStation, ABrowserPlaysAPatternOnTheHostedSynthAndFindsTheTracksAudio) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  TemporaryFolder home("brindlex-audition-station");
  const std::filesystem::path runtime = home.path() / "run";
  const std::uint16_t port = test_support::free_loopback_port();
  std::map<std::string, std::string> environment{{"HOME", home.path().string()},
                                                 {"BRINDLEX_RUNTIME_DIR", runtime.string()},
                                                 {"BRINDLEX_DAEMON_PORT", std::to_string(port)}};
  if (const char* path = std::getenv("PATH"); path != nullptr) environment["PATH"] = path;

  const std::filesystem::path project = home.path() / "project.bin";
  std::string instance;
  {
    // Made apart from the daemon: the instance that saves it registers nowhere.
    auto apart = environment;
    apart["BRINDLEX_RUNTIME_DIR"] = (home.path() / "apart").string();
    RunningProgram maker(BRINDLEX_AUDITION_PROJECT, {project.string(), BRINDLEX_TEST_PLUGINS_BUNDLE, "org.brindlex.test.instrument"},
                         apart);
    ASSERT_EQ(maker.wait_for_exit(60s), 0) << maker.stderr_text();
    instance = words_of(maker.stdout_text()).at(0);
  }
  RunningProgram daemon(BRINDLEX_DAEMON_PROGRAM, {"--runtime-dir", runtime.string(), "--shutdown-on-stdin-eof"},
                        environment);
  ASSERT_TRUE(daemon.wait_for_stdout("\"daemon_ready\"", 10s)) << daemon.stderr_text();

  LineProgram host(BRINDLEX_HEADLESS_HOST, {BRINDLEX_CLAP_BUNDLE}, environment, "event ");
  ASSERT_TRUE(host.ask("create").ok);
  const auto loaded = host.ask("load 0 " + project.string(), 30s);
  ASSERT_TRUE(loaded.ok) << loaded.text;
  ASSERT_TRUE(host.ask("start").ok);
  // The synth is silent until the pattern plays.
  const double before = output_rms(host);
  EXPECT_LT(before, 0.01);

  test_support::SpawnedProgram browser(
      {BRINDLEX_NODE_EXECUTABLE, BRINDLEX_AUDITION_BROWSER, "ws://127.0.0.1:" + std::to_string(port), instance});
  ASSERT_TRUE(browser.started());
  const auto playing = browser.read_line(90s);
  ASSERT_EQ(playing.value_or("no answer"), "playing") << daemon.stderr_text();
  double loudest = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline && loudest < before + 0.05) {
    loudest = std::max(loudest, output_rms(host));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(loudest, before + 0.05) << "the pattern's notes sound in the host's output";

  const auto listen = browser.read_line(30s).value_or("no answer");
  const auto token = listen.find("/listen/#");
  EXPECT_EQ(listen.rfind("listen http://127.0.0.1:", 0), 0u) << listen;
  ASSERT_NE(token, std::string::npos) << listen;
  EXPECT_EQ(listen.size() - token - 9, 64u) << listen;
  EXPECT_EQ(browser.read_line(10s).value_or("no answer"), "OK");
  EXPECT_TRUE(host.ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
