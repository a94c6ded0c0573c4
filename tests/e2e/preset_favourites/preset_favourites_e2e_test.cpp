// A project's preset favourites survive a DAW's save and reload: Brindlex in brindlex-headless-host,
// its nested plugin the fixture effect, gets back the favourites its project held, in the preset
// store's own form; a document the store cannot read is saved back byte for byte.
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

struct Outcome {
  int status = -1;
  std::string output;
  std::string error;
};

Outcome run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
  RunningProgram program(BRINDLEX_FAVOURITES_PROJECT, arguments, environment);
  const std::optional<int> status = program.wait_for_exit(60s);
  return {status.value_or(-1), program.stdout_text(), program.stderr_text()};
}

TEST(PresetFavourites, SurviveTheDawsSaveAndReload) {
  TemporaryFolder folder("brindlex-favourites");
  const std::map<std::string, std::string> environment{{"HOME", folder.path().string()},
                                                       {"BRINDLEX_RUNTIME_DIR", (folder.path() / "run").string()},
                                                       {"BRINDLEX_DAEMON_PORT", "1"}};
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  struct Case {
    const char* what;
    std::string saved;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"favourites the store reads",
       R"({ "managed":[], "native":[")" + second + R"(",")" + first + R"("] })",
       R"({"native":[")" + first + R"(",")" + second + R"("],"managed":[]})"},
      {"favourites the store cannot read", R"({"native":[")" + first + R"(","NOT AN ID"],"managed":[]})",
       R"({"native":[")" + first + R"(","NOT AN ID"],"managed":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto favourites = folder.path() / "favourites.json";
    const auto project = folder.path() / "project.bin";
    const auto saved = folder.path() / "saved.bin";
    const auto reloaded = folder.path() / "reloaded.bin";
    test_support::write_file_content(favourites, c.saved);
    const auto written = run({"write", project.string(), BRINDLEX_TEST_PLUGINS_BUNDLE, favourites.string()}, environment);
    ASSERT_EQ(written.status, 0) << written.error;
    EXPECT_EQ(run({"read", project.string()}, environment).output, c.saved);

    // The DAW loads the project and saves it; a second instance loads that save and saves again.
    LineProgram host(BRINDLEX_HEADLESS_HOST, {BRINDLEX_CLAP_BUNDLE}, environment, "event ");
    ASSERT_TRUE(host.ask("create").ok);
    auto loaded = host.ask("load 0 " + project.string());
    ASSERT_TRUE(loaded.ok) << loaded.text;
    auto save = host.ask("save 0 " + saved.string());
    ASSERT_TRUE(save.ok) << save.text;
    ASSERT_TRUE(host.ask("create").ok);
    loaded = host.ask("load 1 " + saved.string());
    ASSERT_TRUE(loaded.ok) << loaded.text;
    save = host.ask("save 1 " + reloaded.string());
    ASSERT_TRUE(save.ok) << save.text;
    EXPECT_TRUE(host.ask("quit").ok);

    EXPECT_EQ(run({"read", saved.string()}, environment).output, c.expected);
    EXPECT_EQ(run({"read", reloaded.string()}, environment).output, c.expected);
  }
}

}  // namespace
}  // namespace brindlex::e2e
