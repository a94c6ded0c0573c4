#pragma once
// Plugin state jobs: the preset provider runs on a thread of its own, but whatever touches the
// hosted plugin (asking whether it was edited, capturing its state, applying a state or a native
// preset) must run on the hosting adapter's thread. The provider hands each such operation over as
// a job through the port that the adapter holds and waits on the job's own reply channel, while
// the adapter moves the job's shared phase forward.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/reply_slot.hpp"
#include "brindlex/plugin_host/presets/favorites.hpp"
#include "brindlex/plugin_host/presets/native_preset_location.hpp"
#include "brindlex/plugin_host/presets/preset_capture.hpp"

namespace brindlex::plugin_host::presets {

// How long a job may wait to be taken: a user's request, and a background inspection after a
// preview capture.
inline constexpr std::chrono::milliseconds kUserJobPickup{3000};
inline constexpr std::chrono::milliseconds kInspectionJobPickup{800};
// A state-changing job waits this long for its controls to reconnect.
inline constexpr std::chrono::seconds kReconnectWait{6};

enum class PluginStatePhase : std::uint8_t {
  accepted = 0,
  dispatched = 1,
  applying = 2,
  refreshing = 3,
  applied = 4,
  failed = 5,
  expired = 6,  // expired or cancelled
};

struct InspectEdits {};
struct ConfirmSaved {};
struct CaptureState {};
struct ApplyState {
  std::vector<std::uint8_t> state;
};
struct ApplyVst3Preset {
  std::vector<std::uint8_t> file;
};
struct ApplyVendorPreset {
  std::string text;
};
struct LoadNative {
  NativePresetLocation location;
};
// In the order of their kind numbers, 0 to 6.
using PluginStateRequest =
    std::variant<InspectEdits, ConfirmSaved, CaptureState, ApplyState, ApplyVst3Preset, ApplyVendorPreset, LoadNative>;

// Kinds 3 to 6 change the plugin's sound.
[[nodiscard]] bool plugin_state_request_changes_state(const PluginStateRequest& request);

// Why a job failed; text() is what the user is told.
struct PluginStateFailure {
  enum class Kind : std::uint8_t {
    busy,                      // an earlier job of the same lane is still queued
    controls_not_reconnected,  // a state change whose controls did not come back in time
    result_refused,            // the adapter's result exceeds its bound or has invalid storage
    adapter,                   // the hosting adapter's own text, in `detail`
  };
  Kind kind = Kind::adapter;
  std::string detail;

  [[nodiscard]] static PluginStateFailure of_adapter(std::string text) { return {Kind::adapter, std::move(text)}; }
  [[nodiscard]] std::string text() const;
  friend bool operator==(const PluginStateFailure&, const PluginStateFailure&) = default;
};

// Success with bytes (possibly none) or the failure.
using PluginStateReply = base::Result<std::vector<std::uint8_t>, PluginStateFailure>;

// The provider's end of a job's reply: replied, closed (the job was dropped unanswered, or its
// reply was taken) or timed out.
using PluginStateReplyReceiver = base::ReplyReceiver<PluginStateReply>;

// The job. Whoever holds it may answer it once; dropping it unanswered closes its reply channel.
class PluginStateJob {
 public:
  PluginStateJob(PluginStateRequest request, base::MonotonicInstant pickup_deadline);
  PluginStateJob(PluginStateJob&&) noexcept = default;
  PluginStateJob& operator=(PluginStateJob&&) noexcept = default;
  PluginStateJob(const PluginStateJob&) = delete;
  PluginStateJob& operator=(const PluginStateJob&) = delete;

  [[nodiscard]] const PluginStateRequest& request() const { return request_; }
  [[nodiscard]] base::MonotonicInstant pickup_deadline() const { return pickup_deadline_; }
  [[nodiscard]] PluginStatePhase phase() const {
    return static_cast<PluginStatePhase>(phase_->load(std::memory_order_acquire));
  }
  // Shared with the provider, which watches it while it waits.
  [[nodiscard]] const std::shared_ptr<std::atomic<std::uint8_t>>& phase_cell() const { return phase_; }
  [[nodiscard]] PluginStateReplyReceiver receiver() const { return reply_.receiver(); }

 private:
  friend void native_preset_load_reply(PluginStateJob job, PluginStateReply reply);
  PluginStateRequest request_;
  base::MonotonicInstant pickup_deadline_;
  std::shared_ptr<std::atomic<std::uint8_t>> phase_;
  base::ReplySender<PluginStateReply> reply_;
};

// A bounded channel of capacity one between the provider (sending) and the port (receiving).
struct JobChannel {
  std::mutex lock;
  std::optional<PluginStateJob> queued;
};

// The provider's sending side of a port.
class PresetJobSender {
 public:
  enum class Lane : std::uint8_t { user, inspection };
  PresetJobSender(std::shared_ptr<JobChannel> user, std::shared_ptr<JobChannel> inspection)
      : user_(std::move(user)), inspection_(std::move(inspection)) {}
  // Creates the job with its pickup deadline and queues it without waiting: busy ("plugin state
  // service is busy") while an earlier job of the same lane is still queued.
  struct Sent {
    PluginStateReplyReceiver reply;
    std::shared_ptr<std::atomic<std::uint8_t>> phase;
  };
  [[nodiscard]] base::Result<Sent, PluginStateFailure> send(PluginStateRequest request, Lane lane,
                                                            base::MonotonicInstant now);

 private:
  std::shared_ptr<JobChannel> user_;
  std::shared_ptr<JobChannel> inspection_;
};

// What the provider learns about the sound the plugin reports as loaded.
struct CurrentNativeSlot {
  std::mutex lock;
  std::optional<NativePresetLocation> current;
};

// How the preset indexer is run for this plugin, when the plugin can list native presets.
struct CatalogWorkerRequest {
  std::string bundle_path;
  bool bundle_path_resolved = false;
  std::string plugin_id;
  std::optional<std::string> private_module_path;
  std::string worker_program;
};

struct PresetProviderStart {
  std::string base_folder;  // the plugin's runtime folder (absolute)
  std::string instance_identity;  // 32 characters of 0-9 and a-f
  std::uint8_t plugin_format = 0;  // 0 CLAP, 1 VST3
  std::string native_plugin_id;
  std::optional<std::string> plugin_version;
  std::optional<CatalogWorkerRequest> catalog_worker;
  bool saved_sounds = false;
  // What the jobs' deadlines and the provider's limits are kept on, on both sides of the port.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

class Vst3ProgramSlot;
struct PresetProviderError;

// The adapter's side of a hosted instance's preset service. Every function runs on the one thread
// on which the adapter serves the plugin.
class PresetProviderPort {
 public:
  PresetProviderPort(PresetProviderStart start);
  PresetProviderPort(PresetProviderPort&&) noexcept = default;
  PresetProviderPort& operator=(PresetProviderPort&& other) noexcept;
  // Stops the provider without waiting for its thread, and drops the jobs held here: their reply
  // channels close, so a provider waiting on one stops.
  ~PresetProviderPort();

  [[nodiscard]] const PresetProviderStart& start_values() const { return start_; }
  // The clock the port's calls are to read their `now` from (PresetProviderStart::clock).
  [[nodiscard]] const base::MonotonicClock& clock() const { return *start_.clock; }
  [[nodiscard]] PresetJobSender sender() const { return PresetJobSender(user_, inspection_); }
  [[nodiscard]] ProjectPresetFavorites& favorites() const { return *favorites_; }
  [[nodiscard]] const std::shared_ptr<ProjectPresetFavorites>& shared_favorites() const { return favorites_; }
  [[nodiscard]] const std::shared_ptr<CurrentNativeSlot>& current_native() const { return current_native_; }
  // The preview capture the adapter's audio thread feeds and the provider arms and analyses.
  [[nodiscard]] const std::shared_ptr<PresetCaptureState>& capture() const { return capture_; }
  // A VST3 instance's program table, when the provider runs no catalogue worker; else null.
  [[nodiscard]] const std::shared_ptr<Vst3ProgramSlot>& programs() const { return programs_; }
  [[nodiscard]] const std::shared_ptr<JobChannel>& user_channel() const { return user_; }
  [[nodiscard]] const std::shared_ptr<JobChannel>& inspection_channel() const { return inspection_; }
  // Set when the port is dropped; the provider thread watches it.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  // Called once more when the port is dropped, after the stop flag is set (wakes the thread's waits).
  void set_on_stop(std::function<void()> on_stop) { on_stop_ = std::move(on_stop); }

  // Fills the pending slot and tells whether a job is pending.
  [[nodiscard]] bool native_preset_load_poll(base::MonotonicInstant now);
  // The pending job's request, when one is pending (poll first).
  [[nodiscard]] const PluginStateRequest* pending_request() const {
    return pending_ ? &pending_->request() : nullptr;
  }
  // Hands the pending job over, its phase moved from accepted to dispatched.
  [[nodiscard]] std::optional<PluginStateJob> native_preset_load_take(base::MonotonicInstant now);
  // Completes a taken job: a successful state-changing job waits for its controls to reconnect;
  // everything else is answered now.
  void native_preset_load_finish(PluginStateJob job, PluginStateReply reply,
                                 base::MonotonicInstant now);
  // Answers the job waiting for its controls: success once the refresh is done, a failure after
  // six seconds without it.
  void native_preset_load_expire(bool refresh_done, base::MonotonicInstant now);
  // The preset the plugin now reports as loaded, or none. A capture armed for the previous sound is
  // disarmed: its preview would be tagged with the wrong preset.
  void native_preset_publish_current(std::optional<NativePresetLocation> current);
  [[nodiscard]] bool refreshing() const { return refreshing_.has_value(); }

 private:
  friend base::Result<PresetProviderPort, PresetProviderError> preset_provider_start(PresetProviderStart start);
  void stop();

  PresetProviderStart start_;
  std::shared_ptr<JobChannel> user_ = std::make_shared<JobChannel>();
  std::shared_ptr<JobChannel> inspection_ = std::make_shared<JobChannel>();
  std::optional<PluginStateJob> pending_;
  bool pending_from_inspection_ = false;
  std::optional<PluginStateJob> refreshing_;
  base::MonotonicInstant refreshing_since_{};
  std::shared_ptr<ProjectPresetFavorites> favorites_ = std::make_shared<ProjectPresetFavorites>();
  std::shared_ptr<CurrentNativeSlot> current_native_ = std::make_shared<CurrentNativeSlot>();
  std::shared_ptr<PresetCaptureState> capture_ = std::make_shared<PresetCaptureState>();
  std::shared_ptr<Vst3ProgramSlot> programs_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> on_stop_;
};

void native_preset_load_mark_applying(const PluginStateJob& job);
void native_preset_load_mark_refreshing(const PluginStateJob& job);
// Answers a job directly: applied for a success, failed otherwise. A provider that stopped
// listening is not an error.
void native_preset_load_reply(PluginStateJob job, PluginStateReply reply);
// Expired, or never taken before its pickup deadline.
[[nodiscard]] bool native_preset_load_settled(const PluginStateJob& job, base::MonotonicInstant now);

struct PresetProviderError {
  enum class Kind : std::uint8_t { invalid_identity, library, thread };
  Kind kind = Kind::invalid_identity;
  std::string detail = {};  // library: the library's own text; thread: the system's
  // "invalid preset instance identity", or the managed library's text
  [[nodiscard]] std::string text() const;
};

// Checks the identity, opens the managed library ("preset-library", owner-only) under the base
// folder and starts the "brindlex-presets" thread (preset_provider.hpp), which connects to the
// daemon's preset relay and lives until the port is dropped.
[[nodiscard]] base::Result<PresetProviderPort, PresetProviderError> preset_provider_start(PresetProviderStart start);
// The same for a VST3 bridge: no catalogue worker, saved sounds on, format 1; the program table is
// the port's.
[[nodiscard]] base::Result<PresetProviderPort, PresetProviderError> preset_provider_start_for_bridge(
    std::string base_folder, std::string instance_identity, std::string native_plugin_id,
    std::optional<std::string> plugin_version);
// Stops every provider thread started in this library and joins it. The threads outlive their
// ports by a moment (a port only asks its thread to stop), so a bundle that is about to be unloaded
// calls this once its instances are gone: a thread still running would keep the library mapped.
void preset_providers_join_all();

}  // namespace brindlex::plugin_host::presets
