#pragma once
// The native media handle of one publication: two workers ("share-image", "share-audio") that hold
// client sessions on the plugin's loopback media endpoint while their lane is on, the shared state
// they fill, and the owned editor connection through which guests' input reaches the editor.
//
// Locks: the state mutex is held only for short steps; the owned editor slot has its own mutex,
// under which that connection's network exchanges happen. The slot lock may be held while the state
// lock is taken briefly, never the other way round.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/native_media/discovery.hpp"
#include "brindlex/native_media/native_media_state.hpp"
#include "brindlex/native_media/owned_editor.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/remote_relay/native_event.hpp"
#include "brindlex/remote_relay/publication_port.hpp"
#include "brindlex/remote_relay/records.hpp"

namespace brindlex::native_media {

// What the workers share with the handle.
struct LaneShared {
  LaneShared(platform::WakeEvent frame_event, platform::WakeEvent image_event, platform::WakeEvent audio_event,
             std::shared_ptr<const base::MonotonicClock> lane_clock)
      : frame_stored(std::move(frame_event)),
        image_changed(std::move(image_event)),
        audio_changed(std::move(audio_event)),
        clock(std::move(lane_clock)) {}

  NativeMediaState state;
  // Notified by the image lane after each frame it stores, so that a waiting sender looks at once.
  platform::CoalescedWake frame_stored;
  std::atomic<bool> stop{false};
  std::atomic<bool> image_enabled{false};
  std::atomic<bool> audio_enabled{false};
  // Signalled when the lane is switched on or off, and for both lanes at the stop, so that a
  // lane's pause ends at once.
  platform::WakeEvent image_changed;
  platform::WakeEvent audio_changed;
  // What the lanes' pause between sessions is measured on.
  std::shared_ptr<const base::MonotonicClock> clock;

  [[nodiscard]] std::atomic<bool>& enabled(Lane lane) { return lane == Lane::image ? image_enabled : audio_enabled; }
  [[nodiscard]] const platform::WakeEvent& changed(Lane lane) const {
    return lane == Lane::image ? image_changed : audio_changed;
  }
};

class NativeMedia final : public remote_relay::NativeMediaPort {
 public:
  // Checks the config and the identity (absolute directory, non-zero and matching process ids, a
  // valid identity), then starts both workers, whose pause between sessions is measured on `clock`.
  // native_media_unavailable, and no thread, otherwise.
  [[nodiscard]] static base::Result<std::unique_ptr<NativeMedia>, NativeMediaError> start(
      remote_relay::NativeMediaConfig config, remote_relay::EditorIdentity identity,
      std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

  NativeMedia(const NativeMedia&) = delete;
  NativeMedia& operator=(const NativeMedia&) = delete;
  ~NativeMedia() override;  // stops and joins the workers, closes the owned editor

  // Sets the stop flag and joins the workers, image lane first. Idempotent.
  void stop_workers();

  [[nodiscard]] json::Value status() const;
  [[nodiscard]] std::optional<NativeAudioWindow> audio_window(std::uint64_t after) const;
  // Keeps the owned editor alive (a heartbeat when it is idle and its slot is free), then the delta.
  [[nodiscard]] std::optional<remote_relay::FrameDelta> editor_frame(std::uint32_t acknowledged, std::uint32_t max_width);
  [[nodiscard]] const remote_relay::EditorIdentity& editor_identity() const { return identity_; }
  [[nodiscard]] std::uint64_t audio_sequence() const;
  // Signalled when the image lane has stored a new frame; the waiter takes the notice before it
  // asks for the frame (take_frame_notice), so a frame stored meanwhile signals again.
  [[nodiscard]] const platform::WakeEvent& frame_notice() const { return shared_->frame_stored.event(); }
  void take_frame_notice() { shared_->frame_stored.take(); }

  // One guest event toward the owned editor, for the frame geometry the guest named.
  [[nodiscard]] base::Result<void, NativeMediaError> send_input(const remote_relay::NativeEvent& event,
                                                             std::uint32_t generation);
  void close_owned_editor();

  // The relay publisher's view.
  [[nodiscard]] std::optional<remote_relay::EditorIdentity> identity() const override { return identity_; }
  void set_audio_enabled(bool on) override;
  void set_image_enabled(bool on) override;
  void cancel_input() override { close_owned_editor(); }
  base::Result<void, remote_relay::PublicationError> forward_input(const remote_relay::NativeEvent& event,
                                                                   std::uint32_t generation) override {
    auto sent = send_input(event, generation);
    if (!sent) {
      return std::unexpected(
          remote_relay::PublicationError::with_detail(remote_relay::PublicationError::Kind::native_media, sent.error().text()));
    }
    return {};
  }
  [[nodiscard]] std::uint32_t generation() const override;
  [[nodiscard]] std::uint64_t audio_position() const override { return audio_sequence(); }
  std::optional<remote_relay::PcmAudioRecord> audio_after(std::uint64_t cursor) override;
  std::optional<remote_relay::FrameDelta> next_frame(std::uint32_t base, std::uint32_t max_width) override {
    return editor_frame(base, max_width);
  }

  // Tests reach the shared state to watch the workers.
  [[nodiscard]] LaneShared& shared() { return *shared_; }

 private:
  NativeMedia(remote_relay::NativeMediaConfig config, remote_relay::EditorIdentity identity,
              std::shared_ptr<LaneShared> shared);
  void set_input_status(const char* word);

  remote_relay::NativeMediaConfig config_;
  remote_relay::EditorIdentity identity_;
  RecordPlace place_;
  std::shared_ptr<LaneShared> shared_;
  std::vector<std::jthread> workers_;

  std::mutex owned_mutex_;
  std::optional<OwnedEditorConnection> owned_;  // guarded by owned_mutex_
};

// The body of a lane's worker thread: sessions while the lane is on, until the stop flag.
void native_media_worker(RecordPlace place, remote_relay::EditorIdentity identity, std::shared_ptr<LaneShared> shared,
                         Lane lane);

}  // namespace brindlex::native_media
