#pragma once
// The monotonic clock the authority runtime reads for its deadlines, pacing and retries. Tests
// give it a manual clock so that timers are checked in exact milliseconds.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace brindlex::daemon {

using AuthorityInstant = std::chrono::steady_clock::time_point;

// How long a forwarded command waits for its plugin's echo before it settles as unavailable and
// its parameter takes commands again (a plugin that drops an echo must not keep it busy for good).
inline constexpr std::chrono::milliseconds kDefaultCommandEchoTimeout{5000};

class AuthorityClock {
 public:
  virtual ~AuthorityClock() = default;
  virtual AuthorityInstant now() = 0;
  // Used by the one retrying send; a manual clock advances itself instead of waiting.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SteadyAuthorityClock final : public AuthorityClock {
 public:
  AuthorityInstant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

inline std::shared_ptr<AuthorityClock> steady_authority_clock() { return std::make_shared<SteadyAuthorityClock>(); }

// Time moves only when a test advances it (or a sleep on it does); any thread may read it.
class ManualAuthorityClock : public AuthorityClock {
 public:
  AuthorityInstant now() override { return AuthorityInstant(std::chrono::nanoseconds(nanoseconds_.load())); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    advance(duration);
    std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds duration) { nanoseconds_ += duration.count(); }

 private:
  std::atomic<std::int64_t> nanoseconds_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace brindlex::daemon
