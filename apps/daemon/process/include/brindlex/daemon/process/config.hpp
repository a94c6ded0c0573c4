#pragma once
// The daemon's configuration: built-in defaults, then an optional TOML file, then the BRINDLEX_
// environment variables, then validation. Built once at start and only read afterwards.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/logging/logging.hpp"

namespace brindlex::daemon {

// Every setting's default, TOML key, environment variable and check stand in one field table
// (config.cpp); a Config starts from those defaults.
struct DaemonConfig {
  std::string bind_address;
  std::uint16_t port{};
  // How long a browser's command waits for its plugin's echo before it settles as unavailable.
  std::uint16_t command_echo_timeout_ms{};
  // What every plugin registration in progress may hold together beyond its own 1 MiB, in MiB.
  std::uint16_t registration_memory_mib{};
};

struct ObservabilityConfig {
  LogLevel log_level{};
  bool json{};
};

struct DebugFlags {
  bool protocol_traces{};
  bool state_deltas{};
  bool rt_diagnostics{};
};

struct Config {
  Config();  // the field table's defaults

  DaemonConfig daemon;
  ObservabilityConfig observability;
  DebugFlags debug;
};

using ConfigValue = std::variant<std::string, std::uint16_t, LogLevel, bool>;

// One value a configuration file gives, for the field with this dotted path.
struct ConfigSetting {
  std::string field;
  ConfigValue value;
};

// What a configuration file holds, in document order: each setting replaces a default.
struct PartialConfig {
  std::vector<ConfigSetting> settings;
};

struct ConfigError {
  enum class Kind : std::uint8_t { read, field, environment };
  Kind kind;
  std::string subject;  // read: the file's path as text; environment: the variable name; field: unused
  std::string field;    // field, environment: the dotted field path
  std::string message;  // read: the I/O error's text; otherwise the reason

  static ConfigError read(std::string path, std::string io_error);
  static ConfigError invalid_field(std::string field, std::string message);
  static ConfigError environment(std::string variable, std::string field, std::string message);

  [[nodiscard]] std::string text() const;
};

// Configuration files larger than this are refused unread, so that a path naming a device or a
// huge file cannot exhaust memory.
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// `config_path` as given after --config (relative to the working directory). `environment` in the
// order the process lists it.
base::Result<Config, ConfigError> load_daemon_config(const std::optional<std::filesystem::path>& config_path,
                                                     const EnvironmentEntries& environment);

// The TOML stage alone: a document mapped onto the partial record.
base::Result<PartialConfig, ConfigError> parse_daemon_config_document(std::string_view document);
void apply_partial_config(Config& config, const PartialConfig& partial);

// Applies one environment variable; a name that is not one of ours is ignored.
base::Result<void, ConfigError> apply_daemon_env_overrides(Config& config, std::string_view name,
                                                           std::string_view value);
base::Result<void, ConfigError> validate_daemon_config(const Config& config);

// Exactly "true" or "false".
base::Result<bool, ConfigError> parse_env_bool(std::string_view name, std::string_view field, std::string_view value);
struct LogLevelError {
  std::string value;  // what was given

  [[nodiscard]] static std::string text() { return "expected trace, debug, info, warn, or error"; }
};

// A level name in any mix of ASCII letter case.
base::Result<LogLevel, LogLevelError> parse_env_log_level(std::string_view value);

// "built-in defaults plus environment overrides" or "TOML file `<path>` plus environment overrides".
std::string config_source_text(const std::optional<std::filesystem::path>& config_path);

}  // namespace brindlex::daemon
