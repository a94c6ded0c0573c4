// Freeing a daemon link in each of its states, and the idle processor time of 50 registered
// links, each beside a baseline measured in the same run: a thread that sleeps on the same 20 ms
// tick and is stopped the same way.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/fake_daemon.hpp"
#include "brindlex/plugin_core/daemon_link.h"

namespace brindlex::plugin_core {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Every link of BM_FreeLink uses this one id. Each is freed before the next iteration starts
// another, so two never run at once.
constexpr const char* kInstanceText = "1a2b3c4d-5e6f-4a0b-8c0d-0e0f10111213";

// What the link does when idle, without the network: wake every 20 ms, look at a flag.
class TickingThread {
 public:
  // The thread starts inside the constructor and holds the mutex except while it waits, so stop_
  // is read only under the lock.
  TickingThread()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          // With a predicate, wait_for returns the predicate's value: false after a 20 ms
          // time-out, which loops again, and true once stop_ is set. A spurious wake-up does not
          // end the loop.
          while (!wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_; })) {
          }
        }) {}
  ~TickingThread() { stop(); }
  // May run twice, once from the benchmark and again from the destructor: after the first join the
  // thread is no longer joinable. Setting the flag under the mutex keeps the notification from
  // falling between the thread's check of stop_ and its wait.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Must stay the last member: members are built in declaration order, and the new thread uses the
  // mutex, the condition variable and the flag at once.
  std::thread thread_;
};

// The numeric values travel as benchmark arguments and are cast back in BM_FreeLink.
enum class LinkState : int { baseline, never_activated, start_delay, opening, registered };

base::Result<LinkTarget, std::string> no_daemon() { return std::unexpected(std::string("no daemon")); }

BrindlexDaemonLink* start(std::function<base::Result<LinkTarget, std::string>()> discover) {
  LinkEnvironment environment;
  environment.discover = std::move(discover);
  return daemon_link_start(kInstanceText, 0.5f, std::move(environment));
}

// Gives up silently after five seconds, so the caller goes on with whatever status the link has by
// then.
void wait_for_status(BrindlexDaemonLink* link, int status) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (brindlex_daemon_link_status(link) != status && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_FreeLink(benchmark::State& state) {
  const auto link_state = static_cast<LinkState>(state.range(0));
  std::unique_ptr<FakeDaemon> daemon;
  std::optional<net::TcpListener> silent;
  if (link_state == LinkState::registered) daemon = std::make_unique<FakeDaemon>();
  // Port 0 lets the system choose a free port. Nothing here accepts, so a client's TCP connection
  // can complete from the backlog while its WebSocket handshake gets no answer.
  if (link_state == LinkState::opening) silent.emplace(net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value());
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TickingThread> baseline;
    BrindlexDaemonLink* link = nullptr;
    std::shared_ptr<FakeSession> session;
    switch (link_state) {
      case LinkState::baseline: baseline = std::make_unique<TickingThread>(); break;
      case LinkState::never_activated: link = start(no_daemon); break;
      case LinkState::start_delay:
        // Differs from the opening case by leaving out the 800 ms wait: only the 5 ms settling
        // time passes between activation and the free.
        link = start(no_daemon);
        (void)brindlex_daemon_link_activate(link);
        break;
      case LinkState::opening: {
        const auto port = silent->local_address().value().port();
        link = start([port]() -> base::Result<LinkTarget, std::string> {
          return LinkTarget{"ws://127.0.0.1:" + std::to_string(port) + "/", {LoopbackEndpoint::Host::ipv4, port}};
        });
        (void)brindlex_daemon_link_activate(link);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past the start delay, inside the handshake
        break;
      }
      case LinkState::registered:
        link = start([target = daemon->target()]() -> base::Result<LinkTarget, std::string> { return target; });
        (void)brindlex_daemon_link_activate(link);
        // Held in the outer variable so that the daemon's end of the session outlives the switch
        // and is still there when the link is freed.
        session = daemon->next_session();
        wait_for_status(link, BRINDLEX_DAEMON_LINK_REGISTERED);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the thread settle into its wait
    state.ResumeTiming();
    if (baseline) baseline->stop();
    brindlex_daemon_link_free(link);
  }
  state.SetLabel(link_state == LinkState::baseline ? "baseline: stop a ticking thread" : "free the link");
}
// The fixed count bounds the untimed setup, which costs over 800 ms per iteration in the opening
// case. Real time is reported because a stop that waits for a thread uses hardly any processor
// time.
BENCHMARK(BM_FreeLink)
    ->Arg(static_cast<int>(LinkState::baseline))
    ->Arg(static_cast<int>(LinkState::never_activated))
    ->Arg(static_cast<int>(LinkState::start_delay))
    ->Arg(static_cast<int>(LinkState::opening))
    ->Arg(static_cast<int>(LinkState::registered))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Processor time spent per second of wall time by 50 registered links (or by the baseline's 50
// ticking threads), as a share of one core per link.
void BM_IdleLinks(benchmark::State& state) {
  constexpr int kLinks = 50;
  const bool baseline = state.range(0) == 0;
  FakeDaemon daemon;
  std::vector<std::unique_ptr<TickingThread>> threads;
  std::vector<BrindlexDaemonLink*> links;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (int index = 0; index < kLinks && !baseline; ++index) {
    char instance[37];
    // The prefix has 24 characters and the padded number 12, so with the NUL the text fills the 37
    // bytes exactly; index 0 ends in 000000000001.
    std::snprintf(instance, sizeof(instance), "1a2b3c4d-5e6f-4a0b-8c0d-%012d", index + 1);
    LinkEnvironment environment;
    environment.discover = [target = daemon.target()]() -> base::Result<LinkTarget, std::string> { return target; };
    links.push_back(daemon_link_start(instance, 0.5f, std::move(environment)));
    (void)brindlex_daemon_link_activate(links.back());
    sessions.push_back(daemon.next_session());
    wait_for_status(links.back(), BRINDLEX_DAEMON_LINK_REGISTERED);
  }
  for (int index = 0; index < kLinks && baseline; ++index) threads.push_back(std::make_unique<TickingThread>());
  double share = 0.0;
  for (auto _ : state) {
    // std::clock counts the processor time of the whole process, not of the link threads alone.
    const std::clock_t cpu_start = std::clock();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    // For example, 0.05 s of processor time in 1 s of wall time is 0.05 / 1 / 50 * 100 = 0.1
    // percent per link. Each iteration overwrites the value, so the counter shows the last one.
    share = cpu / wall / kLinks * 100.0;
  }
  int registered = 0;
  // Counted after the measurement and before the frees: a value below 50 shows that some links
  // were not registered at the end.
  for (auto* link : links) registered += brindlex_daemon_link_status(link) == BRINDLEX_DAEMON_LINK_REGISTERED ? 1 : 0;
  for (auto* link : links) brindlex_daemon_link_free(link);
  state.counters["percent_of_a_core_each"] = share;
  state.counters["registered"] = baseline ? 0 : registered;
  state.SetLabel(baseline ? "baseline: 50 threads ticking every 20 ms" : "50 registered links (target below 0.1)");
}
// Argument 0 runs the ticking threads and 1 the links. The reported time is mostly the one-second
// sleep; the result is in the counters.
BENCHMARK(BM_IdleLinks)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindlex::plugin_core
