#pragma once
// The daemon's command line: options compared byte for byte, no --name=value form, no
// abbreviations; --help (or -h) and --capabilities only stand alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/logging/failure.hpp"

namespace brindlex::daemon {

struct DaemonOptions {
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> runtime_dir;
  bool check_config = false;
  bool shutdown_after_ready = false;
  bool shutdown_on_stdin_eof = false;
  bool capabilities = false;
};

struct ParsedCommandLine {
  bool help = false;  // print the help text and stop
  DaemonOptions options;
};

// The usage text (no final line feed).
std::string_view daemon_usage_text();
// The text --help writes to standard output.
std::string daemon_help_text();

// The message, a line feed and the usage text, exit code 2.
DaemonFailure print_daemon_usage(std::string_view message);

// `arguments` without the program name.
base::Result<ParsedCommandLine, DaemonFailure> parse_daemon_command_line(const std::vector<std::string>& arguments);

}  // namespace brindlex::daemon
