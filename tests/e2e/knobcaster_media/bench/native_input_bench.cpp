// A guest's pointer input through knobcaster to the editor: from the moment the relay sends the
// guest's "native_input" request until the "input" message reaches the plugin's loopback media
// endpoint. knobcaster runs as it does for real (its loop, native media with its image lane and the
// owned editor connection, a controller on its pipes; see media_road.hpp); the Node endpoint serves
// the same image every 100 ms, so that the frame the guest acknowledged stays fresh, and takes the
// input. Beside it, in the same run: a bare loopback WebSocket send from this process (the relay's
// side) to the same endpoint process. Both arrival times are the endpoint's stamps; both arms send
// at random points of knobcaster's loop. The first input, which opens the owned editor connection,
// is not timed. Goal: a p99 within one 5 ms loop period of the baseline's.

#include <benchmark/benchmark.h>

#include <random>

#include "media_road.hpp"

namespace brindlex::media_road {
namespace {

constexpr std::uint32_t kMaxWidth = 640;

void report(benchmark::State& state, const std::vector<double>& millis) {
  const auto figures = percentiles(millis);
  state.counters["p50_ms"] = figures.p50;
  state.counters["p99_ms"] = figures.p99;
}

void BM_BareWebSocketSendToTheEndpoint(benchmark::State& state) {
  Endpoint endpoint("steady");
  if (endpoint.port == 0) {
    state.SkipWithError("no endpoint");
    return;
  }
  auto client = net::connect_websocket("ws://127.0.0.1:" + std::to_string(endpoint.port) + "/bare", {}, {});
  if (!client) {
    state.SkipWithError("no connection to the endpoint");
    return;
  }
  (void)client->socket().set_no_delay(true);
  std::minstd_rand random(7);
  std::vector<double> millis;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    // About the size of the relay's native_input request.
    const std::string text = R"({"bare":)" + std::to_string(millis.size()) + R"(,"pad":")" + std::string(300, 'p') + "\"}";
    const auto sent = now_ns();
    if (!client->send_text(text)) {
      state.SkipWithError("the send failed");
      break;
    }
    const auto arrived = endpoint.arrival("bare");
    if (!arrived) {
      state.SkipWithError("nothing arrived");
      break;
    }
    millis.push_back(static_cast<double>(*arrived - sent) / 1e6);
    state.SetIterationTime(static_cast<double>(*arrived - sent) / 1e9);
  }
  report(state, millis);
}

void BM_GuestNativeInputToTheEndpoint(benchmark::State& state) {
  Endpoint endpoint("steady");
  if (endpoint.port == 0) {
    state.SkipWithError("no endpoint");
    return;
  }
  Road road(endpoint, nullptr);
  if (const auto failed = road.open(kMaxWidth); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  if (road.ask(R"({"type":"acquire"})") != "ok" || !road.wait_for_tiles(10s)) {
    state.SkipWithError("no lease or no first frame");
    return;
  }
  std::uint64_t sequence = 0;
  // One pointer move for the frame last acknowledged; its reply's type.
  const auto send_input = [&] {
    const auto [geometry, frame] = road.acknowledged();
    return road.ask(R"({"type":"native_input","sequence":)" + std::to_string(++sequence) + R"(,"geometry":)" +
                    std::to_string(geometry) + R"(,"frame":)" + std::to_string(frame) +
                    R"(,"event":{"button":0,"kind":"pointer","phase":"move","x":0.5,"y":0.5}})");
  };
  if (send_input() != "ok" || !endpoint.arrival("input")) {  // it opens the owned editor
    state.SkipWithError("the first input did not arrive");
    return;
  }
  std::minstd_rand random(7);
  std::vector<double> millis;
  for (auto _ : state) {
    // A guest's input comes at any moment of knobcaster's loop.
    road.keep_alive();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    const auto sent = now_ns();
    if (const auto answer = send_input(); answer != "ok") {
      state.SkipWithError(("the input was answered " + answer).c_str());
      break;
    }
    const auto arrived = endpoint.arrival("input");
    if (!arrived) {
      state.SkipWithError("the input did not reach the endpoint");
      break;
    }
    millis.push_back(static_cast<double>(*arrived - sent) / 1e6);
    state.SetIterationTime(static_cast<double>(*arrived - sent) / 1e9);
  }
  report(state, millis);
}

BENCHMARK(BM_BareWebSocketSendToTheEndpoint)->UseManualTime()->Iterations(300);
BENCHMARK(BM_GuestNativeInputToTheEndpoint)->UseManualTime()->Iterations(300);

}  // namespace
}  // namespace brindlex::media_road
