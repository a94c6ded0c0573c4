#pragma once
// The calls a nested plugin asked the host to make on the main thread: its on_main_thread
// callback (request_callback), its timers (clap.timer-support) and its descriptors
// (clap.posix-fd-support). All draw on one bound per service call, so a plugin that keeps asking
// cannot hold the main thread; what the bound refuses is served by the next call.

#include <clap/clap.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/host.hpp"
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"

namespace brindlex::plugin_host::nested_clap {

// Main-thread callbacks and timer calls together, per service call.
inline constexpr int kMainThreadCallBound = 256;

// What one service call may still spend on calls into the plugin.
class MainThreadCallBudget {
 public:
  [[nodiscard]] bool spent() const { return used_ == kMainThreadCallBound; }
  void take() { ++used_; }

 private:
  int used_ = 0;
};

// The plugin's request_callback, answered with on_main_thread.
class NestedCallbackService {
 public:
  explicit NestedCallbackService(std::shared_ptr<NestedHostShared> shared) : shared_(std::move(shared)) {}

  // Calls on_main_thread while the plugin keeps asking (a request made inside it is served in the
  // same tick) until the budget is spent; a request met at the bound stays pending.
  [[nodiscard]] base::Result<void, NestedClapError> tick(const clap_plugin_t& plugin, MainThreadCallBudget& budget);
  // Callbacks answered since the instance was made.
  [[nodiscard]] std::uint64_t served() const { return served_; }

 private:
  std::shared_ptr<NestedHostShared> shared_;
  std::uint64_t served_ = 0;
};

// The plugin's registered timers, fired through its clap.timer-support.
class NestedTimerService {
 public:
  explicit NestedTimerService(std::shared_ptr<NestedHostShared> shared) : shared_(std::move(shared)) {}

  // Fires the timers due at `now` in ascending id order until the budget is spent. A plugin that
  // registered timers without offering clap.timer-support (or its on_timer) fails the tick.
  [[nodiscard]] base::Result<void, NestedClapError> tick(const clap_plugin_t& plugin,
                                                         base::MonotonicInstant now,
                                                         MainThreadCallBudget& budget);
  // Timer calls made since the instance was made.
  [[nodiscard]] std::uint64_t calls_made() const { return calls_made_; }

 private:
  std::shared_ptr<NestedHostShared> shared_;
  std::uint64_t calls_made_ = 0;
};

// The descriptors the plugin registered through clap.posix-fd-support: each one that became ready
// as registered (or failed, for those that asked for errors) gets one on_fd per tick.
class NestedFdService {
 public:
  explicit NestedFdService(std::shared_ptr<NestedHostShared> shared) : shared_(std::move(shared)) {}

  // Looks without waiting and calls on_fd with what each descriptor became, until the budget is
  // spent; the descriptors left are still ready at the next tick. What goes wrong here (descriptors
  // registered without on_fd, a poll that fails, the budget spent) stops only the descriptors: a
  // descriptor that stays ready would otherwise stop every later duty at every tick. The fault is
  // returned the first time it happens, for the host's log, and nothing the next times.
  [[nodiscard]] std::optional<NestedClapError> tick(const clap_plugin_t& plugin, MainThreadCallBudget& budget);
  [[nodiscard]] std::uint64_t calls_made() const { return calls_made_; }

 private:
  enum class Fault : std::uint8_t { poll_failed, without_on_fd, bound_reached };
  // The error, the first time this fault happens; nothing after.
  std::optional<NestedClapError> first(Fault fault, NestedClapError::Kind kind, const char* message);

  std::shared_ptr<NestedHostShared> shared_;
  std::uint64_t calls_made_ = 0;
  std::uint8_t faults_told_ = 0;  // one bit for each Fault already returned
};

}  // namespace brindlex::plugin_host::nested_clap
