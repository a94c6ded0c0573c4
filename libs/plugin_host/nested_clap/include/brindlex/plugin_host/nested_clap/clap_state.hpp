#pragma once
// A nested plugin's own state through its clap.state extension: opaque bytes, bounded at 8 MiB in
// both directions. Runs on the thread that owns the instance, never on the audio thread.

#include <clap/clap.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::uint64_t kClapStateCap = 8388608;

struct ClapStateError {
  enum class Kind : std::uint8_t {
    no_extension,
    no_save_callback,
    no_load_callback,
    save_exceeded,
    invalid_write,
    save_rejected,
    load_too_long,
    invalid_read,
    load_rejected,
    restore_while_active,
  };
  Kind kind;
  std::uint64_t length = 0;  // for load_too_long

  [[nodiscard]] std::string text() const;
};

// The plugin's state, 0..=8388608 bytes; never partial bytes.
[[nodiscard]] base::Result<std::vector<std::uint8_t>, ClapStateError> clap_state_save(const clap_plugin_t& plugin);
// Hands the bytes to the plugin; more than 8388608 bytes are refused before it is asked anything.
[[nodiscard]] base::Result<void, ClapStateError> clap_state_load(const clap_plugin_t& plugin,
                                                                 std::span<const std::uint8_t> bytes);

// A plugin without clap.state keeps its settings as its parameter values instead: "QXPARAMS", a
// u32 count, then per parameter its u32 id and its f64 value, all little-endian. A project that
// predates this simply has no state for such a plugin.
struct ParameterValue {
  clap_id id;
  double value;
};
[[nodiscard]] std::vector<std::uint8_t> parameter_values_encode(std::span<const ParameterValue> values);
// None unless the bytes are exactly such a document.
[[nodiscard]] std::optional<std::vector<ParameterValue>> parameter_values_decode(std::span<const std::uint8_t> bytes);

// The plugin's extension of that id, or null (also when the plugin has no get_extension at all).
[[nodiscard]] const void* plugin_extension(const clap_plugin_t& plugin, const char* id);
// The plugin's preset-load extension under its current id, else under its compatibility id, else null.
[[nodiscard]] const clap_plugin_preset_load_t* plugin_preset_load(const clap_plugin_t& plugin);

}  // namespace brindlex::plugin_host::nested_clap
