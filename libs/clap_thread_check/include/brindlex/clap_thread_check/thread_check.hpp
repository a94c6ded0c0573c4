#pragma once
// Checks that a peer calls each CLAP function on the thread the ABI assigns it, and reports a call
// that comes from elsewhere. One side of the ABI uses it for the calls it receives: the plugin for
// its host's calls, a host for the calls of the plugins it hosts. The strictness (report only, or
// report and refuse) is a template argument, so that each side chooses it once.

#include <clap/clap.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

namespace brindlex::clap_thread_check {

// The thread a function belongs on.
enum class Thread : uint8_t {
  main,           // the peer's main thread
  audio,          // the peer's audio thread
  main_or_audio,  // either, depending on the state (the params flush)
  any,            // thread-safe: never misplaced
};

enum class Strictness : uint8_t {
  report,  // the call is reported and goes on
  refuse,  // the call is reported and the caller answers its failure value
};

// Tells the peer's threads apart: through the host's thread-check extension where there is one,
// otherwise by the thread recorded as main, every other thread counting as audio.
class ThreadIdentity {
 public:
  // The host's own answers; without its extension (null), the calling thread is taken as main.
  static ThreadIdentity of_host(const clap_host_t* host, const clap_host_thread_check_t* check) noexcept;
  // The given thread is main, every other thread is audio.
  static ThreadIdentity with_main_thread(std::thread::id main) noexcept;

  bool is_main_thread() const noexcept;
  bool is_audio_thread() const noexcept;
  bool is_on(Thread thread) const noexcept;
  // Whether the answers come from the host rather than from the recorded main thread.
  bool asks_host() const noexcept { return check_ != nullptr; }

 private:
  ThreadIdentity() = default;
  const clap_host_t* host_ = nullptr;
  const clap_host_thread_check_t* check_ = nullptr;
  std::thread::id main_;
};

// Where reports go: a function and its context. The function must be safe to call on any thread
// the checked calls come from, the audio thread included.
struct Reporter {
  void* context = nullptr;
  void (*report)(void* context, const char* message) noexcept = nullptr;
};

// A reporter that writes to a CLAP host's log with the given severity (the host's or a plugin's
// misbehaving). It must outlive the checkers that use it.
class HostLogReporter {
 public:
  HostLogReporter(const clap_host_t* host, const clap_host_log_t* log, clap_log_severity severity) noexcept
      : host_(host), log_(log), severity_(severity) {}
  Reporter reporter() noexcept { return Reporter{this, &HostLogReporter::write}; }

 private:
  static void write(void* context, const char* message) noexcept;
  const clap_host_t* host_;
  const clap_host_log_t* log_;
  clap_log_severity severity_;
};

// The report's text: "<entry> called outside the main thread" and the like, cut to fit.
inline constexpr size_t kMessageCapacity = 128;
using Message = std::array<char, kMessageCapacity>;
Message misplaced_call_message(std::string_view entry, Thread expected) noexcept;

// Misplaced calls beyond this many are counted but not reported, so that a host that calls process
// on the wrong thread does not fill its own log at the block rate.
inline constexpr uint64_t kReportLimit = 64;

class ThreadCheckCounter {
 public:
  uint64_t misplaced_calls() const noexcept { return misplaced_.load(std::memory_order_relaxed); }

 protected:
  // true when this misplaced call may still be reported.
  bool count() noexcept { return misplaced_.fetch_add(1, std::memory_order_relaxed) < kReportLimit; }

 private:
  std::atomic<uint64_t> misplaced_{0};
};

template <Strictness kStrictness>
class ThreadChecker : public ThreadCheckCounter {
 public:
  static constexpr Strictness strictness = kStrictness;

  ThreadChecker(ThreadIdentity identity, Reporter reporter) noexcept : identity_(identity), reporter_(reporter) {}

  // real-time: true when the call may go on. Allocates nothing and takes no lock; a report calls
  // the reporter on the calling thread.
  bool check(Thread expected, std::string_view entry) noexcept {
    if (identity_.is_on(expected)) return true;
    if (count() && reporter_.report != nullptr) reporter_.report(reporter_.context, misplaced_call_message(entry, expected).data());
    return kStrictness == Strictness::report;
  }

  const ThreadIdentity& identity() const noexcept { return identity_; }

 private:
  ThreadIdentity identity_;
  Reporter reporter_;
};

}  // namespace brindlex::clap_thread_check
