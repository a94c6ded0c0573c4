/*
 * Checks which directory resolve_daemon_runtime_dir picks and how it words its failures.
 * Environment lookup and current directory are passed in as callables, so expected paths don't
 * depend on the machine running the tests. A table covers precedence and path forms, and a
 * separate test makes the current-directory callable fail.
 */
#include "brindlex/daemon/process/runtime_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace brindlex::daemon {
namespace {

struct Case {
  // Unset and empty differ: nullopt lets the environment decide, while "" counts as a choice and
  // fails even when HOME is set.
  std::optional<std::string> explicit_directory;
  std::map<std::string, std::string> environment;
  std::string expected;  // the path, or the failure text
};

TEST(DaemonRuntimeDir, ChoosesExplicitThenVariableThenUserFolder) {
  const std::string select = "could not select the per-user runtime directory: ";
  // An empty BRINDLEX_RUNTIME_DIR is an error and does not fall back to HOME, whereas an empty
  // HOME is reported like a missing one.
  const Case cases[] = {
      {"/rt", {{"BRINDLEX_RUNTIME_DIR", "/other"}, {"HOME", "/home/u"}}, "/rt"},
      {"rt", {}, "/cwd/rt"},
      {"./a//b/../", {}, "/cwd/./a//b/../"},  // never normalised
      {std::nullopt, {{"BRINDLEX_RUNTIME_DIR", "/env"}, {"HOME", "/home/u"}}, "/env"},
      {std::nullopt, {{"BRINDLEX_RUNTIME_DIR", "env"}}, "/cwd/env"},
      {std::nullopt, {{"HOME", "/home/u"}}, "/home/u/.local/share/Brindlex/run"},
      {std::nullopt, {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Brindlex/run"},
      {std::nullopt, {{"BRINDLEX_RUNTIME_DIR", ""}, {"HOME", "/home/u"}}, select + "the selected path is empty"},
      {"", {{"HOME", "/home/u"}}, select + "the selected path is empty"},
      {std::nullopt, {},
       select + "environment variable `HOME` is unavailable; set BRINDLEX_RUNTIME_DIR explicitly"},
      {std::nullopt, {{"HOME", ""}},
       select + "environment variable `HOME` is unavailable; set BRINDLEX_RUNTIME_DIR explicitly"},
  };
  for (const auto& test : cases) {
    const auto lookup = [&test](std::string_view name) -> std::optional<std::string> {
      const auto found = test.environment.find(std::string(name));
      // Keeps a variable set to "" distinct from an absent one, which the empty-value cases depend
      // on.
      return found == test.environment.end() ? std::nullopt : std::optional(found->second);
    };
    const auto current = []() -> base::Result<std::filesystem::path, base::SystemError> { return "/cwd"; };
    std::optional<std::filesystem::path> explicit_directory;
    if (test.explicit_directory) {
      explicit_directory = *test.explicit_directory;
    }
    const auto resolved = resolve_daemon_runtime_dir(explicit_directory, lookup, current);
    // Folding path and error text into one string makes an unexpected success or failure show up
    // as a plain mismatch.
    const std::string outcome = resolved ? resolved->string() : resolved.error().text();
    EXPECT_EQ(outcome, test.expected);
    if (!resolved) {
      EXPECT_EQ(resolved.error().exit_code(), 13);
    }
  }
}

TEST(DaemonRuntimeDir, ReportsAnUnreadableCurrentDirectory) {
  const auto resolved = resolve_daemon_runtime_dir(
      std::filesystem::path("rt"), [](std::string_view) { return std::optional<std::string>(); },
      []() -> base::Result<std::filesystem::path, base::SystemError> {
        // The relative "rt" needs a base directory, so this error surfaces; its "current
        // directory" label is absent from the expected text.
        return std::unexpected(base::SystemError{"current directory", ENOENT});
      });
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().text(), "could not resolve the per-user runtime directory: No such file or directory");
}

}  // namespace
}  // namespace brindlex::daemon
