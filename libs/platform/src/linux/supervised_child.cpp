#include "brindlex/platform/supervised_child.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "brindlex/platform/pipe.hpp"

namespace brindlex::platform {
namespace {

// The warden's descriptor: the tie's read end.
constexpr NativeDescriptor kWardenTie = 3;

// The warden is a shell, not a copy of this process: a copy would keep every page this process
// changes later, for as long as the child runs. It is started before the child, so that no moment
// of the child's start leaves its files without one. It waits for the end of the tie: its owner
// kills it before letting go of the tie, so the end means the owner died, and the child with it
// (the system kills it with the thread that started it). It then removes the files, without
// following links, looking again for a few seconds at what a child still ending may have left.
constexpr const char* kWardenScript =
    "read -r _ <&3\n"
    "tries=0\n"
    "while :; do\n"
    "  rm -rf -- \"$@\" 2>/dev/null\n"
    "  left=0\n"
    "  for path; do { [ -e \"$path\" ] || [ -L \"$path\" ]; } && left=1; done\n"
    "  [ $left = 0 ] && exit 0\n"
    "  tries=$((tries + 1))\n"
    "  [ $tries -ge 50 ] && exit 1\n"
    "  sleep 0.1\n"
    "done\n";

// The tie first: the process is ended before the tie's end is closed.
struct Warden {
  Descriptor tie;  // the write end
  ChildProcess process;
};

base::Result<Warden, base::SystemError> start_warden(const std::vector<std::filesystem::path>& given) {
  auto tie = make_pipe();
  if (!tie) return std::unexpected(base::SystemError{"warden tie", tie.error().code});
  ProgramLaunch launch;
  launch.program = "/bin/sh";
  launch.arguments = {"-c", kWardenScript, "brindlex-warden"};
  for (const auto& path : given) launch.arguments.push_back(std::filesystem::absolute(path).string());
  launch.descriptors.passed = {{tie->read.get(), kWardenTie}};
  launch.dies_with_owner = false;
  auto process = ChildProcess::start(launch);
  if (!process) return std::unexpected(process.error());
  return Warden{std::move(tie->write), std::move(*process)};
}

base::Result<void, base::SystemError> remove_one(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(base::SystemError{"remove " + path.string(), error.value()});
  }
  return {};
}

}  // namespace

std::string ChildEndError::text() const {
  switch (kind) {
    case Kind::kill_failed_probe_failed:
      return "kill failed (" + kill.text() + ") and status probing failed (" + probe.text() + ")";
    case Kind::kill_failed_still_live: return "kill failed and the child still appears live: " + kill.text();
    case Kind::wait_failed: return "the child was killed but wait failed: " + wait.text();
    case Kind::still_running: return "the child was killed but still runs";
  }
  return "the child's end is unknown";
}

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
  std::optional<Warden> warden;
  if (!supervision.given.empty()) {
    auto started = start_warden(supervision.given);
    if (!started) {
      (void)remove_given_files(supervision.given);
      return std::unexpected(started.error());
    }
    warden.emplace(std::move(*started));
  }
  auto process = ChildProcess::start(launch);
  if (!process) {
    (void)remove_given_files(supervision.given);
    return std::unexpected(process.error());  // the warden is ended with its object, before the tie
  }
  if (!warden) return adopt(std::move(*process), std::move(supervision), std::nullopt, {});
  return adopt(std::move(*process), std::move(supervision), std::move(warden->process), std::move(warden->tie));
}

base::Result<SupervisedChild, base::SystemError> SupervisedChild::supervise(ChildProcess process,
                                                                             Supervision supervision) {
  std::optional<Warden> warden;
  if (!supervision.given.empty()) {
    auto started = start_warden(supervision.given);
    if (!started) {
      SupervisedChild child = adopt(std::move(process), std::move(supervision), std::nullopt, {});
      (void)child.end(EndSequence{});
      return std::unexpected(started.error());
    }
    warden.emplace(std::move(*started));
  }
  if (!warden) return adopt(std::move(process), std::move(supervision), std::nullopt, {});
  return adopt(std::move(process), std::move(supervision), std::move(warden->process), std::move(warden->tie));
}

SupervisedChild SupervisedChild::adopt(ChildProcess process, Supervision supervision, std::optional<ChildProcess> warden,
                                       Descriptor warden_tie) {
  SupervisedChild child;
  child.input_ = std::move(supervision.input);
  child.given_ = std::move(supervision.given);
  child.sequence_ = supervision.end;
  child.process_.emplace(std::move(process));
  child.warden_ = std::move(warden);
  child.warden_tie_ = std::move(warden_tie);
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

base::Result<ExitStatus, ChildEndError> SupervisedChild::end(const WakeEvent* hurry) { return end(sequence_, hurry); }

base::Result<ExitStatus, ChildEndError> SupervisedChild::kill_and_wait(Timeout kill_wait) {
  using Kind = ChildEndError::Kind;
  // The group first, so that nothing it started outlives it; then the child by itself, in case it
  // left the group. Until it is collected below its id stays its own.
  auto killed = process_->signal_group(ProcessSignal::kill);
  if (killed) killed = process_->signal(ProcessSignal::kill);
  if (!killed) {
    auto probed = process_->exit_status();
    if (!probed) return std::unexpected(ChildEndError{Kind::kill_failed_probe_failed, killed.error(), probed.error(), {}});
    if (!*probed) return std::unexpected(ChildEndError{Kind::kill_failed_still_live, killed.error(), {}, {}});
    return **probed;
  }
  auto status = process_->wait(kill_wait);
  if (!status) return std::unexpected(ChildEndError{Kind::wait_failed, {}, {}, status.error()});
  if (!*status) return std::unexpected(ChildEndError{Kind::still_running, {}, {}, {}});
  return **status;
}

base::Result<ExitStatus, ChildEndError> SupervisedChild::end(const EndSequence& sequence, const WakeEvent* hurry) {
  if (outcome_) return *outcome_;
  if (!process_) return std::unexpected(ChildEndError{ChildEndError::Kind::wait_failed, {}, {}, {"end", ECHILD}});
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
  outcome_ = kill_and_wait(sequence.kill_wait);
  // An ended child is collected at once; one that is not is waited for only when the owner set no
  // bound.
  if (!*outcome_ && sequence.kill_wait) process_->let_go();
  process_.reset();
  (void)remove_given_files(given_);
  given_.clear();
  // Its files are gone: the warden has nothing left to do.
  warden_.reset();
  (void)warden_tie_.close();
  return *outcome_;
}

}  // namespace brindlex::platform
