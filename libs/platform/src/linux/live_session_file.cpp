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

// One registered path (see below).
struct LiveSessionSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX] = {};
};

namespace {

// The paths a fatal signal or the process's exit removes. A signal handler may only read plain
// memory and call async-signal-safe functions, so each slot is a fixed buffer published by an
// atomic state: free, being written, ready. The slots come in blocks linked by atomic pointers: a
// block is added (outside any handler) when every slot is taken and is never freed, so a handler
// can walk the list at any moment and the number of live files has no bound of its own.
constexpr int kSlotsPerBlock = 32;
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };
using Slot = LiveSessionSlot;
struct SlotBlock {
  std::array<Slot, kSlotsPerBlock> slots;
  std::atomic<SlotBlock*> next{nullptr};
};
SlotBlock g_first_block;
std::mutex g_grow_lock;

constexpr std::array<int, 8> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGHUP};
struct sigaction g_previous[kSignals.size()];
std::atomic<bool> g_installed{false};
std::mutex g_install_lock;
bool g_exit_registered = false;  // under g_install_lock

void remove_all_ready() {
  for (SlotBlock* block = &g_first_block; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
    for (Slot& slot : block->slots) {
      if (slot.state.load(std::memory_order_acquire) == kReady) ::unlink(slot.path);
    }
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

// Puts our handler in front of whatever handles each signal. Once ours was in place, it goes back
// only where the signal's action is the default again (a child whose start reset them): a handler
// installed after ours (a crash reporter) keeps ours as the one it calls next, and putting ours in
// front of it once more would make each call the other until the stack overflowed.
void install() {
  const std::scoped_lock hold(g_install_lock);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal) continue;
    const bool default_action = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (g_installed.load() && !default_action) continue;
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

Slot* claim_in(SlotBlock& block, const std::string& text) {
  for (Slot& slot : block.slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) continue;
    std::memcpy(slot.path, text.c_str(), text.size() + 1);
    slot.state.store(kReady, std::memory_order_release);
    return &slot;
  }
  return nullptr;
}

// A free slot holding `path`, adding a block when all are taken; none only for a path too long.
Slot* claim_slot(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return nullptr;
  for (;;) {
    SlotBlock* last = &g_first_block;
    for (SlotBlock* block = &g_first_block; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
      if (Slot* slot = claim_in(*block, text)) return slot;
      last = block;
    }
    const std::scoped_lock hold(g_grow_lock);
    if (last->next.load(std::memory_order_acquire) == nullptr) {
      // Published whole and deliberately never freed: a handler may walk the list at any time,
      // even while the process's static objects are being destroyed.
      last->next.store(new SlotBlock, std::memory_order_release);
    }
  }
}

void release_slot(Slot* slot) {
  if (slot == nullptr) return;
  slot->state.store(kWriting, std::memory_order_release);
  slot->path[0] = '\0';
  slot->state.store(kFree, std::memory_order_release);
}

}  // namespace

base::Result<LiveSessionFile, base::SystemError> LiveSessionFile::create(const std::filesystem::path& path,
                                                                         std::string_view content) {
  install();
  Slot* const slot = claim_slot(path);
  if (slot == nullptr) return std::unexpected(base::SystemError{"register " + path.string(), ENAMETOOLONG});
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
      slot_(std::exchange(other.slot_, nullptr)) {}

LiveSessionFile& LiveSessionFile::operator=(LiveSessionFile&& other) noexcept {
  if (this != &other) {
    finish();
    path_ = std::move(other.path_);
    content_ = std::move(other.content_);
    file_ = std::move(other.file_);
    slot_ = std::exchange(other.slot_, nullptr);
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
  slot_ = nullptr;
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
