#include "brindlex/daemon/process/config.hpp"

#include <gtest/gtest.h>

#include "brindlex/test_support/fifo.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::daemon {
namespace {

// One configuration file, in a folder of its own.
class ConfigFile {
 public:
  explicit ConfigFile(std::string_view content) : path_(folder_.path() / "config.toml") {
    test_support::write_file_content(path_, content);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  test_support::TemporaryFolder folder_{"brindlex-config"};
  std::filesystem::path path_;
};

std::string load_error(const std::optional<std::filesystem::path>& path, const EnvironmentEntries& environment) {
  const auto loaded = load_daemon_config(path, environment);
  return loaded ? std::string("loaded") : loaded.error().text();
}

TEST(DaemonConfig, DefaultsWithoutFileOrVariables) {
  const auto loaded = load_daemon_config(std::nullopt, {{"HOME", "/home/u"}, {"brindlex_daemon_port", "x"}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->daemon.bind_address, "127.0.0.1");
  EXPECT_EQ(loaded->daemon.port, 19840);
  EXPECT_EQ(loaded->daemon.registration_memory_mib, 128);
  EXPECT_EQ(loaded->observability.log_level, LogLevel::info);
  EXPECT_TRUE(loaded->observability.json);
  EXPECT_FALSE(loaded->debug.protocol_traces || loaded->debug.state_deltas || loaded->debug.rt_diagnostics);
  EXPECT_EQ(config_source_text(std::nullopt), "built-in defaults plus environment overrides");
}

TEST(DaemonConfig, FileValuesReplaceDefaultsAndVariablesReplaceBoth) {
  const ConfigFile empty("");
  const auto defaults = load_daemon_config(empty.path(), {});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->daemon.port, 19840);
  EXPECT_EQ(defaults->daemon.command_echo_timeout_ms, 5000) << "a plugin's echo is waited for five seconds";
  EXPECT_EQ(config_source_text(empty.path()), "TOML file `" + empty.path().string() + "` plus environment overrides");

  const ConfigFile only_deltas("[debug]\nstate_deltas = true\n");
  const auto deltas = load_daemon_config(only_deltas.path(), {});
  ASSERT_TRUE(deltas.has_value());
  EXPECT_TRUE(deltas->debug.state_deltas);
  EXPECT_FALSE(deltas->debug.protocol_traces || deltas->debug.rt_diagnostics);
  EXPECT_EQ(deltas->daemon.bind_address, "127.0.0.1");

  // Port 0 from the file is fine once the environment replaces it: validation comes last.
  const ConfigFile full(
      "[daemon]\nbind_address = \"::1\"\nport = 0\n[observability]\nlog_level = \"warn\"\njson = true\n"
      "[debug]\nprotocol_traces = true\nrt_diagnostics = true\n");
  const auto layered = load_daemon_config(
      full.path(), {{"BRINDLEX_DAEMON_PORT", "8080"}, {"BRINDLEX_LOG_LEVEL", "Trace"},
                    {"BRINDLEX_DEBUG_RT_DIAGNOSTICS", "false"}, {"BRINDLEX_DEBUG_STATE_DELTAS", "true"}});
  ASSERT_TRUE(layered.has_value()) << layered.error().text();
  EXPECT_EQ(layered->daemon.bind_address, "::1");
  EXPECT_EQ(layered->daemon.port, 8080);
  EXPECT_EQ(layered->observability.log_level, LogLevel::trace);
  EXPECT_TRUE(layered->debug.protocol_traces);
  EXPECT_TRUE(layered->debug.state_deltas);
  EXPECT_FALSE(layered->debug.rt_diagnostics);
}

TEST(DaemonConfig, DocumentErrorsNameTheKeyPathAndShowWhere) {
  EXPECT_EQ(load_error(ConfigFile("[daemon]\nhost = \"x\"\n").path(), {}),
            "invalid configuration field `daemon.host`: TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | host = \"x\"\n"
            "  | ^^^^\n"
            "unknown field `host`, expected one of `bind_address`, `port`, `command_echo_timeout_ms`, "
            "`registration_memory_mib`");

  struct Case {
    std::string document;
    std::string field;
    std::string position;
    std::string description;
  };
  const Case cases[] = {
      {"[extra]\n", "extra", "line 1, column 2",
       "unknown field `extra`, expected one of `daemon`, `observability`, `debug`"},
      {"[observability]\nformat = 1\n", "observability.format", "line 2, column 1",
       "unknown field `format`, expected `log_level` or `json`"},
      {"[debug]\nverbose = true\n", "debug.verbose", "line 2, column 1",
       "unknown field `verbose`, expected one of `protocol_traces`, `state_deltas`, `rt_diagnostics`"},
      {"[observability]\nlog_level = \"INFO\"\n", "observability.log_level", "line 2, column 13",
       "unknown variant `INFO`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"daemon = 5\n", "daemon", "line 1, column 10", "invalid type: integer `5`, expected struct PartialDaemonConfig"},
      {"observability = \"x\"\n", "observability", "line 1, column 17",
       "invalid type: string \"x\", expected struct PartialObservabilityConfig"},
      {"debug = [1]\n", "debug", "line 1, column 9", "invalid type: sequence, expected struct PartialDebugFlags"},
      {"[daemon]\nport = 70000\n", "daemon.port", "line 2, column 8", "invalid value: integer `70000`, expected u16"},
      {"[daemon]\nport = -1\n", "daemon.port", "line 2, column 8", "invalid value: integer `-1`, expected u16"},
      {"[daemon]\nport = \"19840\"\n", "daemon.port", "line 2, column 8", "invalid type: string \"19840\", expected u16"},
      {"[daemon]\nbind_address = 1.5\n", "daemon.bind_address", "line 2, column 16",
       "invalid type: floating point `1.5`, expected a string"},
      {"[debug]\nstate_deltas = 1\n", "debug.state_deltas", "line 2, column 16",
       "invalid type: integer `1`, expected a boolean"},
      {"x = = 1\n", "<document>", "line 1, column 5", "could not determine value type"},
      {"[daemon]\nport = 1\nport = 2\n", "<document>", "line 3, column 8", "cannot redefine existing integer 'port'"},
  };
  for (const auto& test : cases) {
    const ConfigFile file(test.document);
    const std::string text = load_error(file.path(), {});
    const std::string prefix =
        "invalid configuration field `" + test.field + "`: TOML parse error at " + test.position + "\n";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << test.document << text;
    EXPECT_TRUE(text.ends_with(test.description)) << test.document << text;
  }
}

TEST(DaemonConfig, ReadErrorsNameThePath) {
  const auto missing = std::filesystem::temp_directory_path() / "brindlex-no-such-config.toml";
  EXPECT_EQ(load_error(missing, {}),
            "failed to read configuration file `" + missing.string() + "`: No such file or directory");
  const auto folder = std::filesystem::temp_directory_path();
  EXPECT_EQ(load_error(folder, {}), "failed to read configuration file `" + folder.string() + "`: Is a directory");
  const ConfigFile not_utf8("[daemon]\nbind_address = \"\xFF\"\n");
  EXPECT_EQ(load_error(not_utf8.path(), {}), "failed to read configuration file `" + not_utf8.path().string() +
                                                 "`: stream did not contain valid UTF-8");
  // Devices and pipes are refused before any read: a FIFO without a writer would block for ever.
  EXPECT_EQ(load_error(std::filesystem::path("/dev/zero"), {}),
            "failed to read configuration file `/dev/zero`: not a regular file");
  const test_support::TemporaryFolder pipes{"brindlex-config-fifo"};
  const auto fifo = pipes.path() / "config.toml";
  ASSERT_TRUE(test_support::make_fifo(fifo));
  EXPECT_EQ(load_error(fifo, {}), "failed to read configuration file `" + fifo.string() + "`: not a regular file");
  const ConfigFile at_limit(std::string(kMaxConfigFileBytes, '\n'));
  EXPECT_EQ(load_error(at_limit.path(), {}), "loaded");
}

TEST(DaemonConfig, DocumentsBeyondTheReadersSafeDepthAreRefusedBeforeParsing) {
  std::string dotted = "a";
  for (int part = 0; part < 31000; ++part) dotted += ".a";
  const ConfigFile deep_key(dotted + " = 1\n");
  EXPECT_EQ(load_error(deep_key.path(), {}),
            "invalid configuration field `<document>`: a key has more than 64 dotted parts");
  const ConfigFile deep_array("x = " + std::string(100, '[') + std::string(100, ']') + "\n");
  EXPECT_EQ(load_error(deep_array.path(), {}),
            "invalid configuration field `<document>`: tables and arrays nest deeper than 64 levels");
  // Dots in strings, comments and values are no key parts.
  const ConfigFile dots_elsewhere("# " + std::string(100, '.') + "\n[daemon]\nbind_address = \"" +
                                  std::string(100, '.') + "\"\n");
  EXPECT_NE(load_error(dots_elsewhere.path(), {}).find("bind_address"), std::string::npos);
}

TEST(DaemonConfig, AHugeBadLineIsShownOnlyAroundItsColumn) {
  const ConfigFile huge("x = " + std::string((1 << 20) - 16, 'y') + "\n");
  const std::string text = load_error(huge.path(), {});
  EXPECT_LT(text.size(), 1024U) << text.substr(0, 300);
  EXPECT_NE(text.find("TOML parse error at line 1"), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("..."), std::string::npos) << text;

  // A huge string of the wrong type is named by its start only; the line's excerpt is cut as above.
  const ConfigFile huge_value("[daemon]\nport = \"" + std::string(100, 'p') + std::string(5000, '\t') + "\"\n");
  const std::string value_text = load_error(huge_value.path(), {});
  EXPECT_LT(value_text.size(), 1024U) << value_text.substr(0, 300);
  std::string shown_tabs;
  for (int tab = 0; tab < 60; ++tab) shown_tabs += "\\t";
  EXPECT_TRUE(value_text.ends_with("invalid type: string \"" + std::string(100, 'p') + shown_tabs + "\"..., expected u16"))
      << value_text;
}

TEST(DaemonConfig, EnvironmentValuesAreParsedStrictly) {
  struct Case {
    std::string name;
    std::string value;
    std::string expected;  // "loaded" or the error text
  };
  const std::string port_error = "invalid environment variable `BRINDLEX_DAEMON_PORT` for configuration field `daemon.port`: ";
  const std::string level_error =
      "invalid environment variable `BRINDLEX_LOG_LEVEL` for configuration field `observability.log_level`: "
      "expected trace, debug, info, warn, or error";
  const std::string address_empty = "invalid configuration field `daemon.bind_address`: must not be empty";
  const std::string address_literal =
      "invalid configuration field `daemon.bind_address`: must be an IPv4 or IPv6 address literal";
  auto bool_error = [](const std::string& name, const std::string& field) {
    return "invalid environment variable `" + name + "` for configuration field `" + field +
           "`: provided string was not `true` or `false`";
  };
  const Case cases[] = {
      {"BRINDLEX_DAEMON_PORT", "+8080", "loaded"},
      {"BRINDLEX_DAEMON_PORT", "08080", "loaded"},
      {"BRINDLEX_DAEMON_PORT", " 8080", port_error + "invalid digit found in string"},
      {"BRINDLEX_DAEMON_PORT", "-1", port_error + "invalid digit found in string"},
      {"BRINDLEX_DAEMON_PORT", "+", port_error + "invalid digit found in string"},
      {"BRINDLEX_DAEMON_PORT", "-", port_error + "invalid digit found in string"},
      {"BRINDLEX_DAEMON_PORT", "65536", port_error + "number too large to fit in target type"},
      {"BRINDLEX_DAEMON_PORT", "99999x", port_error + "number too large to fit in target type"},
      {"BRINDLEX_DAEMON_PORT", "6554x", port_error + "invalid digit found in string"},
      {"BRINDLEX_DAEMON_PORT", "", port_error + "cannot parse integer from empty string"},
      {"BRINDLEX_DAEMON_PORT", "0", "invalid configuration field `daemon.port`: must be between 1 and 65535"},
      {"BRINDLEX_DAEMON_PORT", "65535", "loaded"},
      {"BRINDLEX_COMMAND_ECHO_TIMEOUT_MS", "100", "loaded"},
      {"BRINDLEX_COMMAND_ECHO_TIMEOUT_MS", "60000", "loaded"},
      {"BRINDLEX_COMMAND_ECHO_TIMEOUT_MS", "99",
       "invalid configuration field `daemon.command_echo_timeout_ms`: must be between 100 and 60000"},
      {"BRINDLEX_COMMAND_ECHO_TIMEOUT_MS", "60001",
       "invalid configuration field `daemon.command_echo_timeout_ms`: must be between 100 and 60000"},
      {"BRINDLEX_DAEMON_REGISTRATION_MEMORY_MIB", "512", "loaded"},
      {"BRINDLEX_DAEMON_REGISTRATION_MEMORY_MIB", "0",
       "invalid configuration field `daemon.registration_memory_mib`: must be between 1 and 65535"},
      {"BRINDLEX_LOG_LEVEL", "INFO", "loaded"},
      {"BRINDLEX_LOG_LEVEL", "Warn", "loaded"},
      {"BRINDLEX_LOG_LEVEL", "", level_error},
      {"BRINDLEX_LOG_LEVEL", "verbose", level_error},
      {"BRINDLEX_LOG_JSON", "TRUE", bool_error("BRINDLEX_LOG_JSON", "observability.json")},
      {"BRINDLEX_LOG_JSON", "false", "invalid configuration field `observability.json`: M0 supports structured JSON logging only"},
      {"BRINDLEX_DEBUG_PROTOCOL_TRACES", "1", bool_error("BRINDLEX_DEBUG_PROTOCOL_TRACES", "debug.protocol_traces")},
      {"BRINDLEX_DEBUG_STATE_DELTAS", "yes", bool_error("BRINDLEX_DEBUG_STATE_DELTAS", "debug.state_deltas")},
      {"BRINDLEX_DEBUG_RT_DIAGNOSTICS", " true", bool_error("BRINDLEX_DEBUG_RT_DIAGNOSTICS", "debug.rt_diagnostics")},
      {"BRINDLEX_DEBUG_RT_DIAGNOSTICS", "True", bool_error("BRINDLEX_DEBUG_RT_DIAGNOSTICS", "debug.rt_diagnostics")},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", "", address_empty},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", " \t\u00A0", address_empty},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", "localhost", address_literal},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", "[::1]", address_literal},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", "127.0.0.01", address_literal},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", " 127.0.0.1", address_literal},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", "::1", "loaded"},
      {"BRINDLEX_DAEMON_BIND_ADDRESS", "0.0.0.0", "loaded"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(load_error(std::nullopt, {{test.name, test.value}}), test.expected) << test.name << "=" << test.value;
  }
}

TEST(DaemonConfig, EnvironmentIsAppliedInListedOrderAndStopsAtTheFirstFailure) {
  const auto loaded = load_daemon_config(std::nullopt, {{"BRINDLEX_DAEMON_PORT", "1"}, {"BRINDLEX_DAEMON_PORT", "2"}});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->daemon.port, 2);
  EXPECT_EQ(load_error(std::nullopt, {{"BRINDLEX_LOG_JSON", "no"}, {"BRINDLEX_DAEMON_PORT", "x"}}),
            "invalid environment variable `BRINDLEX_LOG_JSON` for configuration field `observability.json`: "
            "provided string was not `true` or `false`");
}

TEST(DaemonConfig, ValidationOrderIsAddressThenPortThenJson) {
  Config config;
  config.daemon.bind_address = "";
  config.daemon.port = 0;
  config.observability.json = false;
  EXPECT_EQ(validate_daemon_config(config).error().field, "daemon.bind_address");
  config.daemon.bind_address = "127.0.0.1";
  EXPECT_EQ(validate_daemon_config(config).error().field, "daemon.port");
  config.daemon.port = 1;
  EXPECT_EQ(validate_daemon_config(config).error().field, "observability.json");
}

}  // namespace
}  // namespace brindlex::daemon
