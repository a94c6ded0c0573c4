/*
 * Runs the host process from its command line to its exit code. It either prints the capability
 * line or checks the descriptors it was given, maps the shared audio memory, waits for a valid
 * load command and then runs a NativeHost until its loop ends. A failed check ends the process
 * before the GUI starts. The handshake's receiver and descriptors go on serving the host by
 * reference, and shutdown undoes the start in reverse order.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "brindlex/native_host/native_host.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"

namespace brindlex::native_host {

using namespace std::chrono_literals;
namespace native_process = plugin_host::native_process;

std::string capability_line() {
  return std::string(R"({"schema_version":1,"native_process_abi":2,"fingerprint":")") +
         std::string(native_process::build_fingerprint()) +
         R"(","private_input":true,"correlated_commands":true,"audio_mapping_bytes":24040704})";
}

std::optional<int> descriptor_argument(const char* text) {
  // strtoull itself would skip blanks and take a sign, so the first character must be a digit:
  // "+3" and " 3" give none.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // The end check refuses trailing text such as "12x". A number too large for strtoull comes back
  // as its maximum and fails the range check.
  if (end == nullptr || *end != '\0' || value == 0 || value > 0x7FFF'FFFF) return std::nullopt;
  return static_cast<int>(value);
}

namespace {

// Until a command may have come or the owner ended, at most `limit`.
void wait_for_command_or_owner(const platform::Descriptor& commands, const platform::Descriptor& owner,
                               std::chrono::milliseconds limit) {
  platform::PollEntry entries[2] = {{&commands}, {&owner}};
  (void)platform::poll(entries, limit);
}

// The handshake's checks of the first command: a "load" of this build with a state that decodes.
std::optional<native_process::NativeInstrumentState> accepted_load(const json::Value& command) {
  if (native_process::command_action(command) != "load") return std::nullopt;
  const auto load = native_process::read_command<native_process::LoadCommand>(command);
  if (load.abi != native_process::kAbiGeneration || load.fingerprint != native_process::build_fingerprint()) {
    return std::nullopt;
  }
  if (!load.state) return std::nullopt;
  return native_process::native_state_from_var(*load.state);
}

}  // namespace

base::Result<std::optional<json::Value>, native_process::PipeProtocolError> wait_for_first_command(
    const platform::Descriptor& commands, const platform::Descriptor& owner, native_process::PipeReceiver& receiver,
    const base::MonotonicClock& clock) {
  const base::MonotonicInstant started = clock.now();
  while (clock.now() - started < kFirstCommandWait && !platform::process_ended(owner)) {
    auto message = receiver.read(commands);
    // A pipe error and an arrived command both end the wait; only an empty read goes on to the
    // pause, kept to 3 ms so that the deadline is looked at again soon.
    if (!message || *message) return message;
    wait_for_command_or_owner(commands, owner, 3ms);
  }
  // An empty success stands for a timeout or an ended owner, and native_host_entry refuses it just
  // as it does an error.
  return std::optional<json::Value>();
}

int native_host_entry(int argc, const char* const* argv, HostEnvironment& environment,
                      std::shared_ptr<const base::MonotonicClock> clock) {
  if (argc == 2 && std::string_view(argv[1]) == "--capabilities") {
    std::printf("%s\n", capability_line().c_str());
    std::fflush(stdout);
    return kExitOk;
  }
  if (argc != 6 || std::string_view(argv[1]) != "--owned-native") return kExitRefused;
  const auto command_number = descriptor_argument(argv[2]);
  const auto reply_number = descriptor_argument(argv[3]);
  const auto mapping_number = descriptor_argument(argv[4]);
  const auto owner_number = descriptor_argument(argv[5]);
  if (!command_number || !reply_number || !mapping_number || !owner_number) return kExitRefused;
  platform::Descriptor commands(*command_number);
  platform::Descriptor replies(*reply_number);
  platform::Descriptor mapping_descriptor(*mapping_number);
  platform::Descriptor owner(*owner_number);
  if (platform::descriptor_kind(commands.get()) != platform::DescriptorKind::pipe ||
      platform::descriptor_kind(replies.get()) != platform::DescriptorKind::pipe ||
      platform::descriptor_kind(owner.get()) != platform::DescriptorKind::process) {
    return kExitRefused;
  }
  const auto owner_id = platform::process_id_of(owner);
  if (!owner_id || *owner_id == 0 || platform::process_ended(owner)) return kExitRefused;
  for (const platform::Descriptor* descriptor : {&commands, &replies, &mapping_descriptor, &owner}) {
    // A process started later must not inherit these: a copy of the reply pipe held there would
    // keep the reader from seeing its end after this host is gone.
    if (!platform::set_inherited(*descriptor, false)) return kExitRefused;
  }
  // The size is checked before anything is mapped.
  auto memory = platform::SharedMemory::open(std::move(mapping_descriptor), native_process::kMappingBytes);
  if (!memory) return kExitRefused;
  auto mapping = native_process::NativeAudioMapping::over(memory->bytes());
  if (!mapping || !mapping->header_is_valid()) return kExitRefused;
  (void)platform::ignore_broken_pipe_signal();

  native_process::PipeReceiver receiver;
  auto waited = wait_for_first_command(commands, owner, receiver, *clock);
  if (!waited || !*waited) return kExitRefused;
  std::optional<json::Value> first = std::move(*waited);
  const auto state = accepted_load(*first);
  if (!state) return kExitRefused;

  // Started before start_gui and freed after stop_gui, so the GUI never runs without it. A null
  // result has its own exit code, 3.
  brindlex_native_owner* native_owner = brindlex_native_owner_start(*owner_id, state->format == 1);
  if (native_owner == nullptr) return kExitIsolation;
  environment.start_gui();
  {
    // The lambdas below hold references to locals of this function; the inner block ends the
    // host's life before the descriptors, the receiver and the GUI go away.
    HostChannels channels;
    channels.send = [&replies](const json::Value& message) { (void)native_process::write_message(replies, message); };
    channels.owner_ended = [&owner] { return platform::process_ended(owner); };
    channels.read_command = [&receiver, &commands] { return receiver.read(commands); };
    channels.wait_for_command = [&commands, &owner](std::chrono::milliseconds limit) {
      wait_for_command_or_owner(commands, owner, limit);
    };
    channels.clock = std::move(clock);
    // The stuck guard's way out: the private display goes with the process, nothing else is undone.
    channels.exit_now = [native_owner](int code) {
      brindlex_native_owner_free(native_owner);
      // _Exit runs no destructors or exit handlers, so it cannot wait on the stuck worker; that is
      // why the native owner is freed by hand first.
      std::_Exit(code);
    };
    // The load command was already taken off the pipe and will not arrive there again, so it is
    // passed in for the host to act on.
    NativeHost host(*mapping, environment, std::move(channels), std::move(first));
    host.run_loop();
    host.teardown();
  }
  environment.stop_gui();
  brindlex_native_owner_free(native_owner);
  return kExitOk;
}

}  // namespace brindlex::native_host
