// The audition server's /audio route while the owner and a guest each poll it every 25 ms, as the
// page does, beside a bare loopback TCP round trip of the same shape (connect, one request, an
// answer of the same size, close) measured in the same run. The goal: p99 at most 3 times the
// bare one. Counters: p50/p99 of both in microseconds and "p99_ratio".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/socket.hpp"
#include "brindlex/plugin_host/audition/http_server.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::audition;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Limits the connect and each single wait for readiness, not a whole exchange: an answer that
// comes in pieces gets a fresh 5 s for each piece.
constexpr std::chrono::milliseconds kNet{5000};

// One exchange: connect, send, read until the server closes. The bytes read, or 0 on a failure.
std::size_t round_trip(std::uint16_t port, const std::string& request) {
  auto endpoint = platform::IpEndpoint::from_numeric_host("127.0.0.1", port);
  auto socket = platform::connect_tcp(*endpoint, kNet, nullptr);
  if (!socket) return 0;
  std::size_t sent = 0;
  // A send may take only part of the request, so `sent` moves on by what was accepted and the rest
  // goes out on the next turn.
  while (sent < request.size()) {
    auto wrote = platform::send(*socket, std::span(reinterpret_cast<const std::uint8_t*>(request.data()) + sent,
                                                   request.size() - sent));
    if (!wrote) {
      if (wrote.error().kind != platform::SocketError::Kind::would_block) return 0;
      (void)platform::wait_ready(*socket, platform::Interest::writable, kNet, nullptr);
      continue;
    }
    sent += *wrote;
  }
  std::size_t got = 0;
  for (;;) {
    std::uint8_t chunk[8192];
    auto read = platform::receive(*socket, chunk);
    if (!read) {
      // A hard receive error ends the exchange as a close does: bytes already read still count,
      // and with none read the result is 0. A wait that times out gives 0 even after a partial
      // answer.
      if (read.error().kind != platform::SocketError::Kind::would_block) return got;
      auto ready = platform::wait_ready(*socket, platform::Interest::readable, kNet, nullptr);
      if (!ready || *ready != platform::WaitOutcome::ready) return 0;
      continue;
    }
    // The peer's close is the only end mark, since no length header is parsed. This client
    // therefore fits only servers that close after one answer.
    if (*read == 0) return got;
    got += *read;
  }
}

// The bare peer: accepts, reads the request head, answers `answer_size` bytes, closes.
class BareServer {
 public:
  explicit BareServer(std::size_t answer_size) : answer_(answer_size, 'x') {
    // Port 0 lets the system pick a free port, which is read back below. The listener is open
    // before the thread starts, so a client may connect as soon as the constructor returns.
    auto endpoint = platform::IpEndpoint::from_numeric_host("127.0.0.1", 0);
    listener_ = std::move(*platform::listen_tcp(*endpoint, 64));
    port_ = platform::local_endpoint(listener_)->port();
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The short wait lets the loop look at the stop token about every 20 ms while idle; a
        // longer one would delay destruction by as much.
        auto ready = platform::wait_ready(listener_, platform::Interest::readable, 20ms, nullptr);
        if (!ready || *ready != platform::WaitOutcome::ready) continue;
        // `accepted` lives for one turn of the loop, and its end closes the connection, which the
        // client needs to finish reading.
        auto accepted = platform::accept_tcp(listener_);
        if (!accepted) continue;
        std::string head;
        // Searches all bytes so far, not just the new chunk, because the blank line may be split
        // between two reads.
        while (head.find("\r\n\r\n") == std::string::npos) {
          std::uint8_t chunk[2048];
          auto read = platform::receive(accepted->descriptor, chunk);
          if (!read) {
            if (read.error().kind != platform::SocketError::Kind::would_block) break;
            (void)platform::wait_ready(accepted->descriptor, platform::Interest::readable, kNet, nullptr);
            continue;
          }
          if (*read == 0) break;
          head.append(reinterpret_cast<const char*>(chunk), *read);
        }
        std::size_t sent = 0;
        while (sent < answer_.size()) {
          auto wrote = platform::send(accepted->descriptor,
                                      std::span(reinterpret_cast<const std::uint8_t*>(answer_.data()) + sent,
                                                answer_.size() - sent));
          if (!wrote) {
            if (wrote.error().kind != platform::SocketError::Kind::would_block) break;
            (void)platform::wait_ready(accepted->descriptor, platform::Interest::writable, kNet, nullptr);
            continue;
          }
          sent += *wrote;
        }
      }
    });
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::string answer_;
  platform::Descriptor listener_;
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first: its destructor requests stop and joins while the
  // listener and the answer still exist.
  std::jthread thread_;
};

// Takes a copy because the selection below reorders it. The index is rounded down: with 400
// samples, share 0.99 gives 0.99 * 399 = 395.01, so element 395 in sorted order.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  const auto at = static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[static_cast<std::size_t>(at)];
}

void BM_AudioRouteBesideBareRoundTrip(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  auto shared = std::make_shared<AuditionSessionShared>();
  auto capture = plugin_host::outbound::outbound_audio_start_capture(48'000);
  if (!capture) {
    state.SkipWithError("no capture");
    return;
  }
  // Only the owner half moves into the shared session; the writer half stays in `capture`, which
  // must outlive the writer thread below.
  shared->capture.emplace(std::move(capture->owner));
  shared->ingress = std::make_shared<AuditionIngressState>();
  auto commands = std::make_shared<AuditionCommandQueue>();
  auto server = audition_http_server_start(shared, commands);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  // The owner's token is the part of the page URL after '#'.
  const std::string owner = (*server)->page_url().substr((*server)->page_url().find('#') + 1);
  const std::string guest = *audition_make_token();
  shared->guest_token = guest;
  audition_set_listening(*shared, true, true);
  const std::string address = (*server)->address();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
  auto request = [&address](const std::string& token) {
    return "GET /audio?after=0 HTTP/1.1\r\nHost: " + address + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  };

  for (auto _ : state) {
    std::atomic<bool> running{true};
    // The private renderer's stand-in: a 10 ms stereo block every 10 ms.
    std::thread writer([&] {
      // 480 samples are 10 ms at 48,000 per second. The ramp repeats every 48 samples, so 1,000
      // times a second, and rises from 0 to just under 0.25; both channels get the same buffer.
      std::vector<float> tone(480);
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25F * static_cast<float>(i % 48) / 48.0F;
      auto next = Clock::now();
      while (running.load()) {
        capture->writer.push_block(tone.data(), tone.size(), tone.data(), tone.size());
        shared->renderer->keep_alive();
        // Deadlines are absolute, so the time spent pushing does not add up as drift; after a late
        // wake-up the next blocks follow at once to catch up.
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    std::mutex lock;
    std::vector<double> route_us;
    std::size_t answer_bytes = 0;
    auto poller = [&](const std::string& token) {
      const std::string bytes = request(token);
      auto next = Clock::now();
      while (running.load()) {
        const auto begin = Clock::now();
        const std::size_t got = round_trip(port, bytes);
        // Taken before the lock, so waiting for the other poller never counts as route time. The
        // span covers connect through close.
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        {
          const std::scoped_lock hold(lock);
          // Failed exchanges leave no sample, so "requests" counts successes only.
          if (got > 0) route_us.push_back(us);
          answer_bytes = std::max(answer_bytes, got);
        }
        next += 25ms;
        std::this_thread::sleep_until(next);
      }
    };
    std::thread owner_poll(poller, owner);
    std::thread guest_poll(poller, guest);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
    // Both pollers must be joined before `route_us` and `answer_bytes` are read below without the
    // lock.
    owner_poll.join();
    guest_poll.join();
    writer.join();

    // The bare round trip, the same number of times, with an answer as large as the route's.
    BareServer bare(answer_bytes);
    std::vector<double> bare_us;
    const std::string bare_request = request(owner);
    // Runs after the route load has stopped, so the two measurements do not compete for the
    // machine.
    for (std::size_t i = 0; i < route_us.size(); ++i) {
      const auto begin = Clock::now();
      if (round_trip(bare.port(), bare_request) > 0) {
        bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
      std::this_thread::sleep_for(12ms);  // two pollers every 25 ms: about the same spacing
    }
    state.counters["route_p50_us"] = percentile(route_us, 0.50);
    state.counters["route_p99_us"] = percentile(route_us, 0.99);
    state.counters["bare_p50_us"] = percentile(bare_us, 0.50);
    state.counters["bare_p99_us"] = percentile(bare_us, 0.99);
    // For example, a route p99 of 600 us against a bare 250 us gives 2.4, within the goal of 3.
    state.counters["p99_ratio"] = percentile(route_us, 0.99) / percentile(bare_us, 0.99);
    state.counters["requests"] = static_cast<double>(route_us.size());
  }
}

// The argument is the polling time in seconds. One iteration is fixed because a pass is long: 5 s
// of polling, then up to about 400 bare trips at 12 ms or more each, nearly 5 s again. The
// reported time includes those sleeps, so the counters are the result to read.
BENCHMARK(BM_AudioRouteBesideBareRoundTrip)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
