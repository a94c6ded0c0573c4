/*
 * Gives access to process-wide state on Linux: process ids, environment, standard streams, core
 * dumps and exit. Most functions are thin wrappers that turn errno into an error value. The stream
 * functions share descriptors 0 to 2: ensure_standard_streams_open fills closed ones, and
 * PrivateStandardStreams::take moves the real outputs to private copies, after which the plain
 * write functions reach /dev/null.
 */
#include "brindlex/platform/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "write_all.hpp"

extern char** environ;

namespace brindlex::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}

bool process_exists(std::uint32_t process_id) {
  // kill gives 0 and negative numbers a group meaning: 4294967295 would turn into -1, which
  // addresses every process it may signal.
  if (process_id == 0 || process_id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  // Signal 0 delivers nothing and only tests the id. EPERM means that the process exists but
  // belongs to someone else.
  return kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

// A closed number would go to the next file opened, which would then receive output meant for the
// stream. Going upwards matters, since open takes the lowest free number.
base::Result<void, base::SystemError> ensure_standard_streams_open() {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is taken, which is this one: the ones below it are open already.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) {
      return std::unexpected(base::SystemError{"open /dev/null", errno});
    }
    // Another thread can change which number is free between the test and the open.
    if (opened != stream) {
      close(opened);
      return std::unexpected(base::SystemError{"open /dev/null", EBADF});
    }
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> process_environment_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Only the first equals sign splits: "A=b=c" gives "A" and "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
      entries.emplace_back(std::string(text), std::string());
    } else {
      entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  return entries;
}

// Returns 0 at the end of input and may return fewer bytes than the buffer holds. A read
// interrupted by a signal is repeated.
base::Result<std::size_t, base::SystemError> read_standard_input(std::span<char> buffer) {
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return std::unexpected(base::SystemError{"read standard input", errno});
    }
  }
}

void write_standard_output(std::string_view text) { (void)detail::write_all(STDOUT_FILENO, text); }
void write_standard_error(std::string_view text) { (void)detail::write_all(STDERR_FILENO, text); }

// The copies must exist before dup2, which closes the original outputs. The minimum of 3 keeps
// them off the standard numbers, and close-on-exec keeps them from started programs, which inherit
// only the redirected streams.
base::Result<PrivateStandardStreams, base::SystemError> PrivateStandardStreams::take() {
  Descriptor output(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!output.valid()) return std::unexpected(base::SystemError{"copy standard output", errno});
  Descriptor error(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!error.valid()) return std::unexpected(base::SystemError{"copy standard error", errno});
  Descriptor null_device(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_device.valid()) return std::unexpected(base::SystemError{"open /dev/null", errno});
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    if (dup2(null_device.get(), stream) < 0) return std::unexpected(base::SystemError{"redirect a standard stream", errno});
  }
  return PrivateStandardStreams(std::move(output), std::move(error));
}

base::Result<void, base::SystemError> PrivateStandardStreams::write_output(std::string_view text) const {
  return detail::write_all(output_.get(), text);
}

base::Result<void, base::SystemError> PrivateStandardStreams::write_error(std::string_view text) const {
  return detail::write_all(error_.get(), text);
}

base::Result<void, base::SystemError> write_standard_output_checked(std::string_view text) {
  return detail::write_all(STDOUT_FILENO, text);
}

// The hard limit is zero too, so an unprivileged process cannot raise it again. The dumpable flag
// is also needed because Linux does not apply the size limit to dumps piped to a handler program.
base::Result<void, base::SystemError> disable_core_dumps() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return std::unexpected(base::SystemError{"limit core files", errno});
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(base::SystemError{"stop core dumps", errno});
  return {};
}

// Skips exit handlers, static destructors and the flushing of stdio buffers.
void exit_immediately(int status) { _exit(status); }

}  // namespace brindlex::platform
