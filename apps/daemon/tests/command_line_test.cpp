#include "brindlex/daemon/process/command_line.hpp"

#include <gtest/gtest.h>

namespace brindlex::daemon {
namespace {

TEST(DaemonCommandLine, UsageAndHelpTexts) {
  EXPECT_EQ(daemon_usage_text().size(), 193U);
  EXPECT_EQ(daemon_usage_text(),
            "USAGE:\n"
            "    brindlex-daemon [--config <PATH>] [--runtime-dir <PATH>] [--check-config]\n"
            "                       [--shutdown-after-ready | --shutdown-on-stdin-eof]\n"
            "    brindlex-daemon --capabilities");
  EXPECT_TRUE(daemon_help_text().starts_with("Brindlex per-user bridge daemon\n\nUSAGE:\n"));
  EXPECT_TRUE(daemon_help_text().ends_with(
      "brindlex-daemon --capabilities\n\nThe daemon serves bounded local WebSocket connections at its configured "
      "endpoint. Ctrl+C, SIGTERM, or supervisor stdin EOF requests graceful shutdown.\n"));
}

TEST(DaemonCommandLine, AcceptsTheOptions) {
  const auto parsed = parse_daemon_command_line(
      {"--runtime-dir", "rt", "--config", "--check-config", "--shutdown-on-stdin-eof"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_FALSE(parsed->help);
  // The value after --config is taken whatever it looks like.
  EXPECT_EQ(parsed->options.config_path, std::filesystem::path("--check-config"));
  EXPECT_EQ(parsed->options.runtime_dir, std::filesystem::path("rt"));
  EXPECT_TRUE(parsed->options.shutdown_on_stdin_eof);
  EXPECT_FALSE(parsed->options.check_config);

  EXPECT_TRUE(parse_daemon_command_line({"--help"})->help);
  EXPECT_TRUE(parse_daemon_command_line({"-h"})->help);
  EXPECT_TRUE(parse_daemon_command_line({"--capabilities"})->options.capabilities);
  const auto none = parse_daemon_command_line({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->help || none->options.capabilities || none->options.check_config);
  // A value that is not UTF-8 is a path, not an option name.
  EXPECT_TRUE(parse_daemon_command_line({"--runtime-dir", "\xFF"}).has_value());
}

TEST(DaemonCommandLine, RefusalsCarryTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--config"}, "--config requires a file path"},
      {{"--config", "a", "--config", "b"}, "--config may be specified only once"},
      {{"--config", "a", "--config"}, "--config requires a file path"},
      {{"--runtime-dir", "a", "--runtime-dir"}, "--runtime-dir requires a directory path"},
      {{"--runtime-dir"}, "--runtime-dir requires a directory path"},
      {{"--runtime-dir", "a", "--runtime-dir", "b"}, "--runtime-dir may be specified only once"},
      {{"--check-config", "--check-config"}, "--check-config may be specified only once"},
      {{"--shutdown-after-ready", "--shutdown-after-ready"}, "--shutdown-after-ready may be specified only once"},
      {{"--shutdown-on-stdin-eof", "--shutdown-on-stdin-eof"}, "--shutdown-on-stdin-eof may be specified only once"},
      {{"--help", "--check-config"}, "--help must be used by itself"},
      {{"--check-config", "-h"}, "--help must be used by itself"},
      {{"--capabilities", "--check-config"}, "unknown argument `--capabilities`"},
      {{"--config=x"}, "unknown argument `--config=x`"},
      {{"--conf", "x"}, "unknown argument `--conf`"},
      {{"\xFF"}, "option names must be valid UTF-8"},
      {{"--check-config", "--shutdown-after-ready"}, "shutdown options cannot be combined with --check-config"},
      {{"--shutdown-on-stdin-eof", "--check-config"}, "shutdown options cannot be combined with --check-config"},
      {{"--shutdown-after-ready", "--shutdown-on-stdin-eof"},
       "choose only one of --shutdown-after-ready and --shutdown-on-stdin-eof"},
  };
  for (const auto& test : cases) {
    const auto parsed = parse_daemon_command_line(test.arguments);
    ASSERT_FALSE(parsed.has_value()) << test.message;
    EXPECT_EQ(parsed.error().exit_code, 2);
    EXPECT_EQ(parsed.error().message, test.message + "\n" + std::string(daemon_usage_text()));
  }
  EXPECT_EQ(print_daemon_usage("x").line(),
            "Brindlex daemon failed (exit 2): x\n" + std::string(daemon_usage_text()) + "\n");
}

}  // namespace
}  // namespace brindlex::daemon
