#pragma once
// The preset provider of one hosted instance: the "brindlex-presets" thread that keeps a
// connection to the daemon's preset relay ("/preset-provider/v1") and answers the daemon's
// preset requests from the managed library, the native catalogue, the project favourites and the
// hosted plugin's state. Whatever touches the plugin travels to the hosting adapter as a job
// through the port (state_jobs.hpp). Between requests it drives the preview capture of a native
// preset that became current and offers the preview's sound tags to the knowledge index.
//
// PresetProviderSession holds everything the thread keeps across connections and answers one
// request text at a time, so that it can be driven without a network and under a test clock;
// preset_provider_run is the thread's body around it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/plugin_bridge/presets.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"
#include "brindlex/plugin_host/presets/favorites.hpp"
#include "brindlex/plugin_host/presets/knowledge_index.hpp"
#include "brindlex/plugin_host/presets/managed_preset_library.hpp"
#include "brindlex/plugin_host/presets/native_catalog.hpp"
#include "brindlex/plugin_host/presets/native_catalog_state.hpp"
#include "brindlex/plugin_host/presets/preset_capture.hpp"
#include "brindlex/plugin_host/presets/state_jobs.hpp"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"

namespace brindlex::plugin_host::presets {

// A correlated request waits this long for the adapter once it took the job.
inline constexpr std::chrono::seconds kCorrelatedJobRun{30};
// A preview capture that has not completed by then is dropped.
inline constexpr std::chrono::seconds kCaptureWindow{30};
inline constexpr std::chrono::seconds kSavedSoundsSyncPeriod{3};
inline constexpr std::chrono::milliseconds kJobReplyPoll{20};

// The provider's time and its wait for a job's reply. A test gives a manual clock and a wait that
// runs the adapter's side and steps that clock instead of waiting, so that the limits can be
// checked without waiting for them; without a wait of its own the provider waits on the reply.
struct ProviderTime {
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  std::function<PluginStateReplyReceiver::Wait(PluginStateReplyReceiver&, std::chrono::milliseconds)> wait_reply;
};

// The cells the provider thread shares with the port.
struct PresetProviderShared {
  std::shared_ptr<JobChannel> user;
  std::shared_ptr<JobChannel> inspection;
  std::shared_ptr<ProjectPresetFavorites> favorites;
  std::shared_ptr<CurrentNativeSlot> current_native;
  std::shared_ptr<PresetCaptureState> capture;
  std::shared_ptr<Vst3ProgramSlot> programs;  // a VST3 instance without a catalogue worker only
  std::shared_ptr<std::atomic<bool>> stop;
};

// Why a preset request failed; text() is the reply's "error".
struct PresetOperationError {
  enum class Kind : std::uint8_t {
    plugin_state,               // the adapter's job failed: its failure's text in `detail`
    unconfirmed,                // the job was not taken, or not finished, in time
    observer_disconnected,      // the correlated client went away while the job ran
    expired,                    // the job was dropped unanswered
    progress_unwritable,        // a progress message cannot be written: its text in `detail`
    invalid_edit_status,        // the edit check answered something other than one byte 0 or 1
    saved_sounds_unavailable,
    library,                    // the managed library's text in `detail`
    state_record,               // the captured state makes no record: its text in `detail`
    preset_disappeared,         // the saved preset left the listing while it was loaded
    not_in_catalogue,           // the native preset is not in the verified catalogue
    location,                   // the preset's location fails its check: the check's text in `detail`
    file_missing,               // the native preset's file is gone
    factory_load,               // the factory file cannot be loaded: its text in `detail`
    no_longer_in_catalogue,     // a favourite to set that the catalogue no longer lists
    saved_no_longer_available,  // a favourite to set that the library no longer holds
    favorites,                  // the favourites store's text in `detail`
  };
  Kind kind = Kind::plugin_state;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

// What one request text came to: the texts to send (progress first, the reply last), or nothing
// for a text that names no request to answer.
using ProgressSink = std::function<bool(std::string_view text)>;

class PresetProviderSession {
 public:
  // The factory source chain, the knowledge index and the catalogue are made here; `folders`
  // and `knowledge_clock` default to this machine's.
  PresetProviderSession(PresetProviderStart start, PresetProviderShared shared, ManagedPresetLibrary library,
                        ProviderTime time = {},
                        std::optional<FactoryFolders> folders = std::nullopt);
  PresetProviderSession(const PresetProviderSession&) = delete;
  PresetProviderSession& operator=(const PresetProviderSession&) = delete;

  // {"version":1,"instance_id":...}
  [[nodiscard]] std::string hello() const;

  // The steps between requests: the preset the host reports as current, then the capture's
  // progress.
  void serve_turn();

  // One text message from the connection. Progress goes to `progress` as it happens; the reply
  // text comes back, or nothing when the text holds no request id to answer (it is dropped; the
  // connection stays). A failure means the reply cannot be written within 8,192 bytes.
  [[nodiscard]] base::Result<std::optional<std::string>, plugin_bridge::RpcEncodeError> handle_text(
      std::string_view text, const ProgressSink& progress);

  // The reply for a decoded, checked request (what handle_text runs after its checks).
  [[nodiscard]] plugin_bridge::PresetResponse answer(const plugin_bridge::PresetRequest& request,
                                                     const ProgressSink& progress);

  // Hands a request to the adapter and waits for its reply, streaming the job's phases to a
  // correlated client.
  [[nodiscard]] base::Result<std::vector<std::uint8_t>, PresetOperationError> plugin_state_operation_run(
      PluginStateRequest request, std::uint32_t request_id, const std::optional<std::string>& correlation,
      const ProgressSink& progress);

  // The preview capture: armed for a catalogue entry whose file stamp is known, or cancelled.
  void capture_arm(const NativePreset& entry, PresetIdentityStamp stamp);
  void capture_cancel();
  [[nodiscard]] bool capture_pending() const { return pending_capture_.has_value(); }
  [[nodiscard]] bool inspection_in_flight() const { return inspection_.has_value(); }

  [[nodiscard]] NativeCatalogState& catalogue() { return *catalogue_; }
  [[nodiscard]] const std::shared_ptr<KnowledgeIndex>& knowledge() const { return knowledge_; }
  [[nodiscard]] const ManagedPresetLibrary& library() const { return library_; }
  [[nodiscard]] const PresetProviderStart& start_values() const { return start_; }

 private:
  struct PendingCapture {
    NativePreset entry;
    PresetIdentityStamp stamp;
    base::MonotonicInstant deadline;
    std::uint64_t token = 0;
  };
  struct Inspection {
    std::uint64_t token = 0;
    PluginStateReplyReceiver reply;
  };
  using Answer = base::Result<plugin_bridge::PresetResponse, PresetOperationError>;

  void sync_saved_sounds_if_due(const plugin_bridge::PresetRequest& request);
  void host_selection_step(const NativePresetLocation& reported);
  void capture_progress_step();
  Answer run_operation(const plugin_bridge::PresetRequest& request, const ProgressSink& progress);
  Answer inspect(const plugin_bridge::PresetRequest& request, const ProgressSink& progress);
  Answer managed_page(std::uint32_t request_id, std::uint64_t offset, const std::optional<std::string>& around);
  Answer save(const plugin_bridge::PresetRequest& request, std::string_view name, const ProgressSink& progress);
  Answer load(const plugin_bridge::PresetRequest& request, std::string_view preset_id, const ProgressSink& progress);
  Answer native_load(const plugin_bridge::PresetRequest& request, std::string_view preset_id, std::string_view query,
                     const ProgressSink& progress);
  Answer native_filters(std::uint32_t request_id, std::uint64_t offset, std::string_view query);
  Answer favorite_list(std::uint32_t request_id, bool native, std::uint64_t offset, std::string_view query);
  Answer favorite_set(std::uint32_t request_id, bool native, std::string_view preset_id, bool favorite);
  [[nodiscard]] bool saved_sounds_available() const;
  [[nodiscard]] std::optional<plugin_bridge::PresetEntry> last_applied(bool native) const {
    return native ? last_native_ : last_managed_;
  }

  PresetProviderStart start_;
  PresetProviderShared shared_;
  ManagedPresetLibrary library_;
  ProviderTime time_;
  PresetJobSender sender_;
  std::shared_ptr<KnowledgeIndex> knowledge_;
  std::unique_ptr<NativeCatalogState> catalogue_;
  std::optional<plugin_bridge::PresetEntry> last_native_;
  std::optional<plugin_bridge::PresetEntry> last_managed_;
  std::optional<PendingCapture> pending_capture_;
  std::optional<Inspection> inspection_;
  std::optional<base::MonotonicInstant> next_saved_sync_;  // none: at the next request
};

// The reply of a failure: the text's first 256 characters as "error", an empty page.
[[nodiscard]] plugin_bridge::PresetResponse preset_failure_response(std::uint32_t request_id, std::string_view text);

// Sets "favorite" on the page's entries and its last applied preset from the store (the native set
// when the page carries "native"), then drops entries from the end until it fits 8,192 bytes.
void preset_reply_finish(plugin_bridge::PresetResponse& page, const ProjectPresetFavorites& favorites);

// The daemon's address for the preset relay: the endpoint without its trailing "/" characters,
// then "/preset-provider/v1".
[[nodiscard]] std::string preset_provider_url(std::string_view endpoint);

// The thread's body: connects, says hello, serves, pauses ten times 50 ms, connects again, until
// the stop flag is set.
// `stop_signal` (may be null) ends a connect or a wait under way as soon as the port is dropped.
void preset_provider_run(std::unique_ptr<PresetProviderSession> session, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<const net::StopSignal> stop_signal);

}  // namespace brindlex::plugin_host::presets
