#pragma once
// Activation of a nested instance and the audio-thread side it hands out: the processor that owns
// the port buffers, the input-event list, the mailbox reader and the value-refresh consumer while
// the instance is active, and runs one block, a parameter flush or a reset without locking or
// allocating.

#include <clap/clap.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/c_abi/block_records.h"
#include "brindlex/platform/tick_clock.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/presets/preset_capture.hpp"

namespace brindlex::plugin_host::nested_clap {

struct NestedActivation {
  double sample_rate = 48000.0;
  std::uint32_t minimum_frames = 1;
  std::uint32_t maximum_frames = 512;
  std::uint32_t input_channels = 2;
  std::uint32_t output_channels = 2;
  bool offline = false;
};

[[nodiscard]] base::Result<void, NestedClapError> nested_validate_bounds(const NestedActivation& activation);

// One DAW channel of a block.
struct InputChannel {
  const float* samples = nullptr;
  std::uint64_t length = 0;
};
struct OutputChannel {
  float* samples = nullptr;
  std::uint64_t length = 0;
};

// The CLAP events for the plugin, in storage kept from activation on.
class InputEventList {
 public:
  static constexpr std::size_t kReservedEvents = 33281;
  static constexpr std::size_t kEventBytes = 104;
  InputEventList();
  void clear() noexcept { count_ = 0; }  // real-time
  // Appends an event of at most 104 bytes; false when the reserved storage is full.
  [[nodiscard]] bool append(const clap_event_header_t& event) noexcept;  // real-time
  // Stable by time, without allocating.
  void sort_by_time() noexcept {  // real-time
    if (count_ > 1) {
      merge_sort_by_time();
    }
  }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] const clap_event_header_t* at(std::size_t index) const noexcept;
  [[nodiscard]] const clap_input_events_t* clap_events() const noexcept { return &clap_; }

 private:
  void merge_sort_by_time() noexcept;  // real-time
  std::vector<std::uint8_t> storage_;
  std::vector<std::uint32_t> order_;    // event slots in delivery order
  std::vector<std::uint32_t> scratch_;  // for the merge sort
  std::size_t count_ = 0;
  clap_input_events_t clap_;
};

class NestedAudioProcessor {
 public:
  NestedAudioProcessor(const NestedAudioProcessor&) = delete;
  NestedAudioProcessor& operator=(const NestedAudioProcessor&) = delete;
  ~NestedAudioProcessor();

  // One block: the process status (0 continue, 1 continue if not quiet, 2 tail, 3 sleep) or the
  // block's failure.
  [[nodiscard]] base::Result<std::uint8_t, NestedClapError> nested_clap_process_block(
      std::span<const InputChannel> inputs, std::span<const OutputChannel> outputs,
      std::span<const BlockMidiEvent> midi, const BlockTransport& transport) noexcept;  // real-time
  // Hands pending parameter changes to the plugin's flush while no block runs; true when the plugin
  // was called.
  [[nodiscard]] base::Result<bool, NestedClapError> nested_processor_flush_parameters() noexcept;  // real-time
  void nested_clap_processor_reset() noexcept;  // real-time

  [[nodiscard]] std::uint64_t steady_time() const noexcept { return steady_time_; }
  [[nodiscard]] const InputEventList& input_events() const noexcept { return events_; }

  struct Construction {
   private:
    friend base::Result<std::unique_ptr<NestedAudioProcessor>, NestedClapError> nested_clap_activate(
        NestedClapInstance&, const NestedActivation&);
    Construction() = default;
  };
  NestedAudioProcessor(Construction, std::shared_ptr<NestedPlugin> plugin, NestedAudioPortLayout layout,
                       const NestedActivation& activation);

 private:
  friend base::Result<std::unique_ptr<NestedAudioProcessor>, NestedClapError> nested_clap_activate(
      NestedClapInstance&, const NestedActivation&);
  friend base::Result<void, NestedClapError> nested_clap_deactivate(NestedClapInstance&,
                                                                    std::unique_ptr<NestedAudioProcessor>);
  friend struct OutputEventsBinding;
  enum class StartState : std::uint8_t { stopped, started, reclaimed };

  base::Result<void, NestedClapError> append_change(const PluginParameterChange& change) noexcept;
  // At most 128 refreshes, `first` (already taken from the queue) the first of them.
  base::Result<void, NestedClapError> apply_value_refreshes(std::optional<ValueRefresh> first) noexcept;
  base::Result<void, NestedClapError> drain_host_changes() noexcept;
  // Up to 64 queued daemon commands as parameter events; true when any event was added.
  base::Result<bool, NestedClapError> append_bridge_commands() noexcept;
  // What a block and a flush both send the plugin: value refreshes, the host's changes and the
  // daemon's commands, after the proxy's block has begun.
  base::Result<void, NestedClapError> append_parameter_events() noexcept;
  base::Result<void, NestedClapError> append_pending_parameter_events(std::optional<ValueRefresh> first_refresh) noexcept;
  void append_midi(const BlockMidiEvent& event) noexcept;
  void append_voice_notes(std::uint64_t frames) noexcept;
  base::Result<std::uint8_t, NestedClapError> run_block(std::span<const InputChannel> inputs,
                                                        std::span<const OutputChannel> outputs,
                                                        std::span<const BlockMidiEvent> midi,
                                                        const BlockTransport& transport) noexcept;
  // The block's steps, in run_block's order.
  base::Result<std::uint64_t, NestedClapError> check_block(std::span<const InputChannel> inputs,
                                                           std::span<const OutputChannel> outputs,
                                                           std::span<const BlockMidiEvent> midi,
                                                           const BlockTransport& transport) const noexcept;
  base::Result<void, NestedClapError> ensure_started() noexcept;
  base::Result<void, NestedClapError> prepare_port_buffers(std::uint64_t frames) noexcept;
  void route_audio_in(std::span<const InputChannel> inputs, std::span<const OutputChannel> outputs,
                      std::uint64_t frames) noexcept;
  base::Result<void, NestedClapError> gather_events(std::span<const BlockMidiEvent> midi, std::uint64_t frames) noexcept;
  void build_transport(const BlockTransport& transport) noexcept;
  base::Result<clap_process_status, NestedClapError> call_plugin(std::uint64_t frames, bool with_transport) noexcept;
  base::Result<void, NestedClapError> route_audio_out(std::span<const OutputChannel> outputs, std::uint64_t frames) noexcept;
  void feed_capture(std::span<const InputChannel> inputs, std::span<const OutputChannel> outputs,
                    std::span<const BlockMidiEvent> midi, std::uint64_t frames) noexcept;
  void reclaim() noexcept;
  // A bridge failure is reported by the first check that sees it, not by every block after it: the
  // flag stays set until the bridge runtime restarts the exchange. // real-time
  [[nodiscard]] bool bridge_failure_is_new() noexcept;

  std::shared_ptr<NestedPlugin> plugin_;  // first, so that it is released last
  // The plain facts every block reads, side by side, so that a short block touches few cache lines.
  const clap_plugin_t* clap_ = nullptr;  // the plugin's own record, which does not move
  StartState start_state_ = StartState::stopped;
  bool direct_output_ = false;  // the plugin writes into the DAW's output channels
  platform::TickReader ticks_;
  double ticks_per_frame_ = 0.0;  // a block's share of real time, per frame
  std::uint64_t steady_time_ = 0;
  NestedActivation activation_;
  float** first_output_channels_ = nullptr;  // the first output port's own channel table
  NestedAudioPortLayout layout_;
  InputEventList events_;
  std::shared_ptr<ParameterMailbox> mailbox_;
  std::optional<ProcessorMailboxReader> reader_;
  std::shared_ptr<NestedHostShared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> parameter_changes_;
  std::shared_ptr<std::atomic<std::uint64_t>> overruns_;
  std::vector<ParameterLookupEntry> lookup_index_;
  const clap_plugin_params_t* params_ = nullptr;
  std::optional<audio_engine::RealtimeConsumer<ValueRefresh>> refresh_consumer_;
  std::optional<ChosenNoteInput> note_input_;
  std::optional<voice::VoiceNoteConsumer> voice_consumer_;
  // The hosted bridge's plugin side while the instance is active. Held apart: its pending list is
  // kilobytes, and every block asks whether there is a bridge.
  std::unique_ptr<hosted_bridge::HostedParameterAudioBridge> bridge_;
  std::shared_ptr<hosted_bridge::HostedAudioHandOff> bridge_hand_off_;  // a restarted bridge's side
  std::uint64_t reported_bridge_failures_ = 0;  // the bridge's failure count when last reported
  // The input ports' channels in port order, when the DAW's channels are copied into them one by
  // one; empty when they are mixed or spread (one port of another width).
  std::vector<float*> flat_input_channels_;
  // Larger and less used: after what every block reads, so that a short block touches few cache
  // lines of its own.
  // The preset preview, when the instance has a preset service, and the change counters it last saw.
  std::shared_ptr<presets::PresetCaptureState> capture_;
  std::uint64_t noted_parameter_changes_ = 0;
  std::uint64_t noted_state_changes_ = 0;
  std::uint64_t noted_preset_loads_ = 0;
  std::array<std::uint32_t, 128> hold_frames_{};  // per key: frames until a voice note is released
  std::array<float*, 64> direct_outputs_{};    // the DAW's channels, when the plugin writes there
  clap_event_transport_t transport_event_{};   // the block's transport, when it has one
};

// Takes the audio side out of an inactive instance: bounds, render mode, the port layout (built
// before the plugin is activated, so a layout error leaves the plugin untouched), activation, then
// the mailbox reader and the refresh consumer. Any failure after activation deactivates the plugin
// and gives back what was taken.
[[nodiscard]] base::Result<std::unique_ptr<NestedAudioProcessor>, NestedClapError> nested_clap_activate(
    NestedClapInstance& instance, const NestedActivation& activation);
// Takes the processor back (consumed in every case), stops and deactivates the plugin.
[[nodiscard]] base::Result<void, NestedClapError> nested_clap_deactivate(NestedClapInstance& instance,
                                                                         std::unique_ptr<NestedAudioProcessor> processor);

}  // namespace brindlex::plugin_host::nested_clap
