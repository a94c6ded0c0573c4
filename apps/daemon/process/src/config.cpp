#include "brindlex/daemon/process/config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <optional>
#include <array>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/base/number_text.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/daemon/transport/transport_settings.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/socket.hpp"
#include "config_document.hpp"

namespace brindlex::daemon {
namespace {

using config_document::backquoted_list;
using config_document::beyond_parser_bounds;
using config_document::DocumentErrors;
using config_document::in_document_order;
using config_document::unexpected_value;

struct PortTextError {
  enum class Kind : std::uint8_t { empty, invalid_digit, too_large };
  Kind kind;

  [[nodiscard]] std::string text() const {
    switch (kind) {
      case Kind::empty:
        return "cannot parse integer from empty string";
      case Kind::invalid_digit:
        return "invalid digit found in string";
      case Kind::too_large:
        return "number too large to fit in target type";
    }
    return "invalid number";
  }
};

// Reads an unsigned 16-bit decimal number the way the configuration has always accepted it: one
// optional "+", then digits; the first problem met from the left decides the message.
base::Result<std::uint16_t, PortTextError> parse_port_text(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(PortTextError{PortTextError::Kind::empty});
  }
  if (text == "+" || text == "-") {
    return std::unexpected(PortTextError{PortTextError::Kind::invalid_digit});
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::unexpected(PortTextError{PortTextError::Kind::invalid_digit});
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::unexpected(PortTextError{PortTextError::Kind::too_large});
    }
  }
  return static_cast<std::uint16_t>(value);
}

// ---- the field table ----

// Why a value is refused once every layer is applied, or nothing.
template <class T>
using Check = std::optional<std::string_view> (*)(const T&);

template <class T>
struct Binding {
  T& (*target)(Config&);
  const T& (*read)(const Config&);
  T fallback;
  Check<T> check;
};

struct ConfigField {
  std::string_view section;
  std::string_view key;
  std::string_view environment;
  std::variant<Binding<std::string>, Binding<std::uint16_t>, Binding<LogLevel>, Binding<bool>> binding;

  [[nodiscard]] std::string path() const { return std::string(section) + "." + std::string(key); }
};

// The setting `section.key` held in (config.*Section).*Member.
template <auto Section, auto Member, class T = std::remove_cvref_t<decltype(std::declval<Config&>().*Section.*Member)>>
ConfigField field(std::string_view section, std::string_view key, std::string_view environment,
                  std::type_identity_t<T> fallback, Check<T> check = nullptr) {
  Binding<T> binding{[](Config& config) -> T& { return (config.*Section).*Member; },
                     [](const Config& config) -> const T& { return (config.*Section).*Member; }, std::move(fallback),
                     check};
  return ConfigField{section, key, environment, std::move(binding)};
}

std::optional<std::string_view> check_bind_address(const std::string& address) {
  if (base::trim_white_space(address).empty()) return "must not be empty";
  if (!platform::is_ip_literal(address)) return "must be an IPv4 or IPv6 address literal";
  return std::nullopt;
}
std::optional<std::string_view> check_port(const std::uint16_t& port) {
  if (port == 0) return "must be between 1 and 65535";
  return std::nullopt;
}
std::optional<std::string_view> check_command_echo_timeout(const std::uint16_t& milliseconds) {
  if (milliseconds < 100 || milliseconds > 60000) return "must be between 100 and 60000";
  return std::nullopt;
}
std::optional<std::string_view> check_registration_memory(const std::uint16_t& mebibytes) {
  if (mebibytes == 0) return "must be between 1 and 65535";
  return std::nullopt;
}
std::optional<std::string_view> check_json(const bool& json) {
  if (!json) return "M0 supports structured JSON logging only";
  return std::nullopt;
}

// A document's top-level tables and the record name its type errors give.
struct ConfigSection {
  std::string_view name;
  std::string_view expected;
};
constexpr std::array kSections = {
    ConfigSection{"daemon", "struct PartialDaemonConfig"},
    ConfigSection{"observability", "struct PartialObservabilityConfig"},
    ConfigSection{"debug", "struct PartialDebugFlags"},
};

// Every setting, in the order the checks run and unknown-key messages list them.
const std::vector<ConfigField>& config_fields() {
  static const std::vector<ConfigField> fields = {
      field<&Config::daemon, &DaemonConfig::bind_address>("daemon", "bind_address", "BRINDLEX_DAEMON_BIND_ADDRESS",
                                                          "127.0.0.1", &check_bind_address),
      field<&Config::daemon, &DaemonConfig::port>("daemon", "port", "BRINDLEX_DAEMON_PORT", 19840, &check_port),
      field<&Config::daemon, &DaemonConfig::command_echo_timeout_ms>("daemon", "command_echo_timeout_ms",
                                                                     "BRINDLEX_COMMAND_ECHO_TIMEOUT_MS", 5000,
                                                                     &check_command_echo_timeout),
      // Registrations in progress together; with every live-topology connection's own 1 MiB, the
      // most they can make the daemon hold is this plus 32 MiB.
      field<&Config::daemon, &DaemonConfig::registration_memory_mib>(
          "daemon", "registration_memory_mib", "BRINDLEX_DAEMON_REGISTRATION_MEMORY_MIB",
          static_cast<std::uint16_t>(kDefaultRegistrationMemoryBytes >> 20), &check_registration_memory),
      field<&Config::observability, &ObservabilityConfig::log_level>("observability", "log_level", "BRINDLEX_LOG_LEVEL",
                                                                     LogLevel::info),
      field<&Config::observability, &ObservabilityConfig::json>("observability", "json", "BRINDLEX_LOG_JSON", true,
                                                                &check_json),
      field<&Config::debug, &DebugFlags::protocol_traces>("debug", "protocol_traces", "BRINDLEX_DEBUG_PROTOCOL_TRACES",
                                                          false),
      field<&Config::debug, &DebugFlags::state_deltas>("debug", "state_deltas", "BRINDLEX_DEBUG_STATE_DELTAS", false),
      field<&Config::debug, &DebugFlags::rt_diagnostics>("debug", "rt_diagnostics", "BRINDLEX_DEBUG_RT_DIAGNOSTICS",
                                                         false),
  };
  return fields;
}

const ConfigField* field_at(std::string_view section, std::string_view key) {
  for (const auto& candidate : config_fields()) {
    if (candidate.section == section && candidate.key == key) return &candidate;
  }
  return nullptr;
}

std::vector<std::string_view> keys_of(std::string_view section) {
  std::vector<std::string_view> keys;
  for (const auto& candidate : config_fields()) {
    if (candidate.section == section) keys.push_back(candidate.key);
  }
  return keys;
}

// ---- the TOML layer ----

class DocumentMapper {
 public:
  explicit DocumentMapper(std::string_view document) : errors_(document) {}

  base::Result<PartialConfig, ConfigError> map(const toml::table& root) const {
    PartialConfig partial;
    for (const auto& [key, node] : in_document_order(root)) {
      const std::string name(key->str());
      const auto section = std::find_if(kSections.begin(), kSections.end(),
                                        [&](const ConfigSection& known) { return known.name == name; });
      if (section == kSections.end()) {
        std::vector<std::string_view> names;
        for (const auto& known : kSections) names.push_back(known.name);
        return std::unexpected(unknown_key(name, *key, names));
      }
      const auto* table = node->as_table();
      if (table == nullptr) return std::unexpected(type_error(name, *node, section->expected));
      for (const auto& [entry_key, entry] : in_document_order(*table)) {
        const std::string path = name + "." + std::string(entry_key->str());
        const ConfigField* known = field_at(name, entry_key->str());
        if (known == nullptr) return std::unexpected(unknown_key(path, *entry_key, keys_of(name)));
        auto value = std::visit(
            [&](const auto& binding) -> base::Result<ConfigValue, ConfigError> {
              auto read = value_of(path, *entry, binding.fallback);
              if (!read) return std::unexpected(read.error());
              return ConfigValue(std::move(*read));
            },
            known->binding);
        if (!value) return std::unexpected(value.error());
        partial.settings.push_back(ConfigSetting{path, std::move(*value)});
      }
    }
    return partial;
  }

 private:
  [[nodiscard]] ConfigError field_error(std::string field, const toml::source_region& region,
                                        std::string_view description) const {
    return ConfigError::invalid_field(std::move(field), errors_.at(region, description));
  }

  [[nodiscard]] ConfigError unknown_key(std::string field, const toml::key& key,
                                        const std::vector<std::string_view>& expected) const {
    const std::string description =
        "unknown field `" + std::string(key.str()) + "`, expected " + backquoted_list(expected);
    return field_error(std::move(field), key.source(), description);
  }

  [[nodiscard]] ConfigError type_error(std::string field, const toml::node& node, std::string_view expected) const {
    return field_error(std::move(field), node.source(),
                       "invalid type: " + unexpected_value(node) + ", expected " + std::string(expected));
  }

  // One overload per value type; the unused argument picks it.
  base::Result<std::string, ConfigError> value_of(const std::string& field, const toml::node& node,
                                                  const std::string& /*type*/) const {
    if (const auto* string = node.as_string()) return string->get();
    return std::unexpected(type_error(field, node, "a string"));
  }

  base::Result<bool, ConfigError> value_of(const std::string& field, const toml::node& node, bool /*type*/) const {
    if (const auto* boolean = node.as_boolean()) return boolean->get();
    return std::unexpected(type_error(field, node, "a boolean"));
  }

  base::Result<std::uint16_t, ConfigError> value_of(const std::string& field, const toml::node& node,
                                                    std::uint16_t /*type*/) const {
    const auto* integer = node.as_integer();
    if (integer == nullptr) return std::unexpected(type_error(field, node, "u16"));
    const std::int64_t value = integer->get();
    if (value < 0 || value > 65535) {
      return std::unexpected(field_error(
          field, node.source(), "invalid value: integer `" + std::to_string(value) + "`, expected u16"));
    }
    return static_cast<std::uint16_t>(value);
  }

  base::Result<LogLevel, ConfigError> value_of(const std::string& field, const toml::node& node,
                                               LogLevel /*type*/) const {
    const auto* string = node.as_string();
    if (string == nullptr) return std::unexpected(type_error(field, node, "enum LogLevel"));
    if (auto level = log_level_named(string->get())) return *level;
    return std::unexpected(field_error(field, node.source(),
                                       "unknown variant `" + string->get() +
                                           "`, expected one of `trace`, `debug`, `info`, `warn`, `error`"));
  }

  DocumentErrors errors_;
};

// ---- the environment layer: one overload per value type, as above ----

base::Result<std::string, ConfigError> environment_value(std::string_view /*name*/, const std::string& /*field*/,
                                                         std::string_view value, const std::string& /*type*/) {
  return std::string(value);
}

base::Result<std::uint16_t, ConfigError> environment_value(std::string_view name, const std::string& field,
                                                           std::string_view value, std::uint16_t /*type*/) {
  auto port = parse_port_text(value);
  if (!port) return std::unexpected(ConfigError::environment(std::string(name), field, port.error().text()));
  return *port;
}

base::Result<LogLevel, ConfigError> environment_value(std::string_view name, const std::string& field,
                                                      std::string_view value, LogLevel /*type*/) {
  auto level = parse_env_log_level(value);
  if (!level) return std::unexpected(ConfigError::environment(std::string(name), field, level.error().text()));
  return *level;
}

base::Result<bool, ConfigError> environment_value(std::string_view name, const std::string& field,
                                                  std::string_view value, bool /*type*/) {
  return parse_env_bool(name, field, value);
}

}  // namespace

Config::Config() {
  for (const auto& known : config_fields()) {
    std::visit([&](const auto& binding) { binding.target(*this) = binding.fallback; }, known.binding);
  }
}

ConfigError ConfigError::read(std::string path, std::string io_error) {
  return ConfigError{Kind::read, std::move(path), {}, std::move(io_error)};
}

ConfigError ConfigError::invalid_field(std::string field, std::string message) {
  return ConfigError{Kind::field, {}, std::move(field), std::move(message)};
}

ConfigError ConfigError::environment(std::string variable, std::string field, std::string message) {
  return ConfigError{Kind::environment, std::move(variable), std::move(field), std::move(message)};
}

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::read:
      return "failed to read configuration file `" + subject + "`: " + message;
    case Kind::field:
      return "invalid configuration field `" + field + "`: " + message;
    case Kind::environment:
      return "invalid environment variable `" + subject + "` for configuration field `" + field + "`: " + message;
  }
  return message;
}


std::string config_source_text(const std::optional<std::filesystem::path>& config_path) {
  if (!config_path) {
    return "built-in defaults plus environment overrides";
  }
  return "TOML file `" + platform::path_text(*config_path) + "` plus environment overrides";
}

base::Result<PartialConfig, ConfigError> parse_daemon_config_document(std::string_view document) {
  if (auto beyond = beyond_parser_bounds(document)) {
    return std::unexpected(ConfigError::invalid_field("<document>", *beyond));
  }
  const DocumentErrors errors(document);
  toml::table root;
  try {
    root = toml::parse(document);
  } catch (const toml::parse_error& error) {
    return std::unexpected(ConfigError::invalid_field("<document>", errors.at(error.source(), error.description())));
  } catch (const std::exception& error) {
    return std::unexpected(ConfigError::invalid_field("<document>", error.what()));
  }
  return DocumentMapper(document).map(root);
}

void apply_partial_config(Config& config, const PartialConfig& partial) {
  for (const auto& setting : partial.settings) {
    for (const auto& known : config_fields()) {
      if (known.path() != setting.field) continue;
      std::visit(
          [&](const auto& binding) {
            using Value = std::decay_t<decltype(binding.fallback)>;
            if (const auto* value = std::get_if<Value>(&setting.value)) binding.target(config) = *value;
          },
          known.binding);
    }
  }
}

base::Result<bool, ConfigError> parse_env_bool(std::string_view name, std::string_view field, std::string_view value) {
  if (value == "true") {
    return true;
  }
  if (value == "false") {
    return false;
  }
  return std::unexpected(
      ConfigError::environment(std::string(name), std::string(field), "provided string was not `true` or `false`"));
}

base::Result<LogLevel, LogLevelError> parse_env_log_level(std::string_view value) {
  std::string lowered(value);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (auto level = log_level_named(lowered)) {
    return *level;
  }
  return std::unexpected(LogLevelError{std::string(value)});
}

base::Result<void, ConfigError> apply_daemon_env_overrides(Config& config, std::string_view name,
                                                           std::string_view value) {
  for (const auto& known : config_fields()) {
    if (known.environment != name) continue;
    return std::visit(
        [&](const auto& binding) -> base::Result<void, ConfigError> {
          auto parsed = environment_value(name, known.path(), value, binding.fallback);
          if (!parsed) return std::unexpected(parsed.error());
          binding.target(config) = std::move(*parsed);
          return {};
        },
        known.binding);
  }
  return {};
}

base::Result<void, ConfigError> validate_daemon_config(const Config& config) {
  // The table's order is the order of the checks.
  for (const auto& known : config_fields()) {
    auto refused = std::visit(
        [&](const auto& binding) -> std::optional<std::string_view> {
          if (binding.check == nullptr) return std::nullopt;
          return binding.check(binding.read(config));
        },
        known.binding);
    if (refused) return std::unexpected(ConfigError::invalid_field(known.path(), std::string(*refused)));
  }
  return {};
}

base::Result<Config, ConfigError> load_daemon_config(const std::optional<std::filesystem::path>& config_path,
                                                     const EnvironmentEntries& environment) {
  Config config;
  if (config_path) {
    const std::string shown_path = platform::path_text(*config_path);
    auto content = platform::read_file_prefix(*config_path, kMaxConfigFileBytes + 1, platform::FileKind::regular);
    if (!content) {
      const int code = content.error().code;
      return std::unexpected(
          ConfigError::read(shown_path, code == platform::kNotRegularFileCode ? "not a regular file" : std::strerror(code)));
    }
    if (content->size() > kMaxConfigFileBytes) {
      return std::unexpected(ConfigError::read(
          shown_path, "the file is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes"));
    }
    if (!base::is_valid_utf8(*content)) {
      return std::unexpected(ConfigError::read(shown_path, "stream did not contain valid UTF-8"));
    }
    auto partial = parse_daemon_config_document(*content);
    if (!partial) {
      return std::unexpected(partial.error());
    }
    apply_partial_config(config, *partial);
  }
  for (const auto& [name, value] : environment) {
    if (auto applied = apply_daemon_env_overrides(config, name, value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (auto valid = validate_daemon_config(config); !valid) {
    return std::unexpected(valid.error());
  }
  return config;
}

}  // namespace brindlex::daemon
