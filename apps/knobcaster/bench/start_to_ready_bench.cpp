// A "start" to knobcaster's "ready": the time from the controller's first byte of the start line to
// the ready line, with the program already waiting on its pipes and a relay on loopback. The
// catalogue start is the largest a controller can send (256 chunks of 16 parameters, each chunk at
// its limit of 16,384 hex digits: 4.2 MB, near the 4.3 MB line limit); beside it, in the same run
// and in alternation, a single-parameter start, the floor of process start-up wait and relay
// connection. Goal: the catalogue start reaches "ready" in under 100 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/manifest.hpp"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInstance = "a8098c1a-f86e-41da-bd1a-00112444be1e";
constexpr std::size_t kChunks = 256;
constexpr std::uint32_t kPerChunk = 16;
constexpr std::size_t kChunkDigits = 16384;

protocol::Identity parameter_id(std::uint32_t number) {
  std::vector<std::uint8_t> bytes(16, 0xde);
  for (std::size_t index = 0; index < 4; ++index) bytes[12 + index] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  return protocol::Identity::from_bytes(bytes, protocol::IdentityField::parameter_id).value();
}

std::string chunk(std::uint32_t first, std::size_t name_bytes) {
  const auto instance = protocol::protocol_parse_identity(kInstance).value();
  std::vector<protocol::ParameterDescriptor> list;
  for (std::uint32_t number = first; number < first + kPerChunk; ++number) {
    std::string name = "P" + std::to_string(number);
    name.append(name_bytes - name.size(), 'x');
    list.push_back(protocol::parameter_descriptor_validate(
                       protocol::ParameterDescriptorFields{
                           instance, parameter_id(number), protocol::NativeParameterId{0x10000000 + number}, name,
                           std::nullopt, {"Main"}, std::nullopt, 0.25, protocol::ContinuousKind{},
                           protocol::ParameterFlags{true, true, false, false}, std::nullopt, false,
                           protocol::ControlHint{}, {}})
                       .value());
  }
  return base::hex_encode(
      protocol::protocol_encode_parameter_manifest(protocol::parameter_manifest_new({1, 5}, std::move(list)).value()));
}

std::string state_json(const std::string& parameter) {
  return R"({"label":"Synth","source":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","instance":")" + std::string(kInstance) +
         R"(","runtime":"6ba7b811-9dad-41d1-80b4-00c04fd430c8","parameter":")" + parameter +
         R"(","value":0.5,"writable":true})";
}

std::string start_line(std::uint16_t port, bool catalogue) {
  std::string line = R"({"type":"start","endpoint":"ws://127.0.0.1:)" + std::to_string(port) +
                     R"(/publisher","secret":"bench","state":)" + state_json(parameter_id(1).text());
  if (catalogue) {
    // The longest names that keep a chunk within its limit.
    std::size_t name_bytes = 16;
    while (chunk(1, name_bytes + 1).size() <= kChunkDigits) ++name_bytes;
    line += R"(,"catalogue":{"label":"Synth","chunks":[)";
    for (std::size_t index = 0; index < kChunks; ++index) {
      line += (index == 0 ? "\"" : ",\"") + chunk(1 + static_cast<std::uint32_t>(index) * kPerChunk, name_bytes) + "\"";
    }
    line += R"(]},"catalogue_revision":")" + std::string(64, 'a') + "\"";
  }
  return line + "}\n";
}

// One publication: knobcaster waiting for its start, a relay that greets it and then reads.
class Publication {
 public:
  Publication() {
    auto input = platform::make_pipe().value();
    auto output = platform::make_pipe().value();
    platform::ProgramLaunch launch;
    launch.program = BRINDLEX_KNOBCASTER;
    launch.descriptors.standard_input = platform::StandardStream::from(input.read);
    launch.descriptors.standard_output = platform::StandardStream::from(output.write);
    if (auto child = platform::ChildProcess::start(launch)) child_.emplace(std::move(*child));
    input_ = std::move(input.write);
    output_ = std::move(output.read);
    listener_.set_accept_timeout(10000ms);  // a program that never connects must not hold the bench
    relay_ = std::jthread([this] {
      auto accepted = listener_.accept();
      if (!accepted) return;
      (void)accepted->stream.set_no_delay(true);
      accepted->stream.set_read_timeout(10000ms);
      auto relay = net::WebSocketConnection::accept(std::make_unique<net::TcpStream>(std::move(accepted->stream)), {});
      if (!relay || !relay->read() || !relay->send_text(R"({"type":"ping"})")) return;
      while (relay->read()) {
      }
    });
  }
  ~Publication() {
    write(R"({"type":"stop"})" "\n");
    if (child_) (void)child_->wait(5000ms);
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  void write(std::string_view text) {
    (void)platform::write_all(input_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 10000ms);
  }
  // Whether knobcaster's first line is "ready", with the catalogue assembled when one was sent.
  bool read_ready(bool catalogue) {
    std::string buffered;
    while (buffered.find('\n') == std::string::npos) {
      std::uint8_t chunk[4096];
      auto count = platform::read_some(output_, chunk, 10000ms);
      if (!count || *count == 0) return false;
      buffered.append(reinterpret_cast<const char*>(chunk), *count);
    }
    return buffered.starts_with(catalogue ? R"({"catalogue":true,)" : R"({"catalogue":false,)") && buffered.find(R"("type":"ready")") != std::string::npos;
  }

 private:
  net::TcpListener listener_ = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
  std::uint16_t port_ = listener_.local_address().value().port();
  std::optional<platform::ChildProcess> child_;
  platform::Descriptor input_;
  platform::Descriptor output_;
  std::jthread relay_;
};

// The time from the start line's first byte to "ready", or nothing when a step failed.
std::optional<double> start_to_ready_ms(bool catalogue) {
  Publication publication;
  const std::string line = start_line(publication.port(), catalogue);
  // The program's own start-up is not part of it: it is waiting for its input by now.
  std::this_thread::sleep_for(50ms);
  const auto started = Clock::now();
  publication.write(line);
  if (!publication.read_ready(catalogue)) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_StartToReady(benchmark::State& state) {
  std::vector<double> catalogue;
  std::vector<double> single;
  for (auto _ : state) {
    const auto ours = start_to_ready_ms(true);
    const auto floor = start_to_ready_ms(false);
    if (!ours || !floor) {
      state.SkipWithError("no ready line");
      return;
    }
    catalogue.push_back(*ours);
    single.push_back(*floor);
    state.SetIterationTime(*ours / 1000.0);
  }
  state.counters["catalogue_median_ms"] = median(catalogue);
  state.counters["catalogue_max_ms"] = *std::max_element(catalogue.begin(), catalogue.end());
  state.counters["single_median_ms"] = median(single);
  state.counters["start_bytes"] = static_cast<double>(start_line(1, true).size());
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
}  // namespace brindlex
