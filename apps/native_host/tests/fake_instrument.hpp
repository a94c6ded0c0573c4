/*
 * Takes the place of a real plugin and its environment, with no GUI behind it. FakeEnvironment
 * owns the script and the log and lends both to the instruments it creates, so a test sets answers
 * and reads records there while the host owns the instrument. The environment must therefore
 * outlive the host.
 */
#pragma once
// A plugin stand-in for the host's own tests and fuzz target: it records what it is asked and
// answers as it is told.

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/native_host/hosted_instrument.hpp"

namespace brindlex::native_host {

// needs_refresh, pending_preset and events_out are used up by the host's calls, so a test sets
// them again for another round; the other members stay as set.
struct FakeScript {
  bool activate_result = true;
  bool needs_refresh = false;
  bool pending_preset = false;
  bool preset_deactivates = false;
  bool commands_waiting = false;
  std::vector<HostedParameterEvent> events_out;
  std::string diagnostics;
};

// Calls on the thread that drives the host fill the vectors, which have no lock. calls records
// deactivations, options and pointer messages.
struct FakeLog {
  std::vector<std::string> calls;
  std::vector<std::tuple<double, int, int, int, bool>> activations;
  std::vector<std::pair<std::size_t, float>> changes;
  std::atomic<int> flushes{0};  // counted on the audio worker
};

class FakeInstrument final : public HostedInstrument {
 public:
  FakeInstrument(FakeScript& script, FakeLog& log, native_process::NativeInstrumentState state)
      : script_(script), log_(log), state_(std::move(state)) {}

  bool activate(double rate, int maximum, int inputs, int outputs, bool offline) override {
    // Recorded before the answer, so a refused activation appears here too.
    log_.activations.emplace_back(rate, maximum, inputs, outputs, offline);
    return script_.activate_result;
  }
  void deactivate() override { log_.calls.push_back("deactivate"); }
  std::string last_error() const override { return "fake activation refused"; }
  // Differs from the tail's 9, so a test can tell the two header words apart.
  int latency_samples() const override { return 7; }
  int tail_samples() const override { return 9; }
  // Doubling makes a processed block differ from an untouched one, unless it was silent.
  bool process(const native_process::TakenBlock& block, int, int) override {
    for (std::uint32_t channel = 0; channel < block.channel_count; ++channel) {
      for (float& sample : block.channels[channel]) sample *= 2.0f;
    }
    return true;
  }
  void reset() override {}
  bool flush_parameters() override {
    log_.flushes.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool has_parameters_waiting() const override { return script_.commands_waiting; }
  native_process::NativeInstrumentState capture_saved_state() override { return state_; }
  // Drops the plugin's state bytes, which capture_saved_state returns whole.
  native_process::NativeInstrumentState saved_bindings() override {
    auto bindings = state_;
    bindings.plugin_state.clear();
    return bindings;
  }
  // Its single parameter has id 1, the one id that the two text functions below accept.
  std::vector<native_process::ParameterInfo> parameters() const override { return {{1, 0.5, 0.25, 0, "Gain", "dB"}}; }
  // Its one parameter in its own words: the value on its -12..12 dB range.
  std::string parameter_text(std::uint32_t id, double normalized) const override {
    if (id != 1) return {};
    char text[32];
    // 0.75 gives 0.75 * 24 - 12 = 6, printed as "6.0 dB".
    std::snprintf(text, sizeof text, "%.1f dB", normalized * 24.0 - 12.0);
    return text;
  }
  // And back: "<x> dB" (or a bare number) on that range.
  std::optional<double> parameter_value(std::uint32_t id, std::string_view text) const override {
    double decibels = 0;
    // sscanf reads the leading number and leaves the unit alone: "6 dB" gives (6 + 12) / 24 =
    // 0.75, while "loud" gives no value. The result is not held to 0..1: "24 dB" gives 1.5.
    if (id != 1 || std::sscanf(std::string(text).c_str(), "%lf", &decibels) != 1) return std::nullopt;
    return (decibels + 12.0) / 24.0;
  }
  std::string plugin_identity() const override { return "fake.plugin"; }
  std::string instance_identity() const override { return "fake-instance"; }
  std::string diagnostics_text() const override { return script_.diagnostics; }
  // Asking clears the request, so one setting causes one refresh.
  bool needs_metadata_refresh() override { return std::exchange(script_.needs_refresh, false); }
  bool refresh_metadata() override { return true; }
  // Stays true until apply_pending_preset clears it.
  bool has_pending_preset() override { return script_.pending_preset; }
  bool preset_needs_deactivation() override { return script_.preset_deactivates; }
  bool apply_pending_preset() override {
    script_.pending_preset = false;
    return true;
  }
  void poll_host_requests() override {}
  bool take_project_dirty() override { return false; }
  void push_parameter_change(const HostedParameterEvent& event) override {
    // The event's kind is not kept.
    log_.changes.emplace_back(event.position, event.value);
  }
  // Hands out the oldest event first, and unchecked, so a test can feed the host bad ones.
  bool pop_parameter_event(HostedParameterEvent& event) override {
    if (script_.events_out.empty()) return false;
    event = script_.events_out.front();
    script_.events_out.erase(script_.events_out.begin());
    return true;
  }
  bool supports_private_editor() const override { return false; }
  // This refusal sends the host down its path without an editor: it keeps the error text, and
  // input ends in a release.
  bool set_private_editor_mode(bool) override { return false; }
  bool create_editor() override { return false; }
  void set_editor_visible(bool) override {}
  void set_editor_option(int focused) override { log_.calls.push_back("option " + std::to_string(focused)); }
  bool send_editor_pointer(int phase, double, double, int) override {
    log_.calls.push_back("pointer " + std::to_string(phase));
    return true;
  }
  bool send_editor_input(const std::string&) override { return true; }
  std::size_t copy_editor_image(std::span<std::uint8_t>, std::uint32_t&, std::uint32_t&) override { return 0; }
  std::uintptr_t editor_identity() const override { return 0; }

 private:
  FakeScript& script_;
  FakeLog& log_;
  native_process::NativeInstrumentState state_;
};

class FakeEnvironment final : public HostEnvironment {
 public:
  void start_gui() override {}
  void stop_gui() override {}
  std::unique_ptr<HostedInstrument> create(const native_process::NativeInstrumentState& state, const std::string&, bool,
                                           std::string& error, const StageReporter&) override {
    // A state with this bundle path selects the failing creation, with a null result and its
    // reason, as load expects.
    if (state.bundle_path == "refused") {
      error = "fake creation refused";
      return nullptr;
    }
    return std::make_unique<FakeInstrument>(script, log, state);
  }
  void dispatch_events(int) override {}
  FakeScript script;
  FakeLog log;
};

}  // namespace brindlex::native_host
