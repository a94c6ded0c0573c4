/*
 * Starts a program or a function in a forked child that leads its own process group, then watches,
 * signals and reaps it through a process descriptor. The descriptors are planned and checked in
 * the parent; the forked child moves them into place, resets its signals and reports any setup
 * failure as an errno through a pipe. A child counts as started when that pipe closes without a
 * report. It stays unreaped until close, which is what keeps its id valid for signalling the
 * group. Helpers below look up programs and tell descriptors apart.
 */
#include "brindlex/platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "brindlex/base/random.hpp"

#ifndef P_PIDFD
// Older C library headers lack this constant; 3 is the kernel's own value for it.
#define P_PIDFD 3
#endif

// POSIX leaves this declaration to the program.
extern char** environ;

namespace brindlex::platform {
namespace {

// Goes by system call number, so no library wrapper is needed. Gives -1 with errno on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int native_signal(ProcessSignal signal) {
  switch (signal) {
    case ProcessSignal::interrupt: return SIGINT;
    case ProcessSignal::terminate: return SIGTERM;
    case ProcessSignal::hang_up: return SIGHUP;
    case ProcessSignal::kill: return SIGKILL;
  }
  // Reached only by a value outside the enumeration.
  return SIGKILL;
}

// Everything the child needs, worked out before the fork: after it only async-signal-safe calls
// are allowed, so the child neither allocates nor formats.
struct ChildPlan {
  // Same length and order as targets. A source may itself be the number of another target.
  std::vector<NativeDescriptor> sources;  // sources[i] arrives as targets[i]
  std::vector<NativeDescriptor> targets;
  // Highest target plus one: targets 0, 1, 2 and 5 give 6.
  NativeDescriptor first_free = 3;        // above every target
  // Borrowed text: the caller keeps it alive until the fork. Null leaves the folder unchanged.
  const char* working_folder = nullptr;
  // Lets the child notice that its parent ended before the death signal was armed.
  pid_t parent = 0;
  bool dies_with_owner = true;
};

// The null device goes to the caller's variable because the plan holds only its number: it must
// stay open until the fork has copied it.
base::Result<ChildPlan, base::SystemError> plan_descriptors(const ChildDescriptors& descriptors,
                                                            Descriptor& null_device) {
  ChildPlan plan;
  const StandardStream* streams[3] = {&descriptors.standard_input, &descriptors.standard_output,
                                      &descriptors.standard_error};
  for (int stream = 0; stream < 3; ++stream) {
    switch (streams[stream]->kind) {
      case StandardStream::Kind::inherit:
        // The stream's own number is the source, so 1 arrives as 1, through the same moves as the
        // others.
        plan.sources.push_back(stream);
        break;
      case StandardStream::Kind::null_device:
        // Opened at most once, for reading and writing, so one descriptor can serve all three
        // streams.
        if (!null_device.valid()) {
          null_device = Descriptor(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_device.valid()) return std::unexpected(base::SystemError{"open /dev/null", errno});
        }
        plan.sources.push_back(null_device.get());
        break;
      case StandardStream::Kind::descriptor:
        plan.sources.push_back(streams[stream]->descriptor);
        break;
    }
    plan.targets.push_back(stream);
  }
  for (const auto& passed : descriptors.passed) {
    // Targets 0 to 2 belong to the streams above, and a target named twice would have its first
    // descriptor silently replaced by the second.
    if (passed.target < 3 || std::find(plan.targets.begin(), plan.targets.end(), passed.target) != plan.targets.end()) {
      return std::unexpected(base::SystemError{"pass descriptor " + std::to_string(passed.target), EINVAL});
    }
    plan.sources.push_back(passed.source);
    plan.targets.push_back(passed.target);
  }
  // Checked here because the parent can still name the bad descriptor; from the child only an
  // errno comes back.
  for (const NativeDescriptor source : plan.sources) {
    if (source < 0 || ::fcntl(source, F_GETFD) < 0) {
      return std::unexpected(base::SystemError{"pass descriptor " + std::to_string(source), EBADF});
    }
  }
  plan.first_free = *std::max_element(plan.targets.begin(), plan.targets.end()) + 1;
  plan.parent = ::getpid();
  return plan;
}

// Sends the raw int that fork_child reads on the other end. _exit skips exit handlers and stream
// flushing, which belong to the parent's copy of the program.
void report_and_exit(int error_pipe, int code) {
  [[maybe_unused]] const auto written = ::write(error_pipe, &code, sizeof code);
  ::_exit(127);
}

// In the child, before the program or the body runs. Async-signal-safe only.
void set_up_child(const ChildPlan& plan, std::span<NativeDescriptor> moved, int& error_pipe) {
  // Out of the way of every target first, the error pipe included, so that no dup2 below lands on
  // a source still to be moved.
  error_pipe = ::fcntl(error_pipe, F_DUPFD_CLOEXEC, plan.first_free);
  if (error_pipe < 0) ::_exit(127);
  // With 1 wanted as 0 and 0 wanted as 1, a direct dup2(1, 0) would destroy the second source.
  // Copies at or above the first free number cannot be hit by any target.
  for (std::size_t index = 0; index < plan.sources.size(); ++index) {
    moved[index] = ::fcntl(plan.sources[index], F_DUPFD_CLOEXEC, plan.first_free);
    if (moved[index] < 0) report_and_exit(error_pipe, errno);
  }
  for (std::size_t index = 0; index < plan.sources.size(); ++index) {
    // dup2 leaves the new number inheritable.
    if (::dup2(moved[index], plan.targets[index]) < 0) report_and_exit(error_pipe, errno);
  }
  // Every number below the first free one that is no target, then everything above it but the
  // error pipe (close-on-exec: it closes when the program starts).
  for (NativeDescriptor number = 0; number < plan.first_free; ++number) {
    // With targets 0, 1, 2 and 5 this closes 3 and 4.
    if (std::find(plan.targets.begin(), plan.targets.end(), number) == plan.targets.end()) ::close(number);
  }
  // If the first free number is 6 and the pipe sits at 9, this closes 6 to 8 and the next call
  // everything from 10. With the pipe at 6 the range would be inverted, hence the check.
  if (error_pipe > plan.first_free) {
    (void)::close_range(static_cast<unsigned>(plan.first_free), static_cast<unsigned>(error_pipe - 1), 0);
  }
  (void)::close_range(static_cast<unsigned>(error_pipe + 1), ~0U, 0);

  // A child starts with every signal at its default and none blocked: a parent that ignores
  // broken pipes or blocks termination requests passes neither on.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // Results are ignored because the C library refuses the few numbers it reserves for itself.
  // SIGKILL and SIGSTOP cannot be changed at all.
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) (void)::sigaction(number, &defaults, nullptr);
  }
  // The mask survives both fork and exec, so it has to be emptied explicitly.
  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The child becomes leader of a group whose id is its own process id, which lets the parent
  // address the whole group as -id.
  if (::setpgid(0, 0) != 0) report_and_exit(error_pipe, errno);
  if (plan.dies_with_owner) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(error_pipe, errno);
    // The owner may have died before the signal was asked for.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Comes before the exec, so a relative program path is resolved against the new folder.
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) report_and_exit(error_pipe, errno);
}

// Forks, prepares the child and runs `body` in it with the error pipe's number. The parent blocks
// until the pipe closes or delivers an errno, then returns the child's id with its process
// descriptor. `what` only names the child in the error text.
template <class Body>
base::Result<std::pair<ProcessId, Descriptor>, base::SystemError> fork_child(const ChildPlan& plan,
                                                                          const std::string& what, Body body) {
  // Close-on-exec carries the success message: a successful exec closes the child's end, and the
  // parent reads end of file instead of an errno.
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(base::SystemError{"pipe", errno});
  Descriptor error_read(error_pipe[0]);
  Descriptor error_write(error_pipe[1]);
  // Allocated before the fork because the child may not allocate.
  std::vector<NativeDescriptor> moved(plan.sources.size(), -1);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(base::SystemError{"fork", errno});
  if (child == 0) {
    base::discard_random_draws_after_fork();
    // set_up_child replaces this with the moved pipe end. The number in error_write is closed or
    // reused by then, so the body must be given this one.
    int error_end = error_write.get();
    set_up_child(plan, moved, error_end);
    body(error_end);  // never returns
    ::_exit(127);
  }
  (void)error_write.close();
  // Also from this side, so that signalling the group works before the child got that far.
  (void)::setpgid(child, child);
  // The child is not reaped yet, so its id still means this child, even if it has already ended.
  Descriptor process(pidfd_open(child));
  // Saved at once, as the reads below overwrite errno.
  const int open_error = errno;
  int reported = 0;
  std::size_t got = 0;
  // Ends with a whole int when setup failed, or at end of file when the child started. Our own
  // write end had to be closed first, or end of file would not come.
  while (got < sizeof reported) {
    const auto count = ::read(error_read.get(), reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got == sizeof reported || !process.valid()) {
    // A half-started child is never handed out: it is killed (it may be past its exec) and reaped.
    (void)::kill(child, SIGKILL);
    // Waits by id, since the process descriptor may be the very thing that is missing.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Tested first: without a descriptor the child may well have started, and `reported` is then
    // still 0.
    if (!process.valid()) return std::unexpected(base::SystemError{"pidfd_open", open_error});
    return std::unexpected(base::SystemError{"start " + what, reported});
  }
  return std::pair<ProcessId, Descriptor>{static_cast<ProcessId>(child), std::move(process)};
}

// si_status holds the exit code for CLD_EXITED, and the signal number when a signal ended the
// process, with or without a core dump.
ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {ExitStatus::Kind::exited, info.si_status};
  return {ExitStatus::Kind::signalled, info.si_status};
}

}  // namespace

// For example "exit code 3" or "signal 9".
std::string ExitStatus::text() const {
  return (kind == Kind::exited ? "exit code " : "signal ") + std::to_string(value);
}

base::Result<ChildProcess, base::SystemError> ChildProcess::start(const ProgramLaunch& launch) {
  Descriptor null_device;
  auto plan = plan_descriptors(launch.descriptors, null_device);
  if (!plan) return std::unexpected(plan.error());
  // These strings must outlive fork_child: the plan and the argument list hold bare pointers into
  // them.
  const std::string program = launch.program.string();
  const std::string folder = launch.working_folder ? launch.working_folder->string() : std::string();
  if (launch.working_folder) plan->working_folder = folder.c_str();
  plan->dies_with_owner = launch.dies_with_owner;

  // The list is built before the fork and ends in the null execve expects. The program path
  // doubles as the first argument. execve does not write through the pointers, so the casts are
  // sound.
  std::vector<char*> arguments;
  arguments.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : launch.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  // Stays unused when no environment is given, and the child inherits ours. A given but empty one
  // holds just the null, so the child starts with no variables.
  std::vector<char*> environment;
  if (launch.environment) {
    for (const auto& entry : *launch.environment) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
  }
  // execve does not search PATH; find_program does that for callers with a bare name.
  auto started = fork_child(*plan, program, [&](int error_pipe) {
    ::execve(program.c_str(), arguments.data(), launch.environment ? environment.data() : environ);
    // Reached only when execve failed, as success does not return.
    report_and_exit(error_pipe, errno);
  });
  if (!started) return std::unexpected(started.error());
  return ChildProcess(started->first, std::move(started->second));
}

// Runs `body` in a forked copy of this process, with no exec. Its return value becomes the exit
// code, of which the system keeps the low 8 bits: 256 arrives as 0. Returns once setup is done,
// without waiting for the body.
base::Result<ChildProcess, base::SystemError> ChildProcess::start_function(const ChildDescriptors& descriptors,
                                                                           const std::function<int()>& body) {
  Descriptor null_device;
  auto plan = plan_descriptors(descriptors, null_device);
  if (!plan) return std::unexpected(plan.error());
  auto started = fork_child(*plan, "function", [&](int error_pipe) {
    ::close(error_pipe);  // started: the parent's read ends
    ::_exit(body());
  });
  if (!started) return std::unexpected(started.error());
  return ChildProcess(started->first, std::move(started->second));
}

// The exchanges matter: moving from an optional leaves it engaged, so a plain move would leave the
// old status in `other`.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      process_(std::move(other.process_)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, false)) {}

// The child held so far is killed and reaped before the new one is taken over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close();
    id_ = std::exchange(other.id_, 0);
    process_ = std::move(other.process_);
    status_ = std::exchange(other.status_, std::nullopt);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

// Dropping the object ends the child and its group.
ChildProcess::~ChildProcess() { close(); }

// Kills as close does but does not wait, so it cannot block on the child's end; reaped_ stays as
// it was.
void ChildProcess::let_go() noexcept {
  if (!process_.valid()) return;
  (void)::kill(-static_cast<pid_t>(id_), SIGKILL);
  (void)::syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0U);
  (void)process_.close();
}

void ChildProcess::close() noexcept {
  // The check also guards the kill below: with an id of 0, as a move leaves behind, kill(-0) would
  // hit our own process group.
  if (!process_.valid()) return;
  // The child is still unreaped here (a zombie at most), so its id cannot have been reused: the
  // group it leads is still the one it started.
  (void)::kill(-static_cast<pid_t>(id_), SIGKILL);
  (void)::syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0U);
  // The group signal misses a child that has moved to another group, so it is also signalled by
  // descriptor. The wait then blocks until it ends and collects it; from there on its id may be
  // reused.
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.get()), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  (void)process_.close();
  reaped_ = true;
}

// Gives an empty optional while the child runs. A status once seen is kept and still answered
// after close.
base::Result<std::optional<ExitStatus>, base::SystemError> ChildProcess::exit_status() {
  if (status_) return status_;
  if (!process_.valid()) return std::unexpected(base::SystemError{"waitid", ECHILD});
  siginfo_t info{};
  // Looked at, not collected: until close the child keeps its id, so the group can still be
  // signalled without hitting a stranger that got the id next.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.get()), &info,
               WEXITED | WNOHANG | WNOWAIT) < 0) {
    return std::unexpected(base::SystemError{"waitid", errno});
  }
  // With WNOHANG a running child also counts as success and leaves si_pid at 0, which is why
  // `info` starts zeroed.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_of(info);
  return status_;
}

base::Result<std::optional<ExitStatus>, base::SystemError> ChildProcess::wait(Timeout timeout) {
  if (status_) return status_;
  if (!process_.valid()) return std::unexpected(base::SystemError{"waitid", ECHILD});
  // A process descriptor turns readable when its process ends. Whether the wait saw that or timed
  // out, exit_status looks again and gives empty if the child still runs.
  auto outcome = wait_ready(process_, Interest::readable, timeout, nullptr);
  if (!outcome) return std::unexpected(outcome.error());
  return exit_status();
}

// Reaches the child alone. One that has already ended counts as success.
base::Result<void, base::SystemError> ChildProcess::signal(ProcessSignal signal) const {
  if (!process_.valid()) return std::unexpected(base::SystemError{"signal", ESRCH});
  if (::syscall(SYS_pidfd_send_signal, process_.get(), native_signal(signal), nullptr, 0U) != 0 && errno != ESRCH) {
    return std::unexpected(base::SystemError{"signal", errno});
  }
  return {};
}

base::Result<void, base::SystemError> ChildProcess::signal_group(ProcessSignal signal) const {
  if (!process_.valid()) return std::unexpected(base::SystemError{"signal group", ESRCH});
  // A group whose members have all ended is not an error: there is nobody left to tell.
  if (::kill(-static_cast<pid_t>(id_), native_signal(signal)) != 0 && errno != ESRCH) {
    return std::unexpected(base::SystemError{"signal group", errno});
  }
  return {};
}

// Asks the group to terminate and waits up to `grace`. A child that exits with 0 in that time
// gives exit code 0; one that ignores the request gives signal 9. It is not reaped here, but in
// close.
base::Result<ExitStatus, base::SystemError> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (auto asked = signal_group(ProcessSignal::terminate); !asked) return std::unexpected(asked.error());
  auto ended = wait(grace);
  if (!ended) return std::unexpected(ended.error());
  // Sent even when the child ended in time, because other members of its group may still run.
  if (auto killed = signal_group(ProcessSignal::kill); !killed) return std::unexpected(killed.error());
  if (*ended) return **ended;
  auto status = wait(std::nullopt);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(base::SystemError{"wait", ETIMEDOUT});
  return **status;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const auto runnable = [](const std::string& path) {
    // The regular file test is needed because folders also pass the execute check. stat follows
    // links, so a link to a program counts.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already and is not searched for.
  if (name.find('/') != std::string_view::npos) {
    if (runnable(std::string(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  // An unset and an empty PATH both fall back to the fixed list.
  const std::string_view folders = search != nullptr && *search != '\0' ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  // The bound is inclusive so that a trailing empty entry counts: "/bin:" gives "/bin", then at
  // position 5 an empty entry, read as ".".
  while (begin <= folders.size()) {
    const auto end = std::min(folders.find(':', begin), folders.size());
    // An empty entry means the current folder, as a shell reads it.
    std::string folder(folders.substr(begin, end - begin));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + std::string(name);
    if (runnable(candidate)) return std::filesystem::path(candidate);
    begin = end + 1;
  }
  return std::nullopt;
}

base::Result<Descriptor, base::SystemError> open_current_process() {
  Descriptor process(pidfd_open(::getpid()));
  if (!process.valid()) return std::unexpected(base::SystemError{"pidfd_open", errno});
  return process;
}

DescriptorKind descriptor_kind(NativeDescriptor descriptor) {
  struct stat info {};
  if (descriptor < 0 || ::fstat(descriptor, &info) != 0) return DescriptorKind::closed;
  if (S_ISFIFO(info.st_mode)) return DescriptorKind::pipe;
  if (S_ISSOCK(info.st_mode)) return DescriptorKind::socket;
  if (S_ISREG(info.st_mode)) return DescriptorKind::regular_file;
  // A process descriptor is recognised by its link text. readlink adds no terminator, hence the
  // comparison by length; a longer link is cut at 63 characters and cannot equal the 18 compared.
  std::array<char, 64> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  const auto length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == "anon_inode:[pidfd]") {
    return DescriptorKind::process;
  }
  return DescriptorKind::other;
}

std::optional<ProcessId> process_id_of(const Descriptor& process) {
  if (descriptor_kind(process.get()) != DescriptorKind::process) return std::nullopt;
  std::ifstream fields("/proc/self/fdinfo/" + std::to_string(process.get()));
  std::string line;
  while (std::getline(fields, line)) {
    // Matches at the line's start only, so "NSpid:" is passed over. From "Pid:", a tab and 1234,
    // strtol skips the tab and gives 1234.
    if (line.rfind("Pid:", 0) != 0) continue;
    // -1 once the process has ended, 0 when it lives in another namespace.
    const long id = std::strtol(line.c_str() + 4, nullptr, 10);
    if (id <= 0) return std::nullopt;
    return static_cast<ProcessId>(id);
  }
  return std::nullopt;
}

// Looks without waiting. A failed look counts as ended.
bool process_ended(const Descriptor& process) {
  auto outcome = wait_ready(process, Interest::readable, std::chrono::milliseconds(0), nullptr);
  return !outcome || *outcome == WaitOutcome::ready;
}

base::Result<void, base::SystemError> set_inherited(const Descriptor& descriptor, bool inherited) {
  // Read first so that only the close-on-exec bit changes.
  const int flags = ::fcntl(descriptor.get(), F_GETFD);
  if (flags < 0) return std::unexpected(base::SystemError{"fcntl", errno});
  const int wanted = inherited ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  if (::fcntl(descriptor.get(), F_SETFD, wanted) < 0) return std::unexpected(base::SystemError{"fcntl", errno});
  return {};
}

}  // namespace brindlex::platform
