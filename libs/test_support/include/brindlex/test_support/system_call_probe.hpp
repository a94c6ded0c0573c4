#pragma once
// Counts the system calls a thread makes while a probe is open: with realtime_probe.hpp (allocations)
// and the test host's lock counter (mutex calls), the check that code fit for the audio thread
// neither allocates, nor locks, nor enters the kernel.
//
// The work runs on a thread of its own that carries a seccomp filter: each of its system calls,
// but the re-issue below and the return from a signal handler, raises SIGSYS instead of running.
// The handler records the call while a probe is open and then makes it for the thread, so the work
// behaves as it would unfiltered. Nothing here needs a privilege (no_new_privs is set for the
// thread). A filter cannot be taken off a thread again, hence the thread of its own: it ends with
// the work.
//
// What the filtered thread cannot do: start a thread or a process (clone, fork and vfork fail with
// ENOSYS, since their child would begin inside the handler); they are recorded all the same.
// x86-64 only, and not under ThreadSanitizer (which holds signals back); there the runner says why.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brindlex::test_support {

struct SystemCallRecord {
  long number = 0;
  std::array<long, 3> arguments{};  // the first three: enough to tell which descriptor a write is to
  const void* call_site = nullptr;   // where the system call instruction is
};

struct SystemCallLog {
  bool filtered = false;                     // the probe's thread carries the filter: false, nothing is seen
  std::size_t count = 0;                     // every call made while a probe was open
  std::array<SystemCallRecord, 64> first{};  // the first of them, in order
  [[nodiscard]] std::span<const SystemCallRecord> recorded() const {
    return {first.data(), std::min(count, first.size())};
  }
};

// A wake of another thread: a write of one 8-byte count to a non-blocking eventfd (what
// platform::WakeEvent::signal makes). Looks the descriptor up now, so ask before it is closed.
inline bool system_call_is_wake(const SystemCallRecord& call) {
  if (call.number != SYS_write || call.arguments[2] != 8) return false;
  const std::string fd = std::to_string(call.arguments[0]);
  std::error_code error;
  if (std::filesystem::read_symlink("/proc/self/fd/" + fd, error).string() != "anon_inode:[eventfd]") return false;
  std::ifstream info("/proc/self/fdinfo/" + fd);
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("flags:")) return (std::stoul(line.substr(6), nullptr, 8) & O_NONBLOCK) != 0;
  }
  return false;
}

// A call a sanitizer's runtime made for its own bookkeeping (UndefinedBehaviorSanitizer's check of a
// dynamic type opens a pipe, AddressSanitizer maps memory for its records): not the code's own.
inline bool system_call_from_sanitizer(const SystemCallRecord& call) {
  Dl_info where{};
  if (call.call_site == nullptr || dladdr(call.call_site, &where) == 0) return false;
  const std::string_view file = where.dli_fname != nullptr ? where.dli_fname : "";
  const std::string_view symbol = where.dli_sname != nullptr ? where.dli_sname : "";
  for (const std::string_view runtime : {"libasan", "libubsan", "liblsan", "libtsan", "__sanitizer", "__asan",
                                         "__ubsan", "__lsan", "__interception"}) {
    if (file.find(runtime) != std::string_view::npos || symbol.find(runtime) != std::string_view::npos) return true;
  }
  return false;
}

// Whether this program runs with UndefinedBehaviorSanitizer's checks of dynamic types, whose first
// check of each type probes memory through a pipe of its own (a call made from inside the C
// library, so its place does not tell it apart): a test gives them one round unprobed first.
inline bool dynamic_type_checks_loaded() {
  return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

// Where the call was made, as "<file>(<symbol>+0x<offset>)" so far as the dynamic linker knows.
inline std::string system_call_site(const SystemCallRecord& call) {
  Dl_info where{};
  if (call.call_site == nullptr || dladdr(call.call_site, &where) == 0) return "an unknown place";
  const auto base = reinterpret_cast<std::uintptr_t>(where.dli_saddr != nullptr ? where.dli_saddr : where.dli_fbase);
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%zx", static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(call.call_site) - base));
  return std::string(where.dli_fname != nullptr ? where.dli_fname : "?") + "(" +
         (where.dli_sname != nullptr ? where.dli_sname : "") + offset + ")";
}

// The calls of the log that are not a sanitizer's own; every call beyond the recorded ones counts.
inline std::size_t system_calls_of_the_code(const SystemCallLog& log) {
  const auto recorded = log.recorded();
  return log.count - static_cast<std::size_t>(std::ranges::count_if(recorded, system_call_from_sanitizer));
}

namespace detail {
// Constant-initialised in the program itself, so the handler may touch them at any time.
inline thread_local bool system_call_probe_open = false;
inline thread_local bool system_call_filter_on = false;
inline thread_local SystemCallLog system_call_log{};

#if defined(__x86_64__)
// The only place of the filtered thread from which a system call runs: the handler's re-issue.
// Naked, so the instruction's place is fixed: the filter lets through what comes from these bytes.
[[gnu::naked, gnu::noinline]] inline long system_call_reissue(long, long, long, long, long, long, long) {
  asm("movq %rdi, %rax\n\t"
      "movq %rsi, %rdi\n\t"
      "movq %rdx, %rsi\n\t"
      "movq %rcx, %rdx\n\t"
      "movq %r8, %r10\n\t"
      "movq %r9, %r8\n\t"
      "movq 8(%rsp), %r9\n\t"
      "syscall\n\t"
      "ret\n\t");
}
inline constexpr std::uintptr_t kReissueBytes = 32;  // the 26 bytes above, rounded up

inline constexpr unsigned long signal_bit(int signal) { return 1UL << (signal - 1); }

// rt_sigprocmask from inside the handler would be undone by its return: it acts on the mask the
// return restores instead. SIGSYS itself stays open, or the next trap would end the process.
__attribute__((no_sanitize("address", "undefined"))) inline long masked_in_context(ucontext_t& context, long how,
                                                                                    long set, long old) {
  unsigned long mask = 0;
  std::memcpy(&mask, &context.uc_sigmask, sizeof mask);
  if (old != 0) std::memcpy(reinterpret_cast<void*>(old), &mask, sizeof mask);
  if (set != 0) {
    unsigned long change = 0;
    std::memcpy(&change, reinterpret_cast<const void*>(set), sizeof change);
    change &= ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP));
    switch (how) {
      case SIG_BLOCK: mask |= change; break;
      case SIG_UNBLOCK: mask &= ~change; break;
      case SIG_SETMASK: mask = change; break;
      default: return -EINVAL;
    }
    mask &= ~signal_bit(SIGSYS);
    std::memcpy(&context.uc_sigmask, &mask, sizeof mask);
  }
  return 0;
}

// Not instrumented: a sanitizer's own bookkeeping here could make system calls of its own, each
// one another trap inside this handler.
__attribute__((no_sanitize("address", "undefined"))) inline void on_system_call_trap(int, siginfo_t* info,
                                                                                     void* raw_context) {
  auto& context = *static_cast<ucontext_t*>(raw_context);
  auto& registers = context.uc_mcontext.gregs;
  const long number = info->si_syscall;
  const std::array<long, 6> arguments = {static_cast<long>(registers[REG_RDI]), static_cast<long>(registers[REG_RSI]),
                                         static_cast<long>(registers[REG_RDX]), static_cast<long>(registers[REG_R10]),
                                         static_cast<long>(registers[REG_R8]),  static_cast<long>(registers[REG_R9])};
  if (system_call_probe_open) {
    auto& log = system_call_log;
    if (log.count < log.first.size()) {
      log.first[log.count] = {number, {arguments[0], arguments[1], arguments[2]}, info->si_call_addr};
    }
    ++log.count;
  }
  long result = 0;
  if (info->si_arch != AUDIT_ARCH_X86_64) {
    result = -ENOSYS;
  } else if (number == SYS_clone || number == SYS_clone3 || number == SYS_fork || number == SYS_vfork) {
    result = -ENOSYS;
  } else if (number == SYS_rt_sigprocmask) {
    result = masked_in_context(context, arguments[0], arguments[1], arguments[2]);
  } else {
    result = system_call_reissue(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                                 arguments[5]);
  }
  registers[REG_RAX] = result;
}

// Every system call of the calling thread from now on goes to the handler, but the re-issue's and
// rt_sigreturn. An error says why the filter could not be set.
inline std::expected<void, std::string> install_system_call_filter() {
  static std::once_flag handler_once;
  static int handler_error = 0;
  std::call_once(handler_once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_system_call_trap;
    // Not deferred: a signal handler run while this one runs may make system calls of its own.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) handler_error = errno;
  });
  if (handler_error != 0) return std::unexpected("the SIGSYS handler could not be set: " + std::string(strerror(handler_error)));
  sigset_t open;
  sigemptyset(&open);
  sigaddset(&open, SIGSYS);
  pthread_sigmask(SIG_UNBLOCK, &open, nullptr);

  const auto begin = reinterpret_cast<std::uintptr_t>(&system_call_reissue);
  const auto end = begin + kReissueBytes;
  if ((begin >> 32) != ((end - 1) >> 32)) return std::unexpected(std::string("the re-issue straddles a 4 GiB boundary"));
  const auto high = static_cast<std::uint32_t>(begin >> 32);
  const auto low = static_cast<std::uint32_t>(begin);
  const auto low_end = static_cast<std::uint32_t>(end);
  constexpr std::uint32_t kIpLow = offsetof(seccomp_data, instruction_pointer);
  std::array<sock_filter, 13> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIpLow + 4),  // little-endian: the high half
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIpLow),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low_end, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  }};
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected("no_new_privs could not be set: " + std::string(strerror(errno)));
  }
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    return std::unexpected("the seccomp filter could not be set: " + std::string(strerror(errno)));
  }
  system_call_filter_on = true;
  return {};
}
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
}  // namespace detail

// Records the system calls of the calling thread from its construction (on a thread the runner
// below made: elsewhere its log says it was not filtered); one probe at a time per thread.
class SystemCallProbe {
 public:
  SystemCallProbe() noexcept {
    detail::system_call_log = {};
    detail::system_call_log.filtered = detail::system_call_filter_on;
    detail::system_call_probe_open = true;
  }
  ~SystemCallProbe() { detail::system_call_probe_open = false; }
  SystemCallProbe(const SystemCallProbe&) = delete;
  SystemCallProbe& operator=(const SystemCallProbe&) = delete;

  // What was recorded so far; reading it makes no system call.
  [[nodiscard]] const SystemCallLog& log() const noexcept { return detail::system_call_log; }
};

// Runs `work` on a new thread that carries the filter, and waits for it. Inside `work`, a
// SystemCallProbe sees the thread's system calls. The error says why calls cannot be counted here;
// `work` has not run then.
template <class Work>
std::expected<void, std::string> run_counting_system_calls(Work&& work) {
#if defined(__x86_64__)
  if constexpr (detail::kThreadSanitizer) {
    return std::unexpected(std::string("system calls are not counted under ThreadSanitizer"));
  } else {
    std::expected<void, std::string> outcome;
    std::thread thread([&] {
      outcome = detail::install_system_call_filter();
      if (outcome) std::forward<Work>(work)();
    });
    thread.join();
    return outcome;
  }
#else
  (void)work;
  return std::unexpected(std::string("system calls are counted on x86-64 only"));
#endif
}

}  // namespace brindlex::test_support
