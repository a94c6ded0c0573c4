// Decoding a manifest of 65,536 descriptors, beside libprotobuf parsing the same bytes; reports
// time and the peak of heap bytes in use during one decode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "brindlex/protocol/manifest.hpp"
#include "live_topology.pb.h"

namespace {

// Counts the bytes callers asked for, without the size headers or malloc's own overhead.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

}  // namespace

// Every allocation of this program carries its size in front, so that the peak can be tracked.
// GCC sees the replaced operators inlined into callers and misreads the header arithmetic.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // The header is as large as max_align_t although it stores just one size_t, so that the address
  // handed out keeps the alignment malloc gave the block.
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  const std::size_t now = g_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends either when
  // this thread has stored its value or when another thread has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  // Steps back to the address malloc returned. This works just for pointers from the operators
  // above, so new and delete have to be replaced together.
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
  g_in_use.fetch_sub(*block, std::memory_order_relaxed);
  std::free(block);
}
// The size argument is ignored because the header already holds the size that was added to the
// count.
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
void* operator new[](std::size_t size) { return operator new(size); }
// Goes through the throwing form so that these allocations carry the header as well; the exception
// becomes a null pointer.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }
#pragma GCC diagnostic pop

namespace brindlex::protocol {
namespace {

// Puts the number big-endian into the last four bytes and fills the rest with the tag, except for
// the first byte. Number 258 ends in 00 00 01 02, and different tags keep instance and parameter
// identities apart even for equal numbers.
Identity numbered_identity(std::uint32_t value, std::uint8_t tag) {
  std::vector<std::uint8_t> bytes(16, tag);
  for (int index = 0; index < 4; ++index) bytes[12 + static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(value >> (24 - 8 * index));
  bytes[0] = 0x40;
  return Identity::from_bytes(bytes, IdentityField::parameter_id).value();
}

// 65,536 descriptors fit the 4 MiB structured payload bound only when each stays near 60 bytes:
// short names, one-letter hints, mostly continuous with some stepped and enumerated kinds.
std::vector<std::uint8_t> large_manifest() {
  std::vector<ParameterDescriptor> descriptors;
  descriptors.reserve(65536);
  const Identity instance = numbered_identity(1, 0x11);
  for (std::uint32_t index = 0; index < 65536; ++index) {
    // The default of 0.0 suits all three kinds used here: it lies on a stepped grid and equals the
    // first choice of the enumerated ones.
    ParameterDescriptorFields fields{instance,
                                     numbered_identity(index + 1, 0x22),
                                     NativeParameterId{index},
                                     "G",
                                     std::nullopt,
                                     {},
                                     std::nullopt,
                                     0.0,
                                     ContinuousKind{},
                                     ParameterFlags{index % 2 == 0, false, false, false},
                                     std::nullopt,
                                     false,
                                     *control_hint_parse("k"),
                                     {}};
    if (index % 4 == 1) fields.value_kind = SteppedKind{8};
    // Remainder 2 of 16 never meets remainder 1 of 4, so no stepped kind is overwritten. The
    // result is 16,384 stepped, 4,096 enumerated and 45,056 continuous descriptors.
    if (index % 16 == 2) {
      fields.value_kind =
          EnumeratedKind{{parameter_choice_new(0.0, "a").value(), parameter_choice_new(1.0, "b").value()}};
    }
    descriptors.push_back(parameter_descriptor_validate(std::move(fields)).value());
  }
  return protocol_encode_parameter_manifest(parameter_manifest_new({1, 5}, std::move(descriptors)).value());
}

// Built on first use and then shared by the benchmarks, so they all work on the same bytes.
const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = large_manifest();
  return bytes;
}

// Runs `decode` once per iteration and keeps the highest heap growth seen. `decode` must release
// its result before it returns, or the leftover would raise the next iteration's baseline.
template <class Decode>
void measure(benchmark::State& state, Decode&& decode) {
  // Fetched before the loop, so that building the manifest is neither timed nor counted.
  const auto& bytes = payload();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_in_use.load();
    // The peak is pulled down to the current level first, as it still holds the high mark of
    // building the payload or of the previous iteration. With 5 MB in use before and a peak of 15
    // MB, 10 MB is reported.
    g_peak.store(before);
    decode(bytes);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeManifest(benchmark::State& state) {
  measure(state, [](const std::vector<std::uint8_t>& bytes) {
    auto manifest = protocol_decode_parameter_manifest(bytes);
    // Stops the program on a failed or short decode, which would otherwise pass for a fast one.
    if (!manifest || manifest->parameters().size() != 65536) std::abort();
    benchmark::DoNotOptimize(manifest);
  });
}

void BM_LibprotobufParseManifest(benchmark::State& state) {
  measure(state, [](const std::vector<std::uint8_t>& bytes) {
    // Local to the call, so parsing starts from an empty message each time and its destruction is
    // part of the measured time, as it is for the manifest above.
    brindlex::protocol::v1::ParameterManifest manifest;
    if (!manifest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) std::abort();
    benchmark::DoNotOptimize(manifest);
  });
}

void BM_EncodeManifest(benchmark::State& state) {
  // Decoded once outside the loop, which leaves encoding and freeing the output as the timed work.
  const auto manifest = protocol_decode_parameter_manifest(payload()).value();
  for (auto _ : state) {
    auto bytes = protocol_encode_parameter_manifest(manifest);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_DecodeManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibprotobufParseManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeManifest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex::protocol
