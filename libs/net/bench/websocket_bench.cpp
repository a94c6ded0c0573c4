// 100-byte binary messages on loopback: WebSocket connections beside raw TCP writes of equal size,
// for throughput (one-way) and round-trip latency (echo), plus the codec alone without I/O.

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include "brindlex/net/websocket.hpp"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMessageBytes = 100;

struct TcpPair {
  TcpStream client;
  TcpStream server;

  static TcpPair make() {
    auto listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
    auto client = TcpStream::connect(listener.local_address().value(), 1000ms).value();
    auto server = std::move(listener.accept().value().stream);
    (void)client.set_no_delay(true);
    (void)server.set_no_delay(true);
    return {std::move(client), std::move(server)};
  }
};

struct WebSocketPair {
  WebSocketConnection client;
  WebSocketConnection server;

  static WebSocketPair make() {
    auto tcp = TcpPair::make();
    auto client_stream = std::make_unique<TcpStream>(std::move(tcp.client));
    auto server_stream = std::make_unique<TcpStream>(std::move(tcp.server));
    auto accepting = std::async(std::launch::async, [&] {
      return WebSocketConnection::accept(std::move(server_stream), {}).value();
    });
    ClientHandshakeOptions options;
    options.host = "127.0.0.1";
    auto client = WebSocketConnection::connect(std::move(client_stream), options, {}).value();
    return {std::move(client), accepting.get()};
  }
};

bool read_exact(TcpStream& stream, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    auto count = stream.read(into);
    if (!count || *count == 0) return false;
    into = into.subspan(*count);
  }
  return true;
}

void BM_RawTcpThroughput(benchmark::State& state) {
  auto pair = TcpPair::make();
  std::atomic<std::uint64_t> sent{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      auto count = pair.server.read(buffer);
      if (!count || *count == 0) return;
    }
  });
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5A);
  for (auto _ : state) {
    if (!pair.client.write_all(message)) state.SkipWithError("write failed");
  }
  (void)pair.client.shutdown_write();
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageBytes));
}
BENCHMARK(BM_RawTcpThroughput)->UseRealTime();

void BM_WebSocketThroughput(benchmark::State& state) {
  auto pair = WebSocketPair::make();
  std::thread reader([&] {
    while (pair.server.read()) {
    }
  });
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5A);
  for (auto _ : state) {
    if (!pair.client.send_binary(message)) state.SkipWithError("send failed");
  }
  (void)pair.client.close();
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageBytes));
}
BENCHMARK(BM_WebSocketThroughput)->UseRealTime();

void BM_RawTcpRoundTrip(benchmark::State& state) {
  auto pair = TcpPair::make();
  std::thread echo([&] {
    std::vector<std::uint8_t> buffer(kMessageBytes);
    while (read_exact(pair.server, buffer)) {
      if (!pair.server.write_all(buffer)) return;
    }
  });
  std::vector<std::uint8_t> message(kMessageBytes, 0x5A);
  for (auto _ : state) {
    if (!pair.client.write_all(message) || !read_exact(pair.client, message)) state.SkipWithError("echo failed");
  }
  (void)pair.client.shutdown_write();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime();

void BM_WebSocketRoundTrip(benchmark::State& state) {
  auto pair = WebSocketPair::make();
  std::thread echo([&] {
    while (auto event = pair.server.read()) {
      if (event->kind == WebSocketEvent::Kind::binary && !pair.server.send_binary(event->payload)) return;
    }
  });
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5A);
  for (auto _ : state) {
    if (!pair.client.send_binary(message)) state.SkipWithError("send failed");
    auto reply = pair.client.read();
    if (!reply || reply->payload.size() != kMessageBytes) state.SkipWithError("echo failed");
  }
  (void)pair.client.close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebSocketRoundTrip)->UseRealTime();

// The codec's own cost: a client encodes (with masking) and a server decodes one message.
void BM_CodecEncodeDecode(benchmark::State& state) {
  WebSocketCodec client(Role::client, {});
  WebSocketCodec server(Role::server, {});
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5A);
  for (auto _ : state) {
    (void)client.send_binary(message);
    const auto wire = client.pending_output();
    server.receive(wire);
    client.consume_output(wire.size());
    auto event = server.next_event();
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecEncodeDecode);

}  // namespace
}  // namespace brindlex::net
