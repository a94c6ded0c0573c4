#include "brindlex/platform/supervised_child.hpp"

#include <sys/syscall.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "brindlex/platform/pipe.hpp"

namespace brindlex::platform {
namespace {

// The warden's descriptors: the tie's read end and the child's process descriptor.
constexpr NativeDescriptor kWardenTie = 3;
constexpr NativeDescriptor kWardenChild = 4;

// The warden is a shell, not a copy of this process: a copy would keep every page this process
// changes later, for as long as the child runs. It waits for the end of the tie (its owner closes
// it only after killing the warden, so the end means the owner died), then for the child to have
// ended (the system kills it with its owner; its process descriptor then names no process), at
// most half a minute, and removes the files it was given, without following links.
constexpr const char* kWardenScript =
    "read -r _ <&3\n"
    "ended() {\n"
    "  while read -r key value; do [ \"$key\" = Pid: ] && [ \"$value\" = -1 ] && return 0; done "
    "< /proc/$$/fdinfo/4\n"
    "  return 1\n"
    "}\n"
    "tries=0\n"
    "until ended; do\n"
    "  tries=$((tries + 1))\n"
    "  [ $tries -gt 300 ] && exit 1\n"
    "  sleep 0.1\n"
    "done\n"
    "exec rm -rf -- \"$@\"\n";

base::Result<void, base::SystemError> remove_one(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(base::SystemError{"remove " + path.string(), error.value()});
  }
  return {};
}

}  // namespace

base::Result<void, base::SystemError> remove_given_files(const std::vector<std::filesystem::path>& paths) {
  base::Result<void, base::SystemError> first;
  for (const auto& path : paths) {
    auto removed = remove_one(path);
    if (!removed && first) first = std::move(removed);
  }
  return first;
}

base::Result<SupervisedChild, base::SystemError> SupervisedChild::start(const ProgramLaunch& launch,
                                                                         Supervision supervision) {
  auto process = ChildProcess::start(launch);
  if (!process) {
    (void)remove_given_files(supervision.given);
    return std::unexpected(process.error());
  }
  return supervise(std::move(*process), std::move(supervision));
}

base::Result<SupervisedChild, base::SystemError> SupervisedChild::supervise(ChildProcess process,
                                                                             Supervision supervision) {
  SupervisedChild child;
  child.input_ = std::move(supervision.input);
  child.given_ = std::move(supervision.given);
  child.sequence_ = supervision.end;
  child.process_.emplace(std::move(process));
  if (child.given_.empty()) return child;

  // The warden holds the read end of the tie and the child's process descriptor. Without a warden
  // the child is not left running with files nobody would remove.
  const auto fail = [&](base::SystemError error) -> base::Result<SupervisedChild, base::SystemError> {
    (void)child.end(EndSequence{});
    return std::unexpected(std::move(error));
  };
  auto tie = make_pipe();
  if (!tie) return fail(base::SystemError{"warden tie", tie.error().code});
  auto watched = ::syscall(SYS_pidfd_open, static_cast<pid_t>(child.process_->id()), 0U);
  if (watched < 0) return fail(base::SystemError{"pidfd_open", errno});
  const Descriptor child_process(static_cast<NativeDescriptor>(watched));
  ProgramLaunch warden_launch;
  warden_launch.program = "/bin/sh";
  warden_launch.arguments = {"-c", kWardenScript, "brindlex-warden"};
  for (const auto& path : child.given_) warden_launch.arguments.push_back(std::filesystem::absolute(path).string());
  warden_launch.descriptors.passed = {{tie->read.get(), kWardenTie}, {child_process.get(), kWardenChild}};
  warden_launch.dies_with_owner = false;
  auto warden = ChildProcess::start(warden_launch);
  if (!warden) return fail(warden.error());
  child.warden_.emplace(std::move(*warden));
  child.warden_tie_ = std::move(tie->write);
  return child;
}

SupervisedChild::SupervisedChild(SupervisedChild&& other) noexcept { take(other); }

SupervisedChild& SupervisedChild::operator=(SupervisedChild&& other) noexcept {
  if (this != &other) {
    (void)end(EndSequence{});
    take(other);
  }
  return *this;
}

void SupervisedChild::take(SupervisedChild& other) noexcept {
  process_ = std::exchange(other.process_, std::nullopt);
  input_ = std::move(other.input_);
  given_ = std::exchange(other.given_, {});
  sequence_ = other.sequence_;
  warden_tie_ = std::move(other.warden_tie_);
  warden_ = std::exchange(other.warden_, std::nullopt);
  outcome_ = std::exchange(other.outcome_, std::nullopt);
}

SupervisedChild::~SupervisedChild() { (void)end(EndSequence{}); }

const Descriptor& SupervisedChild::exit_descriptor() const {
  static const Descriptor none;
  return process_ ? process_->exit_descriptor() : none;
}

base::Result<std::optional<ExitStatus>, base::SystemError> SupervisedChild::exit_status() {
  if (!process_) {
    if (outcome_ && *outcome_) return std::optional<ExitStatus>(**outcome_);
    return std::unexpected(base::SystemError{"waitid", ECHILD});
  }
  return process_->exit_status();
}

base::Result<std::optional<ExitStatus>, base::SystemError> SupervisedChild::wait(Timeout timeout) {
  if (!process_) return exit_status();
  return process_->wait(timeout);
}

base::Result<void, base::SystemError> SupervisedChild::signal_group(ProcessSignal signal) const {
  if (!process_) return std::unexpected(base::SystemError{"signal group", ESRCH});
  return process_->signal_group(signal);
}

base::Result<ExitStatus, base::SystemError> SupervisedChild::end(const WakeEvent* hurry) { return end(sequence_, hurry); }

base::Result<ExitStatus, base::SystemError> SupervisedChild::end(const EndSequence& sequence, const WakeEvent* hurry) {
  if (outcome_) return *outcome_;
  if (!process_) return std::unexpected(base::SystemError{"end", ECHILD});
  bool hurried = false;
  // Waits up to `grace` for the child to end, unless hurried; whether it has.
  const auto ended_within = [&](std::chrono::milliseconds grace) {
    if (grace <= std::chrono::milliseconds::zero() || hurried) return false;
    auto outcome = wait_ready(process_->exit_descriptor(), Interest::readable, grace, hurry);
    if (outcome && *outcome == WaitOutcome::woken) hurried = true;
    return outcome && *outcome == WaitOutcome::ready;
  };
  (void)input_.close();
  // Its exit is only looked at, never collected, until the kill below: the group id stays its own.
  if (!ended_within(sequence.input_grace)) {
    (void)process_->signal_group(ProcessSignal::terminate);
    (void)ended_within(sequence.terminate_grace);
  }
  // Whatever of the group is left goes, also after a child that ended by itself.
  (void)process_->signal_group(ProcessSignal::kill);
  base::Result<ExitStatus, base::SystemError> outcome = std::unexpected(base::SystemError{"wait", ETIMEDOUT});
  if (auto status = process_->wait(std::nullopt); !status) {
    outcome = std::unexpected(status.error());
  } else if (*status) {
    outcome = **status;
  }
  process_.reset();  // reaps it
  (void)remove_given_files(given_);
  given_.clear();
  // Its files are gone: the warden has nothing left to do.
  warden_.reset();
  (void)warden_tie_.close();
  outcome_ = outcome;
  return outcome;
}

}  // namespace brindlex::platform
