// An editor frame from ready to the relay through knobcaster: from the moment the plugin's loopback
// media endpoint sends a changed editor image (800 × 600, a knob-sized square moved on) until the
// relay end has read the whole frame message over wss. knobcaster runs as it does for real (see
// media_road.hpp): native media's image lane takes the image and encodes what changed, the loop's
// frame push sends the delta to the one guest, which acknowledges every frame at once. Each image
// comes at least 60 ms after the last frame, so that the 50 ms pacing between frames is not timed.
// A burst of an image every 40 ms for two seconds gives the frame rate. Beside it, in the same run,
// the same bytes (the largest frame message of the timed run) written with SSL_write and read with
// SSL_read on a bare TLS loopback pair. Goals: 20 frames/s reached; a p99 under 10 ms above the
// baseline's.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <vector>

#include "brindlex/net_testing/bare_tls.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "media_road.hpp"

namespace brindlex::media_road {
namespace {

constexpr std::uint32_t kMaxWidth = 800;

struct Authority {
  test_support::TemporaryFolder folder{"knobcaster-media-tls"};
  std::optional<net_testing::IssuedCertificate> certificate;
  RelayTls tls;

  Authority() {
    auto authority = net_testing::TestAuthority::make("knobcaster media bench root");
    if (!authority) return;
    net_testing::CertificateRequest request;
    request.ip_addresses = {"127.0.0.1"};
    auto issued = authority->issue(request);
    if (!issued) return;
    auto config = net::TlsServerConfig::make(issued->certificate_pem, issued->private_key_pem);
    if (!config) return;
    tls.root_file = folder.path() / "root.pem";
    std::ofstream(tls.root_file) << authority->root_pem();
    tls.config = std::move(*config);
    certificate.emplace(std::move(*issued));
  }
  static Authority& get() {
    static Authority made;
    return made;
  }
};

// The largest frame message of the timed run, for the baseline.
std::string& frame_bytes() {
  static std::string bytes;
  return bytes;
}

void report(benchmark::State& state, const std::vector<double>& millis, std::size_t bytes) {
  const auto figures = percentiles(millis);
  state.counters["p50_ms"] = figures.p50;
  state.counters["p99_ms"] = figures.p99;
  state.counters["message_bytes"] = static_cast<double>(bytes);
}

void BM_FrameReadyToRelay(benchmark::State& state) {
  auto& authority = Authority::get();
  if (!authority.certificate) {
    state.SkipWithError("no certificate");
    return;
  }
  Endpoint endpoint("commanded");
  if (endpoint.port == 0) {
    state.SkipWithError("no endpoint");
    return;
  }
  Road road(endpoint, &authority.tls);
  if (const auto failed = road.open(kMaxWidth); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  if (!road.wait_for_tiles(10s)) {
    state.SkipWithError("no first frame");
    return;
  }
  std::vector<double> millis;
  auto last_frame = Clock::now();
  for (auto _ : state) {
    road.keep_alive();
    std::this_thread::sleep_until(last_frame + 60ms);
    const auto ready = endpoint.image();
    if (!ready) {
      state.SkipWithError("the endpoint sent no image");
      break;
    }
    if (!road.wait_for_tiles(5s)) {
      state.SkipWithError("no frame came");
      break;
    }
    last_frame = Clock::now();
    const auto& update = road.last_update();
    if (update.payload.size() > frame_bytes().size()) frame_bytes() = update.payload;
    const auto elapsed = update.arrived_ns - *ready;
    millis.push_back(static_cast<double>(elapsed) / 1e6);
    state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
  }
  report(state, millis, frame_bytes().size());

  // The rate: an image every 40 ms, each frame acknowledged as it comes.
  std::atomic<bool> bursting{true};
  std::jthread images([&] {
    for (auto next = Clock::now(); bursting.load(); next += 40ms) {
      std::this_thread::sleep_until(next);
      (void)endpoint.program->write_line("image");
    }
  });
  const auto burst_start = Clock::now();
  std::size_t frames = 0;
  std::vector<double> gaps;  // ms between two frames' arrivals
  std::int64_t last_arrival = 0;
  while (Clock::now() - burst_start < 2s && road.wait_for_tiles(1s)) {
    ++frames;
    const std::int64_t arrived = road.last_update().arrived_ns;
    if (last_arrival != 0) gaps.push_back(static_cast<double>(arrived - last_arrival) / 1e6);
    last_arrival = arrived;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - burst_start).count();
  bursting = false;
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  // What paces the burst: the frames' spacing beside the 50 ms the publisher keeps between two.
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    state.counters["burst_gap_median_ms"] = gaps[gaps.size() / 2];
    state.counters["burst_gap_min_ms"] = gaps.front();
  }
}

void BM_BareTlsSameBytes(benchmark::State& state) {
  auto& authority = Authority::get();
  if (!authority.certificate || frame_bytes().empty()) {
    state.SkipWithError("no certificate or no frame measured");
    return;
  }
  net_testing::BareTlsPair pair(*authority.certificate);
  if (!pair.ready()) {
    state.SkipWithError("no bare pair");
    return;
  }
  const std::vector<std::uint8_t> bytes(frame_bytes().begin(), frame_bytes().end());
  std::vector<std::uint8_t> buffer(bytes.size());
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::int64_t> arrived_at{0};
  std::jthread reader([&] {
    while (net_testing::ssl_read_exactly(pair.server(), buffer)) {
      arrived_at = now_ns();
      arrived.fetch_add(1);
    }
  });
  std::vector<double> millis;
  for (auto _ : state) {
    const auto before = arrived.load();
    const auto ready = now_ns();
    std::size_t written = 0;
    if (SSL_write_ex(pair.client(), bytes.data(), bytes.size(), &written) != 1) {
      state.SkipWithError("SSL_write failed");
      break;
    }
    while (arrived.load() == before) std::this_thread::yield();
    const auto elapsed = arrived_at.load() - ready;
    millis.push_back(static_cast<double>(elapsed) / 1e6);
    state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
  }
  report(state, millis, bytes.size());
  SSL_shutdown(pair.client());
}

// The frame run first: the baseline sends what it measured.
BENCHMARK(BM_FrameReadyToRelay)->UseManualTime()->Iterations(200);
BENCHMARK(BM_BareTlsSameBytes)->UseManualTime()->Iterations(200);

}  // namespace
}  // namespace brindlex::media_road
