#pragma once
// Child processes that end with their owner: a program started with exactly the descriptors named
// (every other one closed), in a process group of its own that dies when the owning object closes,
// and killed by the system when the thread that started it ends.
//
// On Linux the owner's death is delivered through the parent-death signal, which the system ties to
// the thread that started the child: start long-lived children from a thread that lives as long as
// their owner (a supervising thread, the main thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::platform {

using ProcessId = std::uint32_t;

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  enum class Kind : std::uint8_t { exited, signalled };
  Kind kind = Kind::exited;
  int value = 0;  // the exit code, or the signal's number

  [[nodiscard]] bool succeeded() const { return kind == Kind::exited && value == 0; }
  // The exit code, or 128 + the signal's number, as a shell reports it.
  [[nodiscard]] int shell_status() const { return kind == Kind::exited ? value : 128 + value; }
  // "exit code N" or "signal N"
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What a child's standard input, output or error is.
struct StandardStream {
  enum class Kind : std::uint8_t { inherit, null_device, descriptor };
  Kind kind = Kind::null_device;
  NativeDescriptor descriptor = -1;  // for Kind::descriptor; the caller keeps its own copy

  static StandardStream inherit() { return {Kind::inherit, -1}; }
  static StandardStream null_device() { return {Kind::null_device, -1}; }
  static StandardStream from(const Descriptor& source) { return {Kind::descriptor, source.get()}; }
};

// One descriptor the child receives: the parent's `source` arrives as `target` in the child.
struct PassedDescriptor {
  NativeDescriptor source = -1;
  NativeDescriptor target = -1;  // 3 or above; the standard streams are set apart
};

// Where a child's descriptors come from. Nothing else the parent has open reaches the child.
struct ChildDescriptors {
  StandardStream standard_input = StandardStream::null_device();
  StandardStream standard_output = StandardStream::null_device();
  StandardStream standard_error = StandardStream::null_device();
  std::vector<PassedDescriptor> passed;
};

struct ProgramLaunch {
  std::filesystem::path program;        // a path; the search path is not consulted (find_program)
  std::vector<std::string> arguments;   // after the program's own name
  // "NAME=value" entries; nothing: this process's environment as it is when the child starts.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_folder;  // nothing: this process's
  ChildDescriptors descriptors;
  // False only for a child that must outlive its owner (a warden that cleans up after it): it is
  // then not killed when the thread that started it ends. Closing its object still kills it.
  bool dies_with_owner = true;
};

enum class ProcessSignal : std::uint8_t { interrupt, terminate, hang_up, kill };

// Owns one started child and its process group. Closing (destroying) the object kills the whole
// group and collects the child: nothing it started is left running or unreaped.
class ChildProcess {
 public:
  // Starts the program. A program that cannot be started gives the system's reason (a missing
  // program ENOENT, a file that may not be run EACCES) and leaves no child behind.
  static base::Result<ChildProcess, base::SystemError> start(const ProgramLaunch& launch);

  // Runs `body` in a forked copy of this process set up as start() sets up a program; the child's
  // exit code is what `body` returns, and it ends without running this process's exit handlers.
  // For tests and helpers that need code of their own in a child: after a fork only the calling
  // thread exists in the child, so `body` must not rely on locks other threads may hold.
  static base::Result<ChildProcess, base::SystemError> start_function(const ChildDescriptors& descriptors,
                                                                      const std::function<int()>& body);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] ProcessId id() const { return id_; }
  // Readable once the child has ended, for poll sets.
  [[nodiscard]] const Descriptor& exit_descriptor() const { return process_; }

  // How the child ended, or nothing while it runs; never waits.
  [[nodiscard]] base::Result<std::optional<ExitStatus>, base::SystemError> exit_status();
  // Waits up to `timeout` (nothing: without limit) for the child to end; nothing when it still runs.
  [[nodiscard]] base::Result<std::optional<ExitStatus>, base::SystemError> wait(Timeout timeout);

  // Sends `signal` to the child alone, or to its whole group.
  [[nodiscard]] base::Result<void, base::SystemError> signal(ProcessSignal signal) const;
  [[nodiscard]] base::Result<void, base::SystemError> signal_group(ProcessSignal signal) const;

  // Asks the group to terminate, waits up to `grace` for the child, then kills the group; the
  // child's status. A child that ignores the request is killed after the grace.
  [[nodiscard]] base::Result<ExitStatus, base::SystemError> stop(std::chrono::milliseconds grace);

  // Kills the group and the child, and lets go of the child without collecting it: one that has
  // not ended yet stays a zombie until this process ends, rather than holding its owner in a wait
  // without end. Closing the object waits for the child instead.
  void let_go() noexcept;

 private:
  ChildProcess(ProcessId id, Descriptor process) : id_(id), process_(std::move(process)) {}
  void close() noexcept;

  ProcessId id_ = 0;
  Descriptor process_;  // the process descriptor; the child stays unreaped until close
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
};

// The program that `name` names on the search path (PATH), or a path given with a slash as it is,
// when it is an executable file.
std::optional<std::filesystem::path> find_program(std::string_view name);

// A descriptor that becomes readable when the current process ends, for a child to watch its owner
// with; pass it with ChildDescriptors::passed.
base::Result<Descriptor, base::SystemError> open_current_process();

// What an inherited descriptor is, for a child that checks the numbers on its command line.
enum class DescriptorKind : std::uint8_t { closed, pipe, socket, regular_file, process, other };
DescriptorKind descriptor_kind(NativeDescriptor descriptor);

// The id of the process a process descriptor refers to, or nothing when it is none or that process
// has ended.
std::optional<ProcessId> process_id_of(const Descriptor& process);
// Whether the process a process descriptor refers to has ended.
bool process_ended(const Descriptor& process);

// Whether a child started by this process receives the descriptor; descriptors are made
// close-on-exec by this library, so this matters only for ones received from a parent.
base::Result<void, base::SystemError> set_inherited(const Descriptor& descriptor, bool inherited);

}  // namespace brindlex::platform
