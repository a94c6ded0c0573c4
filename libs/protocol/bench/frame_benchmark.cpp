// Decoding and checking frames of typical sizes, beside the floor of any owning decode: a copy of
// the same bytes into a fresh buffer plus a walk over their field keys and lengths.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "brindlex/protocol/frame.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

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

std::uint64_t scan_varint(const std::uint8_t*& position, const std::uint8_t* end) {
  std::uint64_t value = 0;
  for (int shift = 0; position != end && shift < 64; shift += 7) {
    const std::uint8_t byte = *position++;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return value;
}

// The floor: the frame copied into a fresh buffer, and its fields walked key by key (nested
// messages included), lengths skipped, without any check.
std::size_t copy_and_scan(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> copy(frame.size());
  std::memcpy(copy.data(), frame.data(), frame.size());
  std::size_t fields = 0;
  const std::uint8_t* position = copy.data() + kFrameHeaderBytes;
  const std::uint8_t* end = copy.data() + copy.size();
  while (position < end) {
    const std::uint64_t key = scan_varint(position, end);
    ++fields;
    switch (key & 7) {
      case 0: scan_varint(position, end); break;
      case 1: position += 8; break;
      case 5: position += 4; break;
      default: {
        const std::uint64_t length = scan_varint(position, end);
        // The origin (field 7) is a nested message: its fields are walked too.
        if ((key >> 3) != 7) position += length;
      }
    }
  }
  benchmark::DoNotOptimize(copy.data());
  return fields;
}

void BM_DecodeFrame(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto transport = bench_transport();
  const auto frame = frame_with_payload(static_cast<std::size_t>(state.range(0)));
  test_support::compare(
      state,
      [&] {
        auto decoded = protocol_decode_frame(frame, transport);
        benchmark::DoNotOptimize(decoded);
      },
      [&] {
        auto fields = copy_and_scan(frame);
        benchmark::DoNotOptimize(fields);
      },
      64);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_EncodeFrame(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto transport = bench_transport();
  const auto frame = frame_with_payload(static_cast<std::size_t>(state.range(0)));
  const auto envelope = protocol_decode_frame(frame, transport).value();
  // The floor of an encode: a fresh buffer of the frame's size, filled by one copy.
  test_support::compare(
      state,
      [&] {
        auto encoded = protocol_encode_frame(envelope, transport);
        benchmark::DoNotOptimize(encoded);
      },
      [&] {
        std::vector<std::uint8_t> copy(frame.size());
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy);
      },
      64);
}

// A command or observation (a 182-byte frame), a small delta, a 2 KiB chunk, a large snapshot part.
BENCHMARK(BM_DecodeFrame)->Arg(60)->Arg(400)->Arg(2048)->Arg(16384)->UseManualTime();
BENCHMARK(BM_EncodeFrame)->Arg(60)->Arg(400)->Arg(2048)->Arg(16384)->UseManualTime();

}  // namespace
}  // namespace brindlex::protocol
