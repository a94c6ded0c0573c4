// Presets end to end: a browser (the npm "ws" package) on the daemon's "/presets/v1", the real
// brindlex-daemon relaying to the preset provider of Brindlex's nested fixture plugin in
// brindlex-headless-host. The browser saves, lists, loads, native-loads and favourites sounds; after
// the daemon is killed and started again, the provider connects again and serves the next request.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brindlex/test_support/daemon_home.hpp"
#include "road.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;

std::string run_tool(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
  RunningProgram program(BRINDLEX_FAVOURITES_PROJECT, arguments, environment);
  EXPECT_EQ(program.wait_for_exit(60s), 0) << program.stderr_text();
  return program.stdout_text();
}

std::string browse(const std::map<std::string, std::string>& environment, std::uint16_t port,
                   const std::string& instance, const std::string& scenario) {
  RunningProgram browser(BRINDLEX_NODE_EXECUTABLE, {BRINDLEX_PRESETS_BROWSER_SCRIPT, std::to_string(port), instance, scenario},
                         environment);
  EXPECT_TRUE(browser.wait_for_exit(60s).has_value());
  return browser.stdout_text() + browser.stderr_text();
}

TEST(PresetProvider, ServesABrowserThroughTheDaemonAndAgainAfterTheDaemonRestarts) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "no Node.js";
  test_support::DaemonHome home("brindlex-presets");
  auto environment = home.environment();
  if (const char* path = std::getenv("PATH"); path != nullptr) environment["PATH"] = path;
  // The project is made before any daemon runs, so that the instance that writes it registers nowhere.
  const auto project = home.home() / "project.bin";
  const auto favourites = home.home() / "favourites.json";
  test_support::write_file_content(favourites, R"({"native":[],"managed":[]})");
  (void)run_tool({"write", project.string(), BRINDLEX_TEST_PLUGINS_BUNDLE, favourites.string()}, environment);
  const std::string instance = run_tool({"nested-instance", project.string()}, environment);
  ASSERT_EQ(instance.size(), 32U) << instance;

  auto daemon = home.start_daemon(BRINDLEX_DAEMON_PROGRAM);
  LineProgram host(BRINDLEX_HEADLESS_HOST, {BRINDLEX_CLAP_BUNDLE}, environment, "event ");
  ASSERT_TRUE(host.ask("create").ok);
  const auto loaded = host.ask("load 0 " + project.string(), 30s);
  ASSERT_TRUE(loaded.ok) << loaded.text;
  ASSERT_TRUE(host.ask("start").ok);

  EXPECT_EQ(browse(environment, home.port(), instance, "session"), "OK session\n");

  daemon->send_signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_for_exit(10s).has_value());
  daemon = home.start_daemon(BRINDLEX_DAEMON_PROGRAM);
  EXPECT_EQ(browse(environment, home.port(), instance, "after-restart"), "OK after-restart\n");
  EXPECT_TRUE(host.ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
