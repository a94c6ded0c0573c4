#include "brindlex/daemon/process/command_line.hpp"

#include "brindlex/base/text.hpp"

namespace brindlex::daemon {
namespace {

constexpr std::string_view kUsage =
    "USAGE:\n"
    "    brindlex-daemon [--config <PATH>] [--runtime-dir <PATH>] [--check-config]\n"
    "                       [--shutdown-after-ready | --shutdown-on-stdin-eof]\n"
    "    brindlex-daemon --capabilities";

}  // namespace

std::string_view daemon_usage_text() { return kUsage; }

std::string daemon_help_text() {
  return "Brindlex per-user bridge daemon\n\n" + std::string(kUsage) +
         "\n\nThe daemon serves bounded local WebSocket connections at its configured endpoint. Ctrl+C, SIGTERM, "
         "or supervisor stdin EOF requests graceful shutdown.\n";
}

DaemonFailure print_daemon_usage(std::string_view message) {
  return DaemonFailure{std::string(message) + "\n" + std::string(kUsage), kExitUsage};
}

base::Result<ParsedCommandLine, DaemonFailure> parse_daemon_command_line(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    parsed.help = true;
    return parsed;
  }
  if (arguments.size() == 1 && arguments[0] == "--capabilities") {
    parsed.options.capabilities = true;
    return parsed;
  }
  auto fail = [](std::string_view message) { return std::unexpected(print_daemon_usage(message)); };
  DaemonOptions& options = parsed.options;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (!base::is_valid_utf8(argument)) {
      return fail("option names must be valid UTF-8");
    }
    auto take_path = [&](std::optional<std::filesystem::path>& target, std::string_view missing,
                         std::string_view repeated) -> std::optional<std::string_view> {
      // The value is taken first: an option with nothing after it lacks its value even when it
      // is also a repetition.
      if (index + 1 >= arguments.size()) {
        return missing;
      }
      if (target) {
        return repeated;
      }
      target = std::filesystem::path(arguments[++index]);
      return std::nullopt;
    };
    auto set_flag = [](bool& flag, std::string_view repeated) -> std::optional<std::string_view> {
      if (flag) {
        return repeated;
      }
      flag = true;
      return std::nullopt;
    };
    std::optional<std::string_view> problem;
    if (argument == "--config") {
      problem = take_path(options.config_path, "--config requires a file path", "--config may be specified only once");
    } else if (argument == "--runtime-dir") {
      problem = take_path(options.runtime_dir, "--runtime-dir requires a directory path",
                          "--runtime-dir may be specified only once");
    } else if (argument == "--check-config") {
      problem = set_flag(options.check_config, "--check-config may be specified only once");
    } else if (argument == "--shutdown-after-ready") {
      problem = set_flag(options.shutdown_after_ready, "--shutdown-after-ready may be specified only once");
    } else if (argument == "--shutdown-on-stdin-eof") {
      problem = set_flag(options.shutdown_on_stdin_eof, "--shutdown-on-stdin-eof may be specified only once");
    } else if (argument == "--help" || argument == "-h") {
      problem = "--help must be used by itself";
    } else {
      return fail("unknown argument `" + argument + "`");
    }
    if (problem) {
      return fail(*problem);
    }
  }
  if (options.check_config && (options.shutdown_after_ready || options.shutdown_on_stdin_eof)) {
    return fail("shutdown options cannot be combined with --check-config");
  }
  if (options.shutdown_after_ready && options.shutdown_on_stdin_eof) {
    return fail("choose only one of --shutdown-after-ready and --shutdown-on-stdin-eof");
  }
  return parsed;
}

}  // namespace brindlex::daemon
