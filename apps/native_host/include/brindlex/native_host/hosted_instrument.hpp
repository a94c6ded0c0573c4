#pragma once
// What brindlex-native-host needs of the plugin it hosts and of the program around it, without JUCE:
// the program gives a JUCE-backed instrument (over the processor's CLAP and VST3 adapter kinds) and
// its event loop; tests and the fuzz target give fakes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/c_abi/parameter_records.h"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"

namespace brindlex::native_host {

namespace native_process = plugin_host::native_process;

// One hosted plugin. Everything runs on the host's main thread except process, flush_parameters and
// reset, which the audio worker calls while the main thread keeps away from processing (the host's
// stuck guard).
class HostedInstrument {
 public:
  virtual ~HostedInstrument() = default;

  virtual bool activate(double rate, int maximum_block, int inputs, int outputs, bool offline) = 0;
  virtual void deactivate() = 0;
  [[nodiscard]] virtual std::string last_error() const = 0;
  [[nodiscard]] virtual int latency_samples() const = 0;
  [[nodiscard]] virtual int tail_samples() const = 0;
  // Runs one taken block in place over the mapping's channels, `outputs` of them published.
  // false: the plugin did not process it. // real-time
  virtual bool process(const native_process::TakenBlock& block, int inputs, int outputs) = 0;
  virtual void reset() = 0;  // real-time
  // Between blocks while active: what waits for the plugin (values pushed, daemon commands) reaches
  // it now, with no block. false: the plugin refused. // real-time
  virtual bool flush_parameters() = 0;
  // While active: something waits that only a block or flush_parameters hands the plugin (a daemon
  // command; for some kinds a value pushed).
  [[nodiscard]] virtual bool has_parameters_waiting() const = 0;

  // The whole saved record, captured now; and the record without the plugin's own state.
  virtual native_process::NativeInstrumentState capture_saved_state() = 0;
  virtual native_process::NativeInstrumentState saved_bindings() = 0;
  [[nodiscard]] virtual std::vector<native_process::ParameterInfo> parameters() const = 0;
  // The plugin's own text for parameter `id` at a normalized value; empty when it gives none.
  [[nodiscard]] virtual std::string parameter_text(std::uint32_t id, double normalized) const = 0;
  // The normalized value the plugin reads in `text` for parameter `id`; none when it reads none.
  [[nodiscard]] virtual std::optional<double> parameter_value(std::uint32_t id, std::string_view text) const = 0;
  [[nodiscard]] virtual std::string plugin_identity() const = 0;
  [[nodiscard]] virtual std::string instance_identity() const = 0;
  [[nodiscard]] virtual std::string diagnostics_text() const = 0;
  virtual bool needs_metadata_refresh() = 0;
  virtual bool refresh_metadata() = 0;
  virtual bool has_pending_preset() = 0;
  virtual bool preset_needs_deactivation() = 0;
  virtual bool apply_pending_preset() = 0;
  // Lets the plugin run its main-thread service (callbacks, timers, requests).
  virtual void poll_host_requests() = 0;
  virtual bool take_project_dirty() = 0;
  // Parameter events both ways, as the mapping's queues carry them.
  virtual void push_parameter_change(const HostedParameterEvent& event) = 0;
  virtual bool pop_parameter_event(HostedParameterEvent& event) = 0;

  // The private editor.
  [[nodiscard]] virtual bool supports_private_editor() const = 0;
  virtual bool set_private_editor_mode(bool private_mode) = 0;
  virtual bool create_editor() = 0;
  virtual void set_editor_visible(bool visible) = 0;
  virtual void set_editor_option(int focused) = 0;
  virtual bool send_editor_pointer(int phase, double x, double y, int button) = 0;
  virtual bool send_editor_input(const std::string& event) = 0;
  // Writes the editor's pixels (RGBA, at most pixels.size() bytes); the byte count, 0 for none.
  virtual std::size_t copy_editor_image(std::span<std::uint8_t> pixels, std::uint32_t& width,
                                        std::uint32_t& height) = 0;
  // The identity of the current editor (changes when the editor is made again).
  [[nodiscard]] virtual std::uintptr_t editor_identity() const = 0;
};

using StageReporter = std::function<void(const std::string&)>;

// The program around the host: makes instruments and runs the toolkit's event loop.
class HostEnvironment {
 public:
  virtual ~HostEnvironment() = default;
  // Starts the toolkit's GUI support (after the private display is entered) and ends it.
  virtual void start_gui() = 0;
  virtual void stop_gui() = 0;
  // The instrument for a decoded record; nothing with `error` set.
  virtual std::unique_ptr<HostedInstrument> create(const native_process::NativeInstrumentState& state,
                                                   const std::string& outer, bool fork, std::string& error,
                                                   const StageReporter& stage) = 0;
  // Dispatches at most `limit` pending toolkit events without waiting.
  virtual void dispatch_events(int limit) = 0;
};

}  // namespace brindlex::native_host
