// A guest's heartbeat through knobcaster: the time from the relay's request to knobcaster's reply,
// with the program running as it does for real (its 5 ms loop, a controller on its pipes), beside a
// bare libs/net WebSocket echo on loopback measured in the same run. Goals: a median of at most
// half the 5 ms loop period and a p99 under 6 ms (the loop's pause ends when the relay sends).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "brindlex/json/value.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared by both ends of the bare echo and by the relay's end, so the two benchmarks run with the
// same codec settings on this side.
net::CodecSettings settings() {
  net::CodecSettings made;
  made.answer_pings = false;
  return made;
}

// Bytes after the newline stay in buffered, so successive calls on one pipe must pass the same
// string. The 10 s limit applies to each read, not to the whole line; a failed read or a count of
// zero gives nothing.
std::optional<std::string> read_line(const platform::Descriptor& from, std::string& buffered) {
  for (;;) {
    if (const auto end = buffered.find('\n'); end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    std::uint8_t chunk[4096];
    auto count = platform::read_some(from, chunk, 10000ms);
    if (!count || *count == 0) return std::nullopt;
    buffered.append(reinterpret_cast<const char*>(chunk), *count);
  }
}

// A failed write is not reported here; the benchmark notices it only through a reply that does not
// come.
void write_text(const platform::Descriptor& to, std::string_view text) {
  (void)platform::write_all(to, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 5000ms);
}

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  // With 200 samples the median is index 100 and the p99 index 198. With 100 samples or fewer the
  // p99 is simply the largest one.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_BareWebSocketEcho(benchmark::State& state) {
  // Port 0 lets the system choose a free port, which is then read back for the client's address.
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
  const auto port = listener.local_address().value().port();
  // The client's connect waits for the handshake's answer, so the accepting side needs a thread of
  // its own. It is declared after the listener it uses, so it is joined before the listener goes.
  std::jthread echo([&] {
    auto accepted = listener.accept();
    if (!accepted) return;
    (void)accepted->stream.set_no_delay(true);
    auto socket = net::WebSocketConnection::accept(std::make_unique<net::TcpStream>(std::move(accepted->stream)), settings());
    if (!socket) return;
    for (;;) {
      auto event = socket->read();
      // Anything but text ends the echo. The empty binary message sent after the timed loop relies
      // on this to let the thread finish and be joined.
      if (!event || event->kind != net::WebSocketEvent::Kind::text) return;
      if (!socket->send_text(event->text())) return;
    }
  });
  auto client = net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/", {}, settings());
  if (!client) {
    state.SkipWithError("no echo pair");
    return;
  }
  const std::string request(180, 'h');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto sent = Clock::now();
    if (!client->send_text(request) || !client->read()) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("no echo");
      break;
    }
    // Each sample is kept because the library's own time is an average, from which no median or
    // p99 can be drawn.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  (void)client->send_binary({});
  report(state, micros);
}

// Plays both of the program's partners: the controller on its pipes and the relay it connects to.
// The order is fixed: start line, connection, greeting, ready line, join, and only then
// heartbeats, since the join needs the session and token that the ready line carries.
void BM_KnobcasterHeartbeat(benchmark::State& state) {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
  const auto port = listener.local_address().value().port();
  auto input = platform::make_pipe().value();
  auto output = platform::make_pipe().value();
  platform::ProgramLaunch launch;
  launch.program = BRINDLEX_KNOBCASTER;
  launch.descriptors.standard_input = platform::StandardStream::from(input.read);
  launch.descriptors.standard_output = platform::StandardStream::from(output.write);
  auto child = platform::ChildProcess::start(launch);
  if (!child) {
    state.SkipWithError("knobcaster did not start");
    return;
  }
  // The child has its own copies by now. If this process kept the write end of the output pipe, a
  // child that exited would not show as end of file, and read_line would wait out its time limit.
  input.read = platform::Descriptor();
  output.write = platform::Descriptor();
  write_text(input.write,
             R"({"type":"start","endpoint":"ws://127.0.0.1:)" + std::to_string(port) +
                 R"(/publisher","secret":"bench","state":{"label":"Gain","source":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
                 R"("instance":"a8098c1a-f86e-41da-bd1a-00112444be1e","runtime":"6ba7b811-9dad-41d1-80b4-00c04fd430c8",)"
                 R"("parameter":"6ba7b812-9dad-41d1-80b4-00c04fd430c8","value":0.5,"writable":true}})" "\n");
  auto accepted = listener.accept();
  if (!accepted) {
    state.SkipWithError("knobcaster did not connect");
    return;
  }
  (void)accepted->stream.set_no_delay(true);
  // A program that falls silent then fails a read instead of holding the benchmark for good.
  accepted->stream.set_read_timeout(5000ms);
  auto relay = net::WebSocketConnection::accept(std::make_unique<net::TcpStream>(std::move(accepted->stream)), settings());
  // The relay takes the program's first message, sends a ping and reads the answer, so no greeting
  // is left unread to be mistaken for a later reply.
  if (!relay || !relay->read() || !relay->send_text(R"({"type":"ping"})") || !relay->read()) {
    state.SkipWithError("no greeting");
    return;
  }
  std::string buffered;
  const auto ready = read_line(output.read, buffered);
  std::optional<json::Value> value;
  if (ready) {
    // A line that does not parse leaves value empty and ends in the same error as a missing line.
    if (auto parsed = json::parse_value(*ready)) value = std::move(*parsed);
  }
  if (!value || value->find("invitations") == nullptr) {
    state.SkipWithError("no ready line");
    return;
  }
  const std::string token = *(*value->find("invitations")->if_array())[0].find("token")->if_string();
  const std::string session = *value->find("session")->if_string();
  std::atomic<bool> done{false};
  std::jthread controller([&] {
    // The first line goes out at once. After done is set the thread may sleep up to 500 ms more
    // before it can be joined.
    while (!done.load()) {  // the source's sign of life
      write_text(input.write, "{\"type\":\"source_alive\"}\n");
      std::this_thread::sleep_for(500ms);
    }
  });
  const std::string peer = "6ba7b817-9dad-41d1-80b4-00c04fd430c8";
  // The body is spliced in as it stands, so it must already be valid JSON. Peer and serial are the
  // same in each request.
  auto request = [&](std::string_view body) {
    return R"({"type":"request","peer":")" + peer + R"(","serial":"6ba7b816-9dad-41d1-80b4-00c04fd430c8","request":)" +
           std::string(body) + "}";
  };
  if (!relay->send_text(request(R"({"type":"join","session":")" + session + R"(","token":")" + token + "\"}")) ||
      !relay->read()) {
    state.SkipWithError("no join");
    return;
  }
  const std::string heartbeat = request(R"({"type":"heartbeat"})");
  std::vector<double> micros;
  auto last_ping = Clock::now();
  // The fixed seed gives the same sequence of pauses in each run.
  std::minstd_rand random(7);
  for (auto _ : state) {
    // A guest's request comes at any moment of the program's loop, not just after its last reply.
    state.PauseTiming();
    // A pause of 0 to 4999 microseconds covers the whole 5 ms loop period.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    state.ResumeTiming();
    const auto sent = Clock::now();
    if (!relay->send_text(heartbeat) || !relay->read()) {
      state.SkipWithError("no heartbeat reply");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (Clock::now() - last_ping > 3s) {  // the relay's own sign of life, outside the timed part
      // The ping's answer must be read here too, or the next heartbeat would take it for its own
      // reply and record a false time.
      state.PauseTiming();
      (void)relay->send_text(R"({"type":"ping"})");
      (void)relay->read();
      last_ping = Clock::now();
      state.ResumeTiming();
    }
  }
  done.store(true);
  // Asks the program to end, so that the wait below need not run to its limit.
  write_text(input.write, "{\"type\":\"stop\"}\n");
  (void)child->wait(5000ms);
  report(state, micros);
}

// Wall time is what counts: the replies come from another thread or process, and this thread's CPU
// time would leave out the waiting.
BENCHMARK(BM_BareWebSocketEcho)->UseRealTime();
BENCHMARK(BM_KnobcasterHeartbeat)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace brindlex
