#include "brindlex/platform/live_session_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "brindlex/platform/private_files.hpp"

namespace brindlex::platform {
namespace {

// The paths a fatal signal or the process's exit removes. A signal handler may only read plain
// memory and call async-signal-safe functions, so each slot is a fixed buffer published by an
// atomic state: free, being written, ready.
constexpr int kSlots = 32;
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX] = {};
};
std::array<Slot, kSlots> g_slots;

constexpr std::array<int, 8> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGHUP};
struct sigaction g_previous[kSignals.size()];
std::atomic<bool> g_installed{false};
std::mutex g_install_lock;
bool g_exit_registered = false;  // under g_install_lock

void remove_all_ready() {
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kReady) ::unlink(slot.path);
  }
}

int signal_index(int number) {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == number) return static_cast<int>(i);
  }
  return -1;
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  remove_all_ready();
  // Then whatever was there before us: the previous handler, or the default action.
  const int index = signal_index(number);
  if (index < 0) return;
  const struct sigaction& previous = g_previous[index];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(number, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(number);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  ::signal(number, SIG_DFL);
  ::raise(number);
}

void at_exit() {
  remove_all_ready();
  // This code may live in a plugin that is being unloaded: hand the signals back.
  if (g_installed.exchange(false)) {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction current {};
      if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
      }
    }
  }
}

// Puts our handler in front of whatever handles each signal now. Run at every create, so that a
// handler that replaced ours meanwhile (or a fork that reset them) gets ours in front again.
void install() {
  const std::scoped_lock hold(g_install_lock);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal) continue;
    // A termination signal that the program already handles (or waits for) stays the program's.
    const bool termination = kSignals[i] == SIGTERM || kSignals[i] == SIGINT || kSignals[i] == SIGHUP;
    if (termination && ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)) continue;
    struct sigaction ours {};
    ours.sa_sigaction = on_fatal_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    g_previous[i] = current;
    ::sigaction(kSignals[i], &ours, nullptr);
  }
  g_installed = true;
  if (!g_exit_registered) {
    g_exit_registered = true;
    std::atexit(at_exit);
  }
}

int claim_slot(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) continue;
    std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
    g_slots[i].state.store(kReady, std::memory_order_release);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot < 0) return;
  g_slots[slot].state.store(kWriting, std::memory_order_release);
  g_slots[slot].path[0] = '\0';
  g_slots[slot].state.store(kFree, std::memory_order_release);
}

}  // namespace

base::Result<LiveSessionFile, base::SystemError> LiveSessionFile::create(const std::filesystem::path& path,
                                                                         std::string_view content) {
  install();
  const int slot = claim_slot(path);
  if (slot < 0) return std::unexpected(base::SystemError{"register " + path.string(), ENFILE});
  auto file = create_private_file_open(path, content);
  if (!file) {
    release_slot(slot);
    return std::unexpected(file.error());
  }
  // Shared: a reader that gets the exclusive lock knows that no writer lives.
  if (::flock(file->get(), LOCK_SH | LOCK_NB) != 0) {
    const int code = errno;
    (void)file->close();
    ::unlink(path.c_str());
    release_slot(slot);
    return std::unexpected(base::SystemError{"lock " + path.string(), code});
  }
  return LiveSessionFile(path, std::string(content), std::move(*file), slot);
}

LiveSessionFile::LiveSessionFile(LiveSessionFile&& other) noexcept
    : path_(std::move(other.path_)),
      content_(std::move(other.content_)),
      file_(std::move(other.file_)),
      slot_(std::exchange(other.slot_, -1)) {}

LiveSessionFile& LiveSessionFile::operator=(LiveSessionFile&& other) noexcept {
  if (this != &other) {
    finish();
    path_ = std::move(other.path_);
    content_ = std::move(other.content_);
    file_ = std::move(other.file_);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

LiveSessionFile::~LiveSessionFile() { finish(); }

void LiveSessionFile::finish() noexcept {
  if (!file_.valid()) return;
  // Only our own text goes: a file that someone replaced meanwhile is theirs.
  std::string found;
  bool read_ok = false;
  const int reader = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (reader >= 0) {
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::read(reader, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        read_ok = count == 0;
        break;
      }
      found.append(chunk, static_cast<std::size_t>(count));
      if (found.size() > content_.size()) break;
    }
    ::close(reader);
  }
  if (read_ok && found == content_) ::unlink(path_.c_str());
  release_slot(slot_);
  slot_ = -1;
  (void)file_.close();
}

base::Result<bool, base::SystemError> live_session_file_is_held(const std::filesystem::path& path) {
  const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return std::unexpected(base::SystemError{"open " + path.string(), errno});
  const bool free = ::flock(file, LOCK_EX | LOCK_NB) == 0;
  const int code = errno;
  ::close(file);
  if (!free && code != EWOULDBLOCK) return std::unexpected(base::SystemError{"lock " + path.string(), code});
  return !free;
}

}  // namespace brindlex::platform
