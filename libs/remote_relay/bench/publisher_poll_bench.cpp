// One poll of the relay publisher that reads a batch of 33 mixed requests (heartbeats, lease
// requests, MIDI bank requests that the scripted local side answers at once, pings), serves them
// and writes the 33 replies, beside libs/json decoding the same 33 texts in the same run: back to back
// (the row's baseline), and once after the same 2 ms wait that the poll has before it, as a
// publication loop's poll has its sleep. The relay is an in-process WebSocket server on loopback; its
// sending and reading are left out of the timing. Goal: at most 2x the decoding, well under 1 ms.

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "bench_relay.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;
namespace sa = session_access;

base::Uuid id(const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); }
const base::Uuid kSession = id("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const base::Uuid kPeer = id("6ba7b812-9dad-41d1-80b4-00c04fd430c8");
const sa::SourceIdentity kIdentity{id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), id("a8098c1a-f86e-41da-bd1a-00112444be1e"),
                                   id("6ba7b811-9dad-41d1-80b4-00c04fd430c8")};

struct ScriptedSide final : PublicationPort {
  [[nodiscard]] bool source_available() const override { return true; }
  [[nodiscard]] bool catalogue_matches(const sa::SourceIdentity& identity) const override { return identity == kIdentity; }
  void send_cancel() override {}
  void drop_midi_peers(std::span<const base::Uuid>) override {}
  void cancel_midi_bank_requests(std::span<const MidiController>) override {}
  base::Result<MidiPlaybackState, PublicationError> forward_midi_pattern(const base::Uuid&, const MidiCommand&) override {
    return MidiPlaybackState::queued;
  }
  std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid&, const base::Uuid&) override { return std::nullopt; }
  base::Result<MidiBankReply, PublicationError> forward_midi_bank(const base::Uuid&, const MidiBankCommand&) override {
    return MidiBankReply{bank_reply::Pending{}};
  }
  void midi_bank_answered(const base::Uuid&, const base::Uuid&) override {}
  [[nodiscard]] const ParameterCatalogue* catalogue() const override { return nullptr; }
  [[nodiscard]] std::optional<ParameterState> live_state() const override { return std::nullopt; }
  [[nodiscard]] std::optional<ParameterState> live_source(const base::Uuid&) const override { return std::nullopt; }
  base::Result<void, PublicationError> read_values(std::span<const base::Uuid>) override { return {}; }
  base::Result<void, PublicationError> set_value(const base::Uuid&, double) override { return {}; }
  base::Result<void, PublicationError> set_interest(std::span<const base::Uuid>) override { return {}; }
  NativeMediaPort* native_media() override { return nullptr; }
};

std::string grant_json() {
  return R"({"session":")" + kSession.to_string() + R"(","member":"6ba7b813-9dad-41d1-80b4-00c04fd430c8","source":")" +
         kIdentity.source.to_string() + R"(","instance":")" + kIdentity.instance.to_string() + R"(","runtime":")" +
         kIdentity.runtime.to_string() + R"(","permissions":51,"lifetime_ms":2000})";
}

std::vector<std::string> batch_texts() {
  const std::string bodies[] = {
      R"({"type":"heartbeat"})",
      R"({"type":"acquire"})",
      R"({"type":"release"})",
      R"({"type":"midi_bank","runtime":")" + kIdentity.runtime.to_string() +
          R"(","command":{"action":"transport","request":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"}})",
  };
  std::vector<std::string> texts;
  for (std::size_t index = 0; index < kRelayBatch; ++index) {
    if (index % 8 == 7) {
      texts.emplace_back(R"({"type":"ping"})");
      continue;
    }
    texts.push_back(R"({"type":"request","peer":")" + kPeer.to_string() +
                    R"(","serial":"6ba7b814-9dad-41d1-80b4-00c04fd430c8","request":)" + bodies[index % 4] +
                    R"(,"grant":)" + grant_json() + "}");
  }
  return texts;
}

// A publisher over ws to an in-process relay end, with one service peer.
struct Harness {
  bench::BenchRelay ends;
  ScriptedSide side;

  Harness() {
    ends = bench::bench_relay_connect(nullptr, kSession, kIdentity);
    if (!ends.publisher) return;
    ServiceGrant grant = service_grant_decode(grant_json()).value();
    if (!relay_service_join(*ends.publisher, kPeer, grant, true)) ends.publisher.reset();
  }
};

void BM_JsonDecodeOfTheBatch(benchmark::State& state) {
  const auto texts = batch_texts();
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(to_publisher_decode(MessageKind::text, text));
  }
}

// The decode as the poll meets it: the processor has waited 2 ms, as it does before every poll.
void BM_JsonDecodeOfTheBatchAfterIdle(benchmark::State& state) {
  const auto texts = batch_texts();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(2ms);
    state.ResumeTiming();
    for (const auto& text : texts) benchmark::DoNotOptimize(to_publisher_decode(MessageKind::text, text));
  }
}

void BM_PollOfTheBatch(benchmark::State& state) {
  Harness harness;
  if (!harness.ends.publisher) {
    state.SkipWithError("no publisher");
    return;
  }
  const auto texts = batch_texts();
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& text : texts) (void)harness.ends.relay->send_text(text);
    std::this_thread::sleep_for(2ms);  // every request is in the publisher's socket before the poll
    state.ResumeTiming();
    const bool polled = relay_publisher_poll(*harness.ends.publisher, harness.side).has_value();
    state.PauseTiming();
    std::size_t replies = 0;
    while (polled && replies < texts.size() && harness.ends.relay->read()) ++replies;
    harness.ends.publisher->backlog = false;  // each batch on its own
    state.ResumeTiming();
    if (replies != texts.size()) {
      state.SkipWithError(polled ? "a reply is missing" : "the poll failed");
      break;
    }
  }
}

BENCHMARK(BM_JsonDecodeOfTheBatch);
BENCHMARK(BM_JsonDecodeOfTheBatchAfterIdle)->UseRealTime();
BENCHMARK(BM_PollOfTheBatch)->UseRealTime();

}  // namespace
}  // namespace brindlex::remote_relay
