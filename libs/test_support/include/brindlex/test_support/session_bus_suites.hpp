#pragma once
// Test suites that need a session bus of their own (a real gnome-keyring on it, or a bus where no
// Secret Service is to be found): the outer test runs this same program again inside such a session,
// with a private home, naming the inner suite through an environment variable; the inner suite is
// skipped in an ordinary run. The outer test passes only when the inner run passed all its tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::test_support {

struct InnerRun {
  int status = -1;
  std::string output;  // standard output, then standard error
};

class SessionBusSuites {
 public:
  // `variable` is the environment variable that names the inner suite to run.
  explicit SessionBusSuites(const char* variable) : variable_(variable) {}

  // Whether this run is the inner run of `suite`.
  [[nodiscard]] bool inside(std::string_view suite) const {
    const char* chosen = std::getenv(variable_);
    return chosen != nullptr && suite == chosen;
  }

  // Runs `suite` of this program as `wrapper` followed by the program, with a private home.
  [[nodiscard]] InnerRun run(const std::vector<std::string>& wrapper, std::string_view suite) const {
    const TemporaryFolder home("session-bus-home");
    const std::map<std::string, std::string> environment{
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_RUNTIME_DIR", home.path().string()},
        {"PATH", "/usr/bin:/bin"},
        {variable_, std::string(suite)},
    };
    std::error_code ignored;
    std::vector<std::string> arguments(wrapper.begin() + 1, wrapper.end());
    arguments.push_back(std::filesystem::read_symlink("/proc/self/exe", ignored).string());
    arguments.push_back("--gtest_filter=" + std::string(suite) + ".*");
    RunningProgram child(wrapper.front(), arguments, environment);
    child.close_stdin();
    const auto status = child.wait_for_exit(std::chrono::seconds(240));
    return {status.value_or(-1), child.stdout_text() + child.stderr_text()};
  }

 private:
  const char* variable_;
};

// The installed program of that name, or nothing.
inline std::optional<std::filesystem::path> installed_program(const char* name) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    std::filesystem::path path = std::filesystem::path(folder) / name;
    if (std::filesystem::exists(path)) return path;
  }
  return std::nullopt;
}

// A private session bus with a fresh gnome-keyring unlocked on it: the keyring daemon reads the new
// keyring's password on its standard input, unlocks it and stays on the bus, ending with it.
// Nothing when dbus-run-session, gnome-keyring-daemon or secret-tool is not installed.
inline std::optional<std::vector<std::string>> keyring_session_wrapper() {
  const auto session = installed_program("dbus-run-session");
  const auto keyring = installed_program("gnome-keyring-daemon");
  if (!session || !keyring || !installed_program("secret-tool")) return std::nullopt;
  return std::vector<std::string>{session->string(), "--", "/bin/sh", "-c",
                                  "printf %s test-password | " + keyring->string() +
                                      " --unlock --components=secrets >/dev/null || exit 97; exec \"$@\"",
                                  "keyring-session"};
}

// A private session bus that knows no services to start, so that nobody owns the Secret Service's
// name; its configuration is written into `folder`. Nothing when dbus-run-session is not installed.
inline std::optional<std::vector<std::string>> serviceless_session_wrapper(const std::filesystem::path& folder) {
  const auto session = installed_program("dbus-run-session");
  if (!session) return std::nullopt;
  const auto config = folder / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
  return std::vector<std::string>{session->string(), "--config-file=" + config.string(), "--"};
}

// The inner run passed exactly `tests` tests and skipped none.
inline void expect_inner_passed(const InnerRun& run, int tests) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] " + std::to_string(tests) + " test"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

}  // namespace brindlex::test_support
