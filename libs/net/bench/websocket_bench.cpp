// Binary messages on loopback, WebSocket connections beside raw TCP writes of equal size timed in
// alternation: throughput one way (client to server, and server to client), round-trip latency
// (echo), and the codec alone without I/O. Each row prints both times and their ratio.
//
// The I/O rows run twice: with the two ends pinned to two processors (`processors:2`), which
// measures the pipelined throughput, and with both pinned to one (`processors:1`), where the time
// is all the work of both ends together. On loopback the kernel moves the bytes inside the
// sender's write and the reader is woken across processors, so the two figures differ a lot.

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "brindlex/net/websocket.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "one_way_timing.hpp"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;
using test_support::pin_current_thread;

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

// One way over a WebSocket connection and then over a bare TCP connection.
void one_way(benchmark::State& state, bool from_client) {
  pin_current_thread(0);
  auto websocket = WebSocketPair::make();
  auto tcp = TcpPair::make();
  TcpStream& tcp_sender = from_client ? tcp.client : tcp.server;
  TcpStream& tcp_receiver = from_client ? tcp.server : tcp.client;
  bench::time_one_way(
      state, from_client ? websocket.client : websocket.server, from_client ? websocket.server : websocket.client,
      from_client, [&](std::span<const std::uint8_t> bytes) { return tcp_sender.write_all(bytes).has_value(); },
      "write failed",
      [&](std::span<std::uint8_t> buffer) -> std::size_t {
        auto read = tcp_receiver.read(buffer);
        return read ? *read : 0;
      },
      [&] { (void)tcp_sender.shutdown_write(); });
}

void BM_OneWayFromClient(benchmark::State& state) { one_way(state, true); }
void BM_OneWayFromServer(benchmark::State& state) { one_way(state, false); }
BENCHMARK(BM_OneWayFromClient)->ArgNames({"bytes", "processors"})->ArgsProduct({{100, 65536}, {2, 1}})->UseManualTime();
BENCHMARK(BM_OneWayFromServer)->ArgNames({"bytes", "processors"})->ArgsProduct({{100, 65536}, {2, 1}})->UseManualTime();

void BM_RoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t echo_processor = state.range(1) == 1 ? 0 : 1;
  pin_current_thread(0);
  auto websocket = WebSocketPair::make();
  auto tcp = TcpPair::make();
  std::jthread websocket_echo([&] {
    pin_current_thread(echo_processor);
    while (auto event = websocket.server.read()) {
      if (event->kind == WebSocketEvent::Kind::binary && !websocket.server.send_binary(event->payload)) return;
    }
  });
  std::jthread tcp_echo([&] {
    pin_current_thread(echo_processor);
    std::vector<std::uint8_t> buffer(size);
    while (read_exact(tcp.server, buffer)) {
      if (!tcp.server.write_all(buffer)) return;
    }
  });
  std::vector<std::uint8_t> message(size, 0x5A);
  test_support::compare(
      state,
      [&] {
        if (!websocket.client.send_binary(message)) state.SkipWithError("send failed");
        auto reply = websocket.client.read();
        if (!reply || reply->payload.size() != size) state.SkipWithError("echo failed");
      },
      [&] {
        if (!tcp.client.write_all(message) || !read_exact(tcp.client, message)) state.SkipWithError("echo failed");
      },
      16);
  (void)websocket.client.close();
  while (websocket.client.read()) {
  }
  (void)tcp.client.shutdown_write();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 16));
}
BENCHMARK(BM_RoundTrip)->ArgNames({"bytes", "processors"})->ArgsProduct({{100}, {2, 1}})->UseManualTime();

// The codec's own cost: a client encodes (with masking) and a server decodes one message, beside a
// plain copy of the message's bytes into a fresh buffer.
void BM_CodecEncodeDecode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  pin_current_thread(0);
  WebSocketCodec client(Role::client, {});
  WebSocketCodec server(Role::server, {});
  const std::vector<std::uint8_t> message(size, 0x5A);
  test_support::compare(
      state,
      [&] {
        (void)client.send_binary(message);
        const auto wire = client.pending_output();
        server.receive(wire);
        client.consume_output(wire.size());
        auto event = server.next_event();
        benchmark::DoNotOptimize(event);
      },
      [&] {
        std::vector<std::uint8_t> copy(message.begin(), message.end());
        benchmark::DoNotOptimize(copy);
      },
      16);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 16));
}
BENCHMARK(BM_CodecEncodeDecode)->Arg(100)->Arg(65536)->UseManualTime();

}  // namespace
}  // namespace brindlex::net
