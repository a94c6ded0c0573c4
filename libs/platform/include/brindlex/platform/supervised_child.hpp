#pragma once
// A helper program this process starts and ends: started with exactly the descriptors named (the
// launch's, everything else closed), ended by one sequence (its input closed, a grace to exit by
// itself, a request to terminate, a second grace, the kill of its process group and of itself, the
// reaping within the owner's bound), after which the files and folders made for it are removed,
// however it ended. Each owner gives its own graces and bound.
//
// Those files go even when this process dies first: a small warden process, started before a child
// that is given any, removes them once this process has gone and the child with it (a DAW killed
// with its helper, or ending while it starts one, leaves no folder behind).
//
// The launch rules of ChildProcess hold: the child dies with the thread that started it, so start
// long-lived children from a thread that lives as long as their owner.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::platform {

// How a child is ended. With no graces at all the child is ended at once.
struct EndSequence {
  // After its input closed (the end of its commands), for the child to exit by itself.
  std::chrono::milliseconds input_grace{0};
  // After the request to terminate its group, before the group is killed.
  std::chrono::milliseconds terminate_grace{0};
  // After the kill, how long the child may take to be gone; nothing: as long as it takes. One still
  // there then is let go uncollected (ChildProcess::let_go) and the end says it still runs.
  std::optional<std::chrono::milliseconds> kill_wait;
};

// Why an end cannot tell how the child ended.
struct ChildEndError {
  enum class Kind : std::uint8_t {
    kill_failed_probe_failed,  // the kill was refused (`kill`), and so was the look at its status (`probe`)
    kill_failed_still_live,    // the kill was refused (`kill`), and the child still runs
    wait_failed,               // killed, but the wait for it failed (`wait`)
    still_running,             // killed, but still there after the kill wait
  };
  Kind kind = Kind::wait_failed;
  base::SystemError kill;
  base::SystemError probe;
  base::SystemError wait;

  [[nodiscard]] std::string text() const;
};

// What a child is given beside its launch, and how it is to be ended.
struct Supervision {
  // This process's end of the child's input (what it reads its commands from), kept by the child
  // object and closed first when the child is ended; none for a child without one.
  Descriptor input;
  // Files and folders made for the child (its private temporary folder), removed, folders with all
  // they hold, once it has ended.
  std::vector<std::filesystem::path> given;
  EndSequence end;
};

class SupervisedChild {
 public:
  // Starts the program. When it cannot be started, the system's reason; the given files are then
  // removed at once and nothing is left running.
  static base::Result<SupervisedChild, base::SystemError> start(const ProgramLaunch& launch, Supervision supervision);
  // Takes over a child already started (a forked function of a test, say); as start otherwise, but
  // its warden comes only now.
  static base::Result<SupervisedChild, base::SystemError> supervise(ChildProcess process, Supervision supervision);

  SupervisedChild(SupervisedChild&& other) noexcept;
  SupervisedChild& operator=(SupervisedChild&& other) noexcept;
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;
  // Ends a child still running at once (no graces) and removes its files.
  ~SupervisedChild();

  // 0 once ended.
  [[nodiscard]] ProcessId id() const { return process_ ? process_->id() : 0; }
  // The child's input end (invalid without one, or once it is closed), for the owner's writes.
  [[nodiscard]] const Descriptor& input() const { return input_; }
  // Readable once the child has ended, for poll sets; invalid once ended.
  [[nodiscard]] const Descriptor& exit_descriptor() const;

  // How the child ended, or nothing while it runs; never waits, never reaps.
  [[nodiscard]] base::Result<std::optional<ExitStatus>, base::SystemError> exit_status();
  // Waits up to `timeout` for the child to end, without reaping it; nothing when it still runs.
  [[nodiscard]] base::Result<std::optional<ExitStatus>, base::SystemError> wait(Timeout timeout);
  // Signals the child's group; until the child is ended its id stays its own, so this never
  // reaches a stranger. Safe beside another thread's exit_status, wait and signal_group.
  [[nodiscard]] base::Result<void, base::SystemError> signal_group(ProcessSignal signal) const;

  // Runs the end sequence given at start, or `sequence`: closes the input, waits the input grace,
  // asks the group to terminate, waits the second grace, kills the group and the child (one that
  // left its group is not missed), waits for it within the kill wait, and removes its files. A
  // signal of `hurry` cuts every grace short. How the child ended; a second call gives the first
  // one's outcome at once.
  base::Result<ExitStatus, ChildEndError> end(const WakeEvent* hurry = nullptr);
  base::Result<ExitStatus, ChildEndError> end(const EndSequence& sequence, const WakeEvent* hurry = nullptr);
  [[nodiscard]] bool ended() const { return !process_.has_value(); }

 private:
  SupervisedChild() = default;
  static SupervisedChild adopt(ChildProcess process, Supervision supervision, std::optional<ChildProcess> warden,
                               Descriptor warden_tie);
  void take(SupervisedChild& other) noexcept;
  // The kill and the wait of the end sequence.
  base::Result<ExitStatus, ChildEndError> kill_and_wait(Timeout kill_wait);

  std::optional<ChildProcess> process_;
  Descriptor input_;
  std::vector<std::filesystem::path> given_;
  EndSequence sequence_;
  // The warden: its tie (it acts once this end closes while it lives) and its process, ended
  // before the tie is let go.
  Descriptor warden_tie_;
  std::optional<ChildProcess> warden_;
  std::optional<base::Result<ExitStatus, ChildEndError>> outcome_;
};

// Removes files and folders (with all they hold), without following links; one already gone is
// fine. The first failure's reason, after every path was tried.
base::Result<void, base::SystemError> remove_given_files(const std::vector<std::filesystem::path>& paths);

}  // namespace brindlex::platform
