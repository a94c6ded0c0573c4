// The daemon's configuration as a TOML document and as environment values: any bytes are a
// configuration or a refusal with its text, and that text stays short however long the offending
// line is (the excerpt is cut to the neighbourhood of its column).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/daemon/process/config.hpp"

namespace {

using namespace brindlex::daemon;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kLongestErrorText = 2048;

void check_refusal(const ConfigError& error) {
  const auto text = error.text();
  check(!text.empty() && text.size() <= kLongestErrorText);
}

constexpr std::array<std::string_view, 9> kVariables = {
    "BRINDLEX_DAEMON_BIND_ADDRESS",      "BRINDLEX_DAEMON_PORT",           "BRINDLEX_DAEMON_REGISTRATION_MEMORY_MIB",
    "BRINDLEX_COMMAND_ECHO_TIMEOUT_MS",
    "BRINDLEX_LOG_LEVEL",                "BRINDLEX_LOG_JSON",              "BRINDLEX_DEBUG_PROTOCOL_TRACES",
    "BRINDLEX_DEBUG_STATE_DELTAS",       "BRINDLEX_DEBUG_RT_DIAGNOSTICS",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  if (auto partial = parse_daemon_config_document(document)) {
    Config config;
    apply_partial_config(config, *partial);
    if (auto valid = validate_daemon_config(config); !valid) check_refusal(valid.error());
  } else {
    check_refusal(partial.error());
  }
  // The same bytes as the value of each variable, as the environment may give them.
  if (size <= 512) {
    for (const auto name : kVariables) {
      Config config;
      if (auto applied = apply_daemon_env_overrides(config, name, document); !applied) check_refusal(applied.error());
    }
  }
  return 0;
}
