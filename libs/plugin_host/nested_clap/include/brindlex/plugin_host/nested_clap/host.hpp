#pragma once
// The host that a nested CLAP plugin talks back to: the descriptor it announces, the core
// callbacks and the host extensions it hands out. The callbacks never act on the plugin: they
// record requests in NestedHostShared, which the main-thread service's concerns, the editor hosting
// and the preset loading read and clear. Timers and descriptors are the exception: the timer
// service fires what is registered, and the descriptor service calls on_fd for what became ready.

#include <clap/clap.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/clap_thread_check/thread_check.hpp"
#include "brindlex/plugin_host/presets/native_preset_location.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr char kHostName[] = "Brindlex DAW Container";
inline constexpr char kHostVendor[] = "Brindlex";
inline constexpr char kHostUrl[] = "https://brindlex.audio";
inline constexpr char kHostVersion[] = "0.1.0";

inline constexpr std::uint32_t kMaximumEditorSide = 8192;
inline constexpr std::uint64_t kMaximumEditorPixels = 33554432;
inline constexpr std::uint32_t kMaximumTimers = 64;
inline constexpr std::uint32_t kMaximumTimerPeriodMs = 60000;
inline constexpr std::uint32_t kMaximumPosixFds = 64;
// What supported_dialects answers: the host drives note input in MIDI by preference, so MIDI and
// MIDI MPE are offered beside CLAP's own note events.
inline constexpr std::uint32_t kHostNoteDialects =
    CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI | CLAP_NOTE_DIALECT_MIDI_MPE;

// GUI request bits, set by atomic OR and taken by exchange with 0.
enum GuiRequest : std::uint32_t {
  kGuiResizeHintsChanged = 1,
  kGuiResizeRequested = 2,
  kGuiShowRequested = 4,
  kGuiHideRequested = 8,
  kGuiClosed = 16,
};

struct HostCallbacks;

// Shared between an instance and its host callbacks; released when both are gone.
struct NestedHostShared {
  explicit NestedHostShared(std::thread::id main_thread_id,
                            std::shared_ptr<const base::MonotonicClock> instance_clock = base::steady_clock())
      : main_thread(main_thread_id), clock(std::move(instance_clock)) {}

  const std::thread::id main_thread;
  // The instance's clock: its timers, its settle window and the deadlines of its services.
  const std::shared_ptr<const base::MonotonicClock> clock;
  std::atomic<std::uint64_t> requested_editor_size{0};  // width << 32 | height
  std::atomic<std::uint64_t> state_changed_notifications{0};
  std::atomic<std::uint64_t> preset_loaded_notifications{0};
  std::atomic<std::uint64_t> ignored_callbacks{0};
  std::atomic<std::uint32_t> gui_requests{0};
  std::atomic<std::uint8_t> active{1};
  std::atomic<std::uint8_t> callback_requested{0};
  std::atomic<std::uint8_t> parameter_flush_requested{0};
  std::atomic<std::uint8_t> parameter_rescan_requested{0};
  std::atomic<std::uint8_t> closed_and_destroyed{0};
  // Set when the plugin says its latency changed. Plugins that report a latency call the host's
  // clap.latency without checking that it exists, so the host must offer it to keep them alive.
  std::atomic<std::uint8_t> latency_changed{0};

  // The timers that are due at `now`, in ascending id order; each fires at most once per call
  // (missed periods are not caught up). Empty inside a real-time section.
  [[nodiscard]] std::vector<clap_id> nested_host_due_timers(base::MonotonicInstant now);
  // Takes the last preset the plugin reported as loaded, leaving the slot empty.
  [[nodiscard]] std::optional<presets::NativePresetLocation> nested_host_take_loaded_preset();
  [[nodiscard]] std::size_t timer_count();
  // The descriptors the plugin registered through clap.posix-fd-support, with their flags, in
  // ascending order. Empty inside a real-time section.
  [[nodiscard]] std::vector<std::pair<int, std::uint32_t>> nested_host_registered_fds();

 private:
  friend struct HostCallbacks;
  struct Timer {
    std::chrono::nanoseconds period;
    base::MonotonicInstant next_due;
  };
  std::mutex loaded_preset_mutex_;
  std::optional<presets::NativePresetLocation> loaded_preset_;
  std::mutex timers_mutex_;
  std::map<clap_id, Timer> timers_;
  clap_id last_timer_id_ = 0;
  std::mutex fds_mutex_;
  std::map<int, std::uint32_t> fds_;
};

// The calls the host makes into the plugin on the audio-thread side mark their thread for their
// duration, which is what is_audio_thread answers.
class AudioThreadScope {
 public:
  AudioThreadScope() noexcept;  // real-time
  ~AudioThreadScope();          // real-time
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

 private:
  bool saved_;
};
[[nodiscard]] bool on_marked_audio_thread() noexcept;  // real-time

// The host structure handed to one plugin. It does not move: the plugin keeps its address.
class NestedClapHost {
 public:
  explicit NestedClapHost(std::shared_ptr<NestedHostShared> shared);
  NestedClapHost(const NestedClapHost&) = delete;
  NestedClapHost& operator=(const NestedClapHost&) = delete;

  [[nodiscard]] const clap_host_t* clap_host() const noexcept { return &host_; }
  [[nodiscard]] NestedHostShared& shared() const noexcept { return *shared_; }
  // Calls from the plugin made on a thread that their function does not allow.
  [[nodiscard]] std::uint64_t misplaced_calls() const noexcept { return thread_checker_.misplaced_calls(); }

 private:
  friend struct HostCallbacks;
  clap_host_t host_;
  std::shared_ptr<NestedHostShared> shared_;
  clap_thread_check::ThreadChecker<clap_thread_check::Strictness::refuse> thread_checker_;
};

}  // namespace brindlex::plugin_host::nested_clap
