#pragma once
// One CLAP plugin hosted inside the core library: its loaded entry and plugin, the host-side
// record its callbacks write, its parameter model with the automation proxy, its ports, and the
// value-refresh queue toward the audio thread. Created, served and torn down on one thread.

#include <clap/clap.h>

#include <array>
#include <atomic>
#include <chrono>
#include <utility>
#include <span>
#include <variant>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/platform/staged_module.hpp"
#include "brindlex/plugin_host/hosted_bridge/audio_hand_off.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_binding.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_runtime.hpp"
#include "brindlex/plugin_host/nested_clap/bundle_scan.hpp"
#include "brindlex/plugin_host/editor/editor.hpp"
#include "brindlex/plugin_host/nested_clap/gui_request_service.hpp"
#include "brindlex/plugin_host/nested_clap/hosted_parameters.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_calls.hpp"
#include "brindlex/plugin_host/nested_clap/mirror_service.hpp"
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"
#include "brindlex/plugin_host/nested_clap/ports.hpp"
#include "brindlex/plugin_host/nested_clap/preset_service.hpp"
#include "brindlex/plugin_host/nested_clap/voice_service.hpp"
#include "brindlex/plugin_host/presets/native_preset_location.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"
#include "brindlex/plugin_host/voice/voice_note_queue.hpp"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::size_t kMaximumInstanceKeyBytes = 512;
inline constexpr std::uint64_t kValueRefreshCapacity = 16384;
inline constexpr std::uint64_t kMaximumPrivateModuleBytes = 512ULL << 20;

struct NestedClapLoadRequest {
  std::string bundle_path;
  std::string instance_key;
  std::optional<std::string> plugin_id;
  bool has_runtime_directory = false;  // without one there is no bridge, preset service or mirror
  std::optional<std::string> identity_document;  // the one saved with the project, when there is one
  std::string runtime_directory = {};  // the folder itself, with has_runtime_directory
  // The instance's clock (NestedHostShared::clock), which its owner hands down.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

// Where and how the instance's hosted bridge is started: the runtime directory (absolute) and the
// owner's services. An instance created without it has no bridge.
struct NestedBridgeStart {
  std::filesystem::path runtime_directory;
  NestedBridgeServices services;
};

struct ValueRefresh {
  double plain_value = 0.0;
  clap_id native_id = CLAP_INVALID_ID;
};

class NestedAudioProcessor;
class InputEventList;

// A copy of a plugin's library in "private-editor-modules" under the runtime directory (at most
// 512 MiB), loaded in place of the original for a private editor; removed with its last holder.
// "Could not stage private editor module: <reason>".
[[nodiscard]] base::Result<std::shared_ptr<const platform::StagedModule>, std::string> private_editor_module_stage(
    const std::filesystem::path& library, const std::filesystem::path& runtime_directory);

// Equal in every metadata field of every parameter (not the current value or its text),
// floating-point fields compared numerically.
[[nodiscard]] bool parameter_lists_equal(std::span<const NestedClapParameter> a, std::span<const NestedClapParameter> b);

class NestedClapInstance {
 public:
  // The whole creation sequence from a bundle path: key check, bundle scan, loading the library
  // and its entry, then create_with_entry. Each instance holds its own loaded entry; the library
  // is unloaded after its entry's deinit, when the last plugin made from it is gone.
  [[nodiscard]] static base::Result<std::unique_ptr<NestedClapInstance>, NestedClapError> nested_clap_instance_create(
      const NestedClapLoadRequest& request, bool insert, const NestedBridgeStart* bridge = nullptr);
  // The creation sequence from an entry already loaded and initialised (the bundle's, or one
  // linked into the process); `bundle_path` is the resolved path the entry was initialised with.
  [[nodiscard]] static base::Result<std::unique_ptr<NestedClapInstance>, NestedClapError> create_with_entry(
      std::shared_ptr<LoadedClapEntry> entry, const NestedClapLoadRequest& request, bool insert,
      std::string bundle_path, const NestedBridgeStart* bridge = nullptr);
  struct Construction {
   private:
    friend class NestedClapInstance;
    Construction() = default;
  };
  NestedClapInstance(Construction, std::shared_ptr<NestedPlugin> plugin, std::shared_ptr<NestedHostShared> shared,
                     audio_engine::RealtimeQueueEnds<ValueRefresh> refresh, voice::VoiceNoteQueue::Ends voice);
  NestedClapInstance(const NestedClapInstance&) = delete;
  NestedClapInstance& operator=(const NestedClapInstance&) = delete;
  ~NestedClapInstance();

  [[nodiscard]] const clap_plugin_t& plugin() const { return plugin_->plugin(); }
  [[nodiscard]] NestedHostShared& host_shared() const { return *shared_; }
  [[nodiscard]] const base::MonotonicClock& clock() const { return *shared_->clock; }
  // The host structure the plugin talks back through.
  [[nodiscard]] const clap_host_t* clap_host() const { return plugin_->host().clap_host(); }
  [[nodiscard]] const NestedClapParameterModel& parameter_model() const { return model_; }
  [[nodiscard]] const std::vector<NestedParameterEntry>& exposed_parameters() const { return exposed_; }
  [[nodiscard]] const std::shared_ptr<ParameterMailbox>& mailbox() const { return mailbox_; }
  [[nodiscard]] const std::vector<NestedAudioPort>& audio_ports() const { return audio_ports_; }
  [[nodiscard]] std::optional<ChosenNoteInput> note_input() const { return note_input_; }
  [[nodiscard]] const std::string& plugin_id() const { return plugin_id_; }
  [[nodiscard]] const std::string& plugin_name() const { return plugin_name_; }
  [[nodiscard]] const std::optional<std::string>& plugin_version() const { return plugin_version_; }
  [[nodiscard]] const std::string& bundle_path() const { return bundle_path_; }
  [[nodiscard]] bool instrument() const { return instrument_; }
  [[nodiscard]] bool clap_state_usable() const { return clap_state_usable_; }
  [[nodiscard]] bool processing_active() const { return processing_active_; }
  [[nodiscard]] const std::vector<double>& value_baseline() const { return value_baseline_; }
  [[nodiscard]] std::atomic<std::uint64_t>& parameter_change_counter() const { return *parameter_changes_; }
  // Blocks that took longer than their share of real time, counted by the processors.
  [[nodiscard]] std::uint64_t block_overruns() const { return overruns_->load(std::memory_order_relaxed); }
  // The message thread's reader of the plugin's own parameter changes, taken once per mailbox.
  [[nodiscard]] std::optional<MailboxReader> take_proxy_reader() { return std::exchange(proxy_reader_, std::nullopt); }
  void clear_metadata_changed() { metadata_changed_ = false; }
  // The producer of value refreshes toward the audio side (main thread).
  [[nodiscard]] audio_engine::RealtimeProducer<ValueRefresh>& value_refresh_producer() { return refresh_producer_; }
  // ---- metadata and value refresh (main thread, inactive audio for the metadata) ----
  // Rebuilds the model, ports, caches, queue and proxy when the plugin's parameter list changed.
  // All or nothing: a failure leaves every part as it was.
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_refresh_metadata(bool resend_all);
  // Brings changed values (all of them with resend_all) to the audio side or, while inactive, into
  // the proxy.
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_refresh_values(bool resend_all);
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_sync_exposed_values();
  [[nodiscard]] bool nested_clap_needs_metadata_refresh() const;
  [[nodiscard]] bool metadata_changed() const { return metadata_changed_; }
  // Loads saved plugin state while inactive, then refreshes metadata and the value baseline and
  // opens the settle window.
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_state_restore(std::span<const std::uint8_t> state);
  // The plugin's state for the project: its clap.state, or its parameter values where it has no
  // clap.state (restored through parameter events before its first block).
  [[nodiscard]] base::Result<std::vector<std::uint8_t>, NestedClapError> nested_clap_state_save() const;
  // SHA-256 over the host's counters and the current values: equal when nothing changed.
  [[nodiscard]] base::Result<std::array<std::uint8_t, 32>, NestedClapError> nested_clap_sound_fingerprint() const;
  [[nodiscard]] std::optional<base::MonotonicInstant> settle_deadline() const { return settle_deadline_; }

  // ---- the plugin's main-thread calls and editor requests (main thread) ----
  // Its request_callback and its timers, and the clap.gui requests it recorded, each ticked by the
  // main-thread service.
  [[nodiscard]] NestedCallbackService& callbacks() { return callbacks_; }
  [[nodiscard]] NestedTimerService& timers() { return timers_; }
  [[nodiscard]] NestedFdService& fds() { return fds_; }
  [[nodiscard]] NestedGuiRequestService& gui_requests() { return gui_requests_; }

  // ---- voice instrument service (main thread) ----
  // The note queue's main-thread end and the voice server, ticked by the main-thread service.
  [[nodiscard]] NestedVoiceService& voice() { return voice_; }
  // The runtime folder the instance was created with; empty without one.
  [[nodiscard]] const std::string& runtime_directory() const { return runtime_directory_; }

  // ---- editor (the instance's thread) ----
  // Destroyed before the plugin at teardown.
  [[nodiscard]] editor::NestedClapEditor& editor() { return editor_; }
  // The editor mirror's service of this instance: the session the mirror started, if any, and the
  // background editor opened for it. Ticked by the main-thread service.
  [[nodiscard]] NestedMirrorService& mirror() { return mirror_; }

  // ---- presets (main thread) ----
  // The preset service's concern: its port when the instance has one (attached only by the preset
  // service's start), the favourites and the jobs.
  [[nodiscard]] NestedPresetService& presets() { return presets_; }
  [[nodiscard]] const NestedPresetService& presets() const { return presets_; }
  // A preset job's request, applied: the VST3 kinds' files are refused.
  [[nodiscard]] PresetLoadOutcome nested_clap_load_preset(const presets::PluginStateRequest& request);
  // Loads an audition's state blob while inactive and brings the exposed values up to date.
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_audition_restore(std::span<const std::uint8_t> state);
  // Follows the plugin's own preset reports into the baseline.
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_track_state_changes();
  // Inside the two seconds after a load, values the plugin settles by itself join the baseline.
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_settle_after_load(bool flush_requested,
                                                                                 base::MonotonicInstant now);

  // The instance identifier as 32 lower-case hexadecimal digits, and the identity document that
  // keeps the identifiers stable across project reloads.
  [[nodiscard]] std::string nested_clap_instance_identity_text() const;
  [[nodiscard]] const hosted_bridge::ResolvedHostedInstance& identities() const { return binding_->identities(); }
  [[nodiscard]] base::Result<std::string, NestedClapError> nested_clap_identity_document() const;

  // The running hosted bridge, or null when there is none (see the diagnostics for why).
  [[nodiscard]] const hosted_bridge::HostedBridgeRuntime* hosted_bridge() const { return binding_->runtime(); }
  [[nodiscard]] const std::optional<std::string>& bridge_unavailable_reason() const { return bridge_unavailable_reason_; }
  // Main thread: starts a failed bridge again (the bridge's own back-off paces the attempts); while
  // the plugin processes, the restarted bridge's plugin side reaches the audio thread at its next
  // block. Whether the bridge's registration with the daemon is current. At `now`, or at the
  // instance's clock's reading.
  bool nested_clap_bridge_service(base::MonotonicInstant now);
  bool nested_clap_bridge_service() { return nested_clap_bridge_service(clock().now()); }

  // Main thread, while the plugin is inactive: the outer host's changes waiting in the mailbox and,
  // while its bridge is registered, daemon commands reach the plugin through clap.params flush, and
  // the values it reads back reach the bridge, the proxy and the cache. Nothing to do while a
  // metadata refresh is owed.
  [[nodiscard]] base::Result<void, NestedClapError> nested_clap_inactive_flush();

  // The compatibility notice, the bridge's absence, a missing preset indexer and the processing
  // overruns, for the user.
  [[nodiscard]] std::optional<std::string> nested_clap_diagnostics_text() const;

 private:
  friend base::Result<std::unique_ptr<NestedAudioProcessor>, NestedClapError> nested_clap_activate(
      NestedClapInstance&, const struct NestedActivation&);
  // The bridge's manifest over `parameters`; new parameter identities are bound into `document`.
  [[nodiscard]] base::Result<hosted_bridge::HostedBridgeManifest, NestedClapError> bridge_manifest(
      hosted_bridge::HostedBridgeIdentityDocument& document, std::span<const NestedClapParameter> parameters) const;
  // Starts the bridge with `manifest` (built from the model when none is given); a failure becomes
  // the bridge-unavailable reason.
  void start_bridge(std::optional<hosted_bridge::HostedBridgeManifest> manifest = std::nullopt);
  // The editor's mirror session: with input on the mirror desktop, read-only elsewhere.
  void start_mirror_session(const NestedClapLoadRequest& request);
  // Takes the model, its ports and note input, and builds what the processor and the proxy read
  // from them (create_with_entry's step once the plugin is checked).
  void adopt_model(NestedClapParameterModel model, const clap_plugin_params_t* params_for_flush,
                   std::vector<NestedAudioPort> ports, const base::Result<ChosenNoteInput, PortError>& note_input);
  friend base::Result<void, NestedClapError> nested_clap_deactivate(NestedClapInstance&,
                                                                    std::unique_ptr<NestedAudioProcessor>);

  // Declared before the plugin so that the copy goes after it.
  std::shared_ptr<const platform::StagedModule> staged_module_;
  std::shared_ptr<NestedPlugin> plugin_;
  std::shared_ptr<NestedHostShared> shared_;
  NestedCallbackService callbacks_;
  NestedTimerService timers_;
  NestedFdService fds_;
  NestedGuiRequestService gui_requests_;
  NestedPresetService presets_;
  editor::NestedClapEditor editor_;
  NestedMirrorService mirror_;
  NestedVoiceService voice_;
  std::string runtime_directory_;
  std::unique_ptr<InputEventList> inactive_events_;  // made at the first inactive flush with commands
  // The identities and the hosted bridge that publishes the parameters (the runtime runs only while
  // the bridge is up); the same binding the VST3 kind's bridge context holds.
  std::optional<hosted_bridge::HostedBridgeBinding> binding_;
  // Shared with the processor while it carries the bridge's plugin side.
  std::shared_ptr<hosted_bridge::HostedAudioHandOff> bridge_hand_off_;
  NestedClapParameterModel model_;
  const clap_plugin_params_t* params_for_flush_ = nullptr;
  std::vector<clap_id> value_read_ids_;
  std::vector<double> value_baseline_;
  std::uint64_t baseline_state_changes_ = 0;
  std::uint64_t last_seen_preset_loads_ = 0;
  struct CacheEntry {
    double minimum;
    double maximum;
    double normalized;
    clap_id id;
  };
  std::vector<CacheEntry> cache_;
  bool metadata_changed_ = false;
  std::uint64_t settle_changes_ = 0;
  std::optional<std::vector<double>> capture_snapshot_;
  std::uint64_t capture_state_changes_ = 0;
  std::optional<base::MonotonicInstant> settle_deadline_;
  std::vector<NestedParameterEntry> exposed_;
  std::shared_ptr<ParameterMailbox> mailbox_;
  std::optional<ProcessorMailboxReader> processor_reader_;  // until activation takes it
  std::optional<MailboxReader> proxy_reader_;                // until the C ABI's receiver takes it
  audio_engine::RealtimeProducer<ValueRefresh> refresh_producer_;
  std::optional<audio_engine::RealtimeConsumer<ValueRefresh>> refresh_consumer_;  // until activation
  std::vector<NestedAudioPort> audio_ports_;
  std::optional<ChosenNoteInput> note_input_;
  std::optional<voice::VoiceNoteConsumer> voice_consumer_;  // until activation
  std::optional<std::string> bridge_unavailable_reason_;
  // Why the plugin's own presets cannot be listed (no indexer found), shown with the diagnostics.
  std::optional<std::string> preset_notice_;
  // What starts the hosted bridge again after a metadata change.
  std::optional<NestedBridgeStart> bridge_start_;
  std::string instance_display_name_;
  std::shared_ptr<std::atomic<std::uint64_t>> parameter_changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> overruns_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::string bundle_path_;
  std::string plugin_id_;
  std::string plugin_name_;
  std::optional<std::string> plugin_version_;
  bool instrument_ = false;
  bool clap_state_usable_ = false;
  bool processing_active_ = false;
};

}  // namespace brindlex::plugin_host::nested_clap
