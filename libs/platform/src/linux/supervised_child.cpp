#include "brindlex/platform/supervised_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "brindlex/platform/pipe.hpp"

namespace brindlex::platform {
namespace {

// The warden's descriptors: the tie's read end and the child's process descriptor.
constexpr NativeDescriptor kWardenTie = 3;
constexpr NativeDescriptor kWardenChild = 4;
// How long the warden waits for a child whose owner died to be gone before removing its files.
constexpr int kWardenWaitMilliseconds = 10'000;
// Folders nested deeper than this are left to the parent's removal (the warden keeps one
// directory buffer per level on its stack).
constexpr int kWardenDepth = 24;

// What the warden runs in: a forked copy of a process that may have had other threads, so it
// allocates nothing and calls only the system. Removes `name` inside the folder `at`, without
// following links; whether it is gone.
bool remove_tree_at(int at, const char* name, int depth) {
  if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return true;
  if ((errno != EISDIR && errno != EPERM) || depth <= 0) return false;
  const int folder = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(8) char buffer[2048];
  for (;;) {
    const long count = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (count <= 0) break;
    bool removed = false;
    for (long offset = 0; offset < count;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      const char* entry = buffer + offset + 19;
      if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) {
        if (remove_tree_at(folder, entry, depth - 1)) removed = true;
      }
      offset += length;
    }
    // The listing changed under the reads: start it again from the top (what cannot be removed
    // is passed over, so this ends).
    if (removed) (void)::lseek(folder, 0, SEEK_SET);
  }
  ::close(folder);
  return ::unlinkat(at, name, AT_REMOVEDIR) == 0;
}

// The warden's whole life: wait for the tie to end, end the child if it still runs, remove its files.
int run_warden(const std::vector<std::string>& given) {
  // It must outlive the owner: that is when it is needed.
  (void)::prctl(PR_SET_PDEATHSIG, 0);
  struct pollfd tie {kWardenTie, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&tie, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    char byte = 0;
    const auto count = ::read(kWardenTie, &byte, 1);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // the end of the tie (its owner let go, or died), or it broke
  }
  (void)::syscall(SYS_pidfd_send_signal, kWardenChild, SIGKILL, nullptr, 0U);
  struct pollfd child {kWardenChild, POLLIN, 0};
  while (::poll(&child, 1, kWardenWaitMilliseconds) < 0 && errno == EINTR) {
  }
  for (const std::string& path : given) (void)remove_tree_at(AT_FDCWD, path.c_str(), kWardenDepth);
  return 0;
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

  // The warden: a copy of this process that holds the read end of the tie and the child's process
  // descriptor. Without a warden the child is not left running with files nobody would remove.
  const auto fail = [&](base::SystemError error) -> base::Result<SupervisedChild, base::SystemError> {
    (void)child.end(EndSequence{});
    return std::unexpected(std::move(error));
  };
  auto tie = make_pipe();
  if (!tie) return fail(base::SystemError{"warden tie", tie.error().code});
  auto watched = ::syscall(SYS_pidfd_open, static_cast<pid_t>(child.process_->id()), 0U);
  if (watched < 0) return fail(base::SystemError{"pidfd_open", errno});
  const Descriptor child_process(static_cast<NativeDescriptor>(watched));
  std::vector<std::string> given;
  for (const auto& path : child.given_) given.push_back(std::filesystem::absolute(path).string());
  ChildDescriptors descriptors;
  descriptors.passed = {{tie->read.get(), kWardenTie}, {child_process.get(), kWardenChild}};
  auto warden = ChildProcess::start_function(descriptors, [given = std::move(given)] { return run_warden(given); });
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
