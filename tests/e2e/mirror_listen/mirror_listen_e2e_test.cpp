// "Solo for me" end to end: Brindlex renders in the headless host (whose input is a 750 Hz sine of
// amplitude 0.25, which Brindlex passes through), its broadcast stream advertises itself with a
// "daw-audio" descriptor, and the listening page in headless Chromium, opened at that descriptor's
// link, plays the stream; the samples the page decoded carry the sine's level.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "road.hpp"

namespace brindlex::e2e {
namespace {

using test_support::TemporaryFolder;

std::optional<std::string> descriptor_url(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  std::optional<std::string> url;
  (void)eventually(
      [&] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
          std::ifstream in(entry.path());
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          const auto at = text.find("\"url\":\"");
          if (at == std::string::npos) continue;
          const auto start = at + 7;
          url = text.substr(start, text.find('"', start) - start);
          return true;
        }
        return false;
      },
      limit, 10ms);
  return url;
}

TEST(MirrorListen, TheListeningPagePlaysBrindlexsBroadcastStream) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE) || !test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE)) {
    GTEST_SKIP() << "node or Chromium is not installed";
  }
  TemporaryFolder folder("brindlex-listen");
  const std::map<std::string, std::string> environment{{"HOME", folder.path().string()},
                                                       {"BRINDLEX_RUNTIME_DIR", (folder.path() / "run").string()},
                                                       {"BRINDLEX_DAEMON_PORT", "1"}};
  LineProgram host(BRINDLEX_HEADLESS_HOST, {BRINDLEX_CLAP_BUNDLE}, environment, "event ");
  ASSERT_TRUE(host.ask("create").ok);
  ASSERT_TRUE(host.ask("start").ok);
  const auto url = descriptor_url(folder.path() / "run" / "daw-audio", 20s);
  ASSERT_TRUE(url) << "no daw-audio descriptor";
  // The stream's page is the listening one, under the same origin and token.
  const std::string listen = url->substr(0, url->find("/#")) + "/listen/" + url->substr(url->find('#'));

  test_support::SpawnedProgram browser({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MIRROR_BROWSER, BRINDLEX_CHROMIUM_EXECUTABLE,
                                        "listen", listen});
  ASSERT_TRUE(browser.started());
  const auto line = browser.read_line(60s);
  ASSERT_TRUE(line);
  const auto words = words_of(*line);
  ASSERT_EQ(words.size(), 3U) << *line;
  EXPECT_EQ(words[0], "decoded");
  EXPECT_GE(std::stoul(words[1]), 9600U);
  // Full scale is 1; the sine's peak of 0.25 comes through to within the 16-bit step and the
  // resampler's ripple.
  EXPECT_NEAR(std::stod(words[2]), 0.25, 0.01) << *line;
  EXPECT_TRUE(host.ask("quit").ok) << *line;
}

}  // namespace
}  // namespace brindlex::e2e
