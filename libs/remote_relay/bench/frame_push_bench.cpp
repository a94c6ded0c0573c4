// An editor frame from ready to the relay: the per-peer frame push of a publisher connected over wss
// to an in-process relay end, from the moment native media has a new frame until the relay end has
// read the whole binary message, beside the same bytes written with SSL_write and read with SSL_read
// on a bare TLS loopback pair, timed in the same run. The frame is the delta after a knob-sized
// change of a 1600 × 1200 editor. Goals: at least 20 frames/s, and a p99 under 10 ms above the
// baseline's.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "brindlex/net_testing/bare_tls.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/remote_relay/editor_frame_encoder.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_test_trust.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "bench_relay.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;
namespace sa = session_access;
using Clock = std::chrono::steady_clock;

// Times how long one editor frame takes to reach the other end of a loopback connection, first as
// raw bytes over bare TLS and then through the relay publisher. Both benchmarks send the delta
// that knob_delta builds and share one certificate. In each, a reader thread stamps the arrival
// and then raises a counter, while the main thread waits on that counter before it sends again, so
// one message at a time is under way. The elapsed times go to the benchmark library as manual time
// and through report as percentiles.
base::Uuid id(const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); }
const base::Uuid kSession = id("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const base::Uuid kPeer = id("6ba7b812-9dad-41d1-80b4-00c04fd430c8");
const sa::SourceIdentity kIdentity{id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), id("a8098c1a-f86e-41da-bd1a-00112444be1e"),
                                   id("6ba7b811-9dad-41d1-80b4-00c04fd430c8")};
// The test images are stamped with this value and ScriptedMedia reports it too, so the frame and
// the media that offers it agree on the generation.
constexpr std::uint32_t kGeneration = 8;

// Made once, on the first call. It also hands the issuing root to the relay's test trust, so a wss
// client has to connect after this call; Harness calls it first for that reason.
const net_testing::IssuedCertificate& server_certificate() {
  static const net_testing::IssuedCertificate made = [] {
    auto authority = net_testing::TestAuthority::make("frame bench root").value();
    net_testing::CertificateRequest request;
    // A client that connects to an IP address checks it against the certificate's IP entries, so
    // the loopback address must be listed.
    request.ip_addresses = {"127.0.0.1"};
    relay_test_trust_use(authority.root_pem());
    return authority.issue(request).value();
  }();
  return made;
}

// Draws a picture that depends on x0 alone, at four bytes a pixel, 7,680,000 in all. Two calls
// differ only where the 96 × 96 knob was or is: for 500 and 560 that lies within columns 500 to
// 655 of rows 300 to 395.
EditorImage editor_like(std::uint32_t x0) {
  EditorImage image{{}, MediaClock::time_point{}, 0, 1600, 1200, kGeneration, 0, 0};
  image.pixels.resize(1600 * 1200 * 4);
  for (std::uint32_t y = 0; y < 1200; ++y) {
    for (std::uint32_t x = 0; x < 1600; ++x) {
      auto* pixel = &image.pixels[(y * 1600 + x) * 4];
      const bool knob = x >= x0 && x < x0 + 96 && y >= 300 && y < 396;
      // Stripes 40 pixels wide alternate outside the knob: x = 39 gives 200, x = 40 gives 40. The
      // knob's 250 matches neither, so moving it changes this byte on both kinds of stripe.
      pixel[0] = static_cast<std::uint8_t>(knob ? 250 : ((x / 40) % 2 ? 40 : 200));
      // The largest value is 1199 / 5 = 239, so the ramp fits a byte without wrapping.
      pixel[1] = static_cast<std::uint8_t>(y / 5);
      pixel[2] = static_cast<std::uint8_t>(((x * 7) ^ (y * 3)) & 0x1F);
      pixel[3] = 255;
    }
  }
  return image;
}

// The delta that takes a guest holding the first image to the second, where a knob moved.
FrameDelta knob_delta() {
  // One encoder takes both images, so that the second frame can be related to the first, whose
  // sequence then serves as the delta's base.
  EditorFrameEncoder encoder;
  const auto first = encoder.encode(editor_like(500), 1600).value();
  const auto second = encoder.encode(editor_like(560), 1600).value();
  return select_frame_delta(second, first.sequence, MediaClock::now()).value();
}

struct ScriptedMedia final : NativeMediaPort {
  // Empty until the benchmark fills it, and next_frame reports no frame until then.
  std::optional<FrameDelta> frame;
  [[nodiscard]] std::optional<EditorIdentity> identity() const override {
    return EditorIdentity{"Editor", kIdentity.source, kIdentity.instance, kIdentity.runtime, 4242, false};
  }
  void set_audio_enabled(bool) override {}
  void set_image_enabled(bool) override {}
  void cancel_input() override {}
  base::Result<void, PublicationError> forward_input(const NativeEvent&, std::uint32_t) override { return {}; }
  [[nodiscard]] std::uint32_t generation() const override { return kGeneration; }
  [[nodiscard]] std::uint64_t audio_position() const override { return 0; }
  std::optional<PcmAudioRecord> audio_after(std::uint64_t) override { return std::nullopt; }
  // Ignores both arguments and returns a copy, so the same frame stays on offer until the
  // benchmark replaces it.
  std::optional<FrameDelta> next_frame(std::uint32_t, std::uint32_t) override { return frame; }
};

// Only native_media leads to anything here. The other answers are constants that report no
// catalogue, no live state and no MIDI playback, so the side adds no work of its own.
struct ScriptedSide final : PublicationPort {
  ScriptedMedia media;
  [[nodiscard]] bool source_available() const override { return true; }
  [[nodiscard]] bool catalogue_matches(const sa::SourceIdentity&) const override { return false; }
  void send_cancel() override {}
  void drop_midi_peers(std::span<const base::Uuid>) override {}
  void cancel_midi_bank_requests(std::span<const MidiController>) override {}
  base::Result<MidiPlaybackState, PublicationError> forward_midi_pattern(const base::Uuid&, const MidiCommand&) override {
    return MidiPlaybackState::unavailable;
  }
  std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid&, const base::Uuid&) override {
    return std::nullopt;
  }
  base::Result<MidiBankReply, PublicationError> forward_midi_bank(const base::Uuid&, const MidiBankCommand&) override {
    return MidiBankReply{bank_reply::Unavailable{}};
  }
  void midi_bank_answered(const base::Uuid&, const base::Uuid&) override {}
  [[nodiscard]] const ParameterCatalogue* catalogue() const override { return nullptr; }
  [[nodiscard]] std::optional<ParameterState> live_state() const override { return std::nullopt; }
  [[nodiscard]] std::optional<ParameterState> live_source(const base::Uuid&) const override { return std::nullopt; }
  base::Result<void, PublicationError> read_values(std::span<const base::Uuid>) override { return {}; }
  base::Result<void, PublicationError> set_value(const base::Uuid&, double) override { return {}; }
  base::Result<void, PublicationError> set_interest(std::span<const base::Uuid>) override { return {}; }
  NativeMediaPort* native_media() override { return &media; }
};

// A publisher over wss to an in-process relay end, with one guest watching the editor.
struct Harness {
  bench::BenchRelay ends;
  ScriptedSide side;

  // Each failure leaves ends.publisher empty, a refused join included, since that resets a
  // publisher that had already connected. The benchmark therefore has one thing to test.
  Harness() {
    const auto& certificate = server_certificate();
    auto config = net::TlsServerConfig::make(certificate.certificate_pem, certificate.private_key_pem);
    if (!config) return;
    ends = bench::bench_relay_connect(config->get(), kSession, kIdentity);
    if (!ends.publisher) return;
    const ServiceGrant grant{kSession, id("6ba7b813-9dad-41d1-80b4-00c04fd430c8"), kIdentity.source,
                             kIdentity.instance, kIdentity.runtime, 16, 2000};
    if (!relay_service_join(*ends.publisher, kPeer, grant, false)) ends.publisher.reset();
  }
};

// Takes a copy because it sorts. The index is the truncated product of fraction and size, so 300
// values give index 150 for 0.5 and 297 for 0.99; the clamp keeps a fraction of 1.0 on the last
// element.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void report(benchmark::State& state, const std::vector<double>& seconds, std::size_t bytes) {
  state.counters["p50_ms"] = percentile(seconds, 0.5) * 1e3;
  state.counters["p99_ms"] = percentile(seconds, 0.99) * 1e3;
  state.counters["message_bytes"] = static_cast<double>(bytes);
}

// Resets the peer's stream state by hand before each push, which stands in for a guest that
// acknowledges every frame.
void BM_FramePushToRelay(benchmark::State& state) {
  Harness harness;
  if (!harness.ends.publisher) {
    state.SkipWithError("no publisher");
    return;
  }
  const auto delta = knob_delta();
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::int64_t> arrived_at{0};
  std::atomic<std::size_t> size{0};
  std::jthread reader([&] {
    for (;;) {
      auto event = harness.ends.relay->read();
      // A close event or a failed read is the reader's only way out. The close sent after the loop
      // provides it, and without it the jthread's destructor would wait in its join.
      if (!event || event->kind == net::WebSocketEvent::Kind::close) return;
      if (event->kind != net::WebSocketEvent::Kind::binary) continue;
      size = event->payload.size();
      // Stored before the counter is raised. With sequentially consistent atomics, a main thread
      // that sees the new count also sees this message's time and size.
      arrived_at = Clock::now().time_since_epoch().count();
      arrived.fetch_add(1);
    }
  });
  auto& stream = harness.ends.publisher->peers.at(kPeer).editor;
  // The same width that knob_delta passes to the encoder.
  stream.max_width = 1600;
  std::vector<double> seconds;
  for (auto _ : state) {
    // The guest acknowledged the previous frame and the editor has a new one.
    stream.last_frame_at = publisher_now(*harness.ends.publisher) - 1s;
    stream.in_flight_at.reset();
    stream.last_acked = delta.base;
    const auto before = arrived.load();
    // The copy is made before the clock is read, so it does not count towards the push.
    harness.side.media.frame = delta;
    const auto ready = Clock::now();
    if (!relay_push_frames(*harness.ends.publisher, harness.side)) {
      state.SkipWithError("the push failed");
      break;
    }
    // There is no time limit here: the state set above has to let the push send a frame, or no
    // arrival ends the wait.
    while (arrived.load() == before) {
      (void)harness.ends.publisher->connection.socket.flush();  // whatever the socket did not take at once
      std::this_thread::yield();
    }
    // The atomic holds bare clock ticks, which become a duration again here. The end time was
    // taken in the reader thread, so a late wake-up of this thread does not lengthen the result.
    const double elapsed =
        std::chrono::duration<double>(Clock::duration(arrived_at.load()) - ready.time_since_epoch()).count();
    seconds.push_back(elapsed);
    state.SetIterationTime(elapsed);
  }
  report(state, seconds, size.load());
  (void)harness.ends.publisher->connection.socket.close(std::nullopt);
  (void)harness.ends.publisher->connection.socket.flush();
}

void BM_BareTlsSameBytes(benchmark::State& state) {
  net_testing::BareTlsPair pair(server_certificate());
  if (!pair.ready()) {
    state.SkipWithError("no bare pair");
    return;
  }
  // Encodes the delta as an editor update for the same peer and sends just the payload, so the
  // baseline moves frame-sized data without WebSocket framing or publisher work.
  const auto message = publisher_reply_encode(kPeer, base::Uuid{}, guest_reply::Update{knob_delta()}).value();
  const std::vector<std::uint8_t> bytes(message.payload.begin(), message.payload.end());
  // Sized to one message, so each successful read in the reader thread stands for one whole
  // arrival.
  std::vector<std::uint8_t> buffer(bytes.size());
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::int64_t> arrived_at{0};
  std::jthread reader([&] {
    while (net_testing::ssl_read_exactly(pair.server(), buffer)) {
      arrived_at = Clock::now().time_since_epoch().count();
      arrived.fetch_add(1);
    }
  });
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto before = arrived.load();
    const auto ready = Clock::now();
    std::size_t written = 0;
    if (SSL_write_ex(pair.client(), bytes.data(), bytes.size(), &written) != 1) {
      state.SkipWithError("SSL_write failed");
      break;
    }
    while (arrived.load() == before) std::this_thread::yield();
    const double elapsed =
        std::chrono::duration<double>(Clock::duration(arrived_at.load()) - ready.time_since_epoch()).count();
    seconds.push_back(elapsed);
    state.SetIterationTime(elapsed);
  }
  report(state, seconds, bytes.size());
  // Sends the TLS close notice, which makes the reader's next read fail and lets its thread be
  // joined.
  SSL_shutdown(pair.client());
}

// A fixed count gives both rows the same 300 samples behind their percentiles. Manual time is
// required because the bodies report their own durations through SetIterationTime.
BENCHMARK(BM_BareTlsSameBytes)->UseManualTime()->Iterations(300);
BENCHMARK(BM_FramePushToRelay)->UseManualTime()->Iterations(300);

}  // namespace
}  // namespace brindlex::remote_relay
