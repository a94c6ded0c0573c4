#pragma once
// brindlex-native-host: hosts one plugin on behalf of one Brindlex instance, in its own process and on
// a private display, over two pipes and the shared audio mapping its owner passes it.
//   native_host_entry    the command line, the descriptor checks, the wait for "load" and the run
//   NativeHost           the command dispatcher, the main loop, the service tick and the audio worker

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "brindlex/json/value.hpp"
#include "brindlex/native_host/hosted_instrument.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

namespace brindlex::native_host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitIsolation = 3;

// The one line `--capabilities` prints (without its line feed).
std::string capability_line();

// The whole program; its result is the exit code. Its deadlines (the wait for "load", the stuck
// guard's, the focus's fallback) are read on `clock`; an input's expiry, which the owner stamps, on
// the machine's time.
int native_host_entry(int argc, const char* const* argv, HostEnvironment& environment,
                      std::shared_ptr<const base::MonotonicClock> clock);

// A descriptor number of the command line: unsigned decimal filling the whole argument, else none.
std::optional<int> descriptor_argument(const char* text);

// How long the host waits for its first command.
inline constexpr std::chrono::seconds kFirstCommandWait{30};

// The handshake's wait: the first command to arrive on `commands` within kFirstCommandWait on
// `clock`; nothing when that time passed or the `owner` ended first; an error once the pipe failed.
base::Result<std::optional<json::Value>, native_process::PipeProtocolError> wait_for_first_command(
    const platform::Descriptor& commands, const platform::Descriptor& owner, native_process::PipeReceiver& receiver,
    const base::MonotonicClock& clock);

// What the host's threads share with the program around them: where replies go, how the owner is
// watched, and how the process ends when the audio worker is stuck.
struct HostChannels {
  std::function<void(const json::Value&)> send;          // a failed write is ignored
  std::function<bool()> owner_ended;
  // One command if one has arrived; an error once the pipe failed.
  std::function<base::Result<std::optional<json::Value>, native_process::PipeProtocolError>()> read_command;
  std::function<void(int)> exit_now = [](int) {};        // never returns in the program
  // The loop's pause: until a command may have come or the owner ended, at most `limit`. The
  // program waits on the command pipe and the owner; without that, only the time ends it.
  std::function<void(std::chrono::milliseconds limit)> wait_for_command = [](std::chrono::milliseconds limit) {
    base::steady_clock()->sleep_for(limit);
  };
  // The time the host keeps its deadlines on.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

class NativeHost {
 public:
  NativeHost(native_process::NativeAudioMapping mapping, HostEnvironment& environment, HostChannels channels,
             std::optional<json::Value> pending_command);
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;
  ~NativeHost();

  // Until the owner ends or the command pipe fails.
  void run_loop();
  // One pass of the command pump: false once the loop must stop.
  bool pump_messages();
  void dispatch_command(const json::Value& command);
  void service_tick();
  void teardown();

  [[nodiscard]] bool has_instrument() const { return instrument_ != nullptr; }
  [[nodiscard]] bool private_editor() const { return private_editor_; }
  [[nodiscard]] const std::string& editor_error_text() const { return editor_error_text_; }

 private:
  void reply(std::optional<std::int64_t> request);
  void reply_failed(std::string_view message);
  void reply_stage(std::string_view name);
  void check_input_epoch();
  void act_on_input_epoch();
  void reenable_audio();
  void stuck_guard();
  // The worker holds no block any more; a waiting stuck guard is told.
  void worker_idle();
  void send_metadata();
  void publish_image();
  void audio_worker();
  void load(const native_process::LoadCommand& command);
  bool input_is_current(std::optional<std::int64_t> epoch, std::optional<std::int64_t> geometry,
                        std::optional<std::int64_t> expires) const;
  void release_input();
  void step_epochs();
  // With no block for a while and something waiting for the plugin, the worker is asked to flush
  // its parameters between blocks: an owner whose DAW stopped processing submits none.
  void ask_for_flush_if_waiting(bool pushed);

  native_process::NativeAudioMapping mapping_;
  HostEnvironment& environment_;
  HostChannels channels_;
  std::optional<json::Value> pending_command_;
  std::unique_ptr<HostedInstrument> instrument_;

  double rate_ = 48'000.0;
  int maximum_block_ = 512;
  int inputs_ = 2;
  int outputs_ = 2;
  bool offline_ = false;
  bool active_ = false;
  bool visible_ = false;
  bool private_editor_ = false;
  bool focused_ = false;
  base::MonotonicInstant focused_at_;
  native_process::ImagePublisher images_;
  std::string last_health_text_;
  std::string editor_error_text_;
  native_process::ParameterQueueReader parameter_reader_;
  std::uint64_t input_epoch_seen_ = 0;
  std::uint64_t delivery_sequence_ = 0;
  std::uintptr_t editor_identity_ = 0;

  // The worker's configuration, written by the main thread only while the worker holds no block.
  std::atomic<int> worker_inputs_{2};
  std::atomic<int> worker_outputs_{2};
  std::atomic<bool> stop_worker_{false};
  std::atomic<bool> worker_busy_{false};
  // Ends the idle worker's pause when processing is enabled or the worker is to stop.
  std::optional<platform::WakeEvent> worker_wake_;
  // Ends the stuck guard's pause when the worker lets go of its block; signalled only while the
  // guard waits, so that the audio path makes no call for it otherwise.
  std::optional<platform::WakeEvent> guard_wake_;
  std::atomic<bool> guard_waiting_{false};
  // Blocks the worker finished, and the count the main thread saw at its last tick.
  std::atomic<std::uint64_t> blocks_finished_{0};
  std::uint64_t blocks_at_last_tick_ = 0;
  int ticks_without_block_ = 0;
  // Values pushed to the plugin that no block or flush has taken yet, as far as the main thread knows.
  bool values_waiting_ = false;
  // Set by the main thread, taken by the worker when it finds no block.
  std::atomic<bool> flush_wanted_{false};
  std::thread worker_;
};

}  // namespace brindlex::native_host
