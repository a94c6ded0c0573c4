// Decoding and checking frames of typical sizes, beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "brindlex/protocol/frame.hpp"

namespace brindlex::protocol {
namespace {

const Identity kSession = protocol_parse_identity("11111111-2222-4333-8444-555555555555").value();
const Identity kSource = protocol_parse_identity("66666666-7777-4888-9999-aaaaaaaaaaaa").value();

NegotiatedTransport bench_transport() {
  return negotiated_transport_new({1, 5}, WireCodec::Protobuf, Compression::None,
                                  check_transport_limits(65536, 65536).value())
      .value();
}

std::vector<std::uint8_t> frame_with_payload(std::size_t payload_bytes) {
  const auto message_id = protocol_derive_message_id(kSession, kSource, 1000);
  const MessageEnvelope envelope{{1, 5},
                                 MessageType::ParameterObservation,
                                 kSession,
                                 kSource,
                                 message_id,
                                 1000,
                                 MessageOrigin{kSource, message_id},
                                 123456789012,
                                 std::vector<std::uint8_t>(payload_bytes, 0x5a)};
  return protocol_encode_frame(envelope, bench_transport()).value();
}

void BM_DecodeFrame(benchmark::State& state) {
  const auto transport = bench_transport();
  const auto frame = frame_with_payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto decoded = protocol_decode_frame(frame, transport);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_EncodeFrame(benchmark::State& state) {
  const auto transport = bench_transport();
  const auto frame = frame_with_payload(static_cast<std::size_t>(state.range(0)));
  const auto envelope = protocol_decode_frame(frame, transport).value();
  for (auto _ : state) {
    auto encoded = protocol_encode_frame(envelope, transport);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// The floor: copying the frame into a fresh buffer, as any owning decode must at least do.
void BM_CopyFrame(benchmark::State& state) {
  const auto frame = frame_with_payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(frame.size());
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// A command or observation (about 60 bytes), a small delta, a 2 KiB chunk, a large snapshot part.
BENCHMARK(BM_DecodeFrame)->Arg(60)->Arg(400)->Arg(2048)->Arg(16384);
BENCHMARK(BM_EncodeFrame)->Arg(60)->Arg(400)->Arg(2048)->Arg(16384);
BENCHMARK(BM_CopyFrame)->Arg(60)->Arg(400)->Arg(2048)->Arg(16384);

}  // namespace
}  // namespace brindlex::protocol
