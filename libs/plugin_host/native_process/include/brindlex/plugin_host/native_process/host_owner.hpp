#pragma once
// The plugin's side of one brindlex-native-host: the owner record that the adapter and its
// supervising thread share (the mapping, the bounded command queue, what the host last reported),
// the host's launch with exactly its four descriptors, and the supervising thread that alone uses
// the pipes, keeps one command in flight and ends the host on any sign that it is dead, stalled or
// misbehaving. The audio and message threads reach the host only through the queue and the mapping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/helper_programs.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/platform/supervised_child.hpp"
#include "brindlex/platform/user_folders.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

namespace brindlex::plugin_host::native_process {

// The user texts of the adapter's creation and of its host's supervision.
inline constexpr std::string_view kSnapshotTooLarge =
    "The rack snapshot exceeds the bounded native transfer size. The original instrument was not replaced.";
inline constexpr std::string_view kRuntimeUnavailable = "The per-user runtime location is unavailable.";
inline constexpr std::string_view kHostNotInstalled = "The matching isolated native host is not installed.";
inline constexpr std::string_view kMappingNotAllocated = "Native audio mapping could not be allocated.";
inline constexpr std::string_view kMappingNotOpened = "Native audio mapping could not be opened.";
inline constexpr std::string_view kHostNotStarted =
    "Could not start the owned native host. Reinstall the matching runtime.";
inline constexpr std::string_view kHostExited = "This instrument's native host exited. Other tracks are unaffected.";
inline constexpr std::string_view kPresetStalled =
    "This instrument's preset operation stopped responding; outcome unknown.";
inline constexpr std::string_view kProtocolDisconnected = "Native host protocol disconnected.";
inline constexpr std::string_view kDeliveryFailed = "Native host command delivery failed; it was not replayed.";
// "This instrument stopped responding during <what>; its last operation has an unknown outcome."
std::string stopped_responding_text(std::string_view what);

inline constexpr std::size_t kMaxQueuedCommands = 32;
inline constexpr std::string_view kHostExecutableVariable = platform::kNativeHostVariable;

// Why the host could not be found, checked, given its mapping or started; text() is the text the
// user (or, for the checks and the launch, the supervisor's record) is given.
struct NativeHostError {
  enum class Kind : std::uint8_t {
    runtime_unavailable,       // no local data folder to look in
    host_not_installed,        // no program at `looked_at` (named by `variable`, if one did)
    mapping_not_allocated,
    mapping_not_opened,
    system,                    // the system refused a pipe, a descriptor or a start: its text in `detail`
    no_temporary_folder,       // the system's reason in `detail`
    capability_line_late,      // the program gave no line within the limit
    no_capability_line,        // it ended without one
    capability_line_no_object,
    other_build,               // its fingerprint is not this build's
    other_protocol,            // its protocol generation or mapping size differ
  };
  Kind kind = Kind::runtime_unavailable;
  std::string detail;
  std::filesystem::path looked_at;
  std::optional<std::string> variable;

  [[nodiscard]] std::string text() const;
};

// Where the host program is, by the install table (platform::HelperProgram::native_host): the
// variable's value when it is set and not empty, else
// <local data>/Brindlex/sharing/brindlex-native-host. The installed location needs the local data
// folder; the override does not.
base::Result<std::filesystem::path, NativeHostError> native_host_executable(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment);
// The same path, only when a file is there; else host_not_installed, whose text is
// kHostNotInstalled followed by the path looked at (and the variable that named it, if one did), so
// that the user sees where to put the program.
base::Result<std::filesystem::path, NativeHostError> installed_native_host(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment);

// Whether the program's --capabilities line names this build's fingerprint and protocol; the
// program is asked before it is ever given a plugin's state. Waits at most `limit` for the line,
// and no longer once `cancel` (when given) is signalled.
base::Result<void, NativeHostError> check_host_capabilities(const std::filesystem::path& executable,
                                                            std::chrono::milliseconds limit,
                                                            const platform::WakeEvent* cancel = nullptr);

// The host's end: its commands end and it is asked to terminate at once, is given 2 s to be gone,
// then it and its group are killed and waited for 2 s more at most. Its temporary folder (where its
// private display keeps its own) goes however it ended, so it needs no time to tidy up.
inline constexpr platform::EndSequence kHostEndSequence{std::chrono::milliseconds(0), std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(2000)};

// What a host that has been started is to its supervisor: the host itself, with the adapter's
// command end as its input and its own temporary folder (its TMPDIR) given to it, and the adapter's
// reply end.
struct HostLink {
  std::optional<platform::SupervisedChild> host;
  platform::Descriptor replies;  // read end
};

class HostOwner {
 public:
  // The record with its mapping made and initialised; one of the two mapping kinds when it cannot be.
  // The supervisor's limits (a command's answer, a busy host) are kept on `clock`.
  static base::Result<std::shared_ptr<HostOwner>, NativeHostError> create(
      std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

  HostOwner(const HostOwner&) = delete;
  HostOwner& operator=(const HostOwner&) = delete;
  ~HostOwner();

  [[nodiscard]] NativeAudioMapping mapping() const { return mapping_; }
  [[nodiscard]] const platform::SharedMemory& memory() const { return memory_; }
  [[nodiscard]] const base::MonotonicClock& clock() const { return *clock_; }

  // Queues a command with the coalescing and input rules: input and event commands carry the
  // header's input epoch; a release, or input meeting a full queue, steps the epoch and drops every
  // queued input instead; a focus or pointer move replaces a queued one of its kind at its place.
  // False when refused (closed, or full).
  bool queue_command(json::Value command);
  // Appends a capture without coalescing and waits up to `limit` for its result; nothing when the
  // host is unavailable (full queue or an error) before it was queued.
  struct CaptureOutcome {
    bool queued = false;
    std::optional<json::Value> captured;  // the matching "captured" reply, when it came in time
    std::string stage;                    // the last stage name, for the unfinished text
  };
  CaptureOutcome capture(std::chrono::milliseconds limit);
  // Asks the plugin's own text for parameter `id` at a normalized value and waits up to `limit` for
  // it. Nothing when the host is unavailable, does not answer in time, or the plugin gives no text.
  // One question is out at a time: while an earlier one is unanswered (the host is busy), nothing
  // at once, so that a caller never waits twice on a slow host.
  std::optional<std::string> parameter_text(std::uint32_t id, double normalized, std::chrono::milliseconds limit);
  // The normalized value (0..1) the plugin reads in `text` for parameter `id`, as parameter_text
  // asks: nothing when the host is unavailable or busy, does not answer in time, or the plugin reads
  // no value there. The two questions share the one place.
  std::optional<double> parameter_value(std::uint32_t id, std::string_view text, std::chrono::milliseconds limit);

  // Records a failure: processing off, host state failed, the text kept and the waiters woken.
  void fail(std::string_view message);

  // What the host reported, taken or read under the lock.
  std::optional<json::Value> take_metadata();
  bool take_project_dirty();
  [[nodiscard]] std::string error_text() const;
  [[nodiscard]] std::string stage_text() const;
  [[nodiscard]] std::string health_text() const;
  [[nodiscard]] std::size_t queued() const;
  [[nodiscard]] bool closed() const;

  // No more commands; the supervisor ends the host within one pass.
  void close();
  // Closes and waits up to `limit` for the supervisor to end the host (asked first, then by force
  // after its grace); a host still there then is ended at once, and the supervisor is waited for
  // once more, as long. A host still starting is not waited for: it is ended as its start ends,
  // and a capability check under way ends at once.
  void close_and_end_host(std::chrono::milliseconds limit);
  // The host's process id; 0 before its start and after its end.
  [[nodiscard]] platform::ProcessId host_process_id() const;

 private:
  friend class HostSupervisor;
  HostOwner(platform::SharedMemory memory, NativeAudioMapping mapping, std::shared_ptr<const base::MonotonicClock> clock);

  // Handles one reply under the lock (the supervisor's side).
  void take_reply(json::Value reply);
  // Queues `question` as the one question out and waits up to `limit` for the reply that carries its
  // request; that reply, or nothing.
  std::optional<json::Value> ask(json::Value question, std::chrono::milliseconds limit);
  std::optional<json::Value> next_command();
  void host_started(platform::ProcessId id);
  void host_ended();

  platform::SharedMemory memory_;
  NativeAudioMapping mapping_;
  std::shared_ptr<const base::MonotonicClock> clock_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<json::Value> queue_;
  std::optional<json::Value> latest_metadata_;
  std::optional<json::Value> latest_capture_;
  std::string error_text_;
  std::string stage_text_;
  std::string health_text_;
  bool project_dirty_ = false;
  std::int64_t request_counter_ = 0;
  std::int64_t captured_request_ = 0;
  std::int64_t question_request_ = 0;  // the unanswered question, 0 when none
  std::optional<json::Value> question_answer_;
  bool closed_ = false;
  platform::ProcessId host_id_ = 0;
  bool host_gone_ = false;
  // Signalled when the host must be ended without waiting out its grace; none when no event could
  // be made (the grace is then waited out).
  std::optional<platform::WakeEvent> hurry_;
  // Signalled when the owner closes, to end the supervisor's pause between passes.
  std::optional<platform::WakeEvent> closed_wake_;
};

// The supervising thread's work, one pass at a time, so that its timers can be driven by a test's
// clock; the thread passes at the owner's clock's readings.
class HostSupervisor {
 public:
  static constexpr std::chrono::milliseconds kPass{2};
  static constexpr std::chrono::seconds kCommandLimit{30};
  static constexpr std::chrono::seconds kBusyLimit{30};
  // How long the adapter's end waits for the supervisor's end of the host, and once more after
  // hurrying it.
  static constexpr std::chrono::milliseconds kEndWait{2000};

  HostSupervisor(std::shared_ptr<HostOwner> owner, HostLink link);
  HostSupervisor(const HostSupervisor&) = delete;
  HostSupervisor& operator=(const HostSupervisor&) = delete;
  ~HostSupervisor();

  // One pass at `now`; false once the host has been ended (a failure, or the owner closed).
  bool pass(base::MonotonicInstant now);

  // Starts the host program with exactly its four descriptors (command read end, reply write end,
  // mapping, this process) as 3 4 5 6 and a temporary folder of its own as its TMPDIR; system or
  // no_temporary_folder when it cannot be started. `end` is how it is ended.
  static base::Result<HostLink, NativeHostError> launch(const HostOwner& owner, const std::filesystem::path& executable,
                                                        const platform::EndSequence& end = kHostEndSequence);

  // The supervising thread: checks the program, launches it from this thread (the host's
  // parent-death signal follows the thread that started it), then passes every 2 ms until the end.
  static void run(std::shared_ptr<HostOwner> owner, std::filesystem::path executable);

 private:
  void end_host();

  std::shared_ptr<HostOwner> owner_;
  HostLink link_;
  PipeReceiver receiver_;
  PipeSender sender_;
  OutstandingCommand outstanding_;
  std::optional<HostState> last_state_;
  base::MonotonicInstant state_since_{};
  bool ended_ = false;
};

// Starts the supervising thread for `owner` and detaches it; false when no thread can be made.
bool start_host_supervisor(std::shared_ptr<HostOwner> owner, std::filesystem::path executable);

}  // namespace brindlex::plugin_host::native_process
