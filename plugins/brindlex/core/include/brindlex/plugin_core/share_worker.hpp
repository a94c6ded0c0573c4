#pragma once
// The share worker supervisor: the outside share worker (the Node.js runtime "node" and its script
// in the sharing folder, platform::HelperProgram::share_worker) run for one sharing scope. Its
// thread "brindlex-share" owns the process and its standard input: it writes the registration
// whenever it changed and one queued command line per 25 ms pass; an unnamed reader thread owns the worker's standard output and stores the states
// it reports. When every holder of the handle is gone the worker gets the end of its input and is
// terminated if it has not exited 12 seconds later. The threads are the core library's: they are
// joined before the library is unloaded, and a write to a worker that exited fails instead of
// raising a broken-pipe signal.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/json/value.hpp"
#include "brindlex/platform/helper_programs.hpp"
#include "brindlex/platform/user_folders.hpp"

namespace brindlex::plugin_core {

inline constexpr std::size_t kShareInstanceLimit = 64;
inline constexpr std::size_t kShareCommandQueue = 16;
inline constexpr std::size_t kShareStatusLineLimit = 32768;
inline constexpr std::size_t kShareStatusEntries = 128;

// One scope's registration, under its own lock.
struct ShareRegistration {
  std::mutex lock;
  std::optional<json::Value> project;
  std::uint64_t revision = 0;
  std::map<std::string, json::Value> instances;  // id -> source binding or null
};

// Registered as a key, or as the "instance" of some binding.
[[nodiscard]] bool share_instance_is_registered(const ShareRegistration& registration, std::string_view id);
// The registration line's object ("group", "hostRun", "owners", "project", "revision", "tracks",
// "type", "version"), written compactly with its keys in ascending order.
[[nodiscard]] std::string share_registration_line(const ShareRegistration& registration, std::string_view group,
                                                  std::string_view host_run);
// 32 lower-case hexadecimal digits of a fresh version-4 UUID; nothing without the random source.
[[nodiscard]] std::optional<std::string> share_new_id();

class ShareWorkerHandle;
// What of the worker is missing, as the user's text naming the paths looked for ("The share worker
// is not installed: ..."); nothing when the runtime, the script and runtime.json are all there.
[[nodiscard]] std::optional<std::string> share_worker_missing(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment);
// The worker's command line: node, the script, runtime.json (where the install puts them), the
// group, the host process id and "--coordinator".
[[nodiscard]] std::vector<std::string> share_worker_command_line(const platform::HelperLocation& worker,
                                                                 std::string_view group);
// Starts the supervisor for this scope; nothing without a sharing folder or a thread.
[[nodiscard]] std::shared_ptr<ShareWorkerHandle> share_worker_start(std::string group,
                                                                    std::shared_ptr<ShareRegistration> registration);

class ShareWorkerHandle {
 public:
  // Queues one line without waiting: false when 16 wait or the supervisor has ended.
  [[nodiscard]] bool send(std::string line);
  [[nodiscard]] bool stopped() const { return shared_->stopped.load(std::memory_order_acquire); }
  // The state last reported for the instance, or nothing (also when the map is unusable).
  [[nodiscard]] std::optional<std::string> status(std::string_view instance) const;
  ~ShareWorkerHandle();

  struct Shared {
    std::mutex queue_lock;
    std::deque<std::string> queue;
    std::atomic<bool> senders_gone{false};
    std::atomic<bool> stopped{false};
    std::mutex status_lock;
    std::map<std::string, std::string> statuses;
  };
  explicit ShareWorkerHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

// A reported status line's instance and state, or nothing for a line to discard.
struct ShareStatusReport {
  std::string instance;
  std::string state;  // compact, keys ascending
};
[[nodiscard]] std::optional<ShareStatusReport> share_parse_status_line(std::string_view line);
// Stores a report in the map of at most 128 entries, pruning unregistered instances when full.
void share_status_store(std::map<std::string, std::string>& statuses, const ShareRegistration& registration,
                        ShareStatusReport report);

// Every supervisor still running: told to stop (their workers terminated at once) and joined. The
// library's unload runs it; a test may too.
void share_supervisors_join_all();
// How many supervisors are running, for the tests.
[[nodiscard]] std::size_t share_supervisors_running();

}  // namespace brindlex::plugin_core
